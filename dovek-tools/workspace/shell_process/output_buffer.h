#pragma once

// The output of a background process, kept within fixed bounds until its final result: the first
// lines up to 32 KiB, the most recent up to 16 KiB, and a count of what fell between.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace dovek_tools::shell_process {

class OutputBuffer {
 public:
  static constexpr uint64_t kHeadBytes = 32768;
  static constexpr uint64_t kTailBytes = 16384;

  // Adds one line (without its newline). Every line that still fits goes to the head, even after
  // an earlier, longer one went to the tail.
  void push_line(std::string_view line);
  // The kept output: the head, a "[truncated N bytes]" line when lines were dropped, the tail.
  std::string finalize() &&;

 private:
  std::string head_;
  std::deque<std::string> tail_;
  uint64_t tail_bytes_ = 0;  // each line counted with its newline
  uint64_t truncated_bytes_ = 0;
};

}  // namespace dovek_tools::shell_process
