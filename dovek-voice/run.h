#pragma once

// Starting a voice call and running it: the socket first, then the helper, then the call's one
// task, which waits on the service, the helper and the handle, and says goodbye at the end.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "async/fwd.h"
#include "dovek-voice/call.h"
#include "dovek-voice/event.h"
#include "env/environment.h"

namespace dovek_async {
template <class T>
class Queue;
}
namespace dovek_voice::socket {
class Socket;
}
namespace dovek_voice::helper {
class Helper;
}

namespace dovek_voice::call {

struct CallSettings {
  std::string service_url;  // voice_api_url
  std::string voice_id;
  std::filesystem::path helper_path;
};

// A started call: its handle, and its events, in order, Ended last, then the end of the queue.
struct Started {
  VoiceCall call;
  std::shared_ptr<dovek_async::Queue<VoiceEvent>> events;
};

// Hands the open socket and the started helper to a new call task on `ex`.
Started run(std::unique_ptr<socket::Socket> socket, helper::Helper helper, dovek_async::Executor ex);

// Opens the socket with `token`, starts the helper in `env` and runs the call on the caller's
// executor. Abandoning the start closes whatever it opened.
[[nodiscard]] dovek_async::Async<std::expected<Started, StartError>> run_call(CallSettings settings, std::string token,
                                                                              dovek_env::Environment env,
                                                                              dovek_async::Executor blocking);

}  // namespace dovek_voice::call
