#include "tokens/codec.hpp"

#include <optional>

#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/names.hpp"
#include "host/operators.hpp"

namespace vok {

namespace {

// jwt.decode(token.encode(), key, algorithms=["HS512"], options={"require": ["exp"]}).
// When the library itself raises, the result is null and its error is left set: a key
// that does not fit is the common case and costs no C++ exception. Text that UTF-8 cannot
// hold (a lone surrogate, as json.loads makes of "\ud800") is no token any key verifies:
// the result is null with no error set.
py::object try_decode(const Call& call, py::handle token, py::handle key) {
    py::object decode = call.host(names.jwt).attr(names.decode);
    py::object encoded = try_invoke_method(token, names.encode);
    if (!encoded) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        return encoded;
    }
    // Fresh lists and dicts on every call: the library may change what it is given.
    py::list algorithms;
    algorithms.append(names.HS512);
    py::list required;
    required.append(names.exp);
    py::dict options;
    options[names.require] = required;
    return try_invoke(decode, {encoded, key},
                      {{names.algorithms, algorithms}, {names.options, options}});
}

}  // namespace

py::object parse_token(const Call& call, py::handle token) {
    py::dict payload;
    if (!truthy(token)) return payload;
    for (py::object keys = iterate(call.cls.attr(names.keys)); py::object key = next_item(keys);) {
        std::optional<py::error_already_set> failure;
        try {
            py::object claims = try_decode(call, token, key);
            if (claims) return claims;
            if (!PyErr_Occurred()) continue;  // not a token at all
            failure.emplace();                // takes the error the library left set
        } catch (py::error_already_set& error) {
            failure = std::move(error);
        }
        // A token that this key does not verify: try the next key. Anything else is not
        // ours to judge and goes to the caller unchanged.
        py::object token_errors;
        try {
            token_errors = call.host(names.jwt).attr(names.PyJWTError);
        } catch (py::error_already_set& second) {
            throw raised_while_handling(std::move(second), *failure);
        }
        if (!failure->matches(token_errors)) throw *failure;
    }
    return payload;
}

py::object sign(const Call& call, py::handle payload) {
    py::object key = call.cls.attr(names.keys)[py::int_(0)];
    py::object encode = call.host(names.jwt).attr(names.encode);
    return invoke(encode, {payload, key}, {{names.algorithm, names.HS512}});
}

}  // namespace vok
