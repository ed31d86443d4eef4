/*
 * Builds the catalog of agents offered to a client: the built-in one, then the installed native
 * ones. list_agents checks the account and hands over to load, which looks for executables on the
 * blocking executor and describes what it found. When models are asked for, each installed agent
 * gets its own task that starts from the plain description and fills in the models. A failed model
 * discovery is written into that agent's descriptor, so one broken agent does not cost the client
 * the rest of the list.
 */
#include "dovek-app-server/api/agent_catalog.h"

#include <exception>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/task.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/client.h"
#include "dovek-app-server/api/external.h"
#include "dovek-protocol/v1/backend.h"
#include "env/environment.h"
#include "harness/catalog.h"

namespace dovek_app_server::api::agent_catalog {

namespace v1 = dovek_protocol::v1;
using dovek_harness::catalog::Descriptor;
using dovek_harness::catalog::DESCRIPTORS;
using dovek_harness::catalog::ModelOption;

namespace {

constexpr const char* kFoundDetail =
    "Executable found; native protocol and login readiness are checked when connecting";
constexpr const char* kNoModels =
    "No models available from this agent on the host. Check its native login and model configuration, then try "
    "again.";
constexpr const char* kNotDiscovered = "Could not discover this host's agents";

// A native effort level as the protocol names it; none for a level the protocol has no name for.
std::optional<v1::Effort> effort(std::string_view level) {
  static constexpr std::pair<std::string_view, v1::Effort> kLevels[] = {
      {"none", v1::Effort::None},     {"minimal", v1::Effort::Minimal}, {"low", v1::Effort::Low},
      {"medium", v1::Effort::Medium}, {"high", v1::Effort::High},       {"xhigh", v1::Effort::Xhigh},
      {"max", v1::Effort::Max},
  };
  // The comparison is exact, including case: "high" gives Effort::High, while "High" gives
  // nothing.
  for (const auto& [name, value] : kLevels) {
    if (name == level) return value;
  }
  return std::nullopt;
}

// On failure just availability and detail change, and the model lists stay empty. On success the
// availability set by describe stays as it was.
void fill_models(v1::AgentDescriptor& d, std::expected<std::vector<ModelOption>, dovek_harness::Error> models) {
  if (!models) {
    d.availability = v1::AgentAvailability::DiscoveryFailed;
    d.detail = "Model discovery failed: " + models.error().text();
    return;
  }
  // A successful but empty answer counts as a failed discovery too, with a detail that tells the
  // user what to check.
  if (models->empty()) {
    d.availability = v1::AgentAvailability::DiscoveryFailed;
    d.detail = kNoModels;
    return;
  }
  for (auto& m : *models) {
    v1::NativeModelOption option;
    option.id = m.model;
    for (const auto& level : m.efforts) {
      // Levels the protocol cannot name are dropped and the model is kept: efforts "low" and
      // "turbo" leave just Low. An unknown default in the same way leaves default_effort empty.
      if (auto e = effort(level)) option.efforts.push_back(*e);
    }
    if (m.default_effort) option.default_effort = effort(*m.default_effort);
    // The name is moved out here, so this has to come after option.id has copied it. Both lists
    // grow by one in each round, so the same index means the same model in each.
    d.models.push_back(std::move(m.model));
    d.model_options.push_back(std::move(option));
  }
}

}  // namespace

dovek_async::Async<v1::AgentDescriptor> describe_with_models(dovek_async::Executor ex, dovek_env::Environment env,
                                                             const Descriptor& agent) {
  v1::AgentDescriptor d = describe(agent);
  // `agent` is a reference held across the wait below, so the descriptor must outlive this
  // coroutine. load passes entries of the harness's catalog; a temporary would not do.
  auto discovering = agent.models(std::move(ex), std::move(env), client::kServerVersion);
  fill_models(d, co_await std::move(discovering));
  co_return d;
}

v1::AgentDescriptor builtin_agent() {
  v1::AgentDescriptor d;
  d.backend = v1::Backend::Velmora;
  d.name = "Velmora";
  d.availability = v1::AgentAvailability::Available;
  d.detail = "Built into this host; use the host model catalog to select a provider and model";
  d.capabilities = {1, 2, 3, 4, 5, 6, 12, 7, 8, 13, 14, 9, 11, 10};
  d.execution_policy = "Velmora workspace trust and native tool consent";
  d.accepts_model_id = false;
  d.permission_modes = {v1::PermissionMode::Ask, v1::PermissionMode::Auto};
  return d;
}

v1::AgentDescriptor describe(const Descriptor& agent) {
  v1::AgentDescriptor d;
  d.backend = v1::backend(agent.wire());
  d.name = std::string(agent.label);
  d.availability = v1::AgentAvailability::Found;
  d.detail = kFoundDetail;
  d.capabilities = {4, 15, 1, 2, 9, 6, 12, 8, 13, 14};
  d.execution_policy = std::string(agent.description);
  d.accepts_model_id = true;
  // Pi has no sandbox and no approval gate of its own.
  if (agent.wire() == dovek_harness::ExternalAgent::Pi) {
    d.permission_modes = {v1::PermissionMode::FullAccess};
  } else {
    d.permission_modes = {v1::PermissionMode::Ask, v1::PermissionMode::Auto, v1::PermissionMode::FullAccess};
  }
  return d;
}

std::vector<size_t> installed_agents(const dovek_env::Environment& env) {
  std::vector<size_t> out;
  // Positions come out in ascending order, which gives load the catalog's order without sorting.
  for (size_t i = 0; i < DESCRIPTORS.size(); ++i) {
    if (DESCRIPTORS[i].installed(env)) out.push_back(i);
  }
  return out;
}

dovek_async::Async<std::expected<v1::AgentCatalogResponse, v1::Error>> list_agents(std::shared_ptr<AppServer> app,
                                                                                   v1::AgentCatalogRequest request) {
  // The account is checked before anything is looked for or started, so a client that is not
  // signed in cannot cause agents to be launched.
  auto asking = external::current_account(app->credentials());
  if (auto account = co_await std::move(asking); !account) co_return std::unexpected(std::move(account.error()));
  // Every request searches the PATH again, and starts the agents again when models are asked for.
  auto loading = load(request.include_native_models, dovek_env::Environment::capture(), app->blocking());
  auto loaded = co_await std::move(loading);
  // The text from load is dropped here, and the client gets one fixed message whatever went wrong.
  if (!loaded) co_return std::unexpected(v1::Error{v1::ErrorCode::Internal, kNotDiscovered});
  co_return std::move(*loaded);
}

dovek_async::Async<std::expected<v1::AgentCatalogResponse, std::string>> load(bool include_native_models,
                                                                              dovek_env::Environment env,
                                                                              dovek_async::Executor blocking) {
  auto ex_op = dovek_async::current_executor();
  auto ex = co_await std::move(ex_op);
  std::vector<size_t> installed;
  try {
    // The search runs on the blocking executor to keep file system work off the one serving this
    // coroutine. The environment is captured by copy because it is needed again for the model
    // discoveries. A std::exception that comes out of this block becomes the error text.
    auto job = dovek_async::spawn(ex, dovek_async::run_blocking(blocking, [env] { return installed_agents(env); }));
    auto join = job.join();
    installed = co_await std::move(join);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
  v1::AgentCatalogResponse out;
  // Added before the installed agents are looked at, so it is first and is there even when none
  // was found.
  out.agents.push_back(builtin_agent());
  if (!include_native_models) {
    for (size_t i : installed) out.agents.push_back(describe(DESCRIPTORS[i]));
    co_return out;
  }
  // The discoveries run at the same time; the list keeps the catalog's order.
  std::vector<dovek_async::TaskHandle<v1::AgentDescriptor>> described;
  described.reserve(installed.size());
  // All tasks are spawned before the first is awaited. Awaiting inside this loop would run the
  // discoveries one after another: two agents taking 2 and 5 seconds would need 7 rather than
  // about 5.
  for (size_t i : installed) described.push_back(dovek_async::spawn(ex, describe_with_models(ex, env, DESCRIPTORS[i])));
  // Joined in the order they were spawned, so an agent that finishes early still waits for its
  // place in the list.
  for (auto& task : described) {
    auto join = task.join();
    out.agents.push_back(co_await std::move(join));
  }
  co_return out;
}

}  // namespace dovek_app_server::api::agent_catalog
