// The FlaskToken class: its settings table and its 25 class methods.
#pragma once

#include "host/python.hpp"
#include "module/imports.hpp"

namespace vok {

// type("FlaskToken", (), namespace), with the methods' annotations taken from `scope` now.
py::object build_flask_token(const ModuleScope& scope);

}  // namespace vok
