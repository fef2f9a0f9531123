// The str methods that the origin host and root domain are computed with, done in place on
// the characters where the text is an exact str of ASCII characters (what the framework
// hands over), and through the object's own methods for anything else.
#pragma once

#include <optional>
#include <string_view>

#include "host/python.hpp"

namespace vok {

// Whether text is an exact str of ASCII characters only.
bool is_ascii_str(py::handle text);

// The characters of such a str, in place.
std::string_view ascii_view(py::handle text);

// str.isdigit() for ASCII text: at least one character, and every one of them 0 to 9.
bool all_digits(std::string_view text);

// A plain host[:port], as a client or a proxy names the host it asked for.
struct HostPort {
    std::string_view host;  // the name or address, without the port
    bool ipv6;              // a bracketed IPv6 literal
};

// `text` split into host and port when it is a plain host[:port]: a DNS name (ASCII letters,
// digits, "-" and "_" in labels of 1 to 63 characters, an optional trailing dot, 253
// characters at most; an IPv4 address is one too) or an IPv6 literal in brackets, then
// optionally ":" and a port of 1 to 5 digits. Nothing for any other text.
std::optional<HostPort> parse_host_port(std::string_view text);

// text[start:end] of a str, as a new str.
py::object substring(py::handle text, std::size_t start, std::size_t end);

// text.split(separator)[index], for index >= 0; IndexError "list index out of range" when
// the text has fewer pieces.
py::object split_piece(py::handle text, py::handle separator, std::size_t index);

}  // namespace vok
