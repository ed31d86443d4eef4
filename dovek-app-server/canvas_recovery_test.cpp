/*
 * Checks the handoff file, its cached view, the cancellation hook and the filtering of open
 * canvases against saved transcripts. HandoffFile puts bytes at the file's path under a temporary
 * home, drives each coroutine to its end with run(), and compares the text on disk with what the
 * cache answers. A test that needs the file read anew builds another Handoff, since one that has
 * loaded its list does not look again. SavedCanvases appends transcript records through a writer
 * and runs retire_canvases on a runtime of its own.
 */
#include "dovek-app-server/canvas_recovery.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "async/loop.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/saved_canvases.h"
#include "dovek-app-server/state.h"
#include "session-store/read_testing.h"
#include "testing/block_on.h"
#include "testing/temp_home.h"
#include "testing/unreadable_file.h"

namespace dovek_app_server::canvas_recovery {
namespace {

namespace fs = std::filesystem;

class HandoffFile : public dovek_testing::TempHomeTest {
 protected:
  dovek_config::paths::Paths paths() const { return *dovek_config::paths::Paths::from_root(state_root()); }
  // Spelled out here instead of being taken from Paths, so a change of the file's location shows
  // up as a failing test.
  fs::path file() const { return state_root() / "app-server" / "canvas-handoff.json"; }
  void put(std::string_view bytes) const {
    fs::create_directories(file().parent_path());
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before the next step reads it.
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string text() const { return dovek_testing::read_file(file()); }
  // Gives success a text too, so a failed comparison prints the error's message.
  static std::string message(const std::expected<void, error::Error>& r) { return r ? "ok" : r.error().to_string(); }

  template <class T>
  T run(dovek_async::Async<T> op) {
    return dovek_testing::block_on_value(rt.executor(), std::move(op));
  }

  // Declared before `handoff`, whose initialiser takes an executor from it; members are built in
  // this order and destroyed in reverse.
  dovek_async::Runtime rt{3, 1};
  Handoff handoff{rt.blocking_executor()};
};

TEST_F(HandoffFile, EntriesWrittenCompactlyAndPrivately) {
  // The entry without canvases is written as it stands: write() does not filter, dropping such
  // entries is the work of clear().
  ASSERT_TRUE(write(paths(), {{"s1", "a", {"c1", "c2"}}, {"s2", "b", {}}}));
  EXPECT_EQ(text(), R"([{"session_id":"s1","account_id":"a","canvases":["c1","c2"]},)"
                    R"({"session_id":"s2","account_id":"b","canvases":[]}])");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must be read and write for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(write(paths(), {}));
  EXPECT_FALSE(fs::exists(file()));
  // The file is already gone here, and removing it again still counts as success.
  EXPECT_TRUE(write(paths(), {}));
}

// Key order and surrounding whitespace are free. A missing, unknown, repeated or differently cased
// key, a value of the wrong type and a second document after the first are each refused.
TEST(HandoffRecord, StrictReading) {
  struct Case {
    std::string_view text;
    bool reads;
  };
  const Case cases[] = {
      {"[]", true},
      {R"( [{"canvases":[],"account_id":"a","session_id":"s"}] )", true},
      {R"({})", false},
      {R"([{"session_id":"s","account_id":"a"}])", false},
      {R"([{"session_id":"s","account_id":"a","canvases":[],"title":"x"}])", false},
      {R"([{"session_id":"s","session_id":"s","account_id":"a","canvases":[]}])", false},
      {R"([{"Session_id":"s","account_id":"a","canvases":[]}])", false},
      {R"([{"session_id":1,"account_id":"a","canvases":[]}])", false},
      {R"([] [])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PreviewSession::from_json(c.text).has_value(), c.reads) << c.text;
}

TEST_F(HandoffFile, PendingMatchesSessionAccountAndCanvas) {
  // With no file the answer is false, not an error, and asking does not create one.
  EXPECT_EQ(run(handoff.pending(paths(), "s1", "a", "c1")), false);
  EXPECT_FALSE(fs::exists(file()));

  // The fixture's handoff has just cached an empty list and would not notice the file written
  // next, so a new one is needed.
  Handoff fresh{rt.blocking_executor()};
  put(R"([{"session_id":"s1","account_id":"a","canvases":["c1"]}])");
  EXPECT_EQ(run(fresh.pending(paths(), "s1", "a", "c1")), true);
  EXPECT_EQ(run(fresh.pending(paths(), "s1", "b", "c1")), false);
  EXPECT_EQ(run(fresh.pending(paths(), "s1", "a", "c2")), false);
  // Loaded once: the file is not read again.
  put("[]");
  // The file is now an empty array, so true can only come from the cache.
  EXPECT_EQ(run(fresh.pending(paths(), "s1", "a", "c1")), true);
}

TEST_F(HandoffFile, MalformedFileFailsUntilReplaced) {
  // Valid JSON, but an object where an array of entries is expected.
  put("{}");
  auto first = run(handoff.pending(paths(), "s", "a", "c"));
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().to_string().find("invalid type: map, expected a sequence"), std::string::npos)
      << first.error().to_string();
  // Clearing fails as well: a file that cannot be parsed is not taken for an empty list and
  // overwritten.
  EXPECT_FALSE(run(handoff.clear(paths(), "s", "a", std::nullopt)));
  put(R"([{"session_id":"s","account_id":"a","canvases":["c"]}])");
  // The same Handoff recovers, because the failed loads left its cache unset.
  EXPECT_EQ(run(handoff.pending(paths(), "s", "a", "c")), true);
}

// What is no small regular file fails the read, without waiting on it or reading it whole, and
// is read again at the next call.
TEST_F(HandoffFile, WhatIsNoSmallRegularFileFailsUntilReplaced) {
  for (const auto& c : dovek_testing::unreadable_cases(file(), 4'194'304)) {
    // One for each case, because the successful read at the end of the loop fills the cache and
    // would hide the next case's file.
    Handoff fresh{rt.blocking_executor()};
    {
      // The inner block ends this object's life before put() writes to the same path.
      dovek_testing::UnreadableFile in_place(file(), c.kind, c.sparse_bytes);
      auto pending = run(fresh.pending(paths(), "s", "a", "c"));
      ASSERT_FALSE(pending) << name_of(c.kind);
      EXPECT_EQ(pending.error().to_string(), c.error);
      EXPECT_EQ(message(run(fresh.clear(paths(), "s", "a", std::nullopt))), c.error);
    }
    std::string largest = R"([{"session_id":"s","account_id":"a","canvases":["c"]}])";
    // Pads the array with trailing spaces, which JSON allows, up to exactly the limit, to show
    // that a file of that size is still accepted.
    largest.resize(state::kMaxRecordBytes, ' ');
    put(largest);
    EXPECT_EQ(run(fresh.pending(paths(), "s", "a", "c")), true) << name_of(c.kind);
    fs::remove(file());
  }
}

TEST_F(HandoffFile, ClearRewritesOnlyWhatChanged) {
  put(R"([{"session_id":"s1","account_id":"a","canvases":["c1","c2"]},)"
      R"({"session_id":"s1","account_id":"b","canvases":["c1"]}])");
  // Both entries hold c1 for session s1, so this also shows that the account decides which one is
  // changed.
  EXPECT_EQ(message(run(handoff.clear(paths(), "s1", "a", "c1"))), "ok");
  EXPECT_EQ(text(), R"([{"session_id":"s1","account_id":"a","canvases":["c2"]},)"
                    R"({"session_id":"s1","account_id":"b","canvases":["c1"]}])");
  // A canvas that is not recorded writes nothing: the hand-edited file stays as it is.
  put("[ ]");
  EXPECT_EQ(message(run(handoff.clear(paths(), "s1", "a", "c9"))), "ok");
  // The cached list still holds entries at this point, so a rewrite would have replaced this text.
  EXPECT_EQ(text(), "[ ]");
  // Without a canvas id the session's entry of that account goes, the other account's stays.
  EXPECT_EQ(message(run(handoff.clear(paths(), "s1", "a", std::nullopt))), "ok");
  // Built from the cache, not from the "[ ]" on disk, which is why the entry of account b is back
  // in the file.
  EXPECT_EQ(text(), R"([{"session_id":"s1","account_id":"b","canvases":["c1"]}])");
  // Takes the last canvas of the last entry; the list becomes empty and the file is removed.
  EXPECT_EQ(message(run(handoff.clear(paths(), "s1", "b", "c1"))), "ok");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(HandoffFile, EmptyEntriesGoAtTheNextClear) {
  put(R"([{"session_id":"s1","account_id":"a","canvases":[]},{"session_id":"s2","account_id":"a","canvases":["c"]}])");
  // Names a session that is not in the list, so the rewrite comes only from dropping the empty
  // entry of s1.
  EXPECT_EQ(message(run(handoff.clear(paths(), "other", "x", std::nullopt))), "ok");
  EXPECT_EQ(text(), R"([{"session_id":"s2","account_id":"a","canvases":["c"]}])");
}

TEST_F(HandoffFile, ClearWithoutFileWritesNothing) {
  EXPECT_EQ(message(run(handoff.clear(paths(), "s", "a", "c"))), "ok");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(HandoffFile, FailedWriteKeepsTheCachedList) {
  put(R"([{"session_id":"s","account_id":"a","canvases":["c"]}])");
  // Loads the cache while the file is still readable; the checks after the failed write rely on
  // it.
  ASSERT_EQ(run(handoff.pending(paths(), "s", "a", "c")), true);
  // A directory in the file's place makes the rewrite fail.
  fs::remove(file());
  fs::create_directories(file() / "x");
  EXPECT_NE(message(run(handoff.hand_off(paths(), {{"s", "a", {"d"}}}))), "ok");
  EXPECT_EQ(run(handoff.pending(paths(), "s", "a", "d")), false);
  // The entry is no longer on disk, so this answer comes from the cache that the failed write left
  // alone.
  EXPECT_EQ(run(handoff.pending(paths(), "s", "a", "c")), true);
}

TEST_F(HandoffFile, HandOffMergesByOwnerWithoutRepeats) {
  // Merging nothing into an empty list changes nothing, so no write takes place.
  EXPECT_EQ(message(run(handoff.hand_off(paths(), {}))), "ok");
  EXPECT_FALSE(fs::exists(file()));
  std::vector<PreviewSession> once = {{"s1", "a", {"c1"}}, {"s2", "a", {"c3"}}};
  EXPECT_EQ(message(run(handoff.hand_off(paths(), once))), "ok");
  // For s1 and account a, c1 is known and only c2 is added. The same session under account b is a
  // new owner and goes to the end, after s2.
  EXPECT_EQ(message(run(handoff.hand_off(paths(), {{"s1", "a", {"c1", "c2"}}, {"s1", "b", {"c1"}}}))), "ok");
  EXPECT_EQ(text(), R"([{"session_id":"s1","account_id":"a","canvases":["c1","c2"]},)"
                    R"({"session_id":"s2","account_id":"a","canvases":["c3"]},)"
                    R"({"session_id":"s1","account_id":"b","canvases":["c1"]}])");
  // The next server reads what this one handed over.
  Handoff next{rt.blocking_executor()};
  EXPECT_EQ(run(next.pending(paths(), "s1", "a", "c2")), true);
}

TEST_F(HandoffFile, CancellationClearsOneCanvas) {
  // Shared with the hook, so what the hook clears can be seen through the same cache.
  auto shared = std::make_shared<Handoff>(rt.blocking_executor());
  ASSERT_TRUE(run(shared->hand_off(paths(), {{"s", "a", {"c1", "c2"}}})));
  Cancellation hook(shared, paths(), "s", "a");
  EXPECT_TRUE(run(hook.cancel("c1")));
  EXPECT_EQ(run(shared->pending(paths(), "s", "a", "c1")), false);
  EXPECT_EQ(run(shared->pending(paths(), "s", "a", "c2")), true);
  put("{}");
  // Needs a Handoff that has loaded nothing, because `shared` answers from its cache and would not
  // see the malformed file.
  Cancellation broken(std::make_shared<Handoff>(rt.blocking_executor()), paths(), "s", "a");
  EXPECT_FALSE(run(broken.cancel("c2")));
}

// Rewrites asked for from several loops at once take their turns on the handoff's loop: none is
// lost to another's read of the list before it.
TEST_F(HandoffFile, RewritesFromSeveralLoopsAllLand) {
  // The home is named explicitly as loop 0, while the tasks below are spawned on loops 1 and 2.
  auto homed = std::make_shared<Handoff>(rt.blocking_executor(), rt.loop(0));
  std::vector<dovek_async::TaskHandle<std::expected<void, error::Error>>> tasks;
  for (int i = 0; i < 16; ++i) {
    // Every fourth operation clears canvas c of the session before it, so i = 3 clears c of s2. It
    // may run before or after that session's hand-off, so the checks below look only for d, which
    // stays either way.
    const auto id = "s" + std::to_string(i);
    auto op = i % 4 == 3 ? homed->clear(paths(), "s" + std::to_string(i - 1), "a", "c")
                         : homed->hand_off(paths(), {{id, "a", {"c", "d"}}});
    tasks.push_back(dovek_async::spawn(rt.loop(1 + i % 2).executor(), std::move(op)));
  }
  // All the tasks have to finish before the file is read, or the count below could miss a rewrite.
  for (auto& t : tasks) ASSERT_TRUE(t.wait());
  auto written = PreviewSession::from_json(text());
  ASSERT_TRUE(written);
  // Of the 16 operations, 3, 7, 11 and 15 are clears, which leaves 12 sessions handed over. None
  // disappears, since each keeps at least d.
  EXPECT_EQ(written->size(), 12u);
  for (int i = 0; i < 16; ++i) {
    if (i % 4 == 3) continue;
    const auto id = "s" + std::to_string(i);
    // Asks the cache, where the count above came from the file, so a lost update would show in
    // either.
    EXPECT_EQ(run(homed->pending(paths(), id, "a", "d")), true) << id;
  }
}

class SavedCanvases : public dovek_session_store::read_testing::SavedSessionTest<dovek_testing::TempHomeTest> {
 protected:
  void canvas(std::string id, std::string title, fs::path path) {
    // A failed ASSERT returns from this helper only; the calling test goes on, marked as failed.
    ASSERT_TRUE(writer->append_canvas({.id = std::move(id), .title = std::move(title), .path = std::move(path)}));
  }
  [[nodiscard]] std::expected<std::vector<OpenCanvas>, error::Error> retire(std::vector<OpenCanvas> open,
                                                                            std::optional<SavedIdentity> saved) {
    dovek_async::Runtime rt(1, 1);
    std::optional<std::expected<std::vector<OpenCanvas>, error::Error>> out;
    dovek_async::block_on(
        rt.executor(),
        dovek_async::into(retire_canvases(rt.blocking_executor(), std::move(open), std::move(saved)), out));
    // block_on has returned by now, so `out` holds the result.
    return std::move(*out);
  }
};

TEST_F(SavedCanvases, LatestRecordOfEachIdInOrder) {
  canvas("c1", "A", "/work/c1");
  canvas("c2", "X", "/work/c2");
  canvas("c1", "B", "/work/c1");
  auto refs = canvas::read_references(path(), id(), "acct");
  ASSERT_TRUE(refs) << refs.error().message();
  // Three records but two ids: the second record of c1 replaces the first and puts c1 after c2.
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_EQ((*refs)[0].id, "c2");
  EXPECT_EQ((*refs)[1].id, "c1");
  EXPECT_EQ((*refs)[1].title, "B");
  // A transcript that does not exist gives an empty list, while a wrong account on an existing one
  // is an error.
  EXPECT_EQ(canvas::read_references(home() / "missing.jsonl", id(), "acct").value().size(), 0u);
  EXPECT_FALSE(canvas::read_references(path(), id(), "intruder"));
}

// Updates of canvases listed earlier move each to the spot of its latest record only.
TEST_F(SavedCanvases, EachCanvasTakesTheSpotOfItsLatestRecord) {
  // The latest records are c3 at the third place, c1 at the fifth, c4 at the sixth and c2 at the
  // seventh, which gives the order expected below.
  const std::pair<const char*, const char*> records[] = {{"c1", "A"}, {"c2", "X"}, {"c3", "Y"}, {"c2", "X2"},
                                                         {"c1", "B"}, {"c4", "Z"}, {"c2", "X3"}};
  for (const auto& [id, title] : records) canvas(id, title, fs::path("/work") / id);
  auto refs = canvas::read_references(path(), id(), "acct");
  ASSERT_TRUE(refs) << refs.error().message();
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& r : *refs) listed.emplace_back(r.id, r.title);
  EXPECT_EQ(listed,
            (std::vector<std::pair<std::string, std::string>>{{"c3", "Y"}, {"c1", "B"}, {"c4", "Z"}, {"c2", "X3"}}));
  EXPECT_EQ((*refs)[1].path, fs::path("/work/c1"));
}

// The walk ends at a last line that a writer has not finished: what came before it is read. A
// finished line that is no record still fails the read.
TEST_F(SavedCanvases, ALastLineStillBeingWrittenEndsTheWalk) {
  canvas("c1", "A", "/work/c1");
  // Stops in the middle of a key and has no newline, as if the writer were still at work.
  append_raw(R"({"ts":"2026-03-01T10:00:03Z","kind":"canvas","data":{"id":"c2","ti)");
  auto refs = canvas::read_references(path(), id(), "acct");
  ASSERT_TRUE(refs) << refs.error().message();
  ASSERT_EQ(refs->size(), 1u);
  EXPECT_EQ((*refs)[0].id, "c1");
  // Adds only the newline. The same bytes now count as a finished line that does not parse, so the
  // read fails.
  append_raw("\n");
  EXPECT_FALSE(canvas::read_references(path(), id(), "acct"));
}

// A transcript without a whole header is no chat whose canvases can be read.
TEST_F(SavedCanvases, ATranscriptWithoutAWholeHeaderFailsTheRead) {
  const struct {
    const char* bytes;
    const char* error;
  } rows[] = {
      {"", "invalid persisted session data: missing session header"},
      {R"({"ts":"2026-03-01T10:00:00Z","kind":"meta","da)",
       "invalid persisted session data: oversized or incomplete JSONL line"},
  };
  const fs::path transcript = home() / "headless.jsonl";
  for (const auto& row : rows) {
    std::ofstream(transcript, std::ios::binary | std::ios::trunc) << row.bytes;
    auto refs = canvas::read_references(transcript, id(), "acct");
    ASSERT_FALSE(refs) << row.error;
    // Compares the whole message, so the two cases cannot pass for one another.
    EXPECT_EQ(refs.error().message(), row.error);
  }
}

TEST(CanvasWire, InvalidPathBytesBecomeReplacementCharacters) {
  // The literal is split because a hex escape takes in every hex digit that follows, and the b
  // would become part of it. The byte 0xFF cannot occur in valid UTF-8.
  auto wire = canvas::to_wire({.id = "c", .title = "T", .path = fs::path(std::string("/w/a\xff") + "b")});
  EXPECT_EQ(wire.id, "c");
  EXPECT_EQ(wire.title, "T");
  // EF BF BD is the UTF-8 form of U+FFFD; one bad byte becomes one such character and the text
  // around it stays.
  EXPECT_EQ(wire.path,
            "/w/a\xEF\xBF\xBD"
            "b");
}

TEST_F(SavedCanvases, OnlyCanvasesTheTranscriptKnowsByIdAndFolder) {
  canvas("c1", "A", "/work/c1");
  canvas("c2", "B", "/work/c2");
  SavedIdentity saved{.transcript = path(), .session_id = id(), .account_id = "acct"};
  // c3 has no record, and the first c1 has the right id but another folder, so both are dropped.
  // The folder of c2 differs from its record only in a doubled and a trailing slash and still
  // matches.
  std::vector<OpenCanvas> open = {
      {"c3", "/work/c3"}, {"c2", "/work//c2/"}, {"c1", "/elsewhere/c1"}, {"c1", "/work/c1"}};
  auto kept = retire(open, saved);
  ASSERT_TRUE(kept) << kept.error().to_string();
  // The result keeps the order of `open` and its spelling of the folder, not the one in the
  // transcript.
  EXPECT_EQ(*kept, (std::vector<OpenCanvas>{{"c2", "/work//c2/"}, {"c1", "/work/c1"}}));
  EXPECT_EQ(retire(open, std::nullopt).value(), std::vector<OpenCanvas>{});
  EXPECT_EQ(retire({}, saved).value(), std::vector<OpenCanvas>{});
  // No transcript means no references, so no canvas is kept and no error is reported.
  saved.transcript = home() / "missing.jsonl";
  EXPECT_EQ(retire(open, saved).value(), std::vector<OpenCanvas>{});
}

}  // namespace
}  // namespace dovek_app_server::canvas_recovery
