// The application header token: the current application's name, menu, search settings and
// status fields, on the application's own host.
#pragma once

#include "host/lookup.hpp"
#include "host/python.hpp"

namespace vok {

py::object set_app_header_token(const Call& call, py::handle resp, py::handle app_name,
                                py::handle app_info, py::handle app_profile);
py::object remove_app_header_token(const Call& call, py::handle resp);

}  // namespace vok
