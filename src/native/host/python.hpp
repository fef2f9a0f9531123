// pybind11 holds the module's references to Python objects; every file reaches it as `py`.
#pragma once

#include <pybind11/pybind11.h>

namespace vok {

namespace py = pybind11;

}  // namespace vok
