/*
 * Tests when a session gets an image backend and which identity its requests carry. Scripted or
 * refusing providers stand in for sign-in, and tokens are built locally with known organization
 * claims. The fixture runs the asynchronous lookup to its end on a small runtime, so the tests
 * read results synchronously.
 */
#include "dovek-runtime/images.h"

#include <gtest/gtest.h>

#include "async/race.h"
#include "async/runtime.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-runtime/credentials_testing.h"
#include "formats/base64.h"

namespace dovek_runtime::images {
namespace {

namespace image_gen = dovek_tools::image_gen;
using test_support::ScriptedCredentials;

// Both a refused credential and a failed organization choice must give this same message, so the
// tests compare against one constant.
constexpr std::string_view kUnavailable =
    "Image credentials or organization are unavailable; sign in and select an organization";
// The organization the test tokens name as their default, expected when nothing is configured.
constexpr std::string_view kOrgA = "0f8fad5b-d9cb-469f-a165-70867728950e";
// A second membership that is not the default, so getting it back proves that the configured
// choice was used.
constexpr std::string_view kOrgB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

std::string b64url(std::string_view in) { return dovek_formats::encode_base64url(in); }

// A token whose claims list organization A (the default) and B.
std::string member_token(std::string_view tag) {
  // The tag makes tokens with the same memberships differ, so a test can tell which one came back.
  // It is pasted into the JSON unescaped and must not contain quotes or backslashes.
  std::string claims = R"({"ext":{"default_org_id":")" + std::string(kOrgA) + R"(","memberships":[{"org_id":")" +
                       std::string(kOrgA) + R"(","role":"member"},{"org_id":")" + std::string(kOrgB) +
                       R"(","role":"owner"}]},"tag":")" + std::string(tag) + R"("})";
  // Has the three dot-separated parts of a JWT, but only the middle one carries data; "h" and
  // "sig" merely fill their places.
  return "h." + b64url(claims) + ".sig";
}

// A provider whose credential requests all fail, for the path where no token is ever obtained.
class RefusingCredentials final : public credentials::CredentialProvider {
 public:
  [[nodiscard]] dovek_async::Async<std::expected<credentials::AccessCredential, Error>> credential(
      std::optional<std::string>) const override {
    // The text "signed out" must not show up in the image error, which lets the test see that the
    // cause is dropped.
    co_return std::unexpected(Error::credential_provider("signed out"));
  }
  [[nodiscard]] dovek_async::Async<std::expected<void, Error>> drain() const override {
    co_return std::expected<void, Error>();
  }
  std::optional<std::string> signed_in_account() const override { return std::nullopt; }
};

class ImagesTest : public ::testing::Test {
 protected:
  // Blocks until the lookup has finished and stored its result in out, which is why out can be
  // dereferenced afterwards. The blocking also makes it fine to pass a temporary ImageCredentials:
  // it lives until the call returns, longer than the coroutine that uses it.
  [[nodiscard]] std::expected<image_gen::ImageIdentity, image_gen::Error> get(
      const image_gen::Credentials& creds, std::optional<std::string> stale = std::nullopt) {
    std::optional<std::expected<image_gen::ImageIdentity, image_gen::Error>> out;
    dovek_async::block_on(rt_.executor(), dovek_async::into(creds.get(std::move(stale)), out));
    return std::move(*out);
  }

  dovek_config::paths::Paths paths_ = dovek_config::paths::Paths::from_root("/state/root").value();
  dovek_async::Runtime rt_{1, 1};
};

// Starts from a row with everything set and removes one requirement at a time, so a refusal can be
// put down to that single input. The blank row shows that only a truly empty URL counts as
// missing: " " is accepted.
TEST_F(ImagesTest, BackendOnlyForASignedInSessionWithAWorkspaceAndBothServices) {
  auto provider = std::make_shared<ScriptedCredentials>("acct");
  struct Case {
    const char* name;
    bool with_provider;
    const char* image_url;
    const char* storage_url;
    const char* workspace;
    bool built;
  } cases[] = {
      {"everything set", true, "https://images.example", "https://storage.example", "/w", true},
      {"signed out", false, "https://images.example", "https://storage.example", "/w", false},
      {"empty image URL", true, "", "https://storage.example", "/w", false},
      {"empty Storage URL", true, "https://images.example", "", "/w", false},
      {"empty workspace", true, "https://images.example", "https://storage.example", "", false},
      {"blank URLs are not trimmed", true, " ", " ", "/w", true},
  };
  for (const auto& c : cases) {
    dovek_config::Config config;
    config.development.image_api_url = c.image_url;
    config.development.storage_api_url = c.storage_url;
    // The service is local to the loop body, so a backend built in one row has released its share
    // of the provider before the next row counts owners.
    auto service = backend(paths_, config, c.with_provider ? provider : nullptr, c.workspace);
    ASSERT_EQ(service != nullptr, c.built) << c.name;
    if (!service) {
      // A refusal releases the provider at once.
      EXPECT_EQ(provider.use_count(), 1) << c.name;
      continue;
    }
    EXPECT_EQ(service->endpoint, c.image_url) << c.name;
    EXPECT_EQ(service->storage, c.storage_url) << c.name;
    EXPECT_EQ(service->root, std::filesystem::path("/state/root/image-operations")) << c.name;
    ASSERT_NE(service->credentials, nullptr) << c.name;
  }
  // Each workspace derives its operation ids in a namespace of its own.
  dovek_config::Config config;
  config.development.image_api_url = "https://images.example";
  config.development.storage_api_url = "https://storage.example";
  // The first two calls have equal inputs and must agree on the namespace; the third changes only
  // the workspace and must differ.
  auto w = backend(paths_, config, provider, "/w"), again = backend(paths_, config, provider, "/w"),
       other = backend(paths_, config, provider, "/other");
  EXPECT_EQ(w->operation_namespace, again->operation_namespace);
  EXPECT_NE(w->operation_namespace, other->operation_namespace);
  // A namespace left at its default value would pass the equality check above, so that value is
  // ruled out separately.
  EXPECT_NE(w->operation_namespace, dovek_formats::Uuid());
}

TEST_F(ImagesTest, BackendTakesTheConfiguredOrganization) {
  auto provider = std::make_shared<ScriptedCredentials>("acct");
  dovek_config::Config config;
  // Both URLs keep the defaults of Config, so this test relies on those being non-empty; backend
  // would otherwise return null.
  auto without = backend(paths_, config, provider, "/w");
  // The downcast holds because backend passes make_backend an ImageCredentials.
  EXPECT_EQ(static_cast<const ImageCredentials&>(*without->credentials).organization(), std::nullopt);
  config.integrations.emplace().organization = std::string(kOrgB);
  auto with = backend(paths_, config, provider, "/w");
  EXPECT_EQ(static_cast<const ImageCredentials&>(*with->credentials).organization(), kOrgB);
}

TEST_F(ImagesTest, IdentityIsTheAccountTheChosenOrganizationAndTheToken) {
  auto provider = std::make_shared<ScriptedCredentials>("acct");
  // Scripted credentials are handed out in order: the first lookup gets token "1" and the second
  // gets token "2".
  provider->push(member_token("1"), "acct");
  provider->push(member_token("2"), "acct");
  auto identity = get(ImageCredentials(std::nullopt, provider));
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ(identity->account, "acct");
  EXPECT_EQ(identity->organization, kOrgA);
  EXPECT_EQ(identity->token, member_token("1"));
  // A configured organization listed in the token wins over the default.
  identity = get(ImageCredentials(std::string(kOrgB), provider));
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ(identity->organization, kOrgB);
}

TEST_F(ImagesTest, TheRejectedTokenReachesTheProviderAsStale) {
  auto provider = std::make_shared<ScriptedCredentials>("acct");
  provider->push(member_token("fresh"), "acct");
  // The second argument plays the token a service has rejected. It must arrive at the provider
  // unchanged, and the identity must carry the replacement.
  auto identity = get(ImageCredentials(std::nullopt, provider), member_token("old"));
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ(identity->token, member_token("fresh"));
  ASSERT_EQ(provider->requests().size(), 1u);
  EXPECT_EQ(provider->requests()[0], member_token("old"));
}

TEST_F(ImagesTest, NoCredentialOrNoOrganizationIsTheOneSignInError) {
  auto refusing = std::make_shared<RefusingCredentials>();
  auto failed = get(ImageCredentials(std::nullopt, refusing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), kUnavailable);

  // The configured organization is not among the token's memberships.
  auto provider = std::make_shared<ScriptedCredentials>("acct");
  // The token itself is well formed and lists A and B, so the failure comes from the configured id
  // alone and not from a fallback to the default.
  provider->push(member_token("1"), "acct");
  failed = get(ImageCredentials(std::string("11111111-2222-4333-8444-555555555555"), provider));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), kUnavailable);

  // A token that is not a JWT at all.
  provider->push("opaque", "acct");
  failed = get(ImageCredentials(std::nullopt, provider));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), kUnavailable);
}

}  // namespace
}  // namespace dovek_runtime::images
