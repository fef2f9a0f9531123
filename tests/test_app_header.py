"""The application header token."""

import json

import flask
import pytest
from support.helpers import RecordingResponse, header_json, set_cookies

from vok_token.token import FlaskToken

pytestmark = pytest.mark.usefixtures("request_context")


def written(resp):
    ((args, keywords),) = resp.calls
    assert args[0] == "vok_app_header_token"
    assert keywords == [("max_age", 67108864)]
    return header_json(args[1])


def test_the_worked_example():
    app_info = {"menu": [], "search": {"enabled": True}, "status": {"role": "Role"}}
    resp = RecordingResponse()
    result = FlaskToken.set_app_header_token(
        resp, "demo", app_info, {"user_name": "u1", "nick_name": "Zoë", "role": "editor"}
    )
    assert result is None
    assert written(resp) == (
        '{"app_name": "demo", "app_menu": {"menu": []}, "app_search": {"enabled": true}, '
        '"app_status": {"role": "editor", "nick_name": "Zoë"}}'
    )
    assert app_info == {"menu": []}


def test_the_callers_app_info_is_the_menu_itself(module, monkeypatch):
    seen = []
    real_json = module.json

    class Recording:
        @staticmethod
        def dumps(obj, **kwargs):
            seen.append(obj)
            return real_json.dumps(obj, **kwargs)

    monkeypatch.setattr(module, "json", Recording)
    app_info = {"menu": ["a"], "status": {}}
    FlaskToken.set_app_header_token(RecordingResponse(), "demo", app_info, {})
    assert seen[0]["app_menu"] is app_info


@pytest.mark.parametrize(
    "status, profile, app_status",
    [
        (None, {"user_name": "u", "nick_name": "n"}, {"nick_name": "n"}),
        (None, {}, {"nick_name": "New User"}),
        (None, {"user_name": "u"}, {"nick_name": ""}),
        (None, {"user_name": "same", "nick_name": "same"}, {"nick_name": "New User"}),
        ({"user_name": "ignored"}, {"user_name": "u", "nick_name": "n"}, {"user_name": "u"}),
        ({"user_name": 1}, {}, {"user_name": ""}),
        ({"nick_name": None}, {"nick_name": "n"}, {"nick_name": "n"}),
        (
            {"dept": 1, "role": 2},
            {"role": "r", "user_name": "u", "nick_name": "u"},
            {"dept": "", "role": "r", "nick_name": "New User"},
        ),
    ],
)
def test_status_fields_come_from_the_profile(status, profile, app_status):
    app_info = {"m": 1} if status is None else {"m": 1, "status": status}
    resp = RecordingResponse()
    FlaskToken.set_app_header_token(resp, "demo", app_info, profile)
    settings = json.loads(written(resp))
    assert settings["app_status"] == app_status
    assert list(settings["app_status"]) == list(app_status)
    assert settings["app_search"] is None


def test_removal_expires_the_cookie_without_path_or_domain():
    resp = RecordingResponse()
    assert FlaskToken.remove_app_header_token(resp) is None
    assert resp.calls == [(("vok_app_header_token", "dummy"), [("max_age", 0)])]


def test_a_real_response_carries_host_only_cookies():
    resp = flask.Response()
    FlaskToken.set_app_header_token(resp, "demo", {}, {})
    FlaskToken.remove_app_header_token(resp)
    (name, value, set_attributes), (_, removed, remove_attributes) = set_cookies(resp)
    assert name == "vok_app_header_token" and "domain" not in set_attributes
    assert FlaskToken.get_app_header_token(value) == {
        "app_name": "demo",
        "app_menu": {},
        "app_search": None,
        "app_status": {"nick_name": "New User"},
    }
    assert removed == "dummy" and remove_attributes["max-age"] == "0" and "domain" not in remove_attributes


def test_the_name_setting_is_read_through_cls():
    class Sub(FlaskToken):
        APP_HEADER_TOKEN_NAME = "my_app"

    resp = RecordingResponse()
    Sub.remove_app_header_token(resp)
    assert resp.calls[0][0] == ("my_app", "dummy")


def test_search_and_status_are_gone_before_a_later_step_fails():
    app_info = {"search": 1, "status": ["no", "items"], "m": 2}
    with pytest.raises(AttributeError):
        FlaskToken.set_app_header_token(RecordingResponse(), "demo", app_info, {})
    assert app_info == {"m": 2}


@pytest.mark.parametrize(
    "app_info, profile, error",
    [
        ({}, None, AttributeError),  # no get on the profile
        (None, {}, AttributeError),  # no pop on app_info
        ({"x": object()}, {}, TypeError),  # JSON cannot hold it
    ],
)
def test_errors_reach_the_caller(app_info, profile, error):
    resp = RecordingResponse()
    with pytest.raises(error):
        FlaskToken.set_app_header_token(resp, "demo", app_info, profile)
    assert resp.calls == []
