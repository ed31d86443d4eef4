#pragma once

// Secrets taken out of texts before they are shown or kept: URLs, bearer and basic credentials,
// values of secret-looking keys, JSON Web Tokens and well-known token shapes. Pure functions
// that look at the shape of a text only; they never fail and never log.

#include <string>
#include <string_view>

namespace dovek_config::redaction {

// The replacement of a value, token or JSON Web Token inside free text.
inline constexpr std::string_view kRedactedValue = "<redacted>";
// The replacement of a part of a URL.
inline constexpr std::string_view kRedactedUrlPart = "redacted";

// The URL with its user name, password, query values and fragment replaced; a text that is not
// a URL gets only its bearer tokens replaced.
std::string redact_url(std::string_view text);
std::string redact_value(std::string_view text);
// NAME=<redacted> for a secret-looking name, else NAME=redact_value(value).
std::string redact_env_pair(std::string_view name, std::string_view value);
// The upper-cased name contains TOKEN, KEY, AUTH, SECRET, PASSWORD, ... anywhere.
bool is_secret_key_name(std::string_view name);
// "bearer <token>" in any letter case becomes "Bearer <redacted>".
std::string redact_authorization(std::string_view text);
bool contains_likely_secret(std::string_view text);
std::string redact_jwts(std::string_view text);

}  // namespace dovek_config::redaction
