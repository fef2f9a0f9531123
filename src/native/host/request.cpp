/*
 * Follows the request object to its cookies' bound get method.
 */
#include "host/request.hpp"

#include "host/names.hpp"

namespace vok {

py::object request_cookie_getter(const Call& call) {
    return call.host(names.request).attr(names.cookies).attr(names.get);
}

}  // namespace vok
