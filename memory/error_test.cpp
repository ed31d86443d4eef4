/*
 * Pins the exact wording of the memory errors, since those sentences are shown unchanged. A table
 * covers errors without a cause, and separate tests cover the wrapped inner error and the foreign
 * reader and I/O errors.
 */
#include "memory/error.h"

#include <gtest/gtest.h>

#include "fs/io_error.h"

namespace dovek_memory {
namespace {

TEST(MemoryErrorTest, TextsAndSources) {
  struct Case {
    MemoryError error;
    const char* text;
  };
  // In the path row the byte 0xFF can't occur in UTF-8, so it must come out as the three bytes EF
  // BF BD, the replacement character U+FFFD.
  const Case cases[] = {
      {MemoryError::EntryTooLarge{65536}, "memory entry exceeds 65536 bytes"},
      {MemoryError::EntryTooLarge{262144}, "memory entry exceeds 262144 bytes"},
      {MemoryError::QueryTooLarge{1024}, "memory search query exceeds 1024 bytes"},
      {MemoryError::PendingForget{MemoryScope::Project}, "memory deletion is pending for Project"},
      {MemoryError::LockContended{"state"}, "memory lock is already held: state"},
      {MemoryError::UnsupportedStateVersion{7}, "unsupported memory state version: 7"},
      {MemoryError::ProjectUnavailable{}, "project memory is unavailable for this working directory"},
      {MemoryError::unsafe_path_error(std::filesystem::path("/m/\xff")), "memory path is unsafe: /m/\xEF\xBF\xBD"},
      {MemoryError::recent_raw_file_name_error(), "memory path component is invalid: recent raw file must end in .md"},
      {MemoryError::project_key_not_utf8_error(), "memory path component is invalid: project key is not UTF-8"},
      {MemoryError::invalid_component_error(
           dovek_fs::io::IoError::custom(dovek_fs::io::ErrorKind::InvalidInput, "name must not be empty")),
       "memory path component is invalid: name must not be empty"},
      {MemoryError::DeleteNotGranted{}, "memory entry was not returned by memory_search or memory_get in this process"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    // None of these rows wraps another memory error, so each must report no source; the streamed
    // text names the failing row.
    EXPECT_EQ(c.error.source(), std::nullopt) << c.text;
  }
}

TEST(MemoryErrorTest, AnInterruptedDeletionCarriesItsCause) {
  // One wrapped lock error shows the recursion in all three texts: message() adds a prefix,
  // source() gives the inner sentence alone, and debug() nests the names.
  const auto e = MemoryError::forget_interrupted(MemoryError::LockContended{"state"});
  EXPECT_EQ(e.message(), "memory deletion was interrupted: memory lock is already held: state");
  EXPECT_EQ(e.source(), "memory lock is already held: state");
  EXPECT_EQ(e.debug(), "ForgetInterrupted(LockContended(\"state\"))");
}

TEST(MemoryErrorTest, ReaderErrorsShowTheirPosition) {
  // The position is part of the expected text because has_position is set.
  dovek_formats::ReadError read{.message = "expected value", .has_position = true, .line = 2, .column = 5};
  EXPECT_EQ(MemoryError(read).message(), "expected value at line 2 column 5");
  // Error number 2 is ENOENT, and the expected words are the system's own text for it.
  EXPECT_EQ(MemoryError(dovek_fs::io::IoError::from_errno(2)).message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace dovek_memory
