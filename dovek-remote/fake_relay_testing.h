#pragma once

// A stand-in for the relay's host service on 127.0.0.1 (plain gRPC over HTTP/2): enrolment
// answers a fixed machine, the notification context a fixed owner, every completion report is
// taken, and each serve call reads the hello, answers it with the scripted
// cursors, then records what the host sends and passes on what the test queues. A test can drop
// the live serve stream, or refuse the next ones with a status.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "formats/protobuf.h"
#include "hosts-protocol/v1/hosts.pb.h"
#include "testing/grpc_server.h"

namespace dovek_remote::relay_testing {

namespace hv1 = dovek_hosts_protocol::v1;

class FakeRelay {
 public:
  static constexpr const char* kEnroll = "/velmora.hosts.v1.HostRelayService/EnrollHost";
  static constexpr const char* kServe = "/velmora.hosts.v1.HostRelayService/Serve";

  FakeRelay() {
    server_.on(kEnroll, [this](const dovek_testing::GrpcCall& call) {
      std::lock_guard lock(mu_);
      enroll_calls_.push_back(call);
      if (enroll_failures_ > 0) {
        --enroll_failures_;
        return dovek_testing::GrpcReply::status_only(enroll_code_, enroll_message_);
      }
      hv1::EnrollHostResponse answer;
      answer.host.emplace();
      answer.host->host_id = "host-1";
      return dovek_testing::GrpcReply::ok(dovek_formats::protobuf::encode(answer));
    });
    server_.on("/velmora.hosts.v1.HostRelayService/GetNotificationContext", [](const dovek_testing::GrpcCall&) {
      hv1::GetNotificationContextResponse answer;
      answer.owner_sub = "owner";
      answer.organization_id = "org";
      return dovek_testing::GrpcReply::ok(dovek_formats::protobuf::encode(answer));
    });
    server_.on("/velmora.hosts.v1.HostRelayService/ReportCompletion", [this](const dovek_testing::GrpcCall&) {
      {
        std::unique_lock lock(mu_);
        ++reports_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return !hold_reports_; });
      }
      hv1::ReportCompletionResponse answer;
      answer.disposition = 1;
      return dovek_testing::GrpcReply::ok(dovek_formats::protobuf::encode(answer));
    });
    server_.on_stream(
        kServe, [this](dovek_testing::GrpcServerStream& s) { serve(s); },
        [this](const dovek_testing::GrpcCall& call) { return refusal(call); });
  }

  ~FakeRelay() { release_reports(); }
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  std::string url() const { return server_.base_url(); }

  // Completion reports are taken and left unanswered until released.
  void hold_reports() {
    std::lock_guard lock(mu_);
    hold_reports_ = true;
  }
  void release_reports() {
    std::lock_guard lock(mu_);
    hold_reports_ = false;
    cv_.notify_all();
  }
  bool wait_reports(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return reports_ >= n; });
  }

  // The next `n` enrolments fail with this status.
  void fail_enrolments(int n, uint32_t code, std::string message) {
    std::lock_guard lock(mu_);
    enroll_failures_ = n;
    enroll_code_ = code;
    enroll_message_ = std::move(message);
  }
  // The next `n` serve calls are refused at once with this status: a trailers-only answer, sent
  // on the request head before any message is read, and then the stream's reset unless `reset`
  // is false.
  void refuse_serves(int n, uint32_t code, std::string message, bool reset = true) {
    std::lock_guard lock(mu_);
    serve_refusals_ = n;
    refuse_code_ = code;
    refuse_message_ = std::move(message);
    refuse_reset_ = reset;
  }
  // The next serve calls read the hello and never answer it, until dropped.
  void answer_no_hellos() {
    std::lock_guard lock(mu_);
    silent_ = true;
  }
  // The cursors of the next hello answers.
  void ready_with(std::vector<hv1::StreamCursor> cursors) {
    std::lock_guard lock(mu_);
    cursors_ = std::move(cursors);
  }
  // Sent on the live serve stream, or on the next one.
  void send(hv1::ServeResponse message) {
    std::lock_guard lock(mu_);
    outgoing_.push_back(std::move(message));
    cv_.notify_all();
  }
  // Raw DATA bytes on the live serve stream, or on the next one: a broken relay's output.
  void send_raw(std::string bytes) {
    std::lock_guard lock(mu_);
    raw_.push_back(std::move(bytes));
    cv_.notify_all();
  }
  // The live serve stream, or the next, stops reading what the host sends once its hello is
  // answered: the host's writes wait for a window that never opens.
  void stop_reading() {
    std::lock_guard lock(mu_);
    stop_reading_ = true;
    cv_.notify_all();
  }
  // Ends the live serve stream with this status (14, Unavailable, by default).
  void drop(uint32_t code = 14, std::string message = "relay restarting") {
    std::lock_guard lock(mu_);
    drop_ = std::make_pair(code, std::move(message));
    cv_.notify_all();
  }

  std::vector<hv1::Hello> hellos() const {
    std::lock_guard lock(mu_);
    return hellos_;
  }
  std::vector<hv1::ServeRequest> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::vector<dovek_testing::GrpcCall> enrolments() const {
    std::lock_guard lock(mu_);
    return enroll_calls_;
  }
  // The bearer credential of every serve call, refused ones included, in order.
  std::vector<std::string> serve_tokens() const {
    std::lock_guard lock(mu_);
    return serve_tokens_;
  }
  int live() const {
    std::lock_guard lock(mu_);
    return live_;
  }

  // Waits until `done` holds of what the host has sent.
  bool wait_for(const std::function<bool(const std::vector<hv1::ServeRequest>&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return done(received_); });
  }
  bool wait_hellos(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return hellos_.size() >= n; });
  }

 private:
  std::optional<dovek_testing::GrpcReply> refusal(const dovek_testing::GrpcCall& call) {
    std::lock_guard lock(mu_);
    if (serve_refusals_ == 0) return std::nullopt;
    --serve_refusals_;
    serve_tokens_.push_back(call.header("authorization").value_or(""));
    cv_.notify_all();
    auto reply = dovek_testing::GrpcReply::status_only(refuse_code_, refuse_message_);
    reply.reset = refuse_reset_;
    return reply;
  }

  void serve(dovek_testing::GrpcServerStream& s) {
    auto first = s.read();
    if (!first) return;
    auto hello = dovek_formats::protobuf::decode<hv1::ServeRequest>(*first);
    hv1::ServeResponse ready;
    {
      std::unique_lock lock(mu_);
      serve_tokens_.push_back(s.call().header("authorization").value_or(""));
      if (hello && hello->hello()) hellos_.push_back(*hello->hello());
      ready.set_ready().streams = cursors_;
      ++live_;
      cv_.notify_all();
      if (silent_) {
        while (!drop_ && !s.client_done()) cv_.wait_for(lock, std::chrono::milliseconds(20));
        --live_;
        cv_.notify_all();
        return;
      }
    }
    s.write(dovek_formats::protobuf::encode(ready));
    for (;;) {
      std::vector<hv1::ServeResponse> out;
      std::vector<std::string> raw;
      std::optional<std::pair<uint32_t, std::string>> drop;
      {
        std::unique_lock lock(mu_);
        out.assign(outgoing_.begin(), outgoing_.end());
        outgoing_.clear();
        raw.swap(raw_);
        drop.swap(drop_);
        if (stop_reading_) s.stop_taking();
      }
      for (const auto& m : out) s.write(dovek_formats::protobuf::encode(m));
      for (const auto& bytes : raw) s.write_bytes(bytes);
      if (drop) {
        std::lock_guard lock(mu_);
        --live_;
        s.finish(drop->first, drop->second);
        return;
      }
      auto m = s.read(std::chrono::milliseconds(20));
      if (m) {
        auto decoded = dovek_formats::protobuf::decode<hv1::ServeRequest>(*m);
        std::lock_guard lock(mu_);
        if (decoded) received_.push_back(std::move(*decoded));
        cv_.notify_all();
      } else if (s.client_done()) {
        std::lock_guard lock(mu_);
        --live_;
        cv_.notify_all();
        return;
      }
    }
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<dovek_testing::GrpcCall> enroll_calls_;
  int enroll_failures_ = 0;
  uint32_t enroll_code_ = 14;
  std::string enroll_message_;
  int serve_refusals_ = 0;
  uint32_t refuse_code_ = 14;
  std::string refuse_message_;
  bool refuse_reset_ = true;
  std::vector<hv1::StreamCursor> cursors_;
  std::deque<hv1::ServeResponse> outgoing_;
  std::vector<std::string> raw_;
  bool silent_ = false;
  bool stop_reading_ = false;
  std::optional<std::pair<uint32_t, std::string>> drop_;
  std::vector<hv1::Hello> hellos_;
  std::vector<hv1::ServeRequest> received_;
  std::vector<std::string> serve_tokens_;
  int live_ = 0;
  int reports_ = 0;
  bool hold_reports_ = false;
  // Last: its threads call the members above until it is gone.
  dovek_testing::GrpcServer server_;
};

}  // namespace dovek_remote::relay_testing
