#include "host/lookup.hpp"

#include "host/names.hpp"

namespace vok {

namespace {

// The borrowed value under `name` in `dict`, or null; a failing __eq__ or __hash__ propagates.
PyObject* find(py::handle dict, py::handle name) {
    PyObject* value = PyDict_GetItemWithError(dict.ptr(), name.ptr());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

[[noreturn]] void raise_name_error(py::handle name) {
    py::str message = py::str("name '{}' is not defined").format(name);
    py::object error = py::reinterpret_borrow<py::object>(PyExc_NameError)(message);
    error.attr("name") = name;  // what the interpreter sets too, for its suggestions
    PyErr_SetObject(PyExc_NameError, error.ptr());
    throw py::error_already_set();
}

}  // namespace

py::object lookup_global(py::handle globals, py::handle builtins, py::handle name) {
    PyObject* value = find(globals, name);
    if (!value) value = find(builtins, name);
    if (!value) raise_name_error(name);
    return py::reinterpret_borrow<py::object>(value);
}

py::object lookup_builtin(py::handle builtins, py::handle name) {
    PyObject* value = find(builtins, name);
    if (!value) raise_name_error(name);
    return py::reinterpret_borrow<py::object>(value);
}

py::object request_cookie_getter(const Call& call) {
    return call.host(names.request).attr(names.cookies).attr(names.get);
}

}  // namespace vok
