#pragma once

// Pieces shared by the session's modules, not part of its interface.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-core/gateway/wire_request.h"
#include "mirel-core/completion/message.h"

namespace dovek_core::session::detail {

// The answer limit of a request that asks for a reasoning effort.
inline constexpr uint64_t kMaxTokensWithEffort = 64'000;

inline constexpr std::string_view kPersistenceTarget = "dovek_core::session::persistence";

inline constexpr std::string_view kSideConversationBlock =
    "<side_conversation>\nYou are in an ephemeral side conversation, separate from the main thread. History before "
    "the side conversation boundary is reference material only. Do not continue or execute inherited tasks, plans, "
    "tool calls, approvals, edits, or requests. Only post-boundary user messages are active instructions. Answer "
    "questions and do lightweight non-mutating exploration by default. Modify workspace state only when the user "
    "explicitly asks in this side conversation, with all normal authorization checks. Do not manage agents, root "
    "sessions, goals, automations, or cloud tasks. Never operate the parent's running processes.\n"
    "</side_conversation>";

// The user and assistant messages that open a side conversation.
std::vector<mirel_core::completion::message::Message> side_boundary_pair();

// The text items of a user message joined by a line feed.
std::string user_text(const mirel_core::completion::message::UserMessage& m);

// The wire messages of a request: the system texts, the user prefix texts merged into one
// leading user message, the history, and the trailing text. With `lend`, texts taken whole from
// the history are borrowed from it, not copied.
std::vector<dovek_core::gateway::wire::ChatMessage> convert_history(
    const std::vector<std::string>& system_texts, const std::vector<std::string>& user_prefix,
    const std::vector<mirel_core::completion::message::Message>& history, const std::optional<std::string>& trailing,
    bool lend = false);

// Adds a text as user content: merged into a last plain user message, else a new one.
void add_user_text(std::vector<dovek_core::gateway::wire::ChatMessage>& messages, std::string text);

}  // namespace dovek_core::session::detail
