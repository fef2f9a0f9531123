// The dict methods the readers and writers use: get, pop, items and update. On an exact
// dict (what json and PyJWT hand over) they go straight to the dict; on anything else the
// object's own methods are called, so a subclass or another mapping behaves as it says.
#pragma once

#include <functional>

#include "host/python.hpp"

namespace vok {

// isinstance(value, dict): a decoded JSON object, as opposed to the other values JSON holds.
bool is_dict(py::handle value);

// mapping.get(key, fallback)
py::object get_item(py::handle mapping, py::handle key, py::handle fallback);

// mapping.pop(key, fallback)
py::object pop_item(py::handle mapping, py::handle key, py::handle fallback);

// The same with a fallback that is a new empty container, as a literal `{}` or `[]` default
// gives in Python; on an exact dict it is made only when the key is missing.
using MakeFallback = py::object (*)();
py::object new_dict();
py::object new_list();
py::object get_item(py::handle mapping, py::handle key, MakeFallback make_fallback);
py::object pop_item(py::handle mapping, py::handle key, MakeFallback make_fallback);

// for key, value in mapping.items(): visit(key, value)
void for_each_item(py::handle mapping, const std::function<void(py::handle, py::handle)>& visit);

// mapping.update(other)
void update(py::handle mapping, py::handle other);

}  // namespace vok
