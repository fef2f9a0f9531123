// Errors travel inside the module as C++ exceptions (pybind11's error_already_set for Python
// errors) and are turned back into the interpreter's error indicator once, at the boundary.
#pragma once

#include <pybind11/pybind11.h>

namespace vok {

namespace py = pybind11;

// Sets the interpreter's error indicator from the exception being handled by the caller's
// catch (...) block. Python errors come back unchanged.
void restore_current_exception() noexcept;

// While alive, `error` is the exception being handled, as inside a Python `except` block:
// an error raised meanwhile gets it as its __context__.
class Handling {
  public:
    explicit Handling(const py::error_already_set& error);
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

  private:
    py::object previous_;
};

}  // namespace vok
