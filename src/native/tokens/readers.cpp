#include "tokens/readers.hpp"

#include <initializer_list>
#include <optional>

#include "header/format.hpp"
#include "host/call.hpp"
#include "host/mapping.hpp"
#include "host/names.hpp"
#include "host/operators.hpp"

namespace vok {

namespace {

// The root header token records a logout: it decodes to non-empty header settings whose
// "login" (true when missing) is falsy. Anything else written there is no root header at all.
bool logged_out(const Call& call) {
    py::object root_header_info = invoke(call.cls.attr(names.get_root_header_token), {});
    if (!is_dict(root_header_info) || !truthy(root_header_info)) return false;
    py::object login = get_item(root_header_info, names.login, Py_True);
    // The whole value is read last, and only for a logout: a logged-in request never pays for it.
    return !truthy(login) && is_header_settings(root_header_info);
}

// The token argument when truthy, else the request's cookie named by `cookie_setting`
// (None when the request has none).
py::object token_or_cookie(const Call& call, py::handle token, py::handle cookie_setting) {
    if (truthy(token)) return py::reinterpret_borrow<py::object>(token);
    py::object get = request_cookie_getter(call);
    py::object cookie_name = call.cls.attr(cookie_setting);
    return invoke(get, {cookie_name});
}

bool is_one_of(py::handle key, std::initializer_list<py::handle> names) {
    for (py::handle name : names) {
        int equal = PyObject_RichCompareBool(key.ptr(), name.ptr(), Py_EQ);
        if (equal < 0) throw py::error_already_set();
        if (equal) return true;
    }
    return false;
}

struct Verified {
    py::object payload;     // the claim set, without token_info
    py::object token_info;  // the embedded token_info, updated with the other claims
};

// The claim set of `token` when it verifies and is of the kind named by `kind_setting`.
// Its token_info is taken out and updated with the claims not listed in `left_out`.
std::optional<Verified> verify(const Call& call, py::handle token, py::handle kind_setting,
                               std::initializer_list<py::handle> left_out) {
    py::object payload = invoke(call.cls.attr(names.parse_token), {token});
    py::object kind = get_item(payload, names.name, py::str(""));
    py::object expected = call.cls.attr(kind_setting);
    if (differs(kind, expected)) return std::nullopt;

    py::object token_info = pop_item(payload, names.token_info, new_dict);
    py::dict claims;
    for_each_item(payload, [&](py::handle key, py::handle value) {
        if (!is_one_of(key, left_out)) claims[key] = value;
    });
    update(token_info, claims);
    return Verified{payload, token_info};
}

// The empty result of the readers giving (user_id, token_info): new objects every time.
py::tuple empty_pair() {
    return py::make_tuple(py::str(""), py::dict());
}

// Readers giving (user_id, token_info).
py::object read_user_and_info(const Call& call, py::handle token, py::handle kind_setting) {
    std::optional<Verified> verified = verify(call, token, kind_setting, {names.user_id});
    if (!verified) return empty_pair();
    return py::make_tuple(get_item(verified->payload, names.user_id, py::str("")),
                          verified->token_info);
}

}  // namespace

py::object parse_access_token(const Call& call, py::handle access_token) {
    auto empty = [] { return py::make_tuple(py::str(""), py::list(), py::dict(), py::dict()); };
    if (logged_out(call)) return empty();
    py::object token = token_or_cookie(call, access_token, names.ACCESS_TOKEN_NAME);
    std::optional<Verified> verified = verify(call, token, names.ACCESS_TOKEN_NAME,
                                              {names.user_id, names.user_acl, names.user_profile});
    if (!verified) return empty();
    py::object from_display = call.host(names.Acl).attr(names.from_display);
    py::object content = get_item(verified->payload, names.user_acl, new_list);
    py::object user_acl = invoke(from_display, {}, {{names.content, content}});
    py::object user_id = get_item(verified->payload, names.user_id, py::str(""));
    py::object user_profile = get_item(verified->payload, names.user_profile, new_dict);
    return py::make_tuple(user_id, user_acl, user_profile, verified->token_info);
}

py::object parse_refresh_token(const Call& call, py::handle refresh_token) {
    if (logged_out(call)) return empty_pair();
    py::object token = token_or_cookie(call, refresh_token, names.REFRESH_TOKEN_NAME);
    return read_user_and_info(call, token, names.REFRESH_TOKEN_NAME);
}

py::object parse_refresh_signal(const Call& call, py::handle refresh_signal) {
    if (logged_out(call)) return empty_pair();
    py::object token = token_or_cookie(call, refresh_signal, names.REFRESH_SIGNAL_NAME);
    return read_user_and_info(call, token, names.REFRESH_SIGNAL_NAME);
}

py::object parse_confirm_token(const Call& call, py::handle confirm_token) {
    return read_user_and_info(call, confirm_token, names.CONFIRM_TOKEN_NAME);
}

py::object parse_login_token(const Call& call, py::handle login_token) {
    std::optional<Verified> verified =
        verify(call, login_token, names.LOGIN_TOKEN_NAME, {names.user_id});
    if (!verified) return py::make_tuple(py::str(""), py::str(""), py::dict());
    py::object user_id = get_item(verified->payload, names.user_id, py::str(""));
    py::object password = get_item(verified->payload, names.password, py::str(""));
    return py::make_tuple(user_id, password, verified->token_info);
}

}  // namespace vok
