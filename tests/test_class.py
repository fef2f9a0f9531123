"""The FlaskToken class: settings, method table, doc strings and calling rules."""

import builtins
import functools
import inspect
import pydoc
import re
import sys
import types
import weakref

import flask
import pytest
import vok_engine

from vok_token.token import FlaskToken

SETTINGS = {
    "keys": [],
    "ACCESS_TOKEN_LIFETIME": 3600,
    "REFRESH_TOKEN_LIFETIME": 67108864,
    "CONFIRM_TOKEN_LIFETIME": 86400,
    "LOGIN_TOKEN_LIFETIME": 3600,
    "ROOT_HEADER_TOKEN_NAME": "vok_root_header_token",
    "APP_HEADER_TOKEN_NAME": "vok_app_header_token",
    "REFRESH_TOKEN_NAME": "vok_refresh_token",
    "REFRESH_SIGNAL_NAME": "vok_refresh_signal",
    "ACCESS_TOKEN_NAME": "vok_access_token",
    "CONFIRM_TOKEN_NAME": "vok_confirm_token",
    "LOGIN_TOKEN_NAME": "vok_password_reset_token",
    "ISSUER_ID": "vok_token",
    "ACCESS_TOKEN_PATH": "/",
    "REFRESH_TOKEN_PATH": "/",
}

Resp, Acl = flask.Response, vok_engine.Acl

# name: (parameters after cls with (annotation, default); first line of the doc string)
NO_DEFAULT = inspect.Parameter.empty
METHODS = {
    "get_origin_fqdn": ({}, None),
    "get_root_domain": ({}, None),
    "_parse_header_token": ({"token_name": (str, NO_DEFAULT), "header_token": (str, "")}, None),
    "set_app_header_token": (
        {
            "resp": (Resp, NO_DEFAULT),
            "app_name": (str, NO_DEFAULT),
            "app_info": (dict, NO_DEFAULT),
            "app_profile": (dict, NO_DEFAULT),
        },
        None,
    ),
    "remove_app_header_token": ({"resp": (Resp, NO_DEFAULT)}, None),
    "get_app_header_token": ({"header_token": (str, "")}, None),
    "_set_root_header_token": ({"resp": (Resp, NO_DEFAULT), "token_value": (str, NO_DEFAULT)}, None),
    "set_root_header_token": (
        {"resp": (Resp, NO_DEFAULT), "user_info": (dict, NO_DEFAULT)},
        "Set Root Header token",
    ),
    "remove_root_header_token": ({"resp": (Resp, NO_DEFAULT)}, None),
    "active_root_header_token": ({"resp": (Resp, NO_DEFAULT)}, None),
    "get_root_header_token": ({"header_token": (str, "")}, None),
    "parse_token": ({"token": (str, NO_DEFAULT)}, "Parse token and get payload"),
    "parse_access_token": ({"access_token": (str, None)}, "Get information of access token"),
    "parse_refresh_token": ({"refresh_token": (str, None)}, "Get the information of refresh token"),
    "parse_refresh_signal": ({"refresh_signal": (str, None)}, "Parse the information of a refresh Signal"),
    "parse_confirm_token": (
        {"confirm_token": (str, NO_DEFAULT)},
        "Parse the information of a confirmation token",
    ),
    "parse_login_token": (
        {"login_token": (str, NO_DEFAULT)},
        "Parse the information of a password reset token",
    ),
    "generate_access_token": (
        {
            "user_id": (str, NO_DEFAULT),
            "user_acl": (Acl, NO_DEFAULT),
            "user_profile": (dict, NO_DEFAULT),
            "token_info": (dict, NO_DEFAULT),
        },
        "Generate an Access Token:",
    ),
    "generate_refresh_token": (
        {"user_id": (str, NO_DEFAULT), "token_info": (dict, NO_DEFAULT)},
        "Generate a refresh Token:",
    ),
    "generate_refresh_signal": (
        {"user_id": (str, NO_DEFAULT), "token_info": (dict, NO_DEFAULT)},
        "Generate a refresh Signal:",
    ),
    "generate_confirm_token": (
        {"user_id": (str, NO_DEFAULT), "token_info": (dict, NO_DEFAULT)},
        "Generate a confirmation token:",
    ),
    "generate_login_token": (
        {"user_id": (str, NO_DEFAULT), "hashed_passwd": (str, NO_DEFAULT), "token_info": (dict, NO_DEFAULT)},
        "Generate a password reset Token:",
    ),
    "set_access_token": (
        {
            "resp": (Resp, NO_DEFAULT),
            "user_id": (str, NO_DEFAULT),
            "user_acl": (Acl, NO_DEFAULT),
            "user_profile": (dict, NO_DEFAULT),
            "token_info": (dict, NO_DEFAULT),
        },
        "Set Access Token:",
    ),
    "set_refresh_token": (
        {"resp": (Resp, NO_DEFAULT), "user_id": (str, NO_DEFAULT), "token_info": (dict, NO_DEFAULT)},
        "Set Refresh Token ans Refresh Signal",
    ),
    "remove_all_tokens": ({"resp": (Resp, NO_DEFAULT)}, None),
}


def test_namespace_order_is_module_doc_settings_then_methods():
    names = list(vars(FlaskToken))
    assert names[:2] == ["__module__", "__doc__"]
    assert names[2:-2] == list(SETTINGS) + list(METHODS)
    assert names[-2:] == ["__dict__", "__weakref__"]  # what type() adds to every such class
    assert FlaskToken.__bases__ == (object,)
    assert FlaskToken.__qualname__ == FlaskToken.__name__ == "FlaskToken"
    assert FlaskToken.__module__ == "vok_token.token"
    assert type(FlaskToken) is type


def test_settings_hold_their_defaults():
    assert {name: getattr(FlaskToken, name) for name in SETTINGS} == SETTINGS
    assert type(FlaskToken.keys) is list


def test_keys_list_is_shared_with_subclasses_that_do_not_set_their_own():
    class Sub(FlaskToken):
        pass

    assert Sub.keys is FlaskToken.keys


@pytest.mark.parametrize("name", METHODS)
def test_method_metadata(name):
    params, doc_first_line = METHODS[name]
    wrapper = vars(FlaskToken)[name]
    assert type(wrapper) is classmethod
    function = wrapper.__func__
    assert function.__name__ == name
    assert function.__qualname__ == f"FlaskToken.{name}"
    assert function.__module__ == "vok_token.token"
    assert function.__kwdefaults__ is None
    defaults = tuple(default for _, default in params.values() if default is not NO_DEFAULT)
    assert function.__defaults__ == (defaults or None)
    assert function.__annotations__ == {param: annotation for param, (annotation, _) in params.items()}
    assert list(function.__annotations__) == list(params)
    if doc_first_line is None:
        assert function.__doc__ is None
    else:
        assert function.__doc__.splitlines()[0] == doc_first_line
        assert function.__doc__.endswith("\n        ")
    # The bound method and classmethod show the same face.
    bound = getattr(FlaskToken, name)
    assert bound.__self__ is FlaskToken and bound.__func__ is function
    assert (bound.__name__, bound.__doc__) == (name, function.__doc__)


def test_methods_behave_like_functions_to_tools(keys, request_context):
    # What decorators, caches and signal libraries do with a function.
    function = vars(FlaskToken)["parse_token"].__func__
    assert function.__signature__ is function.__signature__  # made once
    weak = weakref.WeakMethod(FlaskToken.parse_token)
    assert weak()("") == {}
    assert weakref.ref(function)() is function
    function.marker = "set by a decorator"
    assert function.__dict__ == {"marker": "set by a decorator"}
    del function.marker
    assert function.__dict__ == {}
    wrapped = functools.wraps(function)(lambda *args: function(*args))
    assert wrapped.__name__ == "parse_token" and wrapped.__wrapped__ is function
    with pytest.raises(AttributeError):
        function.__name__ = "renamed"


def test_annotation_dicts_are_separate_objects():
    functions = [vars(FlaskToken)[name].__func__ for name in METHODS]
    assert len({id(function.__annotations__) for function in functions}) == len(functions)


@pytest.mark.parametrize("name", METHODS)
def test_inspect_signature_shows_real_parameters(name):
    params, _ = METHODS[name]
    signature = inspect.signature(getattr(FlaskToken, name))
    assert list(signature.parameters) == list(params)
    for param, (annotation, default) in params.items():
        shown = signature.parameters[param]
        assert shown.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert shown.annotation is annotation
        assert shown.default == default
    assert signature.return_annotation is inspect.Signature.empty
    unbound = inspect.signature(vars(FlaskToken)[name].__func__)
    assert list(unbound.parameters) == ["cls", *params]


def test_help_shows_signatures_and_doc_strings():
    text = pydoc.render_doc(FlaskToken, renderer=pydoc.plaintext)
    # From Python 3.13 on, pydoc writes a long signature one parameter a line.
    text = re.sub(r"\(\n \|\s+", "(", re.sub(r",\n \|\s+", ", ", text))
    assert "parse_access_token(access_token: str = None)" in text
    assert "set_access_token(resp: flask.wrappers.Response, user_id: str, user_acl: vok_engine.Acl" in text
    assert "get_root_header_token(header_token: str = '')" in text
    assert "Workflow is quite straight forward:" in text
    assert "Get information of access token" in text


CLASS_DOC = """JWT management

    Workflow is quite straight forward:
        * Using Access token when it is available
        * When Access token is not available, using refresh token to get a new access token
        * When refresh token is not there, redirect to authentication process

    JWT keys:
        * Need to rotate the key so key is a list
        * Encode with the first key
        * Decode with one of given key list

    Token type:
        * Access Token: The token contains user information and user acl, will have a short expiration time
        * Refresh Token: The token allows to generate access token, will have a long expiration time but narrow scope
        * Refresh Signal: Sign that a refresh token might exist
    """

PARSE_REFRESH_TOKEN_DOC = """Get the information of refresh token

        Args:
            refresh_token (str): Refresh Token

        Returns:
            arg1 (str): Username
            arg2 (dict): Token information

        """

GENERATE_LOGIN_TOKEN_DOC = """Generate a password reset Token:

        Args:
            user_id (str): token user id
            hashed_passwd (str): sha256 of hashed password (hash on hash)
            token_info (dict): token related information
        """


@pytest.mark.parametrize(
    "owner, expected",
    [
        (FlaskToken, CLASS_DOC),
        (FlaskToken.parse_refresh_token, PARSE_REFRESH_TOKEN_DOC),
        (FlaskToken.generate_login_token, GENERATE_LOGIN_TOKEN_DOC),
    ],
)
def test_doc_strings_keep_their_text_and_indentation(owner, expected):
    assert owner.__doc__ == expected


# --- calling rules --------------------------------------------------------------------------


def reference_method(name):
    """A plain Python class method with the same parameters, for the interpreter's own errors."""
    function = vars(FlaskToken)[name].__func__
    signature = inspect.signature(function)
    parameters = ", ".join(
        p.name if p.default is inspect.Parameter.empty else f"{p.name}={p.default!r}"
        for p in signature.parameters.values()
    )
    scope = {}
    exec(f"def {name}({parameters}): pass", scope)  # noqa: S102
    scope[name].__qualname__ = function.__qualname__
    return types.MethodType(scope[name], FlaskToken)


@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        ("parse_token", (), {}),
        ("parse_token", ("a", "b"), {}),
        ("parse_token", ("a",), {"token": "b"}),
        ("parse_token", (), {"tokn": "a"}),
        ("parse_token", (), {"cls": FlaskToken, "token": ""}),
        ("parse_access_token", (None, None), {}),
        ("get_root_header_token", ("a", "b", "c"), {}),
        ("get_root_domain", ("a",), {}),
        ("generate_refresh_token", (), {}),
        ("generate_access_token", ("u",), {}),
        ("generate_login_token", ("u",), {"token_info": {}}),
        ("set_access_token", (1, 2, 3, 4, 5, 6), {}),
        ("set_access_token", (), {"resp": 1, "user_id": 2, "extra": 3}),
        ("_parse_header_token", (), {"header_token": "x"}),
    ],
)
def test_bad_calls_raise_the_interpreters_type_error(name, args, kwargs):
    with pytest.raises(TypeError) as expected:
        reference_method(name)(*args, **kwargs)
    with pytest.raises(TypeError) as actual:
        getattr(FlaskToken, name)(*args, **kwargs)
    # Python 3.13 and later add a "Did you mean 'token'?" to an unexpected keyword's error,
    # from the interpreter's private suggestion code; the module's message stops before it.
    message = str(expected.value)
    if sys.version_info >= (3, 13):
        message = re.sub(r"\. Did you mean '\w+'\?$", "", message)
    assert str(actual.value) == message


def test_every_argument_can_be_given_by_keyword(keys, request_context):
    token = FlaskToken.generate_login_token(token_info={"a": 1}, hashed_passwd="h", user_id="u")
    assert FlaskToken.parse_token(token=token)["password"] == "h"


def test_cls_is_the_class_the_method_was_reached_through(keys):
    class Sub(FlaskToken):
        ISSUER_ID = "sub-issuer"

    for owner, issuer in [(FlaskToken, "vok_token"), (Sub, "sub-issuer"), (Sub(), "sub-issuer")]:
        token = owner.generate_confirm_token("u", {})
        assert FlaskToken.parse_token(token)["iss"] == issuer


def test_settings_are_read_at_each_use(keys):
    FlaskToken.keys = []
    with pytest.raises(IndexError):
        FlaskToken.generate_refresh_token("u", {})
    FlaskToken.keys = [keys[0]]
    assert FlaskToken.parse_token(FlaskToken.generate_refresh_token("u", {}))["user_id"] == "u"


# --- host services ------------------------------------------------------------------------


def test_a_deleted_host_service_raises_name_error(module, monkeypatch, keys):
    monkeypatch.delattr(module, "jwt")
    with pytest.raises(NameError, match=r"^name 'jwt' is not defined$") as raised:
        FlaskToken.parse_token("a.b.c")
    # The lookup in the error handler fails again, chained to the first.
    assert isinstance(raised.value.__context__, NameError)
    assert raised.value.name == "jwt"
    with pytest.raises(NameError, match="name 'jwt' is not defined"):
        FlaskToken.generate_refresh_token("u", {})


def test_a_host_service_falls_back_to_builtins(module, monkeypatch, keys):
    calls = []
    fake = types.SimpleNamespace(encode=lambda *args, **kwargs: calls.append(args) or "signed")
    monkeypatch.delattr(module, "jwt")
    monkeypatch.setattr(builtins, "jwt", fake, raising=False)
    assert FlaskToken.generate_refresh_token("u", {}) == "signed"
    assert len(calls) == 1


def test_a_rebound_host_service_is_used_from_the_next_call(module, monkeypatch, keys):
    fake = types.SimpleNamespace(encode=lambda *args, **kwargs: "from the fake")
    monkeypatch.setattr(module, "jwt", fake)
    assert FlaskToken.generate_confirm_token("u", {}) == "from the fake"


def test_annotations_keep_the_classes_bound_at_class_creation(module, monkeypatch):
    monkeypatch.setattr(module, "Acl", object)
    assert FlaskToken.generate_access_token.__annotations__["user_acl"] is vok_engine.Acl


def test_the_type_stub_lists_every_method_with_its_parameters():
    import ast
    import pathlib

    import vok_token

    stub = pathlib.Path(vok_token.__file__).with_name("token.pyi")
    (cls,) = [
        node
        for node in ast.parse(stub.read_text()).body
        if isinstance(node, ast.ClassDef) and node.name == "FlaskToken"
    ]
    methods = {node.name: node for node in cls.body if isinstance(node, ast.FunctionDef)}
    assert list(methods) == list(METHODS)
    for name, node in methods.items():
        assert [arg.arg for arg in node.args.args] == ["cls", *METHODS[name][0]]
        defaults = [ast.literal_eval(default) for default in node.args.defaults]
        assert tuple(defaults) == (vars(FlaskToken)[name].__func__.__defaults__ or ())
    settings = [node.target.id for node in cls.body if isinstance(node, ast.AnnAssign)]
    assert settings == list(SETTINGS)
