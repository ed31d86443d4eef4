/*
 * Carries out listing and messaging of root sessions over a RootAgentMessenger. Both tools start
 * from a fresh listing: one sorts it and prints it, the other resolves the target against it and
 * then sends. Results are copied into records local to this code, which fix the JSON shape, and
 * printed by `pretty`. Failures travel as text in a RootMessagingToolError, with the messenger's
 * own words kept.
 */
#include "dovek-tools/service/root_messaging/tools.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "async/awaitable.h"
#include "dovek-tools/service/root_messaging/definitions.h"
#include "dovek-tools/service/text_errors.h"
#include "formats/record.h"
#include "mirel-core/tool_adapter.h"
#include "text/ascii.h"
#include "text/text.h"
#include "text/utf8.h"

namespace dovek_tools::root_messaging {

// One live root session as the model is shown it.
struct ListedRootAgent {
  std::string session_id;
  std::string short_id;
  std::filesystem::path cwd;  // written as text; not UTF-8, it fails the listing
  std::string model;
  // Written as null when absent, so the key is there for each agent.
  std::optional<std::string> title;
  // Either "busy" or "idle"; a state other than Busy is shown as idle.
  std::string state;
};

// The messenger's receipt as the model is shown it, copied field by field.
struct ListedReceipt {
  std::string delivery_id;
  std::string recipient_session_id;
  uint64_t sequence = 0;
  bool expect_reply = false;
};

}  // namespace dovek_tools::root_messaging

// Declared ahead of `pretty`, which names Codec<T> for these types; the definitions come at the
// end, after the describe overloads.
DOVEK_DECLARE_CODEC(dovek_tools::root_messaging::ListedRootAgent);
DOVEK_DECLARE_CODEC(dovek_tools::root_messaging::ListedReceipt);

namespace dovek_tools::root_messaging {

constexpr auto describe(dovek_formats::tag_t<ListedRootAgent>) {
  using namespace dovek_formats;
  // "RootAgent" is the record's name in descriptions, not a key in the output. The fields are
  // written in the order given here.
  return record<ListedRootAgent>(
      "RootAgent", req("session_id", &ListedRootAgent::session_id), req("short_id", &ListedRootAgent::short_id),
      req("cwd", &ListedRootAgent::cwd), req("model", &ListedRootAgent::model),
      opt("title", &ListedRootAgent::title, kWriteNull), req("state", &ListedRootAgent::state));
}
constexpr auto describe(dovek_formats::tag_t<ListedReceipt>) {
  using namespace dovek_formats;
  return record<ListedReceipt>("RootMessageReceipt", req("delivery_id", &ListedReceipt::delivery_id),
                               req("recipient_session_id", &ListedReceipt::recipient_session_id),
                               req("sequence", &ListedReceipt::sequence),
                               req("expect_reply", &ListedReceipt::expect_reply));
}

}  // namespace dovek_tools::root_messaging

namespace dovek_tools::root_messaging {

namespace {

// Prints a value as indented JSON. The codec reports a value it cannot write by throwing, and this
// turns the throw into an error result, so text already written to `out` is discarded. A working
// directory holding the byte 0xff takes this path.
template <class T>
[[nodiscard]] std::expected<std::string, RootMessagingToolError> pretty(const T& value) {
  std::string out;
  try {
    dovek_formats::Writer w(out, /*pretty=*/true);
    dovek_formats::Codec<T>::write(w, value);
  } catch (const dovek_formats::WriteFailure& f) {
    return std::unexpected(RootMessagingToolError{f.message});
  }
  return out;
}

// Lists the sessions. Its argument record is empty, so `call` leaves the parameter unnamed.
struct ListRootAgentsTool {
  static constexpr std::string_view kName = "list_root_agents";
  using Args = ListRootAgentsArgs;
  using Output = std::string;
  using Error = RootMessagingToolError;

  std::shared_ptr<const RootAgentMessenger> messenger;
  mirel_core::completion::request::ToolDefinition def;

  dovek_async::Async<mirel_core::completion::request::ToolDefinition> definition(std::string) const { co_return def; }
  [[nodiscard]] dovek_async::Async<std::expected<Output, Error>> call(Args) const {
    auto listing = messenger->list_root_agents();
    auto agents = co_await std::move(listing);
    if (!agents) co_return std::unexpected(Error{std::move(agents.error())});
    // Ordering by id makes the answer independent of the order the messenger found the sessions
    // in. It has to come before the loop below, which moves the ids out.
    std::stable_sort(agents->begin(), agents->end(),
                     [](const RootAgentSummary& a, const RootAgentSummary& b) { return a.session_id < b.session_id; });
    std::vector<ListedRootAgent> out;
    out.reserve(agents->size());
    // The listing belongs to this call alone, so its strings can be moved instead of copied.
    for (auto& a : *agents)
      out.push_back(ListedRootAgent{
          .session_id = std::move(a.session_id),
          .short_id = std::move(a.short_id),
          .cwd = std::move(a.cwd),
          .model = std::move(a.model),
          .title = std::move(a.title),
          .state = a.state == dovek_session_store::root_agents::RootAgentState::Busy ? "busy" : "idle"});
    co_return pretty(out);
  }
};

// Sends one message. The checks run in a fixed order: message text, listing, target, then the
// send, and the first failure is the one reported.
struct MessageRootAgentTool {
  static constexpr std::string_view kName = "message_root_agent";
  using Args = MessageRootAgentArgs;
  using Output = std::string;
  using Error = RootMessagingToolError;

  std::shared_ptr<const RootAgentMessenger> messenger;
  // Fixed when the tool is built and passed along with each send, so a new model call needs a new
  // tool object to carry its own id.
  std::string call_id;
  mirel_core::completion::request::ToolDefinition def;

  dovek_async::Async<mirel_core::completion::request::ToolDefinition> definition(std::string) const { co_return def; }
  [[nodiscard]] dovek_async::Async<std::expected<Output, Error>> call(Args args) const {
    // Both message checks need nothing from the messenger, so a bad message is refused without a
    // listing being made.
    if (dovek_text::is_blank(args.message))
      co_return std::unexpected(Error{"message_root_agent message must not be blank"});
    // size() counts bytes, not characters: 32768 bytes pass and 32769 are refused, and a
    // three-byte character uses up three of them.
    if (args.message.size() > kMaxMessageBytes)
      co_return std::unexpected(
          Error{"message_root_agent message exceeds the " + std::to_string(kMaxMessageBytes) + " byte limit"});
    // Listed anew for each message, so the target is matched against the sessions reported now. If
    // this fails, its error is given even when the target is blank too.
    auto listing = messenger->list_root_agents();
    auto agents = co_await std::move(listing);
    if (!agents) co_return std::unexpected(Error{std::move(agents.error())});
    // The full id comes back as a string of its own, which can be moved into the send.
    auto recipient = resolve_target(*agents, args.target);
    if (!recipient) co_return std::unexpected(Error{std::move(recipient.error())});
    auto sending =
        messenger->send_root_message(std::move(*recipient), call_id, std::move(args.message), args.expect_reply);
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(Error{std::move(sent.error())});
    // Filled from the receipt and not from the arguments, so the model sees what the messenger
    // says it recorded.
    co_return pretty(ListedReceipt{.delivery_id = sent->delivery_id,
                                   .recipient_session_id = sent->recipient_session_id,
                                   .sequence = sent->sequence,
                                   .expect_reply = sent->expect_reply});
  }
};

}  // namespace

// Two passes over the listing: an exact match wins at once, and only then is the target tried as a
// prefix. Each failure has its own text, and the last two quote the folded target, not the one
// typed.
std::expected<std::string, std::string> resolve_target(const std::vector<RootAgentSummary>& agents,
                                                       std::string_view target) {
  std::string_view trimmed = dovek_text::trim_white_space(target);
  if (trimmed.empty()) return std::unexpected(std::string("message_root_agent target must not be blank"));
  // Only the target is folded, so a match relies on the session ids themselves having no ASCII
  // capitals.
  const std::string folded = dovek_text::to_ascii_lower(trimmed);
  // Done before the length check and the prefix pass, so an id shorter than eight bytes can still
  // be named in full. With ids abcdef01 and abcdef0123, the target abcdef01 means the first and is
  // not ambiguous.
  for (const auto& a : agents)
    if (a.session_id == folded) return a.session_id;
  // Measured after trimming: abcdef0 has seven bytes and is refused even if just one session
  // starts with it.
  if (folded.size() < kMinTargetPrefix)
    return std::unexpected("message_root_agent target prefix must be at least " + std::to_string(kMinTargetPrefix) +
                           " characters");
  const RootAgentSummary* found = nullptr;
  for (const auto& a : agents) {
    if (!a.session_id.starts_with(folded)) continue;
    // A second match ends the search, because a message must not go to a guessed session: abcdef01
    // fits both abcdef0123 and abcdef0124.
    if (found) return std::unexpected("message_root_agent target is ambiguous: " + folded);
    found = &a;
  }
  if (!found) return std::unexpected("message_root_agent target not found: " + folded);
  return found->session_id;
}

std::shared_ptr<const mirel_core::tool::ToolDyn> list_root_agents_tool(
    std::shared_ptr<const RootAgentMessenger> messenger, mirel_core::completion::request::ToolDefinition definition) {
  return std::make_shared<mirel_core::tool::ToolAdapter<ListRootAgentsTool>>(
      ListRootAgentsTool{std::move(messenger), std::move(definition)});
}

std::shared_ptr<const mirel_core::tool::ToolDyn> message_root_agent_tool(
    std::shared_ptr<const RootAgentMessenger> messenger, std::string call_id,
    mirel_core::completion::request::ToolDefinition definition) {
  // The messenger is shared, so it stays alive for as long as the tool does.
  return std::make_shared<mirel_core::tool::ToolAdapter<MessageRootAgentTool>>(
      MessageRootAgentTool{std::move(messenger), std::move(call_id), std::move(definition)});
}

}  // namespace dovek_tools::root_messaging

DOVEK_DEFINE_RECORD_CODEC(dovek_tools::root_messaging::ListedRootAgent);
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::root_messaging::ListedReceipt);
