/*
 * Asks a native agent for its models and effort levels and reduces the differing answers to one
 * list of options. A discovery finds the program, starts it in a temporary folder, races the
 * questions against a deadline, then shuts the agent down before the folder is removed. Codex is
 * asked page by page, Pi is switched to each model in turn to learn its levels, and Claude gives
 * everything in its answer to initialize. An answer of an unexpected shape ends the listing with
 * InvalidFrame and no partial list.
 */
#include "harness/model_catalog.h"

#include <set>
#include <system_error>
#include <utility>

#include "async/awaitable.h"
#include "async/race.h"
#include "fs/entry.h"
#include "harness/prompt_catalog.h"
#include "harness/transport.h"

namespace dovek_harness::model_catalog {

using dovek_async::Async;
using dovek_formats::json::Object;
using Models = std::expected<std::vector<ModelOption>, Error>;

namespace {

// The first page is asked for without a cursor, so at most 21 pages are requested.
constexpr size_t kMaxCursors = 20;

// The discovery's temporary folder, removed with all in it however the discovery ends, a
// cancelled one included; a failure to remove it is ignored.
struct RemovedFolder {
  std::filesystem::path dir;
  ~RemovedFolder() {
    // The overload taking an error code is used so that a failed removal doesn't throw out of a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// Null stands for a missing key, a value that isn't text, and an empty text alike. The pointer
// leads into `v` and is good only as long as `v` is.
const std::string* model_text(const Json& v, std::string_view key) {
  const Json* m = v.find(key);
  return m && m->is_string() && !m->as_string().empty() ? &m->as_string() : nullptr;
}

// The first entry of a model is kept with its efforts and default, later ones are dropped, and the
// order stays.
void dedupe(std::vector<ModelOption>& models) {
  std::set<std::string, std::less<>> seen;
  std::erase_if(models, [&](const ModelOption& m) { return !seen.insert(m.model).second; });
}

// The request for thinking levels names no model, so each one has to follow a successful set_model
// and the models can't be asked about in parallel. One failed request fails the whole list.
[[nodiscard]] Async<Models> pi_query(const transport::Rpc& rpc) {
  auto asking = rpc.request("get_available_models", Object{});
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(answer.error());
  auto models = parse(*answer, ExternalAgent::Pi);
  if (!models) co_return models;
  for (auto& m : *models) {
    // Undoes the join made by `parse` at the first slash: "P/A/B" becomes provider P and model id
    // A/B, as a model id may hold slashes itself.
    size_t slash = m.model.find('/');
    if (slash == std::string::npos) co_return std::unexpected(Error::Kind::InvalidFrame);
    auto setting = rpc.request("set_model", Object{{"modelId", Json(m.model.substr(slash + 1))},
                                                   {"provider", Json(m.model.substr(0, slash))}});
    if (auto set = co_await std::move(setting); !set) co_return std::unexpected(set.error());
    auto listing = rpc.request("get_available_thinking_levels", Object{});
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(listed.error());
    const Json* found = listed->is_object() ? listed->find("levels") : nullptr;
    // An answer without levels leaves the model with no efforts and is not an error.
    m.efforts = found ? levels(*found) : std::vector<std::string>{};
  }
  co_return models;
}

// `rpc` is held by reference across the awaits, so the caller has to keep it alive until this
// coroutine has ended or been destroyed.
[[nodiscard]] Async<Models> query(const transport::Rpc& rpc, ExternalAgent wire, std::string version) {
  switch (wire) {
    case ExternalAgent::Codex: {
      // The handshake has to succeed before the first page is asked for.
      auto shaking = prompt_catalog::initialize(rpc, std::move(version));
      if (auto shook = co_await std::move(shaking); !shook) co_return std::unexpected(shook.error());
      auto listing = models_for(rpc);
      co_return co_await std::move(listing);
    }
    case ExternalAgent::Pi: {
      auto listing = pi_query(rpc);
      co_return co_await std::move(listing);
    }
    case ExternalAgent::Claude: {
      auto asking = rpc.request("initialize", Object{});
      auto answer = co_await std::move(asking);
      if (!answer) co_return std::unexpected(answer.error());
      co_return parse(*answer, ExternalAgent::Claude);
    }
  }
  co_return std::unexpected(Error::Kind::InvalidFrame);
}

}  // namespace

// Works on one answer without any input or output. A single malformed entry fails the whole
// answer, except that hidden entries are left out unchecked.
Models parse(const Json& answer, ExternalAgent wire) {
  const Json* list = answer.is_object() ? answer.find(wire == ExternalAgent::Codex ? "data" : "models") : nullptr;
  if (!list || !list->is_array()) return std::unexpected(Error::Kind::InvalidFrame);
  std::vector<ModelOption> out;
  for (const auto& entry : list->as_array()) {
    const Json* hidden = entry.find("hidden");
    // This stands before the checks on the model name, so a hidden entry that has none is skipped
    // and doesn't fail the answer.
    if (entry.is_object() && hidden && hidden->is_bool() && hidden->as_bool()) continue;
    if (!entry.is_object()) return std::unexpected(Error::Kind::InvalidFrame);
    ModelOption option;
    switch (wire) {
      case ExternalAgent::Codex: {
        const std::string* model = model_text(entry, "model");
        if (!model) return std::unexpected(Error::Kind::InvalidFrame);
        option.model = *model;
        const Json* efforts = entry.find("supportedReasoningEfforts");
        option.efforts = efforts ? levels(*efforts) : std::vector<std::string>{};
        break;
      }
      case ExternalAgent::Claude: {
        const std::string* model = model_text(entry, "resolvedModel");
        // `value` is the fallback when `resolvedModel` is missing or empty: "" with "default"
        // gives "default".
        if (!model) model = model_text(entry, "value");
        if (!model) return std::unexpected(Error::Kind::InvalidFrame);
        option.model = *model;
        const Json* efforts = entry.find("supportedEffortLevels");
        option.efforts = efforts ? levels(*efforts) : std::vector<std::string>{};
        break;
      }
      case ExternalAgent::Pi: {
        const std::string* provider = model_text(entry, "provider");
        const std::string* id = model_text(entry, "id");
        if (!provider || !id) return std::unexpected(Error::Kind::InvalidFrame);
        // Provider and id are joined into one name, which `pi_query` later splits again. The
        // efforts stay empty here, since they take requests of their own.
        option.model = *provider + "/" + *id;
        break;
      }
    }
    const Json* effort = entry.find("defaultReasoningEffort");
    // An empty text is kept as a default effort; a missing one leaves the option unset.
    if (effort && effort->is_string()) option.default_effort = effort->as_string();
    out.push_back(std::move(option));
  }
  dedupe(out);
  return out;
}

// Takes plain names as well as objects with a `reasoningEffort`, and skips the rest.
// ["off",{"reasoningEffort":"low"},3] gives none and low; a value that is not an array gives an
// empty list.
std::vector<std::string> levels(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& level : value.as_array()) {
    const std::string* name = nullptr;
    if (level.is_string()) {
      name = &level.as_string();
    } else if (const Json* effort = level.find("reasoningEffort"); effort && effort->is_string()) {
      name = &effort->as_string();
    }
    if (name) out.push_back(*name == "off" ? "none" : *name);
  }
  return out;
}

Async<Models> models_for(const transport::Rpc& rpc) {
  std::vector<ModelOption> out;
  std::set<std::string, std::less<>> cursors;
  // A default-made value is sent as null, which asks for the first page.
  Json cursor;
  for (;;) {
    auto asking = rpc.request("model/list", Object{{"cursor", cursor}, {"includeHidden", false}, {"limit", 100}});
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::unexpected(answer.error());
    auto page = parse(*answer, ExternalAgent::Codex);
    if (!page) co_return std::unexpected(Error::Kind::InvalidFrame);
    for (auto& m : *page) out.push_back(std::move(m));
    const Json* next = answer->find("nextCursor");
    if (!next || next->is_null()) break;
    // The insert both records the cursor and detects one met before, which would otherwise loop.
    // It runs before the size check, so the 20th distinct cursor is still followed and the 21st
    // fails the listing.
    if (!next->is_string() || next->as_string().empty() || !cursors.insert(next->as_string()).second ||
        cursors.size() > kMaxCursors) {
      co_return std::unexpected(Error::Kind::InvalidFrame);
    }
    cursor = *next;
  }
  // `parse` removes duplicates within a page; this removes those that span pages.
  dedupe(out);
  co_return out;
}

std::vector<std::string> discovery_args(ExternalAgent wire) {
  switch (wire) {
    case ExternalAgent::Codex:
      return {"app-server", "--listen", "stdio://"};
    case ExternalAgent::Pi:
      return {"--mode",   "rpc",        "--offline",   "--no-session",          "--no-approve", "--no-extensions",
              "--no-mcp", "--no-tools", "--no-skills", "--no-prompt-templates", "--no-themes",  "--no-context-files"};
    case ExternalAgent::Claude:
      // The two JSON arguments are dumped from values, so each one reaches the agent as a single
      // well-formed argument.
      return {"--print",
              "--input-format",
              "stream-json",
              "--output-format",
              "stream-json",
              "--verbose",
              "--no-session-persistence",
              "--strict-mcp-config",
              "--mcp-config",
              Json(Object{{"mcpServers", Object{}}}).dump(),
              "--tools",
              "",
              "--settings",
              Json(Object{{"disableAllHooks", true}}).dump()};
  }
  return {};
}

// The environment, id and version are taken by value because the coroutine may run on after the
// caller's own copies are gone.
Async<Models> discover(dovek_async::Executor ex, dovek_env::Environment env, std::string id, std::string version) {
  const catalog::Descriptor* agent = catalog::find(id);
  if (!agent) co_return std::unexpected(Error::Kind::InvalidFrame);
  auto program = catalog::find_executable(agent->id, env);
  if (!program) co_return std::unexpected(Error::Kind::ProtocolUnavailable);
  std::filesystem::path tmp = std::string(env.get("TMPDIR").value_or("/tmp"));
  // A TMPDIR that is set but empty would otherwise put the folder in the current directory.
  if (tmp.empty()) tmp = "/tmp";
  auto dir = dovek_fs::file::make_temp_dir(tmp / ".tmp-velmora-agent-models-");
  if (!dir) co_return std::unexpected(Error::process_io(std::move(dir.error())));
  // Declared outside the block that holds the transport, so the folder is removed after the
  // transport is destroyed, also when the coroutine is destroyed part way.
  const RemovedFolder removed{*dir};
  Models result = std::unexpected(Error::Kind::ProtocolUnavailable);
  {
    auto launching = transport::Rpc::launch(ex, env, *program, *dir, discovery_args(agent->wire()), agent->wire());
    auto rpc = co_await std::move(launching);
    if (!rpc) {
      result = std::unexpected(rpc.error());
    } else {
      std::optional<Models> got;
      // Index 0 is the query and index 1 the timer. `got` is filled by the query alone and is read
      // only if that came first. The timer starts after the launch has returned, so the launch
      // doesn't count towards it.
      auto race = dovek_async::first_of(dovek_async::into(query(*rpc, agent->wire(), std::move(version)), got),
                                        dovek_async::sleep_for(kDiscoveryDeadline));
      size_t first = co_await std::move(race);
      if (first == 0) {
        result = std::move(*got);
      } else {
        result = std::unexpected(Error::Kind::Timeout);
      }
      // Runs after an answer, an error and a timeout alike, and is awaited so that the stop is
      // complete before the folder goes.
      auto stopping = rpc->shutdown();
      co_await std::move(stopping);
    }
  }
  co_return result;
}

}  // namespace dovek_harness::model_catalog

namespace dovek_harness::catalog {

dovek_async::Async<std::expected<std::vector<ModelOption>, Error>> Descriptor::models(dovek_async::Executor ex,
                                                                                      dovek_env::Environment env,
                                                                                      std::string version) const {
  // The id is passed as its own string, and the discovery looks the descriptor up again by it.
  auto discovering = model_catalog::discover(std::move(ex), std::move(env), std::string(id), std::move(version));
  co_return co_await std::move(discovering);
}

}  // namespace dovek_harness::catalog
