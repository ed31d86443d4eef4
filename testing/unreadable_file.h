#pragma once

// What a reader of a small state file must refuse without waiting on it or reading it whole,
// put in the file's place: a FIFO whose writer never writes (a blocking read waits for ever), a
// link to /dev/zero (a read to the end never ends) and a sparse file of a given size.

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fs/entry.h"
#include "fs/file.h"

namespace dovek_testing {

enum class Unreadable { Fifo, LinkToDevZero, Sparse };

inline std::string_view name_of(Unreadable kind) {
  switch (kind) {
    case Unreadable::Fifo:
      return "FIFO";
    case Unreadable::LinkToDevZero:
      return "link to /dev/zero";
    case Unreadable::Sparse:
      return "sparse file";
  }
  return "?";
}

// Puts `kind` at `path`, its folder made first (a sparse file holds `sparse_bytes` zero bytes),
// and removes it again on destruction.
class UnreadableFile {
 public:
  UnreadableFile(std::filesystem::path path, Unreadable kind, uint64_t sparse_bytes = 0) : path_(std::move(path)) {
    std::filesystem::create_directories(path_.parent_path());
    switch (kind) {
      case Unreadable::Fifo: {
        EXPECT_TRUE(dovek_fs::file::make_fifo(path_).has_value());
        auto writer = dovek_fs::file::open(path_, O_RDWR | O_NONBLOCK);
        EXPECT_TRUE(writer.has_value());
        if (writer) writer_ = std::move(*writer);
        break;
      }
      case Unreadable::LinkToDevZero:
        EXPECT_TRUE(dovek_fs::file::make_symlink("/dev/zero", path_).has_value());
        break;
      case Unreadable::Sparse: {
        auto fd = dovek_fs::file::open(path_, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_TRUE(fd.has_value());
        if (fd) {
          EXPECT_TRUE(dovek_fs::file::truncate(fd->get(), sparse_bytes).has_value());
        }
        break;
      }
    }
  }
  ~UnreadableFile() {
    writer_ = dovek_fs::file::Fd();
    (void)dovek_fs::file::remove_file(path_);
  }
  UnreadableFile(const UnreadableFile&) = delete;
  UnreadableFile& operator=(const UnreadableFile&) = delete;

 private:
  std::filesystem::path path_;
  dovek_fs::file::Fd writer_;  // the FIFO's writer, which never writes
};

// One kind put at a path and the error text that a bounded read of the path refuses it with.
struct UnreadableCase {
  Unreadable kind;
  uint64_t sparse_bytes;  // what the sparse file holds: one byte over the bound
  std::string error;
};

// Every kind at `path`, for a read bounded to `max_bytes`: the FIFO and the link are no regular
// file, the sparse file is one byte too large.
inline std::vector<UnreadableCase> unreadable_cases(const std::filesystem::path& path, uint64_t max_bytes) {
  return {
      {Unreadable::Fifo, max_bytes + 1, "not a regular file: " + path.string()},
      {Unreadable::LinkToDevZero, max_bytes + 1, "not a regular file: " + path.string()},
      {Unreadable::Sparse, max_bytes + 1, "file is larger than " + std::to_string(max_bytes) + " bytes"},
  };
}

}  // namespace dovek_testing
