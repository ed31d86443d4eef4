/*
 * Builds cache scopes from sessions and hands out one shared slot per key from the process-wide
 * cache.
 */
#include "dovek-runtime/plugins/activation_cache.h"

#include "dovek-core/session/chat_session.h"
#include "dovek-runtime/plugins/plugins.h"

namespace dovek_runtime::plugins::activation_cache {

Scope Scope::of(const dovek_core::session::ChatSession& session, std::optional<std::string> organization) {
  return Scope{.endpoint = session.managed_agents_url,
               .organization = std::move(organization),
               .require_sign_in = !session.ollama};
}

std::shared_ptr<Slot> ActivationCache::slot(const Key& key) {
  // Guards just the map lookup; discoveries wait on the slot's own lock, so a slow one does not
  // hold up other keys.
  std::lock_guard lock(mu_);
  auto& slot = slots_[key];
  if (!slot) slot = std::make_shared<Slot>();
  return slot;
}

ActivationCache& activations() {
  using namespace std::chrono_literals;
  static ActivationCache cache(INTEGRATIONS_EPOCH, 60s, 30s);
  return cache;
}

}  // namespace dovek_runtime::plugins::activation_cache
