#include "memory/consolidation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace dovek_memory::consolidation {
namespace {

const std::string kA(32, 'a');
const std::string kB(32, 'b');
const std::string kOld(32, 'c');  // cited only by an existing topic
const std::set<std::string> kSupplied = {kA, kB};
const std::set<std::string> kAllowed = {kA, kB, kOld};

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string ids(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + quoted(list[i]);
  return out + "]";
}

// A topic as the model writes it; title and body are JSON string contents.
std::string topic(const std::string& title, const std::string& body, const std::vector<std::string>& sources = {kA}) {
  return R"({"title":")" + title + R"(","body":")" + body + R"(","source_ids":)" + ids(sources) + "}";
}

std::string answer(const std::vector<std::string>& topics, const std::vector<std::string>& consumed = {kA, kB}) {
  std::string list;
  for (size_t i = 0; i < topics.size(); ++i) list += (i ? "," : "") + topics[i];
  return R"({"topics":[)" + list + R"(],"consumed_source_ids":)" + ids(consumed) + "}";
}

std::string rendered(const std::string& title, const std::string& body, const std::string& sources) {
  return "### " + title + "\n\n" + body + "\n\nSources: " + sources + "\n\n";
}

constexpr std::string_view kInvalidTopic = "raw memory note is malformed: consolidation topic failed validation";
constexpr std::string_view kInvalidSources = "raw memory note is malformed: consolidation topic has invalid source IDs";
constexpr std::string_view kNotConsumed =
    "raw memory note is malformed: consolidation must consume every supplied source exactly once";

TEST(ConsolidationAnswer, IsTakenWholeOrRefusedByItsFirstFault) {
  struct Case {
    std::string name;
    std::string answer;
    std::optional<std::string> learned;  // none: refused
    std::string error = "";
  };
  const std::string good = topic("Build", "Use ninja.", {kB, kOld, kA});
  const Case cases[] = {
      {"valid, ids rendered ascending, title and body trimmed",
       answer({topic("  Build \\n", "\\n Use ninja.\\n", {kB, kA}), topic("Old", "kept", {kOld})}),
       rendered("Build", "Use ninja.", kA + ", " + kB) + rendered("Old", "kept", kOld)},
      {"one bad topic refuses the answer", answer({good, topic("#bad", "x"), good}), std::nullopt,
       std::string(kInvalidTopic)},
      {"no topics consuming everything", answer({}), ""},
      {"array forms", R"([[["T","B",[")" + kA + R"("]]],[")" + kA + R"(",")" + kB + R"("]])", rendered("T", "B", kA)},
      {"white space around", " \n\t" + answer({}) + "\n\n ", ""},
      {"text after the value", answer({}) + " x", std::nullopt, "trailing characters at line 1 column "},
      {"unknown answer key", answer({}).substr(0, answer({}).size() - 1) + R"(,"notes":1})", std::nullopt,
       "unknown field `notes`"},
      {"unknown topic key", answer({R"({"title":"T","body":"B","source_ids":[")" + kA + R"("],"x":1})"}), std::nullopt,
       "unknown field `x`"},
      {"missing key", R"({"topics":[]})", std::nullopt, "missing field `consumed_source_ids`"},
      {"repeated key", R"({"topics":[],"topics":[],"consumed_source_ids":[]})", std::nullopt,
       "duplicate field `topics`"},
      {"empty", "", std::nullopt, "EOF while parsing a value"},
      {"deep nesting", std::string(20000, '['), std::nullopt, " at line 1 column "},
      {"a NUL byte", answer({topic("t", "b")}).insert(20, 1, '\0'), std::nullopt, " at line 1 column "},
      {"invalid UTF-8", answer({topic("t\xff", "b")}), std::nullopt, " at line 1 column "},
      {"consumed twice", answer({}, {kA, kB, kA}), std::nullopt, std::string(kNotConsumed)},
      {"consumed missing one", answer({good}, {kA}), std::nullopt, std::string(kNotConsumed)},
      {"consumed extra", answer({good}, {kA, kB, kOld}), std::nullopt, std::string(kNotConsumed)},
      {"title of 256 bytes", answer({topic(std::string(256, 't'), "b")}), rendered(std::string(256, 't'), "b", kA)},
      {"title of 257 bytes", answer({topic(std::string(257, 't'), "b")}), std::nullopt, std::string(kInvalidTopic)},
      {"blank title", answer({topic("   ", "b")}), std::nullopt, std::string(kInvalidTopic)},
      {"carriage return in title", answer({topic("a\\rb", "b")}), std::nullopt, std::string(kInvalidTopic)},
      {"body of 8192 bytes", answer({topic("t", std::string(8192, 'b'))}), rendered("t", std::string(8192, 'b'), kA)},
      {"body of 8193 bytes", answer({topic("t", std::string(8193, 'b'))}), std::nullopt, std::string(kInvalidTopic)},
      {"body line that is a heading", answer({topic("t", "a\\r\\n### b")}), std::nullopt, std::string(kInvalidTopic)},
      {"body line that is a sources line", answer({topic("t", "a\\nSources: b")}), std::nullopt,
       std::string(kInvalidTopic)},
      {"indented heading, deeper heading, sources without space",
       answer({topic("t", "a\\n  ### b\\n#### c\\nSources:d")}), rendered("t", "a\n  ### b\n#### c\nSources:d", kA)},
      {"a credential in the body", answer({topic("t", "api_key=xyz")}), std::nullopt, std::string(kInvalidTopic)},
      {"colon-joined words in title and body", answer({topic("Build:ninja", "Note:ABC")}),
       rendered("Build:ninja", "Note:ABC", kA)},
      {"URL credentials in the title", answer({topic("http://user:pass@host", "b")}), std::nullopt,
       std::string(kInvalidTopic)},
      {"no source", answer({topic("t", "b", {})}), std::nullopt, std::string(kInvalidSources)},
      {"a source twice", answer({topic("t", "b", {kA, kA})}), std::nullopt, std::string(kInvalidSources)},
      {"an unknown source", answer({topic("t", "b", {"existing-learned"})}), std::nullopt,
       std::string(kInvalidSources)},
  };
  for (const Case& c : cases) {
    auto got = parse_consolidation_output(c.answer, kAllowed, kSupplied);
    if (c.learned) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->learned_text, *c.learned) << c.name;
      EXPECT_EQ(got->consumed_source_ids, kSupplied) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << c.name << ": " << got.error().message();
    }
  }
}

TEST(ConsolidationAnswer, CountsTopicsUpToSixtyFourBeforeCheckingAny) {
  std::vector<std::string> topics(64, topic("t", "b"));
  auto got = parse_consolidation_output(answer(topics), kAllowed, kSupplied);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->topic_count, 64u);
  // The 65th topic is refused for the count even though every topic is invalid too.
  std::vector<std::string> bad(65, topic("#", "b"));
  EXPECT_EQ(parse_consolidation_output(answer(bad), kAllowed, kSupplied).error().message(),
            "raw memory note is malformed: too many consolidation topics");
}

TEST(ConsolidationAnswer, IsBoundedBeforeItIsRead) {
  std::string exact = answer({});
  exact += std::string(kAnswerLimit - exact.size(), ' ');
  EXPECT_TRUE(parse_consolidation_output(exact, kAllowed, kSupplied));
  auto over = parse_consolidation_output(exact + "}", kAllowed, kSupplied);
  ASSERT_FALSE(over);
  ASSERT_TRUE(over.error().is<MemoryError::EntryTooLarge>());
  EXPECT_EQ(over.error().message(), "memory entry exceeds 65536 bytes");
}

TEST(ConsolidationPrompt, IsCompactJsonInItsKeyOrder) {
  ConsolidationInput input{
      .existing_learned = "",
      .candidates = {{kA, "preference", "say \"hi\"\n\\ é", -5}, {kB, "fact", "x", 1700000000}},
      .scope = MemoryScope::Global,
  };
  EXPECT_EQ(consolidation_prompt(input).value(),
            R"({"scope":"global","existing_learned":"","candidates":[{"id":")" + kA +
                R"(","generated_at":-5,"category":"preference","text":"say \"hi\"\n\\ é"},{"id":")" + kB +
                R"(","generated_at":1700000000,"category":"fact","text":"x"}]})");
  input.scope = MemoryScope::Project;
  input.existing_learned = "### T\n\nB\n\nSources: " + kOld + "\n\n";
  input.candidates.clear();
  EXPECT_EQ(consolidation_prompt(input).value(),
            R"({"scope":"project","existing_learned":"### T\n\nB\n\nSources: )" + kOld + R"(\n\n","candidates":[]})");
  input.existing_learned = std::string(kPromptLimit, 'x');
  EXPECT_EQ(consolidation_prompt(input).error().message(), "memory entry exceeds 524288 bytes");
}

}  // namespace
}  // namespace dovek_memory::consolidation
