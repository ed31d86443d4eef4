/*
 * Pins the note format and its rules: candidate ids, the rendered text, what parsing accepts, the
 * order of validation and the copies made by pruning, forgetting and changing the batch. Most
 * tests start from a valid note built by one helper on a fixed source, change one thing and
 * compare the result or the exact error message. Because ids are derived from the source, scope,
 * category and text, a change to any of these without a new id makes a note invalid, and several
 * tests rely on that.
 */
#include "memory/raw.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "memory/raw_testing.h"
#include "text/ascii.h"

namespace dovek_memory::raw {
namespace {

// Valid as a content hash, and spliced into the expected JSON texts below.
const std::string kHash(64, 'a');

// The literal ids in the tests depend on this session and range, and the expected JSON on the time
// and hash as well; changing a value here means changing those literals.
MemorySource source_s1() {
  return MemorySource{
      .session_id = "s1", .byte_start = 0, .byte_end = 10, .generated_at = 1'735'787'045, .content_hash = kHash};
}

using raw_testing::candidate;

// Candidates keep the order of `items`, so tests can address them by index. Their ids are made
// from the same source and scope that the note gets, which is what lets create accept them.
RawMemoryNote note_of(std::vector<std::pair<std::string, std::string>> items, MemoryScope scope = MemoryScope::Global) {
  const MemorySource source = source_s1();
  std::vector<MemoryCandidate> cs;
  for (auto& [category, text] : items) cs.push_back(candidate(source, scope, category, text));
  auto note = RawMemoryNote::create(source, scope, std::move(cs));
  EXPECT_TRUE(note.has_value()) << note.error().message();
  return *note;
}

// Gives a fixed text for success, so that a comparison with an expected message fails readably
// when no error came back. The overload below does the same for validate, which yields no note.
std::string error_of(const std::expected<RawMemoryNote, MemoryError>& r) {
  return r ? std::string("(no error)") : r.error().message();
}

std::string error_of(const std::expected<void, MemoryError>& r) {
  return r ? std::string("(no error)") : r.error().message();
}

// The front matter of a note text and its body, rejoined around a changed front matter.
std::string with_front(const std::string& json) { return "---\n" + json + "\n---\n# Raw memory candidates\n"; }

TEST(RawNoteTest, CandidateIdsPrefixEachVariablePieceWithItsLength) {
  const MemorySource source = source_s1();
  EXPECT_EQ(candidate_id(source, MemoryScope::Global, "fact", "x"), "aae016353373a7ca531f5ed716c82c04");

  // The plain concatenation of the pieces (no lengths) is not the id: a note storing it is refused.
  RawMemoryNote note = note_of({{"fact", "x"}});
  // Validation computes the id afresh from the note's source and the candidate's fields, so a
  // well-formed id of the right length is not enough.
  note.candidates[0].id = "745ddb42b0d50fb91220c91f0bc748b8";
  EXPECT_EQ(error_of(note.validate()), "raw memory note is malformed: candidate scope or text is invalid");
}

TEST(RawNoteTest, IdsIgnoreTheGenerationTimeAndTheHash) {
  MemorySource other = source_s1();
  // Only the time and the hash differ from the usual source, so the id must equal the literal of
  // the test above. The scope and even a trailing space in the text do count.
  other.generated_at = 7;
  other.content_hash = std::string(64, 'B');
  EXPECT_EQ(candidate_id(other, MemoryScope::Global, "fact", "x"), "aae016353373a7ca531f5ed716c82c04");
  EXPECT_NE(candidate_id(source_s1(), MemoryScope::Project, "fact", "x"), "aae016353373a7ca531f5ed716c82c04");
  EXPECT_NE(candidate_id(source_s1(), MemoryScope::Global, "fact", "x "), "aae016353373a7ca531f5ed716c82c04");
}

TEST(RawNoteTest, RendersTheGoldenFileAndReadsItBack) {
  const RawMemoryNote note = note_of({{"fact", "x"}});
  // consolidated_at, supersedes and pruned_source_ids are unset or empty in this note, and their
  // keys are left out rather than written as null or [].
  const std::string expected =
      "---\n"
      "{\"version\":2,\"source\":{\"session_id\":\"s1\",\"byte_start\":0,\"byte_end\":10,\"generated_at\":1735787045,"
      "\"content_hash\":\"" +
      kHash +
      "\"},\"scope\":\"global\",\"batch_scopes\":[\"global\"],\"candidates\":[{\"id\":"
      "\"aae016353373a7ca531f5ed716c82c04\",\"scope\":\"global\",\"category\":\"fact\",\"text\":\"x\"}]}\n"
      "---\n"
      "# Raw memory candidates\n"
      "\n"
      "## fact [aae016353373a7ca531f5ed716c82c04]\n"
      "\n"
      "x\n";
  auto rendered = note.render();
  ASSERT_TRUE(rendered) << rendered.error().message();
  EXPECT_EQ(rendered->text, expected);
  EXPECT_EQ(rendered->lines, std::vector<size_t>{8});

  auto back = RawMemoryNote::parse(expected);
  ASSERT_TRUE(back) << back.error().message();
  // Equality covers every field, so nothing may be lost on the way through the text; rendering the
  // parsed note must then give the same bytes.
  EXPECT_EQ(*back, note);
  EXPECT_EQ(back->to_markdown(), expected);
}

TEST(RawNoteTest, EveryKeyWrittenInOrderAndRoundTrips) {
  RawMemoryNote note =
      note_of({{"task", "Fix the build\nit was red"}, {"preference", "tabs \"quoted\"\\\x01"}}, MemoryScope::Project);
  // Fills the fields that a fresh note leaves at their defaults, so that each optional key appears
  // in the output. The values are valid ones: render validates first and would give an error
  // otherwise.
  note.batch_scopes = {MemoryScope::Global, MemoryScope::Project};
  note.consolidated_at = note.source.generated_at;
  note.supersedes = {std::string(32, 'F')};
  // Deliberately not in alphabetical order: the ids must come back in the order in which they were
  // stored.
  note.pruned_source_ids = {"b", "a"};
  auto rendered = note.render();
  ASSERT_TRUE(rendered) << rendered.error().message();
  const std::string& text = rendered->text;
  EXPECT_NE(text.find("\"scope\":\"project\",\"batch_scopes\":[\"global\",\"project\"],\"consolidated_at\":1735787045,"
                      "\"supersedes\":[\"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\"],\"pruned_source_ids\":[\"b\",\"a\"],"
                      "\"candidates\":["),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"text\":\"tabs \\\"quoted\\\"\\\\\\u0001\"}"), std::string::npos) << text;
  // The two-line text moves the next candidate down one line more than a one-line text would.
  EXPECT_EQ(rendered->lines, (std::vector<size_t>{8, 13}));
  auto back = RawMemoryNote::parse(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, note);
  EXPECT_EQ(back->to_markdown(), text);

  const RawMemoryNote two = note_of({{"fact", "one"}, {"fact", "two"}});
  EXPECT_EQ(two.render()->lines, (std::vector<size_t>{8, 12}));
}

TEST(RawNoteTest, ANoteWithoutCandidatesIsItsFrontMatterAndTitle) {
  const RawMemoryNote note = note_of({});
  auto text = note.to_markdown();
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("\"candidates\":[]}\n---\n# Raw memory candidates\n")) << *text;
  // One line feed each for the opening dashes, the JSON, the closing dashes and the title; no
  // blank line follows the title when there is nothing to list.
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 4);
  auto back = RawMemoryNote::parse(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, note);
}

TEST(RawNoteTest, ParsingFramingAndJson) {
  const std::string good = *note_of({{"fact", "x"}}).to_markdown();
  // Skips the four bytes of "---\n" and stops before the closing marker. The first match is the
  // right one, as compact JSON holds no raw line feed.
  const std::string json = good.substr(4, good.find("\n---\n") - 4);
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
  // The text must start with exactly "---\n", so a carriage return, a byte order mark or a blank
  // line before it is refused, and the closing dashes need their own line feed. Blank space around
  // the JSON and any body are accepted. Columns count from 1 within the JSON: the repeated key in
  // the duplicate case ends at column 22, and in the last case the stray "x" stands two places
  // after the end of the JSON.
  const Case cases[] = {
      {"---\r\n" + good.substr(4), "raw memory note is malformed: missing frontmatter"},
      {"\xEF\xBB\xBF" + good, "raw memory note is malformed: missing frontmatter"},
      {"\n" + good, "raw memory note is malformed: missing frontmatter"},
      {"---\n", "raw memory note is malformed: unterminated frontmatter"},
      {"---\n" + json + "\n---", "raw memory note is malformed: unterminated frontmatter"},
      {"---\n\n  " + json + "\n\n---\n", ""},
      {"---\n" + json + "\n---\nedited by hand\n", ""},
      {with_front("{\"version\":2,\"version\":2}"), "duplicate field `version` at line 1 column 22"},
      {with_front("{\"source\":{}}"), "missing field `session_id` at line 1 column 12"},
      {with_front("{\"scope\":\"global\"}"), "missing field `version` at line 1 column 18"},
      {with_front("{\"version\":-1}"), "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {with_front("{\"version\":1.5}"), "invalid type: floating point `1.5`, expected u32 at line 1 column 14"},
      {with_front("{\"scope\":\"Global\"}"),
       "unknown variant `Global`, expected `global` or `project` at line 1 column 17"},
      {with_front(json + " x"), "trailing characters at line 1 column " + std::to_string(json.size() + 2)},
  };
  for (const auto& c : cases) {
    auto r = RawMemoryNote::parse(c.text);
    // An empty expected error means that the text must parse.
    if (!c.error.empty()) EXPECT_EQ(error_of(r), c.error) << c.text;
    else EXPECT_TRUE(r) << c.text << ": " << error_of(r);
  }
}

TEST(RawNoteTest, TheFrontMatterMayBeAnArrayOfTheFieldsInOrder) {
  const RawMemoryNote note = note_of({});
  // All eight fields are given by position in the order in which the struct declares them. null
  // stands for an absent consolidated_at, and the empty lists must be written out, since a
  // position cannot be skipped.
  const std::string array =
      "[2,{\"session_id\":\"s1\",\"byte_start\":0,\"byte_end\":10,\"generated_at\":1735787045,"
      "\"content_hash\":\"" +
      kHash + "\"},\"global\",[\"global\"],null,[],[],[]]";
  auto back = RawMemoryNote::parse(with_front(array));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, note);
  // The one element is read, and the error is placed at the closing bracket, column 3, where the
  // second was due.
  EXPECT_EQ(error_of(RawMemoryNote::parse(with_front("[2]"))),
            "invalid length 1, expected struct RawMemoryNote with 8 elements at line 1 column 3");
}

TEST(RawNoteTest, UnknownKeysAreReadAndDropped) {
  const RawMemoryNote note = note_of({{"fact", "x"}});
  std::string text = *note.to_markdown();
  auto insert_after = [&](std::string_view anchor, std::string_view extra) {
    // Inserts after the first occurrence of the anchor, which must be present in the text.
    text.insert(text.find(anchor) + anchor.size(), extra);
  };
  // Unknown keys are put at each level: the note, its source and a candidate. The nested value
  // shows that a whole array or object is skipped, not just a plain value.
  insert_after("{\"version\":2,", "\"extra\":[1,{\"a\":null}],");
  insert_after("{\"session_id\":\"s1\",", "\"more\":true,");
  insert_after("\"category\":\"fact\",", "\"weight\":3,");
  // A known key with an explicit null reads the same as the key left out, so the note still equals
  // the original.
  insert_after("\"batch_scopes\":[\"global\"],", "\"consolidated_at\":null,");
  auto back = RawMemoryNote::parse(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, note);
  // Writing the parsed note gives the original text, so the added keys and the null do not survive
  // a read and a write.
  EXPECT_EQ(*back->to_markdown(), *note.to_markdown());
}

TEST(RawNoteTest, ValidationRulesInOrder) {
  using Edit = void (*)(RawMemoryNote&);
  struct Case {
    const char* name;
    Edit edit;
    const char* error;  // null: valid
  };
  // Each edit is applied to a fresh valid note. Edits to the session or the byte range also make
  // the stored candidate id wrong, so the messages expected for them show that the source is
  // checked before the candidates. The hash and the generation time are not part of the id, which
  // is why changing them to other well-formed values leaves the note valid.
  const Case cases[] = {
      {"version 0", [](RawMemoryNote& n) { n.version = 0; }, "raw memory note is malformed: unsupported version 0"},
      {"version 3", [](RawMemoryNote& n) { n.version = 3; }, "raw memory note is malformed: unsupported version 3"},
      {"version 1", [](RawMemoryNote& n) { n.version = 1; }, nullptr},
      {"reversed",
       [](RawMemoryNote& n) {
         // The range ends at 10, so a start of 11 reverses it; a start equal to the end is not
         // tried here.
         n.source.byte_start = 11;
         n.version = 0;  // the version is checked first
       },
       "raw memory note is malformed: unsupported version 0"},
      {"reversed range", [](RawMemoryNote& n) { n.source.byte_start = 11; },
       "raw memory note is malformed: source byte range is reversed"},
      {"consolidated at generation", [](RawMemoryNote& n) { n.consolidated_at = n.source.generated_at; }, nullptr},
      {"consolidated before", [](RawMemoryNote& n) { n.consolidated_at = n.source.generated_at - 1; },
       "raw memory note is malformed: consolidation predates raw memory generation"},
      {"empty session", [](RawMemoryNote& n) { n.source.session_id.clear(); }, "memory_session_id must not be empty"},
      {"dotted session", [](RawMemoryNote& n) { n.source.session_id = "a.b"; },
       "memory_session_id contains disallowed character '.'; allowed: [A-Za-z0-9_-]"},
      {"project, global",
       [](RawMemoryNote& n) {
         // Both scopes are present, including the note's own, so only the order is wrong: Global
         // sorts before Project.
         n.batch_scopes = {MemoryScope::Project, MemoryScope::Global};
       },
       "raw memory note is malformed: batch scopes must be sorted, unique, and contain the note scope"},
      {"global twice",
       [](RawMemoryNote& n) {
         // Sorted and holding the note's scope, so this fails on uniqueness alone.
         n.batch_scopes = {MemoryScope::Global, MemoryScope::Global};
       },
       "raw memory note is malformed: batch scopes must be sorted, unique, and contain the note scope"},
      {"no batch", [](RawMemoryNote& n) { n.batch_scopes = {}; },
       "raw memory note is malformed: batch scopes must be sorted, unique, and contain the note scope"},
      {"other scope only", [](RawMemoryNote& n) { n.batch_scopes = {MemoryScope::Project}; },
       "raw memory note is malformed: batch scopes must be sorted, unique, and contain the note scope"},
      {"both scopes",
       [](RawMemoryNote& n) {
         // A batch may name more scopes than the note's own, as long as its own is among them.
         n.batch_scopes = {MemoryScope::Global, MemoryScope::Project};
       },
       nullptr},
      {"upper-case hash", [](RawMemoryNote& n) { n.source.content_hash = std::string(64, 'F'); }, nullptr},
      {"63 digits", [](RawMemoryNote& n) { n.source.content_hash.pop_back(); },
       "raw memory note is malformed: source content hash must be SHA-256 hex"},
      {"not hex", [](RawMemoryNote& n) { n.source.content_hash[3] = 'g'; },
       "raw memory note is malformed: source content hash must be SHA-256 hex"},
      {"five supersedes", [](RawMemoryNote& n) { n.supersedes.assign(5, std::string(32, 'a')); }, nullptr},
      {"six supersedes", [](RawMemoryNote& n) { n.supersedes.assign(6, std::string(32, 'a')); },
       "raw memory note is malformed: invalid superseded account IDs"},
      {"short supersedes", [](RawMemoryNote& n) { n.supersedes = {std::string(31, 'a')}; },
       "raw memory note is malformed: invalid superseded account IDs"},
      {"text changed", [](RawMemoryNote& n) { n.candidates[0].text += "!"; },
       "raw memory note is malformed: candidate scope or text is invalid"},
      {"upper-case id",
       [](RawMemoryNote& n) {
         // The id is compared with the computed lower-case one as text, so the same digits in
         // upper case do not match. The ids in supersedes and the content hash may use either
         // case.
         for (char& c : n.candidates[0].id) c = dovek_text::ascii_upper(c);
       },
       "raw memory note is malformed: candidate scope or text is invalid"},
      {"candidate of the other scope",
       [](RawMemoryNote& n) { n.candidates[0] = candidate(n.source, MemoryScope::Project, "fact", "x"); },
       "raw memory note is malformed: candidate scope or text is invalid"},
      {"generation time changed", [](RawMemoryNote& n) { n.source.generated_at += 100; }, nullptr},
  };
  for (const auto& c : cases) {
    RawMemoryNote note = note_of({{"fact", "x"}});
    c.edit(note);
    auto r = note.validate();
    if (c.error) {
      EXPECT_EQ(error_of(r), c.error) << c.name;
      // Rendering runs the same validation, so a note that breaks a rule can never be turned into
      // file text.
      EXPECT_FALSE(note.render()) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << error_of(r);
    }
  }

  // Blank texts are refused however their id was made, also when created.
  const MemorySource source = source_s1();
  // The id here is made from the very text stored, so it is the blank text itself that gets
  // refused.
  auto blank =
      RawMemoryNote::create(source, MemoryScope::Global, {candidate(source, MemoryScope::Global, "fact", "   ")});
  EXPECT_EQ(error_of(blank), "raw memory note is malformed: candidate scope or text is invalid");
  // An id computed from the trimmed text does not fit the untrimmed text stored.
  MemoryCandidate padded = candidate(source, MemoryScope::Global, "fact", "x");
  // Only the stored text changes; the id still belongs to "x".
  padded.text = " x ";
  EXPECT_EQ(error_of(RawMemoryNote::create(source, MemoryScope::Global, {padded})),
            "raw memory note is malformed: candidate scope or text is invalid");
}

TEST(RawNoteTest, ParseInScopeRefusesAForeignNote) {
  // The text is valid in itself, so the second call can fail only because its scope differs from
  // the one asked for.
  const std::string text = *note_of({{"fact", "x"}}, MemoryScope::Project).to_markdown();
  EXPECT_TRUE(RawMemoryNote::parse_in_scope(text, MemoryScope::Project));
  EXPECT_EQ(error_of(RawMemoryNote::parse_in_scope(text, MemoryScope::Global)),
            "raw memory note is malformed: raw note is stored under the wrong scope");
}

TEST(RawNoteTest, PruneToTasksKeepsTheTaskAccounts) {
  // "Task" with a capital is not the task category: the comparison is exact, so this candidate is
  // pruned along with the fact.
  const RawMemoryNote note = note_of({{"task", "a"}, {"fact", "b"}, {"task", "c"}, {"Task", "d"}});
  auto pruned = note.prune_to_tasks();
  ASSERT_TRUE(pruned) << pruned.error().message();
  ASSERT_EQ(pruned->candidates.size(), 2u);
  EXPECT_EQ(pruned->candidates[0].text, "a");
  EXPECT_EQ(pruned->candidates[1].text, "c");
  // The ids of the removed candidates are listed in the order in which the candidates stood in the
  // note.
  EXPECT_EQ(pruned->pruned_source_ids, (std::vector<std::string>{note.candidates[1].id, note.candidates[3].id}));
  // Pruning works on a copy; the note it was called on keeps all four candidates.
  EXPECT_EQ(note.candidates.size(), 4u);
}

TEST(RawNoteTest, DropSupersededTasksRemovesOnlyTasks) {
  RawMemoryNote note = note_of({{"task", "a"}, {"fact", "b"}});
  // Holds the id of the fact too, to show that being named is not enough: only candidates of the
  // task category are dropped.
  const std::set<std::string> ids{note.candidates[0].id, note.candidates[1].id};
  EXPECT_TRUE(note.drop_superseded_tasks(ids));
  ASSERT_EQ(note.candidates.size(), 1u);
  EXPECT_EQ(note.candidates[0].text, "b");
  // The set still names the remaining fact, but no task is left to remove, so the answer is false.
  EXPECT_FALSE(note.drop_superseded_tasks(ids));
}

TEST(RawNoteTest, RetainCandidatesForAForgetRequest) {
  // The texts cover the ways an entry can match: a padded text, a text of several lines with
  // carriage returns and a blank line, one that stays unless named, and one removed by id.
  const RawMemoryNote note = note_of(
      {{"fact", "  whole text  "}, {"fact", "first\nsecond line\r\r\nthird"}, {"fact", "kept"}, {"fact", "by id"}});
  struct Case {
    std::optional<std::string_view> entry;
    bool by_id;
    std::vector<std::string> left;
  };
  // An entry has to equal the trimmed text or a whole line. "second line" matches despite the
  // carriage returns that follow it, while "second" does not, being only part of a line. The entry
  // itself is not trimmed, so "  whole text" with its leading spaces matches nothing. In the last
  // case the entry and the id each remove one candidate, so both ways apply together.
  const Case cases[] = {
      {"whole text", false, {"first\nsecond line\r\r\nthird", "kept", "by id"}},
      {"second line", false, {"  whole text  ", "kept", "by id"}},
      {"third", false, {"  whole text  ", "kept", "by id"}},
      {"  whole text", false, {"  whole text  ", "first\nsecond line\r\r\nthird", "kept", "by id"}},
      {"second", false, {"  whole text  ", "first\nsecond line\r\r\nthird", "kept", "by id"}},
      {std::nullopt, true, {"  whole text  ", "first\nsecond line\r\r\nthird", "kept"}},
      {"kept", true, {"  whole text  ", "first\nsecond line\r\r\nthird"}},
  };
  for (const auto& c : cases) {
    std::set<std::string> ids;
    // The fourth candidate, "by id", whose text is not used as an entry in any case.
    if (c.by_id) ids.insert(note.candidates[3].id);
    auto r = note.retain_candidates(c.entry, ids);
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> left;
    for (const auto& cand : r->first.candidates) left.push_back(cand.text);
    EXPECT_EQ(left, c.left) << c.entry.value_or("(none)");
    // The count returned must be the number of candidates that went, including 0 when nothing
    // matched.
    EXPECT_EQ(r->second, note.candidates.size() - left.size());

    std::set<std::string> removed;
    // Comparing the lists before and after must find as many ids as were counted. The set cannot
    // come out smaller, because the four texts differ and so do their ids.
    removed_candidate_ids(note.candidates, r->first.candidates, removed);
    EXPECT_EQ(removed.size(), r->second);
  }
}

TEST(RawNoteTest, WithBatchScopesValidates) {
  const RawMemoryNote note = note_of({{"fact", "x"}}, MemoryScope::Project);
  // The note's scope is Project and its batch at first holds that alone; the wider batch is given
  // already sorted, as validation demands.
  auto both = note.with_batch_scopes({MemoryScope::Global, MemoryScope::Project});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->batch_scopes, (std::vector<MemoryScope>{MemoryScope::Global, MemoryScope::Project}));
  // Refused because the new batch lacks Project, the note's own scope.
  EXPECT_FALSE(note.with_batch_scopes({MemoryScope::Global}));
}

}  // namespace
}  // namespace dovek_memory::raw
