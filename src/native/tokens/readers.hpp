// The five readers: a token back into what a request handler needs, or a fixed empty result.
#pragma once

#include "host/lookup.hpp"
#include "host/python.hpp"

namespace vok {

py::object parse_access_token(const Call& call, py::handle access_token);
py::object parse_refresh_token(const Call& call, py::handle refresh_token);
py::object parse_refresh_signal(const Call& call, py::handle refresh_signal);
py::object parse_confirm_token(const Call& call, py::handle confirm_token);
py::object parse_login_token(const Call& call, py::handle login_token);

}  // namespace vok
