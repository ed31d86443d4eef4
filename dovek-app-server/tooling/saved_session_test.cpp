/*
 * Checks opening a saved session and the rules for taking it over, using transcripts written under
 * a temporary state root. The first test opens a good transcript and then provokes refusals. The
 * second runs a table of owners, accounts and folders through open() and validate().
 */
#include "dovek-app-server/tooling/saved_session.h"

#include <gtest/gtest.h>

#include "dovek-app-server/session_list_testing.h"
#include "testing/temp_home.h"

namespace dovek_app_server::tooling {
namespace {

namespace fs = std::filesystem;
using server_testing::numbered_id;

class SavedSessionTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir.path() / "state"; }
  dovek_config::paths::Paths paths() const { return dovek_config::paths::Paths::from_root(root()).value(); }
  dovek_testing::TempDir dir;
};

TEST_F(SavedSessionTest, OpenReadsTheHeaderOfARegularTranscript) {
  auto path = server_testing::write_saved(root(), {.id = numbered_id(1), .owner = "acct-a"});
  auto opened = SavedSession::open(paths(), numbered_id(1));
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(opened->path, path);
  EXPECT_EQ(opened->header.owner_account_id, "acct-a");

  const auto target = dir.path() / "elsewhere.jsonl";
  fs::copy_file(path, target);
  // The transcript is replaced by a link to an exact copy. Its content would still be valid, so
  // the refusal comes from the kind of file.
  fs::remove(path);
  fs::create_symlink(target, path);
  // The first id is well formed and fails on the link. The other two, with an upper-case digit and
  // with braces, fail on their form before any lookup.
  for (const std::string& id :
       {numbered_id(1), std::string("00000000-0000-4000-8000-00000000000A"), "{" + numbered_id(1) + "}"}) {
    auto refused = SavedSession::open(paths(), id);
    ASSERT_FALSE(refused) << id;
    EXPECT_TRUE(refused.error().get<error::Error::SessionIdentityMismatch>()) << id << refused.error().to_string();
  }
}

TEST_F(SavedSessionTest, WhoMayTakeASessionOver) {
  // Resolved first, because the temporary folder may itself lie behind a link. The recorded folder
  // would then resolve to another path than the workspace, and the row expecting Keep for the same
  // folder would fail.
  const fs::path folder = fs::canonical(dir.path());
  const fs::path link = folder / "link";
  fs::create_directories(folder / "real");
  fs::create_symlink(folder / "real", link);
  // Keep and Claim are the two successes, validate() giving false and true. The others name the
  // expected mismatch.
  enum class Out { Keep, Claim, Owner, Workspace, Identity };
  struct Row {
    const char* name;
    std::optional<std::string> owner;
    std::string account;
    bool interactive;
    fs::path cwd, workspace;
    bool other_id;
    Out out;
  };
  // In the row through a link, both folders are written alike and pass the first comparison. The
  // link then resolves to "real", which differs from the workspace.
  const Row rows[] = {
      {"unowned, a person here, signed in", std::nullopt, "acct-a", true, folder, folder, false, Out::Claim},
      {"unowned, a person here, local", std::nullopt, "local:x", true, folder, folder, false, Out::Keep},
      {"unowned, nobody here", std::nullopt, "acct-a", false, folder, folder, false, Out::Owner},
      {"owned, nobody here, same folder", "acct-a", "acct-a", false, folder, folder, false, Out::Keep},
      {"owned, nobody here, another folder", "acct-a", "acct-a", false, folder, folder / "real", false, Out::Workspace},
      {"owned, nobody here, through a link", "acct-a", "acct-a", false, link, link, false, Out::Workspace},
      {"owned, a person here, any folder", "acct-a", "acct-a", true, link, folder, false, Out::Keep},
      {"another account's", "acct-b", "acct-a", true, folder, folder, false, Out::Owner},
      {"another session's header", "acct-a", "acct-a", true, folder, folder, true, Out::Identity},
  };
  int n = 0;
  for (const Row& row : rows) {
    // Each row has its own id, so a lookup cannot find the transcript of an earlier row.
    const std::string id = numbered_id(++n);
    auto path = server_testing::write_saved(root(), {.id = id, .cwd = row.cwd.string(), .owner = row.owner});
    auto opened = SavedSession::open(paths(), id);
    ASSERT_TRUE(opened) << row.name;
    // The ids written run from 1 to 9, so 99 differs from the header's id in whichever row uses
    // it.
    Owner owner{.session_id = row.other_id ? numbered_id(99) : id,
                .account = row.account,
                .workspace = row.workspace,
                .path = path,
                .interactive = row.interactive};
    auto checked = owner.validate(opened->header);
    switch (row.out) {
      case Out::Keep:
      case Out::Claim:
        ASSERT_TRUE(checked) << row.name << " " << checked.error().to_string();
        // One check serves both cases: the value must be true for Claim and false for Keep.
        EXPECT_EQ(*checked, row.out == Out::Claim) << row.name;
        break;
      case Out::Owner:
        ASSERT_FALSE(checked) << row.name;
        EXPECT_TRUE(checked.error().get<error::Error::SessionOwnerMismatch>()) << row.name;
        break;
      case Out::Workspace:
        ASSERT_FALSE(checked) << row.name;
        EXPECT_TRUE(checked.error().get<error::Error::SessionWorkspaceMismatch>()) << row.name;
        break;
      case Out::Identity:
        ASSERT_FALSE(checked) << row.name;
        EXPECT_TRUE(checked.error().get<error::Error::SessionIdentityMismatch>()) << row.name;
        break;
    }
  }
}

}  // namespace
}  // namespace dovek_app_server::tooling
