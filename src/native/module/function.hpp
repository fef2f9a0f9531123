// The native function type behind every FlaskToken method: it carries the attributes of a
// Python function and binds its arguments the way a `def` with positional-or-keyword
// parameters does. The class wraps each one in the builtin classmethod.
#pragma once

#include <cstddef>
#include <utility>

#include "host/lookup.hpp"
#include "host/python.hpp"

namespace vok {

// `cls` and at most five more.
inline constexpr std::size_t max_parameters = 6;

// A method body: the call context and the bound arguments after `cls`, in parameter order.
using Body = py::object (*)(const Call& call, const py::handle* args);

struct FunctionParts {
    Body body;
    py::tuple parameters;  // parameter names, `cls` first
    py::str name;
    py::str qualname;
    py::object module;
    py::object doc;
    py::object defaults;  // a tuple for the trailing parameters, or None
    py::dict annotations;
    py::dict globals;
    py::dict builtins;
};

py::object make_function(const FunctionParts& parts);

// A body written with one py::handle parameter per argument, adapted to `Body`.
template <typename... Args>
constexpr std::size_t arity(py::object (*)(const Call&, Args...)) {
    return sizeof...(Args);
}

template <auto F>
py::object unpack(const Call& call, const py::handle* args) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return F(call, args[I]...);
    }
    (std::make_index_sequence<arity(F)>{});
}

}  // namespace vok
