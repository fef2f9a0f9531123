"""Importing vok_token.token: module namespace, import order, and failures at import."""

import os
import subprocess
import sys
import textwrap

import pytest


def run_python(code, tmp_path=None):
    """Runs `code` in a fresh interpreter, with `tmp_path` (if given) first in its PYTHONPATH;
    returns its standard output."""
    env = dict(os.environ)
    if tmp_path:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(tmp_path), env.get("PYTHONPATH")]))
    result = subprocess.run(
        [sys.executable, "-c", "import sys\n" + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=60,
        check=False,
        env=env,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_module_namespace_holds_the_host_services_then_the_class(module):
    import base64
    import datetime
    import json

    import flask
    import jwt
    import vok_engine

    # Order as bound, seen in a fresh interpreter (tests here may rebind variables).
    out = run_python(
        """
        import vok_token.token as module
        print(*[name for name in vars(module) if not name.startswith("__")])
        """
    )
    assert out.split() == ["json", "base64", "datetime", "Response", "request", "jwt", "Acl", "FlaskToken"]
    assert module.json is json and module.base64 is base64 and module.jwt is jwt
    assert module.datetime is datetime.datetime
    assert module.Response is flask.Response and module.request is flask.request
    assert module.Acl is vok_engine.Acl
    assert module.__name__ == "vok_token.token"
    assert module.__doc__ is None
    assert module.__file__.endswith(".so")
    for standard in ("__spec__", "__loader__", "__package__", "__builtins__", "__cached__"):
        assert standard in vars(module)


def test_imports_beside_flask_and_the_standard_token_module():
    out = run_python(
        """
        import flask, token
        import vok_token.token
        assert sys.modules["token"] is token and hasattr(token, "tok_name")
        assert sys.modules["vok_token.token"] is vok_token.token
        print(vok_token.token.FlaskToken.__module__)
        """
    )
    assert out.split() == ["vok_token.token"]


def test_imports_run_through_builtins_import_in_order_while_in_sys_modules():
    out = run_python(
        """
        import builtins
        original = builtins.__import__
        seen = []
        def hook(name, globals=None, locals=None, fromlist=(), level=0):
            if globals and globals.get("__name__") == "vok_token.token":
                seen.append((name, fromlist, level, "vok_token.token" in sys.modules))
            return original(name, globals, locals, fromlist, level)
        builtins.__import__ = hook
        import vok_token.token
        for entry in seen:
            print(entry)
        """
    )
    assert out.splitlines() == [
        "('json', None, 0, True)",
        "('base64', None, 0, True)",
        "('datetime', ('datetime',), 0, True)",
        "('flask', ('Response', 'request'), 0, True)",
        "('jwt', None, 0, True)",
        "('vok_engine', ('Acl',), 0, True)",
    ]


def test_missing_vok_engine_fails_the_import_and_leaves_no_entry():
    out = run_python(
        """
        sys.modules["vok_engine"] = None  # as if it were not installed
        try:
            import vok_token.token
        except ModuleNotFoundError as error:
            print(type(error).__name__, error.name)
        print("vok_token.token" in sys.modules)
        del sys.modules["vok_engine"]
        import vok_token.token  # a later import starts over and succeeds
        print(vok_token.token.FlaskToken.__name__)
        """
    )
    assert out.split() == ["ModuleNotFoundError", "vok_engine", "False", "FlaskToken"]


def test_a_name_missing_from_vok_engine_raises_the_interpreters_import_error(tmp_path):
    fake = tmp_path / "vok_engine.py"
    fake.write_text("class NotAcl: pass\n")
    out = run_python(
        """
        try:
            import vok_token.token
        except ImportError as error:
            print(type(error).__name__)
            print(error)
            print(error.name, error.path)
        print("vok_token.token" in sys.modules)
        """,
        tmp_path,
    )
    assert out.splitlines() == [
        "ImportError",
        f"cannot import name 'Acl' from 'vok_engine' ({fake})",
        f"vok_engine {fake}",
        "False",
    ]


def test_a_name_missing_from_a_module_without_file_says_unknown_location():
    out = run_python(
        """
        import types
        sys.modules["vok_engine"] = types.ModuleType("vok_engine")
        try:
            import vok_token.token
        except ImportError as error:
            print(error)
        """
    )
    assert out.strip() == "cannot import name 'Acl' from 'vok_engine' (unknown location)"


@pytest.mark.parametrize("blocked", ["flask", "jwt"])
def test_other_missing_host_packages_fail_the_import_too(blocked):
    out = run_python(
        f"""
        sys.modules[{blocked!r}] = None
        try:
            import vok_token.token
        except ModuleNotFoundError as error:
            print(error.name)
        print("vok_token.token" in sys.modules)
        """
    )
    assert out.split() == [blocked, "False"]


def test_importing_anew_after_the_entry_is_deleted_runs_the_body_again():
    out = run_python(
        """
        import token as standard_token
        import vok_token.token as first
        del sys.modules["vok_token.token"]
        import importlib
        second = importlib.import_module("vok_token.token")
        print(second is not first, second.FlaskToken is not first.FlaskToken)
        print(second.__name__, second.FlaskToken.__module__, sys.modules["token"] is standard_token)
        second.FlaskToken.keys.append("k" * 64)
        del second.jwt  # the new class reads the new module's namespace
        try:
            second.FlaskToken.parse_token("a.b.c")
        except NameError as error:
            print(error)
        print(first.FlaskToken.parse_token("a.b.c"))
        """
    )
    assert out.splitlines() == [
        "True True",
        "vok_token.token vok_token.token True",
        "name 'jwt' is not defined",
        "{}",
    ]
