#include "host/errors.hpp"

#include <new>
#include <stdexcept>

namespace vok {

void restore_current_exception() noexcept {
    try {
        throw;
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const py::builtin_exception& error) {
        error.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_SystemError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception in vok_token");
    }
}

Handling::Handling(const py::error_already_set& error)
    : previous_(py::reinterpret_steal<py::object>(PyErr_GetHandledException())) {
    PyErr_SetHandledException(error.value().ptr());
}

Handling::~Handling() {
    PyErr_SetHandledException(previous_.ptr());
}

}  // namespace vok
