#include "dovek-remote/status.h"

#include <gtest/gtest.h>

#include "formats/record.h"

namespace dovek_remote::status {
namespace {

TEST(RelayStatusTest, SummaryAndSentenceOfEveryState) {
  const struct {
    RelayStatus status;
    const char* summary;
    const char* sentence;
  } cases[] = {
      {{Off{}}, "off", "Remote control is off."},
      {{Connecting{"Studio", std::nullopt}}, "connecting · Studio", "Remote control is connecting as \"Studio\"."},
      {{Connecting{"Studio", "  the relay hung up "}},
       "connecting · Studio",
       "Remote control is on as \"Studio\" but not connected: The relay hung up. It keeps trying."},
      {{Connected{"Studio"}},
       "on · Studio",
       "Remote control is on as \"Studio\". Your other devices can reach this machine."},
      {{Stopped{"Studio", "no luck!"}}, "stopped · Studio", "Remote control as \"Studio\" stopped: No luck!"},
      {{Stopped{"Studio", " \t "}}, "stopped · Studio", "Remote control as \"Studio\" stopped: ."},
      {{SignInNeeded{"Studio", "ßign in again?"}},
       "sign-in needed · Studio",
       "Remote control as \"Studio\" stopped: SSign in again?"},
      {{Removed{"Studio"}},
       "removed · Studio",
       "Remote control as \"Studio\" stopped: this machine was removed from your list."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.summary(), c.summary);
    EXPECT_EQ(c.status.sentence(), c.sentence);
  }
}

TEST(RelayStatusTest, RepliesWriteInTheirExactFormAndReadBack) {
  const struct {
    Reply reply;
    const char* text;
  } cases[] = {
      {RelayStatus{Off{}}, R"({"Ok":{"state":"off"}})"},
      {RelayStatus{Connecting{"a", std::nullopt}}, R"({"Ok":{"state":"connecting","name":"a","problem":null}})"},
      {RelayStatus{Connecting{"a", "p"}}, R"({"Ok":{"state":"connecting","name":"a","problem":"p"}})"},
      {RelayStatus{Connected{"a\"b"}}, R"({"Ok":{"state":"connected","name":"a\"b"}})"},
      {RelayStatus{Stopped{"a", "r"}}, R"({"Ok":{"state":"stopped","name":"a","reason":"r"}})"},
      {RelayStatus{SignInNeeded{"a", "r"}}, R"({"Ok":{"state":"sign_in_needed","name":"a","reason":"r"}})"},
      {RelayStatus{Removed{"a"}}, R"({"Ok":{"state":"removed","name":"a"}})"},
      {std::unexpected(std::string("no settings")), R"({"Err":"no settings"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_reply(c.reply), c.text);
    auto back = read_reply(std::string(" \r\n") + c.text + "\n\n");
    ASSERT_TRUE(back) << c.text << ": " << back.error();
    EXPECT_EQ(*back, c.reply) << c.text;
  }
}

TEST(RelayStatusTest, ReadingTakesTheStateAnywhereAndRefusesWhatIsNotAReply) {
  auto late = read_reply(R"({"Ok":{"name":"a","extra":1,"state":"connecting"}})");
  ASSERT_TRUE(late && *late);
  EXPECT_EQ(**late, (RelayStatus{Connecting{"a", std::nullopt}}));

  const char* refused[] = {
      R"("Ok")",
      R"({"Ok":{"state":"asleep","name":"a"}})",
      R"({"Ok":{"state":"off"},"Err":"x"})",
      R"({"Ok":{"state":"connected"}})",
      R"({"Ok":{"state":"stopped","name":"a"}})",
      R"({"Ok":{"state":"connected","name":"a","name":"b"}})",
      R"({"Err":5})",
      R"({"Ok":{"state":"off"}} x)",
      "",
  };
  for (const char* text : refused) EXPECT_FALSE(read_reply(text)) << text;
}

}  // namespace
}  // namespace dovek_remote::status
