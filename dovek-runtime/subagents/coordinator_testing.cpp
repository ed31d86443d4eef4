/*
 * Runs a real coordinator against scripted children, so that a test decides when each turn ends
 * and how it ends. Fixture starts the coordinator with the factory, and the factory's create()
 * hands out workers that pick their behaviour from the first word of the text they get. A worker
 * and the test meet in the per-id Child record: the test cancels its tokens to let a waiting
 * worker go on, and the worker logs its inputs there. Fixture's calls block the test thread until
 * the coordinator's coroutine has answered, while callbacks gather what was reported under the
 * fixture's own mutex.
 */
#include "dovek-runtime/subagents/coordinator_testing.h"

#include "async/race.h"
#include "async/task.h"
#include "testing/block_on.h"
#include "testing/wait_until.h"

namespace dovek_runtime::subagents::test_support {

struct FakeFactory::Child {
  // Cancellation serves as a one-way latch here: once set it stays set, so a turn that starts
  // waiting later passes straight through.
  CancelToken released;
  // What the shutdown of a worker that ran a "stuck" turn waits for.
  CancelToken unstuck;
  // Empty until create() fills it, which happens before the worker exists, so a "tell" turn can
  // dereference it unchecked.
  std::optional<CoordinatorLink> link;
  std::vector<std::string> inputs;
};

namespace {

// Without a space find() gives npos and the whole text is the word: "hold on" gives "hold", "fail"
// gives "fail".
std::string first_word(std::string_view text) { return std::string(text.substr(0, text.find(' '))); }

// Thrown where a worker or the factory breaks down with something that is no std::exception.
struct NotAnException {};

class FakeWorker : public AgentWorker {
 public:
  FakeWorker(std::shared_ptr<FakeFactory> factory, std::string id) : factory_(std::move(factory)), id_(std::move(id)) {}

  dovek_async::Async<TurnOutcome> run_turn(TurnInput input, CancelToken cancel) override {
    // Fetched before the locks below, because child() takes mu_ itself and std::mutex is not
    // recursive. Those locks end with their blocks, so none is held across a co_await.
    auto child = factory_->child(id_);
    std::string text;
    if (auto* task = std::get_if<TurnInput::Task>(&input.value)) {
      text = task->message;
      std::lock_guard lock(factory_->mu_);
      child->inputs.push_back("task: " + text);
    } else {
      const auto& m = std::get<AgentMessage>(input.value);
      text = m.message;
      std::lock_guard lock(factory_->mu_);
      child->inputs.push_back("message from " + m.from.to_string() + ": " + text);
    }
    std::string word = first_word(text);
    if (word == "hold") {
      // The order of the arguments matters: index 0 is the release and index 1 the cancellation,
      // which is what the test on `first` relies on.
      auto race = dovek_async::first_of(child->released.cancelled(), cancel.cancelled());
      size_t first = co_await std::move(race);
      if (first == 1) co_return TurnOutcome::finished(AgentState::Interrupted, std::nullopt);
      co_return TurnOutcome::finished(AgentState::Completed, "released");
    }
    if (word == "stuck") {
      // Set before the wait, so that shutdown() sees it even while the turn is still held. It is
      // not reset, so later ordinary turns leave the worker's shutdown hanging too.
      stuck_ = true;
      auto released = child->released.cancelled();
      co_await std::move(released);
      co_return TurnOutcome::finished(AgentState::Completed, "released");
    }
    if (word == "ignore") {
      // `cancel` is left out of this wait on purpose of the script: an interrupt alone does not
      // end the turn.
      auto released = child->released.cancelled();
      co_await std::move(released);
      co_return TurnOutcome::finished(AgentState::Completed, "released");
    }
    if (word == "tell") {
      // Skips the five characters of "tell " with its space, so "tell hi there" sends "hi there".
      // The fresh token keeps the turn's own cancellation away from the send.
      auto sending = child->link->send_message("/root", text.substr(5), CancelToken());
      auto sent = co_await std::move(sending);
      if (!sent) co_return TurnOutcome::failed(sent.error());
      co_return TurnOutcome::finished(AgentState::Completed, "told");
    }
    if (word == "fail") co_return TurnOutcome::failed("turn failed");
    if (word == "throw") throw NotAnException{};
    co_return TurnOutcome::finished(AgentState::Completed, "done: " + text);
  }

  dovek_async::Async<void> shutdown() override {
    // Counted before the possible wait, so cleanups() tells how many worker shutdowns have begun,
    // not how many have ended.
    ++factory_->cleanups_;
    if (!stuck_) co_return;
    auto unstuck = factory_->child(id_)->unstuck.cancelled();
    co_await std::move(unstuck);
  }

 private:
  std::shared_ptr<FakeFactory> factory_;
  std::string id_;
  // Atomic because run_turn() writes it and shutdown() reads it without a lock.
  std::atomic<bool> stuck_{false};
};

}  // namespace

// Creates the record on first use, whoever asks first. A test can therefore release an id before
// its worker exists, and that worker's first "hold" turn then completes at once.
std::shared_ptr<FakeFactory::Child> FakeFactory::child(const std::string& id) {
  std::lock_guard lock(mu_);
  auto& c = children_[id];
  if (!c) c = std::make_shared<Child>();
  return c;
}

// child() has given up mu_ by the time cancel() runs, so a worker woken by it can lock mu_ again.
void FakeFactory::release(const std::string& id) { child(id)->released.cancel(); }

void FakeFactory::unstick(const std::string& id) { child(id)->unstuck.cancel(); }

std::vector<std::string> FakeFactory::inputs(const std::string& id) const {
  std::lock_guard lock(mu_);
  // Uses find() rather than child(), so asking about an unknown id yields an empty list and adds
  // no record.
  auto it = children_.find(id);
  return it == children_.end() ? std::vector<std::string>{} : it->second->inputs;
}

// The text stays in force for every later shutdown until it is replaced; nullopt makes them
// succeed again.
void FakeFactory::fail_shutdown(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  shutdown_error_ = std::move(text);
}

dovek_async::Async<std::expected<std::filesystem::path, std::string>> FakeFactory::canonical_workdir(
    RootContext context, SpawnAgentArgs request) {
  if (first_word(request.message) == "throwprepare") throw NotAnException{};
  // Path joining: "sub" under "/work/space" gives "/work/space/sub", while an absolute workdir
  // replaces the workspace altogether. Nothing is looked up on disk.
  if (request.workdir) co_return context.workspace / *request.workdir;
  co_return context.workspace;
}

dovek_async::Async<std::expected<std::unique_ptr<AgentWorker>, std::string>> FakeFactory::create(ChildSpec spec) {
  std::string word = first_word(spec.request.message);
  if (word == "nocreate") co_return std::unexpected(std::string("no worker"));
  if (word == "throwcreate") throw NotAnException{};
  if (word == "slowcreate") {
    // Nothing cancels this local token, so the creation does not finish by itself; it ends only
    // when it is abandoned from outside.
    CancelToken never;
    auto forever = never.cancelled();
    co_await std::move(forever);
  }
  child(spec.id.str())->link = spec.runtime;
  // shared_from_this() needs the factory to be owned by a shared_ptr, as Fixture does. Each worker
  // thus keeps the factory and its records alive.
  co_return std::make_unique<FakeWorker>(shared_from_this(), spec.id.str());
}

dovek_async::Async<std::expected<void, std::string>> FakeFactory::shutdown() {
  ++shutdowns_;
  std::lock_guard lock(mu_);
  if (shutdown_error_) co_return std::unexpected(*shutdown_error_);
  co_return std::expected<void, std::string>{};
}

// Two contexts built here differ only in their session id.
RootContext Fixture::root(std::string session_id) {
  RootContext c;
  c.session_id = std::move(session_id);
  c.account_id = "account-1";
  c.model_provider = "velmora";
  c.model = "root-model";
  c.workspace = "/work/space";
  c.credential_identity.fill(7);
  return c;
}

// The callbacks hold a bare `this`, so the coordinator must have stopped before the fixture's
// members go; the destructor sees to that.
Fixture::Fixture(RootContext context) {
  CoordinatorCallbacks callbacks{
      .on_snapshot =
          [this](const AgentSnapshot& s) {
            std::lock_guard lock(mu_);
            told_.push_back(s);
          },
      .on_cleared = [this] { ++cleared_; },
      .root_message_sink =
          [this](const std::optional<AgentMessage>& m, size_t waiting) {
            std::lock_guard lock(mu_);
            root_told_.emplace_back(m, waiting);
          },
  };
  link.emplace(start_coordinator(rt.executor(), std::move(context), factory, std::move(callbacks)));
}

Fixture::~Fixture() {
  // Whatever a test left running ends with the coordinator.
  auto l = *link;
  // The link is a parameter and not a capture, because a coroutine's frame keeps its own copy of
  // parameters while captures stay in the lambda object. The shutdown's result is dropped so that
  // join() is awaited even after an error.
  block([](CoordinatorLink l) -> dovek_async::Async<void> {
    auto stopping = l.shutdown();
    (void)co_await std::move(stopping);
    auto joining = l.join();
    co_await std::move(joining);
  }(l));
}

void Fixture::block(dovek_async::Async<void> op) { dovek_async::block_on(rt.executor(), std::move(op)); }

std::expected<AgentSnapshot, std::string> Fixture::spawn(std::string message, std::optional<std::string> task_name,
                                                         CancelToken cancel) {
  SpawnAgentArgs args;
  args.message = std::move(message);
  args.task_name = std::move(task_name);
  return dovek_testing::block_on_value(rt.executor(), link->spawn(std::move(args), std::move(cancel)));
}

std::expected<std::vector<AgentSnapshot>, std::string> Fixture::list(std::optional<std::vector<std::string>> targets) {
  return dovek_testing::block_on_value(rt.executor(), link->list(std::move(targets)));
}

std::expected<AgentMessage, std::string> Fixture::send(std::string target, std::string message,
                                                       std::optional<CoordinatorLink> from) {
  // Passing a child's link makes the message come from that child instead of the root.
  auto l = from ? *from : *link;
  return dovek_testing::block_on_value(rt.executor(), l.send_message(std::move(target), std::move(message), {}));
}

std::expected<AgentSnapshot, std::string> Fixture::followup(std::string target, std::string message) {
  return dovek_testing::block_on_value(rt.executor(), link->followup_task(std::move(target), std::move(message), {}));
}

std::expected<AgentSnapshot, std::string> Fixture::interrupt(std::string target) {
  return dovek_testing::block_on_value(rt.executor(), link->interrupt(std::move(target), {}));
}

std::expected<AgentWaitResult, std::string> Fixture::wait(std::vector<std::string> targets,
                                                          std::chrono::milliseconds timeout, CancelToken cancel,
                                                          std::optional<CoordinatorLink> from) {
  auto l = from ? *from : *link;
  return dovek_testing::block_on_value(rt.executor(), l.wait(std::move(targets), timeout, std::move(cancel)));
}

std::expected<WaitState, std::string> Fixture::wait_state(std::vector<std::string> targets) {
  return dovek_testing::block_on_value(rt.executor(), link->wait_state(std::move(targets)));
}

std::expected<std::vector<AgentMessage>, root_sync::RootSyncError> Fixture::sync_root(RootContext context, bool claim) {
  return dovek_testing::block_on_value(rt.executor(), link->sync_root(std::move(context), claim));
}

std::expected<void, root_sync::RootSyncError> Fixture::finish_root_messages(std::vector<uint64_t> sequences,
                                                                            bool requeue) {
  return dovek_testing::block_on_value(rt.executor(), link->finish_root_messages(std::move(sequences), requeue));
}

std::expected<void, root_sync::RootSyncError> Fixture::suspend() {
  return dovek_testing::block_on_value(rt.executor(), link->suspend());
}

std::expected<void, std::string> Fixture::shutdown() {
  return dovek_testing::block_on_value(rt.executor(), link->shutdown());
}

// Polls list() and treats a failed listing as "not yet". A state that the child leaves again
// between two polls can be missed, so wait for one that lasts, such as that of a held or finished
// turn.
std::optional<AgentSnapshot> Fixture::await_state(const std::string& id, AgentState state) {
  std::optional<AgentSnapshot> found;
  bool ok = dovek_testing::wait_until([&] {
    auto all = list();
    if (!all) return false;
    for (const auto& s : *all) {
      if (s.agent_id == id && s.state == state) {
        found = s;
        return true;
      }
    }
    return false;
  });
  if (!ok) return std::nullopt;
  return found;
}

// Returns a copy taken under the lock, so callbacks that arrive later do not change what the test
// is looking at.
std::vector<AgentSnapshot> Fixture::snapshots_told() const {
  std::lock_guard lock(mu_);
  return told_;
}

std::vector<std::pair<std::optional<AgentMessage>, size_t>> Fixture::root_messages_told() const {
  std::lock_guard lock(mu_);
  return root_told_;
}

}  // namespace dovek_runtime::subagents::test_support
