/*
 * Builds the application header cookie and writes it to a response, or expires it there. Setting
 * it goes from the caller's dicts to one settings dict, through encode_header_token to text, and
 * then to set_app_cookie; removal uses the same helper with a lifetime of zero. Both find the
 * cookie's name on the calling class, so they address the same cookie.
 */
#include "header/app.hpp"

#include "header/format.hpp"
#include "host/call.hpp"
#include "host/mapping.hpp"
#include "host/names.hpp"
#include "host/operators.hpp"

namespace vok {

namespace {

// On an exact dict the empty string stands in only for an absent key; a field stored as None comes
// back as None.
py::object profile_field(py::handle app_profile, py::handle key) {
    return get_item(app_profile, key, py::str(""));
}

// resp.set_cookie(cls.APP_HEADER_TOKEN_NAME, value, max_age=max_age)
void set_app_cookie(const Call& call, py::handle resp, py::handle value, long max_age) {
    py::object set_cookie = resp.attr(names.set_cookie);
    py::object name = call.cls.attr(names.APP_HEADER_TOKEN_NAME);
    // No domain is passed, which to a browser means a cookie for the answering host alone.
    invoke(set_cookie, {name, value}, {{names.max_age, py::int_(max_age)}});
}

}  // namespace

// Takes "search" and "status" out of the caller's app_info, which then becomes the menu.
py::object set_app_header_token(const Call& call, py::handle resp, py::handle app_name,
                                py::handle app_info, py::handle app_profile) {
    // Both names are read before app_info is touched, so a profile that fails here leaves the
    // caller's dict unchanged.
    py::object user_name = profile_field(app_profile, names.user_name);
    py::object nick_name = profile_field(app_profile, names.nick_name);
    py::object app_search = pop_item(app_info, names.search, Py_None);
    py::object status_fields = pop_item(app_info, names.status, new_dict);

    py::dict app_status;  // the status fields, filled from the profile
    // Only the keys of the status entry count; its values are ignored. A status of {"user_name":
    // 1} with a profile of {"user_name": "Ann"} gives {"user_name": "Ann"}.
    for_each_item(status_fields, [&](py::handle key, py::handle) {
        app_status[key] = profile_field(app_profile, key);
    });
    // Applies when the status asked for neither name. With user_name "u1" and nick_name "Bob" the
    // status gets "Bob"; with "u1" for both it gets "New User", as it does when the profile lacks
    // both, since two empty strings are equal.
    if (!contains(app_status, names.user_name) && !contains(app_status, names.nick_name)) {
        app_status[names.nick_name] = differs(user_name, nick_name)
                                          ? profile_field(app_profile, names.nick_name)
                                          : py::reinterpret_borrow<py::object>(names.new_user);
    }

    py::dict app_header_settings;
    app_header_settings[names.app_name] = app_name;
    // This is app_info itself, not a copy, so the two pops must come first or search and status
    // would be encoded inside the menu too.
    app_header_settings[names.app_menu] = app_info;
    app_header_settings[names.app_search] = app_search;
    app_header_settings[names.app_status] = app_status;
    py::object value = encode_header_token(call, app_header_settings);
    set_app_cookie(call, resp, value, header_token_max_age);
    return py::none();
}

py::object remove_app_header_token(const Call& call, py::handle resp) {
    // A max_age of 0 makes the browser drop the cookie at once, so the text only fills the value
    // argument.
    set_app_cookie(call, resp, names.dummy, 0);
    return py::none();
}

}  // namespace vok
