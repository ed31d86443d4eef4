#pragma once

// The child processes one thread of this process has started, from /proc: for tests that tell
// which thread (a loop's or the blocking pool's) started a program.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace dovek_testing {

// Whether this kernel lists a thread's children.
inline bool lists_thread_children() {
  return std::filesystem::exists("/proc/self/task/" + std::to_string(::gettid()) + "/children");
}

// The children that thread `tid` of this process has started, by their process ids.
inline std::string children_of(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/children");
  std::string ids;
  std::getline(in, ids);
  return ids;
}

}  // namespace dovek_testing
