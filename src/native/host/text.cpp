#include "host/text.hpp"

namespace vok {

std::optional<std::string_view> ascii_text(py::handle text) {
    PyObject* object = text.ptr();
    if (!PyUnicode_Check(object)) return std::nullopt;
    if (PyUnicode_READY(object) < 0) throw py::error_already_set();
    if (!PyUnicode_IS_ASCII(object)) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(PyUnicode_DATA(object)),
                            static_cast<std::size_t>(PyUnicode_GET_LENGTH(object)));
}

std::optional<std::string_view> exact_ascii_text(py::handle text) {
    if (!PyUnicode_CheckExact(text.ptr())) return std::nullopt;
    return ascii_text(text);
}

py::object substring(py::handle text, std::size_t start, std::size_t end) {
    PyObject* piece = PyUnicode_Substring(text.ptr(), static_cast<Py_ssize_t>(start),
                                          static_cast<Py_ssize_t>(end));
    if (!piece) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(piece);
}

}  // namespace vok
