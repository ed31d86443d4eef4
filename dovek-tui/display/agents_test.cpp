/*
 * Checks which agent messages and snapshots are let through, and how the argument of the remember
 * command divides into scope and text. The tables set accepted inputs beside near misses, and
 * accepted reports also have their copied fields compared.
 */
#include "dovek-tui/display/agents.h"

#include <gtest/gtest.h>

#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-tui/display/memory.h"

namespace dovek_tui::display {
namespace {

namespace v1 = dovek_protocol::v1;

TEST(Agents, MailboxMessagesComeOnlyFromRootAddresses) {
  // The limit of 256 bytes covers the name without "/root/", so names of 256 and 257 letters lie
  // on either side of it. A second slash counts as part of the name, where it is not allowed.
  struct Case {
    std::string from;
    bool accepted;
  } cases[] = {
      {"/root", true},
      {"/root/a", true},
      {"/root/" + std::string(256, 'n'), true},
      {"/root/build_agent-2", true},
      {"/root/", false},
      {"/root/" + std::string(257, 'n'), false},
      {"/ROOT/a", false},
      {"/root ", false},
      {"/root//a", false},
      {"/root/é", false},
      {"/root/a.b", false},
      {"", false},
  };
  for (const auto& c : cases) {
    v1::AgentMessage m;
    m.from = c.from;
    m.text = "done";
    m.sequence = 4;
    auto r = agents::message(m);
    ASSERT_EQ(r.has_value(), c.accepted) << c.from;
    if (r) {
      EXPECT_EQ(*r, (agents::Message{.from = c.from, .text = "done", .sequence = 4}));
    }
  }
}

TEST(Agents, SnapshotsNeedANameAndAKnownState) {
  // States 0 and 6 lie just outside the accepted range of 1 to 5.
  struct Case {
    std::string id;
    int32_t state;
    bool accepted;
  } cases[] = {
      {"worker-1", 1, true}, {"w", 5, true},  {"", 1, false},  {"a.b", 1, false},
      {"a b", 2, false},     {"w", 0, false}, {"w", 6, false},
  };
  for (const auto& c : cases) {
    v1::AgentSnapshot s;
    s.id = c.id;
    // The cast takes its type from the field, which lets the table hold plain numbers, including
    // ones that must be refused.
    s.state = static_cast<decltype(s.state)>(c.state);
    s.task_name = "tests";
    s.elapsed_ms = 1200;
    auto r = agents::snapshot(s);
    ASSERT_EQ(r.has_value(), c.accepted) << c.id << " " << c.state;
    if (!r) continue;
    EXPECT_EQ(r->state, c.state);
    EXPECT_EQ(r->task_name, "tests");
    EXPECT_EQ(r->elapsed_ms, 1200u);
    // No result was set, so it must stay absent and not turn into an empty string.
    EXPECT_FALSE(r->result.has_value());
  }
  v1::AgentSnapshot done;
  done.id = "w";
  done.state = static_cast<decltype(done.state)>(3);
  done.result = "all green";
  EXPECT_EQ(agents::snapshot(done)->result, "all green");
}

TEST(Memory, RememberArguments) {
  using memory::MemoryScope;
  // The scope must be a whole word in lower case: "Global" and "globally" stay in the text and the
  // default scope applies. A no-break space ends the scope word as a plain one does. Blanks around
  // the text go, but the double blank inside "use  tabs here" stays.
  struct Case {
    std::string_view args;
    bool project_default;
    MemoryScope scope;
    std::string_view text;
  } cases[] = {
      {"global", true, MemoryScope::Global, ""},
      {"project   use  tabs here ", false, MemoryScope::Project, "use  tabs here"},
      {"global\u00a0x", true, MemoryScope::Global, "x"},
      {"Global note", true, MemoryScope::Project, "Global note"},
      {"globally note", false, MemoryScope::Global, "globally note"},
      {"  prefer short names ", false, MemoryScope::Global, "prefer short names"},
      {"", true, MemoryScope::Project, ""},
      {" \t ", false, MemoryScope::Global, ""},
  };
  for (const auto& c : cases) {
    auto r = memory::parse_remember_args(c.args, c.project_default);
    EXPECT_EQ(r.scope, c.scope) << c.args;
    EXPECT_EQ(r.text, c.text) << c.args;
  }
}

}  // namespace
}  // namespace dovek_tui::display
