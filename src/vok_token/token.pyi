# Type information for the native module vok_token.token.
#
# Response parameters take any Werkzeug response (Flask's included): the methods only call its
# set_cookie. The header-token readers return the decoded JSON value of a cookie that anyone
# can write, so they are typed Any; a cookie written by this module decodes to a dict shaped
# like RootHeaderSettings or AppHeaderSettings below.
from typing import Any, ClassVar, TypedDict, TypeVar

from vok_engine import Acl
from werkzeug.sansio.response import Response

_R = TypeVar("_R", bound=Response)

class MenuItem(TypedDict):
    url: str
    title: str

class RootHeaderSettings(TypedDict):
    login: bool
    root_menu: dict[str, MenuItem]
    root_search: None
    root_status: dict[str, Any]

class AppHeaderSettings(TypedDict):
    app_name: str
    app_menu: dict[str, Any]
    app_search: Any
    app_status: dict[str, Any]

class FlaskToken:
    keys: ClassVar[list[str | bytes]]
    ACCESS_TOKEN_LIFETIME: ClassVar[int]
    REFRESH_TOKEN_LIFETIME: ClassVar[int]
    CONFIRM_TOKEN_LIFETIME: ClassVar[int]
    LOGIN_TOKEN_LIFETIME: ClassVar[int]
    ROOT_HEADER_TOKEN_NAME: ClassVar[str]
    APP_HEADER_TOKEN_NAME: ClassVar[str]
    REFRESH_TOKEN_NAME: ClassVar[str]
    REFRESH_SIGNAL_NAME: ClassVar[str]
    ACCESS_TOKEN_NAME: ClassVar[str]
    CONFIRM_TOKEN_NAME: ClassVar[str]
    LOGIN_TOKEN_NAME: ClassVar[str]
    ISSUER_ID: ClassVar[str]
    ACCESS_TOKEN_PATH: ClassVar[str]
    REFRESH_TOKEN_PATH: ClassVar[str]
    @classmethod
    def get_origin_fqdn(cls) -> str: ...
    @classmethod
    def get_root_domain(cls) -> str: ...
    @classmethod
    def _parse_header_token(cls, token_name: str, header_token: str = "") -> Any: ...
    @classmethod
    def set_app_header_token(
        cls, resp: Response, app_name: str, app_info: dict[str, Any], app_profile: dict[str, Any]
    ) -> None: ...
    @classmethod
    def remove_app_header_token(cls, resp: Response) -> None: ...
    @classmethod
    def get_app_header_token(cls, header_token: str = "") -> Any: ...
    @classmethod
    def _set_root_header_token(cls, resp: Response, token_value: str) -> None: ...
    @classmethod
    def set_root_header_token(cls, resp: Response, user_info: dict[str, Any]) -> None: ...
    @classmethod
    def remove_root_header_token(cls, resp: Response) -> None: ...
    @classmethod
    def active_root_header_token(cls, resp: Response) -> None: ...
    @classmethod
    def get_root_header_token(cls, header_token: str = "") -> Any: ...
    @classmethod
    def parse_token(cls, token: str) -> dict[str, Any]: ...
    @classmethod
    def parse_access_token(
        cls, access_token: str | None = None
    ) -> tuple[str, Acl | list[Any], dict[str, Any], dict[str, Any]]: ...
    @classmethod
    def parse_refresh_token(cls, refresh_token: str | None = None) -> tuple[str, dict[str, Any]]: ...
    @classmethod
    def parse_refresh_signal(cls, refresh_signal: str | None = None) -> tuple[str, dict[str, Any]]: ...
    @classmethod
    def parse_confirm_token(cls, confirm_token: str | None) -> tuple[str, dict[str, Any]]: ...
    @classmethod
    def parse_login_token(cls, login_token: str | None) -> tuple[str, str, dict[str, Any]]: ...
    @classmethod
    def generate_access_token(
        cls, user_id: str, user_acl: Acl, user_profile: dict[str, Any], token_info: dict[str, Any]
    ) -> str: ...
    @classmethod
    def generate_refresh_token(cls, user_id: str, token_info: dict[str, Any]) -> str: ...
    @classmethod
    def generate_refresh_signal(cls, user_id: str, token_info: dict[str, Any]) -> str: ...
    @classmethod
    def generate_confirm_token(cls, user_id: str, token_info: dict[str, Any]) -> str: ...
    @classmethod
    def generate_login_token(cls, user_id: str, hashed_passwd: str, token_info: dict[str, Any]) -> str: ...
    @classmethod
    def set_access_token(
        cls, resp: _R, user_id: str, user_acl: Acl, user_profile: dict[str, Any], token_info: dict[str, Any]
    ) -> _R: ...
    @classmethod
    def set_refresh_token(cls, resp: _R, user_id: str, token_info: dict[str, Any]) -> _R: ...
    @classmethod
    def remove_all_tokens(cls, resp: _R) -> _R: ...
