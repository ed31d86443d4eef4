/*
 * Checks discover_nested_instructions when it is called on a loop, once with the search completing
 * and once with a cancel arriving in the middle of it. A fake tracker holds its search at a gate,
 * so the test decides the order of events without relying on timing.
 */
#include "dovek-core/session/tools/nested_instructions.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "async/runtime.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/session_testing.h"

namespace dovek_core::session::nested_instructions {
namespace {

using dovek_execution_contracts::cancel::CancelToken;

// A tracker whose search reports the first path once `open` is set; each copy counts one more
// generation, so the test sees which tracker the session kept.
struct Gate {
  // A promise can be fulfilled only once, so each Gate serves a single search.
  std::promise<void> searching;
  std::shared_future<void> open;
};

class Tracker : public NestedProjectInstructions {
 public:
  Tracker(std::shared_ptr<Gate> gate, int generation) : gate_(std::move(gate)), generation_(generation) {}
  std::unique_ptr<NestedProjectInstructions> clone() const override {
    return std::make_unique<Tracker>(gate_, generation_ + 1);
  }
  std::expected<std::optional<std::string>, std::string> observe_paths(const std::vector<std::string>& paths) override {
    // Signalled before the wait, so a test that sees it knows the search has begun and cannot have
    // finished while the gate is shut.
    gate_->searching.set_value();
    gate_->open.wait();
    return "found " + paths.front();
  }
  int generation() const { return generation_; }

 private:
  std::shared_ptr<Gate> gate_;
  int generation_;
};

// The cast needs the session to hold a Tracker, and one must be present.
int generation_of(const ChatSession& s) { return static_cast<const Tracker&>(*s.nested_tracker).generation(); }

TEST(NestedInstructions, OnALoopTheSearchRunsOnThePoolAndItsFindingsLandInTheSession) {
  dovek_async::Runtime rt(1, 1);
  ChatSession s = test_support::default_session();
  std::promise<void> open;
  auto gate = std::make_shared<Gate>(Gate{.searching = {}, .open = open.get_future().share()});
  s.nested_tracker = std::make_unique<Tracker>(gate, 0);
  // Opened beforehand, so the search passes straight through.
  open.set_value();
  CancelToken cancel;
  rt.block_on([&] { discover_nested_instructions({"pkg/a.cpp"}, s, rt, cancel); });
  EXPECT_EQ(s.nested_instructions, "found pkg/a.cpp");
  EXPECT_EQ(s.nested_instruction_sources, std::vector<std::string>{"pkg/a.cpp"});
  // The search's copy of the copy is the session's tracker now.
  EXPECT_EQ(generation_of(s), 2);
}

TEST(NestedInstructions, ACancelDuringTheSearchGivesTheTrackerBackAndDropsTheFindings) {
  dovek_async::Runtime rt(1, 1);
  ChatSession s = test_support::default_session();
  std::promise<void> open;
  auto gate = std::make_shared<Gate>(Gate{.searching = {}, .open = open.get_future().share()});
  auto searching = gate->searching.get_future();
  s.nested_tracker = std::make_unique<Tracker>(gate, 0);
  CancelToken cancel;
  std::thread canceller([&] {
    // Cancelling only after the search has started makes sure its running phase is what gets
    // interrupted.
    searching.wait();
    cancel.cancel();
  });
  rt.block_on([&] { discover_nested_instructions({"pkg/a.cpp"}, s, rt, cancel); });
  canceller.join();
  // Opened only after the call has returned, which shows it did not wait for the search; the pool
  // thread is then released.
  open.set_value();
  EXPECT_FALSE(s.nested_instructions);
  // Zero means the original tracker came back, not one of its copies.
  EXPECT_EQ(generation_of(s), 0);
}

}  // namespace
}  // namespace dovek_core::session::nested_instructions
