#pragma once

// A session whose turns are written under chosen turn ids, for the tests of finding and cutting
// turns in a transcript. The members are compiled once, in truncate_testing.cpp.

#include <string>
#include <vector>

#include "dovek-core/session/session_testing.h"

namespace dovek_core::session::test_support {

class TruncateTest : public SessionTest {
 protected:
  TruncateTest();
  ~TruncateTest() override;

  std::vector<dovek_session_store::format::SessionItem> records(const ChatSession& s);
  // A user message `text` and its answer, under the turn id `id`.
  void turn(ChatSession& s, const std::string& id, const std::string& text);
};

}  // namespace dovek_core::session::test_support
