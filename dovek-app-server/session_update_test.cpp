/*
 * Runs session changes against real files in a temporary state root and checks both the answer and
 * what is left on disk. The fixture saves one transcript owned by acct-a and a catalog with one
 * project, and most tests send a client request through change and then read the overlay back with
 * stored. The last two tests go in by other doors: update, which takes a change without a server,
 * and the session catalog's page reader.
 */
#include "dovek-app-server/session_update.h"

#include <gtest/gtest.h>

#include <fstream>

#include "dovek-app-server/session_catalog.h"
#include "dovek-app-server/session_list_testing.h"
#include "formats/digest.h"
#include "fs/lock.h"
#include "session-store/overlay.h"
#include "testing/temp_home.h"

namespace dovek_app_server::session_update {
namespace {

namespace v1 = dovek_protocol::v1;
namespace fs = std::filesystem;
namespace overlay = dovek_session_store::overlay;
using server_testing::numbered_id;

class SessionUpdateTest : public ::testing::Test {
 protected:
  SessionUpdateTest() {
    transcript = server_testing::write_saved(
        root(), {.id = id, .owner = "acct-a", .records = {server_testing::user_line("t", 1)}});
    const auto catalog = root() / "app-server" / "projects";
    fs::create_directories(catalog);
    // The file is named by the SHA-256 of the account, so p1 is in acct-a's catalog alone. Its
    // root /w is also the default cwd of write_saved, which is why the catalog test expects p1 for
    // a session nobody has filed. The temporary stream closes at the end of the statement, so the
    // file is complete before a test starts.
    std::ofstream(catalog / (dovek_formats::sha256_hex("acct-a") + ".json"))
        << R"({"version":1,"projects":[{"id":"p1","name":"p","roots":["/w"],"created_at":1,"updated_at":1}]})";
  }
  fs::path root() const { return dir.path() / "state"; }
  static v1::SessionChangeRequest request(std::string session_id) {
    v1::SessionChangeRequest r;
    r.session_id = std::move(session_id);
    return r;
  }
  [[nodiscard]] std::expected<v1::SessionUpdateResponse, v1::Error> change(const v1::SessionChangeRequest& r,
                                                                           std::string_view account = "acct-a") {
    return change_for_client(root(), account, r);
  }
  // Reads from disk each time, so tests compare what was written and not just the answer; value()
  // throws if the overlay cannot be read.
  overlay::SessionOverlay stored() const { return overlay::read_overlay(transcript).value(); }

  dovek_testing::TempDir dir;
  const std::string id = numbered_id(1);
  fs::path transcript;
};

TEST_F(SessionUpdateTest, RefusalsInTheClientsWords) {
  struct Row {
    const char* name;
    std::function<void(v1::SessionChangeRequest&)> fill;
    std::string account;
    v1::ErrorCode code;
    const char* text;
  };
  // Kept outside the table because the lambda in its row captures it by reference.
  const std::string long_title(121, 'x');
  const Row rows[] = {
      {"no change", [](auto&) {}, "acct-a", v1::ErrorCode::InvalidParams, "session change is missing"},
      {"blank title", [](auto& r) { r.set_title() = "   "; }, "acct-a", v1::ErrorCode::InvalidParams,
       "That session or title is not valid"},
      {"long title", [&](auto& r) { r.set_title() = long_title; }, "acct-a", v1::ErrorCode::InvalidParams,
       "That session or title is not valid"},
      {"another account", [](auto& r) { r.set_archive(); }, "acct-b", v1::ErrorCode::InvalidParams,
       "That session or title is not valid"},
      {"deleted project", [](auto& r) { r.set_filing().project_id = "gone"; }, "acct-a", v1::ErrorCode::InvalidParams,
       "That project no longer exists"},
      {"not a session id",
       [](auto& r) {
         // Replaces the valid id the loop puts in, so the refusal comes from the session lookup
         // and not from the change.
         r.session_id = "ABC";
         r.set_archive();
       },
       "acct-a", v1::ErrorCode::InvalidParams, "That session or title is not valid"},
  };
  for (const Row& row : rows) {
    auto r = request(id);
    row.fill(r);
    auto refused = change(r, row.account);
    ASSERT_FALSE(refused) << row.name;
    EXPECT_EQ(refused.error().code, row.code) << row.name;
    EXPECT_EQ(refused.error().message, row.text) << row.name;
  }
  // The fixture writes no overlay, so a file here would mean that one of the refused changes had
  // reached the write.
  EXPECT_FALSE(fs::exists(overlay::overlay_path(transcript)));
}

TEST_F(SessionUpdateTest, ChangesLandInTheOverlay) {
  auto r = request(id);
  r.set_title() = "  Release notes  ";
  auto titled = change(r);
  ASSERT_TRUE(titled) << titled.error().message;
  EXPECT_EQ(titled->title, "Release notes");
  EXPECT_FALSE(titled->archived);
  EXPECT_EQ(stored().title, "Release notes");

  r = request(id);
  // A filing without a project id is stored as unfiled, which differs from the empty filing that
  // the clear request leaves below.
  r.set_filing();
  ASSERT_TRUE(change(r));
  EXPECT_EQ(stored().filing, overlay::Filing::unfiled());
  r.set_filing().project_id = "p1";
  ASSERT_TRUE(change(r));
  EXPECT_EQ(stored().filing, overlay::Filing::under("p1"));
  r = request(id);
  r.set_clear_filing();
  ASSERT_TRUE(change(r));
  EXPECT_FALSE(stored().filing);

  r = request(id);
  r.set_archive();
  // The second round archives a session already archived: it succeeds with the same answer, and
  // the title set earlier survives both writes.
  for (int i = 0; i < 2; ++i) {
    auto archived = change(r);
    ASSERT_TRUE(archived);
    EXPECT_TRUE(archived->archived);
    EXPECT_EQ(archived->title, "Release notes");
  }
}

// Clearing the unread marker for another turn writes nothing, yet answers with what is stored.
TEST_F(SessionUpdateTest, MarkReadOnlyForTheUnreadTurn) {
  overlay::SessionOverlay meta;
  meta.title = "Kept";
  meta.unread_completed_turn_id = "turn-2";
  ASSERT_TRUE(overlay::write_overlay(transcript, meta));
  // Taken after the setup's own write, so an equal time further down shows that the request for
  // turn-1 wrote nothing.
  const auto written = fs::last_write_time(overlay::overlay_path(transcript));
  auto r = request(id);
  r.set_read_turn_id() = "turn-1";
  auto same = change(r);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->title, "Kept");
  EXPECT_EQ(fs::last_write_time(overlay::overlay_path(transcript)), written);
  EXPECT_EQ(stored().unread_completed_turn_id, "turn-2");
  r.set_read_turn_id() = "turn-2";
  ASSERT_TRUE(change(r));
  EXPECT_FALSE(stored().unread_completed_turn_id);
}

TEST_F(SessionUpdateTest, DeleteUnlessAnotherProcessHasItOpen) {
  const auto active = root() / "root-agents" / id / "active.lock";
  fs::create_directories(active.parent_path());
  auto r = request(id);
  r.set_delete();
  {
    // The lock lasts until the end of this block; once it is released, the same request goes
    // through.
    auto held = dovek_fs::lock::lock_exclusive(active);
    ASSERT_TRUE(held);
    auto refused = change(r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, v1::ErrorCode::Conflict);
    EXPECT_EQ(refused.error().message, "Close this session on its machine before deleting it");
    EXPECT_TRUE(fs::exists(transcript));
  }
  auto deleted = change(r);
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_TRUE(deleted->deleted);
  // The answer to a deletion has no title, since no overlay is read for it.
  EXPECT_FALSE(deleted->title);
  EXPECT_FALSE(fs::exists(transcript));
}

TEST_F(SessionUpdateTest, BoundaryUpdateNeedsAChange) {
  auto missing = update({.state_root = root(), .account = "acct-a", .session_id = id, .change = std::nullopt});
  ASSERT_FALSE(missing);
  // update returns the ReadError itself, whose message puts a prefix before the text; the
  // sentences for people come only from change_for_client.
  EXPECT_EQ(missing.error().message(), "invalid persisted session data: missing session change");
  auto titled = update({.state_root = root(), .account = "acct-a", .session_id = id, .change = Title{"Notes"}});
  ASSERT_TRUE(titled);
  EXPECT_EQ(stored().title, "Notes");
}

TEST_F(SessionUpdateTest, CatalogReadsOnePageOrFailsWithOneText) {
  using session_catalog::CatalogRequest;
  auto page = session_catalog::read({.root = root().string(), .account = "acct-a", .cursor = std::nullopt});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->sessions.size(), 1u);
  EXPECT_EQ(page->sessions[0].project_id, "p1");
  // A root that does not exist gives an empty page and not an error.
  auto empty = session_catalog::read({.root = (dir.path() / "none").string(), .account = "acct-a", .cursor = {}});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->sessions.empty());
  // One account is empty and the other has 4097 characters; both fail with the same general text.
  for (const std::string& account : {std::string(), std::string(4097, 'a')}) {
    auto refused = session_catalog::read({.root = root().string(), .account = account, .cursor = std::nullopt});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Unable to read the local session catalog");
  }
  auto bad_cursor = session_catalog::read({.root = root().string(), .account = "acct-a", .cursor = "[1]"});
  ASSERT_FALSE(bad_cursor);
}

}  // namespace
}  // namespace dovek_app_server::session_update
