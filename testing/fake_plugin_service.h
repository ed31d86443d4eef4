#pragma once

// The maker's plugin service for tests, on 127.0.0.1 over gRPC: an organization's catalog,
// installations and the packages behind them, served chunk by chunk. Install and Uninstall change
// the installations; a test can make every call of one method fail with a status.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/grpc_server.h"

namespace dovek_testing {

// One file of a package as the service holds it.
struct FakePluginFile {
  std::string contents;
  bool executable = false;
};

// A revision the service can resolve: its files (without the provenance record) and the bytes of
// that record.
struct FakePluginPackage {
  std::string plugin_id;
  std::string revision;
  std::map<std::string, FakePluginFile> files;
  std::string provenance_json;
  std::string display_name = "A plugin";
  std::string description = "Does what plugins do";
  std::string version = "1.0.0";
  // Catalog capabilities: skill ids with their descriptions.
  std::vector<std::pair<std::string, std::string>> skills;
};

class FakePluginService {
 public:
  explicit FakePluginService(std::string organization = "org");
  ~FakePluginService();
  FakePluginService(const FakePluginService&) = delete;
  FakePluginService& operator=(const FakePluginService&) = delete;

  // Admits the package to the catalog (installation generation 0 for a new plugin).
  void admit(FakePluginPackage package);
  // Installs an admitted revision now, as another client would.
  void install(const std::string& plugin_id, const std::string& revision);
  // Every later call of `method` ("List", "Resolve", ...) ends with this status; 0 clears it.
  void fail(const std::string& method, uint32_t code);
  // Chunks of at most this many bytes (65,536 by default).
  void chunk_size(size_t bytes);

  // "http://127.0.0.1:<port>"
  std::string url() const;
  // The methods called, in order ("List", "Resolve", ...).
  std::vector<std::string> methods() const;
  size_t count(const std::string& method) const;
  GrpcServer& server();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<GrpcServer> server_;
};

}  // namespace dovek_testing
