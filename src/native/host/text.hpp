// Host names as text: the plain host[:port] rule that forwarded hosts and cookie domains are
// held to, read in place on the characters of a str.
#pragma once

#include <optional>
#include <string_view>

#include "host/python.hpp"

namespace vok {

// The characters of a str (a subclass too) made of ASCII characters only, read in place;
// nothing for any other object.
std::optional<std::string_view> ascii_text(py::handle text);

// The same for an exact str only: a subclass may answer str's methods its own way.
std::optional<std::string_view> exact_ascii_text(py::handle text);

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

}  // namespace vok
