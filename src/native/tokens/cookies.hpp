// The cookies that carry the access token, the refresh token and the refresh signal.
#pragma once

#include "host/lookup.hpp"
#include "host/python.hpp"

namespace vok {

py::object set_access_token(const Call& call, py::handle resp, py::handle user_id,
                            py::handle user_acl, py::handle user_profile, py::handle token_info);
py::object set_refresh_token(const Call& call, py::handle resp, py::handle user_id,
                             py::handle token_info);
py::object remove_all_tokens(const Call& call, py::handle resp);

}  // namespace vok
