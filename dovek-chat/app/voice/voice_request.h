#pragma once

// A spoken request as the idle loop hands it on, apart from the App so that its host need not
// include the App.

#include <cstdint>
#include <string>

namespace dovek_chat::app::voice {

// Work a voice call handed over: the spoken request, the number of the call and the task's id.
struct VoiceRequest {
  uint64_t call = 0;
  std::string text;
  std::string task_id;
};

}  // namespace dovek_chat::app::voice
