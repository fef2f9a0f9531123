/*
 * Builds the Python class FlaskToken at run time from a compile-time table. Each table row ties a
 * C++ body to its Python name, doc string and parameters; make_method turns a row into a native
 * function, and build_flask_token wraps that in classmethod and stores it in the namespace after
 * the settings. The finished namespace goes to type(), as a class statement would pass it.
 * Annotations and builtins are resolved through the given scope while the class is being built.
 */
#include "module/flask_token.hpp"

#include <array>

#include "header/app.hpp"
#include "header/format.hpp"
#include "header/root.hpp"
#include "host/names.hpp"
#include "module/docstrings.hpp"
#include "module/function.hpp"
#include "origin/origin.hpp"
#include "tokens/codec.hpp"
#include "tokens/cookies.hpp"
#include "tokens/issuers.hpp"
#include "tokens/readers.hpp"

namespace vok {

namespace {

// --- the method table ------------------------------------------------------------------------

enum class Type { none, str, dict, Response, Acl };
// Kept as an enum because the table is constexpr and cannot hold Python objects; default_value
// makes the object later.
enum class Default { required, empty_string, none };

// One parameter after `cls`. With only a name given, it is required and has no annotation.
struct Param {
    const char* name;
    Type annotation = Type::none;
    Default fallback = Default::required;
};

// One row of the table. The array has a fixed size, one less than max_parameters because `cls`
// takes the first slot; param_count tells how many entries are in use, and the rest are
// value-initialised and must not be read.
struct MethodDef {
    const char* name;
    const char* doc;  // null: no doc string
    Body body;
    std::array<Param, max_parameters - 1> params;
    std::size_t param_count;
};

template <auto F, typename... P>
constexpr MethodDef method(const char* name, const char* doc, P... params) {
    // Without this check a row that lists too few parameters would compile, and the body would be
    // handed a null argument at run time.
    static_assert(arity(F) == sizeof...(P), "the table lists every parameter of the body");
    // unpack<F> gives bodies with different parameter counts the one Body signature that the
    // function object calls.
    return {name, doc, &unpack<F>, {params...}, sizeof...(P)};
}

// The entry of the method that the function `body` implements. The method's name is the
// function's, so a C++ function and its Python method can never be named apart.
#define VOK_TOKEN_METHOD(body, ...) method<body>(#body, __VA_ARGS__)

// Parameters that several methods share are defined once, so their name, annotation and default
// stay the same in each signature.
constexpr Param resp{"resp", Type::Response};
constexpr Param user_id{"user_id", Type::str};
constexpr Param user_acl{"user_acl", Type::Acl};
constexpr Param user_profile{"user_profile", Type::dict};
constexpr Param token_info{"token_info", Type::dict};
constexpr Param header_token{"header_token", Type::str, Default::empty_string};

constexpr const char* no_doc = nullptr;

// In class-namespace order.
constexpr MethodDef methods[] = {
    VOK_TOKEN_METHOD(get_origin_fqdn, no_doc),
    VOK_TOKEN_METHOD(get_root_domain, no_doc),
    VOK_TOKEN_METHOD(_parse_header_token, no_doc, Param{"token_name", Type::str}, header_token),
    VOK_TOKEN_METHOD(set_app_header_token, no_doc, resp, Param{"app_name", Type::str},
                     Param{"app_info", Type::dict}, Param{"app_profile", Type::dict}),
    VOK_TOKEN_METHOD(remove_app_header_token, no_doc, resp),
    VOK_TOKEN_METHOD(get_app_header_token, no_doc, header_token),
    VOK_TOKEN_METHOD(_set_root_header_token, no_doc, resp, Param{"token_value", Type::str}),
    VOK_TOKEN_METHOD(set_root_header_token, docs::set_root_header_token, resp,
                     Param{"user_info", Type::dict}),
    VOK_TOKEN_METHOD(remove_root_header_token, no_doc, resp),
    VOK_TOKEN_METHOD(active_root_header_token, no_doc, resp),
    VOK_TOKEN_METHOD(get_root_header_token, no_doc, header_token),
    VOK_TOKEN_METHOD(parse_token, docs::parse_token, Param{"token", Type::str}),
    VOK_TOKEN_METHOD(parse_access_token, docs::parse_access_token,
                     Param{"access_token", Type::str, Default::none}),
    VOK_TOKEN_METHOD(parse_refresh_token, docs::parse_refresh_token,
                     Param{"refresh_token", Type::str, Default::none}),
    VOK_TOKEN_METHOD(parse_refresh_signal, docs::parse_refresh_signal,
                     Param{"refresh_signal", Type::str, Default::none}),
    VOK_TOKEN_METHOD(parse_confirm_token, docs::parse_confirm_token,
                     Param{"confirm_token", Type::str}),
    VOK_TOKEN_METHOD(parse_login_token, docs::parse_login_token, Param{"login_token", Type::str}),
    VOK_TOKEN_METHOD(generate_access_token, docs::generate_access_token, user_id, user_acl,
                     user_profile, token_info),
    VOK_TOKEN_METHOD(generate_refresh_token, docs::generate_refresh_token, user_id, token_info),
    VOK_TOKEN_METHOD(generate_refresh_signal, docs::generate_refresh_signal, user_id, token_info),
    VOK_TOKEN_METHOD(generate_confirm_token, docs::generate_confirm_token, user_id, token_info),
    VOK_TOKEN_METHOD(generate_login_token, docs::generate_login_token, user_id,
                     Param{"hashed_passwd", Type::str}, token_info),
    VOK_TOKEN_METHOD(set_access_token, docs::set_access_token, resp, user_id, user_acl,
                     user_profile, token_info),
    VOK_TOKEN_METHOD(set_refresh_token, docs::set_refresh_token, resp, user_id, token_info),
    VOK_TOKEN_METHOD(remove_all_tokens, no_doc, resp),
};

#undef VOK_TOKEN_METHOD

// --- building the class --------------------------------------------------------------------

py::str intern(const char* text) {
    // Interning gives equal names one shared object. find_parameter relies on this: its first pass
    // compares pointers, and keywords written in Python source are normally interned as well.
    PyObject* interned = PyUnicode_InternFromString(text);
    if (!interned) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(interned);
}

// Type::str and Type::dict give the builtin types themselves, whatever the module's globals say.
// Response and Acl are looked up by name, so they must be resolvable in the scope before the class
// is built.
py::object annotation_value(const ModuleScope& scope, Type type) {
    switch (type) {
        case Type::str:
            // The type object is static and borrowed, so the wrapper takes a reference of its own.
            return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
        case Type::dict:
            return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));
        case Type::Response:
            return lookup_global(scope.globals, scope.builtins, names.Response);
        case Type::Acl:
            return lookup_global(scope.globals, scope.builtins, names.Acl);
        case Type::none:
            break;
    }
    return py::none();
}

// Called for optional parameters only; a required one has no entry in the defaults.
py::object default_value(Default fallback) {
    if (fallback == Default::empty_string) return py::str("");
    return py::none();
}

// Turns a table row into a function object. For _parse_header_token the parameters become (cls,
// token_name, header_token) and the defaults (""), so the default belongs to the last parameter.
py::object make_method(const ModuleScope& scope, py::handle module_name, const MethodDef& def) {
    py::tuple parameters(def.param_count + 1);
    parameters[0] = intern("cls");
    py::list defaults;
    py::dict annotations;
    for (std::size_t i = 0; i < def.param_count; ++i) {
        const Param& param = def.params[i];
        py::str name = intern(param.name);
        parameters[i + 1] = name;
        if (param.annotation != Type::none) {
            annotations[name] = annotation_value(scope, param.annotation);
        }
        // Defaults carry no parameter name and are matched from the right, as in Python. In a row,
        // a required parameter must therefore not follow an optional one, or the values would move
        // to the wrong parameters.
        if (param.fallback != Default::required) defaults.append(default_value(param.fallback));
    }
    py::str name = intern(def.name);
    return make_function({
        .body = def.body,
        .parameters = parameters,
        .name = name,
        .qualname = py::str("FlaskToken.{}").format(name),
        .module = py::reinterpret_borrow<py::object>(module_name),
        .doc = def.doc ? py::object(py::str(def.doc)) : py::object(py::none()),
        .defaults = defaults.empty() ? py::object(py::none()) : py::object(py::tuple(defaults)),
        .annotations = annotations,
        .globals = scope.globals,
        .builtins = scope.builtins,
    });
}

// Class attributes that precede the methods in the namespace. The lifetimes are in seconds: 3600
// is one hour and 86400 one day.
void store_settings(py::dict& ns) {
    // A new list for each class built, empty until keys are put in.
    ns[names.keys] = py::list();
    ns[names.ACCESS_TOKEN_LIFETIME] = py::int_(3600);
    ns[names.REFRESH_TOKEN_LIFETIME] = py::int_(67108864);  // 2**26 s, about 777 days
    ns[names.CONFIRM_TOKEN_LIFETIME] = py::int_(86400);
    ns[names.LOGIN_TOKEN_LIFETIME] = py::int_(3600);
    ns[names.ROOT_HEADER_TOKEN_NAME] = py::str("vok_root_header_token");
    ns[names.APP_HEADER_TOKEN_NAME] = py::str("vok_app_header_token");
    ns[names.REFRESH_TOKEN_NAME] = py::str("vok_refresh_token");
    ns[names.REFRESH_SIGNAL_NAME] = py::str("vok_refresh_signal");
    ns[names.ACCESS_TOKEN_NAME] = py::str("vok_access_token");
    ns[names.CONFIRM_TOKEN_NAME] = py::str("vok_confirm_token");
    ns[names.LOGIN_TOKEN_NAME] = py::str("vok_password_reset_token");
    ns[names.ISSUER_ID] = py::str("vok_token");
    ns[names.ACCESS_TOKEN_PATH] = py::str("/");
    ns[names.REFRESH_TOKEN_PATH] = py::str("/");
}

}  // namespace

py::object build_flask_token(const ModuleScope& scope) {
    // Read once and shared: it becomes __module__ of the class and of each method.
    py::object module_name = lookup_global(scope.globals, scope.builtins, names.dunder_name);
    py::dict ns;
    ns[names.dunder_module] = module_name;
    ns[names.dunder_doc] = py::str(docs::flask_token);
    // type() takes __qualname__ out of the namespace, so it does not remain as an ordinary entry
    // of the class dict.
    ns[names.dunder_qualname] = names.FlaskToken;
    store_settings(ns);
    for (const MethodDef& def : methods) {
        // Looked up again for each method, as a class body does that writes @classmethod above
        // each def.
        py::object classmethod = lookup_builtin(scope.builtins, names.classmethod);
        // The wrapper supplies the class as first argument, which lands in the `cls` slot. A dict
        // keeps insertion order, so the order of the table is the order of the class namespace.
        ns[py::str(def.name)] = classmethod(make_method(scope, module_name, def));
    }
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    // An empty tuple of bases makes object the base.
    return type(names.FlaskToken, py::tuple(), ns);
}

}  // namespace vok
