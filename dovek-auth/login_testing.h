#pragma once

// A stored login that the tests and test programs of the chat start from: valid far ahead, for a
// fixed account, written as the program's own token file.

#include <filesystem>
#include <fstream>

#include "dovek-auth/token.h"

namespace dovek_auth::testing_login {

inline token::StoredToken signed_in_token() {
  return token::StoredToken{.access_token = "access",
                            .refresh_token = "refresh",
                            .expires_at = {.secs_since_epoch = 4102444800, .nanos_since_epoch = 0},
                            .issuer = "https://issuer.example",
                            .audience = "velmora",
                            .email = "dev@example.com",
                            .subject = "dev-1"};
}

// `state_root`/auth.json, owner-only like the real one.
inline void write_login(const std::filesystem::path& state_root) {
  std::filesystem::create_directories(state_root);
  std::filesystem::permissions(state_root, std::filesystem::perms::owner_all);
  std::ofstream(state_root / "auth.json") << token::encode(signed_in_token());
  std::filesystem::permissions(state_root / "auth.json",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace dovek_auth::testing_login
