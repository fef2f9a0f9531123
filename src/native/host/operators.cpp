/*
 * Wraps the C API's comparison, truth, membership and iteration calls so that a failure becomes a
 * C++ exception and a new reference gets an owner. Both comparisons pass through one helper, whose
 * result object then takes the truth test, so a == b may run __eq__ and then __bool__.
 */
#include "host/operators.hpp"

namespace vok {

namespace {

bool compare(py::handle a, py::handle b, int op) {
    // PyObject_RichCompareBool would call identical objects equal; here a NaN still differs from
    // itself.
    PyObject* result = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!result) throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::object>(result));
}

}  // namespace

bool truthy(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

bool equals(py::handle a, py::handle b) {
    return compare(a, b, Py_EQ);
}

bool differs(py::handle a, py::handle b) {
    return compare(a, b, Py_NE);
}

bool contains(py::handle container, py::handle item) {
    int result = PySequence_Contains(container.ptr(), item.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

py::object iterate(py::handle iterable) {
    PyObject* iterator = PyObject_GetIter(iterable.ptr());
    if (!iterator) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(iterator);
}

py::object next_item(py::handle iterator) {
    PyObject* item = PyIter_Next(iterator.ptr());
    // Null means exhaustion or failure; the error indicator tells which.
    if (!item && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

}  // namespace vok
