#pragma once

// The <environment_context> block that tells the model where it works.

#include <optional>
#include <string>

namespace dovek_core::session::environment_context {

struct EnvironmentContext {
  std::string cwd;
  std::string workspace_root;
  bool is_git_repository = false;
  std::string shell;
  std::string current_date;
  std::optional<std::string> timezone;

  // One line per element, values with XML entities; no line feed after the closing tag.
  std::string render() const;
};

}  // namespace dovek_core::session::environment_context
