// libFuzzer target for the issuer's answers as the sign-in reads them: a token answer, an error
// answer, a device authorisation, the userinfo claims, and the stored login file. Any body must
// read or fail cleanly; a login made from a token answer, or read from the file, must write and
// read back to the same login and the same bytes.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "dovek-auth/device.h"
#include "dovek-auth/oauth.h"
#include "dovek-auth/token.h"
#include "formats/record.h"
#include "log/log.h"

namespace dovek_auth {

namespace {

class Silent : public dovek_log::Backend {
 public:
  bool enabled(dovek_log::Level, std::string_view) const override { return false; }
  void write(dovek_log::Level, std::string_view, std::string_view, std::initializer_list<dovek_log::Field>) override {}
};

void check_stored(const token::StoredToken& login) {
  const std::string file = token::encode(login);
  auto again = token::decode(file);
  if (!again || !(*again == login) || token::encode(*again) != file) std::abort();
}

}  // namespace

}  // namespace dovek_auth

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dovek_log::install(std::make_shared<dovek_auth::Silent>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace auth = dovek_auth;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto answer = dovek_formats::from_json<auth::oauth::TokenResponse>(body)) {
    const auto config = auth::oauth::OAuthConfig::for_main_account("https://issuer.test/", "aud");
    if (auto login = auth::oauth::stored_token_from_response(config, *answer, auth::AuthError::not_logged_in()))
      auth::check_stored(*login);
  }
  (void)dovek_formats::from_json<auth::oauth::OAuthErrorResponse>(body);
  (void)dovek_formats::from_json<auth::device::DeviceAuthResponse>(body);
  (void)auth::device::describe_error_body(body, "client");
  (void)auth::device::classify_poll_error(400, body, "client");
  if (auto claims = dovek_formats::json::parse(body)) {
    auth::token::StoredToken login{.access_token = "a"};
    auth::oauth::apply_userinfo_result(login, auth::oauth::identity_from_userinfo_claims(*claims));
    auth::check_stored(login);
  }
  if (auto login = auth::token::decode(body)) auth::check_stored(*login);
  return 0;
}
