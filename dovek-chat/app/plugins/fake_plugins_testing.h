#pragma once

// The maker's plugin service for tests, on 127.0.0.1 over gRPC as the chat's client speaks it:
// the organisation's installations and an empty catalog, a failure status to answer with, or a
// stall that lasts until the server goes.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The plugin tests hand the hosts their session context by the turn's name for it.
#include "dovek-chat/app/turn/session_context.h"
#include "formats/protobuf.h"
#include "plugins-protocol/v1/plugins.h"
#include "testing/grpc_server.h"

namespace dovek_chat::app::plugins::testing_plugins {

class FakePluginService {
 public:
  FakePluginService() {
    server.on("/velmora.plugins.v1.Plugins/List", [this](const dovek_testing::GrpcCall&) {
      std::lock_guard lock(mu_);
      if (auto r = refusal_or_stall()) return *r;
      dovek_plugins_protocol::v1::ListResponse r;
      r.installations = installations_;
      return dovek_testing::GrpcReply::ok(dovek_formats::protobuf::encode(r));
    });
    server.on("/velmora.plugins.v1.Plugins/Catalog", [this](const dovek_testing::GrpcCall&) {
      std::lock_guard lock(mu_);
      if (auto r = refusal_or_stall()) return *r;
      dovek_plugins_protocol::v1::CatalogResponse r;
      r.organization_id = "org";
      return dovek_testing::GrpcReply::ok(dovek_formats::protobuf::encode(r));
    });
  }

  void install(std::string plugin_id, std::string revision, int64_t generation) {
    std::lock_guard lock(mu_);
    installations_.push_back({.organization_id = "org",
                              .plugin_id = std::move(plugin_id),
                              .revision = std::move(revision),
                              .generation = generation,
                              .updated_by = "",
                              .updated_at = ""});
  }
  // Every later call ends with this gRPC status.
  void refuse(uint32_t code) {
    std::lock_guard lock(mu_);
    refusal_ = code;
  }
  // Every later call waits for the server's end.
  void stall() {
    std::lock_guard lock(mu_);
    stalled_ = true;
  }
  std::string url() const { return server.base_url(); }
  // The methods called, in order.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& c : server.calls()) out.push_back(c.path.substr(c.path.rfind('/') + 1));
    return out;
  }

  dovek_testing::GrpcServer server;

 private:
  std::optional<dovek_testing::GrpcReply> refusal_or_stall() const {
    if (refusal_) return dovek_testing::GrpcReply::status_only(*refusal_);
    if (!stalled_) return std::nullopt;
    auto r = dovek_testing::GrpcReply::status_only(14, "gone");
    r.delay = std::chrono::hours(1);
    return r;
  }

  mutable std::mutex mu_;
  std::vector<dovek_plugins_protocol::v1::Installation> installations_;
  std::optional<uint32_t> refusal_;
  bool stalled_ = false;
};

}  // namespace dovek_chat::app::plugins::testing_plugins
