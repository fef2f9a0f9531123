// The root header token: the root portal's logged-in flag and application menu, shared by
// every host under the root domain.
#pragma once

#include "host/lookup.hpp"
#include "host/python.hpp"

namespace vok {

py::object set_root_header_token(const Call& call, py::handle resp, py::handle user_info);
py::object _set_root_header_token(const Call& call, py::handle resp, py::handle token_value);
py::object remove_root_header_token(const Call& call, py::handle resp);
py::object active_root_header_token(const Call& call, py::handle resp);

}  // namespace vok
