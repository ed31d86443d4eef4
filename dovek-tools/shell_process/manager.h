#pragma once

// The background processes of one session: the ids they receive and the table that keeps them.
// Launching, polling and stopping belong to the runner that fills the table.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace dovek_tools::shell_process {

struct ProcessEntry;  // the runner's record of one background process

class ShellProcessManager {
 public:
  // A new manager for the session; every call makes a separate one, owned by the caller.
  static std::shared_ptr<ShellProcessManager> for_session(std::string session_id);

  const std::string& session_id() const { return session_id_; }
  // The id for the next launched process: 1 first, then counting up, never reused.
  uint64_t take_process_id() { return next_process_id_.fetch_add(1, std::memory_order_relaxed); }

  std::mutex& table_mutex() { return table_mutex_; }
  std::map<uint64_t, std::shared_ptr<ProcessEntry>>& table() { return table_; }

 private:
  explicit ShellProcessManager(std::string session_id) : session_id_(std::move(session_id)) {}
  std::string session_id_;
  std::atomic<uint64_t> next_process_id_{1};
  std::mutex table_mutex_;
  std::map<uint64_t, std::shared_ptr<ProcessEntry>> table_;
};

inline std::shared_ptr<ShellProcessManager> ShellProcessManager::for_session(std::string session_id) {
  return std::shared_ptr<ShellProcessManager>(new ShellProcessManager(std::move(session_id)));
}

}  // namespace dovek_tools::shell_process
