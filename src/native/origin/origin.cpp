#include "origin/origin.hpp"

#include "host/call.hpp"
#include "host/names.hpp"
#include "host/operators.hpp"

namespace vok {

namespace {

// request.url_root.split("://")[1].split("/")[0]: host and port of the root URL.
py::object root_url_host(const Call& call) {
    py::object url_root = call.host(names.request).attr(names.url_root);
    py::object after_scheme = invoke_method(url_root, names.split, {names.scheme_separator});
    py::object authority = after_scheme[py::int_(1)];
    return invoke_method(authority, names.split, {names.slash})[py::int_(0)];
}

bool all_numeric(py::handle labels) {
    py::list numeric;  // every label is tested before the answer is read
    for (py::object it = iterate(labels); py::object label = next_item(it);) {
        numeric.append(invoke_method(label, names.isdigit));
    }
    for (py::handle is_digit : numeric) {
        if (!truthy(is_digit)) return false;
    }
    return true;
}

}  // namespace

py::object get_origin_fqdn(const Call& call) {
    py::object fallback = root_url_host(call);  // computed even when the header wins
    py::object headers = call.host(names.request).attr(names.headers);
    return invoke_method(headers, names.get, {names.x_forwarded_host, fallback});
}

py::object get_root_domain(const Call& call) {
    py::object fqdn = invoke(call.cls.attr(names.get_origin_fqdn), {});
    py::object headers = call.host(names.request).attr(names.headers);
    if (!contains(headers, names.x_forwarded_host)) return fqdn;  // no proxy: keep every label

    py::object domain_parts = invoke_method(fqdn, names.split, {names.dot});
    if (py::len(domain_parts) == 2) return fqdn;
    if (all_numeric(domain_parts)) return fqdn;  // a numeric address is never shortened
    py::object rest = domain_parts[py::slice(1, py::len(domain_parts), 1)];
    return invoke_method(names.dot, names.join, {rest});
}

}  // namespace vok
