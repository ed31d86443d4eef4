#pragma once

// The attachments of a message for an external agent: images checked against what a native agent
// accepts, every file retained beside the transcript, images handed to the agent as images and
// other files listed at the end of the prompt with their retained paths.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "dovek-app-server/attachments/classify.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "harness/input.h"
#include "session-store/records/format/images.h"

namespace dovek_app_server::backend::external::attachments {

using Attachment = dovek_app_server::attachments::Attachment;
using Error = dovek_protocol::v1::Error;

struct Prepared {
  dovek_harness::input::Input native;
  std::vector<dovek_session_store::format::PersistedImage> retained;
};

[[nodiscard]] std::expected<void, Error> validate(const std::vector<Attachment>& attachments, bool takes_images);
// The prompt: the text, then the retained files that are not images as a JSON list.
std::string prompt_text(const std::filesystem::path& transcript, const std::string& text,
                        const std::vector<dovek_session_store::format::PersistedImage>& retained);
// Checks, retains and builds the native input, on the blocking pool.
[[nodiscard]] dovek_async::Async<std::expected<Prepared, Error>> prepare(dovek_async::Executor blocking,
                                                                         std::vector<Attachment> attachments,
                                                                         std::filesystem::path transcript,
                                                                         std::string text, bool takes_images);

}  // namespace dovek_app_server::backend::external::attachments
