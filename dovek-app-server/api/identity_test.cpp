/*
 * Tests how a session's configuration and account are settled, using a real configuration file in
 * a temporary folder, a fake connection and fake rules. The `StartChoice` tests need no runtime:
 * they check wire decoding and `apply` on plain values. The `IdentityTest` cases save a file,
 * adjust the fake connection's public fields, run a coroutine to its end and compare the result.
 * Error texts are compared exactly, because the order of checks shows in which message comes back.
 */
#include "dovek-app-server/api/identity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"
#include "config/paths.h"
#include "dovek-app-server/api/identity_testing.h"
#include "dovek-runtime/credentials.h"
#include "log/log.h"
#include "testing/held_pool.h"
#include "testing/temp_home.h"

namespace dovek_app_server::api {

namespace {

namespace v1 = dovek_protocol::v1;
namespace identity = dovek_app_server::api::identity;
using dovek_config::Config;
using dovek_config::ModelProviderKind;
using identity::ReasoningEffort;
using identity::Speed;
using identity::StartChoice;

// The complete refusal, compared as a whole, so a change to the wording of the not-logged-in error
// fails these tests.
constexpr const char* kSignIn =
    "not logged in \xe2\x80\x94 run `velmora login` (auth is now file-only; previous keychain logins are no longer "
    "used)";

using identity::test_support::FakeConnection;

// Records what is checked; refuses an effort of `refuse_effort` and any fast mode.
class FakeRules : public identity::SettingsRules {
 public:
  [[nodiscard]] dovek_async::Async<std::expected<std::optional<ReasoningEffort>, v1::Error>> check_reasoning_effort(
      const identity::RuleTarget& target, std::optional<ReasoningEffort> effort) const override {
    // Recorded before the decision, so refused checks are in the list as well. An entry reads
    // "effort medium on local/llama as local:local", which lets a test verify the target along
    // with the value; an empty effort is written as "unset".
    checked.push_back("effort " + std::string(effort ? effort->name() : "unset") + " on " +
                      std::string(target.provider) + "/" + std::string(target.model) + " as " +
                      std::string(target.account));
    if (effort && refuse_effort && *effort == *refuse_effort)
      co_return std::unexpected(v1::Error{v1::ErrorCode::InvalidParams, "m does not support reasoning effort"});
    // Answers with something other than what was asked, so a test can tell whether the caller
    // applies the rule's answer or the client's request.
    if (effort && *effort == ReasoningEffort::Max) co_return ReasoningEffort(ReasoningEffort::High);
    co_return effort;
  }
  [[nodiscard]] dovek_async::Async<std::expected<Speed, v1::Error>> check_serving_mode(const identity::RuleTarget&,
                                                                                       Speed mode) const override {
    checked.push_back("speed " + std::string(mode.name()));
    // Refuses UltraFast as well as Fast, with the same text.
    if (mode != Speed::Standard)
      co_return std::unexpected(v1::Error{v1::ErrorCode::InvalidParams, "Fast mode is unavailable for m"});
    co_return mode;
  }
  // Empty refuses no effort.
  std::optional<ReasoningEffort> refuse_effort;
  // Mutable because the rule methods are const; tests clear it between runs to count afresh.
  mutable std::vector<std::string> checked;
};

// Adds a keyless provider without selecting it, so a test has to choose "local" itself, in the
// file or in the request.
Config with_local_provider() {
  Config c;
  c.model_providers["local"] = {ModelProviderKind::Ollama, "http://127.0.0.1:11434"};
  return c;
}

// The members are initialized in the order they are declared, and `connection_` is built from the
// path of `dir_`, so `dir_` has to stay above it.
class IdentityTest : public ::testing::Test {
 protected:
  // One loop thread and one blocking thread. The test that holds the pool relies on there being
  // just one thread to take.
  IdentityTest() : rt_(1, 1), connection_(*dovek_config::paths::Paths::from_root(dir_.path())) {
    // The coroutines under test send their file and login reads to this executor, so it must be
    // set before any of them runs.
    connection_.blocking_ = rt_.blocking_executor();
  }

  // Blocks the calling thread until the task ends. Call it from the test body only: on the
  // runtime's single loop thread it would wait for itself.
  template <class T>
  T run(dovek_async::Async<T> task) {
    return dovek_async::spawn(rt_.executor(), std::move(task)).wait();
  }
  // Writes to the paths the fake connection reports, which is where `session_config` reads again.
  void save(const Config& c) { ASSERT_TRUE(Config::save(c, connection_.paths_)); }

  dovek_testing::TempDir dir_;
  dovek_async::Runtime rt_;
  FakeConnection connection_;
  FakeRules rules_;
};

// A request with just these two fields set; the rest keep their defaults.
v1::ThreadStartRequest start(std::optional<std::string> model, std::optional<std::string> provider = {}) {
  v1::ThreadStartRequest r;
  r.model = std::move(model);
  r.provider = std::move(provider);
  return r;
}

// The rows with several bad fields pin the order of the checks: the refusal must name the earliest
// one.
TEST(StartChoice, WireChecksInOrder) {
  // Lets a row start from a default request and state only what it changes.
  auto with = [](auto change) {
    v1::ThreadStartRequest r;
    change(r);
    return r;
  };
  const struct {
    const char* name;
    v1::ThreadStartRequest request;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"nothing named", {}, nullptr},
      {"backend 0", with([](auto& r) { r.backend = v1::Backend{0}; }), nullptr},
      {"backend 1", with([](auto& r) { r.backend = v1::Backend{1}; }), nullptr},
      {"backend 2", with([](auto& r) { r.backend = v1::Backend{2}; }), "This is not a Velmora backend selection"},
      {"backend first", with([](auto& r) {
         r.backend = v1::Backend{3};
         r.provider = "p";
       }),
       "This is not a Velmora backend selection"},
      {"provider without model, before effort and speed", with([](auto& r) {
         // Three faults at once: no model, effort 0 and speed 9. The missing model must win.
         r.provider = "p";
         r.effort = v1::EffortSetting{.effort = v1::Effort{0}};
         r.speed = v1::Speed{9};
       }),
       "Name the model to start a session on another provider"},
      {"effort 0", with([](auto& r) { r.effort = v1::EffortSetting{.effort = v1::Effort{0}}; }),
       "unknown reasoning effort"},
      {"effort 8", with([](auto& r) { r.effort = v1::EffortSetting{.effort = v1::Effort{8}}; }),
       "unknown reasoning effort"},
      {"effort before speed", with([](auto& r) {
         // Both values are out of range, a negative effort and speed 0, and the effort is
         // reported.
         r.effort = v1::EffortSetting{.effort = v1::Effort{-1}};
         r.speed = v1::Speed{0};
       }),
       "unknown reasoning effort"},
      {"speed 0", with([](auto& r) { r.speed = v1::Speed{0}; }), "serving mode must be standard, fast, or ultra_fast"},
      {"speed 4", with([](auto& r) { r.speed = v1::Speed{4}; }), "serving mode must be standard, fast, or ultra_fast"},
      {"everything in range", with([](auto& r) {
         // The highest accepted numbers, so together with the rows for 8 and 4 the upper limits
         // are fixed from both sides.
         r.provider = "p";
         r.model = "m";
         r.effort = v1::EffortSetting{.effort = v1::Effort{7}};
         r.speed = v1::Speed{3};
       }),
       nullptr},
  };
  for (const auto& c : cases) {
    auto got = StartChoice::from_wire(c.request);
    if (!c.refusal) {
      // The streamed message is evaluated only if the expectation fails, so `error()` is not
      // called on an accepted request.
      EXPECT_TRUE(got) << c.name << ": " << got.error().message;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().code, v1::ErrorCode::InvalidParams) << c.name;
    EXPECT_EQ(got.error().message, c.refusal) << c.name;
  }
}

// Separates the three meanings of the effort field: absent keeps, present but empty clears,
// present with a number sets.
TEST(StartChoice, EffortKeepUnsetAndValues) {
  v1::ThreadStartRequest r = start("m", "p");
  r.settings_carried_over = true;
  auto keep = StartChoice::from_wire(r).value();
  EXPECT_FALSE(keep.effort);
  EXPECT_FALSE(keep.serving_mode);
  EXPECT_EQ(keep.provider, "p");
  EXPECT_EQ(keep.model, "m");
  EXPECT_TRUE(keep.settings_carried_over);

  // A setting without a value: the outer optional must be engaged and the inner one empty.
  r.effort = v1::EffortSetting{};
  auto unset = StartChoice::from_wire(r).value();
  ASSERT_TRUE(unset.effort);
  EXPECT_FALSE(*unset.effort);

  // The lowest wire numbers, which catch a decoding that forgets the shift by one: 1 has to become
  // None, the enum's first value.
  r.effort = v1::EffortSetting{.effort = v1::Effort{1}};
  r.speed = v1::Speed{1};
  auto none = StartChoice::from_wire(r).value();
  EXPECT_EQ(none.effort, std::optional<ReasoningEffort>(ReasoningEffort::None));
  EXPECT_EQ(none.serving_mode, Speed(Speed::Standard));
  // The other end of the range: 7 and 3 have to land on the last effort and the last mode.
  r.effort = v1::EffortSetting{.effort = v1::Effort{7}};
  r.speed = v1::Speed{3};
  auto max = StartChoice::from_wire(r).value();
  EXPECT_EQ(max.effort, std::optional<ReasoningEffort>(ReasoningEffort::Max));
  EXPECT_EQ(max.serving_mode, Speed(Speed::UltraFast));
}

// Builds a choice directly, without `from_wire`; the effort stays absent, so a test that needs one
// sets it afterwards.
StartChoice choose(std::string provider, std::string model, std::optional<Speed> mode = std::nullopt) {
  StartChoice c;
  c.provider = std::move(provider);
  c.model = std::move(model);
  c.serving_mode = mode;
  return c;
}

// Runs three choices on one configuration in turn, so each part starts from what the one before
// left behind.
TEST(StartChoice, ApplyChangesOnlyWhatIsNamed) {
  Config c = with_local_provider();
  c.reasoning_effort = ReasoningEffort::High;
  c.service_tier = Speed::Fast;
  // Names nothing, so the High effort and Fast mode set above must survive.
  StartChoice keep;
  ASSERT_TRUE(keep.apply(c));
  EXPECT_EQ(c.reasoning_effort, ReasoningEffort(ReasoningEffort::High));
  EXPECT_EQ(c.service_tier, Speed(Speed::Fast));

  StartChoice change = choose("local", "llama", Speed::Standard);
  // Engages the outer optional only, which must erase the High effort.
  change.effort.emplace();  // unset
  ASSERT_TRUE(change.apply(c));
  EXPECT_EQ(c.default_model_provider, "local");
  EXPECT_EQ(c.default_model, "llama");
  EXPECT_FALSE(c.reasoning_effort);
  EXPECT_EQ(c.service_tier, Speed(Speed::Standard));

  // The whole configuration is compared afterwards. The refused choice also names a model and Fast
  // mode, while `c` now holds Standard, so an assignment made before the provider lookup would
  // show.
  Config before = c;
  StartChoice unknown = choose("elsewhere", "m", Speed::Fast);
  auto r = unknown.apply(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, v1::ErrorCode::InvalidParams);
  EXPECT_EQ(r.error().message, "This machine has no model provider by that name");
  EXPECT_EQ(c, before);
}

TEST_F(IdentityTest, SessionConfigRereadsOnlyTheProviderSettings) {
  // The file and the connection differ in the model and in `prompt_suggestions`. The first must
  // come from the file and the second from the connection, so neither source can pass for the
  // other.
  connection_.config_.default_model = "old-model";
  connection_.config_.prompt_suggestions = true;
  Config file = with_local_provider();
  file.default_model_provider = "local";
  file.default_model = "llama";
  file.reasoning_effort = ReasoningEffort::Low;
  file.service_tier = Speed::UltraFast;
  file.prompt_suggestions = false;
  save(file);
  Config c = identity::session_config(connection_);
  EXPECT_EQ(c.default_model_provider, "local");
  EXPECT_EQ(c.default_model, "llama");
  EXPECT_EQ(c.model_providers, file.model_providers);
  EXPECT_EQ(c.reasoning_effort, ReasoningEffort(ReasoningEffort::Low));
  EXPECT_EQ(c.service_tier, Speed(Speed::UltraFast));
  EXPECT_TRUE(c.prompt_suggestions) << "the rest stays the connection's";
}

TEST_F(IdentityTest, UnreadableConfigFileLeavesTheConnectionsCopy) {
  // An array that is opened and not closed is invalid TOML, so loading fails although the file
  // exists.
  std::ofstream(connection_.paths_.config_file()) << "default_model = [\n";
  connection_.config_.default_model = "kept";
  // Has to exist before the call whose warning it collects.
  dovek_log::Capture capture;
  EXPECT_EQ(identity::session_config(connection_).default_model, "kept");
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "model provider settings could not be reread");
  EXPECT_EQ(events[0].level, dovek_log::Level::Warn);
  // Pins the field's name but not its text, which comes from the configuration loader.
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].first, "error");
}

// The steps share one fake connection and build on each other, so their order matters: nobody is
// signed in at first, and the login set midway stays for the rest.
TEST_F(IdentityTest, Accounts) {
  using Resolved = dovek_config::ResolvedModelProvider;
  const Resolved local{"local", "http://127.0.0.1:11434", ModelProviderKind::Ollama};
  const Resolved velmora{"velmora", "", ModelProviderKind::Velmora};
  // Keyless: the signed-in account, else a local one for an interactive client only.
  EXPECT_EQ(run(identity::session_account(connection_, local)).value(), "local:local");
  connection_.interactive_ = false;
  auto refused = run(identity::session_account(connection_, local));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, v1::ErrorCode::Internal);
  EXPECT_EQ(refused.error().message, kSignIn);
  // The client is still not interactive here, so this shows that a stored login is enough by
  // itself.
  connection_.credentials_.signed_in = "iss\nuser";
  EXPECT_EQ(run(identity::session_account(connection_, local)).value(), "iss\nuser");
  EXPECT_EQ(connection_.credentials_.asked, 0) << "a keyless provider asks for no credential";

  // With a key: the current credential's account, or its failure.
  connection_.credentials_.account = "iss\ncred";
  EXPECT_EQ(run(identity::session_account(connection_, velmora)).value(), "iss\ncred");
  // Without an account the fake's credential request fails, and its text must be passed on
  // unchanged.
  connection_.credentials_.account.reset();
  auto failed = run(identity::session_account(connection_, velmora));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, v1::ErrorCode::Internal);
  EXPECT_EQ(failed.error().message, "credential provider failed: parent gone");
}

// A keyless provider's account comes from the stored login, read on the blocking pool: with the
// pool's one thread taken, the account is not found however long the loop turns, and once the
// pool is back it is the signed-in one.
TEST_F(IdentityTest, AKeylessAccountReadsTheStoredLoginOnTheBlockingPool) {
  const dovek_config::ResolvedModelProvider local{"local", "http://127.0.0.1:11434", ModelProviderKind::Ollama};
  connection_.credentials_.signed_in = "iss\nuser";
  // Atomic because the coroutine sets it on the loop thread while the test reads it from another.
  std::atomic<bool> found = false;
  auto finding = [](const FakeConnection& connection, dovek_config::ResolvedModelProvider provider,
                    std::atomic<bool>* done) -> dovek_async::Async<std::expected<std::string, v1::Error>> {
    auto asking = identity::session_account(connection, provider);
    auto account = co_await std::move(asking);
    *done = true;
    co_return account;
  };
  // The pool is taken before the task is spawned; otherwise the lookup could finish first and the
  // check below would fail.
  dovek_testing::HeldPool held(rt_);
  auto task = dovek_async::spawn(rt_.executor(), finding(connection_, local, &found));
  // Turning the loop gives a lookup made there every chance to finish, so an unset flag means the
  // work is waiting for the pool.
  EXPECT_FALSE(dovek_testing::done_after_turns(rt_.loop(0), found)) << "found on the loop";
  // Must come before `wait`, which would otherwise block for good on a job that cannot start.
  held.release();
  EXPECT_EQ(task.wait().value(), "iss\nuser");
}

// `want` is the account when `code` is 0 and the error message otherwise.
TEST_F(IdentityTest, ListingAccount) {
  const struct {
    const char* name;
    bool local_provider;
    std::optional<std::string> signed_in;
    bool interactive;
    int code;
    std::string want;
  } cases[] = {
      {"signed in", false, "iss\nu", false, 0, "iss\nu"},
      {"keyless provider, interactive", true, {}, true, 0, "local:local"},
      {"keyless provider, not interactive", true, {}, false, 6, kSignIn},
      {"provider with a key, nobody signed in", false, {}, true, 6, kSignIn},
  };
  for (const auto& c : cases) {
    Config file = with_local_provider();
    // Rows without this keep the default provider, which needs a key, although "local" is still
    // defined in the file.
    if (c.local_provider) file.default_model_provider = "local";
    // Saved again for each row, because `listing_account` reads the file itself once it finds
    // nobody signed in.
    save(file);
    connection_.credentials_.signed_in = c.signed_in;
    connection_.interactive_ = c.interactive;
    auto got = identity::listing_account(connection_);
    if (c.code == 0) {
      EXPECT_EQ(got.value(), c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(static_cast<int>(got.error().code), c.code) << c.name;
      EXPECT_EQ(got.error().message, c.want) << c.name;
    }
  }
  // Selects a name that has no definition. The login must be absent, since a signed-in account
  // would be returned before the provider is looked at.
  Config broken;
  broken.default_model_provider = "missing";
  save(broken);
  connection_.credentials_.signed_in.reset();
  auto got = identity::listing_account(connection_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, v1::ErrorCode::Internal);
  // The expected text is taken from the configuration's own error, so the test follows its
  // wording.
  EXPECT_EQ(got.error().message, broken.resolve_model_provider("missing").error().to_string());
}

TEST_F(IdentityTest, LoadSessionConfigUsesTheSessionsProvider) {
  save(with_local_provider());
  connection_.credentials_.account = "iss\nu";
  // With neither name given, the saved file decides; it selects no provider, so the default
  // "velmora" is used with the credential's account.
  auto configured = run(identity::load_session_config(connection_, std::nullopt, std::nullopt));
  ASSERT_TRUE(configured) << configured.error().message;
  EXPECT_EQ(configured->provider.id, "velmora");
  EXPECT_EQ(configured->account, "iss\nu");

  // The session's own names win over the file's defaults, and the switch to a keyless provider
  // changes the account to the local one.
  auto saved = run(identity::load_session_config(connection_, "local", "llama"));
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->provider.kind, ModelProviderKind::Ollama);
  EXPECT_EQ(saved->config.default_model, "llama");
  EXPECT_EQ(saved->account, "local:local");

  // The first run above already asked for a credential, so the count is compared with this value
  // and not with 0.
  int asked = connection_.credentials_.asked;
  auto unknown = run(identity::load_session_config(connection_, "gone", std::nullopt));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, v1::ErrorCode::Internal);
  EXPECT_EQ(unknown.error().message, with_local_provider().resolve_model_provider("gone").error().to_string());
  EXPECT_EQ(connection_.credentials_.asked, asked) << "no account is asked for before the provider resolves";
}

// The same choice is tried before and after the file gains the provider, on one connection whose
// own copy never learns of it.
TEST_F(IdentityTest, StartChoiceOnAProviderAddedAfterTheConnection) {
  StartChoice choice = choose("local", "llama");
  // `choice` is passed as a copy, so it can be used again below.
  auto before = run(identity::apply_start_choice(connection_, rules_, choice));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().code, v1::ErrorCode::InvalidParams);
  EXPECT_EQ(before.error().message, "This machine has no model provider by that name");

  save(with_local_provider());
  auto after = run(identity::apply_start_choice(connection_, rules_, choice));
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->provider.id, "local");
  EXPECT_EQ(after->config.default_model, "llama");
  EXPECT_EQ(after->account, "local:local");
  // Being on a new provider and model is not enough to trigger a check; only an effort or a mode
  // named in the choice is.
  EXPECT_TRUE(rules_.checked.empty()) << "a choice without effort and speed skips both rules";
}

// Three runs on the same provider: the effort refused, then the mode refused, then both accepted.
TEST_F(IdentityTest, StartChoiceRulesRunEffortFirstAndTheirValuesApply) {
  save(with_local_provider());
  StartChoice choice = choose("local", "llama", Speed::Fast);
  choice.effort = std::optional<ReasoningEffort>(ReasoningEffort::Medium);
  rules_.refuse_effort = ReasoningEffort::Medium;
  auto refused = run(identity::apply_start_choice(connection_, rules_, choice));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "m does not support reasoning effort") << "the effort is checked first";
  // A single entry shows that the mode was not checked after the effort was refused. It also shows
  // that the rule received the chosen provider and model, not the configured ones.
  EXPECT_EQ(rules_.checked, std::vector<std::string>{"effort medium on local/llama as local:local"});

  rules_.checked.clear();
  // Max passes the rule, so the run goes on to Fast mode and is refused there, leaving two
  // entries.
  choice.effort = std::optional<ReasoningEffort>(ReasoningEffort::Max);
  auto speed = run(identity::apply_start_choice(connection_, rules_, choice));
  ASSERT_FALSE(speed);
  EXPECT_EQ(speed.error().message, "Fast mode is unavailable for m");
  EXPECT_EQ(rules_.checked.size(), 2u);

  choice.serving_mode = Speed::Standard;
  auto ok = run(identity::apply_start_choice(connection_, rules_, choice));
  ASSERT_TRUE(ok) << ok.error().message;
  // Max was requested and the rule returned High, so High must be in the result.
  EXPECT_EQ(ok->config.reasoning_effort, ReasoningEffort(ReasoningEffort::High)) << "the rule's answer is applied";
  EXPECT_EQ(ok->config.service_tier, Speed(Speed::Standard));
}

}  // namespace

}  // namespace dovek_app_server::api
