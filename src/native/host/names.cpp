#include "host/names.hpp"

namespace vok {

Names names;

void intern_names() {
    static bool done = false;
    if (done) return;
    Names fresh;
    // Each handle keeps its new reference for good: the names outlive every module object.
#define VOK_TOKEN_INTERN_NAME(member, text)                      \
    fresh.member = py::handle(PyUnicode_InternFromString(text)); \
    if (!fresh.member) throw py::error_already_set();
    VOK_TOKEN_NAMES(VOK_TOKEN_INTERN_NAME)
#undef VOK_TOKEN_INTERN_NAME
    names = fresh;
    done = true;
}

}  // namespace vok
