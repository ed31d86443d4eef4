// The messages of the tools' error types, as the model receives them.

#include <gtest/gtest.h>

#include "dovek-tools/workspace/apply_patch/applier.h"
#include "dovek-tools/workspace/discovery.h"
#include "dovek-tools/workspace/find.h"
#include "dovek-tools/workspace/grep.h"
#include "dovek-tools/workspace/list_dir.h"
#include "dovek-tools/workspace/read_file.h"
#include "dovek-tools/workspace/shell.h"
#include "dovek-tools/workspace/view_image.h"

namespace dovek_tools {
namespace {

using dovek_fs::io::IoError;
using path_policy::PathError;

TEST(ToolErrors, MessagesAndCauses) {
  PathError io{PathError::Io{"/w/x", IoError::from_errno(ENOENT)}};
  std::string enoent = IoError::from_errno(ENOENT).message();
  std::string long_path(5000, 'p');
  struct Case {
    std::string message;
    std::optional<std::string> cause;
    std::string want;
    std::optional<std::string> want_cause;
  } cases[] = {
      {PathError{PathError::TooLong{long_path, 5000}}.message(), std::nullopt,
       "path '" + long_path + "' is too long (5000 > 4096 bytes)", std::nullopt},
      {read_file::ReadFileError{read_file::ReadFileError::Path{io}}.message(),
       read_file::ReadFileError{read_file::ReadFileError::Path{io}}.cause(), "path '/w/x': " + enoent, enoent},
      {read_file::ReadFileError{read_file::ReadFileError::Path{PathError{PathError::Empty{}}}}.message(),
       read_file::ReadFileError{read_file::ReadFileError::Path{PathError{PathError::Empty{}}}}.cause(), "path is empty",
       std::nullopt},
      {read_file::ReadFileError{read_file::ReadFileError::TooLarge{200, 100}}.message(), std::nullopt,
       "file too large: 200 bytes (max 100)", std::nullopt},
      {view_image::ViewImageError{view_image::ViewImageError::UnsupportedFormat{"BMP"}}.message(), std::nullopt,
       "unsupported image format: BMP (expected PNG, JPEG, GIF, or WebP)", std::nullopt},
      {grep::GrepError{grep::GrepError::NotFound{}}.message(), std::nullopt,
       "ripgrep (rg) not found in PATH. Install via 'brew install ripgrep' or 'apt install ripgrep'.", std::nullopt},
      {grep::GrepError{grep::GrepError::Spawn{"denied"}}.message(),
       grep::GrepError{grep::GrepError::Spawn{"x"}}.cause(), "failed to spawn rg: denied", std::nullopt},
      {find::FindError{find::FindError::Cancelled{"stopped early"}}.message(), std::nullopt, "stopped early",
       std::nullopt},
      {list_dir::ListDirError{list_dir::ListDirError::Incomplete{"partial"}}.message(), std::nullopt, "partial",
       std::nullopt},
      {shell::ShellError{shell::ShellError::Process{{shell_process::types::ShellProcessError::StdinClosed{7}}}}
           .message(),
       shell::ShellError{shell::ShellError::Process{{shell_process::types::ShellProcessError::StdinClosed{7}}}}.cause(),
       "stdin for shell process 7 is closed", std::nullopt},
      {apply_patch::applier::AppliedChange{apply_patch::applier::AppliedChange::Added{"new.txt", 12}}.line(),
       std::nullopt, "A new.txt (+12 -0)", std::nullopt},
      {apply_patch::applier::ApplyErrorKind{apply_patch::applier::ApplyErrorKind::ContextNotMatched{2, "a.rs", "x"}}
           .message(),
       std::nullopt, "could not match context at chunk 2 in a.rs: x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.message, c.want);
    EXPECT_EQ(c.cause, c.want_cause) << c.want;
  }
}

TEST(ToolErrors, DiagnosticKeepsAt160BytesOnACharacterBoundary) {
  discovery::Diagnostic full;
  full.write(std::string(159, 'x'));
  full.write("\xC3\xA9");
  EXPECT_EQ(full.text().size(), 159u);
  discovery::Diagnostic half;
  half.write(std::string(100, 'a'));
  half.write(std::string(100, 'b'));
  EXPECT_EQ(half.text(), std::string(100, 'a') + std::string(60, 'b'));
}

}  // namespace
}  // namespace dovek_tools
