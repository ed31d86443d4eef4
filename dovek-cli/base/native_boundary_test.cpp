/*
 * Drives run_native_boundary through real file descriptors and checks both the outcome it returns
 * and the bytes it writes. The helper below feeds a request through a pipe, lets the command write
 * to a file, and reads that file back. The session tests share a fixture that saves one session
 * for one account, so a catalog or an update has something to find. A separate test covers how a
 * project's skill folder takes the place of the folders already listed in SkillPaths.
 */
#include "dovek-cli/base/native_boundary.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "dovek-app-server/session_list_testing.h"
#include "dovek-cli/base/frame.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-runtime/skills.h"
#include "formats/protobuf.h"
#include "testing/temp_home.h"

namespace velmora::cli {
namespace {

namespace fs = std::filesystem;

TEST(NativeBoundarySkills, OnlyTheFoldersOwnSkillDirectory) {
  dovek_testing::TempDir dir;
  // The expected paths start from the canonical root, so the comparison below holds even when the
  // temporary directory is reached through a symlink.
  fs::path repo = fs::canonical(dir.path()) / "repo";
  fs::path project = repo / "packages" / "app";
  fs::create_directories(repo / ".git");
  // The repository root gets a skill folder of its own, so a lookup that also walked up from
  // packages/app would give a second entry and fail the check.
  fs::create_directories(repo / ".agents" / "skills" / "root-skill");
  fs::create_directories(project / ".agents" / "skills" / "app-skill");

  // The list starts with two other entries, which shows that the call replaces the list and does
  // not append to it.
  dovek_runtime::skills::SkillPaths paths{dir.path() / "state", {repo / ".agents" / "skills", "/elsewhere"}};
  use_project_skill_dir(paths, project);
  EXPECT_EQ(paths.project_dirs, std::vector<fs::path>{project / ".agents" / "skills"});

  // The list still holds the app's folder from the call above, so an empty list here means that a
  // failed lookup clears it.
  use_project_skill_dir(paths, repo / "missing");
  EXPECT_TRUE(paths.project_dirs.empty()) << "a folder that cannot be resolved gives no entry";
}

namespace v1 = dovek_protocol::v1;

constexpr const char* kSession = "0a1b2c3d-0000-4000-8000-000000000007";

// Runs `command` on `input` as its standard input; what it wrote, and its outcome.
struct Answer {
  // Two layers: no value when the command is not handled at all, otherwise the success or the
  // error of a command that ran.
  std::optional<std::expected<void, CliError>> outcome;
  std::string written;
};
Answer answer(NativeBoundaryCommand command, const std::string& input, const fs::path& out_file) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Nothing reads the pipe until the command runs, so the whole input must fit in the pipe's
  // buffer or this write would block. The write end is closed next, because the command could not
  // see the end of its input while it stayed open.
  EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  // Tests reuse one path for several calls; without O_TRUNC the bytes of a longer earlier answer
  // would remain behind a shorter one.
  int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Answer a{run_native_boundary(command, fds[0], out), {}};
  ::close(fds[0]);
  ::close(out);
  std::ifstream in(out_file, std::ios::binary);
  a.written.assign(std::istreambuf_iterator<char>(in), {});
  return a;
}

template <class T>
std::string request_frame(const T& request) {
  return frame(dovek_formats::protobuf::encode(request));
}

class NativeBoundarySessions : public ::testing::Test {
 protected:
  NativeBoundarySessions() {
    // The owner matches the account in catalog() and rename(), so those requests are valid as they
    // stand and a test spoils just the part it is about.
    dovek_app_server::testing::write_saved(state(), {.id = kSession, .cwd = dir.path().string(), .owner = "acct-x"});
  }
  fs::path state() const { return dir.path() / "state"; }
  v1::CatalogRequest catalog() const {
    return v1::CatalogRequest{.state_dir = state().string(), .account_id = "acct-x", .before = std::nullopt};
  }
  v1::SessionUpdateRequest rename(std::string title) const {
    v1::SessionUpdateRequest r{.state_dir = state().string(), .account_id = "acct-x", .session_id = kSession};
    r.set_title() = std::move(title);
    return r;
  }
  dovek_testing::TempDir dir;
};

// The catalog and the update each answer one frame holding their message.
TEST_F(NativeBoundarySessions, AnswersOneFramedMessage) {
  auto listed = answer(NativeBoundaryCommand::SessionCatalog, request_frame(catalog()), dir.path() / "out");
  ASSERT_TRUE(listed.outcome && *listed.outcome) << (listed.outcome ? listed.outcome->error().message : "absent");
  // substr(4) throws on a shorter string, so the size is checked before the prefix is cut off.
  ASSERT_GE(listed.written.size(), 4u);
  // Framing the payload again must give the same four leading bytes, which checks the length
  // prefix without spelling out its layout here.
  EXPECT_EQ(listed.written.substr(0, 4), frame(listed.written.substr(4)).substr(0, 4));
  auto page = dovek_formats::protobuf::decode<v1::SessionListResponse>(listed.written.substr(4));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->sessions.size(), 1u);
  EXPECT_EQ(page->sessions[0].session_id, kSession);

  auto renamed =
      answer(NativeBoundaryCommand::SessionUpdate, request_frame(rename("Release notes")), dir.path() / "out");
  ASSERT_TRUE(renamed.outcome && *renamed.outcome) << (renamed.outcome ? renamed.outcome->error().message : "absent");
  auto updated = dovek_formats::protobuf::decode<v1::SessionUpdateResponse>(renamed.written.substr(4));
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->session_id, kSession);
  EXPECT_EQ(updated->title, "Release notes");
  // The catalog reads the new title back.
  auto again = answer(NativeBoundaryCommand::SessionCatalog, request_frame(catalog()), dir.path() / "out");
  ASSERT_TRUE(again.outcome && *again.outcome);
  EXPECT_EQ(dovek_formats::protobuf::decode<v1::SessionListResponse>(again.written.substr(4))->sessions[0].title,
            "Release notes");
}

// Whatever fails, each command says only its one sentence and writes nothing.
TEST_F(NativeBoundarySessions, EveryFailureIsTheCommandsOneSentence) {
  v1::CatalogRequest no_account = catalog();
  no_account.account_id.clear();
  v1::SessionUpdateRequest no_change = rename("x");
  // Drops the title that rename() chose, leaving a request that names a session but no change to
  // it.
  no_change.change = {};
  v1::SessionUpdateRequest stranger = rename("x");
  stranger.account_id = "acct-y";
  struct Row {
    const char* name;
    NativeBoundaryCommand command;
    std::string input;
  };
  // Strings with zero bytes are given an explicit length, since a plain literal would end at its
  // first zero. The row with one extra byte starts with a valid frame, so it is the trailing byte
  // alone that gets the input refused.
  const Row rows[] = {
      {"empty input", NativeBoundaryCommand::SessionCatalog, ""},
      {"two bytes", NativeBoundaryCommand::SessionUpdate, std::string("\0\0", 2)},
      {"empty frame", NativeBoundaryCommand::SessionCatalog, std::string("\0\0\0\0", 4)},
      {"frame over the limit", NativeBoundaryCommand::SessionCatalog, std::string("\0\0\x40\x01", 4)},
      {"one byte after the frame", NativeBoundaryCommand::SessionCatalog, request_frame(catalog()) + "x"},
      {"not a message", NativeBoundaryCommand::SessionUpdate, frame("\xff\xff\xff")},
      {"no account", NativeBoundaryCommand::SessionCatalog, request_frame(no_account)},
      {"no change", NativeBoundaryCommand::SessionUpdate, request_frame(no_change)},
      {"another account's session", NativeBoundaryCommand::SessionUpdate, request_frame(stranger)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto a = answer(row.command, row.input, dir.path() / "out");
    // An absent outcome would mean that the command was not handled, so it is told apart from a
    // failure before the error is read.
    ASSERT_TRUE(a.outcome);
    ASSERT_FALSE(*a.outcome);
    EXPECT_EQ(a.outcome->error().display(),
              row.command == NativeBoundaryCommand::SessionCatalog ? kSessionCatalogFailed : kSessionUpdateFailed);
    EXPECT_EQ(a.written, "");
  }
  // The other boundary commands are not offered yet.
  EXPECT_FALSE(answer(NativeBoundaryCommand::ProjectCatalog, "", dir.path() / "out").outcome);
}

}  // namespace
}  // namespace velmora::cli
