/*
 * Runs checked_input over a table of inputs and takes InputIds through seeding, claiming and
 * recording. Some rows break two rules at once; as a single error comes back, the one reported
 * pins the order of the checks. The id test then shows that a used id stays used within one
 * InputIds and is free in another.
 */
#include "dovek-app-server/live/input.h"

#include <gtest/gtest.h>

namespace dovek_app_server::live {
namespace {

namespace v1 = dovek_protocol::v1;

constexpr const char* kThread = "thread-1";
constexpr const char* kId = "0b7d3f5e-2a41-4c8e-9f10-6d2b8a7c5e34";

// The defaults give an admissible id and no attachments, so a row spells out just what it varies.
v1::TurnInput input(std::string text, size_t attachments = 0, std::string id = kId) {
  v1::TurnInput in;
  in.id = std::move(id);
  in.text = std::move(text);
  // The references are all alike, since the check counts attachments and does not compare them.
  for (size_t i = 0; i < attachments; ++i) in.attachments.push_back(v1::AttachmentImportRef{.import_id = "imp"});
  return in;
}

TEST(CheckedInputTest, ChecksInOrder) {
  struct Row {
    const char* name;
    std::optional<v1::TurnInput> in;
    const char* thread;
    std::optional<v1::ErrorCode> code;  // none: admitted
    const char* text;
  };
  const Row rows[] = {
      {"missing", std::nullopt, kThread, v1::ErrorCode::InvalidParams, "input is required"},
      {"blank", input(" \t\n"), kThread, v1::ErrorCode::InvalidParams, "input needs text or an attachment"},
      {"blank with attachment", input(" \t\n", 1), kThread, std::nullopt, ""},
      {"ten attachments", input("hi", 10), kThread, std::nullopt, ""},
      {"eleven before the thread", input("hi", 11), "other", v1::ErrorCode::Attachment,
       "A message can carry at most 10 attachments"},
      {"empty before the thread", input(""), "other", v1::ErrorCode::InvalidParams,
       "input needs text or an attachment"},
      {"other thread", input("hi"), "other", v1::ErrorCode::InvalidParams, "unknown thread_id"},
      {"upper case id", input("hi", 0, "0B7D3F5E-2A41-4C8E-9F10-6D2B8A7C5E34"), kThread, v1::ErrorCode::InvalidParams,
       "input id must be a canonical UUID"},
      {"no hyphens", input("hi", 0, "0b7d3f5e2a414c8e9f106d2b8a7c5e34"), kThread, v1::ErrorCode::InvalidParams,
       "input id must be a canonical UUID"},
      {"braces", input("hi", 0, "{0b7d3f5e-2a41-4c8e-9f10-6d2b8a7c5e34}"), kThread, v1::ErrorCode::InvalidParams,
       "input id must be a canonical UUID"},
      {"urn", input("hi", 0, "urn:uuid:0b7d3f5e-2a41-4c8e-9f10-6d2b8a7c5e34"), kThread, v1::ErrorCode::InvalidParams,
       "input id must be a canonical UUID"},
      {"plain", input("hi"), kThread, std::nullopt, ""},
  };
  for (const Row& row : rows) {
    auto r = checked_input(kThread, row.thread, row.in);
    // An admitted row ends here, because error() must not be read from a result that holds a
    // value.
    if (!row.code) {
      EXPECT_TRUE(r) << row.name;
      continue;
    }
    // ASSERT leaves the test on an unexpected success, before the error() calls below.
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().code, *row.code) << row.name;
    EXPECT_EQ(r.error().message, row.text) << row.name;
  }
}

TEST(InputIdsTest, AnIdIsClaimedOnceAndSeededIdsAreUsed) {
  // The seeded id is refused at its first claim, as if an earlier turn had used it.
  InputIds ids({"4f1c2d3e-0000-4000-8000-000000000001"});
  auto again = ids.claim("4f1c2d3e-0000-4000-8000-000000000001");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, v1::ErrorCode::Conflict);
  EXPECT_EQ(again.error().message, "input id has already been used in this session");
  EXPECT_TRUE(ids.claim(kId));
  EXPECT_FALSE(ids.claim(kId));
  // The server's own ids may meet one already recorded.
  ids.record(kId);
  EXPECT_TRUE(ids.contains(kId));
  // A second object has its own set, so kId can be claimed again there.
  InputIds other;
  EXPECT_TRUE(other.claim(kId));
}

}  // namespace
}  // namespace dovek_app_server::live
