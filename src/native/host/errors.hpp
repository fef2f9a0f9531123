// Errors travel inside the module as C++ exceptions (pybind11's error_already_set for Python
// errors) and are turned back into the interpreter's error indicator once, at the boundary.
#pragma once

#include "host/python.hpp"

namespace vok {

// Sets the interpreter's error indicator from the exception being handled by the caller's
// catch (...) block. Python errors come back unchanged.
void restore_current_exception() noexcept;

// `error`, raised while `handled` was being handled, with `handled` as its __context__, as
// the interpreter chains an error raised inside an `except` block.
py::error_already_set raised_while_handling(py::error_already_set error,
                                            const py::error_already_set& handled);

}  // namespace vok
