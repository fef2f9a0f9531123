/*
 * Builds the claim sets of the tokens and hands each to `sign`, which encodes it with the class's
 * first key. Each issuer works out the expiry first, then fills a new dict from its arguments and
 * from class attributes read on every call, so a changed setting applies to the next token. Three
 * kinds share `issue_plain`; the access and login tokens carry extra claims and build their own.
 */
#include "tokens/issuers.hpp"

#include "host/call.hpp"
#include "host/names.hpp"
#include "tokens/codec.hpp"

namespace vok {

namespace {

// int(round(datetime.now().timestamp() + cls.<lifetime>)): the lifetime is added before
// rounding, and an exact half goes to the even neighbour.
py::object expiry(const Call& call, py::handle lifetime_setting) {
    // A `now()` without a time zone is local time, and `timestamp()` reads it as such, so the
    // result is seconds since the epoch.
    py::object now = invoke_method(call.host(names.datetime), names.now);
    py::object timestamp = invoke_method(now, names.timestamp);
    // With a clock of 1000.4 and a lifetime of 0.2 the sum 1000.6 gives 1001; rounding the clock
    // first would give 1000.
    py::object sum = timestamp + call.cls.attr(lifetime_setting);
    py::object rounded = invoke(call.builtin(names.round), {sum});
    return py::int_(rounded);
}

// The claim set shared by the refresh token, the refresh signal and the confirmation token.
py::object issue_plain(const Call& call, py::handle lifetime_setting, py::handle name_setting,
                       py::handle user_id, py::handle token_info) {
    py::object expire_time = expiry(call, lifetime_setting);
    py::dict payload;
    payload[names.user_id] = user_id;
    // All kinds are signed with the same key and `parse_token` accepts any of them, so this claim
    // is what tells a refresh token from its signal.
    payload[names.name] = call.cls.attr(name_setting);
    payload[names.exp] = expire_time;
    payload[names.iss] = call.cls.attr(names.ISSUER_ID);
    payload[names.token_info] = token_info;
    return sign(call, payload);
}

}  // namespace

py::object generate_access_token(const Call& call, py::handle user_id, py::handle user_acl,
                                 py::handle user_profile, py::handle token_info) {
    py::object expire_time = expiry(call, names.ACCESS_TOKEN_LIFETIME);
    // A snapshot taken at issue: later changes to the ACL reach only tokens issued after them.
    py::object user_acl_info = invoke_method(user_acl, names.get_display_data)[names.content];
    py::dict payload;
    payload[names.user_id] = user_id;
    payload[names.name] = call.cls.attr(names.ACCESS_TOKEN_NAME);
    payload[names.exp] = expire_time;
    payload[names.iss] = call.cls.attr(names.ISSUER_ID);
    payload[names.user_acl] = user_acl_info;
    // Stored as given, so it must be something JSON can encode, as must `token_info`.
    payload[names.user_profile] = user_profile;
    payload[names.token_info] = token_info;
    return sign(call, payload);
}

// `set_refresh_token` takes the cookie's max-age from the same lifetime setting, so the two must
// change together.
py::object generate_refresh_token(const Call& call, py::handle user_id, py::handle token_info) {
    return issue_plain(call, names.REFRESH_TOKEN_LIFETIME, names.REFRESH_TOKEN_NAME, user_id,
                       token_info);
}

// The signal lives as long as the refresh token it stands for.
py::object generate_refresh_signal(const Call& call, py::handle user_id, py::handle token_info) {
    return issue_plain(call, names.REFRESH_TOKEN_LIFETIME, names.REFRESH_SIGNAL_NAME, user_id,
                       token_info);
}

// Differs from the refresh token only in its name claim and its own lifetime setting.
py::object generate_confirm_token(const Call& call, py::handle user_id, py::handle token_info) {
    return issue_plain(call, names.CONFIRM_TOKEN_LIFETIME, names.CONFIRM_TOKEN_NAME, user_id,
                       token_info);
}

py::object generate_login_token(const Call& call, py::handle user_id, py::handle hashed_passwd,
                                py::handle token_info) {
    py::object expire_time = expiry(call, names.LOGIN_TOKEN_LIFETIME);
    py::dict payload;
    payload[names.user_id] = user_id;
    payload[names.name] = call.cls.attr(names.LOGIN_TOKEN_NAME);
    // Nothing here hashes the value, so the caller must pass the hash and not the password itself.
    payload[names.password] = hashed_passwd;
    payload[names.exp] = expire_time;
    payload[names.iss] = call.cls.attr(names.ISSUER_ID);
    payload[names.token_info] = token_info;
    return sign(call, payload);
}

}  // namespace vok
