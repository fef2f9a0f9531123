#include "origin/origin.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "host/call.hpp"
#include "host/names.hpp"
#include "host/operators.hpp"
#include "host/text.hpp"
#include "net/host_name.hpp"

namespace vok {

namespace {

// text.split(separator)[index]; IndexError "list index out of range" when there are fewer
// pieces. An exact ASCII str (what the framework hands over) is read in place: the split, a
// list of pieces and the indexing cost 1,600 instructions a call of get_origin_fqdn, whose
// whole is 27,000 (bench/count_instructions.py).
py::object split_piece(py::handle text, py::handle separator, std::size_t index) {
    const std::optional<std::string_view> whole = exact_ascii_text(text);
    const std::optional<std::string_view> sep = exact_ascii_text(separator);
    if (!whole || !sep || sep->empty()) {
        return invoke_method(text, names.split, {separator})[py::int_(index)];
    }
    // The pieces lie between non-overlapping occurrences found from left to right.
    std::size_t start = 0;
    for (std::size_t piece = 0; piece < index; ++piece) {
        const std::size_t found = whole->find(*sep, start);
        if (found == std::string_view::npos) throw py::index_error("list index out of range");
        start = found + sep->size();
    }
    return substring(text, start, std::min(whole->find(*sep, start), whole->size()));
}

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

// The root domain of a host name: its labels split at ".", the first one dropped. An address
// is kept whole: an IPv6 literal, and a name whose labels are all numeric once the port is
// set aside (fqdn.split(":")[0]), so that 192.0.2.7:81 stays whole as 192.0.2.7 does.
py::object drop_first_label(py::handle fqdn) {
    const auto keep = py::reinterpret_borrow<py::object>(fqdn);
    if (truthy(invoke_method(fqdn, names.startswith, {names.open_bracket}))) return keep;
    py::object domain_parts = invoke_method(fqdn, names.split, {names.dot});
    if (py::len(domain_parts) == 2) return keep;
    py::object host = invoke_method(fqdn, names.split, {names.colon})[py::int_(0)];
    if (all_numeric(invoke_method(host, names.split, {names.dot}))) return keep;
    py::object rest = domain_parts[py::slice(1, py::len(domain_parts), 1)];
    return invoke_method(names.dot, names.join, {rest});
}

// drop_first_label for an exact ASCII str, read in place: the labels joined again from the
// second one on are the text after the first ".". A menu entry asks for the root domain three
// times; the split, the digit tests and the join cost 7,000 instructions a call of
// get_root_domain (47,000 against 40,000) and 40,000 a login response with two
// applications, 3% of it (bench/count_instructions.py).
py::object drop_first_label_ascii(py::handle fqdn, std::string_view text) {
    const auto keep = py::reinterpret_borrow<py::object>(fqdn);
    if (text.starts_with('[') || all_labels_numeric(text.substr(0, text.find(':')))) return keep;
    const std::size_t first_dot = text.find('.');
    if (first_dot == std::string_view::npos) return py::str();
    const bool two_labels = text.find('.', first_dot + 1) == std::string_view::npos;
    if (two_labels) return keep;
    return substring(fqdn, first_dot + 1, text.size());
}

// The request's X-Forwarded-Host as a proxy writes it: the first entry of a comma-separated
// list, without the blanks around it, when that is a plain host[:port]. Null when the
// request has no such header, or one that names no host (a proxy would never send it).
py::object forwarded_host(const Call& call) {
    py::object headers = call.host(names.request).attr(names.headers);
    py::object value = invoke_method(headers, names.get, {names.x_forwarded_host});
    const std::optional<std::string_view> ascii = ascii_text(value);
    if (!ascii) return {};
    const std::string_view text = *ascii;
    std::string_view first = text.substr(0, text.find(','));
    const std::size_t start = first.find_first_not_of(" \t");
    first = start == std::string_view::npos ? std::string_view() : first.substr(start);
    first = first.substr(0, first.find_last_not_of(" \t") + 1);
    if (!parse_host_port(first)) return {};
    if (first.size() == text.size()) return value;
    const std::size_t offset = static_cast<std::size_t>(first.data() - text.data());
    return substring(value, offset, offset + first.size());
}

}  // namespace

py::object get_origin_fqdn(const Call& call) {
    py::object fallback = root_url_host(call);  // computed even when the header wins
    py::object forwarded = forwarded_host(call);
    return forwarded ? forwarded : fallback;
}

py::object get_root_domain(const Call& call) {
    py::object fqdn = invoke(call.cls.attr(names.get_origin_fqdn), {});
    if (!forwarded_host(call)) return fqdn;  // no proxy: keep every label
    const std::optional<std::string_view> text = exact_ascii_text(fqdn);
    return text ? drop_first_label_ascii(fqdn, *text) : drop_first_label(fqdn);
}

}  // namespace vok
