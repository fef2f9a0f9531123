// The web framework's request proxy, as the module uses it.
#pragma once

#include <pybind11/pybind11.h>

#include "host/lookup.hpp"

namespace vok {

namespace py = pybind11;

// request.cookies.get, looked up now: called with a cookie name, it gives the cookie's text
// or None.
py::object request_cookie_getter(const Call& call);

}  // namespace vok
