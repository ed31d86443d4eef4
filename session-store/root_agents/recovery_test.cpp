/*
 * Checks the classification on small transcripts put together by helper functions, asking each
 * time about delivery "d". Items stand in transcript order, so a case reads as the history a
 * receiver would have left behind.
 */
#include "session-store/root_agents/recovery.h"

#include <gtest/gtest.h>

namespace dovek_session_store::root_agents::recovery {
namespace {

using format::ItemKind;
using format::SessionItem;

SessionItem message(std::string id) {
  mailbox::RootMessageTurn t;
  t.delivery_id = std::move(id);
  return SessionItem::make<ItemKind::RootMessageTurn>(t);
}
// With `calls` the item asks for tools, with `stopped` it ended early; with neither, its text
// counts as a reply.
SessionItem reply(std::string text, std::vector<std::string> calls = {}, bool stopped = false) {
  format::AssistantItem a;
  a.text = std::move(text);
  a.stopped_early = stopped;
  for (auto& c : calls) {
    format::PersistedToolCall call;
    call.call_id = std::move(c);
    a.tool_calls.push_back(std::move(call));
  }
  return SessionItem::make<ItemKind::Assistant>(std::move(a));
}
SessionItem result(std::string call) {
  format::ToolResultItem r;
  r.call_id = std::move(call);
  return SessionItem::make<ItemKind::ToolResult>(std::move(r));
}
SessionItem user() {
  format::UserItem u;
  u.text = "hi";
  return SessionItem::make<ItemKind::User>(std::move(u));
}

// A user item or another message closes the turn of "d", so "late" and "second" are not taken as
// its reply. An early stop takes back "first", and c2 stays pending because only c1 has a result.
TEST(ClassifyTest, WhatTheTranscriptSays) {
  struct Case {
    std::vector<SessionItem> items;
    RootMessageTranscriptStatus status;
  } cases[] = {
      {{reply("x")}, NotRecorded{}},
      {{message("other"), reply("x")}, NotRecorded{}},
      {{message("d")}, Interrupted{{}, false}},
      {{message("d"), reply("answer"), SessionItem::turn_complete()}, Replied{"answer"}},
      {{message("d"), reply("", {"c1", "c2"}), result("c1")}, Interrupted{{"c2"}, true}},
      {{message("d"), SessionItem::turn_complete()}, Replied{""}},
      {{message("d"), user(), reply("late")}, Interrupted{{}, false}},
      {{message("d"), reply("", {"c1", "c1"}), result("c1")}, Interrupted{{}, true}},
      {{message("d"), reply("first"), reply("", {}, true)}, Interrupted{{}, true}},
      {{message("d"), reply("first"), message("e"), reply("second")}, Replied{"first"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(classify_root_message_transcript(cases[i].items, "d"), cases[i].status) << i;
  }
}

}  // namespace
}  // namespace dovek_session_store::root_agents::recovery
