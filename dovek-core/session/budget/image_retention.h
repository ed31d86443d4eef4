#pragma once

// Keeps images from filling the context: only the newest 32 images and 50 MiB of decoded pixels
// keep their pixels in a history; older ones become a note naming their saved snapshot.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirel-core/completion/message.h"
#include "session-store/records/format/images.h"

namespace dovek_session_store::writer {
class SessionWriter;
}

namespace dovek_core::session::image_retention {

using mirel_core::completion::message::Message;
using mirel_core::completion::message::UserContent;

inline constexpr uint64_t kImageCountBudget = 32;
inline constexpr uint64_t kImageByteBudget = 52'428'800;

inline constexpr std::string_view kOriginalUnavailable = "Original snapshot unavailable.";

// "Local snapshot: {file} (if saved). If a session image directory ..."
std::string local_snapshot_sentence(std::string_view file_name);
// "[Pixels omitted from model context by the image budget. Do not infer their contents. {sentence}]"
std::string pixel_note(std::string_view sentence);

// "png", "jpg", "gif" or "webp" for the four image types kept as snapshots; none otherwise.
std::optional<std::string_view> snapshot_extension(std::string_view mime);

// The sentence for an image given as base64: the snapshot file name when the payload decodes and
// the type is one of the four, else "Original snapshot unavailable.".
std::string snapshot_sentence_for_base64(std::string_view mime, std::string_view base64);

// Decoded size of a base64 payload from its length and padding alone.
uint64_t base64_decoded_size(std::string_view payload);

// Applies the image budget to the user messages of `history`, newest first.
void bound_history(std::vector<Message>& history);

// Where a history's images are, so that bounding it again after messages were appended looks only
// into the new messages and those still holding pixels. It notices a history that was moved,
// shortened, or whose last remembered message or image holders changed, and then walks it all;
// whoever rewrites the history in any other way calls forget().
class ImageIndex {
 public:
  // The same result as bound_history(history); gives how many messages it looked into.
  size_t bound(std::vector<Message>& history);
  void forget() { *this = ImageIndex(); }

 private:
  bool still_describes(const std::vector<Message>& history, size_t& visited) const;

  // The messages below scanned_ that hold an image, oldest first.
  std::vector<size_t> holders_;
  size_t scanned_ = 0;
  const Message* data_ = nullptr;
  uint64_t last_ = 0;
};

namespace checkpoint {

// Stores each retained item as a sidecar of the writer's transcript; empty without a writer.
// Any item that is not a base64 image or document fails the whole batch.
[[nodiscard]] std::expected<std::vector<dovek_session_store::format::PersistedImage>, std::string> snapshot(
    const dovek_session_store::writer::SessionWriter* writer, const std::vector<UserContent>& media);

// "\n\nLocal image snapshots (...): a.png, b.jpg. ..." or the empty text.
std::string inventory(const std::vector<dovek_session_store::format::PersistedImage>& records);

}  // namespace checkpoint

}  // namespace dovek_core::session::image_retention

namespace dovek_core::session::media {

// Every image and document of the user messages, oldest first; tool-result images as user images.
std::vector<mirel_core::completion::message::UserContent> retained_media(
    const std::vector<mirel_core::completion::message::Message>& history);

}  // namespace dovek_core::session::media
