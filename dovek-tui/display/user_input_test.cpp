/*
 * Checks that recorded calls are held to the asking rules and end up in the same shape as live
 * ones. The helpers question() and args() assemble JSON text by hand, so that a row can contain
 * wrong types, extra keys or odd ids, and read() parses that text and passes it to
 * recorded::questions. Live questions are built as protocol messages instead. Recorded answers are
 * tested from raw text, because repeated fields matter there.
 */
#include "dovek-tui/display/user_input.h"

#include <gtest/gtest.h>

#include "formats/json_value.h"

namespace dovek_tui::display::user_input {
namespace {

namespace v1 = dovek_protocol::v1;
namespace json = dovek_formats::json;

// A recorded question with `options` options; `fields` is spliced in raw.
std::string question(std::string id, int options = 2, std::string extra = "") {
  // The extra text lands between "question" and "options", so it has to bring its own leading
  // comma, as in ,"note":1. The id is not escaped.
  std::string s = R"({"id":")" + id + R"(","header":"Pick","question":"Which one?")" + extra + R"(,"options":[)";
  // Labels run L0, L1 and so on; every option but the first is preceded by a comma.
  for (int i = 0; i < options; ++i)
    s += std::string(i ? "," : "") + R"({"label":"L)" + std::to_string(i) + R"(","description":"d"})";
  return s + "]}";
}

// Here the extra text follows the questions array, inside the outer object, and again starts with
// a comma. An empty list gives {"questions":[]}.
std::string args(std::vector<std::string> qs, std::string extra = "") {
  std::string s = R"({"questions":[)";
  for (size_t i = 0; i < qs.size(); ++i) s += (i ? "," : "") + qs[i];
  return s + "]" + extra + "}";
}

// Takes well-formed JSON only; the rules under test concern its content.
std::optional<Questions> read(const std::string& text) { return recorded::questions(*json::parse(text)); }

// Each refused row breaks a single rule, so a failure points at that rule. Limits are tested on
// both sides where it matters, as with ids of 64 and 65 bytes. Rows that vary the header or a
// description spell out the whole document, because question() fixes those texts.
TEST(UserInput, RecordedQuestionsFollowTheAskingRules) {
  struct Case {
    const char* what;
    std::string args;
    bool accepted;
  } cases[] = {
      {"one question, two options", args({question("pick_one")}), true},
      {"no question", args({}), false},
      {"four questions", args({question("a"), question("b"), question("c"), question("d")}), false},
      {"an id with spaces around it", args({question("  pick  ")}), true},
      {"an upper-case id", args({question("Pick")}), false},
      {"a hyphen", args({question("pick-one")}), false},
      {"a leading underscore", args({question("_pick")}), false},
      {"a trailing underscore", args({question("pick_")}), false},
      {"a double underscore", args({question("pick__one")}), false},
      {"a 64-byte id", args({question(std::string(64, 'a'))}), true},
      {"a 65-byte id", args({question(std::string(65, 'a'))}), false},
      {"ids equal once trimmed", args({question("pick"), question(" pick ")}), false},
      {"one option", args({question("a", 1)}), false},
      {"four options", args({question("a", 4)}), false},
      {"a header of 12 characters",
       R"({"questions":[{"id":"a","header":"abcdefghijkl","question":"q",)"
       R"("options":[{"label":"x","description":"d"},{"label":"y","description":"d"}]}]})",
       true},
      {"a header of 13 characters",
       R"({"questions":[{"id":"a","header":"abcdefghijklm","question":"q",)"
       R"("options":[{"label":"x","description":"d"},{"label":"y","description":"d"}]}]})",
       false},
      {"a blank header",
       R"({"questions":[{"id":"a","header":"   ","question":"q",)"
       R"("options":[{"label":"x","description":"d"},{"label":"y","description":"d"}]}]})",
       false},
      {"a description of 161 characters",
       R"({"questions":[{"id":"a","header":"h","question":"q","options":[{"label":"x","description":")" +
           std::string(161, 'd') + R"("},{"label":"y","description":"d"}]}]})",
       false},
      {"isOther as text", args({question("a", 2, R"(,"isOther":"yes")")}), false},
      {"extra keys", args({question("a", 2, R"(,"note":1)")}, R"(,"why":"x")"), true},
      {"a negative time", args({question("a")}, R"(,"autoResolutionMs":-1)"), false},
      {"a time with a fraction", args({question("a")}, R"(,"autoResolutionMs":1000.0)"), false},
      {"a question missing its text",
       R"({"questions":[{"id":"a","header":"h",)"
       R"("options":[{"label":"x","description":"d"},{"label":"y","description":"d"}]}]})",
       false},
  };
  // The table compares acceptance alone; the values produced are checked after it.
  for (const auto& c : cases) EXPECT_EQ(read(c.args).has_value(), c.accepted) << c.what;
  // The recording says isOther is false, yet the question read from it must still offer a free
  // answer.
  auto trimmed = read(args({question("  pick  ", 2, R"(,"isOther":false)")}));
  ASSERT_TRUE(trimmed.has_value());
  EXPECT_EQ(trimmed->questions[0].id, "pick");
  EXPECT_TRUE(trimmed->questions[0].is_other);
}

// The bounds are 60000 and 240000, so 120000 passes unchanged. A null time reads the same as a
// missing one: no time, not the minimum.
TEST(UserInput, RecordedTimesAreClamped) {
  struct Case {
    std::string extra;
    std::optional<uint64_t> ms;
  } cases[] = {
      {R"(,"autoResolutionMs":1000)", 60000},
      {R"(,"autoResolutionMs":600000)", 240000},
      {R"(,"autoResolutionMs":120000)", 120000},
      {R"(,"autoResolutionMs":null)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read(args({question("a")}, c.extra))->auto_resolution_ms, c.ms) << c.extra;
}

TEST(UserInput, LiveAndRecordedQuestionsHaveTheSameShape) {
  // Filled with the same texts that question("pick") writes, so both routes should give equal
  // results.
  v1::UserInputRequested live;
  // Questions has no place for the request id, so it plays no part in the comparison.
  live.request_id = "r1";
  live.auto_resolution_ms = 120000;
  auto& q = live.questions.emplace_back();
  q.id = "pick";
  q.header = "Pick";
  q.question = "Which one?";
  q.is_other = true;
  for (const char* l : {"L0", "L1"}) {
    auto& o = q.options.emplace_back();
    o.label = l;
    o.description = "d";
  }
  auto from_live = Questions::from(live);
  auto from_record = read(args({question("pick")}, R"(,"autoResolutionMs":120000)"));
  ASSERT_TRUE(from_record.has_value());
  // Folds a Questions into one string, so that one comparison covers several fields. Both sides
  // here should give 1:pick:Pick:Which one?:L1:1:120000, where the first 1 is the number of
  // questions and the second is is_other.
  auto text = [](const Questions& qs) {
    v1::UserInputRequested r;
    r.questions = qs.questions;
    r.auto_resolution_ms = qs.auto_resolution_ms;
    return json::Value(static_cast<uint64_t>(r.questions.size())).dump() + ":" + r.questions[0].id + ":" +
           r.questions[0].header + ":" + r.questions[0].question + ":" + r.questions[0].options[1].label + ":" +
           std::to_string(r.questions[0].is_other) + ":" + std::to_string(r.auto_resolution_ms.value_or(0));
  };
  EXPECT_EQ(text(from_live), text(*from_record));
  // Nothing is cleaned or clamped live.
  live.auto_resolution_ms = 5;
  // A recording with no options or a time of 5 would be refused or clamped; the live route must
  // keep both.
  live.questions[0].options.clear();
  auto raw = Questions::from(live);
  EXPECT_EQ(raw.auto_resolution_ms, 5u);
  EXPECT_TRUE(raw.questions[0].options.empty());
}

TEST(UserInput, AutoResolvedAnswersEveryQuestionByIdOrder) {
  Questions qs;
  // Given out of order on purpose, so that the ascending order below can only come from the map.
  for (const char* id : {"zeta", "alpha", "mid"}) qs.questions.emplace_back().id = id;
  auto a = Answers::auto_resolved(qs);
  std::vector<std::string> ids;
  for (const auto& [id, answer] : a.answers) {
    ids.push_back(id);
    // Spelled out instead of using AUTO_RESOLVED, so that a change to the constant's text fails
    // here.
    EXPECT_EQ(answer.answers, std::vector<std::string>{"(auto-resolved: no response)"});
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "mid", "zeta"}));
  EXPECT_TRUE(Answers::auto_resolved(Questions{}).answers.empty());
}

TEST(UserInput, RecordedAnswers) {
  // Line breaks around the document and an unknown key are tolerated. The id "b" occurs twice and
  // must keep "two", while "a" keeps both of its answers in order.
  auto a = recorded::answers(
      "\n  {\"answers\":{\"b\":{\"answers\":[\"one\"]},\"a\":{\"answers\":[\"x\",\"y\"]},"
      "\"b\":{\"answers\":[\"two\"]}},\"extra\":1}\n");
  ASSERT_TRUE(a.has_value());
  ASSERT_EQ(a->answers.size(), 2u);
  EXPECT_EQ(a->answers.at("a").answers, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(a->answers.at("b").answers, std::vector<std::string>{"two"});
  // An empty answers object is a valid result with no entries, which differs from the none
  // returned for unreadable text.
  EXPECT_TRUE(recorded::answers(R"({"answers":{}})")->answers.empty());
  EXPECT_FALSE(recorded::answers(R"({"answers":{}} trailing)").has_value());
  // A bare string is not taken as a list of one.
  EXPECT_FALSE(recorded::answers(R"({"answers":{"a":{"answers":"x"}}})").has_value());
  EXPECT_FALSE(recorded::answers("not json").has_value());
  // A field given twice is refused, while a question id given twice is not.
  EXPECT_FALSE(recorded::answers(R"({"answers":{"a":{"answers":["x"]}},"answers":{}})").has_value());
  // The refusal of repeated fields also holds inside a single answer.
  EXPECT_FALSE(recorded::answers(R"({"answers":{"a":{"answers":["x"],"answers":["y"]}}})").has_value());
}

}  // namespace
}  // namespace dovek_tui::display::user_input
