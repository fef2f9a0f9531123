// Attribute names, keys and fixed texts used on every call, interned once at import.
#pragma once

#include "host/python.hpp"

namespace vok {

// Each entry is X(member, "text"). The member is the text itself where that is a C++ name
// ("_parse_header_token" too: an underscore and a lower-case letter are reserved only in the
// global namespace), dunder_ and the bare name for a double-underscore name, and otherwise a
// name that says what the text is.
#define VOK_TOKEN_NAMES(X)                                  \
    /* module variables and import machinery */             \
    X(json, "json")                                         \
    X(base64, "base64")                                     \
    X(datetime, "datetime")                                 \
    X(flask, "flask")                                       \
    X(Response, "Response")                                 \
    X(request, "request")                                   \
    X(jwt, "jwt")                                           \
    X(vok_engine, "vok_engine")                             \
    X(Acl, "Acl")                                           \
    X(FlaskToken, "FlaskToken")                             \
    X(classmethod, "classmethod")                           \
    X(round, "round")                                       \
    X(dunder_import, "__import__")                          \
    X(dunder_name, "__name__")                              \
    X(dunder_builtins, "__builtins__")                      \
    X(dunder_cached, "__cached__")                          \
    X(dunder_module, "__module__")                          \
    X(dunder_doc, "__doc__")                                \
    X(dunder_qualname, "__qualname__")                      \
    /* settings */                                          \
    X(keys, "keys")                                         \
    X(ACCESS_TOKEN_LIFETIME, "ACCESS_TOKEN_LIFETIME")       \
    X(REFRESH_TOKEN_LIFETIME, "REFRESH_TOKEN_LIFETIME")     \
    X(CONFIRM_TOKEN_LIFETIME, "CONFIRM_TOKEN_LIFETIME")     \
    X(LOGIN_TOKEN_LIFETIME, "LOGIN_TOKEN_LIFETIME")         \
    X(ROOT_HEADER_TOKEN_NAME, "ROOT_HEADER_TOKEN_NAME")     \
    X(APP_HEADER_TOKEN_NAME, "APP_HEADER_TOKEN_NAME")       \
    X(REFRESH_TOKEN_NAME, "REFRESH_TOKEN_NAME")             \
    X(REFRESH_SIGNAL_NAME, "REFRESH_SIGNAL_NAME")           \
    X(ACCESS_TOKEN_NAME, "ACCESS_TOKEN_NAME")               \
    X(CONFIRM_TOKEN_NAME, "CONFIRM_TOKEN_NAME")             \
    X(LOGIN_TOKEN_NAME, "LOGIN_TOKEN_NAME")                 \
    X(ISSUER_ID, "ISSUER_ID")                               \
    X(ACCESS_TOKEN_PATH, "ACCESS_TOKEN_PATH")               \
    X(REFRESH_TOKEN_PATH, "REFRESH_TOKEN_PATH")             \
    /* JWT library and date-time calls */                   \
    X(encode, "encode")                                     \
    X(decode, "decode")                                     \
    X(PyJWTError, "PyJWTError")                             \
    X(algorithm, "algorithm")                               \
    X(algorithms, "algorithms")                             \
    X(options, "options")                                   \
    X(require, "require")                                   \
    X(HS512, "HS512")                                       \
    X(now, "now")                                           \
    X(timestamp, "timestamp")                               \
    X(get_display_data, "get_display_data")                 \
    X(content, "content")                                   \
    /* header tokens and request */                         \
    X(dumps, "dumps")                                       \
    X(loads, "loads")                                       \
    X(ensure_ascii, "ensure_ascii")                         \
    X(b64encode, "b64encode")                               \
    X(b64decode, "b64decode")                               \
    X(cookies, "cookies")                                   \
    X(login, "login")                                       \
    /* methods reached through cls, and mapping methods */  \
    X(parse_token, "parse_token")                           \
    X(get_root_header_token, "get_root_header_token")       \
    X(_parse_header_token, "_parse_header_token")           \
    X(from_display, "from_display")                         \
    X(get, "get")                                           \
    X(pop, "pop")                                           \
    X(items, "items")                                       \
    X(update, "update")                                     \
    /* request origin and cookies */                        \
    X(headers, "headers")                                   \
    X(url_root, "url_root")                                 \
    X(split, "split")                                       \
    X(join, "join")                                         \
    X(isdigit, "isdigit")                                   \
    X(startswith, "startswith")                             \
    X(open_bracket, "[")                                    \
    X(x_forwarded_host, "X-Forwarded-Host")                 \
    X(scheme_separator, "://")                              \
    X(slash, "/")                                           \
    X(colon, ":")                                           \
    X(dot, ".")                                             \
    X(https, "https://")                                    \
    X(localhost, "localhost")                               \
    X(set_cookie, "set_cookie")                             \
    X(max_age, "max_age")                                   \
    X(domain, "domain")                                     \
    X(path, "path")                                         \
    X(dummy, "dummy")                                       \
    /* header settings */                                   \
    X(apps, "apps")                                         \
    X(url, "url")                                           \
    X(title, "title")                                       \
    X(root_menu, "root_menu")                               \
    X(root_search, "root_search")                           \
    X(root_status, "root_status")                           \
    X(app_name, "app_name")                                 \
    X(app_menu, "app_menu")                                 \
    X(app_search, "app_search")                             \
    X(app_status, "app_status")                             \
    X(search, "search")                                     \
    X(status, "status")                                     \
    X(user_name, "user_name")                               \
    X(nick_name, "nick_name")                               \
    X(new_user, "New User")                                 \
    /* more methods reached through cls */                  \
    X(get_origin_fqdn, "get_origin_fqdn")                   \
    X(get_root_domain, "get_root_domain")                   \
    X(_set_root_header_token, "_set_root_header_token")     \
    X(remove_root_header_token, "remove_root_header_token") \
    X(remove_app_header_token, "remove_app_header_token")   \
    X(generate_access_token, "generate_access_token")       \
    X(generate_refresh_token, "generate_refresh_token")     \
    X(generate_refresh_signal, "generate_refresh_signal")   \
    /* claims */                                            \
    X(user_id, "user_id")                                   \
    X(name, "name")                                         \
    X(password, "password")                                 \
    X(exp, "exp")                                           \
    X(iss, "iss")                                           \
    X(user_acl, "user_acl")                                 \
    X(user_profile, "user_profile")                         \
    X(token_info, "token_info")

// One handle for each entry of the list above. The handles start out null and stay so in the
// global `names` until intern_names() has succeeded, so code that uses a member as a key or
// attribute name must run after that. A handle owns nothing, and copying the struct copies bare
// pointers without touching reference counts. That lets intern_names() fill a local Names and
// assign it in one step: if a string cannot be made, the global is left as it was.
struct Names {
// Turns X(dot, ".") into `py::handle dot;`. The text is unused here; intern_names() expands the
// same list with a macro that uses both parts, so a declared member cannot be left unfilled.
// Members must be unique, since a repeated one would not compile, while two members with equal
// text would merely share one interned string.
#define VOK_TOKEN_DECLARE_NAME(member, text) py::handle member;
    // A new name needs just one X line in the list, which both declares and fills it. Each line of
    // the list but the last must end in a backslash, and notes inside it must be block comments,
    // because a line comment would swallow all the entries after it. Changing a text changes what
    // Python sees while the C++ code still compiles: the text of new_user, for example, is what
    // set_app_header_token stores as a nick_name.
    VOK_TOKEN_NAMES(VOK_TOKEN_DECLARE_NAME)
#undef VOK_TOKEN_DECLARE_NAME
};

// The interned strings. They live as long as the process.
extern Names names;

// Fills `names`; does nothing after its first success.
void intern_names();

}  // namespace vok
