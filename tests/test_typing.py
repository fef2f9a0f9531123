"""The type stub serves mypy --strict, and the typed example application runs."""

import importlib.util
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "typed_app.py"
FLASK_EXAMPLE = ROOT / "examples" / "flask_app.py"


def strict_mypy(path, tmp_path):
    """mypy --strict over `path`, with the package's own sources and stubs."""
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(path)],
        cwd=ROOT,
        env={**os.environ, "MYPYPATH": str(ROOT / "src")},
        capture_output=True,
        text=True,
        check=False,
    )


def test_mypy_strict_accepts_the_example_and_the_demo(tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed")
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--cache-dir",
            str(tmp_path),
            str(EXAMPLE),
            str(FLASK_EXAMPLE),
            "src/vok_token/demo",
        ],
        cwd=ROOT,
        env={**os.environ, "MYPYPATH": str(ROOT / "src")},
        capture_output=True,
        text=True,
        check=False,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_strict_catches_a_misuse(tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed")
    wrong = tmp_path / "wrong.py"
    wrong.write_text(
        "from vok_token.token import FlaskToken\n"
        "user_id, acl, profile, info = FlaskToken.parse_access_token()\n"
        "acl.get_display_data()\n"  # may be the empty result's list
        "FlaskToken.parse_refresh_token(42)\n"
    )
    result = strict_mypy(wrong, tmp_path)
    assert 'Item "list[Any]" of "Acl | list[Any]" has no attribute "get_display_data"' in result.stdout
    assert 'Argument 1 to "parse_refresh_token" of "FlaskToken" has incompatible type "int"' in result.stdout


@pytest.fixture
def typed_app():
    spec = importlib.util.spec_from_file_location("typed_app", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_typed_example_runs(typed_app):
    client = typed_app.app.test_client()
    site = {"base_url": "http://mail.example.org", "headers": {"X-Forwarded-Host": "mail.example.org"}}
    # Nobody gets a token without alice's password.
    assert client.post("/login/alice", **site).status_code == 401
    assert client.post("/login/mallory", data={"password": "x"}, **site).status_code == 401
    assert client.get("/tokens", **site).status_code == 401
    password = {"password": "correct horse battery staple"}
    assert client.post("/login/alice", data=password, **site).json == {
        "host": "mail.example.org",
        "root_domain": "example.org",
    }
    inbox = client.get("/", **site).json
    assert inbox["user"] == "alice" and inbox["menu"] == ["mail", "wiki"] and inbox["app"] == "Mail"
    assert client.get("/refresh", **site).get_data(as_text=True) == "renewed"
    assert len(client.get("/tokens", **site).json["tokens"]) == 3  # alice's own
    # The links go to alice's mailbox, not to whoever asked; the reset token holds no hash.
    anonymous = typed_app.app.test_client()
    answers = [anonymous.post(f"/mail/{name}", **site) for name in ("alice", "mallory")]
    assert answers[0].get_data() == answers[1].get_data() and b"ey" not in answers[0].get_data()
    ((user_id, links),) = typed_app.OUTBOX
    assert user_id == "alice" and typed_app.USERS["alice"]["password_hash"] not in str(
        typed_app.AppToken.parse_token(links["reset"])
    )
    checked = client.get("/check", query_string={**links, "token": links["confirm"]}, **site).json
    assert checked["confirmed"] == "alice" and checked["reset_valid"] is True
    assert checked["claims"]["name"] == "vok_confirm_token"
    for state in ("inactive", "active", "none", "again"):
        assert client.post(f"/header/{state}", **site).status_code == 200
    assert client.post("/logout", **site).status_code == 200
    assert client.get("/", **site).json == {"logged_in": False, "may_refresh": False}


def test_mypy_strict_catches_a_misuse_of_the_flask_layer(tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed")
    wrong = tmp_path / "wrong_flask.py"
    wrong.write_text(
        "import flask\n"
        "from vok_token.flask import TokenManager, current_user\n"
        "tokens = TokenManager(flask.Flask(__name__))\n"
        "current_user.id + 1\n"
        "tokens.login(flask.Response(), 'alice', [], {})\n"
        "@tokens.user_loader\n"
        "def load(user_id: str) -> None: ...\n"
    )
    result = strict_mypy(wrong, tmp_path)
    assert 'Unsupported operand types for + ("str" and "int")' in result.stdout
    assert (
        'Argument 3 to "login" of "TokenManager" has incompatible type "list[Never]"; expected "Acl | None"'
        in result.stdout
    )
    assert 'Argument 1 to "user_loader" of "TokenManager" has incompatible type' in result.stdout


def test_the_flask_example_runs(monkeypatch):
    monkeypatch.setenv("FLASK_VOK_TOKEN_KEYS", "typing-example-key-" + "t" * 64)
    spec = importlib.util.spec_from_file_location("flask_app", FLASK_EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    monkeypatch.setitem(sys.modules, "flask_app", module)  # its dataclass looks itself up there
    spec.loader.exec_module(module)
    client = module.app.test_client()
    assert client.get("/", headers={"Accept": "text/html"}).status_code == 303
    assert client.post("/login", data={"user": "alice", "password": "wrong"}).status_code == 401
    form = {"user": "alice", "password": "correct horse battery staple"}
    assert client.post("/login", data=form).status_code == 303
    assert client.get("/").json == {"user": "alice", "nick_name": "Alice", "rights": [["mail/*", "read"]]}
    assert (
        client.post("/reset", data={"user": "alice"}).get_data()
        == client.post("/reset", data={"user": "x"}).get_data()
    )
    ((user_id, link),) = module.OUTBOX
    assert user_id == "alice"
    assert (
        client.post(link, data={"password": "a new passphrase"}).get_data(as_text=True) == "password changed"
    )
    assert client.post(link, data={"password": "another passphrase"}).status_code == 400  # spent
    # Outside testing mode the cookies are Secure, with names no other host can set.
    access = module.app.extensions["vok_token"].token_class.ACCESS_TOKEN_NAME
    assert access == "__Host-vok_access_token"
    assert client.get("/").status_code == 401  # the reset ended the login: at its next request
    assert client.post("/logout").status_code == 303
