/*
 * Decides by plain character tests whether text is a host with an optional port. `parse_host_port`
 * chooses the bracketed or the named form from the first character, cuts off the host, checks it
 * with the matching test and then checks the port. Nothing is allocated or kept; the results are
 * views into the caller's text.
 */
#include "net/host_name.hpp"

#include <algorithm>

namespace vok {

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool all_labels_numeric(std::string_view name) {
    for (std::size_t start = 0;;) {
        const std::size_t dot = name.find('.', start);
        // For the last label `dot` is npos, and `substr` cuts the oversized count at the end of
        // the text. An empty label fails, so "1..2" and "1." are not numeric.
        if (!all_digits(name.substr(start, dot - start))) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

namespace {

bool is_label_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

bool is_dns_name(std::string_view name) {
    // Only one dot is taken off: "a.b." is tested as "a.b", while "a.." still ends in an empty
    // label and fails.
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
    // The shortest address, "[::]", has four characters.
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
    // A missing "]" gives npos, and adding 1 wraps it to 0, the value tested next. "[::1]:80"
    // gives 5 and "a.b:80" gives 3; a name without a colon keeps npos and is taken whole.
    const std::size_t host_end = ipv6 ? text.find(']') + 1 : text.find(':');
    if (ipv6 && host_end == 0) return std::nullopt;  // no closing bracket
    const std::string_view host = text.substr(0, host_end);
    if (!(ipv6 ? is_ipv6_literal(host) : is_dns_name(host))) return std::nullopt;
    if (host.size() < text.size()) {
        const std::string_view port = text.substr(host.size());
        // `port` still holds its colon, so six characters mean five digits. A bare ":" fails
        // because `all_digits` refuses empty text.
        if (port[0] != ':' || port.size() > 6 || !all_digits(port.substr(1))) return std::nullopt;
    }
    // The host points into `text`, so it must not outlive that buffer.
    return HostPort{host, ipv6};
}

}  // namespace vok
