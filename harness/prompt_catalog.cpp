/*
 * Asks a native agent for its commands and skills over an Rpc and turns the JSON answers into one
 * list of prompts. A listing starts in list_standalone, which finds and launches the program,
 * hands the connection to read_launched for the exchange that agent needs, and shuts the process
 * down before returning the result. The readers check the shape of an answer, then pass its
 * entries through catalog_of to Prompt::make, where names are checked. Failures travel back as the
 * error side of std::expected.
 */
#include "harness/prompt_catalog.h"

#include <optional>
#include <set>
#include <utility>

#include "async/awaitable.h"
#include "fs/entry.h"
#include "fs/path.h"
#include "harness/transport.h"
#include "text/utf8.h"

namespace dovek_harness::prompt_catalog {

using dovek_async::Async;
using dovek_formats::json::Array;
using dovek_formats::json::Object;

namespace {

bool is_text(const Json* v, std::string_view want) { return v && v->is_string() && v->as_string() == want; }

// One bad entry fails the whole listing: with the names "ok" and "two words" the caller gets
// InvalidFrame, not a catalog of one. Order and duplicates stay as the agent sent them.
[[nodiscard]] std::expected<Catalog, Error> catalog_of(const Array& entries, char marker, auto is_skill) {
  Catalog out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    auto prompt = Prompt::make(entry, marker, is_skill(entry));
    if (!prompt) return std::unexpected(prompt.error());
    out.push_back(std::move(*prompt));
  }
  return out;
}

}  // namespace

bool has_white_space(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto d = dovek_text::decode(text, i);
    // Malformed bytes do not count as white space and are stepped over; the decoded length must be
    // above zero even for them, or the loop would not advance.
    if (d.well_formed && dovek_text::is_white_space(d.c)) return true;
    i += d.len;
  }
  return false;
}

std::expected<Prompt, Error> Prompt::make(const Json& value, char marker, bool skill) {
  const Json* name = value.find("name");
  if (!name || !name->is_string() || name->as_string().empty() || has_white_space(name->as_string())) {
    return std::unexpected(Error::Kind::InvalidFrame);
  }
  // A description that is missing or not a string becomes empty instead of an error. For the name
  // "review" and the marker '/', the invocation is "/review".
  const Json* description = value.find("description");
  return Prompt{.name = name->as_string(),
                .description = description && description->is_string() ? description->as_string() : std::string(),
                .invocation = std::string(1, marker) + name->as_string(),
                .skill = skill};
}

std::expected<std::string, Error> folder_text(const std::filesystem::path& folder) {
  const std::string& bytes = folder.native();
  if (!dovek_text::is_valid_utf8(bytes)) {
    return std::unexpected(
        Error::invalid("The working folder's path is not valid UTF-8, so a native agent cannot use it"));
  }
  return bytes;
}

Async<std::expected<void, Error>> initialize(const transport::Rpc& rpc, std::string version) {
  Json params = Object{{"capabilities", Object{{"experimentalApi", true}}},
                       {"clientInfo", Object{{"name", "velmora_dovek"}, {"version", std::move(version)}}}};
  auto asking = rpc.request("initialize", std::move(params));
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(answer.error());
  // The notification goes out only after initialize was accepted, and a failure to send it is the
  // result of the handshake.
  auto sending = rpc.send(Object{{"method", "initialized"}, {"params", Object{}}});
  co_return co_await std::move(sending);
}

Async<std::expected<std::vector<Json>, Error>> codex_skills(const transport::Rpc& rpc, std::filesystem::path cwd) {
  auto text = folder_text(cwd);
  if (!text) co_return std::unexpected(text.error());
  auto asking = rpc.request_shared("skills/list", Object{{"cwds", Array{Json(*text)}}, {"forceReload", true}});
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(answer.error());
  const Json* data = answer->find("data");
  if (!data || !data->is_array()) co_return std::unexpected(Error::Kind::InvalidFrame);
  // Codex names the folder it lists as it runs there, every symbolic link resolved: an entry
  // names this folder when it matches the folder as given or its resolved form. The folder is
  // resolved once, when an entry first differs from it as given; one that cannot be resolved is
  // compared as given.
  std::optional<std::optional<std::filesystem::path>> resolved;
  auto names_folder = [&](const std::filesystem::path& at) {
    if (dovek_fs::path::same_components(at, cwd)) return true;
    if (!resolved) {
      auto real = dovek_fs::file::real_path(cwd);
      // The outer optional records that resolving was tried, the inner one that it worked, so a
      // failed attempt is remembered and not repeated for the next entry.
      resolved.emplace(real ? std::optional(std::move(*real)) : std::nullopt);
    }
    return *resolved && dovek_fs::path::same_components(at, **resolved);
  };
  for (const auto& element : data->as_array()) {
    const Json* at = element.find("cwd");
    // Elements that are not for this folder, malformed ones included, are skipped; the first match
    // decides the result and later ones are not read.
    if (!at || !at->is_string() || !names_folder(std::filesystem::path(at->as_string()))) continue;
    const Json* skills = element.find("skills");
    // Once the entry is known to be this folder's, a missing skills array is an error and no
    // longer a skip.
    if (!skills || !skills->is_array()) co_return std::unexpected(Error::Kind::InvalidFrame);
    std::vector<Json> enabled;
    for (const auto& skill : skills->as_array()) {
      const Json* on = skill.find("enabled");
      // A skill counts as enabled only with a literal true, so {"name":"c"} is dropped. Dropped
      // skills do not reach Prompt::make, so a bad name among them cannot fail the listing.
      if (on && on->is_bool() && on->as_bool()) enabled.push_back(skill);
    }
    co_return enabled;
  }
  // No entry for the folder is an error, which keeps it apart from a folder whose list of enabled
  // skills is empty.
  co_return std::unexpected(Error::Kind::InvalidFrame);
}

Async<std::expected<Catalog, Error>> read_prompts(const transport::Rpc& rpc, std::filesystem::path cwd) {
  auto listing = codex_skills(rpc, std::move(cwd));
  auto skills = co_await std::move(listing);
  if (!skills) co_return std::unexpected(skills.error());
  co_return catalog_of(*skills, '$', [](const Json&) { return true; });
}

Async<std::expected<Catalog, Error>> read_commands(const transport::Rpc& rpc) {
  auto asking = rpc.request_shared("get_commands", Object{});
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(answer.error());
  const Json* commands = answer->find("commands");
  if (!commands || !commands->is_array()) co_return std::unexpected(Error::Kind::InvalidFrame);
  // The source field decides the mark: "skill" sets it, while "extension" or no source leaves a
  // plain command.
  co_return catalog_of(commands->as_array(), '/', [](const Json& c) { return is_text(c.find("source"), "skill"); });
}

Async<std::expected<Catalog, Error>> read_skills(const transport::Rpc& rpc, Json commands) {
  auto asking = rpc.request_shared("get_skills_dialog", Object{});
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(answer.error());
  const Json* skills = answer->find("skills");
  if (!skills || !skills->is_array()) co_return std::unexpected(Error::Kind::InvalidFrame);
  std::set<std::string, std::less<>> names;
  for (const auto& s : skills->as_array()) {
    // Entries without a text name are passed over, not refused, since the set serves just to mark
    // commands. A skill with no command of the same name adds nothing to the catalog.
    if (const Json* n = s.find("name"); n && n->is_string()) names.insert(n->as_string());
  }
  if (!commands.is_array()) co_return std::unexpected(Error::Kind::InvalidFrame);
  // names is captured by reference, which holds because catalog_of has finished with the lambda
  // before this coroutine's frame goes.
  co_return catalog_of(commands.as_array(), '/', [&](const Json& c) {
    const Json* n = c.find("name");
    return n && n->is_string() && names.contains(n->as_string());
  });
}

const std::vector<std::string>& listing_args(const catalog::Descriptor& agent) {
  static const std::vector<std::string> codex = {"app-server", "--listen", "stdio://"};
  static const std::vector<std::string> pi = {"--mode", "rpc", "--offline", "--no-themes", "--approve", "--no-session"};
  static const std::vector<std::string> claude = {
      "--print",   "--input-format",          "stream-json", "--output-format", "stream-json",
      "--verbose", "--no-session-persistence"};
  switch (agent.wire()) {
    case ExternalAgent::Codex:
      return codex;
    case ExternalAgent::Pi:
      return pi;
    case ExternalAgent::Claude:
      return claude;
  }
  return codex;
}

namespace {

// The connection is held by reference, so the caller must keep it alive until this coroutine is
// done.
[[nodiscard]] Async<std::expected<Catalog, Error>> read_launched(const transport::Rpc& rpc, ExternalAgent wire,
                                                                 std::filesystem::path cwd, std::string version) {
  switch (wire) {
    case ExternalAgent::Pi: {
      auto reading = read_commands(rpc);
      co_return co_await std::move(reading);
    }
    case ExternalAgent::Codex: {
      auto shaking = initialize(rpc, std::move(version));
      if (auto shook = co_await std::move(shaking); !shook) co_return std::unexpected(shook.error());
      auto reading = read_prompts(rpc, std::move(cwd));
      co_return co_await std::move(reading);
    }
    case ExternalAgent::Claude: {
      auto asking = rpc.request("initialize", Object{});
      auto answer = co_await std::move(asking);
      if (!answer) co_return std::unexpected(answer.error());
      const Json* commands = answer->find("commands");
      // A missing commands field is passed on as a value that is no array, which read_skills
      // refuses after its own request has been answered.
      auto reading = read_skills(rpc, commands ? *commands : Json());
      co_return co_await std::move(reading);
    }
  }
  co_return std::unexpected(Error::Kind::InvalidFrame);
}

}  // namespace

Async<std::expected<Catalog, Error>> list_standalone(dovek_async::Executor ex, dovek_env::Environment env,
                                                     catalog::Descriptor agent, std::filesystem::path cwd,
                                                     std::string version) {
  if (!catalog::find(agent.id)) co_return std::unexpected(Error::Kind::InvalidFrame);
  auto program = catalog::find_executable(agent.id, env);
  if (!program) co_return std::unexpected(Error::Kind::ProtocolUnavailable);
  // Codex alone is told the folder as text; it is refused before anything starts.
  if (agent.wire() == ExternalAgent::Codex) {
    if (auto text = folder_text(cwd); !text) co_return std::unexpected(text.error());
  }
  auto launching = transport::Rpc::launch(ex, env, *program, cwd, listing_args(agent), agent.wire());
  auto rpc = co_await std::move(launching);
  if (!rpc) co_return std::unexpected(rpc.error());
  auto reading = read_launched(*rpc, agent.wire(), std::move(cwd), std::move(version));
  // An error is kept here and not returned at once, so that the shutdown below also runs when the
  // reading failed.
  auto catalog = co_await std::move(reading);
  auto stopping = rpc->shutdown();
  co_await std::move(stopping);
  co_return catalog;
}

}  // namespace dovek_harness::prompt_catalog
