#pragma once

// What a submitted message needs before it is sent as a turn: its attached files read from disk
// and checked against the model provider's size limit, and the lines that echo it into the
// transcript.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/fwd.h"
#include "dovek-chat/app/skills/skill_mentions.h"
#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/tail.h"

namespace dovek_chat::app::turn::helpers {

// The provider of the session's model: its label and its size limit for one file.
struct Provider {
  std::string label = "upload";
  uint64_t limit = 26'214'400;
};

// The provider record of the vendor that serves `model` (the session's model as displayed); the
// upload default for a model no vendor is known for.
Provider provider_for_model(std::string_view model);

struct DraftAttachment {
  std::filesystem::path path;
  std::string mime_type;  // as declared
};

using skills::skill_mentions::SkillMentions;

struct Submission {
  std::string text;
  std::vector<DraftAttachment> attachments;
  SkillMentions skills;
  Provider provider;
};

struct LoadedImage {
  std::string bytes;
  std::string mime_type;
  std::filesystem::path path;
};

struct Prepared {
  std::string text;
  std::vector<LoadedImage> images;
  std::vector<dovek_tui::custom_terminal::buffer::Line> echo;
};

// Reads one attached file (a regular file only, no more than the provider's limit) on the
// blocking pool `pool`; the error text of the transcript's note otherwise.
[[nodiscard]] dovek_async::Async<std::expected<LoadedImage, std::string>> load_attachment(DraftAttachment attachment,
                                                                                          Provider provider,
                                                                                          dovek_async::Executor pool);
// Loads every attachment at once and makes the echo lines; per-file failures become notes.
[[nodiscard]] dovek_async::Async<Prepared> prepare_submission(Submission submission, dovek_async::Executor pool);

}  // namespace dovek_chat::app::turn::helpers
