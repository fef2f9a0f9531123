// The one place that counts references by hand: the object layout of the native function,
// its garbage-collector support, and argument binding on the vectorcall path. Errors are
// raised as everywhere else in the module and turned into the interpreter's error indicator
// at the vectorcall boundary.
#include "module/function.hpp"

#include <stdexcept>

#include <structmember.h>

#include "host/errors.hpp"

namespace vok {

namespace {

// Instances are allocated with this layout, and function_members refers to the fields by offset.
// The PyObject pointers are owned references, except weakreflist, which the weak reference
// machinery manages. After function_clear all but parameters, name and qualname may be null.
struct FunctionObject {
    // Held per object: the interpreter finds the pointer through the type's __vectorcalloffset__
    // member.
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
    PyObject* dict;         // attributes set on the function, made on first use
    PyObject* weakreflist;  // weak references to the function
    PyObject* signature;    // the inspect.Signature, made on first use
};

FunctionObject* as_function(PyObject* self) {
    return reinterpret_cast<FunctionObject*>(self);
}

// --- binding arguments, with the interpreter's own TypeError texts -------------------------

Py_ssize_t default_count(const FunctionObject* f) {
    // PyTuple_GET_SIZE does not accept null, so the case without defaults is answered here.
    return f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
}

// PyUnicode_FromFormat, owned.
template <typename... Args>
py::str format(const char* text, Args... args) {
    PyObject* formatted = PyUnicode_FromFormat(text, args...);
    if (!formatted) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(formatted);
}

// Sets the interpreter's error first, because error_already_set takes over the error that is
// pending when it is constructed.
[[noreturn]] void raise_type_error(const py::str& message) {
    PyErr_SetObject(PyExc_TypeError, message.ptr());
    throw py::error_already_set();
}

// Index of the parameter named `keyword`, -1 when there is none.
Py_ssize_t find_parameter(const FunctionObject* f, PyObject* keyword) {
    Py_ssize_t count = PyTuple_GET_SIZE(f->parameters);
    for (Py_ssize_t i = 0; i < count; ++i) {
        // Pointer comparison settles the usual case, since parameter names are interned.
        if (PyTuple_GET_ITEM(f->parameters, i) == keyword) return i;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        // A keyword built at run time, or an instance of a str subclass, may be equal without
        // being the same object. The comparison can run Python code and so can fail.
        int equal = PyObject_RichCompareBool(keyword, PyTuple_GET_ITEM(f->parameters, i), Py_EQ);
        if (equal < 0) throw py::error_already_set();
        if (equal) return i;
    }
    return -1;
}

// `given` counts `cls` too. For parse_access_token, with two parameters and one default, three
// arguments give "takes from 1 to 2 positional arguments but 3 were given".
[[noreturn]] void too_many_positional(const FunctionObject* f, Py_ssize_t given) {
    Py_ssize_t count = PyTuple_GET_SIZE(f->parameters);
    Py_ssize_t defaults = default_count(f);
    py::str takes =
        defaults ? format("from %zd to %zd", count - defaults, count) : format("%zd", count);
    // A range takes the plural whatever its upper end is.
    bool plural = defaults || count != 1;
    raise_type_error(format("%U() takes %U positional argument%s but %zd %s given", f->qualname,
                            takes.ptr(), plural ? "s" : "", given, given == 1 ? "was" : "were"));
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'"
py::str join_missing(const py::list& names) {
    // The caller reports at least one name, so n is never 0 here.
    const std::size_t n = names.size();
    if (n == 1) return names[0];
    if (n == 2) return format("%U and %U", names[0].ptr(), names[1].ptr());
    // Three or more names: for 'a', 'b' and 'c' the tail is ", 'b', and 'c'" and the head is
    // ['a'], which join to "'a', 'b', and 'c'".
    py::str tail = format(", %U, and %U", names[n - 2].ptr(), names[n - 1].ptr());
    py::list head = names[py::slice(0, static_cast<Py_ssize_t>(n - 2), 1)];
    PyObject* joined = PyUnicode_Join(py::str(", ").ptr(), head.ptr());
    if (!joined) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(joined) + tail;
}

[[noreturn]] void missing_arguments(const FunctionObject* f, PyObject* const* slots,
                                    Py_ssize_t required) {
    py::list names;
    for (Py_ssize_t i = 0; i < required; ++i) {
        // repr() supplies the quotes around each name.
        if (!slots[i]) names.append(py::repr(PyTuple_GET_ITEM(f->parameters, i)));
    }
    Py_ssize_t missing = static_cast<Py_ssize_t>(names.size());
    raise_type_error(format("%U() missing %zd required positional argument%s: %U", f->qualname,
                            missing, missing == 1 ? "" : "s", join_missing(names).ptr()));
}

// Fills `slots` (borrowed references) in parameter order, or raises TypeError. The checks
// come in the interpreter's order: keywords, surplus, missing.
void bind_arguments(const FunctionObject* f, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** slots) {
    Py_ssize_t count = PyTuple_GET_SIZE(f->parameters);
    // A surplus argument is skipped here, since `slots` has no room for it, and is reported only
    // after the keywords have been checked.
    for (Py_ssize_t i = 0; i < nargs && i < count; ++i) slots[i] = args[i];

    Py_ssize_t nkeywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkeywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(keyword)) {
            raise_type_error(format("%U() keywords must be strings", f->qualname));
        }
        Py_ssize_t i = find_parameter(f, keyword);
        if (i == -1) {
            raise_type_error(
                format("%U() got an unexpected keyword argument '%S'", f->qualname, keyword));
        }
        // A filled slot means that a positional argument or an earlier keyword has already given
        // this parameter.
        if (slots[i]) {
            raise_type_error(
                format("%U() got multiple values for argument '%S'", f->qualname, keyword));
        }
        // In a vectorcall the keyword values follow the positional ones in `args`, in the order of
        // `kwnames`.
        slots[i] = args[nargs + k];
    }

    if (nargs > count) too_many_positional(f, nargs);
    // _parse_header_token has three parameters and one default, so required is 2. Called with
    // `cls` alone, the loop starts at 1 and finds token_name missing.
    Py_ssize_t required = count - default_count(f);
    for (Py_ssize_t i = nargs; i < required; ++i) {
        if (!slots[i]) missing_arguments(f, slots, required);
    }
    for (Py_ssize_t i = required; i < count; ++i) {
        // The defaults belong to the last parameters: with required = 2, slot 2 takes default 0.
        // The reference stays borrowed from the defaults tuple.
        if (!slots[i]) slots[i] = PyTuple_GET_ITEM(f->defaults, i - required);
    }
}

// SystemError when the garbage collector has cleared `f` while it was still reachable.
void check_not_torn_down(const FunctionObject* f) {
    // globals serves as the mark because make_function always sets it and function_clear sets it
    // to null. The message can still be made, as qualname outlives the clearing.
    if (f->globals) return;
    PyErr_Format(PyExc_SystemError, "%U() is being torn down", f->qualname);
    throw py::error_already_set();
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    FunctionObject* f = as_function(self);
    try {
        // Must come before binding: a cleared function has lost its defaults, and its optional
        // parameters would look required.
        check_not_torn_down(f);
        // Null marks a slot as unfilled, which the binding checks depend on.
        PyObject* slots[max_parameters] = {};
        bind_arguments(f, args, PyVectorcall_NARGS(nargsf), kwnames, slots);
        py::handle bound[max_parameters];
        for (std::size_t i = 0; i < max_parameters; ++i) bound[i] = slots[i];
        Call call{bound[0], f->globals, f->builtins};
        // Slot 0 travels in `call`, so the body's arguments start at slot 1. release() hands the
        // result's reference to the interpreter.
        return f->body(call, bound + 1).release().ptr();
    } catch (...) {
        // The caller is C code, which a C++ exception must not enter. The exception becomes the
        // pending Python error, and null reports it.
        restore_current_exception();
        return nullptr;
    }
}

// --- attributes ------------------------------------------------------------------------------

PyObject* get_kwdefaults(PyObject*, void*) {
    // There are no keyword-only parameters, so there is nothing to list.
    Py_RETURN_NONE;
}

// inspect.signature() reads this: every parameter positional-or-keyword, with its default
// and annotation. Made on first use and kept, as the function's attributes do not change.
py::object make_signature(const FunctionObject* f) {
    py::object inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
    auto names = py::reinterpret_borrow<py::tuple>(f->parameters);
    auto annotations = py::reinterpret_borrow<py::dict>(f->annotations);
    Py_ssize_t required = PyTuple_GET_SIZE(f->parameters) - default_count(f);
    py::list parameters;
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(names.size()); ++i) {
        py::dict extra;
        // Same alignment as in bind_arguments, so the signature shows the default that a call
        // would use.
        if (i >= required) extra["default"] = PyTuple_GET_ITEM(f->defaults, i - required);
        // Parameters without an annotation get no entry and keep the empty marker of
        // inspect.Parameter.
        if (annotations.contains(names[i])) extra["annotation"] = annotations[names[i]];
        parameters.append(parameter(names[i], kind, **extra));
    }
    return inspect.attr("Signature")(parameters);
}

PyObject* get_signature(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    try {
        check_not_torn_down(f);
        // Stays null when make_signature throws, so the next access tries again.
        if (!f->signature) f->signature = make_signature(f).release().ptr();
        // The field keeps its own reference and the caller gets a new one.
        return Py_NewRef(f->signature);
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
    // An instance of a heap type owns a reference to its type, so the collector has to be told of
    // it. weakreflist is not visited because it owns nothing.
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
    Py_VISIT(f->dict);
    Py_VISIT(f->signature);
    return 0;
}

// Name, qualified name and parameter names are strings and stay, so that the object can still
// describe itself; everything that may take part in a reference cycle goes.
int function_clear(PyObject* self) {
    // Py_CLEAR sets the field to null before dropping the reference, so code run by a destructor
    // sees null and not a dangling pointer. Clearing twice does no harm, which lets
    // function_dealloc call this again after the collector.
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->signature);
    return 0;
}

void function_dealloc(PyObject* self) {
    // Fetched now because the object's memory is gone by the time the type's reference is dropped.
    PyTypeObject* type = Py_TYPE(self);
    FunctionObject* f = as_function(self);
    // Untracked first, so that a collection started by the steps below does not traverse a
    // half-destroyed object.
    PyObject_GC_UnTrack(self);
    // Weak reference callbacks run while the fields are still in place.
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->parameters);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    type->tp_free(self);
    // Gives back the reference that the instance has held on its heap type since allocation.
    Py_DECREF(type);
}

// T_OBJECT reads a null field as None, which is how a function without defaults shows __defaults__
// as None.
#define VOK_MEMBER(attribute, field) \
    { attribute, T_OBJECT, offsetof(FunctionObject, field), READONLY, nullptr }

// The three offset entries are not ordinary attributes: PyType_FromSpec reads them to learn where
// the vectorcall pointer, the attribute dict and the weak reference list lie in the object.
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
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

#undef VOK_MEMBER

// __kwdefaults__ and __signature__ have no setter. The generic __dict__ functions create the dict
// when it is first needed, so `dict` may be null until then.
PyGetSetDef function_getset[] = {
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyVectorcall_Call turns a call made with a tuple and a dict into a vectorcall, so both ways of
// calling go through function_vectorcall. There is no __get__ slot; binding `cls` is left to the
// classmethod wrapper.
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

// Python code can neither create instances nor change the type, so make_function is where these
// objects come from. HAVE_GC requires the traverse slot above.
PyType_Spec function_spec = {
    .name = "vok_token.token.native_function",
    .basicsize = sizeof(FunctionObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
             Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = function_slots,
};

// Made once per process and kept for good, like the interned names.
PyTypeObject* function_type() {
    static PyObject* type = nullptr;
    // After a failure the pointer is still null, so a later call tries again.
    if (!type) type = PyType_FromSpec(&function_spec);
    if (!type) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

py::object make_function(const FunctionParts& parts) {
    // function_vectorcall binds into arrays of max_parameters entries, `cls` included; a longer
    // list would write past their end.
    if (parts.parameters.size() > max_parameters) throw std::length_error("too many parameters");
    // The memory after the object header is not initialised, so each field must be set before the
    // object is tracked.
    FunctionObject* f = PyObject_GC_New(FunctionObject, function_type());
    if (!f) throw py::error_already_set();
    f->vectorcall = function_vectorcall;
    f->body = parts.body;
    f->parameters = Py_NewRef(parts.parameters.ptr());
    f->name = Py_NewRef(parts.name.ptr());
    f->qualname = Py_NewRef(parts.qualname.ptr());
    f->module = Py_NewRef(parts.module.ptr());
    f->doc = Py_NewRef(parts.doc.ptr());
    // None becomes null, the form that default_count expects; the size macro must not be applied
    // to None.
    f->defaults = parts.defaults.is_none() ? nullptr : Py_NewRef(parts.defaults.ptr());
    f->annotations = Py_NewRef(parts.annotations.ptr());
    f->globals = Py_NewRef(parts.globals.ptr());
    f->builtins = Py_NewRef(parts.builtins.ptr());
    f->dict = nullptr;
    f->weakreflist = nullptr;
    f->signature = nullptr;
    // Comes last: from here on the collector may traverse the object, and it would follow any
    // field left unset.
    PyObject_GC_Track(f);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

}  // namespace vok
