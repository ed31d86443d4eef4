/*
 * Runs catalog changes against a temporary state folder and checks on which side each failure
 * comes out: as an error in the reply or as a failed call. The steps share one catalog, so their
 * order matters: the first creation causes the conflict in the second, and the file is damaged
 * last.
 */
#include "dovek-app-server/projects/boundary.h"

#include <gtest/gtest.h>

#include <fstream>

#include "dovek-app-server/projects/catalog.h"
#include "testing/temp_home.h"

namespace dovek_app_server::projects::project_catalog {
namespace {

namespace fs = std::filesystem;
namespace v1 = dovek_protocol::v1;

TEST(ProjectBoundary, RefusalsGoInTheReplyAndStorageFailuresFailTheCall) {
  dovek_testing::TempDir dir;
  const fs::path top = fs::canonical(dir.path());
  fs::create_directories(top / "folder");
  const std::string state = (top / "state").string();
  // Gives the two kinds of failure different prefixes, so an expected string also tells where the
  // error was carried: "call failed: " for the call, the numeric code for the reply.
  auto text = [](const std::expected<ChangeReply, projects::ProjectError>& r) -> std::string {
    if (!r) return "call failed: " + r.error().to_string();
    if (const auto* e = std::get_if<v1::Error>(&*r))
      return std::to_string(static_cast<int>(e->code)) + ": " + e->message;
    return "ok";
  };
  auto create = [&](std::string state_dir, std::string account, std::string folder) {
    return change({.state_dir = std::move(state_dir),
                   .account_id = std::move(account),
                   .change = v1::ProjectCreateRequest{.name = "P", .roots = v1::ProjectRoots{{std::move(folder)}}}});
  };
  EXPECT_EQ(text(create(state, "acct", (top / "folder").string())), "ok");
  // The same folder again: the project saved by the first call now owns it.
  EXPECT_EQ(text(create(state, "acct", (top / "folder").string())),
            "4: That folder already belongs to the project \u201cP\u201d");
  EXPECT_EQ(text(create("relative", "acct", (top / "folder").string())),
            "3: That account or state folder is not valid");
  EXPECT_EQ(text(create(state, "", (top / "folder").string())), "3: That account or state folder is not valid");
  EXPECT_EQ(text(change({.state_dir = state, .account_id = "acct", .change = std::nullopt})),
            "3: The project change is missing");
  // Of the changes so far one was saved, so the refused ones left nothing behind.
  EXPECT_EQ(read({.state_dir = state, .account_id = "acct"}).value().size(), 1u);
  // One byte over the 4096 allowed. A read has no reply error, so the same refusal arrives as the
  // call's own.
  EXPECT_EQ(read({.state_dir = state, .account_id = std::string(4097, 'a')}).error().to_string(),
            "That account or state folder is not valid");

  // Cut down to a lone brace, the file no longer parses. The deletion fails on reading, before it
  // can find that no project has the id "x".
  std::ofstream(projects::store::catalog_path(state, "acct"), std::ios::trunc) << "{";
  EXPECT_EQ(text(change({.state_dir = state, .account_id = "acct", .change = v1::ProjectDeleteRequest{"x"}})),
            "call failed: This machine's saved projects could not be read");
}

}  // namespace
}  // namespace dovek_app_server::projects::project_catalog
