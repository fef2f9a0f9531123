#include "host/text.hpp"

#include <algorithm>

namespace vok {

std::optional<std::string_view> ascii_text(py::handle text) {
    PyObject* object = text.ptr();
    if (!PyUnicode_Check(object)) return std::nullopt;
    if (PyUnicode_READY(object) < 0) throw py::error_already_set();
    if (!PyUnicode_IS_ASCII(object)) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(PyUnicode_DATA(object)),
                            static_cast<std::size_t>(PyUnicode_GET_LENGTH(object)));
}

std::optional<std::string_view> exact_ascii_text(py::handle text) {
    if (!PyUnicode_CheckExact(text.ptr())) return std::nullopt;
    return ascii_text(text);
}

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

bool is_label_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

bool is_dns_name(std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);  // the root of a fully qualified name
    if (name.empty() || name.size() > 253) return false;
    for (std::size_t start = 0;;) {
        const std::size_t dot = name.find('.', start);
        const std::string_view label = name.substr(start, dot - start);
        if (label.empty() || label.size() > 63 ||
            !std::all_of(label.begin(), label.end(), is_label_character)) {
            return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// "[" hex digits, colons and dots (an embedded IPv4 address) "]", with at least one colon.
bool is_ipv6_literal(std::string_view text) {
    if (text.size() < 4 || !text.starts_with('[') || !text.ends_with(']')) return false;
    const std::string_view inside = text.substr(1, text.size() - 2);
    return inside.find(':') != std::string_view::npos &&
           std::all_of(inside.begin(), inside.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                      c == ':' || c == '.';
           });
}

}  // namespace

std::optional<HostPort> parse_host_port(std::string_view text) {
    const bool ipv6 = text.starts_with('[');
    const std::size_t host_end = ipv6 ? text.find(']') + 1 : text.find(':');
    if (ipv6 && host_end == 0) return std::nullopt;  // no closing bracket
    const std::string_view host = text.substr(0, host_end);
    if (!(ipv6 ? is_ipv6_literal(host) : is_dns_name(host))) return std::nullopt;
    if (host.size() < text.size()) {
        const std::string_view port = text.substr(host.size());
        if (port[0] != ':' || port.size() > 6 || !all_digits(port.substr(1))) return std::nullopt;
    }
    return HostPort{host, ipv6};
}

py::object substring(py::handle text, std::size_t start, std::size_t end) {
    PyObject* piece = PyUnicode_Substring(text.ptr(), static_cast<Py_ssize_t>(start),
                                          static_cast<Py_ssize_t>(end));
    if (!piece) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(piece);
}

}  // namespace vok
