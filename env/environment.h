#pragma once

// The process environment as a value: the variables and the user's home folder, taken once and
// passed to whatever needs them. Nothing else reads the live environment, and nothing changes
// it, so threads never race on it and tests build the environment they want.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovek_env {

class Environment {
 public:
  // No variables and no home folder.
  Environment() = default;
  Environment(std::map<std::string, std::string, std::less<>> variables, std::optional<std::filesystem::path> home)
      : variables_(std::move(variables)), home_(std::move(home)) {}

  // The current process environment. The home folder is $HOME when it is set and not empty,
  // else the user database's entry for the current user.
  static Environment capture();
  // The variables of "NAME=value" entries, read as the process's own are; no home folder.
  static Environment from_entries(const std::vector<std::string>& entries);
  // One variable of the current process environment, for what is read at every use (a whole
  // capture costs a map of every variable and a home lookup).
  static Environment capture_variable(std::string_view name);

  // The variable's value, which may be empty; none when it is not set.
  std::optional<std::string_view> get(std::string_view name) const;
  const std::optional<std::filesystem::path>& home() const { return home_; }
  // A PATH entry whose first component is exactly "~" starts at the home folder; without one
  // the component stands for nothing and the rest of the entry is taken as it is, relative.
  std::filesystem::path expand_home_entry(std::string_view entry) const;
  // Every variable, by name (for the environment of child processes).
  const std::map<std::string, std::string, std::less<>>& variables() const { return variables_; }

 private:
  std::map<std::string, std::string, std::less<>> variables_;
  std::optional<std::filesystem::path> home_;
};

}  // namespace dovek_env
