#pragma once

// Whether a session's model supports the reasoning effort and serving mode a client asks for:
// the question a session's start asks and the program's own engine answers from its gateway.

#include <expected>
#include <optional>
#include <string_view>

#include "async/fwd.h"
#include "config/model_options.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_config {
struct Config;
}

namespace dovek_app_server::backend {

// The model a value is checked against before a session uses it.
struct RuleTarget {
  const dovek_config::Config& config;
  std::string_view account;
  std::string_view provider;
  std::string_view model;
};

// Whether the model supports a client's reasoning effort and serving mode; each gives the value
// to use, or the refusal to send.
class SettingsRules {
 public:
  virtual ~SettingsRules() = default;
  [[nodiscard]] virtual dovek_async::Async<
      std::expected<std::optional<dovek_config::model_options::ReasoningEffort>, dovek_protocol::v1::Error>>
  check_reasoning_effort(const RuleTarget& target,
                         std::optional<dovek_config::model_options::ReasoningEffort> effort) const = 0;
  [[nodiscard]] virtual dovek_async::Async<std::expected<dovek_config::model_options::Speed, dovek_protocol::v1::Error>>
  check_serving_mode(const RuleTarget& target, dovek_config::model_options::Speed mode) const = 0;
};

}  // namespace dovek_app_server::backend
