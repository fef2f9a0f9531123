// The str methods that the origin host and root domain are computed with, done in place on
// the characters where the text is an exact str of ASCII characters (what the framework
// hands over), and through the object's own methods for anything else.
#pragma once

#include <string_view>

#include <pybind11/pybind11.h>

namespace vok {

namespace py = pybind11;

// Whether text is an exact str of ASCII characters only.
bool is_ascii_str(py::handle text);

// The characters of such a str, in place.
std::string_view ascii_view(py::handle text);

// str.isdigit() for ASCII text: at least one character, and every one of them 0 to 9.
bool all_digits(std::string_view text);

// text[start:end] of a str, as a new str.
py::object substring(py::handle text, std::size_t start, std::size_t end);

// text.split(separator)[index], for index >= 0; IndexError "list index out of range" when
// the text has fewer pieces.
py::object split_piece(py::handle text, py::handle separator, std::size_t index);

}  // namespace vok
