#include "agents-client/error.h"

namespace dovek_agents_client::error {

std::string AgentsError::to_string() const {
  struct Text {
    std::string operator()(const Http& e) const { return e.error.to_string(); }
    std::string operator()(const TokenExpired&) const { return "token expired — run `velmora login`"; }
    std::string operator()(const ApiUrlRedirect&) const { return "managed-agents URL redirects"; }
    std::string operator()(const Api& e) const { return "api error (" + std::to_string(e.status) + "): " + e.message; }
  };
  return std::visit(Text{}, v_);
}

}  // namespace dovek_agents_client::error
