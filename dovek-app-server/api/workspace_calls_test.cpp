/*
 * Drives the workspace, project and prompt catalog requests over framed connections to a server on
 * a temporary home, and compares replies as text, either "ok" or a code and message such as "5:
 * That path does not exist". The fixture lays out folders inside and outside that home, marks one
 * outside folder trusted and one untrusted, and supplies a visual library whose single source file
 * lies in a third. Tests connect as a local or a remote client where the answer depends on it. The
 * last test calls native_catalog directly and needs no server.
 */
#include "dovek-app-server/api/workspace_calls.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "dovek-app-server/api/frame_client_testing.h"
#include "dovek-app-server/api/prompt_catalog.h"
#include "dovek-app-server/visuals.h"

namespace dovek_app_server::api {
namespace {

namespace fs = std::filesystem;
namespace v1 = dovek_protocol::v1;

// A library with one visual, whose source file is `source`.
class OneVisual final : public visuals::Library {
 public:
  explicit OneVisual(fs::path source) : source_(std::move(source)) {}
  // Has three outcomes, picked by the path as text: the exact source path is found, a path ending
  // in /boom throws to imitate a library that breaks down, and any other path is simply unknown.
  std::expected<std::optional<fs::path>, std::string> source_file(std::string_view path) const override {
    if (path == source_.native()) return source_;
    if (path.ends_with("/boom")) throw std::runtime_error("the library broke down");
    return std::nullopt;
  }
  // The overrides from here on give fixed answers that do not depend on the source file.
  std::expected<visuals::Listing, std::string> list() const override { return visuals::Listing{}; }
  std::expected<std::optional<visuals::Item>, std::string> resolve(std::string_view) const override {
    return std::nullopt;
  }
  std::expected<visuals::Item, std::string> register_copy(std::string_view, std::string_view) const override {
    return std::unexpected(std::string("no copies here"));
  }
  dovek_async::Async<std::expected<void, std::string>> open_preview(visuals::Item) const override {
    co_return std::expected<void, std::string>{};
  }
  dovek_async::Async<std::expected<void, std::string>> stop_preview(std::string) const override {
    co_return std::expected<void, std::string>{};
  }
  dovek_async::Async<std::optional<visuals::PreviewState>> preview_state(std::string) const override {
    co_return std::nullopt;
  }
  dovek_async::Async<std::expected<void, std::string>> retire_copy_preview(std::string, std::string) const override {
    co_return std::expected<void, std::string>{};
  }
  dovek_async::Async<std::optional<std::string>> stop_all() const override { co_return std::nullopt; }

 private:
  fs::path source_;
};

// The server on a temporary home, with folders outside it that the configuration trusts or not.
class WorkspaceCallsTest : public api_testing::FrameServerTest {
 protected:
  // Puts folders and configuration in place before start() brings the server up. Under home there
  // is proj with a.txt and sub; under `top` there are three folders, two of them named in the
  // configuration.
  void SetUp() override {
    // Made canonical so that paths compared as text still match when the temporary directory is
    // reached through a symbolic link.
    top = fs::canonical(away.path());
    fs::create_directories(home() / "proj" / "sub");
    std::ofstream(home() / "proj" / "a.txt") << "alpha\n";
    for (const char* d : {"outside", "trusted", "untrusted"}) {
      fs::create_directories(top / d);
      // Each f.txt holds the name of its own folder, so the text of a reply shows which file was
      // read.
      std::ofstream(top / d / "f.txt") << d;
    }
    // The stream is a temporary, so the file is flushed and closed when this statement ends.
    // "outside" is left out on purpose of the listing here: it is neither trusted nor untrusted.
    std::ofstream(state_root() / "config.toml")
        << "[projects.\"" << (top / "trusted").string() << "\"]\ntrust_level = \"trusted\"\n"
        << "[projects.\"" << (top / "untrusted").string() << "\"]\ntrust_level = \"untrusted\"\n";
    const fs::path source = top / "outside" / "f.txt";
    start([source](const std::string&, const std::string& scope,
                   const auto&) -> std::expected<std::shared_ptr<visuals::Library>, std::string> {
      // A library exists for the scope "acct" alone, so a read that succeeds through the library
      // also shows that the account was passed as the scope.
      if (scope != "acct") return std::unexpected("no library for " + scope);
      return std::make_shared<OneVisual>(source);
    });
  }
  static v1::Request read_request(const fs::path& path) {
    v1::Request r;
    r.set_file_read_request().path = path.string();
    return r;
  }
  static v1::Request list_request(const fs::path& path) {
    v1::Request r;
    r.set_directory_list_request().path = path.string();
    return r;
  }

  // A directory apart from home(), so a folder in it is not admitted merely by lying under home.
  dovek_testing::TempDir away;
  fs::path top;
};

// Covers the admission rules for listing and reading, then the content of the replies. Home and
// trusted folders are open; untrusted and unnamed ones are refused.
TEST_F(WorkspaceCallsTest, BrowsingAndReadingInsideAndOutsideTheRoots) {
  auto client = connect(/*remote=*/false);
  const std::string outside = "7: That folder is outside the folders this machine allows";
  // The codes tell the refusals apart: 7 for a place outside the roots, 3 for a path of the wrong
  // form or kind, 5 for a path that is not there.
  struct Case {
    const char* name;
    v1::Request request;
    std::string want;
  } cases[] = {
      {"list inside the home folder", list_request(home() / "proj"), "ok"},
      {"list outside", list_request(top / "outside"), outside},
      {"list an untrusted folder", list_request(top / "untrusted"), outside},
      {"list a trusted folder", list_request(top / "trusted"), "ok"},
      {"list a file", list_request(home() / "proj" / "a.txt"), "3: path must be a folder"},
      {"read inside", read_request(home() / "proj" / "a.txt"), "ok"},
      {"read in an untrusted folder", read_request(top / "untrusted" / "f.txt"), outside},
      {"read in a trusted folder", read_request(top / "trusted" / "f.txt"), "ok"},
      {"read a missing file", read_request(home() / "proj" / "none"), "5: That path does not exist"},
      {"read a relative path", read_request("proj/a.txt"), "3: path must be absolute"},
  };
  // The requests are moved out of the table, so each case can be sent once.
  for (auto& c : cases) EXPECT_EQ(outcome(call(*client, std::move(c.request))), c.want) << c.name;

  auto listed = call(*client, list_request(home() / "proj"));
  ASSERT_TRUE(listed.directory_listing());
  // The two entries are a.txt and sub. This must run before "made" is created below, which would
  // be a third.
  ASSERT_EQ(listed.directory_listing()->entries.size(), 2u);
  EXPECT_EQ(listed.directory_listing()->entries[0].name, "a.txt");
  EXPECT_EQ(listed.directory_listing()->parent, home().string());
  auto read = call(*client, read_request(home() / "proj" / "a.txt"));
  ASSERT_TRUE(read.file_content() && read.file_content()->text());
  EXPECT_EQ(read.file_content()->text()->text, "alpha\n");

  v1::Request create;
  // The reply is checked against the new folder's path and the disk is checked too, so an answer
  // without a real folder would fail.
  create.set_directory_create_request() = {.parent = (home() / "proj").string(), .name = "made"};
  auto created = call(*client, std::move(create));
  ASSERT_TRUE(created.directory_listing()) << outcome(created);
  EXPECT_EQ(created.directory_listing()->path, (home() / "proj" / "made").string());
  EXPECT_TRUE(fs::is_directory(home() / "proj" / "made"));
}

// The source file sits in "outside", which the workspace refuses, so a successful read can have
// come only through the library.
TEST_F(WorkspaceCallsTest, AVisualsSourceFileIsReadForALocalClientOnly) {
  auto local = connect(/*remote=*/false);
  auto read = call(*local, read_request(top / "outside" / "f.txt"));
  ASSERT_TRUE(read.file_content()) << outcome(read);
  EXPECT_EQ(read.file_content()->text()->text, "outside");
  // Another file outside stays refused; a missing one never reaches the library.
  EXPECT_EQ(outcome(call(*local, read_request(top / "trusted" / ".." / "untrusted" / "f.txt"))),
            "7: That folder is outside the folders this machine allows");
  EXPECT_EQ(outcome(call(*local, read_request(top / "outside" / "gone"))), "5: That path does not exist");

  // A job that breaks down is answered, and the connection goes on serving.
  std::ofstream(top / "outside" / "boom") << "b";
  // The file has to exist, since a missing one is answered with code 5 before the library is
  // asked. The exception's text then arrives as code 6, and the next read on the same connection
  // succeeds.
  EXPECT_EQ(outcome(call(*local, read_request(top / "outside" / "boom"))), "6: the library broke down");
  EXPECT_EQ(outcome(call(*local, read_request(top / "outside" / "f.txt"))), "ok");

  auto remote = connect(/*remote=*/true);
  // The very path the local client could read is refused here, because no library is looked up for
  // a remote client.
  EXPECT_EQ(outcome(call(*remote, read_request(top / "outside" / "f.txt"))),
            "7: That folder is outside the folders this machine allows");
}

// Takes one project through its life from two connections in turn, which shows that both see the
// same stored catalog and not a state of their own.
TEST_F(WorkspaceCallsTest, ProjectsCreatedRenamedListedAndDeleted) {
  auto first = connect(/*remote=*/false);
  auto second = connect(/*remote=*/false);
  v1::Request create;
  create.set_project_create_request() = {.name = "Site", .roots = v1::ProjectRoots{{(home() / "proj").string()}}};
  auto made = call(*first, std::move(create));
  ASSERT_TRUE(made.project()) << outcome(made);
  const std::string id = made.project()->id;

  v1::Request outside;
  outside.set_project_create_request() = {.name = "Far", .roots = v1::ProjectRoots{{(top / "outside").string()}}};
  // A project's roots pass the same admission as a folder listing, and the refused project must
  // not show up in the list counted below.
  EXPECT_EQ(outcome(call(*second, std::move(outside))), "7: That folder is outside the folders this machine allows");
  v1::Request again;
  again.set_project_create_request() = {.name = "Again", .roots = v1::ProjectRoots{{(home() / "proj").string()}}};
  // A folder belongs to one project at most. The message names the holder, which is still "Site"
  // because the rename comes later.
  EXPECT_EQ(outcome(call(*second, std::move(again))), "4: That folder already belongs to the project \u201cSite\u201d");

  v1::Request rename;
  // With roots left unset the update changes the name alone; the check below expects the original
  // root to be kept.
  rename.set_project_update_request() = {.project_id = id, .name = "Renamed", .roots = std::nullopt};
  auto renamed = call(*second, std::move(rename));
  ASSERT_TRUE(renamed.project()) << outcome(renamed);
  EXPECT_EQ(renamed.project()->roots, (std::vector<std::string>{(home() / "proj").string()}));

  v1::Request list;
  list.set_project_list_request();
  auto listed = call(*first, std::move(list));
  ASSERT_TRUE(listed.project_list_response());
  // One project remains from three create requests, as two were refused, and the first client sees
  // the name the second one gave.
  ASSERT_EQ(listed.project_list_response()->projects.size(), 1u);
  EXPECT_EQ(listed.project_list_response()->projects[0].name, "Renamed");

  v1::Request remove;
  remove.set_project_delete_request().project_id = id;
  auto left = call(*first, std::move(remove));
  ASSERT_TRUE(left.project_list_response()) << outcome(left);
  EXPECT_TRUE(left.project_list_response()->projects.empty());

  // Signs the account out while the server runs. Project calls ask for the credential each time,
  // so the very next request is refused.
  credentials->account.reset();
  v1::Request signed_out;
  signed_out.set_project_list_request();
  // Only the code is compared, so the wording of the credential error may change without breaking
  // this test.
  EXPECT_EQ(outcome(call(*first, std::move(signed_out))).substr(0, 2), "6:");
}

// A reply that cannot be framed ends its own connection with the frame error; the server goes on
// serving its other clients.
TEST_F(WorkspaceCallsTest, AProjectListOverTheFrameLimitEndsOnlyItsConnection) {
  auto first = connect(/*remote=*/false);
  auto second = connect(/*remote=*/false);
  v1::Request create;
  create.set_project_create_request() = {.name = "Site", .roots = v1::ProjectRoots{{(home() / "proj").string()}}};
  ASSERT_TRUE(call(*first, std::move(create)).project());
  // A catalog within its own limit whose one project's name alone passes the frame limit.
  fs::path catalog;
  // The catalog's file name is not assumed; the .json file in the folder is taken, and with a
  // single account in use there is one to find.
  for (const auto& e : fs::directory_iterator(state_root() / "app-server" / "projects"))
    if (e.path().extension() == ".json") catalog = e.path();
  std::string text = dovek_testing::read_file(catalog);
  const auto at = text.find("\"Site\"");
  ASSERT_NE(at, std::string::npos) << text;
  // The 6 is the length of "Site" with its two quotes. The replacement keeps the quotes, so the
  // catalog stays valid JSON and can be loaded; the trouble starts when the reply is framed.
  text.replace(at, 6, "\"" + std::string(2'000'000, 'n') + "\"");
  std::ofstream(catalog, std::ios::trunc) << text;

  v1::ClientFrame frame;
  auto& list = frame.set_request();
  list.id = 99;
  list.set_project_list_request();
  // Sent on the raw channel instead of through call(), since no reply will come back to wait for.
  ASSERT_TRUE(first->sender.send_blocking(v1::encode_frame(frame)->substr(4)));
  // Blocks until the connection's task has ended, and expects it to end with an error instead of a
  // normal close.
  auto ended = first->connection.task.wait();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().to_string(), "app-server frame exceeds its size limit");

  // Lists a folder instead of the projects, because the oversized catalog is still on disk and
  // would end this connection too.
  EXPECT_EQ(outcome(call(*second, list_request(home() / "proj"))), "ok");
}

TEST_F(WorkspaceCallsTest, ChangesOfARepositoryAndOfAFolderOutsideAny) {
  const fs::path repo = home() / "proj";
  // The name and email are passed on the command line so that the commit does not depend on the
  // machine's Git settings. The lambda returns nothing, as ASSERT_EQ requires, and a failure
  // leaves the lambda, not the test.
  auto git = [&](const std::string& args) {
    const std::string cmd =
        "cd '" + repo.string() + "' && git -c user.name=t -c user.email=t@example.com " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << args;
  };
  auto client = connect(/*remote=*/false);
  auto ask = [&](const fs::path& cwd) {
    v1::Request r;
    r.set_workspace_changes_request().cwd = cwd.string();
    return call(*client, std::move(r));
  };
  // Asked before git init, so the folder is in no repository yet. The reply is a success that
  // carries the unavailable state.
  auto none = ask(repo);
  ASSERT_TRUE(none.workspace_changes()) << outcome(none);
  EXPECT_TRUE(none.workspace_changes()->unavailable());

  git("init -q");
  git("add a.txt");
  git("commit -q -m first");
  // Sets up three kinds of change at once: a tracked file edited but not staged, a new file
  // staged, and a new file Git has not been told about. The patch must hold all of them.
  std::ofstream(repo / "a.txt", std::ios::app) << "beta\n";  // unstaged
  std::ofstream(repo / "staged.txt") << "staged\n";
  git("add staged.txt");
  std::ofstream(repo / "new.txt") << "new\n";  // untracked
  // Asked from sub, while the root in the reply is the repository above it.
  auto changes = ask(repo / "sub");
  ASSERT_TRUE(changes.workspace_changes() && changes.workspace_changes()->patch()) << outcome(changes);
  const auto& patch = *changes.workspace_changes()->patch();
  EXPECT_EQ(patch.root, repo.string());
  EXPECT_FALSE(patch.truncated);
  EXPECT_NE(patch.patch.find("diff --git a/a.txt b/a.txt\n"), std::string::npos) << patch.patch;
  EXPECT_NE(patch.patch.find("+beta\n"), std::string::npos) << patch.patch;
  EXPECT_NE(patch.patch.find("diff --git a/staged.txt b/staged.txt\nnew file mode 100644\n"), std::string::npos);
  // The untracked file is shown as a complete new file compared with /dev/null, in the same form
  // as a staged one.
  EXPECT_NE(patch.patch.find("diff --git a/new.txt b/new.txt\nnew file mode 100644\n--- /dev/null\n+++ b/new.txt\n"),
            std::string::npos)
      << patch.patch;

  EXPECT_EQ(outcome(ask(top / "outside")), "7: That folder is outside the folders this machine allows");
  // The path is inside the workspace but is a file, so the answer is code 3 and not the refusal
  // for outside folders.
  EXPECT_EQ(outcome(ask(repo / "a.txt")), "3: cwd must be a folder");
}

}  // namespace
}  // namespace dovek_app_server::api

namespace dovek_app_server::api {
namespace {

// Checks the catalog without a project, with one, and the refusals for a bad thread, an absent
// folder and a folder outside the roots.
TEST_F(WorkspaceCallsTest, PromptCatalogScopes) {
  auto client = connect(/*remote=*/false);
  auto ask = [&](std::optional<std::string> thread, std::optional<v1::PromptCatalogProject> project) {
    v1::Request r;
    auto& req = r.set_prompt_catalog_request();
    if (thread) req.set_thread_id() = *thread;
    if (project) req.set_project() = *project;
    return call(*client, std::move(r));
  };
  auto bare = ask(std::nullopt, std::nullopt);
  ASSERT_TRUE(bare.prompt_catalog_response()) << outcome(bare);
  // These counts are exact, so adding or removing a built-in entry or a reserved name means
  // changing them here.
  EXPECT_EQ(bare.prompt_catalog_response()->entries.size(), 4u);
  EXPECT_EQ(bare.prompt_catalog_response()->reserved_names.size(), 39u);

  fs::create_directories(home() / "proj" / ".agents" / "skills" / "tidy");
  std::ofstream(home() / "proj" / ".agents" / "skills" / "tidy" / "SKILL.md")
      << "---\nname: tidy\ndescription: Tidies up\n---\nTidy.\n";
  auto in_project =
      ask(std::nullopt, v1::PromptCatalogProject{.backend = v1::Backend{1}, .cwd = (home() / "proj").string()});
  ASSERT_TRUE(in_project.prompt_catalog_response()) << outcome(in_project);
  // The skill was written after the first request and still appears, ahead of the other entries.
  EXPECT_EQ(in_project.prompt_catalog_response()->entries.front().name, "tidy");

  EXPECT_EQ(outcome(ask("no-such-thread", std::nullopt)), "3: Select the open session to list its commands");
  EXPECT_EQ(outcome(ask(std::nullopt, v1::PromptCatalogProject{.backend = v1::Backend{0}, .cwd = std::nullopt})),
            "3: Select a project folder");
  EXPECT_EQ(outcome(ask(std::nullopt,
                        v1::PromptCatalogProject{.backend = v1::Backend{1}, .cwd = (top / "outside").string()})),
            "7: That folder is outside the folders this machine allows");
}

// A native agent's catalog: the client must offer external sessions (and, from another machine,
// answer the agents' approvals), the backend must be one of the three agents and the folder
// admitted; an agent missing from the PATH cannot be asked.
TEST_F(WorkspaceCallsTest, NativePromptCatalogChecksBeforeTheAgentIsAsked) {
  // The three clients differ in one thing at a time: `plain` lacks the external sessions flag, and
  // `remote` has it but connects from another machine.
  v1::InitializeRequest external;
  external.external_sessions = true;
  auto plain = connect(/*remote=*/false);
  auto local = connect(/*remote=*/false, external);
  auto remote = connect(/*remote=*/true, external);
  auto ask = [&](Client& client, int32_t backend, std::optional<std::string> cwd) {
    v1::Request r;
    r.set_prompt_catalog_request().set_project() =
        v1::PromptCatalogProject{.backend = v1::Backend{backend}, .cwd = std::move(cwd)};
    return outcome(call(client, std::move(r)));
  };
  const std::string proj = (home() / "proj").string();
  EXPECT_EQ(ask(*plain, 2, proj),
            "3: Update this client to support external agent sessions and capability restrictions");
  // The same request from `local` gets past this point, so the refusal comes from being remote
  // without having offered to show approvals.
  EXPECT_EQ(ask(*remote, 2, proj),
            "3: Update this client to display native approvals and questions before opening an external session");
  EXPECT_EQ(ask(*local, 9, proj), "3: Unknown native backend");
  EXPECT_EQ(ask(*local, 2, (top / "outside").string()), "7: That folder is outside the folders this machine allows");
  // Code 6 here means the earlier checks passed and the agent itself could not be reached.
  for (int32_t backend : {2, 3, 4}) EXPECT_EQ(ask(*local, backend, proj), "6: Native agent protocol is unavailable");
  // A missing folder is no error for this backend: the request gets just as far as one with a
  // folder.
  EXPECT_EQ(ask(*local, 3, std::nullopt), "6: Native agent protocol is unavailable");
}

// Checks the conversion of an agent's catalog alone: what is copied, what stays empty and how a
// failure is passed on.
TEST(NativeCatalogTest, EntriesKeepTheirOrderAndSkillsAreKindTwo) {
  // "review" appears twice with different descriptions. Both must survive in place, which shows
  // that the conversion neither merges duplicates nor sorts by name.
  auto made = prompt_catalog::native_catalog(dovek_harness::prompt_catalog::Catalog{
      {.name = "review", .description = "Reviews", .invocation = "/review", .skill = false},
      {.name = "tidy", .description = "", .invocation = "$tidy", .skill = true},
      {.name = "review", .description = "again", .invocation = "/review", .skill = false}});
  ASSERT_TRUE(made);
  ASSERT_EQ(made->entries.size(), 3u);
  EXPECT_EQ(made->entries[0].name, "review");
  EXPECT_EQ(made->entries[0].description, "Reviews");
  EXPECT_EQ(made->entries[0].kind, v1::PromptCatalogEntryKind::Command);
  EXPECT_EQ(made->entries[1].invocation, "$tidy");
  EXPECT_EQ(made->entries[1].kind, v1::PromptCatalogEntryKind::Skill);
  EXPECT_EQ(made->entries[2].description, "again");
  EXPECT_TRUE(made->reserved_names.empty());

  // A catalog with no entries is a valid answer, distinct from the failure tested next.
  auto empty = prompt_catalog::native_catalog(dovek_harness::prompt_catalog::Catalog{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty() && empty->reserved_names.empty());

  // A harness error becomes an Internal wire error that carries the harness's own text, including
  // the rejected request's code.
  auto failed = prompt_catalog::native_catalog(std::unexpected(dovek_harness::Error::codex_rejected(-32601)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, v1::ErrorCode::Internal);
  EXPECT_EQ(failed.error().message, "Codex rejected the request (code -32601)");
}

}  // namespace
}  // namespace dovek_app_server::api
