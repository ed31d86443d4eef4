/*
 * Checks tagged_block against a table of replies, with and without a usable pair of tags.
 */
#include "dovek-runtime/cloud_tasks/result_envelope.h"

#include <gtest/gtest.h>

#include <string>

namespace dovek_runtime::cloud_tasks::result_envelope {
namespace {

TEST(TaggedBlockTest, TakesTheLastOpeningAloneOnItsLineAndTheNextClosing) {
  struct Case {
    std::string text;
    std::optional<std::string> block;
  } cases[] = {
      {"<p>\nplan\n</p>", "\nplan\n"},
      {"intro\n<p>\nold\n</p>\n<p>\nnew\n</p>\ntail", "\nnew\n"},
      {"say <p> inline\n<p>\nreal\n</p>", "\nreal\n"},
      {"<p>\nmentions </p> inline\n</p>\n</p>", "\nmentions </p> inline\n"},
      {"<p>x\nbody\n</p>", std::nullopt},  // the opening does not stand alone
      {"<p>\nbody\n</p> and more", std::nullopt},
      {"<p>\nnever closed", std::nullopt},
      {"no tags", std::nullopt},
      {"<p>\n</p>", "\n"},
  };
  // In the fourth reply the inline closing tag has a space before it and is passed over. The next
  // one fills its line and ends the block, so the last one is not reached.
  for (const auto& c : cases) {
    auto got = tagged_block(c.text, "<p>", "</p>");
    // The view is copied into a string so that it can be compared with the expected optional.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.block) << c.text;
  }
}

}  // namespace
}  // namespace dovek_runtime::cloud_tasks::result_envelope
