#pragma once

// The slash commands and skills of a native agent in one neutral form: read from a running
// agent, or from one started only for the listing. Also the Codex handshake that every Codex
// process gets first, and its skills listing.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "env/environment.h"
#include "formats/json_value.h"
#include "harness/catalog.h"
#include "harness/error.h"

namespace dovek_harness::transport {
class Rpc;
}

namespace dovek_harness::prompt_catalog {

using Json = dovek_formats::json::Value;

struct Prompt {
  std::string name;  // never empty, no white space
  std::string description;
  std::string invocation;  // the marker, then the name
  bool skill = false;

  // From the agent's description of one command or skill.
  [[nodiscard]] static std::expected<Prompt, Error> make(const Json& value, char marker, bool skill);

  friend bool operator==(const Prompt&, const Prompt&) = default;
};

using Catalog = std::vector<Prompt>;

// Whether `text` holds a character of Unicode's White_Space property.
bool has_white_space(std::string_view text);

// The working folder as the text agents are given; a path that is not UTF-8 cannot travel.
[[nodiscard]] std::expected<std::string, Error> folder_text(const std::filesystem::path& folder);

// The Codex handshake, with the program's version as the client's.
[[nodiscard]] dovek_async::Async<std::expected<void, Error>> initialize(const transport::Rpc& rpc, std::string version);
// The enabled skills Codex lists for `cwd`, as Codex sent them.
[[nodiscard]] dovek_async::Async<std::expected<std::vector<Json>, Error>> codex_skills(const transport::Rpc& rpc,
                                                                                       std::filesystem::path cwd);
[[nodiscard]] dovek_async::Async<std::expected<Catalog, Error>> read_prompts(const transport::Rpc& rpc,
                                                                             std::filesystem::path cwd);
[[nodiscard]] dovek_async::Async<std::expected<Catalog, Error>> read_commands(const transport::Rpc& rpc);
// Claude Code's commands as its initialize answer reported them, the skills among them marked.
[[nodiscard]] dovek_async::Async<std::expected<Catalog, Error>> read_skills(const transport::Rpc& rpc, Json commands);

// The arguments an agent is started with for a listing.
const std::vector<std::string>& listing_args(const catalog::Descriptor& agent);

// Starts the agent in `cwd` for the listing, reads its catalog and stops it, whatever came of
// the reading. An agent not on the path is ProtocolUnavailable, and nothing starts.
[[nodiscard]] dovek_async::Async<std::expected<Catalog, Error>> list_standalone(dovek_async::Executor ex,
                                                                                dovek_env::Environment env,
                                                                                catalog::Descriptor agent,
                                                                                std::filesystem::path cwd,
                                                                                std::string version);

}  // namespace dovek_harness::prompt_catalog
