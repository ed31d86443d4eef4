/*
 * Tests how the roots are chosen and how working folders are checked against them, on real folders
 * in a temporary directory. The fixture lays out a home folder with a project and, beside it,
 * `work` and `other`, so paths can lie inside or outside home. Resolution looks into the built
 * workspace; WorkingFolderCheck builds one workspace from HOME and one from a configured root and
 * compares their answers.
 */
#include "dovek-app-server/workspace/allowed_roots.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "env/environment.h"
#include "testing/temp_home.h"

namespace dovek_app_server::workspace {
namespace {

namespace fs = std::filesystem;

class AllowedRootsTest : public ::testing::Test {
 protected:
  // The body may already use top() and home(), since `dir_` is a member and is constructed before
  // it runs.
  AllowedRootsTest() {
    fs::create_directories(home() / "project" / "sub");
    fs::create_directories(top() / "work");
    fs::create_directories(top() / "other");
    std::ofstream(home() / "project" / "file.txt") << "x";
  }
  // Canonical because the roots under test come back canonical; with a symbolic link in the
  // temporary path, the comparisons would otherwise fail.
  fs::path top() const { return fs::canonical(dir_.path()); }
  fs::path home() const { return top() / "home"; }
  dovek_config::paths::Paths paths() const { return *dovek_config::paths::Paths::from_root(home() / ".velmora"); }
  // No value leaves HOME unset, which is a different case from HOME set to an empty string.
  dovek_env::Environment env(std::optional<std::string> home_var) const {
    std::map<std::string, std::string, std::less<>> vars;
    if (home_var) vars["HOME"] = *home_var;
    return dovek_env::Environment(vars, home());
  }
  // An empty vector still sets app_server, so it tests an empty list and not an absent section.
  static dovek_config::Config with_roots(std::vector<fs::path> roots) {
    dovek_config::Config c;
    c.app_server = dovek_config::AppServerConfig{std::move(roots)};
    return c;
  }

  dovek_testing::TempDir dir_;
};

TEST_F(AllowedRootsTest, Resolution) {
  // `want` holds the expected roots or the expected error text. In the nested case `work/..`
  // resolves to top(), which covers `work`, and `gone` is dropped as missing, so one root is left.
  // The configured cases that succeed leave HOME unset, showing that it is not needed then.
  struct Case {
    const char* name;
    dovek_config::Config config;
    std::optional<std::string> home_var;
    std::variant<std::vector<fs::path>, std::string> want;
    bool trust;
  } cases[] = {
      {"home folder", {}, home().string(), std::vector<fs::path>{home()}, true},
      {"empty list means home", with_roots({}), home().string(), std::vector<fs::path>{home()}, true},
      {"missing home folder", {}, (top() / "nobody").string(), std::vector<fs::path>{}, true},
      {"empty HOME", {}, "", "could not resolve the home folder", false},
      {"relative HOME", {}, "home", "could not resolve the home folder", false},
      {"unset HOME", {}, std::nullopt, "could not resolve the home folder", false},
      {"configured, nested and missing",
       with_roots({top() / "work", top() / "work/..", top() / "gone"}),
       {},
       std::vector<fs::path>{top()},
       false},
      {"configured",
       with_roots({top() / "other", top() / "work"}),
       {},
       std::vector<fs::path>{top() / "other", top() / "work"},
       false},
      {"relative among absolute", with_roots({top() / "work", "rel/dir"}), home().string(),
       "app_server.allowed_roots must be absolute: rel/dir", false},
      {"none exist", with_roots({top() / "gone", top() / "lost"}), home().string(),
       "None of app_server.allowed_roots exist", false},
  };
  for (const auto& c : cases) {
    auto got = allowed_roots(c.config, paths(), env(c.home_var));
    if (auto* err = std::get_if<std::string>(&c.want)) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *err) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    const auto* machine = got->machine();
    ASSERT_NE(machine, nullptr) << c.name;
    EXPECT_EQ(machine->roots, std::get<std::vector<fs::path>>(c.want)) << c.name;
    EXPECT_EQ(machine->trust.has_value(), c.trust) << c.name;
    // The scratch folder follows the state root, so it is the same whichever way the roots were
    // chosen.
    EXPECT_EQ(machine->scratch, home() / ".velmora" / "scratch") << c.name;
  }
}

TEST_F(AllowedRootsTest, WorkingFolderCheck) {
  // `job` lies below the scratch folder and `trusted` beside the home folder. Neither is under
  // `work`, so the configured workspace can accept `job` only through the scratch rule.
  fs::create_directories(home() / ".velmora" / "scratch" / "job");
  fs::create_directories(top() / "trusted");
  // Written to the state root that paths() names, which is where the home workspace gets its trust
  // decisions.
  std::ofstream(home() / ".velmora" / "config.toml")
      << "[projects.\"" << (top() / "trusted").string() << "\"]\ntrust_level = \"trusted\"\n";
  const std::string outside = "That folder is outside the folders this machine allows";
  auto e = env(home().string());
  auto home_roots = *allowed_roots({}, paths(), e);
  auto fixed_roots = *allowed_roots(with_roots({top() / "work"}), paths(), e);
  // No `error` means the folder is accepted. The cases refer to the two workspaces, which must
  // outlive the table. `sub/..` comes to `project`, still inside home, and the path that is too
  // long has 4097 characters. `trusted` appears twice: it passes with the home roots and is
  // refused with the fixed ones, which carry no trust.
  struct Case {
    const char* name;
    const AllowedRoots& roots;
    fs::path cwd;
    std::optional<std::string> error;
  } cases[] = {
      {"inside the home folder", home_roots, home() / "project" / "sub", {}},
      {"the root itself", home_roots, home(), {}},
      {"through ..", home_roots, home() / "project" / "sub" / "..", {}},
      {"a file", home_roots, home() / "project" / "file.txt", "cwd must be a folder"},
      {"missing", home_roots, home() / "nothing", "That path does not exist"},
      {"relative", home_roots, "project", "path must be absolute"},
      {"empty", home_roots, "", "path is required"},
      {"too long", home_roots, "/" + std::string(4096, 'a'), "path is too long"},
      {"outside", home_roots, top() / "other", outside},
      {"trusted outside the home folder", home_roots, top() / "trusted", {}},
      {"configured root", fixed_roots, top() / "work", {}},
      {"trust counts only for the home folder", fixed_roots, top() / "trusted", outside},
      {"scratch job folder", fixed_roots, home() / ".velmora" / "scratch" / "job", {}},
      {"the scratch folder itself", fixed_roots, home() / ".velmora" / "scratch", outside},
  };
  for (const auto& c : cases) {
    auto got = thread_cwd(c.roots, c.cwd, e);
    EXPECT_EQ(got.has_value(), !c.error) << c.name;
    // The text is compared only when a refusal was both expected and given; error() is not valid
    // on a success, and a mismatch is already reported above.
    if (!got && c.error) {
      EXPECT_EQ(got.error(), *c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace dovek_app_server::workspace
