// The five issuers: a claim set per token kind, stamped with its expiry, kind and issuer.
#pragma once

#include "host/lookup.hpp"
#include "host/python.hpp"

namespace vok {

py::object generate_access_token(const Call& call, py::handle user_id, py::handle user_acl,
                                 py::handle user_profile, py::handle token_info);
py::object generate_refresh_token(const Call& call, py::handle user_id, py::handle token_info);
py::object generate_refresh_signal(const Call& call, py::handle user_id, py::handle token_info);
py::object generate_confirm_token(const Call& call, py::handle user_id, py::handle token_info);
py::object generate_login_token(const Call& call, py::handle user_id, py::handle hashed_passwd,
                                py::handle token_info);

}  // namespace vok
