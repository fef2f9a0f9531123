#include "header/root.hpp"

#include <optional>
#include <span>
#include <string_view>

#include "header/format.hpp"
#include "host/call.hpp"
#include "host/mapping.hpp"
#include "host/names.hpp"
#include "host/operators.hpp"
#include "host/text.hpp"
#include "net/host_name.hpp"

namespace vok {

namespace {

// A root domain whose hosts cannot share a cookie: "localhost" or an address, or anything
// that is no host name, which no browser would accept as a Domain. The port is left out, as
// the framework leaves it out of the Domain attribute.
bool is_host_only(py::handle domain) {
    const std::optional<std::string_view> text = ascii_text(domain);
    const std::optional<HostPort> parsed = text ? parse_host_port(*text) : std::nullopt;
    if (!parsed || parsed->ipv6) return true;
    const std::string_view host = parsed->host;
    return all_digits(host.substr(host.rfind('.') + 1)) || host == "localhost";
}

py::object root_domain(const Call& call) {
    return invoke(call.cls.attr(names.get_root_domain), {});
}

// The address of application `app` under the root domain; every application shares the root
// domain's own address when the request came in on the root domain itself. The root domain
// is asked for again for the address, after the comparison, on purpose: a subclass that
// overrides get_origin_fqdn or get_root_domain sees the calls a menu entry has always made.
py::object app_url(const Call& call, py::handle app) {
    py::object origin = invoke(call.cls.attr(names.get_origin_fqdn), {});
    if (equals(origin, root_domain(call))) return names.https + root_domain(call);
    py::object url = names.https + app;
    url = url + names.dot;
    return url + root_domain(call);
}

// The root header settings: the flag, the menu, no search and no status.
py::dict root_header_settings(py::handle login, py::handle menu_info) {
    py::dict settings;
    settings[names.login] = login;
    settings[names.root_menu] = menu_info;
    settings[names.root_search] = Py_None;
    settings[names.root_status] = py::dict();
    return settings;
}

// Stores `login` in the request's root header token and writes it again; writes nothing
// when the request has none, or an empty object. A value that is no header settings (not
// an object, or one it cannot encode again) is replaced by settings with an empty menu.
void switch_login(const Call& call, py::handle resp, py::handle login) {
    py::object settings = invoke(call.cls.attr(names.get_root_header_token), {});
    if (!is_header_settings(settings)) {
        settings = root_header_settings(login, py::dict());
    } else if (truthy(settings)) {
        settings[names.login] = login;
    } else {
        return;
    }
    py::object value = encode_header_token(call, settings);
    invoke(call.cls.attr(names._set_root_header_token), {resp, value});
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
    py::object value = encode_header_token(call, root_header_settings(Py_True, menu_info));
    invoke(call.cls.attr(names._set_root_header_token), {resp, value});
    return py::none();
}

// A root domain that is "localhost" or an address gets a host-only cookie; any other is
// shared with every host under the root domain.
py::object _set_root_header_token(const Call& call, py::handle resp, py::handle token_value) {
    py::object domain = root_domain(call);
    const bool host_only = is_host_only(domain);
    py::object set_cookie = resp.attr(names.set_cookie);
    py::object name = call.cls.attr(names.ROOT_HEADER_TOKEN_NAME);
    py::int_ max_age(header_token_max_age);
    const Keyword keywords[] = {{names.max_age, max_age}, {names.domain, domain}};
    invoke(set_cookie, {name, token_value}, std::span(keywords, host_only ? 1 : 2));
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
