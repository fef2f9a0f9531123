// The characters of a str read in place, where a rule on ASCII text (net/) is applied to
// what the interpreter holds, and pieces of a str made again as str.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "host/python.hpp"

namespace vok {

// The characters of a str (a subclass too) made of ASCII characters only, read in place;
// nothing for any other object.
std::optional<std::string_view> ascii_text(py::handle text);

// The same for an exact str only: a subclass may answer str's methods its own way.
std::optional<std::string_view> exact_ascii_text(py::handle text);

// Whether every str in `value` can be encoded as UTF-8: none holds a lone surrogate, which
// json.loads makes of an escaped "\ud800" and str.encode() refuses. A dict's keys and values and
// a list's or tuple's items are read at any depth; other objects hold no text. Reads the
// objects only, running no Python code; RecursionError for a value nested too deep to walk.
bool utf8_encodable(py::handle value);

// text[start:end] of a str, as a new str.
py::object substring(py::handle text, std::size_t start, std::size_t end);

}  // namespace vok
