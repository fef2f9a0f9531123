// Calls made the way the interpreter makes them: vectorcall, keyword names in a tuple, and
// methods called without creating a bound method first.
#pragma once

#include <initializer_list>
#include <utility>

#include <pybind11/pybind11.h>

namespace vok {

namespace py = pybind11;

using Keyword = std::pair<py::handle, py::handle>;  // name, value

// callable(*positional, **dict(keywords)), keyword order kept.
py::object invoke(py::handle callable, std::initializer_list<py::handle> positional,
                  std::initializer_list<Keyword> keywords = {});

// The same, but a Python error is not thrown: the result is then null and the error is
// left set, for a caller that expects this failure and wants no C++ exception for it.
py::object try_invoke(py::handle callable, std::initializer_list<py::handle> positional,
                      std::initializer_list<Keyword> keywords = {});

// self.<name>(*positional)
py::object invoke_method(py::handle self, py::handle name,
                         std::initializer_list<py::handle> positional = {});

// The same, null with the error left set on failure, as try_invoke.
py::object try_invoke_method(py::handle self, py::handle name,
                             std::initializer_list<py::handle> positional = {});

}  // namespace vok
