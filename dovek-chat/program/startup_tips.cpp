/*
 * Reads a counter, picks the tip at counter modulo list length and writes the counter plus one,
 * all under one exclusive lock so that two starts cannot use the same value. A failure before the
 * lock is held returns early; a failure to read or parse the file counts as cursor 0, and the
 * write that follows replaces the file.
 */
#include "dovek-chat/program/startup_tips.h"

#include <cerrno>
#include <filesystem>

#include "config/paths.h"
#include "formats/record.h"
#include "fs/atomic.h"
#include "fs/file.h"
#include "fs/lock.h"
#include "log/log.h"

namespace dovek_chat::program::startup_tips {

// The cursor is a required field: JSON without it fails to parse and is handled as malformed.
constexpr auto describe(dovek_formats::tag_t<TipState>) {
  using namespace dovek_formats;
  return record<TipState>("TipState", req("cursor", &TipState::cursor));
}

}  // namespace dovek_chat::program::startup_tips

DOVEK_DEFINE_RECORD_CODEC(dovek_chat::program::startup_tips::TipState);

namespace dovek_chat::program::startup_tips {

namespace {
constexpr std::string_view kTarget = "velmora::startup_tips";
// A counter needs a few bytes, but a larger file is still read and judged by its content; the
// bound only keeps a start from reading a file of any size into memory.
constexpr uint64_t kMaxStateBytes = 64 * 1024 * 1024;
}  // namespace

std::string next_tip(const dovek_config::paths::Paths& paths) {
  // Set before anything can fail, so the early returns below all give the first tip.
  std::string answer(kTips[0]);
  std::error_code ec;
  std::filesystem::create_directories(paths.root(), ec);
  if (ec) {
    dovek_log::warn(kTarget, "could not create startup tip state directory", {{"error", ec.message()}});
    return answer;
  }
  // Tries without waiting, so a start is not held up by another one. The result has two layers: an
  // error means the lock could not be taken at all, an empty value means someone else holds it.
  auto lock = dovek_fs::lock::try_lock_exclusive(paths.startup_tip_lock_file());
  if (!lock) {
    dovek_log::warn(kTarget, "could not open startup tip lock", {{"error", lock.error().message()}});
    return answer;
  }
  if (!lock->has_value()) {
    dovek_log::debug(kTarget, "startup tip state is locked by another process",
                     {{"error", dovek_fs::io::IoError::from_errno(EWOULDBLOCK).message()}});
    return answer;
  }
  uint64_t cursor = 0;
  auto text = dovek_fs::file::read_regular_file(paths.startup_tip_file(), {.max_bytes = kMaxStateBytes});
  if (!text) {
    // A missing file is the normal first start and gets no warning.
    if (text.error().kind() != dovek_fs::io::ErrorKind::NotFound)
      dovek_log::warn(kTarget, "could not read startup tip state; resetting it", {{"error", text.error().message()}});
  } else if (auto state = dovek_formats::from_json<TipState>(*text); !state) {
    dovek_log::warn(kTarget, "startup tip state is malformed; resetting it", {{"error", state.error().to_string()}});
  } else {
    cursor = state->cursor;
  }
  // The stored cursor is not reduced to the list's range. With six tips, a cursor of 7 gives 7 % 6
  // = 1, the second tip, and 8 is stored.
  answer = kTips[cursor % kTips.size()];
  TipState next{cursor + 1};
  // A failed write does not change the answer; the next start then reads the old state again.
  if (auto ok = dovek_fs::atomic::atomic_write(paths.startup_tip_file(), dovek_formats::to_json(next)); !ok)
    dovek_log::warn(kTarget, "could not persist startup tip state", {{"error", ok.error().message()}});
  return answer;  // the lock goes with its descriptor
}

}  // namespace dovek_chat::program::startup_tips
