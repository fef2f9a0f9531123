#include "origin/origin.hpp"

#include "host/call.hpp"
#include "host/names.hpp"
#include "host/operators.hpp"
#include "host/text.hpp"

namespace vok {

namespace {

// request.url_root.split("://")[1].split("/")[0]: host and port of the root URL.
py::object root_url_host(const Call& call) {
    py::object url_root = call.host(names.request).attr(names.url_root);
    return split_piece(split_piece(url_root, names.scheme_separator, 1), names.slash, 0);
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

// The root domain of a host name: its labels split at ".", the first one dropped.
py::object drop_first_label(py::handle fqdn) {
    py::object domain_parts = invoke_method(fqdn, names.split, {names.dot});
    if (py::len(domain_parts) == 2) return py::reinterpret_borrow<py::object>(fqdn);
    if (all_numeric(domain_parts)) return py::reinterpret_borrow<py::object>(fqdn);
    py::object rest = domain_parts[py::slice(1, py::len(domain_parts), 1)];
    return invoke_method(names.dot, names.join, {rest});
}

// The same for an ASCII str, read in place: the labels joined again from the second one on
// are the text after the first ".", and a label is numeric when it is digits 0 to 9 only.
py::object drop_first_label_ascii(py::handle fqdn) {
    const std::string_view text = ascii_view(fqdn);
    std::size_t labels = 1;
    bool numeric = true, label_empty = true;
    for (char c : text) {
        if (c == '.') {
            numeric = numeric && !label_empty;
            label_empty = true;
            ++labels;
        } else {
            numeric = numeric && c >= '0' && c <= '9';
            label_empty = false;
        }
    }
    numeric = numeric && !label_empty;
    if (labels == 2 || numeric) return py::reinterpret_borrow<py::object>(fqdn);
    if (labels == 1) return py::str();  // nothing is left after the only label
    return substring(fqdn, text.find('.') + 1, text.size());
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
    return is_ascii_str(fqdn) ? drop_first_label_ascii(fqdn) : drop_first_label(fqdn);
}

}  // namespace vok
