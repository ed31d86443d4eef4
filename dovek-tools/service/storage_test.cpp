/*
 * Pins down which storage roots, identifiers and token claims are accepted, mostly by pairing an
 * accepted form with near misses. Tokens are assembled from readable JSON claims, so each
 * expectation can be checked against the text beside it.
 */
#include "dovek-tools/service/storage.h"

#include "formats/base64.h"

#include <gtest/gtest.h>

namespace dovek_tools::storage {
namespace {

std::string b64url(std::string_view in) { return dovek_formats::encode_base64url(in); }

TEST(Storage, ServiceRootsAreBareHttpsOrLoopbackOrigins) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"https://images.example.com", true},
      {"https://images.example.com/", true},
      {"https://images.example.com:8443/", true},
      {"https://images.example.com/v1", false},
      {"https://images.example.com/?", false},
      {"https://images.example.com/#x", false},
      {"https://u@images.example.com/", false},
      {"http://127.0.0.1:9000/", true},
      {"http://127.4.5.6/", true},
      {"http://[::1]:8080/", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://[::2]/", false},
      {"http://128.0.0.1/", false},
      {"http://localhost/", false},
      {"http://example.com/", false},
      {"ftp://example.com/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(service_root(c.text).has_value(), c.ok) << c.text;
}

TEST(Storage, CanonicalIdsAreLowerCaseHyphenated) {
  EXPECT_TRUE(is_canonical_id("0f8fad5b-d9cb-469f-a165-70867728950e"));
  // Upper case, missing hyphens, braces, the urn prefix and the empty string are each refused.
  for (const char* no : {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5bd9cb469fa16570867728950e",
                         "{0f8fad5b-d9cb-469f-a165-70867728950e}", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", ""})
    EXPECT_FALSE(is_canonical_id(no)) << no;
}

TEST(Storage, OrganizationComesFromTheTokensMemberships) {
  // The first and last pieces are placeholders, since just the middle one is decoded.
  auto token = [](std::string claims) { return "h." + b64url(claims) + ".sig"; };
  std::string listed =
      R"({"ext":{"default_org_id":"org-a","memberships":[{"org_id":"org-a","role":"member"},{"org_id":"org-b","role":"owner"},{"org_id":"org-c","role":"viewer"}]}})";
  EXPECT_EQ(selected_organization(token(listed), std::nullopt), "org-a");
  EXPECT_EQ(selected_organization(token(listed), "org-b"), "org-b");
  // org-c is listed, but the role "viewer" is not enough.
  EXPECT_EQ(selected_organization(token(listed), "org-c"), std::nullopt);
  // Without a default or a requested organization nothing is chosen, even when there is a single
  // membership.
  EXPECT_EQ(
      selected_organization(token(R"({"ext":{"memberships":[{"org_id":"org-a","role":"member"}]}})"), std::nullopt),
      std::nullopt);
  EXPECT_EQ(selected_organization("h." + b64url(listed), std::nullopt), "org-a");  // two pieces
  // Padding is refused by the base64url decoder.
  EXPECT_EQ(selected_organization("h." + b64url(listed) + "=", std::nullopt), std::nullopt);
  EXPECT_EQ(selected_organization("no-dots", std::nullopt), std::nullopt);
  // Valid JSON, but not an object.
  EXPECT_EQ(selected_organization(token("[1]"), std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace dovek_tools::storage
