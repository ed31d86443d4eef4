/*
 * Turns a session's state and history into the chat request sent to a model. A converter walks the
 * history in order and emits wire messages, holding back tool images and open call ids until the
 * tool results are complete. System texts and the user prefix go in before the history, the nested
 * instructions after it. Image limits are applied last, because they are worked out from the
 * finished request. The cache prefix repeats choices made for the request, so a change to one
 * needs the same change in the other.
 */
#include <set>

#include "dovek-core/gateway/chat.h"
#include "dovek-core/providers.h"
#include "dovek-core/session/budget/context_budget.h"
#include "dovek-core/session/budget/image_retention.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/detail.h"
#include "formats/base64.h"
#include "formats/digest.h"
#include "log/log.h"
#include "prompts/system_prompt.h"
#include "session-store/image.h"

namespace dovek_core::session {

namespace msg = mirel_core::completion::message;
namespace wire = dovek_core::gateway::wire;

namespace {

// Answers a tool call that has no result in the history, since chat APIs expect a tool message for
// every call.
constexpr std::string_view kInterruptedResult =
    "No result was recorded before interruption. The outcome is unknown. Check the current state before retrying.";
constexpr uint64_t kImageTokens = 16'384;

wire::ContentPart text_part(std::string text) { return wire::ContentPart{wire::TextPart{std::move(text)}}; }

// Base64 data becomes a data URL such as data:image/png;base64,... and data in another format is
// passed on as the URL itself. An image without a media type gives nullopt, and the callers then
// leave it out.
std::optional<wire::ContentPart> image_part(const msg::Image& image) {
  if (!image.media_type) return std::nullopt;
  std::string url;
  if (image.format == msg::DataFormat::Base64) {
    url = "data:";
    url += msg::image_media_type_mime(*image.media_type);
    url += ";base64,";
    url += image.data;
  } else {
    url = image.data;
  }
  return wire::ContentPart{wire::ImagePart{std::move(url), image.detail}};
}

// Needs base64 data and string values for both filename and mime. A document lacking one of them
// gives nullopt and is left out of the message.
std::optional<wire::ContentPart> file_part(const msg::Document& doc) {
  if (doc.format != msg::DataFormat::Base64 || !doc.additional_params) return std::nullopt;
  const auto* name = doc.additional_params->find("filename");
  const auto* mime = doc.additional_params->find("mime");
  if (!name || !mime || !name->is_string() || !mime->is_string()) return std::nullopt;
  return wire::ContentPart{wire::FilePart{name->as_string(), "data:" + mime->as_string() + ";base64," + doc.data}};
}

// Builds the wire messages of one request.
class Converter {
 public:
  // With lend set, a message made of one text points into the history instead of copying it, so
  // the history must outlive the messages and stay unchanged until their texts are owned.
  explicit Converter(bool lend = false) : lend_(lend) {}

  std::vector<wire::ChatMessage> out;

  void system(std::string text) {
    out.push_back(wire::ChatMessage{"system", std::move(text), std::nullopt, std::nullopt});
  }

  // Adds user content by the merge rule.
  void add_user(std::vector<wire::ContentPart> parts) {
    // Only a plain user message takes more content; a tool or assistant message ends the run. Text
    // meeting text is joined with a blank line, so CTX and then MEMORY become one text, while text
    // after an image starts a part of its own.
    if (!out.empty() && out.back().role == "user" && !out.back().tool_calls && !out.back().tool_call_id) {
      auto& last = out.back();
      std::vector<wire::ContentPart> list;
      if (auto* text = std::get_if<std::string>(&last.content)) list.push_back(text_part(std::move(*text)));
      else if (auto* existing = std::get_if<std::vector<wire::ContentPart>>(&last.content)) list = std::move(*existing);
      for (auto& p : parts) {
        if (auto* t = std::get_if<wire::TextPart>(&p.value)) {
          if (t->text.empty()) continue;
          if (!list.empty()) {
            if (auto* lt = std::get_if<wire::TextPart>(&list.back().value)) {
              if (!lt->text.empty()) lt->text += "\n\n";
              lt->text += t->text;
              continue;
            }
          }
        }
        list.push_back(std::move(p));
      }
      last.content = as_content(std::move(list));
      return;
    }
    std::vector<wire::ContentPart> list;
    for (auto& p : parts) {
      if (auto* t = std::get_if<wire::TextPart>(&p.value); t && t->text.empty()) continue;
      list.push_back(std::move(p));
    }
    if (list.empty()) return;
    out.push_back(wire::ChatMessage{"user", as_content(std::move(list)), std::nullopt, std::nullopt});
  }

  void close_pending() {
    // The ids come out in the set's string order, not in call order: c10 is answered before c2.
    for (const auto& id : pending_) {
      out.push_back(wire::ChatMessage{"tool", std::string(kInterruptedResult), std::nullopt, id});
    }
    pending_.clear();
    // Images wait until the open calls have their tool messages, because a user message in between
    // would part results from their calls. The exchange empties the store before add_user runs, so
    // no image is sent twice.
    if (!held_images_.empty()) add_user(std::exchange(held_images_, {}));
  }

  void user(const msg::UserMessage& m) {
    std::string text;
    bool first = true;
    std::vector<wire::ContentPart> parts;
    std::vector<wire::ChatMessage> tools;
    for (const auto& c : m.content) {
      if (const auto* t = std::get_if<msg::Text>(&c)) {
        if (!first) text += '\n';
        text += t->text;
        first = false;
      } else if (const auto* image = std::get_if<msg::Image>(&c)) {
        if (auto p = image_part(*image)) parts.push_back(std::move(*p));
      } else if (const auto* doc = std::get_if<msg::Document>(&c)) {
        if (auto p = file_part(*doc)) parts.push_back(std::move(*p));
      } else if (const auto* result = std::get_if<msg::ToolResult>(&c)) {
        // Only a result of exactly one text can be lent, as it is one unbroken piece of the
        // history. Several texts are joined with newlines into a new string, which has to be
        // owned.
        const auto* only = result->content.size() == 1 ? std::get_if<msg::Text>(&result->content.front()) : nullptr;
        if (lend_ && only) {
          tools.push_back(wire::ChatMessage{"tool", wire::LentText{only->text}, std::nullopt, result->id});
          pending_.erase(result->id);
          continue;
        }
        std::string body;
        bool first_text = true;
        for (const auto& r : result->content) {
          if (const auto* t = std::get_if<msg::Text>(&r)) {
            if (!first_text) body += '\n';
            body += t->text;
            first_text = false;
          } else if (auto p = image_part(std::get<msg::Image>(r))) {
            held_images_.push_back(std::move(*p));
          }
        }
        tools.push_back(wire::ChatMessage{"tool", std::move(body), std::nullopt, result->id});
        pending_.erase(result->id);
      }
    }
    // Tool messages go out ahead of this message's own text, whatever their order in the content,
    // so that they follow the assistant message whose calls they answer.
    for (auto& t : tools) out.push_back(std::move(t));
    // A message of results alone stops here and leaves the other calls open, since their results
    // may come in the next user message.
    if (text.empty() && parts.empty()) return;
    close_pending();
    std::vector<wire::ContentPart> content;
    if (!text.empty()) content.push_back(text_part(std::move(text)));
    for (auto& p : parts) content.push_back(std::move(p));
    add_user(std::move(content));
  }

  void assistant(const msg::AssistantMessage& m) {
    // Calls left open by an earlier assistant message are answered before this one adds its own
    // ids to pending_.
    close_pending();
    std::string text;
    bool first = true;
    std::vector<wire::ContentPart> parts;
    std::vector<wire::ToolCallWire> calls;
    const msg::Text* only_text = nullptr;
    size_t texts = 0;
    for (const auto& c : m.content) {
      if (const auto* t = std::get_if<msg::Text>(&c)) {
        only_text = t;
        ++texts;
      }
    }
    for (const auto& c : m.content) {
      if (const auto* t = std::get_if<msg::Text>(&c)) {
        if (!first) text += '\n';
        text += t->text;
        first = false;
      } else if (const auto* r = std::get_if<msg::Reasoning>(&c)) {
        parts.push_back(wire::ContentPart{wire::ReasoningContentPart{r->id, r->content}});
      } else if (const auto* call = std::get_if<msg::ToolCall>(&c)) {
        calls.push_back(wire::ToolCallWire{call->id, call->function.name, call->function.arguments.dump()});
        pending_.insert(call->id);
      }
    }
    wire::MessageContent content;
    // Reasoning forces the part list, with the text after the reasoning parts; tool calls don't
    // prevent lending. Without any text or reasoning the content is an empty string.
    if (parts.empty() && lend_ && texts == 1) {
      content = wire::LentText{only_text->text};
    } else if (parts.empty()) {
      content = std::move(text);
    } else {
      if (!text.empty()) parts.push_back(text_part(std::move(text)));
      content = std::move(parts);
    }
    std::optional<std::vector<wire::ToolCallWire>> tool_calls;
    if (!calls.empty()) tool_calls = std::move(calls);
    out.push_back(wire::ChatMessage{"assistant", std::move(content), std::move(tool_calls), std::nullopt});
  }

 private:
  // One text alone is sent as a plain string. Any other list, even a single image, stays a list of
  // parts.
  static wire::MessageContent as_content(std::vector<wire::ContentPart> list) {
    if (list.size() == 1) {
      if (auto* t = std::get_if<wire::TextPart>(&list.front().value)) return std::move(t->text);
    }
    return list;
  }

  bool lend_ = false;
  // Ids of calls still without a tool message: assistant adds them, user erases them as results
  // come, and close_pending answers the rest.
  std::set<std::string> pending_;
  std::vector<wire::ContentPart> held_images_;
};

// Looks for images and also for text that names saved snapshots, so the directory note still
// appears when only such references remain. Assistant and system messages are not searched.
bool references_images(const std::vector<Message>& history) {
  for (const auto& m : history) {
    const auto* user = m.user();
    if (!user) continue;
    for (const auto& c : user->content) {
      if (std::holds_alternative<msg::Image>(c)) return true;
      if (const auto* t = std::get_if<msg::Text>(&c)) {
        if (t->text.find("Local snapshot:") != std::string::npos ||
            t->text.find("Local image snapshots") != std::string::npos) {
          return true;
        }
      }
      if (const auto* r = std::get_if<msg::ToolResult>(&c)) {
        for (const auto& rc : r->content) {
          if (std::holds_alternative<msg::Image>(rc)) return true;
          const auto* t = std::get_if<msg::Text>(&rc);
          if (t && t->text.find("Local snapshot:") != std::string::npos) return true;
        }
      }
    }
  }
  return false;
}

// Limits in decoded bytes: 5 MiB for Anthropic models, 20 MiB for other known vendors and 25 MiB
// when no vendor is found.
uint64_t single_image_limit(std::string_view model) {
  auto vendor = dovek_core::providers::provider_for_model(model);
  if (!vendor) return 26'214'400;
  if (*vendor == dovek_core::providers::ModelVendor::Anthropic) return 5'242'880;
  return 20'971'520;
}

}  // namespace

std::vector<wire::ChatMessage> detail::convert_history(const std::vector<std::string>& system_texts,
                                                       const std::vector<std::string>& user_prefix,
                                                       const std::vector<Message>& history,
                                                       const std::optional<std::string>& trailing, bool lend) {
  Converter c(lend);
  for (const auto& s : system_texts) c.system(s);
  for (const auto& p : user_prefix) c.add_user({text_part(p)});
  for (const auto& m : history) {
    if (const auto* s = std::get_if<msg::SystemMessage>(&m.value)) {
      c.close_pending();
      c.system(s->text);
    } else if (const auto* u = m.user()) {
      c.user(*u);
    } else {
      c.assistant(*m.assistant());
    }
  }
  // Completes a history that ends in open calls or held images. The trailing text follows, merging
  // into a last user message or starting a new one behind an assistant or tool message.
  c.close_pending();
  if (trailing) c.add_user({text_part(*trailing)});
  return std::move(c.out);
}

void detail::add_user_text(std::vector<wire::ChatMessage>& messages, std::string text) {
  Converter c;
  c.out = std::move(messages);
  c.add_user({text_part(std::move(text))});
  messages = std::move(c.out);
}

gateway::wire::ToolList ChatSession::request_tools(const std::vector<ToolDefinition>& tools, bool plan) const {
  return gateway::chat::request_tools(tools, plan, /*side_conversation=*/side_boundary.has_value());
}

gateway::wire::ToolList ChatSession::request_tools(const std::shared_ptr<const std::vector<ToolDefinition>>& tools,
                                                   bool plan) const {
  const bool side = side_boundary.has_value();
  // The listing holds its list, so an equal pointer is that list and not a new one at its address.
  if (const auto& l = tool_listing; l && l->tools == tools && l->plan_mode == plan && l->side == side) return l->listed;
  // One listing is kept, for the latest list, mode and side, so going back to an earlier list
  // lists it again. tools must not be null, since it is read here.
  auto listing = std::make_shared<const ToolListing>(
      ToolListing{.tools = tools, .plan_mode = plan, .side = side, .listed = request_tools(*tools, plan)});
  tool_listing = listing;
  return listing->listed;
}

ChatRequest ChatSession::build_request_with_history(const std::vector<ToolDefinition>& tools, bool plan,
                                                    const std::vector<Message>& hist, bool lend_texts) const {
  return build_listed_request(request_tools(tools, plan), plan, hist, lend_texts);
}

ChatRequest ChatSession::build_listed_request(const gateway::wire::ToolList& listed, bool plan,
                                              const std::vector<Message>& hist, bool lend_texts) const {
  std::vector<std::string> system_texts;
  if (system_prompt)
    system_texts.push_back(dovek_prompts::composed_system_prompt(*system_prompt, graphical_client, plan));
  if (system_supplement) system_texts.push_back(*system_supplement);

  std::optional<std::string> environment = environment_context;
  // The note goes into a copy for this request, and environment_context itself stays as it was.
  if (writer && references_images(hist)) {
    std::string note = environment_context.value_or("");
    note += "\n\nSession image directory: ";
    note += dovek_session_store::image::sidecar_dir(writer->path()).string();
    note += ". Use view_image here to reopen saved snapshot references. Older session evidence is available in ";
    note += writer->path().string();
    note += ". If an image cannot fit the selected model, explain the limit rather than guessing its contents.";
    environment = std::move(note);
  }
  std::vector<std::string> prefix;
  if (context_blocks) prefix.push_back(*context_blocks);
  if (memory_context) prefix.push_back(*memory_context);
  if (environment) prefix.push_back(*environment);
  if (side_boundary) prefix.emplace_back(detail::kSideConversationBlock);

  ChatRequest request;
  request.model = model;
  request.serving_mode = serving_mode;
  request.messages = detail::convert_history(system_texts, prefix, hist, nested_instructions, lend_texts);

  if (!listed.empty()) request.tools = listed;
  if (effort) request.max_tokens = detail::kMaxTokensWithEffort;
  request.reasoning_effort = effort;
  request.stream = true;
  request.include_usage = true;
  // Has to come last: the token estimate behind the image allowance is made from the request with
  // its messages, tools and output limit in place.
  apply_request_image_limits(request);
  return request;
}

void ChatSession::apply_request_image_limits(ChatRequest& request) const {
  uint64_t images = 0;
  for (const auto& m : request.messages) {
    if (const auto* parts = std::get_if<std::vector<wire::ContentPart>>(&m.content)) {
      for (const auto& p : *parts) images += std::holds_alternative<wire::ImagePart>(p.value);
    }
  }
  if (images == 0) return;

  uint64_t allowance = image_retention::kImageCountBudget;
  if (capacity) {
    // Sets the reservation as the request's output limit when it has none.
    if (auto limits = request_limits(request)) {
      uint64_t limit = limits->safe_input_tokens;
      // Brings the limit to the estimator's scale. If 200 tokens were observed where 100 were
      // estimated, a limit of 126,000 becomes 63,000. A zero observed count is skipped because it
      // is the divisor.
      if (context_budget.calibration && context_budget.calibration->first != 0) {
        auto [observed, estimated] = *context_budget.calibration;
        limit = context_budget::saturating_mul(limit, estimated) / observed;
      }
      if (auto est = context_budget::estimate_request(request)) {
        uint64_t image_cost = context_budget::saturating_mul(images, kImageTokens);
        // Takes the image charge out of the estimate, stopping at zero, and adds 256 tokens per
        // image back.
        uint64_t text = (*est > image_cost ? *est - image_cost : 0) + images * 256;
        uint64_t room = limit > text ? limit - text : 0;
        // Images get half of the limit, or what the text leaves if that is less. Half of 126,000
        // is 63,000, which holds 3 images of 16,384. From 524,288 on, which is 32 such images, the
        // count budget applies instead.
        uint64_t m = std::min(limit / 2, room);
        allowance = m < 524'288 ? m / kImageTokens : image_retention::kImageCountBudget;
      }
    }
  }
  if (accepts_images == false) allowance = 0;

  uint64_t budget = image_retention::kImageByteBudget;
  // Files are charged against the byte budget first and are not dropped here, so images share what
  // is left. The budget stops at zero because an unsigned subtraction would wrap.
  for (const auto& m : request.messages) {
    const auto* parts = std::get_if<std::vector<wire::ContentPart>>(&m.content);
    if (!parts) continue;
    for (const auto& p : *parts) {
      const auto* file = std::get_if<wire::FilePart>(&p.value);
      if (!file) continue;
      size_t at = file->file_data.find(";base64,");
      if (at == std::string::npos) continue;
      uint64_t size = image_retention::base64_decoded_size(std::string_view(file->file_data).substr(at + 8));
      budget = budget > size ? budget - size : 0;
    }
  }

  uint64_t single_limit = single_image_limit(model);
  bool kimi = model == "kimi-k3";
  bool grok = model.starts_with("grok-");
  uint64_t kept = 0;
  uint64_t kept_base64 = 0;
  // Walks back from the newest image, so the oldest lose their pixels first. An image that doesn't
  // fit is passed over without ending the walk, and a smaller, older one can still be kept.
  for (auto m = request.messages.rbegin(); m != request.messages.rend(); ++m) {
    auto* parts = std::get_if<std::vector<wire::ContentPart>>(&m->content);
    if (!parts) continue;
    for (auto p = parts->rbegin(); p != parts->rend(); ++p) {
      auto* image = std::get_if<wire::ImagePart>(&p->value);
      if (!image) continue;
      size_t at = image->url.find(";base64,");
      if (at == std::string::npos) continue;
      // The payload and mime views point into image->url, so the note has to be built from them
      // before *p is overwritten, as the assignment below does.
      std::string_view payload = std::string_view(image->url).substr(at + 8);
      uint64_t size = image_retention::base64_decoded_size(payload);
      std::string_view mime = std::string_view(image->url).substr(0, at);
      if (mime.starts_with("data:")) mime.remove_prefix(5);
      // Length with padding: 10 bytes take 4 * (12 / 3) = 16 characters.
      uint64_t b64 = 4 * ((size + 2) / 3);
      // kimi-k3 keeps at most 30 images and fewer than 10,485,760 base64 characters in total;
      // grok- models get no WebP or GIF. A zero allowance omits the image, so the decrement below
      // cannot wrap.
      bool omit = size > single_limit || (kimi && (kept + 1 > 30 || kept_base64 + b64 >= 10'485'760)) ||
                  (grok && (mime == "image/webp" || mime == "image/gif")) || allowance == 0 || size > budget;
      if (!omit) {
        --allowance;
        budget -= size;
        ++kept;
        kept_base64 += b64;
        continue;
      }
      *p = text_part(image_retention::pixel_note(image_retention::snapshot_sentence_for_base64(mime, payload)));
    }
  }
}

// Has to compose the system prompt as build_listed_request does, or the prefix differs from the
// requests. The mode comes from the session here, while a request takes it as an argument.
CachePrefix ChatSession::cache_prefix() const {
  CachePrefix p;
  p.model = model;
  if (system_prompt)
    p.system_prompt = dovek_prompts::composed_system_prompt(*system_prompt, graphical_client, plan_mode);
  p.system_supplement = system_supplement;
  p.plan_mode = plan_mode;
  p.serving_mode = serving_mode;
  return p;
}

void ChatSession::apply_nested_instruction_result(NestedDiscoveryResult result,
                                                  std::unique_ptr<NestedProjectInstructions> lent_tracker,
                                                  std::vector<std::string> sources) {
  // On failure the lent tracker goes back, so the session isn't left without one, and the
  // instructions stay as they were.
  if (!result) {
    dovek_log::warn("dovek_core::session", "nested project instruction discovery task failed",
                    {{"error", result.error()}});
    nested_tracker = std::move(lent_tracker);
    return;
  }
  nested_tracker = std::move(result->tracker);
  // Without new text the earlier instructions and sources stay; with it both are replaced
  // together, so that they keep matching.
  if (result->text) {
    nested_instructions = std::move(result->text);
    nested_instruction_sources = std::move(sources);
  }
}

}  // namespace dovek_core::session
