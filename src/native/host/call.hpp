// Calls made the way the interpreter makes them: vectorcall, keyword names in a tuple, and
// methods called without creating a bound method first.
#pragma once

#include <initializer_list>
#include <span>
#include <utility>

#include "host/python.hpp"

namespace vok {

using Keyword = std::pair<py::handle, py::handle>;  // name, value

// callable(*positional, **dict(keywords)), keyword order kept.
py::object invoke(py::handle callable, std::initializer_list<py::handle> positional,
                  std::span<const Keyword> keywords);
inline py::object invoke(py::handle callable, std::initializer_list<py::handle> positional,
                         std::initializer_list<Keyword> keywords = {}) {
    return invoke(callable, positional, std::span(keywords.begin(), keywords.size()));
}

// The same, but a Python error is not thrown: the result is then null and the error is
// left set, for a caller that expects this failure and wants no C++ exception for it.
py::object try_invoke(py::handle callable, std::initializer_list<py::handle> positional,
                      std::span<const Keyword> keywords);
inline py::object try_invoke(py::handle callable, std::initializer_list<py::handle> positional,
                             std::initializer_list<Keyword> keywords = {}) {
    return try_invoke(callable, positional, std::span(keywords.begin(), keywords.size()));
}

// self.<name>(*positional)
py::object invoke_method(py::handle self, py::handle name,
                         std::initializer_list<py::handle> positional = {});

// The same, null with the error left set on failure, as try_invoke.
py::object try_invoke_method(py::handle self, py::handle name,
                             std::initializer_list<py::handle> positional = {});

}  // namespace vok
