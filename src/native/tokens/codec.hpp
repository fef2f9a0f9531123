// Signing and verification of the signed tokens, with the class's rotating key list.
#pragma once

#include "host/lookup.hpp"
#include "host/python.hpp"

namespace vok {

// FlaskToken.parse_token(token): the claim set that some key verifies, or a new empty dict.
py::object parse_token(const Call& call, py::handle token);

// The issuers' last step: jwt.encode(payload, cls.keys[0], algorithm="HS512").
py::object sign(const Call& call, py::handle payload);

}  // namespace vok
