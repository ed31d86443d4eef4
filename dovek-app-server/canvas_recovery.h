#pragma once

// The canvases a retiring server hands over to the next one: `app-server/canvas-handoff.json`
// and the server's one in-memory view of it, which lives on one loop and orders every read and
// rewrite of the file within the process.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "config/paths.h"
#include "dovek-app-server/error.h"
#include "dovek-tools/workspace/canvas/previews.h"
#include "formats/codec_fwd.h"
#include "formats/errors.h"
#include "fs/io_error.h"
#include "session-store/records/canvas.h"

namespace dovek_async {
class Loop;
}

namespace dovek_app_server::canvas_recovery {

inline constexpr std::string_view kLockPoisoned = "Canvas handoff lock poisoned";

// The canvases of one session and account to reopen.
struct PreviewSession {
  std::string session_id;  // the saved session id
  std::string account_id;
  std::vector<std::string> canvases;

  // A whole handoff file: a JSON array of entries, strictly read.
  [[nodiscard]] static std::expected<std::vector<PreviewSession>, dovek_formats::ReadError> from_json(
      std::string_view bytes);

  friend bool operator==(const PreviewSession&, const PreviewSession&) = default;
};

// The compact text of the file.
std::string to_json(const std::vector<PreviewSession>& entries);

// Replaces the file with `entries`, owner-only and whole; an empty list removes it (a missing
// file is fine). Blocking; the Handoff calls it on its turn and updates its cache with what was
// written.
[[nodiscard]] std::expected<void, dovek_fs::io::IoError> write(const dovek_config::paths::Paths& paths,
                                                               const std::vector<PreviewSession>& entries);

class Handoff {
 public:
  // Reads nothing yet. The view lives on the calling thread's loop (in place off every loop: a
  // test's own event loop, which runs one thing at a time); its file work runs on `blocking`.
  // The operations run one at a time, file work included, in the order they reach that loop.
  explicit Handoff(dovek_async::Executor blocking);
  Handoff(dovek_async::Executor blocking, dovek_async::Loop home);

  // Whether the record still holds `canvas_id` for the session and account. The file is read
  // the first time and cached for the server's life; a malformed file fails every call until it
  // is replaced.
  [[nodiscard]] dovek_async::Async<std::expected<bool, error::Error>> pending(dovek_config::paths::Paths paths,
                                                                              std::string session_id,
                                                                              std::string account_id,
                                                                              std::string canvas_id) const;
  // Removes one canvas (or, without one, every canvas) of the session and account, drops
  // entries left without canvases, and rewrites the file only when that changed anything.
  [[nodiscard]] dovek_async::Async<std::expected<void, error::Error>> clear(dovek_config::paths::Paths paths,
                                                                            std::string session_id,
                                                                            std::string account_id,
                                                                            std::optional<std::string> canvas_id) const;
  // A retirement's entries merged in: a canvas joins the entry of its session and account when
  // it is not there yet, an entry of a new session and account goes at the end. Written only
  // when the list changed; a failed write keeps the cache as it was.
  [[nodiscard]] dovek_async::Async<std::expected<void, error::Error>> hand_off(
      dovek_config::paths::Paths paths, std::vector<PreviewSession> entries) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The recovery hook given to a session's canvas tools: it clears one canvas of the session's
// handoff entry.
class Cancellation final : public dovek_tools::canvas::RecoveryCancellation {
 public:
  Cancellation(std::shared_ptr<Handoff> handoff, dovek_config::paths::Paths paths, std::string session_id,
               std::string account_id)
      : handoff_(std::move(handoff)),
        paths_(std::move(paths)),
        session_id_(std::move(session_id)),
        account_id_(std::move(account_id)) {}
  [[nodiscard]] dovek_async::Async<std::expected<void, std::string>> cancel(
      std::optional<std::string> canvas_id) override;

 private:
  std::shared_ptr<Handoff> handoff_;
  dovek_config::paths::Paths paths_;
  std::string session_id_;
  std::string account_id_;
};

// A canvas open in a session, as its canvas manager lists it.
struct OpenCanvas {
  std::string id;
  std::filesystem::path folder;

  friend bool operator==(const OpenCanvas&, const OpenCanvas&) = default;
};

// What finds a session's saved canvas references; a session without a saved id has none.
struct SavedIdentity {
  std::filesystem::path transcript;
  std::string session_id;
  std::string account_id;
};

// The open canvases that a reference of the saved session knows by id and folder (compared
// component by component), in the order of `open`.
std::vector<OpenCanvas> known_canvases(const std::vector<OpenCanvas>& open,
                                       const std::vector<dovek_session_store::canvas::CanvasReference>& references);

// The canvases of one session of a retiring server to hand over: `open` is the copy of its
// canvas manager's list, the references are read on the blocking pool.
[[nodiscard]] dovek_async::Async<std::expected<std::vector<OpenCanvas>, error::Error>> retire_canvases(
    dovek_async::Executor blocking, std::vector<OpenCanvas> open, std::optional<SavedIdentity> saved);

}  // namespace dovek_app_server::canvas_recovery

DOVEK_DECLARE_CODEC(dovek_app_server::canvas_recovery::PreviewSession);
