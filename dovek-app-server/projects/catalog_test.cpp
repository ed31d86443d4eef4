/*
 * Tests the catalog through its public functions on real files in a temporary folder: the
 * validation rules, the life of a project, damaged or oversized catalogs, the project limit, and
 * changes from several processes. The fixture supplies the folders and a scope that admits some of
 * them. Where a state cannot be reached through the functions, the test writes the catalog file
 * itself and then calls them on it.
 */
#include "dovek-app-server/projects/catalog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "formats/digest.h"
#include "testing/temp_home.h"

namespace dovek_app_server::projects {
namespace {

namespace fs = std::filesystem;
namespace v1 = dovek_protocol::v1;

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical because accepted folders come back resolved and are compared with paths built from
    // this one.
    top = fs::canonical(dir.path());
    // "away" exists but is not among the roots in scope(), so it serves as the folder outside.
    // "a/b" is admitted through "a".
    for (const char* d : {"a/b", "c", "d", "away"}) fs::create_directories(top / d);
    std::ofstream(top / "file") << "x";
  }
  CatalogScope scope(std::string account = "acct") const {
    return CatalogScope{
        .state_dir = top / "state",
        .account_id = std::move(account),
        .workspace = workspace::Workspace(workspace::Workspace::Machine{
            .roots = {top / "a", top / "c", top / "d"}, .trust = std::nullopt, .scratch = {}, .env = {}})};
  }
  std::string p(const char* rel) const { return (top / rel).string(); }
  static v1::ProjectCreateRequest create_request(std::string name, std::vector<std::string> roots) {
    return v1::ProjectCreateRequest{.name = std::move(name), .roots = v1::ProjectRoots{.paths = std::move(roots)}};
  }

  dovek_testing::TempDir dir;
  fs::path top;
};

TEST_F(CatalogTest, NamesAndFoldersAreValidated) {
  auto text = [](const auto& r) { return r ? std::string("ok") : r.error().to_string(); };
  const std::string wide(120 * 1, 'x');
  std::string four_byte_chars;
  // One character in four bytes. Repeated 120 times it reaches the limit in characters at 480
  // bytes, so a limit counted in bytes would fail the first case.
  for (int i = 0; i < 120; ++i) four_byte_chars += "\xf0\x9f\x98\x80";
  struct NameCase {
    std::string name;
    std::string want;
  } names[] = {
      {four_byte_chars, "ok"},    {four_byte_chars + "a", "That project name is too long"},
      {"  ", "Name the project"}, {"a\tb", "That project name is not valid"},
      {"\tab\t", "ok"},           {"a\xc2\x85z", "That project name is not valid"},  // U+0085
  };
  for (const auto& c : names) EXPECT_EQ(text(validate_name(c.name)), c.want) << c.name;
  EXPECT_EQ(validate_name("\tab ").value(), "ab");

  const auto ws = scope().workspace;
  // Several cases depend on the order of the checks. The 33 copies of one folder are refused for
  // their number before the repeat is noticed, and "a/../file" is refused as outside before anyone
  // asks whether it is a folder.
  struct FolderCase {
    std::vector<std::string> folders;
    std::string want;
  } folders[] = {
      {{}, "Add a folder to the project"},
      {std::vector<std::string>(33, p("a")), "That project has too many folders"},
      {{p("a"), p("a/b")}, "A project's folders cannot repeat or sit inside each other"},
      {{p("a/b"), p("a")}, "A project's folders cannot repeat or sit inside each other"},
      {{p("a"), p("a/../a")}, "A project's folders cannot repeat or sit inside each other"},
      {{"~/a"}, "Choose a folder by its full path on this machine"},
      {{""}, "Choose a folder by its full path on this machine"},
      {{p("nothing")}, "That path does not exist"},
      {{p("away")}, "That folder is outside the folders this machine allows"},
      {{p("a/../file")}, "That folder is outside the folders this machine allows"},
      {{p("c"), p("d")}, "ok"},
  };
  for (const auto& c : folders) EXPECT_EQ(text(validate_folders(ws, c.folders)), c.want) << c.folders.size();
  // Without a workspace (the boundary calls) only the folder rules apply.
  EXPECT_EQ(text(validate_folders(std::nullopt, {p("away")})), "ok");
  // With no admission check in the way, the regular file now reaches the folder check.
  EXPECT_EQ(text(validate_folders(std::nullopt, {p("file")})), "A project's folders must be folders");
}

TEST_F(CatalogTest, CreateUpdateDeleteAndTheFolderConflict) {
  const auto s = scope();
  // Nothing has been created yet, so this lists a catalog whose file does not exist.
  EXPECT_TRUE(list(s).value().empty());
  auto made = create(s, create_request(" One ", {p("a")}));
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(made->name, "One");
  EXPECT_EQ(made->created_at, made->updated_at);
  // A UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(made->id.size(), 36u);
  const auto file = store::catalog_path(s.state_dir, "acct");
  EXPECT_EQ(file, top / "state" / "app-server" / "projects" / (dovek_formats::sha256_hex("acct") + ".json"));
  EXPECT_TRUE(fs::exists(file));

  // "c" is free, but one taken folder is enough to refuse the whole request.
  auto conflict = create(s, create_request("Two", {p("c"), p("a")}));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().to_string(), "That folder already belongs to the project \u201cOne\u201d");
  ASSERT_TRUE(create(s, create_request("Inner", {p("a/b")})));  // nesting across projects is allowed

  v1::ProjectUpdateRequest rename{.project_id = made->id, .name = "Renamed", .roots = std::nullopt};
  auto renamed = update(s, rename);
  ASSERT_TRUE(renamed) << renamed.error().to_string();
  // The rename carried no roots, so the stored ones stay.
  EXPECT_EQ(renamed->roots, (std::vector<std::string>{p("a")}));
  EXPECT_EQ(renamed->created_at, made->created_at);
  // Present but empty, unlike the nullopt in the rename above, so this asks for a project without
  // folders.
  v1::ProjectUpdateRequest empty_roots{.project_id = made->id, .name = std::nullopt, .roots = v1::ProjectRoots{}};
  EXPECT_EQ(update(s, empty_roots).error().to_string(), "Add a folder to the project");
  v1::ProjectUpdateRequest missing{.project_id = "nope", .name = "x", .roots = std::nullopt};
  EXPECT_EQ(update(s, missing).error().to_string(), "That project no longer exists");

  auto left = remove(s, v1::ProjectDeleteRequest{.project_id = made->id});
  ASSERT_TRUE(left);
  // The project refused as "Two" was never saved, so "Inner" is alone.
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].name, "Inner");
  EXPECT_EQ(remove(s, v1::ProjectDeleteRequest{.project_id = made->id}).error().to_string(),
            "That project no longer exists");
  // Another account's catalog is another file.
  EXPECT_TRUE(list(scope("someone else")).value().empty());
}

TEST_F(CatalogTest, UnreadableCatalogs) {
  const auto s = scope();
  const auto file = store::catalog_path(s.state_dir, s.account_id);
  fs::create_directories(file.parent_path());
  // No folders and a negative time: values that create would not store, yet reading accepts them
  // because it checks the form of the document and not the rules for new projects.
  const std::string project = R"({"id":"i","name":"n","roots":[],"created_at":-1,"updated_at":0})";
  const std::string empty = R"({"version":1,"projects":[]})";
  // The second case shows that the same document is also accepted with its fields as plain arrays
  // in order. An unknown field or a version written as 1.0 makes the whole catalog unreadable.
  struct Case {
    std::string bytes;
    bool readable;
  } cases[] = {
      {R"({"version":1,"projects":[)" + project + "]}", true},
      {"[1,[" + project + "]]", true},
      {R"({"version":2,"projects":[]})", false},
      {R"({"version":1,"projects":[],"extra":0})", false},
      {R"({"version":1.0,"projects":[]})", false},
      // Read up to its bound of 4 MiB, and refused one byte past it.
      {empty + std::string(kMaxCatalogBytes - empty.size(), ' '), true},
      {empty + std::string(kMaxCatalogBytes - empty.size() + 1, ' '), false},
  };
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::trunc) << c.bytes;
    auto listed = list(s);
    EXPECT_EQ(listed.has_value(), c.readable) << c.bytes.substr(0, 60);
    if (!listed) {
      EXPECT_EQ(listed.error().to_string(), "This machine's saved projects could not be read");
      // The request itself is valid, so the error comes from the existing file. Creation must not
      // treat it as empty and replace it.
      EXPECT_EQ(create(s, create_request("x", {p("c")})).error().to_string(),
                "This machine's saved projects could not be read");
    }
  }
}

TEST_F(CatalogTest, ACatalogThatIsNoFileCannotBeRead) {
  const auto s = scope();
  const auto file = store::catalog_path(s.state_dir, s.account_id);
  fs::create_directories(file.parent_path());
  enum class Kind { Directory, FifoWithWriter };
  for (const Kind kind : {Kind::Directory, Kind::FifoWithWriter}) {
    // Clears what the previous round left at the path, as both kinds use the same one.
    fs::remove_all(file);
    // Stays -1 in the directory round, where there is nothing to close.
    int writer = -1;
    if (kind == Kind::Directory) {
      fs::create_directory(file);
    } else {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
      // A writer that never writes: reading the FIFO would wait for it forever.
      writer = ::open(file.c_str(), O_RDWR | O_NONBLOCK);
      ASSERT_GE(writer, 0);
    }
    auto listed = list(s);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().to_string(), "This machine's saved projects could not be read");
    EXPECT_EQ(create(s, create_request("x", {p("c")})).error().to_string(),
              "This machine's saved projects could not be read");
    // Closed after both calls, so the FIFO has a writer during each of them.
    if (writer >= 0) ::close(writer);
  }
}

TEST_F(CatalogTest, AFullCatalogRefusesOnlyNewProjects) {
  const auto s = scope();
  std::vector<store::StoredProject> full;
  // The folders "/r0", "/r1" and so on need not exist: stored roots are compared with new ones but
  // not looked up on disk.
  for (size_t i = 0; i < kMaxProjects; ++i)
    full.push_back({.id = "id-" + std::to_string(i),
                    .name = "P",
                    .roots = {"/r" + std::to_string(i)},
                    .created_at = 1,
                    .updated_at = 1});
  const auto file = store::catalog_path(s.state_dir, s.account_id);
  fs::create_directories(file.parent_path());
  std::ofstream(file) << store::serialize_projects_document({.version = 1, .projects = full});
  // The folder is valid and free, so the limit of 256 is the one reason left to refuse.
  EXPECT_EQ(create(s, create_request("More", {p("c")})).error().to_string(), "This machine has too many projects");
  // Without roots in the request the stored "/r7" is not validated, and a rename adds no project,
  // so the full catalog allows it.
  v1::ProjectUpdateRequest rename{.project_id = "id-7", .name = "Seven", .roots = std::nullopt};
  EXPECT_EQ(update(s, rename).value().name, "Seven");
  EXPECT_EQ(remove(s, v1::ProjectDeleteRequest{.project_id = "id-0"}).value().size(), kMaxProjects - 1);
}

// Processes that change one catalog at once lose none of each other's changes, and a change
// waits while another holds the lock.
TEST_F(CatalogTest, ProcessesChangeOneCatalogUnderItsLock) {
  const auto s = scope();
  const auto file = store::catalog_path(s.state_dir, s.account_id);
  // Taken before the fork, so the first creation in each child has to wait for this process.
  auto held = store::lock_catalog(s.state_dir, file);
  ASSERT_TRUE(held);

  constexpr int kProcesses = 4, kEach = 5;
  std::vector<pid_t> kids;
  for (int k = 0; k < kProcesses; ++k) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The lock belongs to the parent's open file; the child's copy must not keep it.
      *held = dovek_fs::file::Fd();
      // Collected in a flag because a failed expectation in a child would not be recorded in the
      // parent. The exit status carries the result across.
      bool ok = true;
      for (int i = 0; i < kEach; ++i) {
        // Each name is used once, such as "p2-3" for the fourth folder of the third process, so no
        // creation can fail on a folder conflict.
        fs::path folder = top / "c" / ("p" + std::to_string(k) + "-" + std::to_string(i));
        fs::create_directories(folder);
        auto made = create(s, create_request("P" + std::to_string(k) + "." + std::to_string(i), {folder.string()}));
        ok = ok && made.has_value();
        // Each process renames its own first project, between the others' creations.
        if (made && i == 0) {
          v1::ProjectUpdateRequest rename{
              .project_id = made->id, .name = "R" + std::to_string(k), .roots = std::nullopt};
          ok = ok && update(s, rename).has_value();
        }
      }
      dovek_testing::exit_child(ok ? 0 : 1);
    }
    kids.push_back(pid);
  }
  // While the lock is held no process gets a change in.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (pid_t pid : kids) {
    int status = 0;
    // With WNOHANG a result of 0 means the child exists and has not ended. A child that got past
    // the lock and finished would return its pid here.
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);
  }
  // The first write creates the catalog, so its absence shows that none of the waiting processes
  // has written.
  EXPECT_FALSE(fs::exists(file));
  *held = dovek_fs::file::Fd();

  // The parent's lock is now released, so the children can proceed in turn and these waits can
  // block until each has ended.
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto listed = list(s);
  ASSERT_TRUE(listed);
  std::set<std::string> names, ids;
  for (const auto& project : *listed) {
    names.insert(project.name);
    ids.insert(project.id);
  }
  // Four processes with five creations each make 20. A change based on a stale read would drop
  // another's project and leave fewer.
  EXPECT_EQ(listed->size(), static_cast<size_t>(kProcesses * kEach));
  EXPECT_EQ(ids.size(), listed->size());
  // Process 0 created "P0.0" and renamed it "R0". Finding the old name again would mean that a
  // later write had put back a list read before the rename.
  for (int k = 0; k < kProcesses; ++k) {
    EXPECT_TRUE(names.contains("R" + std::to_string(k))) << k;
    EXPECT_FALSE(names.contains("P" + std::to_string(k) + ".0")) << k;
  }
}

}  // namespace
}  // namespace dovek_app_server::projects
