/*
 * Turns the loaded records of a session into messages in three passes. The first searches
 * backwards for the last compaction, the second chooses from the newest image back which images
 * fit the budgets, and the third walks forward and builds the messages. Files are read in the
 * third pass alone, so an image the budget leaves out costs no read. Every image record yields an
 * item, either its pixels or a note in their place, so the model can tell that something was
 * there.
 */
#include "dovek-core/session/transcript/history.h"

#include <set>
#include <utility>

#include "dovek-core/agent_message_text.h"
#include "dovek-core/session/budget/image_retention.h"
#include "dovek-core/session/turns/attachment.h"
#include "dovek-core/session/turns/input.h"
#include "dovek-core/session/turns/root_message.h"
#include "dovek-core/user_shell.h"
#include "formats/base64.h"
#include "log/log.h"
#include "session-store/attachment.h"
#include "session-store/image.h"

namespace dovek_core::session::history {

namespace msg = mirel_core::completion::message;
using dovek_session_store::format::ItemKind;
using dovek_session_store::format::PersistedImage;
using dovek_session_store::format::SessionItem;

namespace {

constexpr std::string_view kLogTarget = "dovek_core::session::history";

// Accepts exactly 64 hex digits in either case. The digest becomes part of a file name shown to
// the model, so other text from a record must not pass: "not-a-digest" has 12 characters and fails
// on length.
bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The pointer refers into the item and is valid as long as the item is. restore dereferences it
// unchecked for the user, tool result and compaction kinds, so these must keep returning a list
// here; a further kind with attachments has to be added in both places.
const std::vector<PersistedImage>* attachments_of(const SessionItem& item) {
  if (const auto* u = item.get_if<ItemKind::User>()) return &u->images;
  if (const auto* t = item.get_if<ItemKind::ToolResult>()) return &t->images;
  if (const auto* c = item.get_if<ItemKind::Compaction>()) return &c->evidence.attachments;
  return nullptr;
}

// The snapshot is named only when the type has a known extension and the digest is well formed;
// otherwise the note calls the original unavailable. The disk is not consulted.
std::string omitted_note(const PersistedImage& image) {
  auto ext = image_retention::snapshot_extension(image.mime);
  if (ext && is_hex64(image.sha256)) {
    return image_retention::pixel_note(
        image_retention::local_snapshot_sentence(image.sha256 + "." + std::string(*ext)));
  }
  return image_retention::pixel_note(image_retention::kOriginalUnavailable);
}

// The item of one attachment, or none for a document where only text and images may stand.
std::optional<msg::UserContent> attachment_item(const std::filesystem::path& transcript, const PersistedImage& a,
                                                bool kept, bool documents_allowed) {
  bool is_image = dovek_session_store::attachment::is_image_mime(a.mime);
  // A null result drops the document without a note. Images pass this check, so they always give
  // an item.
  if (!is_image && !documents_allowed) return std::nullopt;
  // Tested for images alone: documents have no budget and arrive with kept false, so without
  // is_image they would all be turned into notes. It has to come before the read to save that
  // read.
  if (is_image && !kept) return msg::Text{omitted_note(a)};
  // The limits are 25 MiB for an image and 50 MiB for a document. A file that is missing or
  // rejected ends up in the branch below, as a warning in the log and a fixed note for the model.
  auto bytes = dovek_session_store::image::read_image(transcript, a,
                                                      is_image ? kImageSidecarReadLimit : kDocumentSidecarReadLimit);
  if (!bytes) {
    std::string path = a.path.string();
    std::string error = bytes.error().message();
    dovek_log::warn(kLogTarget, "unavailable attachment sidecar", {{"image.path", path}, {"error", error}});
    return msg::Text{std::string(kAttachmentUnavailable)};
  }
  std::string data = dovek_formats::base64::encode(*bytes);
  if (is_image)
    return msg::Image{std::move(data), msg::DataFormat::Base64, msg::image_media_type_from_mime(a.mime), a.detail};
  return attachment::document_user_content(a.mime, data, a.name.value_or("document"));
}

// Puts reasoning first, then text, then tool calls. Empty text is left out when there is other
// content, so a reply that just calls tools has no blank text item.
msg::Message assistant_message(const dovek_session_store::format::AssistantItem& a) {
  msg::AssistantMessage out;
  for (const auto& r : a.reasoning) out.content.emplace_back(r);
  if (!a.text.empty()) out.content.emplace_back(msg::Text{a.text});
  for (const auto& call : a.tool_calls) {
    out.content.emplace_back(msg::ToolCall{call.call_id, msg::ToolFunction{call.name, call.arguments}});
  }
  // A message never goes out with an empty content list; strip_reasoning keeps the same rule.
  if (out.content.empty()) out.content.emplace_back(msg::Text{});
  return msg::Message{std::move(out)};
}

}  // namespace

// Must list the same kinds that add a message in restore, or counts made with it drift from the
// real history. A new kind falls to default and counts as no message until it is added here.
// ModelChanged edits earlier messages but adds none, so it is absent.
bool is_message_kind(ItemKind kind) {
  switch (kind) {
    case ItemKind::User:
    case ItemKind::UserShell:
    case ItemKind::BrowserActionComplete:
    case ItemKind::Assistant:
    case ItemKind::ToolResult:
    case ItemKind::GoalTurn:
    case ItemKind::AutomationTurn:
    case ItemKind::TaskNotification:
    case ItemKind::AgentMessageTurn:
    case ItemKind::RootMessageTurn:
    case ItemKind::Compaction:
      return true;
    default:
      return false;
  }
}

void strip_reasoning(std::vector<msg::Message>& history) {
  for (auto& m : history) {
    auto* a = m.assistant();
    if (!a) continue;
    std::erase_if(a->content, [](const msg::AssistantContent& c) { return std::holds_alternative<msg::Reasoning>(c); });
    // The emptied message stays in place, so the number and order of messages do not change.
    if (a->content.empty()) a->content.emplace_back(msg::Text{});
  }
}

std::vector<msg::Message> restore(const dovek_session_store::reader::LoadedSession& loaded) {
  std::vector<msg::Message> history;
  // External sessions give an empty history here; ChatSession::resume refuses them with an error.
  if (loaded.external()) return history;
  const auto& items = loaded.items;
  size_t start = 0;
  // i is one past the index looked at, so the unsigned counter can stop at 0. With compactions at
  // 1 and 3 the search stops at 3; with none, start stays 0 and the whole transcript is used.
  for (size_t i = items.size(); i > 0; --i) {
    if (items[i - 1].kind() == ItemKind::Compaction) {
      start = i - 1;
      break;
    }
  }

  // Which image attachments keep their pixels, judged by recorded size before any read.
  std::set<std::pair<size_t, size_t>> kept;
  uint64_t images_left = image_retention::kImageCountBudget;
  uint64_t bytes_left = image_retention::kImageByteBudget;
  // Goes from the newest record to the oldest, and below from the last attachment to the first, so
  // the budget goes to the newest images. The compaction at start is included, as its evidence can
  // hold images.
  for (size_t i = items.size(); i > start && images_left > 0; --i) {
    const auto* attachments = attachments_of(items[i - 1]);
    if (!attachments) continue;
    for (size_t k = attachments->size(); k > 0 && images_left > 0; --k) {
      const auto& a = (*attachments)[k - 1];
      if (!dovek_session_store::attachment::is_image_mime(a.mime)) continue;
      // The first image that does not fit ends the choice for good: setting images_left to 0 stops
      // the outer loop too, and smaller, older images are not tried. The kept images are thus an
      // unbroken run of the newest. The check also keeps the subtraction below from wrapping.
      if (a.byte_size > bytes_left) {
        images_left = 0;
        break;
      }
      kept.emplace(i - 1, k - 1);
      --images_left;
      bytes_left -= a.byte_size;
    }
  }

  // Uses the same record and attachment indexes that were put into kept; both passes must number
  // them alike.
  auto items_of = [&](size_t index, bool documents_allowed, std::vector<msg::UserContent>& out) {
    const auto& attachments = *attachments_of(items[index]);
    for (size_t k = 0; k < attachments.size(); ++k) {
      if (auto item = attachment_item(loaded.path, attachments[k], kept.contains({index, k}), documents_allowed)) {
        out.push_back(std::move(*item));
      }
    }
  };
  auto user_text = [&](std::string text) { history.push_back(msg::Message::user_text(std::move(text))); };

  for (size_t i = start; i < items.size(); ++i) {
    const SessionItem& item = items[i];
    switch (item.kind()) {
      case ItemKind::User: {
        const auto& u = item.get<ItemKind::User>();
        msg::UserMessage m;
        for (const auto& a : u.agent_messages) m.content.emplace_back(msg::Text{agent_message::render(a)});
        for (const auto& s : u.skill_contexts) m.content.emplace_back(msg::Text{render_skill_context(s)});
        // Added even when empty, after agent messages and skill contexts and before attachments,
        // so the text has a fixed place.
        m.content.emplace_back(msg::Text{u.text});
        items_of(i, /*documents_allowed=*/true, m.content);
        history.push_back(msg::Message{std::move(m)});
        break;
      }
      case ItemKind::UserShell:
        user_text(user_shell::context_text(item.get<ItemKind::UserShell>()));
        break;
      case ItemKind::BrowserActionComplete:
        user_text(input::browser_action_text(item.get<ItemKind::BrowserActionComplete>()));
        break;
      case ItemKind::Assistant:
        history.push_back(assistant_message(item.get<ItemKind::Assistant>()));
        break;
      case ItemKind::ToolResult: {
        const auto& t = item.get<ItemKind::ToolResult>();
        // The shorter text made for the model wins over the stored content, so a resumed session
        // does not suddenly see the full output.
        msg::ToolResult result{t.call_id, std::nullopt, {msg::Text{t.model_content.value_or(t.content)}}};
        std::vector<msg::UserContent> media;
        items_of(i, /*documents_allowed=*/false, media);
        // A tool result takes text and images, so the items are moved over by type. Notes for
        // omitted or unreadable images arrive as text and are kept.
        for (auto& c : media) {
          if (auto* text = std::get_if<msg::Text>(&c)) result.content.emplace_back(std::move(*text));
          else if (auto* image = std::get_if<msg::Image>(&c)) result.content.emplace_back(std::move(*image));
        }
        history.push_back(msg::Message{msg::UserMessage{{std::move(result)}}});
        break;
      }
      case ItemKind::GoalTurn:
        user_text(item.get<ItemKind::GoalTurn>().text);
        break;
      case ItemKind::AutomationTurn:
        user_text(item.get<ItemKind::AutomationTurn>().text);
        break;
      case ItemKind::TaskNotification:
        user_text(item.get<ItemKind::TaskNotification>().text);
        break;
      case ItemKind::AgentMessageTurn:
        user_text(agent_message::render(item.get<ItemKind::AgentMessageTurn>().message));
        break;
      case ItemKind::RootMessageTurn:
        user_text(root_message_input(item.get<ItemKind::RootMessageTurn>()));
        break;
      case ItemKind::Compaction: {
        msg::UserMessage m;
        m.content.emplace_back(msg::Text{item.get<ItemKind::Compaction>().handoff});
        items_of(i, /*documents_allowed=*/true, m.content);
        // The handoff stands for everything before it. As the walk starts at the last compaction,
        // this case runs at most once, on the first record.
        history.clear();
        history.push_back(msg::Message{std::move(m)});
        break;
      }
      // Removes the reasoning of the replies so far; replies recorded after the change keep
      // theirs.
      case ItemKind::ModelChanged:
        strip_reasoning(history);
        break;
      // State records such as usage or the end of a turn add no message.
      default:
        break;
    }
  }
  return history;
}

}  // namespace dovek_core::session::history
