#include "tokens/codec.hpp"

#include "host/errors.hpp"
#include "host/names.hpp"

namespace vok {

namespace {

// Fresh objects for every call, so that a library that changes them cannot touch later calls.
py::dict verify_options() {
    py::list algorithms;
    algorithms.append(names.HS512);
    py::list required;
    required.append(names.exp);
    py::dict options;
    options[names.require] = required;
    py::dict keywords;
    keywords[names.algorithms] = algorithms;
    keywords[names.options] = options;
    return keywords;
}

}  // namespace

py::object parse_token(const Call& call, py::handle token) {
    py::dict payload;
    if (!truthy(token)) return payload;
    for (py::handle key : call.cls.attr(names.keys)) {
        try {
            py::object decode = call.host(names.jwt).attr(names.decode);
            return decode(token.attr(names.encode)(), key, **verify_options());
        } catch (py::error_already_set& error) {
            // A token that this key does not verify: try the next key. Anything else is
            // not ours to judge and goes to the caller unchanged.
            Handling handling(error);
            if (!error.matches(call.host(names.jwt).attr(names.PyJWTError))) throw;
        }
    }
    return payload;
}

py::object sign(const Call& call, py::handle payload) {
    py::object key = call.cls.attr(names.keys)[py::int_(0)];
    py::dict keywords;
    keywords[names.algorithm] = names.HS512;
    return call.host(names.jwt).attr(names.encode)(payload, key, **keywords);
}

}  // namespace vok
