/*
 * Supplies a fixed login for tests, stores it as auth.json under a state root, and spells out the
 * JSON text that a login file is expected to hold.
 */
#include "testing/signed_in.h"

#include <fstream>
#include <utility>

namespace dovek_testing {

dovek_auth::token::StoredToken test_login(std::string issuer) {
  return dovek_auth::token::StoredToken{.access_token = "access-1",
                                        .refresh_token = "refresh-1",
                                        .expires_at = {.secs_since_epoch = 4102444800, .nanos_since_epoch = 0},
                                        .issuer = std::move(issuer),
                                        .audience = "agent-api",
                                        .email = "u@example.com",
                                        .subject = "user-1"};
}

std::filesystem::path auth_file(const std::filesystem::path& state_root) { return state_root / "auth.json"; }

void write_login(const std::filesystem::path& state_root, const dovek_auth::token::StoredToken& login) {
  namespace fs = std::filesystem;
  fs::create_directories(state_root);
  // `replace` sets the mode to exactly 0700, also when the directory existed with wider
  // permissions.
  fs::permissions(state_root, fs::perms::owner_all, fs::perm_options::replace);
  // The temporary stream is closed at the end of this statement, so the content is written before
  // the file's mode is narrowed to 0600.
  std::ofstream(auth_file(state_root), std::ios::trunc) << dovek_auth::token::encode(login);
  fs::permissions(auth_file(state_root), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

// Written out by hand instead of through encode, so a comparison also pins the layout and field
// order. The issuer and both tokens go in unescaped and must hold nothing that JSON would escape.
std::string expected_login_file(const dovek_auth::token::StoredToken& login, const std::string& issuer,
                                const std::string& access, const std::string& refresh) {
  return "{\n  \"access_token\": \"" + access + "\",\n  \"refresh_token\": \"" + refresh +
         "\",\n  \"expires_at\": {\n    \"secs_since_epoch\": " + std::to_string(login.expires_at.secs_since_epoch) +
         ",\n    \"nanos_since_epoch\": " + std::to_string(login.expires_at.nanos_since_epoch) +
         "\n  },\n  \"issuer\": \"" + issuer +
         "\",\n  \"audience\": \"velmora-api\",\n  \"email\": \"user@example.com\",\n  \"subject\": \"user-1\"\n}";
}

}  // namespace dovek_testing
