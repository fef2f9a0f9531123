// The FlaskToken class: its settings table and its 25 class methods.
#pragma once

#include <pybind11/pybind11.h>

#include "module/imports.hpp"

namespace vok {

namespace py = pybind11;

// type("FlaskToken", (), namespace), with the methods' annotations taken from `scope` now.
py::object build_flask_token(const ModuleScope& scope);

}  // namespace vok
