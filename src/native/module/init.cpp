// The module entry: single-phase initialisation of vok_token.token.
#include "host/errors.hpp"
#include "host/names.hpp"
#include "host/operators.hpp"
#include "host/python.hpp"
#include "module/flask_token.hpp"
#include "module/imports.hpp"

namespace vok {

namespace {

// No doc string, no functions, no per-module state. A size of 0 (not -1) has the
// interpreter run the whole initialisation again when the module is imported anew after its
// sys.modules entry was deleted.
PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "token",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

// The full dotted name of the first load. A repeated initialisation is not told the name
// again and would otherwise be plain "token", the standard library's module.
py::handle first_name;

// Errors inside the module are pybind11 exceptions, which take the GIL through the PyGILState
// API when they are released. That API knows only the main interpreter: in any other it waits
// for the GIL that its own thread already holds.
constexpr const char* subinterpreter_refusal =
    "vok_token.token runs only in the main interpreter, not in a subinterpreter; run the "
    "application in the main interpreter (mod_wsgi: WSGIApplicationGroup %{GLOBAL})";

void run_body(const ModuleScope& scope) {
    import_module(scope, names.json);
    import_module(scope, names.base64);
    import_names(scope, names.datetime, {names.datetime});
    import_names(scope, names.flask, {names.Response, names.request});
    import_module(scope, names.jwt);
    import_names(scope, names.vok_engine, {names.Acl});
    scope.globals[names.FlaskToken] = build_flask_token(scope);
}

py::object create_module() {
    intern_names();
    // Named with the full dotted name the import system is loading, else "token".
    auto module = py::reinterpret_steal<py::object>(PyModule_Create(&module_def));
    if (!module) throw py::error_already_set();
    ModuleScope scope{
        py::reinterpret_borrow<py::dict>(PyModule_GetDict(module.ptr())),
        py::reinterpret_borrow<py::dict>(PyEval_GetBuiltins()),
    };
    py::object name = scope.globals[names.dunder_name];
    if (first_name && equals(name, py::str(module_def.m_name))) {
        name = py::reinterpret_borrow<py::object>(first_name);
        scope.globals[names.dunder_name] = name;
    }
    scope.globals[names.dunder_builtins] = scope.builtins;
    scope.globals[names.dunder_cached] = py::none();  // nothing is cached for an extension

    // In sys.modules while the body runs; out again when it fails.
    auto modules = py::reinterpret_borrow<py::dict>(PyImport_GetModuleDict());
    modules[name] = module;
    try {
        run_body(scope);
    } catch (...) {
        if (PyDict_DelItem(modules.ptr(), name.ptr()) < 0) PyErr_Clear();
        throw;
    }
    if (!first_name) first_name = name.release();  // kept for the life of the process
    return module;
}

}  // namespace

}  // namespace vok

PyMODINIT_FUNC PyInit_token() {
    // Refused before anything is made, so no object of this module lives in another interpreter.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, vok::subinterpreter_refusal);
        return nullptr;
    }
    try {
        return vok::create_module().release().ptr();
    } catch (...) {
        vok::restore_current_exception();
        return nullptr;
    }
}
