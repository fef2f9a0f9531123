// The module body's import statements, run through the builtins' __import__ so that an
// import hook installed there applies.
#pragma once

#include <initializer_list>

#include "host/python.hpp"

namespace vok {

struct ModuleScope {
    py::dict globals;
    py::dict builtins;
};

// import <module>
void import_module(const ModuleScope& scope, py::handle module);

// from <module> import <names...>, each bound as soon as it is fetched
void import_names(const ModuleScope& scope, py::handle module,
                  std::initializer_list<py::handle> names);

}  // namespace vok
