// A child's credentials and the context a root hands its children.
#include "dovek-runtime/subagents/runner.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "async/awaitable.h"
#include "async/loop.h"
#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-runtime/runtime_testing.h"
#include "formats/uuid.h"
#include "log/log.h"
#include "memory/recall.h"
#include "memory/runtime.h"
#include "testing/fake_gateway.h"
#include "testing/held_pool.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace dovek_runtime::subagents::runner {
namespace {

using credentials::AccessCredential;

// Answers its script in order; the first request whose stale token is `hold_for` waits until released.
class Provider final : public credentials::CredentialProvider {
 public:
  dovek_async::Async<std::expected<AccessCredential, Error>> credential(
      std::optional<std::string> stale) const override {
    bool hold = false;
    {
      std::lock_guard lock(mu);
      asked.push_back(stale);
      hold = stale && stale == hold_for;
      if (hold) hold_for.reset();
    }
    if (hold) co_await gate.cancelled();
    std::lock_guard lock(mu);
    auto next = script.front();
    script.pop_front();
    co_return AccessCredential{.token = next.first, .account = next.second, .expires_at = std::nullopt};
  }
  dovek_async::Async<std::expected<void, Error>> drain() const override { co_return std::expected<void, Error>{}; }
  std::optional<std::string> signed_in_account() const override { return "acct"; }

  mutable std::mutex mu;
  mutable std::deque<std::pair<std::string, std::string>> script;
  mutable std::vector<std::optional<std::string>> asked;
  mutable std::optional<std::string> hold_for;
  CancelToken gate;
};

class Credentials : public ::testing::Test {
 protected:
  template <class T>
  T run(dovek_async::Async<T> op) {
    return dovek_async::spawn(rt.executor(), std::move(op)).wait();
  }
  dovek_async::Runtime rt{2};
  std::shared_ptr<Provider> inner = std::make_shared<Provider>();
  ChildCredentials child{inner};
};

TEST_F(Credentials, PassTheRootsTokenOnAndReportNoAccountOfTheirOwn) {
  inner->script = {{"T1", "acct"}, {"T2", "acct"}, {"  ", "acct"}};
  EXPECT_EQ(run(child.credential(std::nullopt))->token, "T1");
  EXPECT_EQ(run(child.credential("T1"))->token, "T2");
  EXPECT_EQ(inner->asked, (std::vector<std::optional<std::string>>{std::nullopt, "T1"}));
  EXPECT_EQ(run(child.credential(std::nullopt)).error().to_string(),
            "stored login has no stable account identity; sign in again");
  EXPECT_EQ(child.signed_in_account(), std::nullopt);
}

// While one caller of the child refreshes token T, another that is handed T refreshes as well.
TEST_F(Credentials, ACallerHandedTheTokenBeingRefreshedAsksAgain) {
  inner->hold_for = "T";
  inner->script = {{"T", "acct"}, {"T2", "acct"}, {"T3", "acct"}};
  auto refreshing = dovek_async::spawn(rt.executor(), child.credential("T"));
  while (true) {
    std::lock_guard lock(inner->mu);
    if (!inner->asked.empty()) break;
  }
  auto second = run(child.credential(std::nullopt));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->token, "T2");  // T, then a refresh of T
  inner->gate.cancel();
  EXPECT_EQ(refreshing.wait()->token, "T3");
  EXPECT_EQ(inner->asked, (std::vector<std::optional<std::string>>{
                              "T",
                              std::nullopt,
                              "T",
                          }));
}

TEST_F(Credentials, AuthenticationOnAnotherAccountIsAStartupFailure) {
  dovek_log::Capture capture;
  inner->script = {{"T1", "other"}};
  auto got = run(authenticate(inner, "acct", std::nullopt, "authentication"));
  EXPECT_EQ(got.error(), "child agent authentication failed; see logs for details");
  // The cause and the step it failed in stay in the log.
  std::vector<std::vector<std::pair<std::string, std::string>>> logged;
  for (const auto& e : capture.events())
    if (e.message == "child agent startup failed") logged.push_back(e.fields);
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"error", "stored login changed accounts; start a new session"}, {"stage", "authentication"}};
  EXPECT_EQ(logged, decltype(logged){fields});
}

TEST(RootContext, NeedsASavedSessionWithAnAccount) {
  dovek_testing::TempDir home;
  auto paths = dovek_config::paths::Paths::from_root(home.path() / ".velmora").value();
  auto session = dovek_core::session::ChatSession::create(dovek_config::Config::default_config(), "tok").value();
  EXPECT_EQ(root_context(session, "/w").error().to_string(), "session is not saved");
  session.writer =
      dovek_session_store::writer::SessionWriter::create_for_model_target(paths, "velmora", "m1", home.path()).value();
  EXPECT_EQ(root_context(session, "/w").error().to_string(),
            "stored login has no stable account identity; sign in again");
  session.account_id = "acct";
  session.plan_mode = true;
  auto root = root_context(session, "/w");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->session_id, session.writer->session_id());
  EXPECT_EQ(root->account_id, "acct");
  EXPECT_EQ(root->workspace, "/w");
  EXPECT_EQ(root->credential_identity, session.credential_identity());
  EXPECT_TRUE(root->plan_mode);
  EXPECT_EQ(root->reasoning_effort, session.effort ? static_cast<uint8_t>(*session.effort) : 255);
}

TEST(DelegatedTask, NamesTheTaskTheBoundaryAndTheChildsAddress) {
  EXPECT_EQ(delegated_task_prompt("count\nfiles", "/w", "/w/sub", "agent_1"),
            "Delegated task:\ncount\nfiles\n\nTrusted workspace boundary:\n- Root workspace: /w\n- Child workdir: "
            "/w/sub\n- Keep work scoped to the root workspace.\n- This process has the user's OS-level file and "
            "service access.\n\nLocal agent communication:\n- Your address is /root/agent_1.\n- The parent address "
            "is /root.\n- You may use send_message, wait_agent, and list_agents to communicate.\n- You cannot "
            "spawn, restart, or interrupt agents.\n- send_message is asynchronous; use wait_agent when you need a "
            "response before finishing.");
}

// Folder names that are not UTF-8 are shown as U+FFFD: the prompt is a message of the model
// request and a line of the child's transcript, both JSON.
TEST(DelegatedTask, NamesFoldersThatAreNotUtf8AsText) {
  const std::string prompt = delegated_task_prompt("look", "/w\xff", "/w\xff/caf\xe9", "agent_1");
  EXPECT_TRUE(dovek_text::is_valid_utf8(prompt));
  EXPECT_NE(prompt.find("\n- Root workspace: /w\uFFFD\n- Child workdir: /w\uFFFD/caf\uFFFD\n"), std::string::npos)
      << prompt;
}

TEST(ChildMemory, RecallsAloneAtTheChildsFolderWhateverTheRootMayDo) {
  dovek_testing::TempDir home;
  auto paths = dovek_config::paths::Paths::from_root(home.path() / ".velmora").value();
  auto root = dovek_memory::runtime::MemoryRuntime::new_with_policy(
      {.use_memories = true, .generate_memories = true, .explicit_writes = true}, paths, home.path());
  auto child = child_memory(paths, home.path() / "sub");
  EXPECT_TRUE(child->use_memories());
  EXPECT_FALSE(child->generate_memories());
  EXPECT_FALSE(child->explicit_writes());
  EXPECT_EQ(child->workspace(), home.path() / "sub");
  // Its switches are its own: the root turning memory off leaves the running child as it was.
  root->set_use_memories(false);
  EXPECT_TRUE(child->use_memories());
}

// Opens and creations in one folder, counted from an inotify watch.
class FolderWatch {
 public:
  explicit FolderWatch(const std::filesystem::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_CREATE), 0);
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  ~FolderWatch() { ::close(fd_); }
  // Whether anything was seen since the last call.
  bool seen() const {
    alignas(inotify_event) char buffer[4096];
    bool any = false;
    while (::read(fd_, buffer, sizeof buffer) > 0) any = true;
    return any;
  }

 private:
  int fd_;
};

// Hands out a token; the first time it is asked, it runs `on_first` (on the asking loop).
class FirstAskProvider final : public credentials::CredentialProvider {
 public:
  explicit FirstAskProvider(std::function<void()> on_first) : on_first_(std::move(on_first)) {}
  dovek_async::Async<std::expected<AccessCredential, Error>> credential(std::optional<std::string>) const override {
    if (!asked_.exchange(true)) on_first_();
    co_return AccessCredential{.token = "T", .account = "acct", .expires_at = std::nullopt};
  }
  dovek_async::Async<std::expected<void, Error>> drain() const override { co_return std::expected<void, Error>{}; }
  std::optional<std::string> signed_in_account() const override { return "acct"; }

 private:
  std::function<void()> on_first_;
  mutable std::atomic<bool> asked_{false};
};

// Holds a blocking pool of one thread, one job at a time: each hold begins by forgetting what the
// watches saw, so that what they see while it holds was done on a loop.
class PoolHolds {
 public:
  PoolHolds(dovek_async::Runtime& rt, std::vector<const FolderWatch*> watches)
      : rt_(rt), watches_(std::move(watches)) {}
  // Lets every hold go, and waits until each has ended: they refer to this object.
  ~PoolHolds() {
    std::lock_guard lock(mu_);
    for (auto& h : holds_) {
      if (!h.released) h.release.set_value();
      while (!h.ended) std::this_thread::yield();
    }
  }
  void hold() {
    std::lock_guard lock(mu_);
    auto& h = holds_.emplace_back();
    dovek_async::post(rt_.blocking_executor(), [this, &h, released = h.release.get_future().share()] {
      for (const auto* w : watches_) (void)w->seen();
      h.entered = true;
      released.wait();
      h.ended = true;
    });
  }
  // Waits until the latest hold has begun.
  bool entered() {
    return dovek_testing::wait_until([this] {
      std::lock_guard lock(mu_);
      return !holds_.empty() && holds_.back().entered.load();
    });
  }
  // Queues the next hold behind what the pool has been handed, and releases the latest.
  void next() {
    auto* h = latest();
    hold();
    h->released = true;
    h->release.set_value();
  }
  // Releases the latest hold.
  void end() {
    auto* h = latest();
    h->released = true;
    h->release.set_value();
  }

 private:
  struct Hold {
    std::promise<void> release;
    std::atomic<bool> entered{false};
    std::atomic<bool> ended{false};
    bool released = false;
  };
  Hold* latest() {
    std::lock_guard lock(mu_);
    return &holds_.back();
  }
  dovek_async::Runtime& rt_;
  std::vector<const FolderWatch*> watches_;
  std::mutex mu_;
  std::deque<Hold> holds_;
};

// Whether the worker was made, or the refusal.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> create_and_mark(ChatAgentWorkerFactory& factory,
                                                                                   ChildSpec spec,
                                                                                   std::atomic<bool>* done) {
  auto creating = factory.create(std::move(spec));
  auto made = co_await std::move(creating);
  *done = true;
  if (!made) co_return std::unexpected(std::move(made.error()));
  co_return std::expected<void, std::string>{};
}

// A factory's parts in these tests: nothing added to the prompt, this process's environment, an
// untrusted workspace.
FactoryParts parts_of(const dovek_config::Config& config, const dovek_config::paths::Paths& paths,
                      dovek_async::Runtime& rt, std::shared_ptr<const credentials::CredentialProvider> credentials,
                      std::shared_ptr<dovek_memory::runtime::MemoryRuntime> memory, ToolBuilder tools = {}) {
  return {.config = config,
          .paths = paths,
          .extra_instructions = std::nullopt,
          .credentials = std::move(credentials),
          .memory = std::move(memory),
          .tools = std::move(tools),
          .unattended = false,
          .runtime = &rt,
          .environment = std::make_shared<const dovek_env::Environment>(dovek_env::Environment::capture()),
          .workspace_trusted = false};
}

RootContext root_in(const dovek_config::Config& config, const std::filesystem::path& workspace) {
  return {.session_id = dovek_formats::Uuid::v4()->to_string(),
          .account_id = "acct",
          .model_provider = "velmora",
          .model = config.default_model,
          .workspace = workspace};
}

// A child's memory block is rendered on the blocking pool: while the pool is held, hop after hop,
// the factory's loop reads nothing of the memories nor under the state root.
TEST(ChatAgentWorkerFactory, RendersTheChildsMemoryBlockOffTheLoop) {
  dovek_testing::TempDir home;
  auto paths = dovek_config::paths::Paths::from_root(home.path() / ".velmora").value();
  std::filesystem::create_directories(home.path() / "ws");
  auto memory =
      dovek_memory::runtime::MemoryRuntime::new_with_policy({.use_memories = true}, paths, home.path() / "ws");
  (void)dovek_memory::recall::render_memory_context(memory->store());
  std::filesystem::create_directories(paths.memories_dir());
  const FolderWatch memories(paths.memories_dir());
  const FolderWatch root(paths.root());

  dovek_async::Runtime rt(1, 1);
  PoolHolds holds(rt, {&memories, &root});
  const auto config = dovek_config::Config::default_config();
  ChatAgentWorkerFactory factory(
      parts_of(config, paths, rt, std::make_shared<FirstAskProvider>([&holds] { holds.hold(); }), memory));
  const RootContext context = root_in(config, home.path() / "ws");
  std::atomic<bool> done{false};
  auto creating = dovek_async::spawn(rt.executor(), create_and_mark(factory,
                                                                    {.id = AgentId::parse("agent_1").value(),
                                                                     .context = context,
                                                                     .request = {.message = "look"},
                                                                     .runtime = CoordinatorLink(nullptr, std::nullopt)},
                                                                    &done));
  for (int hop = 0; hop < 50 && !done; ++hop) {
    ASSERT_TRUE(holds.entered());
    dovek_testing::turn_loop(rt.loop(0));
    EXPECT_FALSE(memories.seen()) << "the memories were read on the loop, hop " << hop;
    EXPECT_FALSE(root.seen()) << "the state root was read on the loop, hop " << hop;
    holds.next();
  }
  EXPECT_TRUE(done);
  holds.end();
  auto made = creating.wait();
  ASSERT_TRUE(made) << made.error();
}

// The worker made, into `out`, or the refusal.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> create_into(ChatAgentWorkerFactory& factory,
                                                                               ChildSpec spec,
                                                                               std::unique_ptr<AgentWorker>& out) {
  auto creating = factory.create(std::move(spec));
  auto made = co_await std::move(creating);
  if (!made) co_return std::unexpected(std::move(made.error()));
  out = std::move(*made);
  co_return std::expected<void, std::string>{};
}

// The default configuration with `gateway` as the model gateway and room for the default model.
dovek_config::Config config_for(const dovek_testing::FakeGateway& gateway) {
  auto config = dovek_config::Config::default_config();
  config.development.api_url = gateway.base_url();
  config.model_context_windows["velmora/" + config.default_model] = 200'000;
  return config;
}

// A child agent_1 of `context` asked to look, with no coordinator.
ChildSpec looking_child(const RootContext& context) {
  return {.id = AgentId::parse("agent_1").value(),
          .context = context,
          .request = {.message = "look"},
          .runtime = CoordinatorLink(nullptr, std::nullopt)};
}

// The saved sessions' index entries of the children of `root`: each one's text.
std::vector<std::string> child_index(const dovek_config::paths::Paths& paths, const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(paths.root() / "subagents" / root))
    if (e.path().string().ends_with(".meta.json")) out.push_back(dovek_testing::read_file(e.path()));
  return out;
}

// A child's turn begins by advancing its saved transcript's recency in the sessions' index, on
// the blocking pool: while the pool is held as its second turn starts, the loop goes on and the
// index still shows the first turn; it shows the second once the pool is free.
TEST(ChatAgentWorker, AdvancesItsTranscriptsRecencyOnTheBlockingPool) {
  dovek_testing::TempDir home;
  auto paths = dovek_config::paths::Paths::from_root(home.path() / ".velmora").value();
  std::filesystem::create_directories(home.path() / "ws");
  dovek_testing::FakeGateway gateway;
  for (int i = 0; i < 2; ++i) {
    gateway.push_chat(dovek_testing::GatewayReply::sse(
        {R"({"choices":[{"delta":{"content":"seen"}}]})", R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"}));
  }
  const auto config = config_for(gateway);

  dovek_async::Runtime rt(1, 1);
  ChatAgentWorkerFactory factory(parts_of(
      config, paths, rt, std::make_shared<FirstAskProvider>([] {}), nullptr,
      [](const ChildToolContext&)
          -> std::expected<std::shared_ptr<const dovek_execution_contracts::dispatch::ToolDispatch>, std::string> {
        return std::make_shared<dovek_runtime::test_support::EchoTools>();
      }));
  const RootContext context = root_in(config, home.path() / "ws");
  std::unique_ptr<AgentWorker> worker;
  auto made = dovek_async::spawn(rt.executor(), create_into(factory, looking_child(context), worker)).wait();
  ASSERT_TRUE(made) << made.error();
  auto first = dovek_async::spawn(rt.executor(), worker->run_turn(TurnInput::task("look"), CancelToken())).wait();
  ASSERT_TRUE(std::holds_alternative<TurnOutcome::Finished>(first.value));
  const auto after_first = child_index(paths, context.session_id);
  ASSERT_EQ(after_first.size(), 1u);

  std::optional<dovek_async::TaskHandle<TurnOutcome>> second;
  {
    dovek_testing::HeldPool pool(rt);
    second.emplace(
        dovek_async::spawn(rt.loop(0).executor(), worker->run_turn(TurnInput::task("again"), CancelToken())));
    dovek_testing::turn_loop(rt.loop(0));
    EXPECT_FALSE(second->is_finished());
    EXPECT_EQ(child_index(paths, context.session_id), after_first);
  }
  auto outcome = second->wait();
  ASSERT_TRUE(std::holds_alternative<TurnOutcome::Finished>(outcome.value));
  EXPECT_NE(child_index(paths, context.session_id), after_first);
  dovek_async::spawn(rt.executor(), worker->shutdown()).wait();
}

// The thread that resolved a path under /proc/thread-self, from the path it resolved to.
// That path is "/proc/<pid>/task/<tid>/fdinfo".
std::optional<pid_t> resolving_thread(std::string_view resolved) {
  constexpr std::string_view kProc = "/proc/", kTask = "/task/", kEnd = "/fdinfo";
  if (!resolved.starts_with(kProc) || !resolved.ends_with(kEnd)) return std::nullopt;
  auto ids = resolved.substr(kProc.size(), resolved.size() - kProc.size() - kEnd.size());
  auto task = ids.find(kTask);
  if (task == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), dovek_text::is_ascii_digit);
  };
  auto tid = ids.substr(task + kTask.size());
  if (!number(ids.substr(0, task)) || !number(tid)) return std::nullopt;
  return static_cast<pid_t>(std::stol(std::string(tid)));
}

// The text after `label` on its line of `text`, JSON-escaped as the request sends it.
std::string line_after(const std::string& text, std::string_view label) {
  auto at = text.find(label);
  if (at == std::string::npos) return {};
  at += label.size();
  return text.substr(at, text.find("\\n", at) - at);
}

// A child resolves its root workspace and builds its tools on the blocking pool: a workspace
// under /proc/thread-self names the thread that resolved it, so the delegated prompt's root
// workspace names the pool's thread, as its workdir does, and never the loop's.
TEST(ChatAgentWorkerFactory, ResolvesTheRootWorkspaceAndBuildsTheToolsOffTheLoop) {
  dovek_testing::TempDir home;
  auto paths = dovek_config::paths::Paths::from_root(home.path() / ".velmora").value();
  dovek_testing::FakeGateway gateway;
  gateway.push_chat(dovek_testing::GatewayReply::sse(
      {R"({"choices":[{"delta":{"content":"seen"}}]})", R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"}));
  const auto config = config_for(gateway);

  dovek_async::Runtime rt(1, 1);
  pid_t loop = 0;
  rt.block_on([&] { loop = ::gettid(); });
  std::atomic<pid_t> built_on{0};
  ChatAgentWorkerFactory factory(parts_of(
      config, paths, rt, std::make_shared<FirstAskProvider>([] {}), nullptr,
      [&built_on](const ChildToolContext&)
          -> std::expected<std::shared_ptr<const dovek_execution_contracts::dispatch::ToolDispatch>, std::string> {
        built_on = ::gettid();
        return std::make_shared<dovek_runtime::test_support::EchoTools>();
      }));
  const RootContext context = root_in(config, "/proc/thread-self/fdinfo");
  std::unique_ptr<AgentWorker> worker;
  auto made = dovek_async::spawn(rt.executor(), create_into(factory, looking_child(context), worker)).wait();
  ASSERT_TRUE(made) << made.error();
  auto ran = dovek_async::spawn(rt.executor(), worker->run_turn(TurnInput::task("look"), CancelToken())).wait();
  ASSERT_TRUE(std::holds_alternative<TurnOutcome::Finished>(ran.value));
  dovek_async::spawn(rt.executor(), worker->shutdown()).wait();

  auto sent = gateway.requests_to("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  const std::string root = line_after(sent[0].body, "- Root workspace: ");
  const std::string workdir = line_after(sent[0].body, "- Child workdir: ");
  const auto pool = resolving_thread(workdir);
  ASSERT_TRUE(pool) << workdir;
  EXPECT_NE(*pool, loop);
  EXPECT_EQ(resolving_thread(root), pool) << root;
  EXPECT_EQ(built_on.load(), *pool);
}

}  // namespace
}  // namespace dovek_runtime::subagents::runner
