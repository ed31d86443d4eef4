/*
 * Shortens an over-long text to its head and tail around a marker that counts the bytes cut,
 * without splitting a UTF-8 character.
 */
#include "dovek-runtime/subagents/result.h"

#include "dovek-runtime/subagents/subagents.h"
#include "text/utf8.h"

namespace dovek_runtime::subagents::result {

std::string bounded(std::string text) {
  if (text.size() <= kMaxResultBytes) return text;
  const size_t length = text.size();
  size_t omitted = length - kMaxResultBytes;
  // The marker's width follows the count it shows; a few rounds settle it.
  for (int round = 0;; ++round) {
    std::string marker = "\n\n[... " + std::to_string(omitted) + " bytes omitted ...]\n\n";
    size_t budget = kMaxResultBytes > marker.size() ? kMaxResultBytes - marker.size() : 0;
    size_t head = dovek_text::floor_char_boundary(text, budget / 2);
    size_t rest = budget - budget / 2;
    size_t tail = dovek_text::ceil_char_boundary(text, length > rest ? length - rest : 0);
    // With a limit of 100 and 250 ASCII bytes, the first guess is 150; its 31-byte marker leaves
    // 69, so head 34 and tail 215 give 181. The next round gives 181 again and returns 34 + 31 +
    // 35 = 100 bytes.
    size_t next = tail > head ? tail - head : 0;
    if (next == omitted || round == 8) return text.substr(0, head) + marker + text.substr(tail);
    omitted = next;
  }
}

}  // namespace dovek_runtime::subagents::result
