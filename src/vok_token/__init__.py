"""Login state for Flask applications, kept in browser cookies.

Two layers: the native class ``vok_token.token.FlaskToken`` issues and reads the tokens and
header cookies, and the Flask extension ``vok_token.flask`` builds a current user,
``login_required``, implicit refresh and the request checks on its public methods::

    from vok_token.flask import TokenManager, current_user, login_required

``vok_token.hosts`` holds the rule for a plain ``host[:port]`` that both hold hosts to, and
``vok_token.demo`` is a portal and two applications on the extension.
"""

import logging
from typing import Final

__all__ = ["logger"]

#: The package's one logger, ``"vok_token"``: the Flask extension and the stores write every
#: message through it.
logger: Final = logging.getLogger("vok_token")
