// The interpreter's operators where a method body needs their exact meaning.
#pragma once

#include "host/python.hpp"

namespace vok {

// bool(value); an error from __bool__ or __len__ propagates.
bool truthy(py::handle value);

// bool(a == b) and bool(a != b), with no shortcut for identical objects.
bool equals(py::handle a, py::handle b);
bool differs(py::handle a, py::handle b);

// item in container
bool contains(py::handle container, py::handle item);

// iter(iterable), and next(iterator) with a null object at the end, so that a loop
//     for (py::object it = iterate(x); py::object item = next_item(it);)
// calls __next__ once per item and once more, as a for statement does.
py::object iterate(py::handle iterable);
py::object next_item(py::handle iterator);

}  // namespace vok
