/*
 * Turns harness events into one-line strings and drives a fake agent through a single turn for
 * tests. The turn driver blocks on each asynchronous step in the calling thread while a second
 * thread keeps notifying the wakeup, so event reading runs under constant spurious wakes. It
 * counts text deltas and keeps the final line, which comes from the same formatting function that
 * tests use for their tables.
 */
#include "harness/event_testing.h"

#include <atomic>
#include <string>
#include <thread>
#include <type_traits>

#include "async/channel.h"
#include "harness/transport.h"
#include "testing/block_on.h"

namespace dovek_harness::agent_testing {

namespace ev = dovek_harness::event;

// The chain is resolved at compile time for each alternative of the variant, and an alternative
// without a branch here comes out as "other". A completed tool reads, for example, "done T i sh
// [out] ok".
std::string show(const ev::Event& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ev::InputStarted>) return "input " + v.turn_id + " " + v.client_id;
        if constexpr (std::is_same_v<T, ev::UserMessageRecorded>)
          return "recorded " + v.turn_id + " " + std::to_string(v.timestamp);
        if constexpr (std::is_same_v<T, ev::AssistantMessage>)
          return "message " + v.turn_id + " " + v.item_id + " " + v.text;
        if constexpr (std::is_same_v<T, ev::ToolStarted>)
          return "tool " + v.turn_id + " " + v.item_id + " " + v.tool + " " + v.input.dump();
        if constexpr (std::is_same_v<T, ev::ToolCompleted>)
          return "done " + v.turn_id + " " + v.item_id + " " + v.tool + " [" + v.output + "] " +
                 (v.success ? "ok" : "failed");
        if constexpr (std::is_same_v<T, ev::ToolOutputDelta>)
          return "output " + v.turn_id + " " + v.item_id + " " + v.delta;
        if constexpr (std::is_same_v<T, ev::ReasoningDelta>)
          return "reasoning " + v.turn_id + " " + v.item_id + " " + v.delta;
        if constexpr (std::is_same_v<T, ev::Question>)
          return "question " + v.turn_id + " " + v.request_id.dump() + " " + v.questions.dump();
        // The brackets keep an empty turn id visible as "[]".
        if constexpr (std::is_same_v<T, ev::UnsupportedRequest>)
          return "unsupported [" + v.turn_id + "] " + v.request_id.dump();
        if constexpr (std::is_same_v<T, ev::CommandApproval>) {
          std::string d;
          // Every decision is followed by a comma, the last one too: two decisions a and b give
          // "a,b,".
          for (const auto& s : v.decisions) d += s + ",";
          return "approval " + v.turn_id + " " + v.item_id + " " + v.command + " " + v.cwd + " " + d + " " +
                 v.request_id.dump();
        }
        if constexpr (std::is_same_v<T, ev::ToolApproval>)
          return "tool approval " + v.turn_id + " " + v.tool + " " + v.cwd + " " + v.input.dump() + " " +
                 v.request_id.dump();
        if constexpr (std::is_same_v<T, ev::TextDelta>) return "text " + v.turn_id + " " + v.item_id + " " + v.delta;
        // The outcome is written as its enum number, so reordering the enum's values changes the
        // expected strings.
        if constexpr (std::is_same_v<T, ev::TurnFinished>)
          return "finished " + v.turn_id + " " + std::to_string(static_cast<int>(v.outcome));
        return "other";
      },
      e);
}

NudgedTurn go_while_nudged(dovek_async::Executor ex, const transport::Rpc& rpc, dovek_async::Wakeup& signal,
                           const std::function<dovek_async::Async<std::expected<ev::Event, Error>>()>& next) {
  std::atomic<bool> stop{false};
  // The thread captures `stop` and `signal` by reference, so both have to stay alive until the
  // join below.
  std::thread nudger([&] {
    while (!stop.load()) signal.notify();
  });
  NudgedTurn out;
  // A failed send or a failed event ends in `out.last` and falls through to the join. Returning
  // early would destroy a thread that is still joinable, which terminates the program.
  if (!dovek_testing::block_on_value(ex, rpc.send(dovek_formats::json::Object{{"type", "go"}}))) {
    out.last = "error go was not sent";
  } else {
    for (;;) {
      auto e = dovek_testing::block_on_value(ex, next());
      if (!e) {
        out.last = "error " + e.error().text();
        break;
      }
      if (std::holds_alternative<ev::TextDelta>(*e)) ++out.deltas;
      if (std::holds_alternative<ev::TurnFinished>(*e)) {
        out.last = show(*e);
        break;
      }
    }
  }
  // The flag must be set before the join, or the nudger would loop on and the join would never
  // return.
  stop = true;
  nudger.join();
  return out;
}

}  // namespace dovek_harness::agent_testing
