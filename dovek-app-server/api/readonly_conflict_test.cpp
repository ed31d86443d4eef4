/*
 * Checks which failures of a saved session become a recorded conflict and which only yield an
 * error. A fixture writes a real transcript into a temporary folder and builds a matching header,
 * so the tests reach the file checks without a server. They vary inputs such as the id, the owner
 * or the kind of file, and then look at the returned error and the slot.
 */
#include "dovek-app-server/api/readonly_conflict.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dovek-app-server/workspace/error.h"
#include "session-store/format/header.h"
#include "testing/temp_home.h"

namespace dovek_app_server::api {

namespace {

namespace v1 = dovek_protocol::v1;
namespace api = dovek_app_server::api;
namespace fs = std::filesystem;
using dovek_app_server::workspace::WorkspaceError;
using dovek_session_store::format::SessionMeta;
using Kind = WorkspaceError::Kind;

// The apostrophe is spelled as the three UTF-8 bytes of U+2019 and must equal the one in the code
// under test; a plain apostrophe would not match.
constexpr const char* kFolderGone =
    "This conversation\xe2\x80\x99s folder no longer exists. Restore the folder to send another message.";
constexpr const char* kHeldElsewhere =
    "This conversation is open in Codex. Close its other window or terminal and try again.";
constexpr const char* kNotHere = "That session isn't on this machine";

class ReadonlyConflictTest : public ::testing::Test {
 protected:
  ReadonlyConflictTest() {
    std::ofstream(transcript_) << "{\"line\":1}\n";
    header_.id = "s-1";
    header_.owner_account_id = "acct";
    header_.cwd = "/gone/project";
  }
  api::SavedSessionRef saved(std::string_view requested = "s-1") const {
    return {.requested_id = requested, .transcript = transcript_, .header = header_};
  }

  // Members are initialised in declaration order, so dir_ must stay before transcript_, whose path
  // is built from it. The constructor body then fills the file and the header.
  dovek_testing::TempDir dir_;
  fs::path transcript_ = dir_.path() / "s-1.jsonl";
  SessionMeta header_;
  api::ReadonlyConflictSlot slot_;
};

TEST_F(ReadonlyConflictTest, VanishedFolderOfTheOwnersSessionIsRecorded) {
  auto e = api::saved_workspace_error(slot_, {Kind::Missing, ""}, saved(), "acct");
  EXPECT_EQ(e.code, v1::ErrorCode::Conflict);
  EXPECT_EQ(e.message, kFolderGone);
  auto c = slot_.current();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->session_id, "s-1");
  EXPECT_EQ(c->owner_key, "acct");
  EXPECT_EQ(c->recorded_workspace, "/gone/project");
  EXPECT_EQ(c->transcript, transcript_);
  // The constructor wrote ten characters and a newline, hence 11 bytes.
  EXPECT_EQ(c->transcript_size, 11u);
  EXPECT_TRUE(c->folder_missing);
}

// The codes are plain integers, so a renumbered enum value fails here even if its name stays. The
// last row is the only one that leaves a conflict in its slot.
TEST_F(ReadonlyConflictTest, SavedWorkspaceRows) {
  const struct {
    const char* name;
    WorkspaceError error;
    const char* requested;
    const char* owner;
    int code;
    std::string message;
    bool recorded;
  } cases[] = {
      {"another workspace failure answers as the workspace table",
       {Kind::Outside, ""},
       "s-1",
       "acct",
       7,
       "That folder is outside the folders this machine allows",
       false},
      {"unreadable folder",
       {Kind::Unreadable, "Permission denied (os error 13)"},
       "s-1",
       "acct",
       6,
       "Could not read that path: Permission denied (os error 13)",
       false},
      {"header id differs from the id asked for", {Kind::Missing, ""}, "s-2", "acct", 5, kNotHere, false},
      {"another account", {Kind::Missing, ""}, "s-1", "other", 5, kNotHere, false},
      {"the owner", {Kind::Missing, ""}, "s-1", "acct", 4, kFolderGone, true},
  };
  for (const auto& c : cases) {
    api::ReadonlyConflictSlot slot;
    auto e = api::saved_workspace_error(slot, c.error, saved(c.requested), c.owner);
    EXPECT_EQ(static_cast<int>(e.code), c.code) << c.name;
    EXPECT_EQ(e.message, c.message) << c.name;
    EXPECT_EQ(slot.current().has_value(), c.recorded) << c.name;
  }
}

TEST_F(ReadonlyConflictTest, UnownedSessionBelongsToLocalKeysOnly) {
  // Without an owner in the header, a key with the local: prefix is accepted and an account key is
  // not; the second call therefore reaches the transcript check and records a conflict.
  header_.owner_account_id.reset();
  EXPECT_EQ(api::saved_workspace_error(slot_, {Kind::Missing, ""}, saved(), "acct").code, v1::ErrorCode::NotFound);
  EXPECT_EQ(api::saved_workspace_error(slot_, {Kind::Missing, ""}, saved(), "local:ollama").code,
            v1::ErrorCode::Conflict);
}

TEST_F(ReadonlyConflictTest, TranscriptThatCannotBeUsed) {
  // Gone with its folder: not on this machine, and nothing recorded.
  fs::path gone = dir_.path() / "gone.jsonl";
  auto e = api::readonly_conflict(slot_, {.requested_id = "s-1", .transcript = gone, .header = header_}, "acct",
                                  /*folder_missing=*/true);
  EXPECT_EQ(e.code, v1::ErrorCode::NotFound);
  EXPECT_EQ(e.message, kNotHere);
  // A path with a NUL byte cannot be examined.
  fs::path nul = transcript_.native() + std::string("\0x", 2);
  // The path above is built with an explicit length of two, since the literal would otherwise end
  // at the NUL and name the good transcript, which answers Conflict.
  e = api::readonly_conflict(slot_, {.requested_id = "s-1", .transcript = nul, .header = header_}, "acct", true);
  EXPECT_EQ(e.code, v1::ErrorCode::NotFound);
  // A folder in its place.
  fs::path folder = dir_.path() / "folder.jsonl";
  fs::create_directory(folder);
  e = api::readonly_conflict(slot_, {.requested_id = "s-1", .transcript = folder, .header = header_}, "acct", true);
  EXPECT_EQ(e.code, v1::ErrorCode::Internal);
  EXPECT_EQ(e.message, "This session's saved data could not be read");
  // A link to the transcript is looked at, not followed.
  fs::path link = dir_.path() / "link.jsonl";
  fs::create_symlink(transcript_, link);
  // The link's target is the good transcript, so following it would return Conflict and fill the
  // slot.
  e = api::readonly_conflict(slot_, {.requested_id = "s-1", .transcript = link, .header = header_}, "acct", true);
  EXPECT_EQ(e.code, v1::ErrorCode::Internal);
  // One slot served all four cases, so this proves that none of them recorded anything.
  EXPECT_FALSE(slot_.current());
}

TEST_F(ReadonlyConflictTest, HeldByAnotherProgramAndTheLatestConflictWins) {
  ASSERT_EQ(api::readonly_conflict(slot_, saved(), "acct", /*folder_missing=*/true).message, kFolderGone);
  // The header still says s-1 while s-9 is asked for; readonly_conflict does not compare the two
  // and records the requested id.
  auto e = api::readonly_conflict(slot_, saved("s-9"), "key-2", /*folder_missing=*/false);
  EXPECT_EQ(e.code, v1::ErrorCode::Conflict);
  EXPECT_EQ(e.message, kHeldElsewhere);
  auto c = slot_.current();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->session_id, "s-9");
  EXPECT_EQ(c->owner_key, "key-2");
  EXPECT_FALSE(c->folder_missing);
}

}  // namespace

}  // namespace dovek_app_server::api
