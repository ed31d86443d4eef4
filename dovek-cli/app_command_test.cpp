/*
 * Tests the folder checks on real folders and files in a temporary directory, with inputs that
 * fail at existence, kind and access in turn, and then the command as a whole. Expected paths go
 * through canonical(), because the temporary directory may itself lie behind a symbolic link.
 */
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "dovek-cli/app_command.h"
#include "env/environment.h"
#include "formats/url.h"
#include "testing/temp_home.h"

namespace velmora::cmd::app {
namespace {

namespace fs = std::filesystem;

TEST(AppCommand, FolderChecksAndUrl) {
  dovek_testing::TempDir d;
  fs::create_directories(d.path() / "my proj&x");
  std::ofstream(d.path() / "file.txt") << "x";
  // The detour through `..` must be gone from the link.
  auto url = workspace_url(d.path() / "my proj&x" / ".." / "my proj&x");
  ASSERT_TRUE(url.has_value()) << url.error().display();
  EXPECT_EQ(*url, "velmora://workspace/open?path=" +
                      dovek_formats::form_encode((fs::canonical(d.path()) / "my proj&x").string()));
  // The check above builds its expectation with form_encode, so this one fixes the encoded text
  // literally: `+` for the space and `%26` for the ampersand.
  EXPECT_NE(url->find("my+proj%26x"), std::string::npos) << *url;

  auto file = workspace_url(d.path() / "file.txt");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().display(), (fs::canonical(d.path()) / "file.txt").string() + " is not a directory");

  auto missing = workspace_url("no/such/dir");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(),
            "could not resolve directory no/such/dir: No such file or directory (os error 2)");
  // An empty path names no directory, as the system says of it.
  auto empty = workspace_url("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().display(), "could not resolve directory : No such file or directory (os error 2)");

  // Root passes permission checks whatever the mode, so this case would not fail for it.
  if (::geteuid() != 0) {
    fs::create_directories(d.path() / "closed");
    ::chmod((d.path() / "closed").c_str(), 0);
    // The result is kept and the mode restored before any assertion, since a failed ASSERT returns
    // at once and would leave the folder closed.
    auto closed = workspace_url(d.path() / "closed");
    ::chmod((d.path() / "closed").c_str(), 0700);
    ASSERT_FALSE(closed.has_value());
    EXPECT_TRUE(closed.error().display().starts_with("cannot access directory ")) << closed.error().display();
  }
}

TEST(AppCommand, NoDesktopApplicationHere) {
  dovek_testing::TempDir d;
  // The folder is a good one, so the error has to come from the search for the application.
  auto r = run(d.path(), dovek_env::Environment({}, d.path()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "Velmora Desktop is not installed. Install the production app and run velmora app again.");
}

}  // namespace
}  // namespace velmora::cmd::app
