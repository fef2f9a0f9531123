#include "host/text.hpp"

#include <algorithm>

#include "host/call.hpp"
#include "host/names.hpp"

namespace vok {

bool is_ascii_str(py::handle text) {
    if (!PyUnicode_CheckExact(text.ptr())) return false;
    if (PyUnicode_READY(text.ptr()) < 0) throw py::error_already_set();
    return PyUnicode_IS_ASCII(text.ptr());
}

std::string_view ascii_view(py::handle text) {
    return {reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text.ptr())),
            static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr()))};
}

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

py::object substring(py::handle text, std::size_t start, std::size_t end) {
    PyObject* piece = PyUnicode_Substring(text.ptr(), static_cast<Py_ssize_t>(start),
                                          static_cast<Py_ssize_t>(end));
    if (!piece) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(piece);
}

py::object split_piece(py::handle text, py::handle separator, std::size_t index) {
    if (!is_ascii_str(text) || !is_ascii_str(separator) ||
        PyUnicode_GET_LENGTH(separator.ptr()) == 0) {
        py::object pieces = invoke_method(text, names.split, {separator});
        return pieces[py::int_(index)];
    }
    // The pieces lie between non-overlapping occurrences found from left to right.
    const std::string_view whole = ascii_view(text), sep = ascii_view(separator);
    std::size_t start = 0;
    for (std::size_t piece = 0; piece < index; ++piece) {
        const std::size_t found = whole.find(sep, start);
        if (found == std::string_view::npos) throw py::index_error("list index out of range");
        start = found + sep.size();
    }
    return substring(text, start, std::min(whole.find(sep, start), whole.size()));
}

}  // namespace vok
