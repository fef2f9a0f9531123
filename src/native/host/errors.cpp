/*
 * Carries errors from C++ exceptions back to the interpreter's error indicator, and links a Python
 * error to the one that was being handled when it arose.
 */
#include "host/errors.hpp"

#include <new>
#include <stdexcept>

namespace vok {

void restore_current_exception() noexcept {
    try {
        // Rethrows the active exception to sort it by type. Outside a catch block there is none,
        // and this would end the process.
        throw;
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const py::builtin_exception& error) {
        // Has to stand before std::exception, its base class, or a pybind11 exception such as a
        // KeyError would surface as SystemError.
        error.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_SystemError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception in vok_token");
    }
}

py::error_already_set raised_while_handling(py::error_already_set error,
                                            const py::error_already_set& handled) {
    // When the handler raised the very same exception object again, linking it would make it its
    // own context.
    if (error.value().ptr() != handled.value().ptr()) {
        py::object context = handled.value();
        PyException_SetContext(error.value().ptr(), context.release().ptr());  // steals it
    }
    return error;
}

}  // namespace vok
