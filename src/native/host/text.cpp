/*
 * Reads str objects through the interpreter's own storage and answers two questions about them:
 * whether the text is plain ASCII, and whether a value holds text that UTF-8 can encode. The
 * second walks nested containers recursively, with each level counted against the interpreter's
 * recursion limit. Failures of the C API leave as C++ exceptions.
 */
#include "host/text.hpp"

namespace vok {

std::optional<std::string_view> ascii_text(py::handle text) {
    PyObject* object = text.ptr();
    if (!PyUnicode_Check(object)) return std::nullopt;
    // A legacy str may not have its compact form yet, and the macros below need it.
    if (PyUnicode_READY(object) < 0) throw py::error_already_set();
    if (!PyUnicode_IS_ASCII(object)) return std::nullopt;
    // ASCII storage is one byte per character, so length equals size. The view borrows that
    // storage: the caller must keep the str alive while using it.
    return std::string_view(reinterpret_cast<const char*>(PyUnicode_DATA(object)),
                            static_cast<std::size_t>(PyUnicode_GET_LENGTH(object)));
}

std::optional<std::string_view> exact_ascii_text(py::handle text) {
    if (!PyUnicode_CheckExact(text.ptr())) return std::nullopt;
    return ascii_text(text);
}

namespace {

template <typename Char>
bool has_surrogate(const Char* characters, Py_ssize_t length) {
    for (Py_ssize_t i = 0; i < length; ++i) {
        // In 2-byte and 4-byte storage a character outside the BMP is one unit, so a unit in this
        // range is a lone surrogate, not half of a pair.
        if (characters[i] >= 0xD800 && characters[i] <= 0xDFFF) return true;
    }
    return false;
}

bool encodable_text(PyObject* text) {
    if (PyUnicode_READY(text) < 0) throw py::error_already_set();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_2BYTE_KIND:
            return !has_surrogate(PyUnicode_2BYTE_DATA(text), length);
        case PyUnicode_4BYTE_KIND:
            return !has_surrogate(PyUnicode_4BYTE_DATA(text), length);
        default:  // Latin-1, ASCII included: no surrogates
            return true;
    }
}

// One level deeper into a value, counted as the interpreter counts nested calls.
struct NestingGuard {
    NestingGuard() {
        // If this throws, the destructor does not run, so the depth count stays balanced.
        if (Py_EnterRecursiveCall(" while reading a header token")) throw py::error_already_set();
    }
    ~NestingGuard() { Py_LeaveRecursiveCall(); }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
};

bool encodable(PyObject* value);

bool encodable_items(PyObject* const* items, Py_ssize_t count) {
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!encodable(items[i])) return false;
    }
    return true;
}

// Nothing here runs Python code, so no container can change while it is read.
bool encodable(PyObject* value) {
    if (PyUnicode_Check(value)) return encodable_text(value);
    if (PyList_Check(value) || PyTuple_Check(value)) {
        // A list that contains itself ends here with RecursionError instead of overflowing the C
        // stack.
        NestingGuard nested;
        return encodable_items(PySequence_Fast_ITEMS(value), PySequence_Fast_GET_SIZE(value));
    }
    if (PyDict_Check(value)) {
        NestingGuard nested;
        Py_ssize_t position = 0;
        PyObject *key, *item;
        // Key and item are borrowed references, valid because the dict is not changed during the
        // walk.
        while (PyDict_Next(value, &position, &key, &item)) {
            if (!encodable(key) || !encodable(item)) return false;
        }
    }
    return true;
}

}  // namespace

bool utf8_encodable(py::handle value) {
    return encodable(value.ptr());
}

py::object substring(py::handle text, std::size_t start, std::size_t end) {
    // Slices by character, not by byte: "abcdef" with 2 and 4 gives "cd". An end past the text is
    // cut to its length.
    PyObject* piece = PyUnicode_Substring(text.ptr(), static_cast<Py_ssize_t>(start),
                                          static_cast<Py_ssize_t>(end));
    if (!piece) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(piece);
}

}  // namespace vok
