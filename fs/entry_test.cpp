/*
 * Runs the by-name calls of fs/entry.h against real files, with every test building its own small
 * tree in a fresh temporary directory. The first test is a table that sends a missing path and a
 * path with a NUL byte through many calls and compares error text and kind. The others take one
 * behaviour each: links followed or described, a move that must not replace, tree removal,
 * temporary names and modes, and directory reading. Most trees are set up with std::filesystem and
 * streams, so the calls under test do not prepare their own input.
 */
#include "fs/entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "testing/temp_home.h"
#include "text/ascii.h"

namespace dovek_fs::file {
namespace {

namespace fs = std::filesystem;
using dovek_testing::read_file;
using io::ErrorKind;
// file::status, file::symlink_status and file::rename are named in full: std::filesystem's would
// be found through the path arguments too.

// Every call by name fails with the operating system's text, and refuses a NUL byte before the
// call would see the path cut at it (here at "d/a": an existing file).
TEST(EntryCalls, FailWithTheSystemTextAndRefuseNulBytes) {
  dovek_testing::TempDir dir;
  const fs::path d = dir.path();
  std::ofstream(d / "a") << "a";
  const fs::path missing = d / "missing";
  // The explicit length 2 keeps the NUL: built from the literal alone, the string would stop at it
  // and be empty, and the path would be plain "d/a".
  const fs::path nul = fs::path((d / "a").native() + std::string("\0b", 2));
  const std::string kMissing = "No such file or directory (os error 2)";
  const std::string kNul = "file name contained an unexpected NUL byte";

  // Gives calls with different results and argument counts one signature, so that a single loop
  // can check them all; `name` labels the failing row.
  struct Case {
    const char* name;
    std::function<std::expected<void, io::IoError>(const fs::path&)> call;
  };
  // Discards a successful value (a stat, a time, a path, an open reader) and passes the error on,
  // which makes such a call fit Case.
  auto drop = [](auto r) -> std::expected<void, io::IoError> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // In the two-name rows the path under test comes first and the second name, "to", is free, so
  // the failure can only come from the first.
  const Case cases[] = {
      {"status", [&](const fs::path& p) { return drop(file::status(p)); }},
      {"symlink_status", [&](const fs::path& p) { return drop(file::symlink_status(p)); }},
      {"creation_time", [&](const fs::path& p) { return drop(creation_time(p)); }},
      {"rename from", [&](const fs::path& p) { return file::rename(p, d / "to"); }},
      {"rename_no_replace from", [&](const fs::path& p) { return rename_no_replace(p, d / "to"); }},
      {"hard_link existing", [&](const fs::path& p) { return hard_link(p, d / "to"); }},
      {"remove_dir", [&](const fs::path& p) { return remove_dir(p); }},
      {"remove_dir_all", [&](const fs::path& p) { return remove_dir_all(p); }},
      {"set_mode", [&](const fs::path& p) { return set_mode(p, 0600); }},
      {"check_access", [&](const fs::path& p) { return check_access(p, F_OK); }},
      {"read_link", [&](const fs::path& p) { return drop(read_link(p)); }},
      {"real_path", [&](const fs::path& p) { return drop(real_path(p)); }},
      {"DirReader::open", [&](const fs::path& p) { return drop(DirReader::open(p)); }},
  };
  // The missing path reaches the system, so message() carries the error number and bare_message()
  // does not. The NUL refusal has no system error behind it, so both give the same text.
  for (const auto& c : cases) {
    auto gone = c.call(missing);
    ASSERT_FALSE(gone) << c.name;
    EXPECT_EQ(gone.error().message(), kMissing) << c.name;
    EXPECT_EQ(gone.error().kind(), ErrorKind::NotFound) << c.name;
    EXPECT_EQ(gone.error().bare_message(), "No such file or directory") << c.name;
    auto refused = c.call(nul);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message(), kNul) << c.name;
    EXPECT_EQ(refused.error().bare_message(), kNul) << c.name;
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput) << c.name;
  }
  // The second name of a two-name call is checked too, and nothing happens.
  EXPECT_EQ(file::rename(d / "a", nul).error().message(), kNul);
  EXPECT_EQ(hard_link(d / "a", nul).error().message(), kNul);
  EXPECT_EQ(make_dir(nul).error().message(), kNul);
  EXPECT_EQ(make_temp_dir(nul).error().message(), kNul);
  // Had a name been cut at its NUL, the calls above would have worked on "a" itself; its content
  // shows that it was left alone.
  EXPECT_EQ(read_file(d / "a"), "a");
  // The thing in the way is a regular file, not a directory: mkdir fails with EEXIST for either.
  EXPECT_EQ(make_dir(d / "a").error().message(), "File exists (os error 17)");
}

// Uses a link to a directory and a link to nothing: the first gives two different types by the two
// calls, the second fails in one and succeeds in the other.
TEST(Status, FollowsLinksWhereSymlinkStatusDoesNot) {
  dovek_testing::TempDir dir;
  const fs::path d = dir.path();
  fs::create_directory(d / "sub");
  fs::create_directory_symlink(d / "sub", d / "to_sub");
  fs::create_symlink(d / "nowhere", d / "dangling");

  EXPECT_TRUE(S_ISDIR(file::status(d / "to_sub")->st_mode));
  EXPECT_TRUE(S_ISLNK(file::symlink_status(d / "to_sub")->st_mode));
  EXPECT_EQ(file::status(d / "dangling").error().kind(), ErrorKind::NotFound);
  EXPECT_TRUE(S_ISLNK(file::symlink_status(d / "dangling")->st_mode));
  // The link itself has a time; what it points to does not exist.
  EXPECT_TRUE(creation_time(d / "dangling").has_value());
}

TEST(RenameNoReplace, MovesOnlyOntoAFreeName) {
  dovek_testing::TempDir dir;
  const fs::path d = dir.path();
  std::ofstream(d / "from") << "new";
  std::ofstream(d / "taken") << "old";

  // Both files are read back after the refusal, as an error alone would not show that neither name
  // was touched.
  auto refused = rename_no_replace(d / "from", d / "taken");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(read_file(d / "from"), "new");
  EXPECT_EQ(read_file(d / "taken"), "old");

  ASSERT_TRUE(rename_no_replace(d / "from", d / "free"));
  EXPECT_FALSE(fs::exists(d / "from"));
  EXPECT_EQ(read_file(d / "free"), "new");
}

TEST(ReadLink, GivesALongTargetWhole) {
  dovek_testing::TempDir dir;
  // 1 + 300 + 1 + 900 makes 1,202 bytes. The parts are longer than a file name may be, which does
  // no harm: a link stores its target as text and nothing here resolves it.
  const std::string target = "/" + std::string(300, 'x') + "/" + std::string(900, 'y');
  fs::create_symlink(target, dir.path() / "long");
  EXPECT_EQ(read_link(dir.path() / "long").value(), fs::path(target));
  EXPECT_EQ(read_link(dir.path()).error().kind(), ErrorKind::InvalidInput);  // not a link: EINVAL
}

TEST(IsExecutableFile, WantsARegularFileThatMayBeRun) {
  dovek_testing::TempDir dir;
  const fs::path d = dir.path();
  std::ofstream(d / "tool") << "#!/bin/sh\n";
  fs::permissions(d / "tool", fs::perms(0755));
  std::ofstream(d / "text") << "plain";
  fs::permissions(d / "text", fs::perms(0644));
  // A directory normally has execute bits too, meaning search, so asking for X_OK alone would
  // accept it; the regular-file condition is what rules it out.
  fs::create_directory(d / "dir");
  fs::create_symlink(d / "tool", d / "link");

  // The last row would name the executable "tool" if it were cut at its NUL, so a true result
  // there would mean that the wrong path was looked at.
  struct Case {
    fs::path path;
    bool executable;
  };
  const Case cases[] = {
      {d / "tool", true}, {d / "link", true},     {d / "text", false},
      {d / "dir", false}, {d / "missing", false}, {fs::path((d / "tool").native() + std::string("\0x", 2)), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_executable_file(c.path), c.executable) << c.path;
}

// Only a directory is removed with what it holds; a link is removed as a link, its target kept,
// and a plain file is left.
TEST(RemoveDirAll, RemovesADirectoryTreeAndNothingThroughALink) {
  dovek_testing::TempDir dir;
  const fs::path d = dir.path();
  fs::create_directories(d / "tree" / "sub");
  std::ofstream(d / "tree" / "sub" / "f") << "f";
  fs::create_directories(d / "outside");
  std::ofstream(d / "outside" / "kept") << "kept";
  // This link lies inside the tree and leads out of it: a removal that followed it would delete
  // "kept".
  fs::create_directory_symlink(d / "outside", d / "tree" / "inner-link");
  fs::create_directory_symlink(d / "outside", d / "link");
  std::ofstream(d / "file") << "file";

  ASSERT_TRUE(remove_dir_all(d / "tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(d / "tree")));
  ASSERT_TRUE(remove_dir_all(d / "link"));
  // Asked through symlink_status because exists(path) follows links: a link left behind whose
  // target had been deleted would otherwise pass as removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(d / "link")));
  EXPECT_EQ(read_file(d / "outside" / "kept"), "kept");
  EXPECT_EQ(remove_dir_all(d / "file").error().message(), "Not a directory (os error 20)");
  EXPECT_EQ(read_file(d / "file"), "file");
}

TEST(MakeTempDir, MakesAFreshOwnerOnlyDirectoryPerCall) {
  dovek_testing::TempDir dir;
  auto a = make_temp_dir(dir.path() / "run-").value();
  auto b = make_temp_dir(dir.path() / "run-").value();
  EXPECT_NE(a, b);
  for (const auto& p : {a, b}) {
    EXPECT_EQ(p.parent_path(), dir.path());
    EXPECT_TRUE(p.filename().native().starts_with("run-"));
    // "run-" is 4 characters and the random part 6, hence 10.
    EXPECT_EQ(p.filename().native().size(), 10u);
    // The mask 07777 drops the file type bits of st_mode and keeps the permissions with setuid,
    // setgid and sticky.
    EXPECT_EQ(file::status(p)->st_mode & 07777, 0700u);
  }
}

TEST(MakeTempFile, MakesAFreshFileBesideOthersWithTheModeAsked) {
  dovek_testing::TempDir dir;
  // The umask belongs to the whole process, so it is fixed for the two creations and put back
  // before the checks. With 022, 0666 becomes 0644, while 0600 loses nothing.
  const mode_t umask_before = ::umask(022);
  auto a = make_temp_file(dir.path(), O_WRONLY, 0600).value();
  auto b = make_temp_file(dir.path(), O_RDWR | O_APPEND, 0666).value();
  ::umask(umask_before);
  EXPECT_NE(a.path, b.path);
  for (const auto& p : {a.path, b.path}) {
    EXPECT_EQ(p.parent_path(), dir.path());
    const std::string name = p.filename().native();
    // ".tmp" and six characters make 10. This must be an ASSERT, as begin() + 4 below needs a name
    // at least that long.
    ASSERT_EQ(name.size(), 10u) << name;
    EXPECT_TRUE(name.starts_with(".tmp")) << name;
    EXPECT_TRUE(std::all_of(name.begin() + 4, name.end(), dovek_text::is_ascii_alnum)) << name;
  }
  EXPECT_EQ(file::status(a.path)->st_mode & 07777, 0600u);
  EXPECT_EQ(file::status(b.path)->st_mode & 07777, 0644u);
  // One byte written through the descriptor shows up in the size found by path, so both refer to
  // the same file.
  EXPECT_EQ(::write(a.fd.get(), "x", 1), 1);
  EXPECT_EQ(file::status(a.path)->st_size, 1);

  // A missing directory is reported as it is; only a taken name leads to another draw.
  auto missing = make_temp_file(dir.path() / "missing", O_WRONLY, 0600);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), io::ErrorKind::NotFound);
}

TEST(DirReader, GivesNamesAndTypesButNotTheDots) {
  dovek_testing::TempDir dir;
  const fs::path d = dir.path();
  std::ofstream(d / "file");
  fs::create_directory(d / "sub");
  fs::create_symlink(d / "file", d / "link");

  auto reader = DirReader::open(d).value();
  std::vector<std::pair<std::string, unsigned char>> got;
  for (;;) {
    auto e = reader.next().value();
    // Two layers: value() has already unwrapped the error case, and an empty optional inside it
    // means the end.
    if (!e) break;
    unsigned char type = e->type;
    // Where the file system does not tell, the caller asks.
    if (type == DT_UNKNOWN) {
      mode_t m = file::symlink_status(d / e->name)->st_mode;
      type = S_ISLNK(m) ? DT_LNK : S_ISDIR(m) ? DT_DIR : DT_REG;
    }
    got.emplace_back(e->name, type);
  }
  // A directory gives its entries in no promised order, so they are sorted before the comparison.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, unsigned char>>{{"file", DT_REG}, {"link", DT_LNK}, {"sub", DT_DIR}}));
  EXPECT_FALSE(reader.next().value().has_value());  // stays at the end
  EXPECT_EQ(DirReader::open(d / "file").error().kind(), ErrorKind::NotADirectory);
}

}  // namespace
}  // namespace dovek_fs::file
