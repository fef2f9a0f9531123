/*
 * Gives Python mappings their dict operations along two paths: the C API for an exact dict, a call
 * of the object's own method for anything else. On the direct path lookup() gives a borrowed
 * pointer, which the callers turn into an owned reference before they return or delete. Python
 * errors leave either path as error_already_set.
 */
#include "host/mapping.hpp"

#include "host/call.hpp"
#include "host/names.hpp"
#include "host/operators.hpp"

namespace vok {

namespace {

// Subclasses fail this test, so an OrderedDict or a defaultdict goes through its own methods,
// which may be overridden.
bool is_exact_dict(py::handle object) {
    return PyDict_CheckExact(object.ptr());
}

// dict[key], or null when the key is absent; an error from hashing or comparing is thrown.
PyObject* lookup(py::handle dict, py::handle key) {
    PyObject* value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    // Null alone is ambiguous, missing key or failed lookup, and the error indicator decides. No
    // error may be pending on entry, or an absent key would be reported as that older error.
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return value;  // borrowed
}

// Removes `key`, whose value lookup() has just found, and hands that value over.
py::object take(py::handle dict, py::handle key, PyObject* value) {
    // The reference is taken before the deletion, because the dict may hold the only one and the
    // value would die with its entry.
    py::object taken = py::reinterpret_borrow<py::object>(value);
    if (PyDict_DelItem(dict.ptr(), key.ptr()) < 0) throw py::error_already_set();
    return taken;
}

}  // namespace

bool is_dict(py::handle value) {
    // Accepts subclasses of dict, unlike is_exact_dict.
    return PyDict_Check(value.ptr());
}

py::object get_item(py::handle mapping, py::handle key, py::handle fallback) {
    if (!is_exact_dict(mapping)) return invoke_method(mapping, names.get, {key, fallback});
    PyObject* value = lookup(mapping, key);
    // A key stored with None yields None; the fallback is only for an absent key.
    return py::reinterpret_borrow<py::object>(value ? value : fallback.ptr());
}

py::object pop_item(py::handle mapping, py::handle key, py::handle fallback) {
    if (!is_exact_dict(mapping)) return invoke_method(mapping, names.pop, {key, fallback});
    PyObject* value = lookup(mapping, key);
    return value ? take(mapping, key, value) : py::reinterpret_borrow<py::object>(fallback);
}

py::object new_dict() {
    return py::dict();
}

py::object new_list() {
    return py::list();
}

py::object get_item(py::handle mapping, py::handle key, MakeFallback make_fallback) {
    // The method call needs its default as an argument, so here the container is made even when
    // the key turns out to be present.
    if (!is_exact_dict(mapping)) return invoke_method(mapping, names.get, {key, make_fallback()});
    PyObject* value = lookup(mapping, key);
    return value ? py::reinterpret_borrow<py::object>(value) : make_fallback();
}

py::object pop_item(py::handle mapping, py::handle key, MakeFallback make_fallback) {
    if (!is_exact_dict(mapping)) return invoke_method(mapping, names.pop, {key, make_fallback()});
    PyObject* value = lookup(mapping, key);
    return value ? take(mapping, key, value) : make_fallback();
}

void for_each_item(py::handle mapping, const std::function<void(py::handle, py::handle)>& visit) {
    if (!is_exact_dict(mapping)) {
        // The object's items() is asked for once, and each item is then read by index as a key and
        // value pair.
        py::object items = iterate(invoke_method(mapping, names.items));
        while (py::object item = next_item(items)) visit(item[py::int_(0)], item[py::int_(1)]);
        return;
    }
    // Like dict.items(): a visit that changes the dict's size ends in RuntimeError.
    const Py_ssize_t size = PyDict_GET_SIZE(mapping.ptr());
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(mapping.ptr(), &position, &key, &value)) {
        // PyDict_Next lends its pointers. Owning both keeps them valid if the visit replaces or
        // removes this entry.
        py::object held_key = py::reinterpret_borrow<py::object>(key);
        py::object held_value = py::reinterpret_borrow<py::object>(value);
        visit(held_key, held_value);
        // Checked after each visit, the last one included. Giving an existing key a new value
        // keeps the size and is allowed.
        if (PyDict_GET_SIZE(mapping.ptr()) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            throw py::error_already_set();
        }
    }
}

void update(py::handle mapping, py::handle other) {
    // Both sides must be exact dicts for the shortcut; otherwise the mapping's own update decides
    // how to read `other`.
    if (is_exact_dict(mapping) && is_exact_dict(other)) {
        if (PyDict_Update(mapping.ptr(), other.ptr()) < 0) throw py::error_already_set();
        return;
    }
    invoke_method(mapping, names.update, {other});
}

}  // namespace vok
