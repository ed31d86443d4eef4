/*
 * Runs parse_extraction on one fixed input and checks the notes, counts, errors and warnings that
 * come out. The helpers candidate, defaults and accounts paste together JSON answers, parse feeds
 * them to the parser, and summary flattens the result to one line that a table row can hold. Two
 * further tests cover what that line leaves out: the log events for discarded candidates, and the
 * source, ids and scopes of a note. The expected strings depend on the exact texts in fixture, so
 * a change there has to be followed through the table.
 */
#include "memory/extraction_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "memory/extraction.h"

namespace dovek_memory::extraction {
namespace {

// The one id the fixture lists as a prior account; the row with an id of 32 f's has the same form
// but is not listed, so it is ignored.
constexpr std::string_view kPrior = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kCheck = "cargo test -p core exited with code 0 (call c7)";
// Has to equal the message in parse_extraction word for word, or the log test would skip the
// events it looks for.
constexpr std::string_view kDiscarded = "memory extraction discarded a candidate that failed semantic validation";

// Builds a fresh, equal input on each call. The fixed time and hash matter, because the last test
// computes an id from one call and compares it with the id from another.
ExtractionInput fixture() {
  ExtractionInput input;
  input.source = raw::MemorySource{.session_id = "s1",
                                   .byte_start = 0,
                                   .byte_end = 900,
                                   .generated_at = 1'735'787'045,
                                   .content_hash = std::string(64, 'a')};
  // Each text serves certain rows. The first has a line break inside a sentence, doubled spaces
  // and a redaction marker; the tool entry is the only check; the run of 2049 letters is one byte
  // over the candidate limit; the last holds a harmless colon-joined word beside a key with a
  // value.
  input.evidence = {
      {"episode_1_user",
       {"I prefer tabs over spaces.\nKeep the parser\nstrict.  Use  two spaces. Token [REDACTED] here.", false}},
      {"episode_1_tool_1", {std::string(kCheck), true}},
      {"episode_2_user", {std::string(2049, 'w'), false}},
      {"episode_3_user", {"Build:ninja then api_key=abc123", false}},
  };
  // Only episode 1 has closing words, so pending work that cites episode 2 is refused for lack of
  // an outcome.
  input.outcomes = {{1, "The parser is strict now; the docs are still pending."}};
  input.prior_account_ids = {std::string(kPrior)};
  return input;
}

// The notes and counts as one line: "global[preference:I prefer tabs] | a=0 r=0 p=0".
std::string summary(const ExtractionOutcome& o) {
  std::string out;
  for (const auto& note : o.notes) {
    out += std::string(scope_name(note.scope)) + "[";
    for (size_t i = 0; i < note.candidates.size(); ++i) {
      if (i) out += "; ";
      out += note.candidates[i].category + ":" + note.candidates[i].text;
    }
    out += "]";
    // The superseded ids follow the bracket of their own note, so a row also shows which note
    // carries them.
    for (const auto& s : note.supersedes) out += " supersedes " + s;
    out += " ";
  }
  const auto& l = o.learning;
  out += "a=" + std::to_string(l.abstentions) + " r=" + std::to_string(l.rejected_candidates) +
         " p=" + std::to_string(l.published_accounts);
  // Parsing leaves these two counts at zero; testing them here covers each answer that goes
  // through summary.
  EXPECT_EQ(l.ineligible_ranges, 0u);
  EXPECT_EQ(l.failed_attempts, 0u);
  return out;
}

// Turns a failure into text as well, so one expected string can stand for either result.
std::string parse(std::string_view answer, bool project = true) {
  auto r = parse_extraction(fixture(), answer, project);
  return r ? summary(*r) : "error: " + r.error().message();
}

// An empty argument gives a group without candidates, which counts as an abstention.
std::string defaults(std::string_view candidates, std::string_view outcome = "not_applicable") {
  return R"({"tasks":[{"outcome":")" + std::string(outcome) + R"(","candidates":[)" + std::string(candidates) + "]}]}";
}
// The arguments are pasted in without escaping. The key order matters: the scope's value starts at
// index 9, and the rows that swap in a number or true replace 8 characters there for "global" with
// its quotes, or 9 for "project".
std::string candidate(std::string_view text, std::string_view scope = "global",
                      std::string_view category = "preference", std::string_view ref = "episode_1_user") {
  return R"({"scope":")" + std::string(scope) + R"(","category":")" + std::string(category) + R"(","evidence_ref":")" +
         std::string(ref) + R"(","text":")" + std::string(text) + R"("})";
}
// Takes any items, not just accounts; the row with six candidates passes an account and a group
// together.
std::string accounts(std::string_view body) { return R"({"tasks":[)" + std::string(body) + "]}"; }

// The project flag is handed on as project_scope, and the name is printed when a row fails.
struct Case {
  std::string name;
  std::string answer;
  bool project;
  std::string expected;
};

TEST(ParseExtraction, AnswerTable) {
  dovek_log::Capture capture;  // the discarded candidates' warnings
  // The body expected for the title "Parser" with the fixture's check and nothing else; several
  // rows share it, among them one whose title has spaces around it.
  const std::string check_body = "Parser\nObserved [episode_1_tool_1]: " + std::string(kCheck);
  // In a raw string the \n stays two characters, a JSON escape that decodes to a line break. The
  // quote therefore matches the fixture's text across its two lines, and the body shows it as
  // "Keep the parser strict."
  const std::string decision = R"("decision":{"source":"episode_1_user","quote":"Keep the parser\nstrict."})";
  // An item that fits neither shape is reported at its closing brace: the opening {"tasks":[ takes
  // 10 characters and the account with the extra key takes 50, hence column 60. In the expected
  // lines a is abstentions, r is rejected candidates and p is published accounts. A row with r=1
  // and no note was decoded without error and then refused for its content, which is a different
  // path from the rows that start with "error:".
  const std::vector<Case> cases = {
      // Abstentions.
      {"no reply", "  \n NO_REPLY \n", true, "a=1 r=0 p=0"},
      {"no reply with a full stop", "NO_REPLY.", true, "error: expected value at line 1 column 1"},
      {"no reply in lower case", "no_reply", true, "error: expected ident at line 1 column 2"},
      {"empty answer", "", true, "error: EOF while parsing a value at line 1 column 0"},
      {"no tasks", R"({"tasks":[]})", true, "a=1 r=0 p=0"},
      {"an empty group", defaults(""), true, "a=1 r=0 p=0"},
      // Refused as a whole.
      {"extra top-level key", R"({"tasks":[],"notes":1})", true,
       "error: unknown field `notes`, expected `tasks` at line 1 column 19"},
      {"extra key in a record", accounts(R"({"title":"T","check":"episode_1_tool_1","why":"x"})"), true,
       "error: data did not match any variant of untagged enum ExtractionItem at line 1 column 60"},
      {"extra key in a candidate",
       defaults(R"({"scope":"global","category":"fact","evidence_ref":"e","text":"t","x":1})"), true,
       "error: data did not match any variant of untagged enum ExtractionItem at line 1 column 126"},
      {"a wrong type", defaults(candidate("x").replace(9, 8, "true")), true,
       "error: data did not match any variant of untagged enum ExtractionItem at line 1 column 135"},
      {"a missing field", R"({"tasks":[{"outcome":"success"}]})", true,
       "error: data did not match any variant of untagged enum ExtractionItem at line 1 column 31"},
      {"six candidates over two items",
       accounts(R"({"title":"T","check":"episode_1_tool_1"},{"outcome":"success","candidates":[)" + candidate("a") +
                "," + candidate("b") + "," + candidate("c") + "," + candidate("d") + "," + candidate("e") + "]}"),
       true, "error: raw memory note is malformed: too many extraction candidates"},
      {"an answer too long", std::string(kMaxAnswerBytes + 1, ' '), true, "error: memory entry exceeds 32768 bytes"},
      // Array forms.
      {"tasks as an array", R"([[]])", true, "a=1 r=0 p=0"},
      {"an account as an array", accounts(R"(["Parser",null,null,null,"episode_1_tool_1"])"), true,
       "project[task:" + check_body + "] a=0 r=0 p=1"},
      // Standing defaults.
      {"a preference", defaults(candidate("I prefer tabs over spaces.")), true,
       "global[preference:I prefer tabs over spaces.] a=0 r=0 p=0"},
      {"a trimmed category", defaults(candidate("I prefer tabs", "global", " preference ")), true,
       "global[preference:I prefer tabs] a=0 r=0 p=0"},
      {"a category in capitals", defaults(candidate("I prefer tabs", "global", "Preference")), true, "a=0 r=1 p=0"},
      {"an unknown category", defaults(candidate("I prefer tabs", "global", "note")), true, "a=0 r=1 p=0"},
      {"an unknown outcome", defaults(candidate("I prefer tabs"), "done"), true, "a=0 r=1 p=0"},
      {"other letter case", defaults(candidate("i prefer tabs")), true, "a=0 r=1 p=0"},
      {"other spacing", defaults(candidate("Use two spaces")), true, "a=0 r=1 p=0"},
      {"citing a check", defaults(candidate("cargo test", "global", "fact", "episode_1_tool_1")), true, "a=0 r=1 p=0"},
      {"citing a receipt that is no evidence", defaults(candidate("x", "global", "fact", "episode_1_tool_2")), true,
       "a=0 r=1 p=0"},
      {"a project default", defaults(candidate("Keep the parser", "project", "workflow")), true,
       "project[workflow:Keep the parser] a=0 r=0 p=0"},
      {"a project default without a project", defaults(candidate("Keep the parser", "project", "workflow")), false,
       "a=0 r=1 p=0"},
      {"2,048 bytes", defaults(candidate(std::string(2048, 'w'), "global", "fact", "episode_2_user")), true,
       "global[fact:" + std::string(2048, 'w') + "] a=0 r=0 p=0"},
      {"2,049 bytes", defaults(candidate(std::string(2049, 'w'), "global", "fact", "episode_2_user")), true,
       "a=0 r=1 p=0"},
      {"a colon-joined word", defaults(candidate("Build:ninja", "global", "workflow", "episode_3_user")), true,
       "global[workflow:Build:ninja] a=0 r=0 p=0"},
      {"a secret key's value", defaults(candidate("api_key=abc123", "global", "fact", "episode_3_user")), true,
       "a=0 r=1 p=0"},
      {"two identical candidates", defaults(candidate("I prefer tabs") + "," + candidate(" I prefer tabs ")), true,
       "global[preference:I prefer tabs] a=0 r=1 p=0"},
      {"both scopes", defaults(candidate("Keep the parser", "project", "fact") + "," + candidate("I prefer tabs")),
       true, "global[preference:I prefer tabs] project[fact:Keep the parser] a=0 r=0 p=0"},
      // Task accounts.
      {"only a title", accounts(R"({"title":"Parser"})"), true, "a=0 r=1 p=0"},
      {"null for an optional key", accounts(R"({"title":"Parser","decision":null,"check":"episode_1_tool_1"})"), true,
       "project[task:" + check_body + "] a=0 r=0 p=1"},
      {"a repeated key", accounts(R"({"title":"A","title":"B","check":"episode_1_tool_1"})"), true,
       "error: data did not match any variant of untagged enum ExtractionItem at line 1 column 62"},
      {"the global scope by its number", defaults(candidate("I prefer tabs").replace(9, 8, "0")), true,
       "global[preference:I prefer tabs] a=0 r=0 p=0"},
      {"the project scope by its number",
       defaults(candidate("Keep the parser", "project", "workflow").replace(9, 9, "1")), true,
       "project[workflow:Keep the parser] a=0 r=0 p=0"},
      {"a scope number past the two", defaults(candidate("x").replace(9, 8, "2")), true,
       "error: data did not match any variant of untagged enum ExtractionItem at line 1 column 132"},
      {"only a check", accounts(R"({"title":" Parser ","check":"episode_1_tool_1"})"), true,
       "project[task:" + check_body + "] a=0 r=0 p=1"},
      {"accounts without a project", accounts(R"({"title":"Parser","check":"episode_1_tool_1"})"), false,
       "a=0 r=1 p=0"},
      {"a decision over two lines", accounts(R"({"title":"Parser",)" + decision + "}"), true,
       "project[task:Parser\nUser decision [episode_1_user]: Keep the parser strict.] a=0 r=0 p=1"},
      {"a decision with runs of spaces",
       accounts(R"({"title":"P","decision":{"source":"episode_1_user","quote":"Use  two spaces."}})"), true,
       "project[task:P\nUser decision [episode_1_user]: Use two spaces.] a=0 r=0 p=1"},
      {"a decision found only once collapsed",
       accounts(R"({"title":"P","decision":{"source":"episode_1_user","quote":"Use two spaces."}})"), true,
       "a=0 r=1 p=0"},
      {"a decision showing a redaction",
       accounts(R"({"title":"P","decision":{"source":"episode_1_user","quote":"Token [REDACTED] here."}})"), true,
       "a=0 r=1 p=0"},
      {"a decision citing a check",
       accounts(R"({"title":"P","decision":{"source":"episode_1_tool_1","quote":"cargo test"}})"), true, "a=0 r=1 p=0"},
      {"a check citing a request", accounts(R"({"title":"P","check":"episode_1_user"})"), true, "a=0 r=1 p=0"},
      {"pending work",
       accounts(
           R"({"title":"Docs","pending":{"source":"episode_+1_assistant","quote":"the docs are still pending."}})"),
       true, "project[task:Docs\nReported pending [episode_+1_assistant]: the docs are still pending.] a=0 r=0 p=1"},
      {"pending work of another episode",
       accounts(R"({"title":"Docs","pending":{"source":"episode_2_assistant","quote":"the docs"}})"), true,
       "a=0 r=1 p=0"},
      {"everything in order",
       accounts(
           R"({"check":"episode_1_tool_1","pending":{"source":"episode_1_assistant","quote":"docs"},"title":"Parser",)" +
           decision + "}"),
       true,
       "project[task:Parser\nUser decision [episode_1_user]: Keep the parser strict.\nObserved [episode_1_tool_1]: " +
           std::string(kCheck) + "\nReported pending [episode_1_assistant]: docs] a=0 r=0 p=1"},
      {"a title of 121 bytes", accounts(R"({"title":")" + std::string(121, 't') + R"(","check":"episode_1_tool_1"})"),
       true, "a=0 r=1 p=0"},
      {"a tab in the title", accounts(R"({"title":"a\tb","check":"episode_1_tool_1"})"), true, "a=0 r=1 p=0"},
      {"a C1 control in the title", accounts(R"({"title":"a\u0085b","check":"episode_1_tool_1"})"), true,
       "a=0 r=1 p=0"},
      {"an angle bracket in the title", accounts(R"({"title":"a<b","check":"episode_1_tool_1"})"), true, "a=0 r=1 p=0"},
      {"supersedes with a decision",
       accounts(R"({"title":"Parser","supersedes":")" + std::string(kPrior) + R"(",)" + decision + "}"), true,
       "project[task:Parser\nUser decision [episode_1_user]: Keep the parser strict.] supersedes " +
           std::string(kPrior) + " a=0 r=0 p=1"},
      {"supersedes without a decision",
       accounts(R"({"title":"Parser","supersedes":")" + std::string(kPrior) + R"(","check":"episode_1_tool_1"})"), true,
       "project[task:" + check_body + "] a=0 r=0 p=1"},
      {"supersedes naming an id not shown",
       accounts(R"({"title":"Parser","supersedes":"ffffffffffffffffffffffffffffffff",)" + decision + "}"), true,
       "project[task:Parser\nUser decision [episode_1_user]: Keep the parser strict.] a=0 r=0 p=1"},
  };
  // The name is streamed into the message because the rows share this one line, and EXPECT lets
  // the remaining rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(parse(c.answer, c.project), c.expected) << c.name;
  // Five accounts and an empty group are within the limit.
  auto five =
      parse_extraction(fixture(),
                       accounts(R"({"title":"A","check":"episode_1_tool_1"},{"title":"B","check":"episode_1_tool_1"},)"
                                R"({"title":"C","check":"episode_1_tool_1"},{"title":"D","check":"episode_1_tool_1"},)"
                                R"({"title":"E","check":"episode_1_tool_1"},{"outcome":"success","candidates":[]})"),
                       true);
  // The empty group adds nothing to the count, so the answer proposes exactly the permitted five.
  // The titles differ, which keeps the ids apart; with equal titles the accounts would merge as
  // repeats.
  ASSERT_TRUE(five);
  // Fatal checks stand before the indexing below, which needs at least one note. All five accounts
  // share the project note.
  ASSERT_EQ(five->notes.size(), 1u);
  EXPECT_EQ(five->notes[0].candidates.size(), 5u);
  EXPECT_EQ(five->learning.published_accounts, 5u);
}

TEST(ParseExtraction, DiscardedStandingDefaultsAreLoggedWithTheirScope) {
  dovek_log::Capture capture;
  // The first candidate is refused because there is no project, and its text is not in the
  // evidence either; the second is kept; the third cites a label the fixture does not have. Two
  // warnings are expected from three candidates.
  auto r = parse_extraction(fixture(),
                            defaults(candidate("nope", "project") + "," + candidate("I prefer tabs") + "," +
                                     candidate("missing", "global", "fact", "episode_9_user")),
                            /*project_scope=*/false);
  ASSERT_TRUE(r);
  std::vector<std::string> scopes;
  for (const auto& e : capture.events()) {
    // Other messages are passed over, so the test does not depend on what else gets logged.
    if (e.message != kDiscarded) continue;
    EXPECT_EQ(e.level, dovek_log::Level::Warn);
    // Exactly one field means the discarded text itself is not in the event's fields.
    ASSERT_EQ(e.fields.size(), 1u);
    EXPECT_EQ(e.fields[0].first, "scope");
    scopes.push_back(e.fields[0].second);
  }
  // The order is that of the candidates in the answer, not global first as with the notes.
  EXPECT_EQ(scopes, (std::vector<std::string>{"project", "global"}));
  // Task accounts vanish without a word.
  dovek_log::Capture quiet;
  // The call succeeds although the account is dropped: without a project it is only counted as
  // rejected.
  ASSERT_TRUE(parse_extraction(fixture(), accounts(R"({"title":"T","check":"episode_1_tool_1"})"), false));
  EXPECT_TRUE(quiet.events().empty());
}

TEST(ParseExtraction, NotesCarryTheSourceAndValidIds) {
  auto r = parse_extraction(fixture(), defaults(candidate("I prefer tabs")), true);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->notes.size(), 1u);
  const auto& note = r->notes[0];
  // The note carries the input's source unchanged, here compared with a second, equal fixture.
  EXPECT_EQ(note.source, fixture().source);
  // Lists only the note's own scope, even though the call allowed project candidates too.
  EXPECT_EQ(note.batch_scopes, std::vector<MemoryScope>{MemoryScope::Global});
  // Recomputing the id pins down what goes into it: the source, the scope, the category and the
  // text.
  EXPECT_EQ(note.candidates[0].id,
            raw::candidate_id(fixture().source, MemoryScope::Global, "preference", "I prefer tabs"));
  // A note straight from the parser has to pass the same validation that parse_extraction repeats
  // after adding superseded ids.
  EXPECT_TRUE(note.validate());
}

}  // namespace
}  // namespace dovek_memory::extraction
