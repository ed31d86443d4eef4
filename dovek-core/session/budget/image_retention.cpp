/*
 * Replaces the pixels of older images in a history by text notes, and collects the media a session
 * wants to keep. A Budget is spent from the newest image to the oldest, so every walk that uses it
 * has to run backwards, through messages and through the items inside them. bound_history walks
 * everything; ImageIndex::bound reaches the same result from remembered positions, which it checks
 * before each use. Separately, retained_media gathers images and documents, checkpoint::snapshot
 * stores such items through the session store, and checkpoint::inventory turns the records into a
 * sentence for the model.
 */
#include "dovek-core/session/budget/image_retention.h"

#include <functional>
#include <set>

#include "formats/base64.h"
#include "formats/digest.h"
#include "session-store/image.h"
#include "session-store/writer.h"

namespace dovek_core::session::image_retention {

namespace msg = mirel_core::completion::message;

std::string local_snapshot_sentence(std::string_view file_name) {
  std::string out = "Local snapshot: ";
  out += file_name;
  out +=
      " (if saved). If a session image directory is supplied, try view_image there; otherwise the source is "
      "unavailable. If the selected model still cannot accept it, resize it or choose a compatible model.";
  return out;
}

std::string pixel_note(std::string_view sentence) {
  std::string out = "[Pixels omitted from model context by the image budget. Do not infer their contents. ";
  out += sentence;
  out += "]";
  return out;
}

std::optional<std::string_view> snapshot_extension(std::string_view mime) {
  if (mime == "image/png") return "png";
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/gif") return "gif";
  if (mime == "image/webp") return "webp";
  return std::nullopt;
}

// The type is checked first, so a payload of an unsupported type is never decoded, however large.
// The name is the SHA-256 of the decoded bytes plus the extension, so equal pixels of one type
// share a name.
std::string snapshot_sentence_for_base64(std::string_view mime, std::string_view base64) {
  auto ext = snapshot_extension(mime);
  if (!ext) return std::string(kOriginalUnavailable);
  auto bytes = dovek_formats::base64::decode(base64);
  if (!bytes) return std::string(kOriginalUnavailable);
  return local_snapshot_sentence(dovek_formats::sha256_hex(*bytes) + "." + std::string(*ext));
}

uint64_t base64_decoded_size(std::string_view payload) { return dovek_formats::base64::decoded_size_estimate(payload); }

namespace {

// State of one walk, newest image first. It must start fresh for each walk, since kept images are
// charged again every time.
struct Budget {
  uint64_t images = kImageCountBudget;
  uint64_t bytes = kImageByteBudget;

  // Keeps the image, or gives the text item that replaces it.
  std::optional<msg::Text> visit(const msg::Image& image) {
    if (image.format == msg::DataFormat::Base64) {
      uint64_t size = base64_decoded_size(image.data);
      // Both limits must hold, and the check on size also keeps the subtraction below from
      // wrapping.
      if (images > 0 && size <= bytes) {
        --images;
        bytes -= size;
        return std::nullopt;
      }
    }
    // The first image that does not fit closes the budget for all older ones, even small ones, so
    // the kept images are an unbroken run of the newest. An image that is not base64 closes it
    // too.
    images = 0;
    std::string sentence = (image.format == msg::DataFormat::Base64 && image.media_type)
                               ? snapshot_sentence_for_base64(msg::image_media_type_mime(*image.media_type), image.data)
                               : std::string(kOriginalUnavailable);
    return msg::Text{pixel_note(sentence)};
  }
};

}  // namespace

namespace {

// Applies the budget to one message, newest item first; whether it still holds an image.
bool bound_message(Budget& budget, Message& message) {
  auto* user = message.user();
  if (!user) return false;
  bool holds = false;
  for (auto c = user->content.rbegin(); c != user->content.rend(); ++c) {
    if (auto* image = std::get_if<msg::Image>(&*c)) {
      // The note is finished before the assignment destroys the image it was made from. Items are
      // replaced in place, so their number and order stay the same.
      if (auto text = budget.visit(*image)) *c = std::move(*text);
      else holds = true;
    } else if (auto* result = std::get_if<msg::ToolResult>(&*c)) {
      // Images inside a tool result draw on the same budget, at the place the result has in the
      // message.
      for (auto r = result->content.rbegin(); r != result->content.rend(); ++r) {
        if (auto* inner = std::get_if<msg::Image>(&*r)) {
          if (auto text = budget.visit(*inner)) *r = std::move(*text);
          else holds = true;
        }
      }
    }
  }
  return holds;
}

// Must look in the same places as bound_message. An image it overlooked would never enter the
// index, and the indexed walk would then differ from the whole one.
bool holds_image(const Message& message) {
  const auto* user = message.user();
  if (!user) return false;
  for (const auto& c : user->content) {
    if (std::holds_alternative<msg::Image>(c)) return true;
    if (const auto* result = std::get_if<msg::ToolResult>(&c)) {
      for (const auto& r : result->content)
        if (std::holds_alternative<msg::Image>(r)) return true;
    }
  }
  return false;
}

// A hash of what a message says, to notice that the message at a remembered index was replaced.
uint64_t fingerprint(const Message& message) {
  // Starts from the kind of message, so that equal text from the user and from the assistant gives
  // different hashes.
  uint64_t h = message.value.index();
  // Multiplying after each step makes the order of the parts count.
  auto mix = [&h](uint64_t v) { h = (h ^ v) * 0x100000001b3ULL; };
  auto text = [&mix](std::string_view t) { mix(std::hash<std::string_view>{}(t)); };
  if (const auto* user = message.user()) {
    for (const auto& c : user->content) {
      // The kind of each item goes in before its content, so items without a branch below still
      // leave a trace.
      mix(c.index());
      if (const auto* t = std::get_if<msg::Text>(&c)) text(t->text);
      else if (const auto* i = std::get_if<msg::Image>(&c)) text(i->data);
      else if (const auto* d = std::get_if<msg::Document>(&c)) text(d->data);
      else if (const auto* result = std::get_if<msg::ToolResult>(&c)) {
        text(result->id);
        for (const auto& r : result->content) {
          mix(r.index());
          if (const auto* rt = std::get_if<msg::Text>(&r)) text(rt->text);
          else if (const auto* ri = std::get_if<msg::Image>(&r)) text(ri->data);
        }
      }
    }
  } else if (const auto* assistant = message.assistant()) {
    // Of a tool call only the id is hashed; a rewrite that changes nothing else in it needs
    // forget().
    for (const auto& c : assistant->content) {
      mix(c.index());
      if (const auto* t = std::get_if<msg::Text>(&c)) text(t->text);
      else if (const auto* call = std::get_if<msg::ToolCall>(&c)) text(call->id);
    }
  } else if (const auto* system = std::get_if<msg::SystemMessage>(&message.value)) {
    text(system->text);
  }
  return h;
}

}  // namespace

void bound_history(std::vector<Message>& history) {
  Budget budget;
  for (auto m = history.rbegin(); m != history.rend(); ++m) bound_message(budget, *m);
}

bool ImageIndex::still_describes(const std::vector<Message>& history, size_t& visited) const {
  // Nothing is remembered yet, so nothing can be wrong, and scanned_ - 1 below would wrap.
  if (scanned_ == 0) return true;
  // Must come before any indexing: it ensures that scanned_ - 1 and all holders lie inside the
  // history. data_ is only compared, never followed, as its buffer may be gone.
  if (history.data() != data_ || history.size() < scanned_) return false;
  ++visited;
  if (fingerprint(history[scanned_ - 1]) != last_) return false;
  for (size_t i : holders_) {
    ++visited;
    // A remembered holder without an image means that someone else rewrote it.
    if (!holds_image(history[i])) return false;
  }
  return true;
}

size_t ImageIndex::bound(std::vector<Message>& history) {
  size_t visited = 0;
  // Forgetting sets scanned_ to 0, so the loop below takes in the whole history again. Otherwise
  // it begins at the first new message.
  if (!still_describes(history, visited)) forget();
  for (size_t i = scanned_; i < history.size(); ++i) {
    ++visited;
    if (holds_image(history[i])) holders_.push_back(i);
  }
  // Only the holders can change the budget, so walking them newest first visits the images in
  // the order of the whole walk; every image older than the budget becomes a note and drops out.
  Budget budget;
  std::vector<size_t> kept;
  for (auto i = holders_.rbegin(); i != holders_.rend(); ++i) {
    ++visited;
    if (bound_message(budget, history[*i])) kept.push_back(*i);
  }
  // kept was filled newest first; reading it backwards restores the oldest-first order of
  // holders_.
  holders_.assign(kept.rbegin(), kept.rend());
  scanned_ = history.size();
  data_ = history.data();
  // Taken after the bounding, which may have put a note into the last message. A hash from before
  // would not match on the next call and would force a full walk.
  last_ = scanned_ ? fingerprint(history.back()) : 0;
  return visited;
}

namespace checkpoint {

namespace {

// A missing key and a value that is not a string both give none, so callers need a single
// fallback.
std::optional<std::string> param_text(const msg::Document& d, std::string_view key) {
  if (!d.additional_params) return std::nullopt;
  const auto* v = d.additional_params->find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

}  // namespace

std::expected<std::vector<dovek_session_store::format::PersistedImage>, std::string> snapshot(
    const dovek_session_store::writer::SessionWriter* writer, const std::vector<UserContent>& media) {
  std::vector<dovek_session_store::format::PersistedImage> out;
  // Returns before looking at the media, so without a writer even an unsupported item is no error.
  if (!writer) return out;
  for (const auto& item : media) {
    if (const auto* image = std::get_if<msg::Image>(&item);
        image && image->format == msg::DataFormat::Base64 && image->media_type) {
      auto bytes = dovek_formats::base64::decode(image->data);
      if (!bytes) return std::unexpected(std::string("Invalid base64 data in retained image"));
      auto stored = dovek_session_store::image::snapshot_image(
          writer->path(), *bytes, msg::image_media_type_mime(*image->media_type), image->detail);
      if (!stored) return std::unexpected(stored.error().message());
      out.push_back(std::move(*stored));
      continue;
    }
    if (const auto* doc = std::get_if<msg::Document>(&item); doc && doc->format == msg::DataFormat::Base64) {
      // The mime parameter goes before the document's own media type, which serves only as the
      // fallback.
      auto mime = param_text(*doc, "mime");
      if (!mime) mime = doc->media_type;
      if (mime) {
        auto bytes = dovek_formats::base64::decode(doc->data);
        if (!bytes) return std::unexpected(std::string("Invalid base64 data in retained document"));
        auto stored = dovek_session_store::image::snapshot_document(writer->path(), *bytes, *mime,
                                                                    param_text(*doc, "filename").value_or("document"));
        if (!stored) return std::unexpected(stored.error().message());
        out.push_back(std::move(*stored));
        continue;
      }
    }
    // Reached by text, by items that are not base64, and by images or documents without a type.
    return std::unexpected(std::string("retained attachment has no snapshot representation"));
  }
  return out;
}

std::string inventory(const std::vector<dovek_session_store::format::PersistedImage>& records) {
  std::vector<std::string> names;
  // The set only finds repeats; the vector keeps the names in the order they first appear.
  std::set<std::string> seen;
  for (const auto& r : records) {
    if (!snapshot_extension(r.mime)) continue;
    std::string name = r.path.filename().string();
    // insert copies the name, so it can still be moved into the vector afterwards.
    if (seen.insert(name).second) names.push_back(std::move(name));
  }
  if (names.empty()) return {};
  std::string out = "\n\nLocal image snapshots (historical evidence, not current screen state): ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  out +=
      ". Some pixels may be omitted by the current model's budget. Inspect with view_image in the session image "
      "directory when needed.";
  return out;
}

}  // namespace checkpoint

}  // namespace dovek_core::session::image_retention

namespace dovek_core::session::media {

namespace msg = mirel_core::completion::message;

// Copies the items and leaves the history unchanged. From a tool result only images are taken,
// each as an item of its own.
std::vector<msg::UserContent> retained_media(const std::vector<msg::Message>& history) {
  std::vector<msg::UserContent> out;
  for (const auto& m : history) {
    const auto* user = m.user();
    if (!user) continue;
    for (const auto& c : user->content) {
      if (std::holds_alternative<msg::Image>(c) || std::holds_alternative<msg::Document>(c)) {
        out.push_back(c);
      } else if (const auto* result = std::get_if<msg::ToolResult>(&c)) {
        for (const auto& r : result->content) {
          if (const auto* image = std::get_if<msg::Image>(&r)) out.push_back(*image);
        }
      }
    }
  }
  return out;
}

}  // namespace dovek_core::session::media
