/*
 * Runs import statements by hand: `call_import` calls the `__import__` found in the scope's
 * builtins, and the result is stored in the scope's globals. The plain form binds what comes back;
 * the from form passes its names as the fromlist, then fetches each one through `import_from`.
 * Failures leave as pybind11 exceptions that carry the Python error.
 */
#include "module/imports.hpp"

#include "host/names.hpp"

namespace vok {

namespace {

// __import__(module, globals, globals, fromlist, 0): absolute, as a statement at module level.
py::object call_import(const ModuleScope& scope, py::handle module, py::handle fromlist) {
    // The lookup returns null both for a missing key and for a failed lookup, and only the latter
    // leaves an error set, which must not be overwritten.
    PyObject* import = PyDict_GetItemWithError(scope.builtins.ptr(), names.dunder_import.ptr());
    if (!import) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
        throw py::error_already_set();
    }
    // The dict only lends its reference. Holding one of our own keeps the function alive even if
    // the import replaces the builtins entry.
    return py::reinterpret_borrow<py::object>(import)(module, scope.globals, scope.globals,
                                                      fromlist, 0);
}

// The module's __file__ as text, or None ("unknown location").
py::object file_of(py::handle module) {
    PyObject* path =
        PyModule_Check(module.ptr()) ? PyModule_GetFilenameObject(module.ptr()) : nullptr;
    if (!path) {
        // A module without a usable `__file__` leaves an error set, which must be gone before the
        // caller goes on to format its message.
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(path);
}

[[noreturn]] void raise_cannot_import(py::handle module, py::handle name) {
    py::object module_name = py::getattr(module, names.dunder_name, py::none());
    if (!py::isinstance<py::str>(module_name)) module_name = py::none();
    py::object path = file_of(module);
    py::object shown_name = module_name.is_none() ? py::str("<unknown module name>") : module_name;
    py::str message =
        path.is_none()
            ? py::str("cannot import name {!r} from {!r} (unknown location)")
                  .format(name, shown_name)
            : py::str("cannot import name {!r} from {!r} ({})").format(name, shown_name, path);
    // The placeholder appears only in the text; the exception's own `name` and `path` stay None
    // when unknown.
    PyErr_SetImportError(message.ptr(), module_name.is_none() ? nullptr : module_name.ptr(),
                         path.is_none() ? nullptr : path.ptr());
    throw py::error_already_set();
}

// The interpreter's from-import of one name: the attribute, else a submodule already in
// sys.modules, else ImportError.
py::object import_from(py::handle module, py::handle name) {
    try {
        // The lookup happens on conversion to the return type, still inside the try. Errors other
        // than AttributeError, such as one from a module's `__getattr__`, pass through unchanged.
        return module.attr(name);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_AttributeError)) throw;
    }
    py::object module_name = py::getattr(module, names.dunder_name, py::none());
    if (py::isinstance<py::str>(module_name)) {
        // Module "a" and name "b" give "a.b". This serves circular imports, where the submodule is
        // loaded but not yet set on its parent.
        py::str full_name = py::str("{}.{}").format(module_name, name);
        PyObject* submodule = PyImport_GetModule(full_name.ptr());
        if (submodule) return py::reinterpret_steal<py::object>(submodule);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    raise_cannot_import(module, name);
}

}  // namespace

void import_module(const ModuleScope& scope, py::handle module) {
    // Needs an undotted name: without a fromlist, `__import__("a.b")` returns the package "a",
    // which would be bound under "a.b".
    scope.globals[module] = call_import(scope, module, py::none());
}

void import_names(const ModuleScope& scope, py::handle module,
                  std::initializer_list<py::handle> names) {
    py::tuple fromlist(names.size());
    std::size_t i = 0;
    for (py::handle name : names) fromlist[i++] = name;
    py::object imported = call_import(scope, module, fromlist);
    // If a name fails, the ones before it stay bound.
    for (py::handle name : names) scope.globals[name] = import_from(imported, name);
}

}  // namespace vok
