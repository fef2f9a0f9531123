// Doc strings of FlaskToken and its methods, exactly as help() shows them. They are the
// class's own text and are kept verbatim, its spelling and wording included: callers and
// tools compare them.
#pragma once

namespace vok::docs {

// Becomes the class's __doc__ in build_flask_token. In a raw literal the line breaks and leading
// spaces belong to the value, the closing indentation included, so re-indenting this source
// changes what help() shows.
inline constexpr const char* flask_token = R"(JWT management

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
    )";

// Attached to the method through the table in flask_token.cpp, which gives the same parameters in
// the same order after `cls`. The methods without a constant here pass no_doc and have None as
// their __doc__.
inline constexpr const char* set_root_header_token = R"(Set Root Header token

        Args:
            resp:
            user_info:
        )";

// The literal ends at a closing parenthesis directly followed by a double quote; text added to any
// of these strings must not contain that pair.
inline constexpr const char* parse_token = R"(Parse token and get payload

        Args:
            token: token contents

        Returns:
            token payload or {} if Token is wrong
        )";

// The minutes in the notes are text and set nothing: the class's lifetimes are the values that
// store_settings puts in its namespace. The method table gives the argument a default of None,
// which the text does not mention but inspect.signature() shows.
inline constexpr const char* parse_access_token = R"(Get information of access token

        Args:
            access_token (str): Access Token

        Returns:
            arg0 (str): Username
            arg1 (list): User ACL : example [[domain/*, read], [user/*, *]]
            arg2 (dict): User profile
            arg3 (dict): Token related information

        Notes:
            Expire in cookie in 15 minutes while 20 minutes in the payload.
        )";

// The method table gives refresh_token a default of None, so the method can be called with no
// argument.
inline constexpr const char* parse_refresh_token = R"(Get the information of refresh token

        Args:
            refresh_token (str): Refresh Token

        Returns:
            arg1 (str): Username
            arg2 (dict): Token information

        )";

// As with the refresh token, the argument may be left out and is then None.
inline constexpr const char* parse_refresh_signal = R"(Parse the information of a refresh Signal

        Args:
            refresh_signal (str): Refresh Signal

        Returns:
            arg1 (str): Username
            arg2 (dict): Token information

        )";

// The table gives confirm_token no default, so a call without it raises TypeError before the body
// runs.
inline constexpr const char* parse_confirm_token = R"(Parse the information of a confirmation token

        Args:
            confirm_token (str): Refresh Signal

        Returns:
            arg1 (str): Username
            arg2 (dict): Token information

        Notes:
            Expire in cookie in 15 minutes while 20 minutes in the payload.
        )";

// login_token is required too. The result described here has one value more than that of the
// confirmation token, the hashed password.
inline constexpr const char* parse_login_token = R"(Parse the information of a password reset token

        Args:
            login_token (str): Refresh Signal

        Returns:
            arg1 (str): Username
            arg1 (str): Hashed Password
            arg3 (dict): Token information

        Notes:
            Expire in cookie in 15 minutes while 20 minutes in the payload.
        )";

// The arguments stand in the order of the method table, so they also describe a positional call.
// `cls` is left out because the classmethod wrapper supplies it.
inline constexpr const char* generate_access_token = R"(Generate an Access Token:

        Args:
            user_id (str): token user id
            user_acl (Acl): User ACL
            user_profile (dict): attached user profile (permission + profile)
            token_info (dict): token related information
        )";

// Takes no ACL and no profile, unlike the access token, in line with the narrow scope that the
// class text describes.
inline constexpr const char* generate_refresh_token = R"(Generate a refresh Token:

        Args:
            user_id (str): token user id
            token_info (dict): token related information
        )";

// Has the same parameters as the refresh token's generator; the table shares the Param constants
// between them.
inline constexpr const char* generate_refresh_signal = R"(Generate a refresh Signal:

        Args:
            user_id (str): token user id
            token_info (dict): token related information
        )";

inline constexpr const char* generate_confirm_token = R"(Generate a confirmation token:

        Args:
            user_id (str): token user id
            token_info (dict): token related information
        )";

// Adds hashed_passwd between the two arguments that the other short generators take, so a
// positional call must keep this order.
inline constexpr const char* generate_login_token = R"(Generate a password reset Token:

        Args:
            user_id (str): token user id
            hashed_passwd (str): sha256 of hashed password (hash on hash)
            token_info (dict): token related information
        )";

// The arguments of generate_access_token with the response in front. The :obj: role is
// documentation markup, which help() shows as it stands.
inline constexpr const char* set_access_token = R"(Set Access Token:

        Args:
            resp (:obj:`Response`): A http response which the cookies should be attached to
            user_id (str): token user id
            user_acl (Acl): User ACL
            user_profile (dict): attached user profile (permission + profile)
            token_info (dict): token related information
        )";

// One method covers both the token and its signal, so the arguments are given once.
inline constexpr const char* set_refresh_token = R"(Set Refresh Token ans Refresh Signal

        Args:
            resp (:obj:`Response`): A http response which the cookies should be attached to
            user_id (str): token user id
            token_info (dict): token related information
        )";

}  // namespace vok::docs
