#pragma once

// The binding of a loaded session to its saved transcript, as observers of saved sessions watch
// it: which file, and whether a turn is writing it now (with the file's length when the turn
// began), so that nothing moves or deletes a transcript under a running turn.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/fwd.h"

namespace dovek_async {
class Waiters;
}
namespace dovek_session_store::writer {
class SessionWriter;
}

namespace dovek_app_server::saved {

// A turn writing the transcript: its length when the turn began (none when the writer had no open
// file), or the mark that measuring it failed.
struct Bound {
  std::optional<uint64_t> size;
  bool unmeasured = false;
  friend bool operator==(const Bound&, const Bound&) = default;
};

class Binding {
 public:
  Binding(std::string session_id, std::filesystem::path transcript, std::filesystem::path cwd);
  ~Binding();

  const std::string& session_id() const { return session_id_; }
  const std::filesystem::path& transcript() const { return transcript_; }
  const std::filesystem::path& cwd() const { return cwd_; }

  // None while no turn writes the transcript.
  std::optional<Bound> value() const;
  // Replaces the value and wakes every watcher.
  void set(std::optional<Bound> bound) const;
  // Completes once `ready` holds for the value.
  [[nodiscard]] dovek_async::Async<void> wait_until(std::function<bool(const std::optional<Bound>&)> ready) const;

 private:
  const std::string session_id_;
  const std::filesystem::path transcript_;
  const std::filesystem::path cwd_;
  // Replaced whole and read as a copy, from any loop; none while no turn writes.
  mutable std::atomic<std::shared_ptr<const Bound>> value_;
  std::shared_ptr<dovek_async::Waiters> waiters_;
};

// The binding of the session `writer` saves, with no turn writing.
std::shared_ptr<const Binding> publish_bound(const dovek_session_store::writer::SessionWriter& writer);

}  // namespace dovek_app_server::saved
