/*
 * Runs the coordinator through its link and checks what callers, children and the session get to
 * see. Each Coordinator test builds its own Fixture, whose factory makes workers that act on the
 * words of the message: "hold" keeps a turn open until release, "quick" ends it with a result, and
 * others fail, throw or ignore a cancel. Turns end on other threads, so a test waits for a state
 * with await_state or wait_until before it relies on it. The ChildResult and ChildWorkdir tests
 * call their functions directly, without a coordinator.
 */
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "dovek-runtime/subagents/coordinator/wait.h"
#include "dovek-runtime/subagents/coordinator_testing.h"
#include "dovek-runtime/subagents/result.h"
#include "testing/block_on.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"
#include "text/utf8.h"

namespace dovek_runtime::subagents {

namespace {

using dovek_runtime::subagents::AgentSnapshot;
using dovek_runtime::subagents::AgentState;
using dovek_runtime::subagents::CancelToken;
using dovek_runtime::subagents::SpawnAgentArgs;
using dovek_runtime::subagents::root_sync::RootSyncError;
using dovek_runtime::subagents::test_support::Fixture;
using namespace std::chrono_literals;

// Uses EXPECT because ASSERT needs a function returning void. After a failed spawn the test goes
// on with an empty id.
std::string spawned_id(const std::expected<AgentSnapshot, std::string>& s) {
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
  return s ? s->agent_id : std::string();
}

// Keeps the list's order, which the name tests compare. Passing *f.list() straight in is fine, as
// the temporary lives until the end of the full expression.
std::vector<std::string> names(const std::vector<AgentSnapshot>& all) {
  std::vector<std::string> out;
  for (const auto& s : all) out.push_back(s.task_name);
  return out;
}

TEST(Coordinator, AFourthActiveChildIsRefusedUntilOneFinishes) {
  Fixture f;
  auto a = f.spawn("hold a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->state, AgentState::Running);
  // The spawn answers once the child runs, and its record has gone through at least two numbered
  // steps by then.
  EXPECT_GE(a->sequence, 2u);
  EXPECT_TRUE(a->agent_id.starts_with("agent_"));
  // The prefix "agent_" is 6 characters long and 32 more follow, 38 in all.
  EXPECT_EQ(a->agent_id.size(), 6u + 32u);
  EXPECT_EQ(a->model, "root-model");
  EXPECT_EQ(a->workdir, ".");
  ASSERT_TRUE(f.spawn("hold b"));
  ASSERT_TRUE(f.spawn("hold c"));
  auto fourth = f.spawn("hold d");
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error(), "cannot start more than 3 active child agents");
  // The refused spawn left no record behind.
  EXPECT_EQ(f.list()->size(), 3u);

  // Release only lets the worker go on; the slot is known to be free once the Completed state is
  // seen.
  f.factory->release(a->agent_id);
  ASSERT_TRUE(f.await_state(a->agent_id, AgentState::Completed));
  auto again = f.spawn("quick one");
  ASSERT_TRUE(again) << again.error();
  // The refused fourth spawn did not use up its number, so the next default name is agent-4 and
  // not agent-5.
  EXPECT_EQ(again->task_name, "agent-4");
}

TEST(Coordinator, AFollowupIsRefusedWhileThreeChildrenAreActive) {
  // Both ways back from a finished child take a permit: a turn on its kept worker, and a new
  // preparation for a child whose worker was never made.
  Fixture f;
  auto done = f.spawn("quick");
  ASSERT_TRUE(done);
  auto id = done->agent_id;
  ASSERT_TRUE(f.await_state(id, AgentState::Completed));
  // The spawn reports an error and yet leaves a record, which is why the id has to be read from
  // the list, where it comes second.
  auto failed = f.spawn("nocreate x");
  ASSERT_FALSE(failed);
  auto all = f.list().value();
  ASSERT_EQ(all.size(), 2u);
  std::string failed_id = all[1].agent_id;
  EXPECT_EQ(all[1].state, AgentState::Failed);
  auto a = f.spawn("hold a"), b = f.spawn("hold b"), c = f.spawn("hold c");
  ASSERT_TRUE(a && b && c);
  // The first target takes start_followup's branch for a kept worker, the second the one that
  // prepares a new worker. Both have to stop at the missing permit.
  for (const auto& target : {id, failed_id}) {
    auto refused = f.followup(target, "quick again");
    ASSERT_FALSE(refused) << target;
    EXPECT_EQ(refused.error(), "cannot start more than 3 active child agents");
  }
  // The refusals came before the records were touched, so both children still show their old end.
  auto kept = f.list(std::vector<std::string>{id, failed_id}).value();
  EXPECT_EQ(kept[0].state, AgentState::Completed);
  EXPECT_EQ(kept[1].state, AgentState::Failed);
  f.factory->release(a->agent_id);
  ASSERT_TRUE(f.await_state(a->agent_id, AgentState::Completed));
  // The freed slot goes to the child whose creation had failed, which shows that such a record can
  // still be brought to life.
  auto restarted = f.followup(failed_id, "quick again");
  ASSERT_TRUE(restarted) << restarted.error();
  ASSERT_TRUE(f.await_state(failed_id, AgentState::Completed));
  f.factory->release(b->agent_id);
  f.factory->release(c->agent_id);
}

// Default names come from a counter that steps over names in use. With agent-1 given by hand, the
// first default is agent-2.
TEST(Coordinator, DefaultNamesSkipANameAlreadyTaken) {
  Fixture f;
  ASSERT_TRUE(f.spawn("first", "agent-1"));
  auto second = f.spawn("second");
  auto third = f.spawn("third");
  ASSERT_TRUE(second && third);
  EXPECT_EQ(second->task_name, "agent-2");
  EXPECT_EQ(third->task_name, "agent-3");
  // A hand-picked agent-9 does not move the counter: the next default is agent-4, not agent-10.
  // The list stays in order of creation, not of name.
  ASSERT_TRUE(f.spawn("fourth", "agent-9"));
  EXPECT_EQ(f.spawn("fifth")->task_name, "agent-4");
  EXPECT_EQ(names(*f.list()), (std::vector<std::string>{"agent-1", "agent-2", "agent-3", "agent-9", "agent-4"}));
}

TEST(Coordinator, SpawnRefusalsNameTheirCause) {
  Fixture f;
  struct Case {
    std::string message;
    std::optional<std::string> task_name;
    std::string error;
  };
  // The bytes c2 85 are U+0085, a control character that a test for bytes below 0x20 would miss.
  // The name of 257 letters plus a tab breaks two rules, and the length error shows that the size
  // is checked first.
  std::vector<Case> cases = {
      {"  \n ", {}, "agent message must not be blank"},
      {std::string(32769, 'x'), {}, "agent message exceeds the 32768 byte limit"},
      {"line\rbreak", {}, "agent message must not contain control characters other than tab or newline"},
      {"c1 \xc2\x85 control", {}, "agent message must not contain control characters other than tab or newline"},
      {"ok", "   ", "agent task name must not be blank"},
      {"ok", std::string(257, 'n') + "\t", "agent task name exceeds the 256 byte limit"},
      {"ok", "tab\tname", "agent task name must not contain control characters"},
  };
  for (const auto& c : cases) {
    auto r = f.spawn(c.message, c.task_name);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  CancelToken cancelled;
  // Cancelled before the spawn is sent, so the call is refused although its message is valid.
  cancelled.cancel();
  EXPECT_EQ(f.spawn("ok", {}, cancelled).error(), "agent operation cancelled");
  // None of the refusals above may leave a record.
  EXPECT_TRUE(f.list()->empty());
  // Limits are inclusive, and tabs and newlines are fine in a message.
  EXPECT_TRUE(f.spawn(std::string(32768, 'x'), std::string(256, 'n')));
  EXPECT_TRUE(f.spawn("tabs\tand\nnewlines"));
  // The next default name was not used up by the refusals.
  EXPECT_EQ(f.list()->back().task_name, "agent-1");
}

// The caller gets the factory's error, and the same text stays as the result of a Failed record,
// so the child can still be listed and followed up.
TEST(Coordinator, AFailedCreationLeavesAFinishedRecord) {
  Fixture f;
  auto r = f.spawn("nocreate please");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no worker");
  auto all = f.list();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().state, AgentState::Failed);
  EXPECT_EQ(all->front().result, "no worker");
}

// Whatever the factory or a worker throws, std::exception or not, stays in the child's task and
// ends only that child.
TEST(Coordinator, AFactoryOrWorkerThatThrowsEndsOnlyItsChild) {
  Fixture f;
  // A throw while preparing comes before there is a record, so the list stays empty. The throw
  // while creating below has the same error text but leaves a Failed record.
  auto prepared = f.spawn("throwprepare here");
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), "agent worker factory panicked");
  EXPECT_TRUE(f.list()->empty());

  auto created = f.spawn("throwcreate here");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "agent worker factory panicked");
  auto all = f.list();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().state, AgentState::Failed);
  EXPECT_EQ(all->front().result, "agent worker factory panicked");

  // Here the worker was made and the spawn succeeded, so the throw shows only later, as the
  // child's state and result.
  auto turned = f.spawn("throw here");
  ASSERT_TRUE(turned) << turned.error();
  auto failed = f.await_state(turned->agent_id, AgentState::Failed);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->result, "agent worker panicked");

  // The coordinator goes on.
  auto after = f.spawn("quick one");
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(f.await_state(after->agent_id, AgentState::Completed));
}

TEST(Coordinator, ACreationEndedByItsCallerOrAnInterruptLeavesAnInterruptedRecord) {
  Fixture f;
  CancelToken cancel;
  // Declared after the token it captures by reference, so its destructor joins the thread before
  // the token goes away.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel.cancel();
  });
  // The caller stops waiting at its token; the coordinator ends the creation on its own.
  auto given_up = f.spawn("slowcreate one", {}, cancel);
  ASSERT_FALSE(given_up);
  EXPECT_EQ(given_up.error(), "agent operation cancelled");
  // The caller's error can arrive before the coordinator has recorded the end, so the record is
  // polled for.
  EXPECT_TRUE(dovek_testing::wait_until([&] {
    auto all = f.list();
    return all && all->size() == 1 && all->front().state == AgentState::Interrupted &&
           all->front().result == "agent creation cancelled";
  }));

  // A spawn blocks until the creation ends, so it runs on another thread while this one looks for
  // the record to interrupt.
  auto spawning = std::async(std::launch::async, [&] { return f.spawn("slowcreate two"); });
  std::optional<AgentSnapshot> starting;
  ASSERT_TRUE(dovek_testing::wait_until([&] {
    auto all = f.list();
    // The first child's record is still listed, so the new one is the second and last.
    if (all && all->size() == 2) starting = all->back();
    return starting.has_value();
  }));
  EXPECT_EQ(starting->state, AgentState::Starting);
  auto interrupted = f.interrupt(starting->agent_id);
  ASSERT_TRUE(interrupted) << interrupted.error();
  EXPECT_EQ(interrupted->state, AgentState::Interrupted);
  EXPECT_EQ(interrupted->result, "agent creation cancelled");
  // One interrupt answers two callers: the interrupter gets a snapshot and the blocked spawn gets
  // the same text as its error.
  EXPECT_EQ(spawning.get().error(), "agent creation cancelled");
  // Held in a variable: a range-for over *f.list() would read a temporary destroyed before the loop.
  auto after = f.list();
  ASSERT_TRUE(after);
  for (const auto& s : *after) EXPECT_EQ(s.state, AgentState::Interrupted);
}

TEST(Coordinator, WaitsForAllUntilTheDeadlineThenForTheFirstToFinish) {
  Fixture f;
  auto a = spawned_id(f.spawn("hold a"));
  auto b = spawned_id(f.spawn("hold b"));
  auto start = std::chrono::steady_clock::now();
  // Names one child by id and the other by task name. Since neither finishes, the result is a
  // success with both still Running.
  auto timed_out = f.wait({a, "agent-2"}, 200ms);
  ASSERT_TRUE(timed_out) << timed_out.error();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  ASSERT_EQ(timed_out->snapshots.size(), 2u);
  EXPECT_EQ(timed_out->snapshots[0].state, AgentState::Running);
  EXPECT_EQ(timed_out->snapshots[1].agent_id, b);

  // The delay lets the wait below fall asleep first, so that the release has to wake it.
  std::jthread releaser([&] {
    std::this_thread::sleep_for(50ms);
    f.factory->release(b);
  });
  // The ten seconds are only an upper limit. The wait ends when the second child finishes, while
  // the first still runs and is reported as such.
  auto settled = f.wait({a, "/root/" + b}, 10s);
  ASSERT_TRUE(settled) << settled.error();
  ASSERT_EQ(settled->snapshots.size(), 2u);
  EXPECT_EQ(settled->snapshots[0].state, AgentState::Running);
  EXPECT_EQ(settled->snapshots[1].state, AgentState::Completed);
  EXPECT_EQ(settled->snapshots[1].result, "released");

  // A zero time-out answers at once; an unknown target fails at the first ask.
  EXPECT_TRUE(f.wait({a}, 0ms));
  EXPECT_EQ(f.wait({"nobody"}, 1s).error(), "unknown agent target `nobody`; available IDs: " + a + ", " + b);
}

TEST(Coordinator, TheRootsWaitTakesAChildsMessage) {
  Fixture f;
  auto child = spawned_id(f.spawn("tell hello parent"));
  // The target "/root" stands for the caller's own mailbox, so it brings messages and adds no
  // snapshot.
  auto got = f.wait({"/root"}, 5s);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->snapshots.empty());
  ASSERT_EQ(got->messages.size(), 1u);
  EXPECT_EQ(got->messages[0].message, "hello parent");
  EXPECT_EQ(got->messages[0].from.to_string(), "/root/" + child);
  EXPECT_TRUE(got->messages[0].to.is_root());
  // Taken by the wait: nothing is pending any more.
  EXPECT_TRUE(f.wait_state({})->messages.empty());
  auto told = f.root_messages_told();
  // The session was told of the arrival first, and then, with no message and a count of zero, that
  // the mailbox had been emptied.
  ASSERT_GE(told.size(), 2u);
  EXPECT_EQ(told.front().first->message, "hello parent");
  EXPECT_EQ(told.back(), (std::pair<std::optional<dovek_runtime::subagents::AgentMessage>, size_t>{std::nullopt, 0}));
}

TEST(Coordinator, ACancelledWaitKeepsItsMessages) {
  Fixture f;
  // A wait cancelled with nothing for it leaves what comes later queued.
  CancelToken cancel;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel.cancel();
  });
  // With a ten second timeout and no child to send anything, only the token can end this wait.
  EXPECT_EQ(f.wait({"/root"}, 10s, cancel).error(), "wait_agent cancelled");

  // An answer that reached a wait after it gave up goes back in front of the queue.
  ASSERT_TRUE(f.spawn("tell first"));
  // The count of notices marks the stages of this test: 1 when the first message arrives, 2 when
  // the ask below takes it, 3 when the second message arrives.
  ASSERT_TRUE(dovek_testing::wait_until([&] { return f.root_messages_told().size() == 1; }));
  auto shared = f.link->shared();
  namespace co = dovek_runtime::subagents::coordinator;
  using Answer = std::expected<dovek_runtime::subagents::WaitState, std::string>;
  // The ask is sent by hand so that the test keeps the answer's end of the channel and can choose
  // when to give up on it.
  auto [reply, answer] = dovek_async::reply_channel<Answer>();
  // The lambda captures nothing and gets its values as parameters, because a coroutine's frame
  // holds its parameters but not the captures of a lambda object that may be gone.
  f.block([](std::shared_ptr<dovek_runtime::subagents::CoordinatorLink::Shared> shared,
             co::Reply<Answer> reply) -> dovek_async::Async<void> {
    co::Envelope ask{co::WaitCmd{std::nullopt, {}, std::move(reply)}};
    auto send = shared->commands.send(std::move(ask));
    co_await std::move(send);
  }(shared, std::move(reply)));
  ASSERT_TRUE(dovek_testing::wait_until([&] { return f.root_messages_told().size() == 2; }));  // taken
  ASSERT_TRUE(f.spawn("tell second"));
  ASSERT_TRUE(dovek_testing::wait_until([&] { return f.root_messages_told().size() == 3; }));
  // The answer is already in the channel, so abandon hands it over with the message inside instead
  // of losing it.
  auto late = answer.abandon();
  ASSERT_TRUE(late && *late);
  ASSERT_EQ((*late)->messages.size(), 1u);
  f.block(co::give_back(shared, std::nullopt, std::move(late)));
  auto all = f.wait({"/root"}, 1s);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->messages.size(), 2u);
  // The first message was returned after the second had been queued, and still comes out ahead of
  // it.
  EXPECT_EQ(all->messages[0].message, "first");
  EXPECT_EQ(all->messages[1].message, "second");
}

TEST(Coordinator, AFollowupRestartsAFinishedChildAndQueuesForARunningOne) {
  Fixture f;
  auto done = f.spawn("quick");
  ASSERT_TRUE(done);
  auto id = done->agent_id;
  auto finished = f.await_state(id, AgentState::Completed);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->result, "done: quick");

  auto restarted = f.followup(id, "hold on");
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_EQ(restarted->state, AgentState::Running);
  // start_followup raises the sequence once for the restart, so a reader comparing numbers sees
  // exactly one step.
  EXPECT_EQ(restarted->sequence, finished->sequence + 1);
  // The old text "done: quick" is gone as soon as the new turn starts.
  EXPECT_FALSE(restarted->result);

  // The child is running now, so this follow-up goes into its mailbox instead of starting a turn.
  auto queued = f.followup("agent-1", "next please");
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_EQ(queued->state, AgentState::Running);
  // The queued follow-up took the first message number, so this plain message gets the second.
  EXPECT_EQ(f.send(id, "hold later")->sequence, 2u);
  f.factory->release(id);
  // Each queued message gets a turn of its own, in the order sent: two tasks and two messages make
  // four inputs.
  ASSERT_TRUE(dovek_testing::wait_until([&] { return f.factory->inputs(id).size() == 4; }));
  EXPECT_EQ(f.factory->inputs(id),
            (std::vector<std::string>{"task: quick", "task: hold on", "message from /root: next please",
                                      "message from /root: hold later"}));
  // A message to a finished child asks for a follow-up.
  ASSERT_TRUE(f.await_state(id, AgentState::Completed));
  EXPECT_EQ(f.send(id, "hi").error(), "agent `" + id + "` is completed; use followup_task to continue it");
}

// The interrupt's reply is held as a waiter until the turn's end is recorded, so the snapshot it
// returns is already the final one.
TEST(Coordinator, AnInterruptAnswersOnceTheTurnIsRecorded) {
  Fixture f;
  auto id = spawned_id(f.spawn("hold forever"));
  auto interrupted = f.interrupt(id);
  ASSERT_TRUE(interrupted) << interrupted.error();
  EXPECT_EQ(interrupted->state, AgentState::Interrupted);
  EXPECT_FALSE(interrupted->result);
  // A finished child answers at once.
  auto again = f.interrupt("agent-1");
  ASSERT_TRUE(again);
  // An equal sequence shows that the second interrupt only read the record.
  EXPECT_EQ(again->sequence, interrupted->sequence);
  EXPECT_EQ(f.interrupt("missing").error(), "unknown agent target `missing`; available IDs: " + id);
}

TEST(Coordinator, ATurnThatCompletesDespiteAnInterruptEndsInterruptedAndKeepsItsQueue) {
  Fixture f;
  auto id = spawned_id(f.spawn("ignore every cancel"));
  ASSERT_TRUE(f.send(id, "hold later"));
  // The worker ignores the cancel, so the interrupt stays blocked until the release below and
  // needs a thread of its own.
  auto interrupting = std::async(std::launch::async, [&] { return f.interrupt(id); });
  // A child being interrupted may no longer send; until then its probes go to /root.
  auto child = f.link->for_child(*AgentId::parse(id));
  // Waits until the interrupt has reached the coordinator. The refusal says the child is running,
  // so it comes from the pending interrupt and not from a finished state. Without this step the
  // follow-up below could be queued instead of refused.
  ASSERT_TRUE(dovek_testing::wait_until([&] {
    auto refused = f.send("/root", "probe", child);
    return !refused && refused.error() == "agent caller `" + id + "` is running and cannot send messages";
  }));
  EXPECT_EQ(f.followup(id, "more").error(), "agent `" + id + "` is being interrupted");
  // The worker ends its turn as completed although it was asked to stop.
  f.factory->release(id);
  auto interrupted = interrupting.get();
  ASSERT_TRUE(interrupted) << interrupted.error();
  // The request to stop decides the state, while the text the worker did deliver is kept as the
  // result.
  EXPECT_EQ(interrupted->state, AgentState::Interrupted);
  EXPECT_EQ(interrupted->result, "released");
  // That no turn starts cannot be waited for, so the pause gives a wrongly started one time to
  // show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.factory->inputs(id), std::vector<std::string>{"task: ignore every cancel"});
  // The queued message waits for the next turn: a follow-up runs, then the message.
  ASSERT_TRUE(f.followup(id, "quick"));
  ASSERT_TRUE(dovek_testing::wait_until([&] { return f.factory->inputs(id).size() == 3; }));
  EXPECT_EQ(f.factory->inputs(id),
            (std::vector<std::string>{"task: ignore every cancel", "task: quick", "message from /root: hold later"}));
}

// The first queued message makes its turn fail, and that failure discards the one behind it. An
// interrupt, by contrast, keeps the queue.
TEST(Coordinator, AFailedTurnDropsQueuedMessages) {
  Fixture f;
  auto id = spawned_id(f.spawn("hold then"));
  ASSERT_TRUE(f.send(id, "fail now"));
  ASSERT_TRUE(f.send(id, "never run"));
  f.factory->release(id);
  // Two inputs mean the failing message has started its turn; only then can the state turn Failed.
  ASSERT_TRUE(dovek_testing::wait_until([&] { return f.factory->inputs(id).size() == 2; }));
  auto failed = f.await_state(id, AgentState::Failed);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->result, "turn failed");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.factory->inputs(id).size(), 2u);
}

// A worker that does not finish its clean-up after a turn is given up on: the child fails with
// the clean-up text instead of its result, and what was queued for it is gone.
TEST(Coordinator, AWorkerWhoseCleanUpHangsFailsItsChildAndDropsItsQueue) {
  Fixture f;
  auto child = f.spawn("stuck at the end");
  ASSERT_TRUE(child) << child.error();
  // Both messages are queued while the turn is still open, so they are waiting when the clean-up
  // hangs.
  ASSERT_TRUE(f.send(child->agent_id, "first"));
  ASSERT_TRUE(f.send(child->agent_id, "second"));
  f.factory->release(child->agent_id);
  auto failed = f.await_state(child->agent_id, AgentState::Failed);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->result, "agent worker cleanup timed out; queued messages were discarded");
  // No queued message started a turn; the worker is dropped, so a follow-up prepares afresh.
  EXPECT_EQ(f.factory->inputs(child->agent_id), std::vector<std::string>{"task: stuck at the end"});
  // The same id and its list of inputs go on with the new worker, so the record outlives the one
  // that was dropped.
  auto again = f.followup(child->agent_id, "go on");
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(f.await_state(child->agent_id, AgentState::Completed));
  EXPECT_EQ(f.factory->inputs(child->agent_id), (std::vector<std::string>{"task: stuck at the end", "task: go on"}));
  f.factory->unstick(child->agent_id);
}

TEST(Coordinator, TargetsResolveByIdThenByUniqueTaskName) {
  Fixture f;
  EXPECT_EQ(f.send("x", "hi").error(), "unknown agent target `x`; available IDs: (none)");
  // Two children may share a task name; the name then stops working as a target, while ids and
  // "/root/" paths still do.
  auto a = spawned_id(f.spawn("hold a", "twin"));
  auto b = spawned_id(f.spawn("hold b", "twin"));
  EXPECT_EQ(f.send("twin", "hi").error(), "ambiguous agent task name `twin`; matching IDs: " + a + ", " + b);
  EXPECT_EQ(f.send(a, "hi")->to.to_string(), "/root/" + a);
  EXPECT_EQ(f.send("/root/" + b, "hi")->to.to_string(), "/root/" + b);
  // The fixture's own link acts for the root, so to it "/root" is the sender itself.
  EXPECT_EQ(f.send("/root", "hi").error(), "agents cannot send messages to themselves");
  // Three entries for b, a, b show that a repeated target is answered twice and not merged.
  EXPECT_EQ(names(*f.list(std::vector<std::string>{b, a, b})), (std::vector<std::string>{"twin", "twin", "twin"}));
}

TEST(Coordinator, AChildsOwnLinkActsForIt) {
  Fixture f;
  auto id = spawned_id(f.spawn("hold a"));
  auto other = spawned_id(f.spawn("hold b"));
  auto agent = *dovek_runtime::subagents::AgentId::parse(id);
  auto child = f.link->for_child(agent);
  // Through the child's link the sender is the child, so its own id is refused as a target.
  EXPECT_EQ(f.send(id, "hi", child).error(), "agents cannot send messages to themselves");
  auto sent = f.send(other, "hi", child);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->from.to_string(), "/root/" + id);
  // Its wait takes its own mailbox.
  ASSERT_TRUE(f.send(id, "for you"));
  auto got = f.wait({"/root"}, 1s, {}, child);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->messages.size(), 1u);
  EXPECT_EQ(got->messages[0].message, "for you");
  // Once finished it may not send.
  f.factory->release(id);
  ASSERT_TRUE(f.await_state(id, AgentState::Completed));
  // The link itself still exists; what decides is the state of the child's record at the time of
  // the send.
  EXPECT_EQ(f.send("/root", "late", child).error(), "agent caller `" + id + "` is completed and cannot send messages");
}

// The worker is never released, so the shutdown can only end by giving up on it. The lower bound
// shows that it waited out the 5 seconds, and the upper one leaves room for a slow machine.
TEST(Coordinator, TheDrainTimerEndsAChildThatIgnoresCancellation) {
  Fixture f;
  auto id = spawned_id(f.spawn("ignore every cancel"));
  auto start = std::chrono::steady_clock::now();
  auto stopped = f.shutdown();
  auto took = std::chrono::steady_clock::now() - start;
  // Giving up on a child does not make the shutdown fail; the child is reported as Interrupted.
  EXPECT_TRUE(stopped) << stopped.error();
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 9s);
  auto told = f.snapshots_told();
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back().agent_id, id);
  EXPECT_EQ(told.back().state, AgentState::Interrupted);
  EXPECT_EQ(f.factory->shutdowns(), 1);
  EXPECT_EQ(f.list().error(), "local agent runtime is shut down");
}

// With nothing to drain, the factory is still shut down once, and later calls of both kinds get
// the shutdown error.
TEST(Coordinator, ShutdownWithoutChildrenAnswersAtOnce) {
  Fixture f;
  ASSERT_TRUE(f.shutdown());
  EXPECT_EQ(f.factory->shutdowns(), 1);
  EXPECT_EQ(f.list().error(), "local agent runtime is shut down");
  EXPECT_EQ(f.sync_root(Fixture::root("root-session"), false).error().message(), "local agent runtime is shut down");
}

TEST(Coordinator, AfterLogoutNewWorkIsRefusedUntilALogin) {
  Fixture f;
  auto a = spawned_id(f.spawn("hold a"));
  auto b = spawned_id(f.spawn("hold b"));
  ASSERT_TRUE(f.suspend());
  // A set, because the order in which the two children end is not part of the check.
  std::set<std::string> interrupted;
  for (const auto& s : f.snapshots_told()) {
    if (s.state == AgentState::Interrupted) interrupted.insert(s.agent_id);
  }
  EXPECT_EQ(interrupted, (std::set<std::string>{a, b}));
  EXPECT_TRUE(f.list()->empty());
  EXPECT_EQ(f.cleared(), 1);
  const std::string suspended = "local agent runtime is suspended until account login completes";
  // The list is empty, yet the error is not about an unknown target: the suspension is checked
  // before the target is looked up.
  EXPECT_EQ(f.send("/root/" + b, "hi").error(), suspended);
  EXPECT_EQ(f.spawn("again").error(), suspended);
  EXPECT_EQ(f.followup(b, "again").error(), suspended);

  // Syncing a root is what ends the suspension, and children spawned afterwards take their model
  // from the new root.
  auto fresh = Fixture::root("root-session");
  fresh.model = "other-model";
  ASSERT_TRUE(f.sync_root(fresh, false));
  auto back = f.spawn("after login");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->model, "other-model");
}

TEST(Coordinator, AResetWithAnotherRootSessionDrainsEveryChild) {
  Fixture f;
  auto a = spawned_id(f.spawn("hold a"));
  auto b = spawned_id(f.spawn("hold b"));
  // Leaves a message for the old root in the queue, so the claim below has something it must not
  // return.
  ASSERT_TRUE(f.send("/root", "x", f.link->for_child(*dovek_runtime::subagents::AgentId::parse(a))));
  auto claimed = f.sync_root(Fixture::root("another-session"), true);
  ASSERT_TRUE(claimed) << claimed.error().message();
  EXPECT_TRUE(claimed->empty());  // the old session's messages went with its children
  EXPECT_TRUE(f.list()->empty());
  EXPECT_EQ(f.factory->shutdowns(), 1);
  EXPECT_EQ(f.cleared(), 1);
  int interrupted = 0;
  // Each comparison adds 0 or 1, so the sum counts the Interrupted snapshots.
  for (const auto& s : f.snapshots_told()) interrupted += s.state == AgentState::Interrupted;
  EXPECT_EQ(interrupted, 2);
  EXPECT_TRUE(f.spawn("new root's child"));
}

TEST(Coordinator, TheSameRootSessionKeepsItsChildrenUnlessPlanModeSwitchesOn) {
  Fixture f;
  auto a = spawned_id(f.spawn("hold a"));
  auto update = Fixture::root("root-session");
  update.model = "newer-model";
  // The credential changes as well as the model, and with the same session id neither ends the
  // running child; only new children see the new model.
  update.credential_identity.fill(9);
  ASSERT_TRUE(f.sync_root(update, false));
  EXPECT_EQ(f.list()->size(), 1u);
  EXPECT_EQ(f.spawn("b")->model, "newer-model");
  // Now only plan mode differs from the last sync, so it alone accounts for the emptied list.
  update.plan_mode = true;
  ASSERT_TRUE(f.sync_root(update, false));
  EXPECT_TRUE(f.list()->empty());
}

// Changing the session drains the children, and the factory's failure during that drain blocks the
// whole runtime, with its text quoted in each later refusal.
TEST(Coordinator, AFailedCredentialDrainQuarantinesUntilANewCredential) {
  Fixture f;
  spawned_id(f.spawn("hold a"));
  f.factory->fail_shutdown("disk full");
  auto reset = f.sync_root(Fixture::root("another-session"), false);
  ASSERT_FALSE(reset);
  const std::string quarantined =
      "child agent runtime is quarantined after credential refresh state could not be saved: disk full; "
      "reauthenticate the parent session before using child agents";
  EXPECT_EQ(reset.error().message(), quarantined);
  EXPECT_EQ(f.spawn("b").error(), quarantined);
  // The same credential again is not enough: the sync fails with the Quarantined kind, which
  // callers can test without reading the text.
  auto same = Fixture::root("another-session");
  EXPECT_EQ(f.sync_root(same, false).error().kind(), RootSyncError::Kind::Quarantined);
  f.factory->fail_shutdown(std::nullopt);
  same.credential_identity.fill(1);
  ASSERT_TRUE(f.sync_root(same, false));
  EXPECT_TRUE(f.spawn("b"));
}

TEST(Coordinator, RootMessagesAreClaimedSettledOrPutBack) {
  Fixture f;
  auto id = spawned_id(f.spawn("hold a"));
  auto child = f.link->for_child(*dovek_runtime::subagents::AgentId::parse(id));
  auto m1 = f.send("/root", "one", child);
  auto m2 = f.send("/root", "two", child);
  ASSERT_TRUE(m1 && m2);
  // Passing true claims the queued messages for delivery. Only one claim can be open, so the
  // second attempt is refused until this one is finished.
  auto claim = f.sync_root(Fixture::root("root-session"), true);
  ASSERT_TRUE(claim);
  ASSERT_EQ(claim->size(), 2u);
  EXPECT_EQ(f.sync_root(Fixture::root("root-session"), true).error().message(),
            "root message delivery is already in progress");
  ASSERT_TRUE(f.send("/root", "three", child));
  // The claim is matched by its sequence numbers in order: the right two numbers the wrong way
  // round are refused, and the claim stays open.
  EXPECT_EQ(f.finish_root_messages({m2->sequence, m1->sequence}, false).error().message(),
            "root message delivery token does not match the active claim");
  // Finishing with true puts the claimed messages back, ahead of the one that arrived during the
  // delivery.
  ASSERT_TRUE(f.finish_root_messages({m1->sequence, m2->sequence}, true));
  auto pending = f.wait_state({});
  ASSERT_TRUE(pending);
  std::vector<std::string> texts;
  for (const auto& m : pending->messages) texts.push_back(m.message);
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(Coordinator, RootMessagesAreCappedWithThoseBeingDelivered) {
  Fixture f;
  auto id = spawned_id(f.spawn("hold a"));
  auto child = f.link->for_child(*dovek_runtime::subagents::AgentId::parse(id));
  // The claim moves these 12 out of the queue, but they still count: 12 being delivered and 20
  // queued make 32, so the next is refused. Otherwise putting them back could exceed the limit.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(f.send("/root", "m", child));
  ASSERT_TRUE(f.sync_root(Fixture::root("root-session"), true));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(f.send("/root", "m", child));
  EXPECT_EQ(f.send("/root", "m", child).error(), "/root already has the maximum of 32 queued messages");
  // A child's mailbox has its own limit of 32, untouched by what is queued for the root.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(f.send(id, "m"));
  EXPECT_EQ(f.send(id, "m").error(), "agent `" + id + "` already has the maximum of 32 queued messages");
}

// One child more than the 32 finished records that are kept. Each is awaited before the next is
// spawned, so the first is surely the oldest and is the one to go.
TEST(Coordinator, OldFinishedChildrenAreEvicted) {
  Fixture f;
  std::vector<std::string> ids;
  for (int i = 0; i < 33; ++i) {
    auto id = spawned_id(f.spawn("quick"));
    ASSERT_TRUE(f.await_state(id, AgentState::Completed));
    ids.push_back(id);
  }
  auto all = f.list();
  ASSERT_EQ(all->size(), 32u);
  EXPECT_EQ(all->front().agent_id, ids[1]);
}

TEST(ChildResult, LongTextsKeepTheirEndsAroundAMarker) {
  namespace result = dovek_runtime::subagents::result;
  // A text of exactly the limit is returned unchanged, without a marker.
  std::string exact(32768, 'a');
  EXPECT_EQ(result::bounded(exact), exact);
  std::string text;
  while (text.size() < 40000) text += "\xc3\xa9";  // two-byte characters: cuts must not split one
  auto cut = result::bounded(text);
  EXPECT_LE(cut.size(), 32768u);
  EXPECT_TRUE(dovek_text::is_valid_utf8(cut));
  auto at = cut.find("\n\n[... ");
  ASSERT_NE(at, std::string::npos);
  // The 7 skips the two newlines and "[... " in front of the number; stoul then reads digits up to
  // the next space.
  auto count = std::stoul(cut.substr(at + 7));
  // Takes the marker's length, whose closing part is 14 characters, off the cut text and adds the
  // number it states. The sum must be the original 40000, so the number counts omitted bytes, not
  // characters.
  EXPECT_EQ(cut.size() - (cut.find("omitted ...]\n\n") + 14 - at) + count, text.size());
}

// A child's folder is shown relative to the root workspace when it lies inside it, its full path
// otherwise, and always as text: a name that is not UTF-8 shows U+FFFD, as the snapshot goes to the
// model and to the session's subscribers as JSON.
TEST(Coordinator, ASnapshotShowsTheWorkdirAsTextRelativeToTheWorkspace) {
  Fixture f;  // the workspace is /work/space
  struct Case {
    std::string workdir, shown;
  };
  // The bytes e9 and ff do not form valid UTF-8 where they stand, and each is shown as one U+FFFD.
  // Both relative and absolute folders are tried with such a byte.
  const Case cases[] = {
      {"sub/dir", "sub/dir"},
      {"/elsewhere/x", "/elsewhere/x"},
      {"caf\xe9/x", "caf\uFFFD/x"},
      {"/else\xffwhere", "/else\uFFFDwhere"},
  };
  for (const auto& c : cases) {
    SpawnAgentArgs args;
    args.message = "hold";
    args.workdir = c.workdir;
    auto child = dovek_testing::block_on_value(f.rt.executor(), f.link->spawn(std::move(args), CancelToken()));
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child->workdir, c.shown) << c.workdir;
    // There are four cases and at most three active children, so each is released and awaited
    // before the next is spawned.
    f.factory->release(child->agent_id);
    auto done = f.await_state(child->agent_id, AgentState::Completed);
    ASSERT_TRUE(done) << c.workdir;
    EXPECT_EQ(done->workdir, c.shown) << c.workdir;
  }
}

TEST(ChildWorkdir, MustBeAnExistingDirectoryInsideTheWorkspace) {
  dovek_testing::TempDir tmp;
  auto ws = tmp.path() / "ws";
  // Inside the workspace there is a folder and a file in it; the folder beside the workspace
  // exists too, so its refusal below is about its place and not about being missing.
  dovek_testing::write_file(ws / "sub" / "file.txt", "x");
  dovek_testing::write_file(tmp.path() / "outside" / "f", "x");
  auto resolve = [&](std::optional<std::string> dir) {
    SpawnAgentArgs args;
    args.workdir = std::move(dir);
    return dovek_runtime::subagents::resolve_child_workdir(ws, args, std::nullopt);
  };
  // The resolved folder comes back as a real path, and the temporary directory may itself be
  // reached through a symbolic link.
  auto real = std::filesystem::canonical(ws);
  EXPECT_EQ(resolve(std::nullopt).value(), real);
  EXPECT_EQ(resolve("sub").value(), real / "sub");
  EXPECT_EQ(resolve("../outside").error(), "child workdir must be inside the root workspace");
  EXPECT_EQ(resolve("sub/file.txt").error(), "child workdir must be an existing directory");
  EXPECT_EQ(resolve("missing").error(), "child workdir must be an existing directory");
  // The length of 3 keeps the zero byte and the "b" in the string, where the literal alone would
  // end after "a". Only the start of the error is compared.
  EXPECT_TRUE(resolve(std::string("a\0b", 3)).error().starts_with("invalid child workdir: "));
}

}  // namespace

}  // namespace dovek_runtime::subagents
