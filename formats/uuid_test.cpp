#include "formats/uuid.h"

#include "formats/uuid_v5.h"

#include <gtest/gtest.h>

#include <set>

namespace dovek_formats {
namespace {

TEST(Uuid, V4IsRandomWithVersionAndVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto u = Uuid::v4();
    ASSERT_TRUE(u.has_value()) << u.error().message;
    std::string s = u->to_string();
    ASSERT_EQ(s.size(), 36u);
    EXPECT_EQ(s[14], '4') << s;
    EXPECT_NE(std::string_view("89ab").find(s[19]), std::string_view::npos) << s;
    EXPECT_TRUE(is_canonical_uuid(s)) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, V5IsTheNameBasedIdentifier) {
  auto dns = Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_TRUE(dns);
  EXPECT_EQ(uuid_v5(*dns, "python.org").to_string(), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
}

TEST(Uuid, ParseForms) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const char* text : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto u = Uuid::parse(text);
    ASSERT_TRUE(u.has_value()) << text;
    EXPECT_EQ(u->to_string(), canonical) << text;
  }
}

TEST(Uuid, ParseRefuses) {
  for (const char* text : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044-10b1-426f-9247_bb680e5fe0c8",
                           "67e55044-10b1-426f-9247-bb680e5fe0cg", "67e55044+10b1-426f-9247-bb680e5fe0c8",
                           "{67e5504410b1426f9247bb680e5fe0c8}", "67e55044-10b1-426f-9247-bb680e5fe0c8 "}) {
    EXPECT_FALSE(Uuid::parse(text).has_value()) << text;
  }
}

TEST(Uuid, CanonicalFormIsLowerHyphenatedOnly) {
  EXPECT_TRUE(is_canonical_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8"));
  EXPECT_FALSE(is_canonical_uuid("67E55044-10B1-426F-9247-BB680E5FE0C8"));
  EXPECT_FALSE(is_canonical_uuid("67e5504410b1426f9247bb680e5fe0c8"));
  EXPECT_FALSE(is_canonical_uuid("{67e55044-10b1-426f-9247-bb680e5fe0c8}"));
}

}  // namespace
}  // namespace dovek_formats
