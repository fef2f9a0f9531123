// The one place that counts references by hand: the object layout of the native function,
// its garbage-collector support, and argument binding on the vectorcall path.
#include "module/function.hpp"

#include <stdexcept>

#include <structmember.h>

#include "host/errors.hpp"

namespace vok {

namespace {

struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    Body body;
    PyObject* parameters;  // tuple of str, `cls` first
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;  // tuple, or null for none
    PyObject* annotations;
    PyObject* globals;
    PyObject* builtins;
};

FunctionObject* as_function(PyObject* self) {
    return reinterpret_cast<FunctionObject*>(self);
}

// --- binding arguments, with the interpreter's own TypeError texts -------------------------

Py_ssize_t default_count(const FunctionObject* f) {
    return f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
}

// Index of the parameter named `keyword`, -1 when there is none, -2 on error.
Py_ssize_t find_parameter(const FunctionObject* f, PyObject* keyword) {
    Py_ssize_t count = PyTuple_GET_SIZE(f->parameters);
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyTuple_GET_ITEM(f->parameters, i) == keyword) return i;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        int equal = PyObject_RichCompareBool(keyword, PyTuple_GET_ITEM(f->parameters, i), Py_EQ);
        if (equal < 0) return -2;
        if (equal) return i;
    }
    return -1;
}

void too_many_positional(const FunctionObject* f, Py_ssize_t given) {
    Py_ssize_t count = PyTuple_GET_SIZE(f->parameters);
    Py_ssize_t defaults = default_count(f);
    PyObject* takes = defaults ? PyUnicode_FromFormat("from %zd to %zd", count - defaults, count)
                               : PyUnicode_FromFormat("%zd", count);
    if (!takes) return;
    bool plural = defaults || count != 1;
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given",
                 f->qualname, takes, plural ? "s" : "", given, given == 1 ? "was" : "were");
    Py_DECREF(takes);
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'"
PyObject* join_missing(PyObject* names) {
    Py_ssize_t n = PyList_GET_SIZE(names);
    if (n == 1) return Py_NewRef(PyList_GET_ITEM(names, 0));
    if (n == 2) {
        return PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names, 0),
                                    PyList_GET_ITEM(names, 1));
    }
    PyObject* tail = PyUnicode_FromFormat(", %U, and %U", PyList_GET_ITEM(names, n - 2),
                                          PyList_GET_ITEM(names, n - 1));
    PyObject* head = nullptr;
    PyObject* separator = nullptr;
    PyObject* joined = nullptr;
    if (tail && PyList_SetSlice(names, n - 2, n, nullptr) == 0 &&
        (separator = PyUnicode_FromString(", ")) && (head = PyUnicode_Join(separator, names))) {
        joined = PyUnicode_Concat(head, tail);
    }
    Py_XDECREF(tail);
    Py_XDECREF(separator);
    Py_XDECREF(head);
    return joined;
}

void missing_arguments(const FunctionObject* f, PyObject* const* slots, Py_ssize_t required) {
    PyObject* names = PyList_New(0);
    if (!names) return;
    for (Py_ssize_t i = 0; i < required; ++i) {
        if (slots[i]) continue;
        PyObject* quoted = PyObject_Repr(PyTuple_GET_ITEM(f->parameters, i));
        if (!quoted || PyList_Append(names, quoted) < 0) {
            Py_XDECREF(quoted);
            Py_DECREF(names);
            return;
        }
        Py_DECREF(quoted);
    }
    Py_ssize_t missing = PyList_GET_SIZE(names);
    if (PyObject* listed = join_missing(names)) {
        PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U",
                     f->qualname, missing, missing == 1 ? "" : "s", listed);
        Py_DECREF(listed);
    }
    Py_DECREF(names);
}

// Fills `slots` (borrowed references) in parameter order; on failure sets TypeError and
// returns false. The checks come in the interpreter's order: keywords, surplus, missing.
bool bind_arguments(const FunctionObject* f, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** slots) {
    Py_ssize_t count = PyTuple_GET_SIZE(f->parameters);
    for (Py_ssize_t i = 0; i < nargs && i < count; ++i) slots[i] = args[i];

    Py_ssize_t nkeywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkeywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
            return false;
        }
        Py_ssize_t i = find_parameter(f, keyword);
        if (i == -2) return false;
        if (i == -1) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                         f->qualname, keyword);
            return false;
        }
        if (slots[i]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname,
                         keyword);
            return false;
        }
        slots[i] = args[nargs + k];
    }

    if (nargs > count) {
        too_many_positional(f, nargs);
        return false;
    }
    Py_ssize_t required = count - default_count(f);
    for (Py_ssize_t i = nargs; i < required; ++i) {
        if (!slots[i]) {
            missing_arguments(f, slots, required);
            return false;
        }
    }
    for (Py_ssize_t i = required; i < count; ++i) {
        if (!slots[i]) slots[i] = PyTuple_GET_ITEM(f->defaults, i - required);
    }
    return true;
}

// True, with SystemError set, when the garbage collector has cleared `f` while it was
// still reachable.
bool torn_down(const FunctionObject* f) {
    if (f->globals) return false;
    PyErr_Format(PyExc_SystemError, "%U() is being torn down", f->qualname);
    return true;
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    FunctionObject* f = as_function(self);
    if (torn_down(f)) return nullptr;
    PyObject* slots[max_parameters] = {};
    if (!bind_arguments(f, args, PyVectorcall_NARGS(nargsf), kwnames, slots)) return nullptr;
    try {
        py::handle bound[max_parameters];
        for (std::size_t i = 0; i < max_parameters; ++i) bound[i] = slots[i];
        Call call{bound[0], f->globals, f->builtins};
        return f->body(call, bound + 1).release().ptr();
    } catch (...) {
        restore_current_exception();
        return nullptr;
    }
}

// --- attributes ------------------------------------------------------------------------------

PyObject* get_kwdefaults(PyObject*, void*) {
    Py_RETURN_NONE;
}

// inspect.signature() reads this: every parameter positional-or-keyword, with its default
// and annotation.
PyObject* get_signature(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    if (torn_down(f)) return nullptr;
    try {
        py::object inspect = py::module_::import("inspect");
        py::object parameter = inspect.attr("Parameter");
        py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
        auto names = py::reinterpret_borrow<py::tuple>(f->parameters);
        auto annotations = py::reinterpret_borrow<py::dict>(f->annotations);
        Py_ssize_t required = PyTuple_GET_SIZE(f->parameters) - default_count(f);
        py::list parameters;
        for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(names.size()); ++i) {
            py::dict extra;
            if (i >= required) extra["default"] = PyTuple_GET_ITEM(f->defaults, i - required);
            if (annotations.contains(names[i])) extra["annotation"] = annotations[names[i]];
            parameters.append(parameter(names[i], kind, **extra));
        }
        return inspect.attr("Signature")(parameters).release().ptr();
    } catch (...) {
        restore_current_exception();
        return nullptr;
    }
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<native function %U>", as_function(self)->qualname);
}

// --- lifetime ----------------------------------------------------------------------------

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->parameters);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->globals);
    Py_VISIT(f->builtins);
    return 0;
}

// Name, qualified name and parameter names are strings and stay, so that the object can still
// describe itself; everything that may take part in a reference cycle goes.
int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    FunctionObject* f = as_function(self);
    PyObject_GC_UnTrack(self);
    function_clear(self);
    Py_CLEAR(f->parameters);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    type->tp_free(self);
    Py_DECREF(type);
}

#define VOK_MEMBER(attribute, field) \
    { attribute, T_OBJECT, offsetof(FunctionObject, field), READONLY, nullptr }

PyMemberDef function_members[] = {
    VOK_MEMBER("__name__", name),
    VOK_MEMBER("__qualname__", qualname),
    VOK_MEMBER("__module__", module),
    VOK_MEMBER("__doc__", doc),
    VOK_MEMBER("__defaults__", defaults),
    VOK_MEMBER("__annotations__", annotations),
    VOK_MEMBER("__globals__", globals),
    VOK_MEMBER("__builtins__", builtins),
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

#undef VOK_MEMBER

PyGetSetDef function_getset[] = {
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "vok_token.token.native_function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// Made once per process and kept for good, like the interned names.
PyTypeObject* function_type() {
    static PyObject* type = nullptr;
    if (!type) type = PyType_FromSpec(&function_spec);
    if (!type) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

py::object make_function(const FunctionParts& parts) {
    if (parts.parameters.size() > max_parameters) throw std::length_error("too many parameters");
    FunctionObject* f = PyObject_GC_New(FunctionObject, function_type());
    if (!f) throw py::error_already_set();
    f->vectorcall = function_vectorcall;
    f->body = parts.body;
    f->parameters = Py_NewRef(parts.parameters.ptr());
    f->name = Py_NewRef(parts.name.ptr());
    f->qualname = Py_NewRef(parts.qualname.ptr());
    f->module = Py_NewRef(parts.module.ptr());
    f->doc = Py_NewRef(parts.doc.ptr());
    f->defaults = parts.defaults.is_none() ? nullptr : Py_NewRef(parts.defaults.ptr());
    f->annotations = Py_NewRef(parts.annotations.ptr());
    f->globals = Py_NewRef(parts.globals.ptr());
    f->builtins = Py_NewRef(parts.builtins.ptr());
    PyObject_GC_Track(f);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

}  // namespace vok
