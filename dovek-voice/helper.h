#pragma once

// The audio helper of a call: a child program on two pipes. Its frames arrive on a queue of 64,
// filled by a task of its own; dropping the helper closes its input and kills it.

#include <expected>
#include <filesystem>
#include <memory>
#include <system_error>

#include "async/fwd.h"
#include "dovek-voice/event.h"
#include "dovek-voice/pipe.h"
#include "env/environment.h"

namespace dovek_async {
class FdStream;
template <class T>
class Queue;
}  // namespace dovek_async
namespace dovek_process {
class Child;
}

namespace dovek_voice::helper {

class Helper {
 public:
  // Starts `program` with no arguments in `env` (the program's own) and its frames' reader on
  // `ex`. HelperMissing when it cannot start.
  [[nodiscard]] static std::expected<Helper, call::StartError> spawn(const std::filesystem::path& program,
                                                                     const dovek_env::Environment& env,
                                                                     dovek_async::Executor ex);

  Helper(Helper&&) noexcept;
  Helper& operator=(Helper&&) noexcept;
  ~Helper();

  // Writes one frame whole; the error when the helper takes it no more.
  [[nodiscard]] dovek_async::Async<std::error_code> send(pipe::ToHelper frame);
  // Every frame the helper wrote, then at most one error, then the end.
  dovek_async::Queue<pipe::Item>& frames() const { return *frames_; }

 private:
  Helper() = default;
  std::unique_ptr<dovek_process::Child> child_;
  std::unique_ptr<dovek_async::FdStream> stdin_;
  std::shared_ptr<dovek_async::Queue<pipe::Item>> frames_;
};

// The reader: frames from `out` onto `frames` until the output ends or goes wrong.
dovek_async::Async<void> read_frames(std::shared_ptr<dovek_async::FdStream> out,
                                     std::shared_ptr<dovek_async::Queue<pipe::Item>> frames);

}  // namespace dovek_voice::helper
