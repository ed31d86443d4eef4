#include "dovek-tools/workspace/shell_process/output_buffer.h"

namespace dovek_tools::shell_process {

void OutputBuffer::push_line(std::string_view line) {
  uint64_t n = line.size();
  if (head_.size() + n + 1 <= kHeadBytes) {
    head_.append(line);
    head_.push_back('\n');
    return;
  }
  tail_.emplace_back(line);
  tail_bytes_ += n + 1;
  while (tail_bytes_ > kTailBytes && !tail_.empty()) {
    uint64_t dropped = tail_.front().size() + 1;
    tail_.pop_front();
    tail_bytes_ -= dropped;
    truncated_bytes_ += dropped;
  }
}

std::string OutputBuffer::finalize() && {
  if (truncated_bytes_ == 0 && tail_.empty()) return std::move(head_);
  std::string out = std::move(head_);
  if (truncated_bytes_ > 0) out += "\n[truncated " + std::to_string(truncated_bytes_) + " bytes]\n";
  for (const auto& line : tail_) {
    out += line;
    out.push_back('\n');
  }
  return out;
}

}  // namespace dovek_tools::shell_process
