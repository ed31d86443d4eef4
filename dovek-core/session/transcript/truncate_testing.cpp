/*
 * Writes whole turns through a session's writer and reads the stored items back, so a test can
 * compare the file with the history in memory.
 */
#include "dovek-core/session/transcript/truncate_testing.h"

#include <limits>

#include "session-store/reader.h"

namespace dovek_core::session::test_support {

TruncateTest::TruncateTest() = default;
TruncateTest::~TruncateTest() = default;

std::vector<dovek_session_store::format::SessionItem> TruncateTest::records(const ChatSession& s) {
  return dovek_session_store::reader::load_before(s.writer->path(), std::numeric_limits<uint64_t>::max())->items;
}

void TruncateTest::turn(ChatSession& s, const std::string& id, const std::string& text) {
  // The id is set first, so that both messages below are recorded under it.
  s.writer->begin_turn(id, 1);
  s.append_user_message(UserInput::text_only(text));
  s.commit_assistant("re " + text, {}, {}, /*stopped_early=*/false, /*dispatch=*/nullptr);
}

}  // namespace dovek_core::session::test_support
