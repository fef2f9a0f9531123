// The header-token value format: a dict as JSON text (UTF-8), in standard base64. Unsigned;
// the page headers read it back.
#pragma once

#include "host/lookup.hpp"
#include "host/python.hpp"

namespace vok {

// Both header cookies are written with this lifetime, 2**26 seconds (about 777 days),
// whatever the token lifetimes are.
inline constexpr long header_token_max_age = 67108864;

// base64.b64encode(json.dumps(settings, ensure_ascii=False).encode()).decode()
py::object encode_header_token(const Call& call, py::handle settings);

// Whether a decoded header token is header settings the class can work with: a JSON object
// that it can encode again, with no text in it that UTF-8 cannot hold (a lone surrogate, which
// an escaped "\ud800" decodes to). Anything else, which only somebody else can have written,
// counts as no header at all: the token readers ignore it and the login switches replace it.
bool is_header_settings(py::handle value);

// FlaskToken._parse_header_token(token_name, header_token=""): the value decoded from the
// argument, or else from the request's cookie `token_name`; a new empty dict when it cannot
// be decoded.
py::object _parse_header_token(const Call& call, py::handle token_name, py::handle header_token);

// FlaskToken.get_root_header_token(header_token="") and get_app_header_token(header_token="")
py::object get_root_header_token(const Call& call, py::handle header_token);
py::object get_app_header_token(const Call& call, py::handle header_token);

}  // namespace vok
