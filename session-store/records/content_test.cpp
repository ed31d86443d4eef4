/*
 * Checks reasoning parts and blocks along two reading paths. The first three tests read JSON text
 * through record_testing, covering exact round trips, looser inputs with the form they are written
 * back in, and error texts. The last test parses the text to a JSON value first and reads from
 * that through value_read. The paths differ on purpose in places: a repeated key or a numeric tag
 * gives another result on each, so a change to the codecs has to be checked against both tables.
 */
#include "session-store/records/content.h"

#include <gtest/gtest.h>

#include "session-store/records/record_testing.h"

namespace dovek_session_store::content {
namespace {

TEST(ReasoningTest, PartsRoundTrip) {
  // Each input is already in the form the writer gives, with "type" first. That is why
  // preceding_calls is spelled out although it is 0, and why the text part without a signature has
  // no such key.
  for (std::string_view text : {
           R"({"type":"text_signature","start_byte":1,"end_byte":2,"preceding_calls":0,"signature":"s"})",
           R"({"type":"tool_signature","id":"i","signature":"s"})",
           R"({"type":"text","text":"t"})",
           R"({"type":"text","text":"t","signature":"s"})",
           R"({"type":"encrypted","data":"d"})",
           R"({"type":"summary","text":"t"})",
           R"({"type":"redacted","data":"d"})",
       }) {
    record_testing::expect_data_round_trip<ReasoningPart>(text);
  }
  // An empty block still writes its content as [], while the absent id leaves no key behind.
  record_testing::expect_data_round_trip<ReasoningMeta>(R"({"content":[]})");
  record_testing::expect_data_round_trip<ReasoningMeta>(R"({"id":"b","content":[{"type":"summary","text":"x"}]})");
}

TEST(ReasoningTest, LenientReadings) {
  // Pairs of input and rewritten form. The tag may come last, and the index 2 selects text. In an
  // array the tag takes the first place and the fields follow, so in ["text_signature",1,2,3,"s"]
  // the 3 becomes preceding_calls. The text part may end before its optional signature.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // input → what it is written back as
      {R"({"text":"t","signature":null,"type":"text"})", R"({"type":"text","text":"t"})"},
      {R"({"type":"text_signature","start_byte":1,"end_byte":2,"signature":"s"})",
       R"({"type":"text_signature","start_byte":1,"end_byte":2,"preceding_calls":0,"signature":"s"})"},
      {R"({"type":"summary","text":"t","extra":5,"data":"x"})", R"({"type":"summary","text":"t"})"},
      {R"({"type":2,"text":"t"})", R"({"type":"text","text":"t"})"},
      {R"(["text","t"])", R"({"type":"text","text":"t"})"},
      {R"(["text_signature",1,2,3,"s"])",
       R"({"type":"text_signature","start_byte":1,"end_byte":2,"preceding_calls":3,"signature":"s"})"},
  };
  for (const auto& [input, written] : cases) {
    auto part = record_testing::read_data<ReasoningPart>(input);
    // Stops the test on a failed read, since *part below has no value to give then.
    ASSERT_TRUE(part.has_value()) << input << ": " << part.error().to_string();
    EXPECT_EQ(dovek_formats::to_json(*part), written);
  }
  auto block = record_testing::read_data<ReasoningMeta>(R"({"id":null,"content":[]})");
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(dovek_formats::to_json(*block), R"({"content":[]})");
  // The helper gives "ok" when the read succeeds, so this row states that a block may also be an
  // array of id and content.
  EXPECT_EQ(record_testing::data_error<ReasoningMeta>(R"(["b",[]])"), "ok");
}

TEST(ReasoningTest, ReadErrors) {
  // The tag is settled before any field is checked: with "start_byte":"x" ahead of "type":"bogus",
  // the error is about the tag. Keys match by case, so "Type" is just an unknown key. In a too
  // short array the reported length is the place of the first field that could not be filled, not
  // counting the tag. Both short text_signature rows say 3, because a missing preceding_calls
  // takes its default and signature, at place 3, is what fails.
  const std::vector<record_testing::ErrorCase> parts = {
      {R"({"type":"text","type":"text","text":"t"})", "duplicate field `type`"},
      {R"({"Type":"text","text":"t"})", "missing field `type`"},
      {R"({"type":"thinking"})",
       "unknown variant `thinking`, expected one of `text_signature`, `tool_signature`, `text`, `encrypted`, "
       "`summary`, `redacted`"},
      {R"({"start_byte":"x","type":"bogus"})",
       "unknown variant `bogus`, expected one of `text_signature`, `tool_signature`, `text`, `encrypted`, `summary`, "
       "`redacted`"},
      {R"({"type":6})", "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":"text_signature","end_byte":2})", "missing field `start_byte`"},
      {R"({"type":"tool_signature"})", "missing field `id`"},
      {R"({"type":"text_signature","start_byte":-1,"end_byte":2,"signature":"s"})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"type":"text_signature","start_byte":1.5,"end_byte":2,"signature":"s"})",
       "invalid type: floating point `1.5`, expected usize"},
      {R"({"type":"text","text":null})", "invalid type: null, expected a string"},
      {R"({"type":"summary","text":"a","text":"b"})", "duplicate field `text`"},
      {"[]", "missing field `type`"},
      {R"(["text_signature",1,2])",
       "invalid length 3, expected struct variant ReasoningPart::TextSignature with 4 elements"},
      {R"(["text_signature",1,2,3])",
       "invalid length 3, expected struct variant ReasoningPart::TextSignature with 4 elements"},
      {R"("text")", "invalid type: string \"text\", expected internally tagged enum ReasoningPart"},
  };
  for (const auto& c : parts) EXPECT_EQ(record_testing::data_error<ReasoningPart>(c.input), c.message) << c.input;

  // A null content is an error, not an empty list, though a null id is accepted. A bad part inside
  // content fails the whole block with the part's own message.
  const std::vector<record_testing::ErrorCase> blocks = {
      {R"({"content":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"a"})", "missing field `content`"},
      {R"({"content":[],"content":[]})", "duplicate field `content`"},
      {R"({"content":[{"type":"x"}]})",
       "unknown variant `x`, expected one of `text_signature`, `tool_signature`, `text`, `encrypted`, `summary`, "
       "`redacted`"},
      {"5", "invalid type: integer `5`, expected struct ReasoningMeta"},
      {R"(["b"])", "invalid length 1, expected struct ReasoningMeta with 2 elements"},
  };
  for (const auto& c : blocks) EXPECT_EQ(record_testing::data_error<ReasoningMeta>(c.input), c.message) << c.input;
}

// From a value already parsed out of a streamed chunk: repeated keys collapsed, no positions.
template <class T>
std::string value_read(std::string_view text) {
  // Parsing keeps the last of repeated keys, so the codec never sees a duplicate here. The "parse:
  // " prefix keeps malformed input apart from a refusal by the codec.
  auto value = dovek_formats::json::parse(text);
  if (!value) return "parse: " + value.error().to_string();
  auto r = dovek_formats::from_value<T>(*value);
  // Success and failure both come back as text, so one table can hold either outcome.
  return r ? dovek_formats::to_json(*r) : r.error().to_string();
}

TEST(ReasoningTest, ChunkValueTable) {
  const std::string tags =
      "expected one of `text_signature`, `tool_signature`, `text`, `encrypted`, `summary`, `redacted`";
  // Here the message column holds the rewritten JSON for rows that read well. The redacted row
  // with "data" twice gives "e", where text read directly reports a duplicate field. Surplus array
  // elements are refused, and the length then counts all the fields given after the tag:
  // ["encrypted","d","x"] is 2 where 1 is expected.
  const std::vector<record_testing::ErrorCase> parts = {
      {R"({"type":"text","text":"a"})", R"({"type":"text","text":"a"})"},
      {R"({"type":"text","text":"a","signature":null})", R"({"type":"text","text":"a"})"},
      {R"({"type":"text","text":"a","signature":"s"})", R"({"type":"text","text":"a","signature":"s"})"},
      {R"({"type":"text_signature","start_byte":0,"end_byte":5,"signature":"s"})",
       R"({"type":"text_signature","start_byte":0,"end_byte":5,"preceding_calls":0,"signature":"s"})"},
      {R"({"type":"text_signature","start_byte":-1,"end_byte":5,"signature":"s"})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"type":"text_signature","start_byte":0,"end_byte":0.5,"signature":"s"})",
       "invalid type: floating point `0.5`, expected usize"},
      {R"({"type":"Text","text":"a"})", "unknown variant `Text`, " + tags},
      {R"({"text":"a"})", "missing field `type`"},
      {R"({"type":"encrypted","data":"x","text":"y"})", R"({"type":"encrypted","data":"x"})"},
      {R"({"type":"tool_signature","signature":"s"})", "missing field `id`"},
      {R"({"type":"summary","text":7})", "invalid type: integer `7`, expected a string"},
      {R"({"type":"redacted","data":"d","data":"e"})", R"({"type":"redacted","data":"e"})"},
      {R"({"type":true})", "invalid type: boolean `true`, expected variant identifier"},
      // A parsed value takes no variant index for the tag, as a transcript line does.
      {R"({"type":0,"start_byte":0,"end_byte":1,"signature":"s"})",
       "invalid type: integer `0`, expected variant identifier"},
      {R"({"type":6,"text":"a"})", "invalid type: integer `6`, expected variant identifier"},
      {R"([4,"short"])", "invalid type: integer `4`, expected variant identifier"},
      {"null", "invalid type: null, expected internally tagged enum ReasoningPart"},
      {R"(["summary","short"])", R"({"type":"summary","text":"short"})"},
      {R"(["text"])", "invalid length 0, expected struct variant ReasoningPart::Text with 2 elements"},
      {R"(["encrypted","d","x"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["tool_signature","i","s",1])", "invalid length 3, expected 2 elements in sequence"},
  };
  for (const auto& c : parts) EXPECT_EQ(value_read<ReasoningPart>(c.input), c.message) << c.input;

  // Blocks follow the same path. In [null,[],1] the null passes as an absent id and the third
  // element causes the error, with a wording that differs from the one for parts.
  const std::vector<record_testing::ErrorCase> metas = {
      {R"({"content":[]})", R"({"content":[]})"},
      {R"({"id":"r1"})", "missing field `content`"},
      {R"({"id":5,"content":[]})", "invalid type: integer `5`, expected a string"},
      {R"({"content":{}})", "invalid type: map, expected a sequence"},
      {R"({"content":[{"type":"summary","text":"a"},{"type":"x"}]})", "unknown variant `x`, " + tags},
      {R"(["r",[]])", R"({"id":"r","content":[]})"},
      {R"(["r"])", "invalid length 1, expected struct ReasoningMeta with 2 elements"},
      {R"([null,[],1])", "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& c : metas) EXPECT_EQ(value_read<ReasoningMeta>(c.input), c.message) << c.input;
}

}  // namespace
}  // namespace dovek_session_store::content
