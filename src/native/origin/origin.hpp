// The host a request arrived on, and the root domain whose hosts share the root cookie.
#pragma once

#include "host/lookup.hpp"
#include "host/python.hpp"

namespace vok {

// The host named by X-Forwarded-Host when the request carries a well-formed one (the first
// entry of a list), else the host (and port) of the root URL.
py::object get_origin_fqdn(const Call& call);

// The origin host less its first label, where a proxy named it and it has more than two
// labels and is no address: neither an IPv6 literal nor, its port set aside, all numeric
// labels. The origin host otherwise.
py::object get_root_domain(const Call& call);

}  // namespace vok
