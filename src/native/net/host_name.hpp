// Host names as text: the plain host[:port] rule that forwarded hosts and cookie domains are
// held to, and the label tests that tell an address from a name. Plain C++ on ASCII
// characters: nothing here knows Python.
#pragma once

#include <optional>
#include <string_view>

namespace vok {

// str.isdigit() for ASCII text: at least one character, and every one of them 0 to 9.
bool all_digits(std::string_view text);

// Every "."-separated label of `name` is all digits.
bool all_labels_numeric(std::string_view name);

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

}  // namespace vok
