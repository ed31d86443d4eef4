#pragma once

// A stand-in for the relay's HostService on 127.0.0.1, in gRPC-Web over HTTP/1.1: the machines
// the test sets, each Attach opened at once with the stream's feed handed to the test, each Send
// taken and handed to the test, each Close taken.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "formats/protobuf.h"
#include "hosts-protocol/v1/hosts.pb.h"
#include "testing/http_server.h"

namespace dovek_remote::relay_testing {

// One gRPC-Web frame: the flag byte, the big-endian length and the message.
inline std::string web_frame(std::string_view message, uint8_t flag = 0) {
  std::string out(5, '\0');
  out[0] = static_cast<char>(flag);
  const auto n = static_cast<uint32_t>(message.size());
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>(n >> (24 - 8 * i));
  return out + std::string(message);
}
inline std::string web_trailer(uint32_t code = 0, std::string_view message = {}) {
  std::string block = "grpc-status:" + std::to_string(code) + "\r\n";
  if (!message.empty()) block += "grpc-message:" + std::string(message) + "\r\n";
  return web_frame(block, 0x80);
}
inline dovek_testing::HttpResponse web_reply(std::string message) {
  return dovek_testing::HttpResponse::streamed({{web_frame(message)}, {web_trailer()}}, "application/grpc-web");
}

class FakeHostService {
 public:
  static constexpr const char* kPrefix = "/velmora.hosts.v1.HostService/";

  // The events of one Attach call, written while it is out.
  class Stream {
   public:
    explicit Stream(std::shared_ptr<dovek_testing::HttpFeed> feed) : feed_(std::move(feed)) {}
    void event(const dovek_hosts_protocol::v1::AttachResponse& e) {
      feed_->push(web_frame(dovek_formats::protobuf::encode(e)));
    }
    void frame(uint64_t seq, std::string bytes) {
      dovek_hosts_protocol::v1::AttachResponse e;
      auto& f = e.set_frame();
      f.seq = seq;
      f.frame = std::move(bytes);
      event(e);
    }
    void closed(dovek_hosts_protocol::v1::CloseReason reason) {
      dovek_hosts_protocol::v1::AttachResponse e;
      e.set_closed().reason = reason;
      event(e);
    }
    // The call's end, with an OK status.
    void end() {
      feed_->push(web_trailer());
      feed_->end();
    }

   private:
    std::shared_ptr<dovek_testing::HttpFeed> feed_;
  };

  using OnAttach = std::function<void(const dovek_hosts_protocol::v1::AttachRequest&, const std::shared_ptr<Stream>&)>;
  using OnSend = std::function<void(const dovek_hosts_protocol::v1::SendRequest&)>;

  FakeHostService() {
    namespace hv1 = dovek_hosts_protocol::v1;
    namespace pb = dovek_formats::protobuf;
    server_.on("POST", std::string(kPrefix) + "ListHosts", [this](const dovek_testing::HttpRequest&) {
      hv1::ListHostsResponse answer;
      std::lock_guard lock(mu_);
      answer.hosts = hosts_;
      return web_reply(pb::encode(answer));
    });
    server_.on("POST", std::string(kPrefix) + "Attach", [this](const dovek_testing::HttpRequest& r) {
      auto request = pb::decode<hv1::AttachRequest>(std::string_view(r.body).substr(5));
      auto feed = std::make_shared<dovek_testing::HttpFeed>();
      auto stream = std::make_shared<Stream>(feed);
      OnAttach hook;
      {
        std::lock_guard lock(mu_);
        attaches_.push_back(request ? *request : hv1::AttachRequest{});
        hook = on_attach_;
        streams_.push_back(stream);
      }
      if (hook) {
        hook(request ? *request : hv1::AttachRequest{}, stream);
      } else {
        hv1::AttachResponse opened;
        opened.set_opened();
        stream->event(opened);
      }
      return dovek_testing::HttpResponse::fed(feed, "application/grpc-web");
    });
    server_.on("POST", std::string(kPrefix) + "Send", [this](const dovek_testing::HttpRequest& r) {
      auto request = pb::decode<hv1::SendRequest>(std::string_view(r.body).substr(5));
      OnSend hook;
      {
        std::lock_guard lock(mu_);
        if (request) sends_.push_back(*request);
        hook = on_send_;
      }
      if (hook && request) hook(*request);
      return web_reply(pb::encode(hv1::SendResponse{}));
    });
    server_.on("POST", std::string(kPrefix) + "Close", [this](const dovek_testing::HttpRequest& r) {
      auto request = pb::decode<hv1::CloseRequest>(std::string_view(r.body).substr(5));
      std::lock_guard lock(mu_);
      if (request) closes_.push_back(*request);
      return web_reply(pb::encode(hv1::CloseResponse{}));
    });
  }
  ~FakeHostService() {
    // The feeds end so that the server's streams finish before it goes.
    std::lock_guard lock(mu_);
    for (auto& s : streams_) s->end();
  }

  std::string url() const { return server_.base_url(); }
  dovek_testing::HttpServer& http() { return server_; }

  void set_hosts(std::vector<dovek_hosts_protocol::v1::Host> hosts) {
    std::lock_guard lock(mu_);
    hosts_ = std::move(hosts);
  }
  // Runs on the server's thread for each Attach; it writes the stream's first event itself.
  void on_attach(OnAttach hook) {
    std::lock_guard lock(mu_);
    on_attach_ = std::move(hook);
  }
  // Runs on the server's thread for each Send, before it is answered.
  void on_send(OnSend hook) {
    std::lock_guard lock(mu_);
    on_send_ = std::move(hook);
  }

  std::vector<dovek_hosts_protocol::v1::AttachRequest> attaches() const {
    std::lock_guard lock(mu_);
    return attaches_;
  }
  std::vector<dovek_hosts_protocol::v1::SendRequest> sends() const {
    std::lock_guard lock(mu_);
    return sends_;
  }
  std::vector<dovek_hosts_protocol::v1::CloseRequest> closes() const {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<dovek_hosts_protocol::v1::Host> hosts_;
  OnAttach on_attach_;
  OnSend on_send_;
  std::vector<dovek_hosts_protocol::v1::AttachRequest> attaches_;
  std::vector<dovek_hosts_protocol::v1::SendRequest> sends_;
  std::vector<dovek_hosts_protocol::v1::CloseRequest> closes_;
  std::vector<std::shared_ptr<Stream>> streams_;
  // Declared last: it goes first, while what its handlers touch is still here.
  dovek_testing::HttpServer server_;
};

}  // namespace dovek_remote::relay_testing
