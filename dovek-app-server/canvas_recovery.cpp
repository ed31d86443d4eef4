/*
 * Keeps one JSON file of canvases per session and account, together with a cached copy that later
 * calls answer from. A Handoff call goes to the home loop, if there is one, and starts a coroutine
 * that waits for its turn on the shared Serial, gets the list through loaded(), and then answers
 * from it or builds a changed copy for rewrite(). File work runs on the blocking executor while
 * the turn stays held. The cache is replaced after the file is written, so a failed write leaves
 * it as it was. retire_canvases uses none of this state: it filters open canvases by the
 * references saved in a transcript.
 */
#include "dovek-app-server/canvas_recovery.h"

#include <algorithm>
#include <exception>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "async/awaitable.h"
#include "async/loop.h"
#include "async/serial.h"
#include "async/task.h"
#include "dovek-app-server/saved_canvases.h"
#include "dovek-app-server/state.h"
#include "formats/record.h"
#include "fs/atomic.h"
#include "fs/file.h"
#include "fs/path.h"

namespace dovek_app_server::canvas_recovery {

// All three keys are required and any other key is refused. Adding a required field therefore
// breaks reading both ways: older files lack the key, and an older reader refuses it.
constexpr auto describe(dovek_formats::tag_t<PreviewSession>) {
  using namespace dovek_formats;
  using P = PreviewSession;
  return record<P>("PreviewSession", req("session_id", &P::session_id), req("account_id", &P::account_id),
                   req("canvases", &P::canvases))
      .deny_unknown_fields();
}

}  // namespace dovek_app_server::canvas_recovery

DOVEK_DEFINE_RECORD_CODEC(dovek_app_server::canvas_recovery::PreviewSession);

namespace dovek_app_server::canvas_recovery {

namespace {

std::filesystem::path handoff_file(const dovek_config::paths::Paths& paths) {
  return paths.app_server_dir() / "canvas-handoff.json";
}

// File, parse and poison failures all become Io errors, so a caller can tell them apart only by
// the text.
error::Error handoff_io(std::string text) { return error::Error::Io{std::move(text)}; }

// The file's entries: a missing file is an empty list.
[[nodiscard]] std::expected<std::vector<PreviewSession>, error::Error> read_handoff(
    const dovek_config::paths::Paths& paths) {
  // The size limit is inclusive: a file of exactly kMaxRecordBytes is still read.
  auto bytes = dovek_fs::file::read_regular_file(handoff_file(paths), {.max_bytes = state::kMaxRecordBytes});
  if (!bytes) {
    // Only NotFound counts as empty. Any other failure has to reach the caller, because treating
    // it as an empty list would let the next rewrite replace entries that were never read.
    if (bytes.error().kind() == dovek_fs::io::ErrorKind::NotFound) return std::vector<PreviewSession>{};
    return std::unexpected(handoff_io(bytes.error().message()));
  }
  auto entries = PreviewSession::from_json(*bytes);
  if (!entries) return std::unexpected(handoff_io(entries.error().to_string()));
  return std::move(*entries);
}

}  // namespace

std::expected<std::vector<PreviewSession>, dovek_formats::ReadError> PreviewSession::from_json(std::string_view bytes) {
  return dovek_formats::from_json<std::vector<PreviewSession>>(bytes);
}

std::string to_json(const std::vector<PreviewSession>& entries) { return dovek_formats::to_json(entries); }

std::expected<void, dovek_fs::io::IoError> write(const dovek_config::paths::Paths& paths,
                                                 const std::vector<PreviewSession>& entries) {
  auto path = handoff_file(paths);
  // An empty list is stored as no file at all, which read_handoff turns back into an empty list.
  if (entries.empty()) {
    auto removed = dovek_fs::file::remove_file(path);
    if (!removed && removed.error().kind() != dovek_fs::io::ErrorKind::NotFound)
      return std::unexpected(removed.error());
    return {};
  }
  // Encoding comes before any file work, so a list that cannot be encoded leaves the existing file
  // in place.
  auto bytes = dovek_formats::try_to_json(entries);
  if (!bytes)
    return std::unexpected(dovek_fs::io::IoError::custom(dovek_fs::io::ErrorKind::Other, bytes.error().message));
  auto written = dovek_fs::atomic::atomic_write_private_detailed(path, *bytes);
  if (!written) return std::unexpected(written.error().error);
  return {};
}

// Shared by the Handoff and its running operations. The executor and the loop are fixed at
// construction; the flag and the list change only while an operation holds its turn on `line`.
struct Handoff::State {
  State(dovek_async::Executor ex, std::optional<dovek_async::Loop> loop) : blocking(std::move(ex)), home(loop) {}

  const dovek_async::Executor blocking;
  const std::optional<dovek_async::Loop> home;
  dovek_async::Serial line;  // one operation at a time, across its file work
  // Nothing resets this, so once it is set each later operation gets the poison error from
  // loaded().
  bool poisoned = false;     // an operation failed abnormally on its turn
  // Unset means not loaded yet, which is different from a loaded empty list: when there is no
  // file, the first call stores an empty vector and later calls do not look at the disk again.
  std::optional<std::vector<PreviewSession>> list;

  // A change from another loop would race with the home loop's: builds with assertions refuse it.
  void on_home() const { dovek_async::expect_on_owner(home, "the canvas handoff was changed off its loop"); }
};

namespace {

using StatePtr = std::shared_ptr<Handoff::State>;

// An operation's turn; an exception that leaves while it is held poisons the handoff.
class Held {
 public:
  Held(Handoff::State& s, dovek_async::Serial::Turn turn)
      : s_(s), turn_(std::move(turn)), exceptions_(std::uncaught_exceptions()) {}
  // The body runs before turn_ is destroyed, so the flag is already set when the next operation
  // gets its turn.
  ~Held() {
    // Compared with the count at construction, so only an exception that began since then counts.
    // Returning an error value leaves the two equal and does not poison.
    if (std::uncaught_exceptions() > exceptions_) s_.poisoned = true;
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  Handoff::State& s_;
  dovek_async::Serial::Turn turn_;
  int exceptions_;
};

// The list, read from the file on the pool the first time.
[[nodiscard]] dovek_async::Async<std::expected<std::vector<PreviewSession>*, error::Error>> loaded(
    Handoff::State& s, dovek_config::paths::Paths paths) {
  using Loaded = std::expected<std::vector<PreviewSession>*, error::Error>;
  // Checked before the cache, so a poisoned handoff refuses even a list that is already loaded.
  if (s.poisoned) co_return std::unexpected(handoff_io(std::string(kLockPoisoned)));
  if (!s.list) {
    auto reading = dovek_async::run_blocking(s.blocking, [paths = std::move(paths)] { return read_handoff(paths); });
    // The caller still holds its turn during this wait, so no other operation can load or replace
    // the list meanwhile. Its StatePtr keeps `s` alive.
    auto read = co_await std::move(reading);
    s.on_home();
    // The cache stays unset on failure, so the next call reads the file again and can succeed once
    // the file has been replaced.
    if (!read) co_return std::unexpected(std::move(read.error()));
    s.list = std::move(*read);
  }
  // Points into the cache itself, not at a copy. Callers may use it only during their turn and
  // must copy the list before changing it.
  co_return Loaded(&*s.list);
}

// Replaces the list with `next` once the file holds it.
[[nodiscard]] dovek_async::Async<std::expected<void, error::Error>> rewrite(Handoff::State& s,
                                                                            dovek_config::paths::Paths paths,
                                                                            std::vector<PreviewSession> next) {
  // `next` is copied into the job because the original is still needed for the cache once the
  // write has succeeded.
  auto writing = dovek_async::run_blocking(s.blocking, [paths = std::move(paths), next] { return write(paths, next); });
  auto written = co_await std::move(writing);
  s.on_home();
  if (!written) co_return std::unexpected(handoff_io(written.error().message()));
  s.list = std::move(next);
  co_return std::expected<void, error::Error>{};
}

[[nodiscard]] dovek_async::Async<std::expected<bool, error::Error>> run_pending(StatePtr s,
                                                                                dovek_config::paths::Paths paths,
                                                                                std::string session_id,
                                                                                std::string account_id,
                                                                                std::string canvas_id) {
  auto waiting = s->line.turn();
  // Lives until the coroutine ends, so the turn covers both the load and the search below.
  Held held(*s, co_await std::move(waiting));
  auto loading = loaded(*s, std::move(paths));
  auto list = co_await std::move(loading);
  if (!list) co_return std::unexpected(std::move(list.error()));
  // Looks through all entries, since reading does not merge two that share a session and account.
  co_return std::ranges::any_of(**list, [&](const PreviewSession& e) {
    return e.session_id == session_id && e.account_id == account_id &&
           std::ranges::find(e.canvases, canvas_id) != e.canvases.end();
  });
}

[[nodiscard]] dovek_async::Async<std::expected<void, error::Error>> run_clear(StatePtr s,
                                                                              dovek_config::paths::Paths paths,
                                                                              std::string session_id,
                                                                              std::string account_id,
                                                                              std::optional<std::string> canvas_id) {
  auto waiting = s->line.turn();
  Held held(*s, co_await std::move(waiting));
  auto loading = loaded(*s, paths);
  auto list = co_await std::move(loading);
  if (!list) co_return std::unexpected(std::move(list.error()));
  // Edits go to a copy, which leaves the cached list intact if the write fails and gives the
  // comparison below something to compare with.
  std::vector<PreviewSession> next = **list;
  for (auto& e : next) {
    if (e.session_id != session_id || e.account_id != account_id || e.canvases.empty()) continue;
    // Removes every occurrence of the id, should the file list it twice.
    if (canvas_id) std::erase(e.canvases, *canvas_id);
    else e.canvases.clear();
  }
  // Covers the whole list, not just the session named. With [{s1, a, []}, {s2, a, [c]}], clearing
  // an unknown session still drops s1 and causes a rewrite.
  std::erase_if(next, [](const PreviewSession& e) { return e.canvases.empty(); });
  if (next == **list) co_return std::expected<void, error::Error>{};
  auto writing = rewrite(*s, std::move(paths), std::move(next));
  co_return co_await std::move(writing);
}

[[nodiscard]] dovek_async::Async<std::expected<void, error::Error>> run_hand_off(StatePtr s,
                                                                                 dovek_config::paths::Paths paths,
                                                                                 std::vector<PreviewSession> entries) {
  auto waiting = s->line.turn();
  Held held(*s, co_await std::move(waiting));
  auto loading = loaded(*s, paths);
  auto list = co_await std::move(loading);
  if (!list) co_return std::unexpected(std::move(list.error()));
  std::vector<PreviewSession> merged = **list;
  // Where each session's first entry stands and the canvases it holds, so that merging costs time
  // that grows with the entries and canvases, not with their product.
  std::map<std::pair<std::string, std::string>, size_t> where;
  // Runs parallel to `merged`: element i holds the canvases of merged[i].
  std::vector<std::unordered_set<std::string>> canvases_of;
  auto index = [&](size_t i) {
    // try_emplace keeps the first position for a repeated owner. The repeat still gets an empty
    // set, because without it the later positions would no longer line up with `merged`.
    if (where.try_emplace({merged[i].session_id, merged[i].account_id}, i).second)
      canvases_of.emplace_back(merged[i].canvases.begin(), merged[i].canvases.end());
    else canvases_of.emplace_back();
  };
  for (size_t i = 0; i < merged.size(); ++i) index(i);
  for (const auto& fresh : entries) {
    auto same = where.find({fresh.session_id, fresh.account_id});
    if (same == where.end()) {
      merged.push_back(fresh);
      // Indexed at once, so a later entry of the same batch with the same owner joins this one
      // instead of being appended again.
      index(merged.size() - 1);
      continue;
    }
    // With [c1] held and [c1, c2] arriving, c1 is already in the set and only c2 is appended,
    // giving [c1, c2].
    for (const auto& c : fresh.canvases)
      if (canvases_of[same->second].insert(c).second) merged[same->second].canvases.push_back(c);
  }
  if (merged == **list) co_return std::expected<void, error::Error>{};
  auto writing = rewrite(*s, std::move(paths), std::move(merged));
  co_return co_await std::move(writing);
}

// Runs `op` on the handoff's loop, or in place without one.
template <class Op>
auto at_home(const StatePtr& s, Op op) -> decltype(op()) {
  if (!s->home) return op();
  return dovek_async::call(*s->home, std::move(op));
}

}  // namespace

Handoff::Handoff(dovek_async::Executor blocking)
    : state_(std::make_shared<State>(std::move(blocking), dovek_async::current_loop())) {}

Handoff::Handoff(dovek_async::Executor blocking, dovek_async::Loop home)
    : state_(std::make_shared<State>(std::move(blocking), home)) {}

dovek_async::Async<std::expected<bool, error::Error>> Handoff::pending(dovek_config::paths::Paths paths,
                                                                       std::string session_id, std::string account_id,
                                                                       std::string canvas_id) const {
  // The lambda holds its own StatePtr, so the state outlives the Handoff if that goes first. The
  // coroutine takes its arguments by value and so does not depend on the lambda's captures.
  return at_home(state_, [s = state_, paths = std::move(paths), session_id = std::move(session_id),
                          account_id = std::move(account_id), canvas_id = std::move(canvas_id)] {
    return run_pending(s, paths, session_id, account_id, canvas_id);
  });
}

dovek_async::Async<std::expected<void, error::Error>> Handoff::clear(dovek_config::paths::Paths paths,
                                                                     std::string session_id, std::string account_id,
                                                                     std::optional<std::string> canvas_id) const {
  return at_home(state_, [s = state_, paths = std::move(paths), session_id = std::move(session_id),
                          account_id = std::move(account_id), canvas_id = std::move(canvas_id)] {
    return run_clear(s, paths, session_id, account_id, canvas_id);
  });
}

dovek_async::Async<std::expected<void, error::Error>> Handoff::hand_off(dovek_config::paths::Paths paths,
                                                                        std::vector<PreviewSession> entries) const {
  return at_home(state_, [s = state_, paths = std::move(paths), entries = std::move(entries)] {
    return run_hand_off(s, paths, entries);
  });
}

// Without an id this clears every canvas of the session and account. The error is reduced to its
// text, which is all the return type carries.
dovek_async::Async<std::expected<void, std::string>> Cancellation::cancel(std::optional<std::string> canvas_id) {
  auto clearing = handoff_->clear(paths_, session_id_, account_id_, std::move(canvas_id));
  auto cleared = co_await std::move(clearing);
  if (!cleared) co_return std::unexpected(cleared.error().to_string());
  co_return std::expected<void, std::string>{};
}

std::vector<OpenCanvas> known_canvases(const std::vector<OpenCanvas>& open,
                                       const std::vector<dovek_session_store::canvas::CanvasReference>& references) {
  // The references by id, so that each open canvas is compared only with those of its own id: a
  // session of many canvases is matched in time that grows with their number, not its square.
  std::unordered_map<std::string_view, std::vector<const std::filesystem::path*>> by_id;
  // The map holds views and pointers into `references`, which is not changed while the map is in
  // use.
  for (const auto& r : references) by_id[r.id].push_back(&r.path);
  std::vector<OpenCanvas> out;
  for (const auto& c : open) {
    auto it = by_id.find(c.id);
    if (it == by_id.end()) continue;
    // One id may have several folders on record, and a match with any of them is enough.
    if (std::ranges::any_of(it->second, [&](const std::filesystem::path* folder) {
          return dovek_fs::path::same_components(*folder, c.folder);
        }))
      out.push_back(c);
  }
  return out;
}

dovek_async::Async<std::expected<std::vector<OpenCanvas>, error::Error>> retire_canvases(
    dovek_async::Executor blocking, std::vector<OpenCanvas> open, std::optional<SavedIdentity> saved) {
  // Without a saved identity or an open canvas the result is empty whatever the transcript says,
  // so it is not read.
  if (!saved || open.empty()) co_return std::vector<OpenCanvas>{};
  using References =
      std::expected<std::vector<dovek_session_store::canvas::CanvasReference>, dovek_session_store::read::ReadError>;
  // Declared outside the try block because the result is used after it, and optional because it
  // has no value until the await finishes.
  std::optional<References> references;
  // The operation is made before it is awaited: GCC 12 destroys a temporary inside a co_await
  // expression twice.
  auto op = dovek_async::run_blocking(blocking, [saved = std::move(*saved)] {
    return canvas::read_references(saved.transcript, saved.session_id, saved.account_id);
  });
  // Turns an exception from the read into an error value, so that it does not leave this
  // coroutine. It is reported as Io, while an error the reader returns becomes Persisted.
  try {
    references = co_await std::move(op);
  } catch (const std::exception& e) {
    co_return std::unexpected(handoff_io(std::string("the canvas references could not be read: ") + e.what()));
  }
  if (!*references) co_return std::unexpected(error::Error::Persisted{std::move(references->error())});
  co_return known_canvases(open, **references);
}

}  // namespace dovek_app_server::canvas_recovery
