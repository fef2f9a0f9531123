#include "header/root.hpp"

#include <string_view>

#include "header/format.hpp"
#include "host/call.hpp"
#include "host/mapping.hpp"
#include "host/names.hpp"
#include "host/operators.hpp"
#include "host/text.hpp"

namespace vok {

namespace {

// domain.split(".")[-1].isdigit(), read in place for an ASCII str.
bool last_label_numeric(py::handle domain) {
    if (!is_ascii_str(domain)) {
        py::object last_label = invoke_method(domain, names.split, {names.dot})[py::int_(-1)];
        return truthy(invoke_method(last_label, names.isdigit));
    }
    const std::string_view text = ascii_view(domain);
    return all_digits(text.substr(text.rfind('.') + 1));  // the whole text when it has no "."
}

py::object root_domain(const Call& call) {
    return invoke(call.cls.attr(names.get_root_domain), {});
}

// The address of application `app` under the root domain; every application shares the root
// domain's own address when the request came in on the root domain itself.
py::object app_url(const Call& call, py::handle app) {
    py::object origin = invoke(call.cls.attr(names.get_origin_fqdn), {});
    if (equals(origin, root_domain(call))) return names.https + root_domain(call);
    py::object url = names.https + app;
    url = url + names.dot;
    return url + root_domain(call);
}

// Stores `login` in the request's root header token and writes it again; writes nothing
// when the request has no usable one.
void switch_login(const Call& call, py::handle resp, py::handle login) {
    py::object root_header_settings = invoke(call.cls.attr(names.get_root_header_token), {});
    if (!truthy(root_header_settings)) return;
    root_header_settings[names.login] = login;
    py::object value = encode_header_token(call, root_header_settings);
    invoke(call.cls.attr(names.set_root_header_token_internal), {resp, value});
}

}  // namespace

py::object set_root_header_token(const Call& call, py::handle resp, py::handle user_info) {
    py::dict menu_info;
    py::object apps = get_item(user_info, names.apps, new_list);
    for (py::object it = iterate(apps); py::object app = next_item(it);) {
        py::object url = app_url(call, app);
        py::dict item_info;
        item_info[names.url] = url;
        item_info[names.title] = app;
        menu_info[app] = item_info;
    }
    py::dict root_header_settings;
    root_header_settings[names.login] = Py_True;
    root_header_settings[names.root_menu] = menu_info;
    root_header_settings[names.root_search] = Py_None;
    root_header_settings[names.root_status] = py::dict();
    py::object value = encode_header_token(call, root_header_settings);
    invoke(call.cls.attr(names.set_root_header_token_internal), {resp, value});
    return py::none();
}

// A root domain that is "localhost" or ends in an all-digit label (an IPv4 address) gets a
// host-only cookie; any other is shared with every host under the root domain.
py::object set_root_header_token_cookie(const Call& call, py::handle resp, py::handle token_value) {
    py::object domain = root_domain(call);
    bool host_only = last_label_numeric(domain) || equals(domain, names.localhost);
    py::object set_cookie = resp.attr(names.set_cookie);
    py::object name = call.cls.attr(names.ROOT_HEADER_TOKEN_NAME);
    py::int_ max_age(header_token_max_age);
    if (host_only) {
        invoke(set_cookie, {name, token_value}, {{names.max_age, max_age}});
    } else {
        invoke(set_cookie, {name, token_value}, {{names.max_age, max_age}, {names.domain, domain}});
    }
    return py::none();
}

py::object remove_root_header_token(const Call& call, py::handle resp) {
    switch_login(call, resp, Py_False);
    return py::none();
}

py::object active_root_header_token(const Call& call, py::handle resp) {
    switch_login(call, resp, Py_True);
    return py::none();
}

}  // namespace vok
