#pragma once

// The stored login that signed-in tests start from: the program's own token file under a state
// root, for one fixed account, valid far ahead.

#include <filesystem>
#include <string>

#include "dovek-auth/token.h"

namespace dovek_testing {

// The account's login as issued by `issuer`, valid until 2100. A test changes the fields it is
// about (the subject, the expiry) and writes it with `write_login`.
dovek_auth::token::StoredToken test_login(std::string issuer = "https://issuer.example");

// Where the program keeps the login of `state_root`.
std::filesystem::path auth_file(const std::filesystem::path& state_root);

// Writes `login` to `state_root`/auth.json, owner-only as the program writes it, in a state root
// that is made owner-only too.
void write_login(const std::filesystem::path& state_root, const dovek_auth::token::StoredToken& login = test_login());

// The token file's exact bytes after the fake issuer signed in its user ("user-1",
// "user@example.com") with `access` and `refresh`, at `login`'s expiry.
std::string expected_login_file(const dovek_auth::token::StoredToken& login, const std::string& issuer,
                                const std::string& access, const std::string& refresh);

}  // namespace dovek_testing
