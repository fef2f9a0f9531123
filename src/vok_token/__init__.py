"""Login state for Flask applications, kept in browser cookies.

The work is done by the native module ``vok_token.token``::

    from vok_token.token import FlaskToken
"""
