#include "dovek-remote/streams.h"

#include <map>

#include "async/awaitable.h"
#include "log/log.h"

namespace dovek_remote::streams {

namespace {

constexpr std::string_view TARGET = "dovek_remote::streams";

// The local end takes what is queued, then sees the end.
void end_input(Stream& s) {
  if (s.input) s.input->finish();
}

}  // namespace

std::expected<void, Error> Streams::open(const std::string& stream_id) {
  if (streams_.contains(stream_id)) return {};
  auto input = std::make_shared<dovek_async::Queue<std::string>>(STREAM_INPUT_CAPACITY);
  auto launched = launcher_->launch(stream_id, input, events_);
  if (!launched) return std::unexpected(launched.error());
  streams_.emplace(stream_id, Stream{.input = std::move(input)});
  return {};
}

std::optional<uint64_t> Streams::push(const std::string& stream_id, std::string frame) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return std::nullopt;
  Stream& s = it->second;
  if (s.unacked_bytes + frame.size() > MAX_UNACKED_BYTES) {
    dovek_log::warn(TARGET, "ending a stream the relay stopped acknowledging", {{"stream_id", stream_id}});
    close(stream_id);
    return std::nullopt;
  }
  s.sent += 1;
  s.unacked_bytes += frame.size();
  s.unacked.emplace_back(s.sent, std::make_shared<const std::string>(std::move(frame)));
  return s.sent;
}

void Streams::acknowledge(const std::string& stream_id, uint64_t seq) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  while (!s.unacked.empty() && s.unacked.front().first <= seq) {
    s.unacked_bytes -= s.unacked.front().second->size();
    s.unacked.pop_front();
  }
}

std::optional<uint64_t> Streams::deliver(const std::string& stream_id, uint64_t seq, std::string_view frame) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return std::nullopt;
  Stream& s = it->second;
  if (seq <= s.received) return s.received;
  if (seq == s.received + 1) {
    std::string copy(frame);
    if (s.input->try_send(copy) == dovek_async::TrySend::Sent) {
      s.received = seq;
      return seq;
    }
  }
  dovek_log::warn(TARGET, "ending a stream that fell out of order",
                  {{"stream_id", stream_id}, {"seq", std::to_string(seq)}});
  close(stream_id);
  return std::nullopt;
}

dovek_async::Async<void> Launcher::join_streams() { co_return; }

bool Streams::close(const std::string& stream_id) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return false;
  end_input(it->second);
  streams_.erase(it);
  return true;
}

void Streams::buffer(StreamEvent event) {
  if (auto* f = std::get_if<StreamEvent::Frame>(&event.value)) {
    (void)push(f->stream_id, std::move(f->frame));
  } else {
    (void)close(std::get<StreamEvent::End>(event.value).stream_id);
  }
}

std::vector<std::pair<std::string, uint64_t>> Streams::received() const {
  std::vector<std::pair<std::string, uint64_t>> out;
  out.reserve(streams_.size());
  for (const auto& [id, s] : streams_) out.emplace_back(id, s.received);
  return out;
}

Streams::Ready Streams::ready(const std::vector<std::pair<std::string, uint64_t>>& cursors) {
  std::map<std::string, uint64_t> acked;
  for (const auto& [id, n] : cursors) acked[id] = n;  // a later cursor for the same id wins
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (acked.contains(it->first)) {
      ++it;
      continue;
    }
    end_input(it->second);
    it = streams_.erase(it);
  }
  Ready out;
  for (const auto& [id, n] : acked) {
    auto it = streams_.find(id);
    if (it == streams_.end()) {
      out.unknown.push_back(id);
      continue;
    }
    acknowledge(id, n);
    for (const auto& [seq, frame] : it->second.unacked) out.resend.push_back(Resend{id, seq, frame});
  }
  return out;
}

std::vector<std::string> Streams::close_all() {
  std::vector<std::string> ids;
  ids.reserve(streams_.size());
  for (auto& [id, s] : streams_) {
    end_input(s);
    ids.push_back(id);
  }
  streams_.clear();
  return ids;
}

const Stream* Streams::find(const std::string& stream_id) const {
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : &it->second;
}

}  // namespace dovek_remote::streams
