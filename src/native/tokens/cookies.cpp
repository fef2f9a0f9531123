#include "tokens/cookies.hpp"

#include "host/call.hpp"
#include "host/names.hpp"

namespace vok {

namespace {

// The cookie's lifetime in whole seconds: the lifetime setting, rounded as the token's
// expiry is, so that cookie and token run out together. A cookie's Max-Age has no fraction,
// and the framework would cut one off.
py::object cookie_max_age(const Call& call, py::handle lifetime_setting) {
    py::object lifetime = call.cls.attr(lifetime_setting);
    if (PyLong_Check(lifetime.ptr())) return lifetime;
    return invoke(call.builtin(names.round), {lifetime});
}

// resp.set_cookie(cls.<name_setting>, value, max_age=<max_age>, path=cls.<path_setting>),
// with `max_age` from the class when it names a setting; host-only, no other attribute.
void set_token_cookie(const Call& call, py::handle resp, py::handle name_setting, py::handle value,
                      py::handle lifetime_setting, py::handle path_setting) {
    py::object set_cookie = resp.attr(names.set_cookie);
    py::object name = call.cls.attr(name_setting);
    py::object max_age = lifetime_setting ? cookie_max_age(call, lifetime_setting) : py::int_(0);
    py::object path = call.cls.attr(path_setting);
    invoke(set_cookie, {name, value}, {{names.max_age, max_age}, {names.path, path}});
}

// The same cookie again with the value "dummy" and no lifetime: the browser drops it.
void expire_token_cookie(const Call& call, py::handle resp, py::handle name_setting,
                         py::handle path_setting) {
    set_token_cookie(call, resp, name_setting, names.dummy, py::handle(), path_setting);
}

}  // namespace

py::object set_access_token(const Call& call, py::handle resp, py::handle user_id,
                            py::handle user_acl, py::handle user_profile, py::handle token_info) {
    py::object access_token = invoke(call.cls.attr(names.generate_access_token),
                                     {user_id, user_acl, user_profile, token_info});
    set_token_cookie(call, resp, names.ACCESS_TOKEN_NAME, access_token, names.ACCESS_TOKEN_LIFETIME,
                     names.ACCESS_TOKEN_PATH);
    return py::reinterpret_borrow<py::object>(resp);
}

// Both tokens are issued before either cookie is written. The signal goes on the access
// token's path, so that it travels wherever the access token does.
py::object set_refresh_token(const Call& call, py::handle resp, py::handle user_id,
                             py::handle token_info) {
    py::object refresh_token =
        invoke(call.cls.attr(names.generate_refresh_token), {user_id, token_info});
    py::object refresh_signal =
        invoke(call.cls.attr(names.generate_refresh_signal), {user_id, token_info});
    set_token_cookie(call, resp, names.REFRESH_TOKEN_NAME, refresh_token,
                     names.REFRESH_TOKEN_LIFETIME, names.REFRESH_TOKEN_PATH);
    set_token_cookie(call, resp, names.REFRESH_SIGNAL_NAME, refresh_signal,
                     names.REFRESH_TOKEN_LIFETIME, names.ACCESS_TOKEN_PATH);
    return py::reinterpret_borrow<py::object>(resp);
}

// Logout: the root header token is marked logged out (not deleted), the app header token
// removed, then the three token cookies expire.
py::object remove_all_tokens(const Call& call, py::handle resp) {
    invoke(call.cls.attr(names.remove_root_header_token), {resp});
    invoke(call.cls.attr(names.remove_app_header_token), {resp});
    expire_token_cookie(call, resp, names.REFRESH_TOKEN_NAME, names.REFRESH_TOKEN_PATH);
    expire_token_cookie(call, resp, names.REFRESH_SIGNAL_NAME, names.ACCESS_TOKEN_PATH);
    expire_token_cookie(call, resp, names.ACCESS_TOKEN_NAME, names.ACCESS_TOKEN_PATH);
    return py::reinterpret_borrow<py::object>(resp);
}

}  // namespace vok
