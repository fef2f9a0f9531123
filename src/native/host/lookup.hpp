// How the module reaches what lies outside it: module variables, then builtins.
#pragma once

#include "host/python.hpp"

namespace vok {

// The value bound to `name` in `globals`, else in `builtins`, looked up now.
// Neither: NameError "name '<name>' is not defined", as the interpreter raises it.
py::object lookup_global(py::handle globals, py::handle builtins, py::handle name);

// The builtin `name`; NameError as above when there is none.
py::object lookup_builtin(py::handle builtins, py::handle name);

// What a method body sees besides its own arguments.
struct Call {
    py::handle cls;       // the class the method was called through
    py::handle globals;   // the namespace of the module that defined the method
    py::handle builtins;  // the builtins captured when the method was made

    // A host service: the module variable `name` as bound at this moment.
    py::object host(py::handle name) const { return lookup_global(globals, builtins, name); }
    // One of the interpreter's builtins, such as round.
    py::object builtin(py::handle name) const { return lookup_builtin(builtins, name); }
};

// request.cookies.get of the web framework's request proxy, looked up now: called with a
// cookie name, it gives the cookie's text or None.
py::object request_cookie_getter(const Call& call);

}  // namespace vok
