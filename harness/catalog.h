#pragma once

// The three native agents the harness supports, in their fixed order, and the search of the
// executable path that tells whether one is installed here.

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "env/environment.h"
#include "harness/error.h"
#include "harness/wire.h"

namespace dovek_harness::catalog {

// One model of an agent, as it must be named to select it, with the effort levels it takes.
struct ModelOption {
  std::string model;
  std::vector<std::string> efforts;
  std::optional<std::string> default_effort;

  friend bool operator==(const ModelOption&, const ModelOption&) = default;
};

struct Descriptor {
  std::string_view id;  // also the executable's name
  std::string_view label;
  std::string_view description;

  // The agent's position in DESCRIPTORS is its wire dialect's value.
  ExternalAgent wire() const;
  // Whether the search finds the executable. Blocking; never fails.
  bool installed(const dovek_env::Environment& env) const;
  // The models the agent serves, from an agent process started only to say so, within 20
  // seconds; `version` is the client's in Codex's handshake.
  [[nodiscard]] dovek_async::Async<std::expected<std::vector<ModelOption>, Error>> models(dovek_async::Executor ex,
                                                                                          dovek_env::Environment env,
                                                                                          std::string version) const;
};

inline constexpr std::array<Descriptor, 3> DESCRIPTORS = {{
    {"codex", "Codex", "Codex workspace-write sandbox; asks before escalation"},
    {"pi", "Pi", "Pi native tools; no built-in sandbox or approval gate"},
    {"claude", "Claude Code", "Claude native permissions; foreground tools only"},
}};

// The descriptor of an agent id; none for an id outside the table.
const Descriptor* find(std::string_view id);

// The first executable regular file (links followed) that `name` names: a name of several
// components relative to the working folder; a bare name along PATH, every piece counting (an
// empty one is the working folder) and a leading "~" component standing for the home folder.
// Blocking.
std::optional<std::filesystem::path> find_executable(std::string_view name, const dovek_env::Environment& env);

// The program an agent's driver starts: `name` found as above, its links resolved; `missing` when
// none is found. Blocking.
[[nodiscard]] std::expected<std::filesystem::path, Error> program_path(std::string_view name, Error::Kind missing,
                                                                       const dovek_env::Environment& env);

}  // namespace dovek_harness::catalog
