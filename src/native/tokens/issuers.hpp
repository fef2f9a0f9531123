// The five issuers: a claim set per token kind, stamped with its expiry, kind and issuer.
#pragma once

#include <pybind11/pybind11.h>

#include "host/lookup.hpp"

namespace vok {

namespace py = pybind11;

py::object generate_access_token(const Call& call, py::handle user_id, py::handle user_acl,
                                 py::handle user_profile, py::handle token_info);
py::object generate_refresh_token(const Call& call, py::handle user_id, py::handle token_info);
py::object generate_refresh_signal(const Call& call, py::handle user_id, py::handle token_info);
py::object generate_confirm_token(const Call& call, py::handle user_id, py::handle token_info);
py::object generate_login_token(const Call& call, py::handle user_id, py::handle hashed_passwd,
                                py::handle token_info);

}  // namespace vok
