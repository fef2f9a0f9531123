#include "header/format.hpp"

#include "host/call.hpp"
#include "host/mapping.hpp"
#include "host/names.hpp"
#include "host/operators.hpp"
#include "host/text.hpp"

namespace vok {

namespace {

// json.loads(base64.b64decode(text.encode()).decode()), with base64's default, lenient mode:
// bytes outside the alphabet are skipped, a wrong length is an error. A missing cookie or a
// value that does not decode is common enough that its error is left set (null result)
// rather than thrown.
py::object try_decode_header_token(const Call& call, py::handle text) {
    py::object loads = call.host(names.json).attr(names.loads);
    py::object b64decode = call.host(names.base64).attr(names.b64decode);
    py::object bytes = try_invoke_method(text, names.encode);  // a missing cookie fails here
    if (!bytes) return bytes;
    py::object raw = try_invoke(b64decode, {bytes});
    if (!raw) return raw;
    py::object json_text = try_invoke_method(raw, names.decode);
    if (!json_text) return json_text;
    return try_invoke(loads, {json_text});
}

// cls.<reader>(cls.<name_setting>, header_token)
py::object parse_named(const Call& call, py::handle name_setting, py::handle header_token) {
    py::object parse = call.cls.attr(names._parse_header_token);
    py::object token_name = call.cls.attr(name_setting);
    return invoke(parse, {token_name, header_token});
}

}  // namespace

bool is_header_settings(py::handle value) {
    return is_dict(value) && utf8_encodable(value);
}

py::object encode_header_token(const Call& call, py::handle settings) {
    py::object b64encode = call.host(names.base64).attr(names.b64encode);
    py::object dumps = call.host(names.json).attr(names.dumps);
    py::object text = invoke(dumps, {settings}, {{names.ensure_ascii, Py_False}});
    py::object encoded = invoke(b64encode, {invoke_method(text, names.encode)});
    return invoke_method(encoded, names.decode);
}

py::object _parse_header_token(const Call& call, py::handle token_name, py::handle header_token) {
    // Choosing the text is outside the guard: no request, no answer.
    py::object text = truthy(header_token) ? py::reinterpret_borrow<py::object>(header_token)
                                           : invoke(request_cookie_getter(call), {token_name});
    // Any Exception means "not a header token"; KeyboardInterrupt and the like go on.
    try {
        py::object value = try_decode_header_token(call, text);
        if (value) return value;
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
    }
    return py::dict();
}

py::object get_root_header_token(const Call& call, py::handle header_token) {
    return parse_named(call, names.ROOT_HEADER_TOKEN_NAME, header_token);
}

py::object get_app_header_token(const Call& call, py::handle header_token) {
    return parse_named(call, names.APP_HEADER_TOKEN_NAME, header_token);
}

}  // namespace vok
