/*
 * Checks workspace trust in two halves: resolving a path to its root against real git checkouts
 * built in a temporary folder, and looking up, listing, recording and removing entries of an
 * in-memory map. The first fixture shells out to git and passes folders to resolve_trust_target,
 * while the second builds its TrustTarget by hand and so needs no git. Both canonicalise the
 * temporary folder before deriving paths from it, because a symbolic link in that path would make
 * expected and returned roots differ. The remaining tests cover the record's JSON forms and the
 * rebuilding of paths in true case.
 */
#include "config/trust.h"
#include "formats/record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "testing/temp_home.h"

namespace dovek_config::trust {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as given. The temporary stream is closed at the end of the
// statement, so git or the resolver can read the file straight after.
void write_file(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Runs git quietly in `dir`, isolated from the user's own git configuration.
void git(const fs::path& dir, const std::string& args) {
  // `args` reaches the shell unquoted so that one string can hold several words; paths placed in
  // it must therefore be free of spaces and shell characters. The name and email let `commit` work
  // without a user configuration, and protocol.file.allow lets `submodule add` clone from a local
  // path.
  std::string cmd = "cd '" + dir.string() +
                    "' && GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -c user.name=t -c user.email=t@t "
                    "-c init.defaultBranch=main -c protocol.file.allow=always " +
                    args + " >/dev/null 2>&1";
  // ASSERT_EQ returns only from this helper, which has to be void for that; the calling test
  // carries on with the failure recorded.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Members are initialised in the order they are declared, and each of base_, home_ and env_ is
// built from the one before it, so that order must stay.
class TrustTargetTest : public ::testing::Test {
 protected:
  TrustTargetTest() : base_(fs::canonical(tmp_.path())), home_(base_ / "home") { fs::create_directories(home_); }
  // Checks the returned home on each success, so the tests that call this cover it too. A failure
  // gives an empty path, which equals no expected root, so the caller's comparison fails as well.
  fs::path root_of(const fs::path& p) {
    auto t = resolve_trust_target(p, env_);
    EXPECT_TRUE(t) << p << ": " << (t ? "" : t.error().to_string());
    if (t) {
      EXPECT_EQ(t->home, home_);
    }
    return t ? t->root : fs::path();
  }
  // A repository with one commit at base/name.
  fs::path repo(const std::string& name) {
    fs::path r = base_ / name;
    fs::create_directories(r);
    git(r, "init -q");
    // The empty commit gives HEAD something to point at, which the worktrees and submodules made
    // from this repository need for their checkout.
    git(r, "commit -q --allow-empty -m init");
    return r;
  }

  dovek_testing::TempDir tmp_;
  fs::path base_;
  fs::path home_;
  dovek_env::Environment env_{{}, home_};
};

TEST_F(TrustTargetTest, FolderInsideCheckoutResolvesToItsTop) {
  fs::path main = repo("main");
  fs::create_directories(main / "src" / "lib");
  EXPECT_EQ(root_of(main / "src" / "lib"), main);
  // The `..` has to be resolved before the search for the top, or the same folder could give two
  // roots.
  EXPECT_EQ(root_of(main / "src" / ".." / "src"), main);
  fs::path plain = base_ / "plain";
  fs::create_directories(plain);
  EXPECT_EQ(root_of(plain), plain);
}

TEST_F(TrustTargetTest, LinkedWorktreeResolvesToMainCheckout) {
  fs::path main = repo("main");
  // Leaves a .git file, not a folder, in base/wt; it points to main/.git/worktrees/wt, and that is
  // the way back to main.
  git(main, "worktree add -q ../wt");
  fs::create_directories(base_ / "wt" / "deep");
  EXPECT_EQ(root_of(base_ / "wt"), main);
  EXPECT_EQ(root_of(base_ / "wt" / "deep"), main);
}

TEST_F(TrustTargetTest, SubmoduleAndBareWorktreeResolveToThemselves) {
  fs::path lib = repo("lib");
  fs::path main = repo("main");
  git(main, "submodule -q add " + lib.string() + " sub");
  // A submodule has a .git file too, but it leads to main/.git/modules and not to a worktree's
  // folder, so the submodule counts as a checkout of its own.
  EXPECT_EQ(root_of(main / "sub"), main / "sub");

  git(base_, "clone -q --bare " + lib.string() + " bare.git");
  git(base_ / "bare.git", "worktree add -q ../bare-wt");
  // A bare repository has no main checkout to stand for its worktrees, so the worktree is its own
  // root.
  EXPECT_EQ(root_of(base_ / "bare-wt"), base_ / "bare-wt");
}

// A folder's own .git file must not let it claim a checkout it is not a worktree of.
TEST_F(TrustTargetTest, ForgedGitFileDoesNotClaimAnotherCheckout) {
  fs::path main = repo("main");
  git(main, "worktree add -q ../wt");
  fs::path admin = main / ".git" / "worktrees" / "wt";
  // Both forgeries below imitate this layout. Without the check they could be turned down merely
  // because the path does not exist.
  ASSERT_TRUE(fs::exists(admin / "commondir"));

  // Points at the administrative folder of a real worktree of `main`.
  fs::path evil = base_ / "evil";
  fs::create_directories(evil);
  // The administrative folder is real, but its own gitdir file names base/wt/.git and not
  // evil/.git, so the link holds in one direction only.
  write_file(evil / ".git", "gitdir: " + admin.string() + "\n");
  EXPECT_EQ(root_of(evil), evil);

  // Brings its own administrative folder whose commondir names `main`'s repository.
  fs::path forged = base_ / "forged";
  fs::create_directories(forged / "admin");
  write_file(forged / "admin" / "commondir", (main / ".git").string() + "\n");
  // Here the links agree in both directions, so comparing them would not be enough to turn this
  // folder down; what gives it away is that admin lies outside main/.git/worktrees.
  write_file(forged / "admin" / "gitdir", (forged / ".git").string() + "\n");
  write_file(forged / ".git", "gitdir: admin\n");
  EXPECT_EQ(root_of(forged), forged);

  // The genuine worktree still resolves to its main checkout.
  EXPECT_EQ(root_of(base_ / "wt"), main);
}

TEST_F(TrustTargetTest, UnusableGitFilesFallBackToTheFolder) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"no-prefix", "/somewhere\n"},
      {"missing-gitdir", "gitdir: /no/such/dir\n"},
      {"not-utf8", "gitdir: \xFF\n"},
  };
  for (const auto& c : cases) {
    fs::path d = base_ / c.name;
    fs::create_directories(d / "inner");
    write_file(d / ".git", c.content);
    // Starting from `inner` shows that a .git file that can't be used still marks the top: the
    // search neither fails nor returns the starting folder.
    EXPECT_EQ(root_of(d / "inner"), d) << c.name;
  }
}

TEST_F(TrustTargetTest, FailuresCarryExactTexts) {
  fs::path file = base_ / "file.txt";
  write_file(file, "x");
  auto not_dir = resolve_trust_target(file, env_);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().to_string(), "config error: workspace is not a directory: " + file.string());

  // Without `gone` on disk the path can't be resolved, even though its text would shorten to
  // base/x. The message shows the path as it was passed, dots included.
  fs::path missing = base_ / "gone" / ".." / "x";
  auto unresolved = resolve_trust_target(missing, env_);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().to_string(), "config error: could not resolve workspace " + missing.string() +
                                                ": No such file or directory (os error 2)");

  // base_ itself resolves, so this failure and the next come from the home folder: first one that
  // does not exist, then none at all.
  auto no_home = resolve_trust_target(base_, dovek_env::Environment({}, base_ / "no-home"));
  ASSERT_FALSE(no_home);
  EXPECT_TRUE(no_home.error().is<ConfigError::Io>());
  auto homeless = resolve_trust_target(base_, dovek_env::Environment());
  ASSERT_FALSE(homeless);
  EXPECT_EQ(homeless.error().to_string(), "config error: could not resolve home directory");
}

// The folders are really created because keys are resolved against the file system; an entry for a
// folder that is not there would govern nothing.
class TrustTableTest : public ::testing::Test {
 protected:
  TrustTableTest() : w_(fs::canonical(tmp_.path()) / "w") {
    for (const char* d : {"app/lib", "other", "home/dev/app"}) fs::create_directories(w_ / d);
  }
  TrustTarget target(const fs::path& root) const { return TrustTarget{root, w_ / "home" / "dev"}; }
  void set(const fs::path& key, TrustLevel level) { projects_[key.string()] = ProjectConfig{level}; }
  void set(const std::string& key, TrustLevel level) { projects_[key] = ProjectConfig{level}; }

  dovek_testing::TempDir tmp_;
  fs::path w_;
  ProjectsMap projects_;
};

TEST_F(TrustTableTest, NearestEntryGoverns) {
  set(w_, TrustLevel::Trusted);
  set(w_ / "app", TrustLevel::Untrusted);
  // app/lib has no entry, so the search moves up to app and stops there; the trusted entry on w_
  // is further away and has no say.
  EXPECT_EQ(trust_source(projects_, target(w_ / "app" / "lib")), (TrustSource{w_ / "app", TrustLevel::Untrusted}));
  EXPECT_EQ(trust_source(projects_, target(w_ / "other")), (TrustSource{w_, TrustLevel::Trusted}));
  EXPECT_EQ(trust_decision(projects_, target(w_ / "app")), TrustLevel::Untrusted);
  EXPECT_EQ(trust_decision(projects_, TrustTarget{"/", "/"}), std::nullopt);
  // /w/app is not an ancestor of /w/application-like siblings; /w/other has no entry of its own.
  EXPECT_EQ(trust_decision(projects_, target(tmp_.path())), std::nullopt);
}

TEST_F(TrustTableTest, HomeEntryGovernsOnlyTheHomeDirectory) {
  fs::path home = w_ / "home" / "dev";
  set(home, TrustLevel::Trusted);
  EXPECT_EQ(trust_decision(projects_, target(home)), TrustLevel::Trusted);
  // A trusted home does not pass its trust down, or each project kept below it would be trusted
  // too.
  EXPECT_EQ(trust_decision(projects_, target(home / "app")), std::nullopt);
  set(w_ / "home", TrustLevel::Untrusted);
  // Passing over the home entry does not end the search: the folder above home still governs.
  EXPECT_EQ(trust_source(projects_, target(home / "app")), (TrustSource{w_ / "home", TrustLevel::Untrusted}));
}

TEST_F(TrustTableTest, KeysNamingOneDirectoryLastSortedWins) {
  set((w_ / "app").string(), TrustLevel::Untrusted);
  set((w_ / "app").string() + "/", TrustLevel::Trusted);
  // Both keys name app. The one with the slash sorts later, since the other is its prefix, so
  // Trusted replaces Untrusted.
  EXPECT_EQ(trust_decision(projects_, target(w_ / "app" / "lib")), TrustLevel::Trusted);
  EXPECT_EQ(trusted_roots(projects_), std::vector<fs::path>{w_ / "app"});
}

TEST_F(TrustTableTest, KeysNotInCanonicalFormGovernNothing) {
  fs::create_directory_symlink(w_ / "app", w_ / "link");
  const std::string keys[] = {
      (w_ / "link").string(),                  // through a symbolic link
      (w_ / "other" / ".." / "app").string(),  // with ..
      "work/app",                              // relative
      (w_ / "gone").string(),                  // no longer exists
      "/",                                     // the file-system root
      "",
  };
  for (const auto& k : keys) {
    ProjectsMap one{{k, ProjectConfig{TrustLevel::Trusted}}};
    EXPECT_EQ(trust_key_path(k), std::nullopt) << k;
    EXPECT_EQ(trust_decision(one, target(w_ / "app")), std::nullopt) << k;
    EXPECT_TRUE(trusted_roots(one).empty()) << k;
    // Keys that govern nothing are ignored, not cleaned out of the table.
    EXPECT_EQ(one.size(), 1u);
  }
  EXPECT_EQ(trust_key_path((w_ / "app").string()), w_ / "app");
  // Doubled slashes, `.` and a trailing slash disappear when paths are compared by components, so
  // this key still counts as canonical, unlike one with `..`.
  EXPECT_EQ(trust_key_path(w_.string() + "//app/./"), w_ / "app");
}

TEST_F(TrustTableTest, TrustedRootsListsEachTrustedKeyInKeyOrder) {
  set(w_ / "other", TrustLevel::Trusted);
  set(w_ / "app", TrustLevel::Trusted);
  set(w_ / "app" / "lib", TrustLevel::Untrusted);
  set(w_ / "home" / "dev", TrustLevel::Trusted);
  // The order is that of the map's keys, not of insertion, and home is listed although it governs
  // only itself.
  EXPECT_EQ(trusted_roots(projects_), (std::vector<fs::path>{w_ / "app", w_ / "home" / "dev", w_ / "other"}));
}

TEST(PersistTrust, RecordsAndRemovesExactKeys) {
  ProjectsMap projects;
  auto refused = persist_trust(projects, "/", TrustLevel::Trusted);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "config error: refusing to persist trust for /");
  EXPECT_FALSE(persist_trust(projects, "", TrustLevel::Trusted));
  EXPECT_TRUE(projects.empty());

  ASSERT_TRUE(persist_trust(projects, "/w/app", TrustLevel::Trusted));
  ASSERT_TRUE(persist_trust(projects, "/w/app", TrustLevel::Untrusted));
  // The second call overwrites the level under the same key, so a root never has two entries with
  // the same text.
  EXPECT_EQ(projects, (ProjectsMap{{"/w/app", ProjectConfig{TrustLevel::Untrusted}}}));

  ASSERT_TRUE(persist_trust(projects, fs::path("/w/b\xFF"), TrustLevel::Trusted));
  EXPECT_TRUE(projects.contains("/w/b\xEF\xBF\xBD"));

  projects["/w/x/"] = ProjectConfig{TrustLevel::Trusted};
  // "/w/x/" and "/w/x" name one directory, but removal compares text, so the entry with the slash
  // stays.
  EXPECT_FALSE(untrust(projects, "/w/x"));
  EXPECT_TRUE(untrust(projects, "/w/app"));
  EXPECT_FALSE(untrust(projects, "/w/app"));
}

TEST(ProjectConfigRecord, ReadsAndWritesTrustLevel) {
  EXPECT_EQ(dovek_formats::to_json(ProjectConfig{TrustLevel::Untrusted}), R"({"trust_level":"untrusted"})");
  EXPECT_EQ(dovek_formats::from_json<ProjectConfig>(R"({"trust_level":"trusted"})")->trust_level, TrustLevel::Trusted);
  // A record may also be given as an array of its values in field order.
  EXPECT_EQ(dovek_formats::from_json<ProjectConfig>(R"(["untrusted"])")->trust_level, TrustLevel::Untrusted);
  EXPECT_EQ(dovek_formats::from_json<ProjectConfig>(R"({"trust_level":{"untrusted":{}}})")->trust_level,
            TrustLevel::Untrusted);
  const std::pair<const char*, const char*> failures[] = {
      {"{}", "missing field `trust_level`"},
      {R"({"trust_level":"maybe"})", "unknown variant `maybe`, expected `trusted` or `untrusted`"},
  };
  for (const auto& [json, message] : failures) {
    auto r = dovek_formats::from_json<ProjectConfig>(json);
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error().message, message) << json;
  }
}

TEST(TrueCasePath, KeepsNamesThatAreNotOnDisk) {
  dovek_testing::TempDir tmp;
  fs::path real = fs::canonical(tmp.path());
  fs::create_directory(real / "Dir");
  EXPECT_EQ(true_case_path(real / "Dir"), real / "Dir");
  // From the first name not found on disk the rest is kept as written, so `missing/..` is not
  // collapsed.
  EXPECT_EQ(true_case_path(real / "Dir" / "missing" / ".." / "x"), real / "Dir" / "missing" / ".." / "x");
}

// On a disk that tells case apart, names that differ only in case are different entries, each
// kept as it is spelled, whatever the other is; a name without letters too.
TEST(TrueCasePath, KeepsEachOfTwoNamesThatDifferInCase) {
  dovek_testing::TempDir tmp;
  fs::path real = fs::canonical(tmp.path());
  for (const char* name : {"Dir", "dir", "dIR2", "2024", "a.B-c"}) fs::create_directory(real / name);
  std::ofstream(real / "dir" / "File") << "x";
  // The last path, DIR2, does not exist while dIR2 does; it must come back unchanged and not take
  // the spelling of its neighbour.
  const fs::path cases[] = {real / "Dir",   real / "dir",          real / "dIR2", real / "2024",
                            real / "a.B-c", real / "dir" / "File", real / "DIR2"};
  for (const auto& path : cases) EXPECT_EQ(true_case_path(path), path) << path;
}

}  // namespace
}  // namespace dovek_config::trust
