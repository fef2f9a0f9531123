/*
 * Lays call arguments out in a fixed array on the stack and passes it to the interpreter's
 * vectorcall functions. The try_ functions do the packing and the call, and give null with the
 * Python error set when the callee fails. The other two wrap them and throw that pending error as
 * error_already_set.
 */
#include "host/call.hpp"

#include <stdexcept>

namespace vok {

namespace {

// Counts positional and keyword values together, and for a method call `self` as well, which
// leaves seven for the rest. One more ends in std::length_error, from the try_ functions too.
constexpr std::size_t capacity = 8;

// Room for the arguments plus one slot in front, which the callee may use for `self`
// (PY_VECTORCALL_ARGUMENTS_OFFSET).
struct Arguments {
    // Plain pointers that take no references: the caller has to keep each value alive until the
    // call returns. Slot 0 is never filled here.
    PyObject* slots[capacity + 1];
    std::size_t count = 0;

    void add(py::handle value) {
        if (count == capacity) throw std::length_error("too many arguments");
        // The first value goes to slots[1] and the eighth to slots[8], the last of the nine.
        slots[1 + count++] = value.ptr();
    }
};

}  // namespace

py::object try_invoke(py::handle callable, std::initializer_list<py::handle> positional,
                      std::span<const Keyword> keywords) {
    Arguments args;
    for (py::handle value : positional) args.add(value);
    py::tuple names(keywords.size());
    std::size_t i = 0;
    // Vectorcall expects keyword values right after the positional ones, in the order of the names
    // tuple. For two positional values and max_age, slots 1 to 3 hold the three values and the
    // tuple holds one name.
    for (const auto& [name, value] : keywords) {
        names[i++] = name;
        args.add(value);
    }
    // The size passed covers the positional values only; the callee learns the number of keywords
    // from the tuple, which is null when there are none. The result is a new reference, so it is
    // stolen, and a null passes through.
    return py::reinterpret_steal<py::object>(PyObject_Vectorcall(
        callable.ptr(), args.slots + 1, positional.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
        keywords.size() ? names.ptr() : nullptr));
}

py::object invoke(py::handle callable, std::initializer_list<py::handle> positional,
                  std::span<const Keyword> keywords) {
    py::object result = try_invoke(callable, positional, keywords);
    if (!result) throw py::error_already_set();
    return result;
}

py::object try_invoke_method(py::handle self, py::handle name,
                             std::initializer_list<py::handle> positional) {
    Arguments args;
    args.add(self);
    for (py::handle value : positional) args.add(value);
    // Here the count includes `self`, which the method call expects as its first argument.
    return py::reinterpret_steal<py::object>(PyObject_VectorcallMethod(
        name.ptr(), args.slots + 1, args.count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

py::object invoke_method(py::handle self, py::handle name,
                         std::initializer_list<py::handle> positional) {
    py::object result = try_invoke_method(self, name, positional);
    if (!result) throw py::error_already_set();
    return result;
}

}  // namespace vok
