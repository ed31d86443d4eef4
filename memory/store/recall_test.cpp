/*
 * Checks recall from files on disk up to the rendered memory block. The fixture builds a state in
 * memory while it writes notes, and save_state puts that state where the store reads it. Tests
 * then either render the whole block, which works from the saved file, or pass the in-memory state
 * directly to scope_recent_candidates. They cover ordering, limits, duplicates, exclusions,
 * damaged lists, a held lock and a pending deletion, mostly by comparing the exact sections shown.
 */
#include "memory/store/recall.h"

#include <gtest/gtest.h>

#include <fstream>

#include "memory/lock.h"
#include "memory/raw.h"
#include "memory/raw_files.h"
#include "memory/recall.h"
#include "memory/state.h"
#include "memory/store.h"
#include "testing/temp_home.h"

namespace dovek_memory::store::recall {
namespace {

namespace fs = std::filesystem;
using dovek_memory::recall::render_memory_context;
using raw::MemoryCandidate;
using raw::MemorySource;
using raw::RawMemoryNote;
using state::MemoryState;

constexpr std::string_view kHash = "0000000000000000000000000000000000000000000000000000000000000000";
// Used as a base to which tests add small offsets in seconds: kDay + 5 is five seconds later, not
// five days.
constexpr int64_t kDay = 1'735'787'045;  // 2025-01-02

using dovek_testing::write_file;

// One candidate to be written by add_note, which works out the id and scope itself.
struct Item {
  std::string category;
  std::string text;
};

// Keeps the state and the files in step by hand: add_note writes a note and records it in state_,
// and save_state must follow before anything that reads the state from disk. Changes made to
// state_ after that need another save.
class RecallStoreTest : public dovek_testing::TempHomeTest {
 protected:
  // By default the store lacks explicit writes, so it may not finish a pending deletion; the last
  // test depends on this difference.
  MemoryStore store(bool explicit_writes = false) const {
    auto paths = dovek_config::paths::Paths::from_root(state_root());
    EXPECT_TRUE(paths);
    return MemoryStore(*paths, identity::ProjectMemoryIdentity::from_canonical_root("/srv/app"), explicit_writes);
  }
  std::string key(MemoryScope scope) const { return *store().scope_key(scope); }
  fs::path memories() const { return state_root() / "memories"; }

  // Writes a note of `session`'s bytes 0..`end` into the scope's raw folder, marks the session
  // read up to `processed` and lists the file as the scope's newest recent file. Gives the name.
  std::string add_note(MemoryScope scope, const std::string& session, int64_t at, const std::vector<Item>& items,
                       uint64_t end = 100, uint32_t version = 2) {
    MemorySource source{.session_id = session,
                        .byte_start = 0,
                        .byte_end = end,
                        .generated_at = at,
                        .content_hash = std::string(kHash)};
    std::vector<MemoryCandidate> candidates;
    for (const Item& i : items) {
      // The id is computed from source, scope, category and text, so the source has to be complete
      // before the candidates are built.
      candidates.push_back(MemoryCandidate{.id = raw::candidate_id(source, scope, i.category, i.text),
                                           .scope = scope,
                                           .category = i.category,
                                           .text = i.text});
    }
    auto note = RawMemoryNote::create(source, scope, std::move(candidates));
    EXPECT_TRUE(note) << note.error().message();
    // Set after creation, so tests can store notes of an older version through the same helper.
    note->version = version;
    auto text = note->to_markdown();
    auto name = dovek_memory::raw_files::raw_note_file_name(source);
    EXPECT_TRUE(text && name);
    auto s = store();
    EXPECT_TRUE(s.ensure_scope_dirs(scope));
    write_file(s.scope_paths(scope)->raw_dir / *name, *text);
    // Keeps the furthest position, so adding a shorter range for the same session does not take
    // the mark back.
    state_.sessions[session].processed_byte = std::max(state_.sessions[session].processed_byte, end);
    // The end of the list counts as newest. The order of add_note calls therefore decides which
    // files are examined first, whatever `at` says.
    state_.recent_raw_files[key(scope)].push_back(*name);
    // Holds the ids of the latest call alone; a test that needs them later has to copy them before
    // adding another note.
    last_ids_.clear();
    for (const auto& c : note->candidates) last_ids_.push_back(c.id);
    return *name;
  }
  void save_state() {
    auto json = state_.to_json();
    ASSERT_TRUE(json);
    // The folder is not created here, so a note or curated file has to be written first.
    ASSERT_TRUE(fs::is_directory(memories()));
    write_file(memories() / "state.json", *json);
  }
  void write_curated(MemoryScope scope, const std::string& text) { ASSERT_TRUE(store().write_curated(scope, text)); }
  std::string block(bool explicit_writes = false) {
    // The marker stands in for an absent block, so comparisons with it also show that nothing was
    // rendered.
    auto b = render_memory_context(store(explicit_writes));
    return b ? *b : "(none)";
  }

  MemoryState state_;
  std::vector<std::string> last_ids_;
};

// The part of a block between its instruction line and its closing tag.
std::string sections_of(const std::string& block) {
  // The result keeps the second newline of the blank line and stops before the closing tag. For
  // "A", two newlines, "B", a newline and the tag, start is 1 and end is 5, so three characters
  // from position 2 are taken: newline, B, newline. Without both markers the input comes back
  // whole, which lets "(none)" through.
  size_t start = block.find("\n\n");
  size_t end = block.rfind("</memory_context>");
  if (start == std::string::npos || end == std::string::npos) return block;
  return block.substr(start + 1, end - start - 1);
}

TEST_F(RecallStoreTest, AnEmptyMemoryHasNoBlock) {
  EXPECT_EQ(block(), "(none)");
  // Nothing was created for it.
  EXPECT_FALSE(fs::exists(memories()));
}

TEST_F(RecallStoreTest, AGlobalFileAloneIsOneSection) {
  write_curated(MemoryScope::Global, "# Memory\n\n## Pinned\n\nuse tabs\n\n## Learned\n");
  std::string b = block();
  EXPECT_TRUE(b.starts_with("<memory_context>\nHistorical local memory follows."));
  EXPECT_EQ(sections_of(b), "\n<global>\n# Memory\n\n## Pinned\n\nuse tabs\n\n## Learned\n</global>\n");
  EXPECT_TRUE(b.ends_with("</global>\n</memory_context>"));
}

TEST_F(RecallStoreTest, TheFiveNewestCandidatesOfBothScopes) {
  // Seven candidates are written, three global and four project, so neither scope reaches its own
  // limit of five. The cut to five is made across both scopes, and these two at +1 are the ones
  // that fall out.
  add_note(MemoryScope::Global, "g1", kDay + 1, {{"fact", "global one"}, {"fact", "global two"}});
  add_note(MemoryScope::Global, "g2", kDay + 5, {{"fact", "global five"}});
  add_note(MemoryScope::Project, "p1", kDay + 2, {{"fact", "project two"}});
  add_note(MemoryScope::Project, "p2", kDay + 5, {{"fact", "project five"}, {"fact", "project five b"}});
  // Added after p2 but generated a second earlier. It is shown below p2's candidates, so the
  // display goes by generation time and not by place in the list.
  add_note(MemoryScope::Project, "p3", kDay + 4, {{"fact", "project four"}});
  save_state();
  // Newest first: p2's two and g2 at +5 (project first), then p3 at +4, then p1 at +2.
  EXPECT_EQ(sections_of(block()),
            "\n<recent_global>\n- [fact] global five\n</recent_global>\n"
            "\n<recent_project>\n- [fact] project five\n- [fact] project five b\n- [fact] project four\n"
            "- [fact] project two\n</recent_project>\n");
}

TEST_F(RecallStoreTest, DuplicatesWithinAScopeShowOnce) {
  // The double space and the newline each count as one space, which makes this text equal to the
  // next one. The project note has the same text and still shows, because duplicates are dropped
  // within a scope.
  add_note(MemoryScope::Global, "g1", kDay + 1, {{"fact", "builds  use\nninja"}});
  add_note(MemoryScope::Global, "g2", kDay + 2, {{"fact", "builds use ninja"}});
  add_note(MemoryScope::Project, "p1", kDay, {{"fact", "builds use ninja"}});
  save_state();
  EXPECT_EQ(sections_of(block()),
            "\n<recent_global>\n- [fact] builds use ninja\n</recent_global>\n"
            "\n<recent_project>\n- [fact] builds use ninja\n</recent_project>\n");
}

TEST_F(RecallStoreTest, TaskAccountsPointAtTheirNote) {
  // Only the first line of a task account is shown, followed by the path under which the full note
  // can be fetched.
  std::string global = add_note(MemoryScope::Global, "g1", kDay, {{"task", "Fixed the flaky test\r\nby waiting"}});
  std::string project = add_note(MemoryScope::Project, "p1", kDay, {{"task", "Moved CI\nto two cores"}});
  save_state();
  // The first eight characters of the scope key are a prefix; what remains is the project's folder
  // name.
  EXPECT_EQ(sections_of(block()),
            "\n<recent_global>\n- Fixed the flaky test (memory_get: raw/" + global + ")\n</recent_global>\n" +
                "\n<recent_project>\n- Moved CI (memory_get: projects/" + key(MemoryScope::Project).substr(8) +
                "/raw/" + project + ")\n</recent_project>\n");
}

TEST_F(RecallStoreTest, ConsumedSupersededUnreadAndOldNotesAreLeftOut) {
  add_note(MemoryScope::Global, "g1", kDay, {{"fact", "consumed"}, {"fact", "kept"}, {"task", "superseded"}});
  // Copied now because the add_note calls below replace last_ids_. The indexes follow the order of
  // the items: 0 is consumed, 2 is superseded and 1 is the one expected to remain.
  const std::vector<std::string> ids = last_ids_;
  state_.scopes["global"].consumed_raw_ids.insert(ids[0]);
  state_.scopes["global"].corrections["later.md"] = {ids[2]};
  add_note(MemoryScope::Global, "g2", kDay + 1, {{"fact", "version one"}}, 100, /*version=*/1);
  add_note(MemoryScope::Global, "g3", kDay + 2, {{"fact", "not read yet"}}, 500);
  // add_note had set this to 500, the note's end. One byte less means the range is not fully read,
  // so the note is held back.
  state_.sessions["g3"].processed_byte = 499;
  save_state();
  EXPECT_EQ(sections_of(block()), "\n<recent_global>\n- [fact] kept\n</recent_global>\n");
}

TEST_F(RecallStoreTest, OnlyTheSixteenNewestFilesAreExamined) {
  // Added first, so it sits at the far end of the reverse walk, behind the sixteen below. Its
  // candidate is otherwise fit to be shown, so an empty result can come only from the limit on
  // files.
  add_note(MemoryScope::Global, "old", kDay, {{"fact", "seventeenth newest"}});
  // Sixteen newer notes of the first version, examined and passed over.
  for (int i = 0; i < 16; ++i) {
    add_note(MemoryScope::Global, "t" + std::to_string(i), kDay + 1, {{"fact", "old format"}}, 100, /*version=*/1);
  }
  save_state();
  auto s = store();
  // Takes state_ directly, so no refresh of the list is involved.
  auto candidates = scope_recent_candidates(s, state_, MemoryScope::Global);
  ASSERT_TRUE(candidates);
  EXPECT_TRUE(candidates->empty());
}

TEST_F(RecallStoreTest, ABadRecentNameCostsOnlyItsScopesRecentSection) {
  add_note(MemoryScope::Global, "g1", kDay, {{"fact", "global"}});
  add_note(MemoryScope::Project, "p1", kDay, {{"fact", "project"}});
  write_curated(MemoryScope::Global, "# Memory\n## Pinned\nkeep\n## Learned\n");
  state_.recent_raw_files["global"].push_back("notes.txt");
  save_state();
  EXPECT_EQ(scope_recent_candidates(store(), state_, MemoryScope::Global).error().message(),
            "memory path component is invalid: recent raw file must end in .md");
  // Replaces the bad entry in memory only. The direct call below sees it without a save, and it
  // now passes the extension check but fails on its stem.
  state_.recent_raw_files["global"].back() = "a.b.md";
  EXPECT_EQ(scope_recent_candidates(store(), state_, MemoryScope::Global).error().message(),
            "memory path component is invalid: recent_raw_file contains disallowed character '.'; allowed: "
            "[A-Za-z0-9_-]");
  // The refresh that would mend the list fails on a folder in the raw folder, and is passed over.
  fs::create_directory(memories() / "raw" / "zz.md");
  // block() reads the state from disk, so the entry has to be saved again to be seen there.
  state_.recent_raw_files["global"].back() = "notes.txt";
  save_state();
  EXPECT_EQ(sections_of(block()),
            "\n<global>\n# Memory\n## Pinned\nkeep\n## Learned\n</global>\n"
            "\n<recent_project>\n- [fact] project\n</recent_project>\n");
}

TEST_F(RecallStoreTest, AStaleListIsRefreshedAndWrittenBack) {
  std::string first = add_note(MemoryScope::Global, "g1", kDay, {{"fact", "first"}});
  std::string gone = add_note(MemoryScope::Global, "g2", kDay + 1, {{"fact", "gone"}});
  save_state();
  // The file goes while its name stays in the saved list, which is what makes the list stale.
  fs::remove(memories() / "raw" / gone);
  std::string newer = add_note(MemoryScope::Global, "g3", kDay + 2, {{"fact", "newer"}});
  // add_note has just listed g3's file. Taking it out again means that "newer" can appear only if
  // the refresh finds the file in the raw folder.
  state_.recent_raw_files["global"] = {first, gone};
  save_state();
  EXPECT_EQ(sections_of(block()), "\n<recent_global>\n- [fact] newer\n- [fact] first\n</recent_global>\n");
  auto written = state::read_state(store());
  ASSERT_TRUE(written && *written);
  // Stored oldest first, the reverse of the order shown in the block. Reading it back from disk
  // proves that the refreshed list was written and not just used.
  EXPECT_EQ((*written)->recent_raw_files.at("global"), (std::vector<std::string>{first, newer}));
}

TEST_F(RecallStoreTest, WithTheStateLockHeldNoRecentSectionsAreShown) {
  add_note(MemoryScope::Global, "g1", kDay, {{"fact", "first"}});
  write_curated(MemoryScope::Global, "# Memory\n## Pinned\nkeep\n## Learned\n");
  // Names a file that does not exist, so a refresh is needed. With a list in order, recall would
  // not ask for the lock and the test would prove nothing.
  state_.recent_raw_files["global"].push_back("gone.md");
  save_state();
  auto s = store();
  auto held = lock::MemoryLock::acquire(s, lock::kStateLock, 0);
  ASSERT_TRUE(held);
  // The failure covers both scopes, since the state is shared. The curated text does not depend on
  // that lock and is still shown.
  EXPECT_FALSE(recent_candidates(s));
  EXPECT_EQ(sections_of(block()), "\n<global>\n# Memory\n## Pinned\nkeep\n## Learned\n</global>\n");
}

TEST_F(RecallStoreTest, APendingDeletionHidesItsScopeUnlessThisStoreMayFinishIt) {
  add_note(MemoryScope::Global, "g1", kDay, {{"fact", "keep me"}});
  add_note(MemoryScope::Project, "p1", kDay, {{"fact", "project"}});
  save_state();
  write_curated(MemoryScope::Global, "# Memory\n## Pinned\n\nforget me\n\n## Learned\n");
  // Written by hand as a deletion that was recorded but not carried out. It lies in the global
  // folder, so the project scope is not affected.
  write_file(memories() / "pending-forget.json",
             R"({"text":"forget me","sources":[],"files":[],"remove_literal":true})");
  EXPECT_EQ(scope_recent_candidates(store(), state_, MemoryScope::Global).error().message(),
            "memory deletion is pending for Global");
  // Both global sections are hidden, the recent one too, although its note does not contain the
  // text to be forgotten.
  EXPECT_EQ(sections_of(block()), "\n<recent_project>\n- [fact] project\n</recent_project>\n");
  // This store may finish the deletion, and rendering does so. The text goes together with one
  // newline: of the two before it and the two after it, three remain between the headings.
  EXPECT_EQ(sections_of(block(/*explicit_writes=*/true)),
            "\n<global>\n# Memory\n## Pinned\n\n\n## Learned\n</global>\n"
            "\n<recent_global>\n- [fact] keep me\n</recent_global>\n"
            "\n<recent_project>\n- [fact] project\n</recent_project>\n");
  EXPECT_FALSE(fs::exists(memories() / "pending-forget.json"));
}

}  // namespace
}  // namespace dovek_memory::store::recall
