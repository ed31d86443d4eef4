#pragma once

// The stored login: the one credential record of the signed-in user, and its account id.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "dovek-auth/error.h"
#include "formats/codec_fwd.h"

namespace dovek_auth::token {

// A point in time as seconds and nanoseconds since the Unix epoch.
struct Expiry {
  uint64_t secs_since_epoch = 0;
  uint32_t nanos_since_epoch = 0;

  friend bool operator==(const Expiry&, const Expiry&) = default;
  friend auto operator<=>(const Expiry&, const Expiry&) = default;
};

struct StoredToken {
  std::string access_token;
  std::optional<std::string> refresh_token;
  Expiry expires_at;
  std::string issuer;
  std::string audience;
  std::optional<std::string> email;
  std::optional<std::string> subject;

  friend bool operator==(const StoredToken&, const StoredToken&) = default;

  // The issuer, a line feed and the subject; none without a subject.
  std::optional<std::string> account_id() const;
  // The access token when this login belongs to `account_id`.
  [[nodiscard]] std::expected<std::string, AuthError> access_token_for_account(const std::string& account_id) &&;
};

// The file's exact bytes: indented by two spaces, every key written, no final line feed.
std::string encode(const StoredToken& token);
// Reads the file's text; a key twice, a missing required key, a wrong type or trailing text fail.
[[nodiscard]] std::expected<StoredToken, AuthError> decode(std::string_view text);

// The active storage's record, none when nobody is signed in. A file that does not parse as a
// login (written by another version, cut short, emptied) is only a cache of a sign-in: it is
// removed with a warning and nobody is signed in. Other read failures are returned and the file
// stays.
[[nodiscard]] std::expected<std::optional<StoredToken>, AuthError> load();
[[nodiscard]] std::expected<std::string, AuthError> current_account_id();

// The current wall-clock time.
Expiry now();

}  // namespace dovek_auth::token

DOVEK_DECLARE_CODEC(dovek_auth::token::Expiry);
DOVEK_DECLARE_CODEC(dovek_auth::token::StoredToken);
