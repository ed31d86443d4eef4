/*
 * Starts the audio helper as a child process and turns its output into a queue of decoded frames.
 * spawn gives the child's output to a detached read_frames task, which cuts the byte stream into
 * headers and payloads and queues each result; the call loop takes them through frames(). Frames
 * for the helper go the other way, through send. The queue is what the reader and the Helper
 * share, and both hold it by shared pointer.
 */
#include "dovek-voice/helper.h"

#include "async/channel.h"
#include "async/fd_stream.h"
#include "async/race.h"
#include "log/log.h"
#include "process/child.h"

namespace dovek_voice::helper {

namespace {

constexpr size_t kQueued = 64;

// Reads exactly `n` bytes; false at an end or error, which `error`/`ended_at_once` then tell.
dovek_async::Async<bool> read_exact(dovek_async::FdStream& out, std::string& into, size_t n, std::error_code& error,
                                    bool& ended) {
  into.resize(n);
  size_t have = 0;
  while (have < n) {
    auto r = co_await out.read_some(into.data() + have, n - have);
    have += r.bytes;
    if (r.error) {
      error = r.error;
      co_return false;
    }
    // A read of no bytes counts as an end too, so the loop cannot spin without progress.
    if (r.end || r.bytes == 0) {
      ended = true;
      into.resize(have);
      co_return false;
    }
  }
  co_return true;
}

}  // namespace

// The detached task holds both pointers by value, so stream and queue stay alive for it after the
// Helper is gone.
dovek_async::Async<void> read_frames(std::shared_ptr<dovek_async::FdStream> out,
                                     std::shared_ptr<dovek_async::Queue<pipe::Item>> frames) {
  using pipe::PipeError;
  std::string header;
  for (;;) {
    std::error_code error;
    bool ended = false;
    if (!co_await read_exact(*out, header, 5, error, ended)) {
      // An output that ends between frames, or inside a header, ends the frames quietly.
      if (!ended) {
        PipeError failed{PipeError::Kind::Io, error};
        (void)co_await frames->send(std::move(failed));
      }
      break;
    }
    const auto type = static_cast<uint8_t>(header[0]);
    uint32_t length = 0;
    // The inner cast keeps bytes above 0x7F from being sign-extended. The bytes 01 00 04 00 give
    // 0x40001, which is 262145, one past the limit.
    for (int i = 0; i < 4; ++i) length |= uint32_t{static_cast<uint8_t>(header[1 + i])} << (8 * i);
    // Checked before the payload is read, because read_exact sizes its buffer to the length it is
    // given.
    if (length > pipe::kMaxPayload) {
      PipeError malformed{PipeError::Kind::Malformed, {}};
      (void)co_await frames->send(std::move(malformed));
      break;
    }
    std::string payload;
    if (!co_await read_exact(*out, payload, length, error, ended)) {
      if (ended) error = std::make_error_code(std::errc::io_error);  // unexpected end of data
      PipeError failed{PipeError::Kind::Io, error};
      (void)co_await frames->send(std::move(failed));
      break;
    }
    auto frame = pipe::FromHelper::decode(type, std::move(payload));
    if (!frame) {
      PipeError malformed{PipeError::Kind::Malformed, {}};
      (void)co_await frames->send(std::move(malformed));
      break;
    }
    // False means the queue was closed by ~Helper, so nobody is left to read for.
    if (!co_await frames->send(std::move(*frame))) break;
  }
  // Each way out of the loop comes here, so a receiver sees the end after the last item.
  frames->finish();
}

std::expected<Helper, call::StartError> Helper::spawn(const std::filesystem::path& program,
                                                      const dovek_env::Environment& env, dovek_async::Executor ex) {
  dovek_process::Spec spec{.program = program, .env = env};
  spec.in = dovek_process::Stream::Pipe;
  spec.out = dovek_process::Stream::Pipe;
  spec.err = dovek_process::Stream::Null;
  spec.on_drop = dovek_process::OnDrop::Kill;
  auto child = dovek_process::spawn(spec);
  if (!child) {
    dovek_log::debug("dovek_voice::helper", "voice helper did not start", {{"error", child.error().message()}});
    return std::unexpected(call::StartError::HelperMissing);
  }
  if (!(*child)->in || !(*child)->out) return std::unexpected(call::StartError::HelperMissing);
  Helper h;
  h.stdin_ = std::make_unique<dovek_async::FdStream>(ex, (*child)->in.release());
  auto out = std::make_shared<dovek_async::FdStream>(ex, (*child)->out.release());
  h.frames_ = std::make_shared<dovek_async::Queue<pipe::Item>>(kQueued);
  h.child_ = std::move(*child);
  dovek_async::detach(ex, read_frames(std::move(out), h.frames_));
  return h;
}

// Defaulted here and not in the header, where Child and FdStream are only declared and their
// unique_ptrs could not be destroyed.
Helper::Helper(Helper&&) noexcept = default;
Helper& Helper::operator=(Helper&&) noexcept = default;

Helper::~Helper() {
  // The reader may wait for room: closing the queue lets it go; the killed helper ends its output.
  if (frames_) frames_->close();
  stdin_.reset();
  child_.reset();
}

dovek_async::Async<std::error_code> Helper::send(pipe::ToHelper frame) {
  const std::string bytes = frame.encode();
  auto r = co_await stdin_->write_all(bytes);
  if (r.error) co_return r.error;
  // A short write leaves a cut frame in the pipe, so it is reported as a failure too.
  if (r.bytes != bytes.size()) co_return std::make_error_code(std::errc::broken_pipe);
  co_return std::error_code{};
}

}  // namespace dovek_voice::helper
