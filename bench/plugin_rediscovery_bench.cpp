// A turn's rediscovery of an organization's installed plugins after an integration change: the
// service lists n installations, every one already verified by the discovery before, so the cost
// is the List call and the reuse of the verified revisions. Read n against 4n: the time should
// grow about fourfold.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "async/runtime.h"
#include "async/task.h"
#include "bench/smoke.h"
#include "dovek-runtime/credentials.h"
#include "dovek-runtime/plugins/activation.h"
#include "testing/fake_plugin_service.h"
#include "testing/plugin_packages.h"

namespace dovek_bench {

namespace {

namespace activation = dovek_runtime::plugins::activation;
namespace activation_cache = dovek_runtime::plugins::activation_cache;
using namespace std::chrono_literals;

constexpr std::string_view kAccount = "acct";

class FixedCredentials final : public dovek_runtime::credentials::CredentialProvider {
 public:
  [[nodiscard]] dovek_async::Async<std::expected<dovek_runtime::credentials::AccessCredential, dovek_runtime::Error>>
  credential(std::optional<std::string>) const override {
    co_return dovek_runtime::credentials::AccessCredential{
        .token = "tok", .account = std::string(kAccount), .expires_at = std::nullopt};
  }
  [[nodiscard]] dovek_async::Async<std::expected<void, dovek_runtime::Error>> drain() const override {
    co_return std::expected<void, dovek_runtime::Error>{};
  }
  std::optional<std::string> signed_in_account() const override { return std::string(kAccount); }
};

std::string plugin_id(size_t i) {
  char id[48];
  std::snprintf(id, sizeof id, "acme/plugin-%06zu", i);
  return id;
}

void BM_PluginRediscovery(benchmark::State& state) {
  const size_t n = sized<size_t>(static_cast<size_t>(state.range(0)), 16);
  dovek_async::Runtime rt{2, 2};
  dovek_testing::FakePluginService service;
  // One verified revision stands for all: the reuse looks only at ids and revision names.
  auto verified = dovek_testing::plugin_packages::revision({});
  activation_cache::Installed before;
  for (size_t i = 0; i < n; ++i) {
    // Installed in reverse, so the service's order is not the one the discovery keeps.
    const std::string id = plugin_id(n - 1 - i);
    const std::string revision = "rev-" + std::to_string(n - 1 - i) + std::string(40, 'f');
    service.install(id, revision);
  }
  for (size_t i = 0; i < n; ++i)
    before.packages.push_back({.plugin_id = plugin_id(i),
                               .revision = "rev-" + std::to_string(i) + std::string(40, 'f'),
                               .verified = verified});
  std::atomic<uint64_t> epoch{0};
  activation_cache::ActivationCache cache{epoch, 60s, 30s};
  const activation_cache::Scope scope{.endpoint = service.url(), .organization = std::nullopt, .require_sign_in = true};
  cache.slot({scope.endpoint, std::string(kAccount), std::nullopt})->entry =
      activation_cache::Entry{.epoch = 0,
                              .installed = std::make_shared<const activation_cache::Installed>(std::move(before)),
                              .expires_at = std::chrono::steady_clock::now() + 1h};
  auto credentials = std::make_shared<const FixedCredentials>();
  for (auto _ : state) {
    // An integration changed: the young entry no longer serves.
    epoch.fetch_add(1);
    auto found = dovek_async::spawn(rt.executor(), activation::run_activation(scope, std::string(kAccount), credentials,
                                                                              cache, rt.blocking_executor()))
                     .wait();
    if (!found || (*found)->packages.size() != n || !(*found)->packages.back().verified) {
      state.SkipWithError("the rediscovery did not reuse every revision");
      break;
    }
    benchmark::DoNotOptimize(found);
  }
  if (service.count("Resolve") != 0) state.SkipWithError("a revision was downloaded again");
  state.counters["installations"] = static_cast<double>(n);
  state.counters["per_installation"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

BENCHMARK(BM_PluginRediscovery)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The step of the rediscovery that is the program's own, without the service's round trip: the
// listed installations matched against the previous set.
void BM_PluginRevisionReuse(benchmark::State& state) {
  const size_t n = sized<size_t>(static_cast<size_t>(state.range(0)), 16);
  auto verified = dovek_testing::plugin_packages::revision({});
  std::map<std::string, std::string> available;
  activation_cache::Installed before;
  for (size_t i = 0; i < n; ++i) {
    const std::string revision = "rev-" + std::to_string(i) + std::string(40, 'f');
    available[plugin_id(i)] = revision;
    before.packages.push_back({.plugin_id = plugin_id(i), .revision = revision, .verified = verified});
  }
  for (auto _ : state) {
    auto packages = activation::reuse_verified(available, before);
    if (packages.size() != n || !packages.back().verified) {
      state.SkipWithError("a revision was not reused");
      break;
    }
    benchmark::DoNotOptimize(packages);
  }
  state.counters["per_installation"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

BENCHMARK(BM_PluginRevisionReuse)->Arg(2000)->Arg(8000)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace dovek_bench
