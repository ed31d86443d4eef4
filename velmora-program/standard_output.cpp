/*
 * Keeps one sticky error slot for stdout and one for stderr. The checked writers and flush report
 * into the slots through note_failure, while put_unchecked bypasses them; finish and
 * error_output_failure turn a filled slot into an IoError.
 */
#include "velmora-program/standard_output.h"

#include <atomic>
#include <cerrno>

#include "fs/file.h"

namespace velmora_program::standard_output {

namespace {

std::atomic<int> first_failure{0};
std::atomic<int> first_error_failure{0};

}  // namespace

void note_failure(std::FILE* f, int err) {
  std::atomic<int>* slot = f == stdout ? &first_failure : f == stderr ? &first_error_failure : nullptr;
  if (!slot) return;
  int none = 0;
  // The exchange succeeds only while the slot holds 0, so after ENOSPC a later EPIPE is dropped.
  // An err of 0 becomes EIO because a stored 0 would read as no failure.
  slot->compare_exchange_strong(none, err != 0 ? err : EIO);
}

void put(std::FILE* f, std::string_view text) {
  if (text.empty()) return;
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) note_failure(f, errno);
}

void put_whole(std::FILE* f, std::string_view text) {
  // Buffered text must leave first, since write_all bypasses the stream buffer and would overtake
  // it. If that flush fails, the text is not written.
  if (!flush(f) || text.empty()) return;
  if (auto written = dovek_fs::file::write_all(::fileno(f), text); !written)
    note_failure(f, written.error().raw_os_error().value_or(0));
}

void put_unchecked(std::FILE* f, std::string_view text) {
  const bool failed_before = std::ferror(f) != 0;
  (void)std::fwrite(text.data(), 1, text.size(), f);
  (void)std::fflush(f);
  if (!failed_before) std::clearerr(f);
}

bool flush(std::FILE* f) {
  errno = 0;
  const bool flushed = std::fflush(f) == 0;
  const int err = errno;
  if (flushed && !std::ferror(f)) return true;
  note_failure(f, flushed ? 0 : err);
  return false;
}

std::optional<dovek_fs::io::IoError> finish() {
  flush(stdout);
  const int err = first_failure.load();
  if (err == 0) return std::nullopt;
  return dovek_fs::io::IoError::from_errno(err);
}

std::optional<dovek_fs::io::IoError> error_output_failure() {
  const int err = first_error_failure.load();
  if (err == 0) return std::nullopt;
  return dovek_fs::io::IoError::from_errno(err);
}

}  // namespace velmora_program::standard_output
