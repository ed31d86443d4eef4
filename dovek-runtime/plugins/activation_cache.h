#pragma once

// The process-wide cache of installed plugin sets: one per service endpoint, account and
// organization. A set is served while it is young and no integration has changed since its
// discovery began; one task rediscovers while the others of its key wait for it.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "async/lock.h"

namespace dovek_core::session {
class ChatSession;
}
namespace velmora_plugins::revision {
struct Revision;
}

namespace dovek_runtime::plugins::activation_cache {

// What the cache key takes from the session.
struct Scope {
  std::string endpoint;  // the managed-agents base URL, where the plugin service is reached
  std::optional<std::string> organization;
  // Sign-in failures fail the turn: true on the built-in model provider, false on a custom one.
  bool require_sign_in = true;

  static Scope of(const dovek_core::session::ChatSession& session, std::optional<std::string> organization);
};

struct Package {
  std::string plugin_id;
  std::string revision;  // as the installation names it
  // None when the plugin could not be resolved or verified.
  std::shared_ptr<const velmora_plugins::revision::Revision> verified;
};

// Ordered by plugin id; shared read-only between the cache and the turns.
struct Installed {
  std::vector<Package> packages;
};

struct Entry {
  uint64_t epoch = 0;  // the counter when its discovery began
  std::shared_ptr<const Installed> installed;
  std::chrono::steady_clock::time_point expires_at;
};

// (endpoint, account, organization); an absent organization sorts first.
using Key = std::tuple<std::string, std::string, std::optional<std::string>>;

struct Slot {
  dovek_async::Mutex lock;  // held across a whole discovery
  std::optional<Entry> entry;
};

class ActivationCache {
 public:
  ActivationCache(const std::atomic<uint64_t>& epoch, std::chrono::steady_clock::duration fresh_lifetime,
                  std::chrono::steady_clock::duration fallback_lifetime)
      : epoch_(epoch), fresh_lifetime_(fresh_lifetime), fallback_lifetime_(fallback_lifetime) {}

  // The key's slot, made empty on first use and kept for the life of the cache.
  std::shared_ptr<Slot> slot(const Key& key);
  uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }
  std::chrono::steady_clock::duration fresh_lifetime() const { return fresh_lifetime_; }
  std::chrono::steady_clock::duration fallback_lifetime() const { return fallback_lifetime_; }

 private:
  std::mutex mu_;
  std::map<Key, std::shared_ptr<Slot>> slots_;
  const std::atomic<uint64_t>& epoch_;
  std::chrono::steady_clock::duration fresh_lifetime_;
  std::chrono::steady_clock::duration fallback_lifetime_;
};

// The process's cache: 60 s for a fully verified set, 30 s after a partial failure.
ActivationCache& activations();

}  // namespace dovek_runtime::plugins::activation_cache
