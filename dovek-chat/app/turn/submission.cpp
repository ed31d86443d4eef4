/*
 * Turns a submitted message into what a turn needs: its images in memory and the lines that echo
 * it in the transcript. Each attachment is loaded by a task of its own, whose file work runs on
 * the blocking pool, and the results are joined in the order of the attachments. A file that
 * cannot be loaded costs a note in the echo, not the submission.
 */
#include "dovek-chat/app/turn/submission.h"

#include "async/awaitable.h"
#include "async/race.h"
#include "async/task.h"
#include "dovek-core/providers.h"
#include "fs/file.h"
#include "session-store/image_sniff.h"
#include "text/utf8.h"

namespace dovek_chat::app::turn::helpers {

namespace buf = dovek_tui::custom_terminal::buffer;

namespace {

constexpr uint64_t kMiB = 1'048'576;

// Both sizes are whole MB rounded down, so 5,300,000 bytes against a limit of 5,242,880 reads as 5
// MB exceeding 5 MB.
std::string too_large(uint64_t size, const Provider& p) {
  return std::to_string(size / kMiB) + " MB exceeds the " + std::to_string(p.limit / kMiB) + " MB " + p.label +
         " limit";
}

// Runs on the blocking pool. Only a regular file is opened, so a FIFO or a device cannot hold
// the turn start, and no more than one byte past the limit is read, so a file that grows after
// its size was taken still stops at the limit.
[[nodiscard]] std::expected<LoadedImage, std::string> load_now(const DraftAttachment& a, const Provider& p) {
  auto fd = dovek_fs::file::open_regular(a.path);
  if (!fd) return std::unexpected("stat failed: " + fd.error().message());
  auto st = dovek_fs::file::status(*fd);
  if (!st) return std::unexpected("stat failed: " + st.error().message());
  // A negative size would turn into a huge unsigned number and be reported as too large, so it
  // counts as 0 and the read below decides.
  const uint64_t size = st->st_size < 0 ? 0 : static_cast<uint64_t>(st->st_size);
  if (size > p.limit) return std::unexpected(too_large(size, p));
  // The extra byte tells a file at the limit from one over it: with 5,242,880 allowed, a result of
  // 5,242,881 bytes is refused.
  auto bytes = dovek_fs::file::read_at_most(*fd, p.limit + 1);
  if (!bytes) return std::unexpected("read failed: " + bytes.error().message());
  if (bytes->size() > p.limit) return std::unexpected(too_large(bytes->size(), p));
  LoadedImage image{std::move(*bytes), a.mime_type, a.path};
  // The type found in the bytes wins over the declared one, which stays when nothing is
  // recognised.
  if (auto sniffed = dovek_session_store::image_sniff::sniff_image_mime(image.bytes)) image.mime_type = *sniffed;
  return image;
}

std::string file_name(const std::filesystem::path& path) {
  auto name = path.filename();
  if (name.empty() || name == "." || name == "..") return {};
  auto text = name.string();
  // Only a name that is valid text is shown.
  if (!dovek_text::is_valid_utf8(text)) return {};
  return text;
}

buf::Line dim(std::string text) {
  return buf::Line({buf::Span{std::move(text), buf::Style{.add = buf::modifier::kDim}}});
}

}  // namespace

// Without a known vendor the empty braces yield the struct's own default label and limit.
Provider provider_for_model(std::string_view model) {
  using dovek_core::providers::ModelVendor;
  auto vendor = dovek_core::providers::provider_for_model(model);
  if (!vendor) return {};
  switch (*vendor) {
    case ModelVendor::Anthropic:
      return {.label = "Anthropic per-image", .limit = 5'242'880};
    case ModelVendor::OpenAi:
      return {.label = "OpenAI per-image", .limit = 20'971'520};
    case ModelVendor::XAi:
      return {.label = "xAI per-image", .limit = 20'971'520};
  }
  return {};
}

dovek_async::Async<std::expected<LoadedImage, std::string>> load_attachment(DraftAttachment attachment,
                                                                            Provider provider,
                                                                            dovek_async::Executor pool) {
  using Result = std::expected<LoadedImage, std::string>;
  // An exception from the background work becomes an ordinary error here, so the joining loop can
  // write it as a note like any other failure.
  try {
    // The closure owns its attachment and provider, so the work on the pool does not depend on
    // this coroutine's frame.
    auto op = dovek_async::run_blocking(
        pool, [a = std::move(attachment), p = std::move(provider)] { return load_now(a, p); });
    co_return co_await std::move(op);
  } catch (const std::exception&) {
    co_return Result(std::unexpected(std::string("stat failed: background task failed")));
  }
}

dovek_async::Async<Prepared> prepare_submission(Submission submission, dovek_async::Executor pool) {
  auto ex = co_await dovek_async::current_executor();
  std::vector<dovek_async::TaskHandle<std::expected<LoadedImage, std::string>>> loads;
  loads.reserve(submission.attachments.size());
  for (const auto& a : submission.attachments)
    loads.push_back(dovek_async::spawn(ex, load_attachment(a, submission.provider, pool)));
  Prepared out;
  out.text = submission.text;
  out.echo = dovek_tui::tail::user_submit_lines_with_skill_mentions(submission.text, submission.skills.mentioned);
  // Joining by index keeps the echo in attachment order, whichever load finishes first. The number
  // shown counts attachments, not successes: if the first of two fails, the second is still
  // "[Image #2]" although it is the first entry of images.
  for (size_t i = 0; i < loads.size(); ++i) {
    auto op = loads[i].join();
    auto loaded = co_await std::move(op);
    const auto& path = submission.attachments[i].path;
    if (!loaded) {
      out.echo.push_back(dim("  note: skipping " + path.string() + ": " + loaded.error()));
      continue;
    }
    out.echo.push_back(dim("  \u2022 [Image #" + std::to_string(i + 1) + "] " + file_name(path) + " (" +
                           loaded->mime_type + ", " + std::to_string(loaded->bytes.size() / 1024) + " KB)"));
    // Moved only after the echo line has read its type and size.
    out.images.push_back(std::move(*loaded));
  }
  for (const auto& [name, error] : submission.skills.failed)
    out.echo.push_back(dim("  note: could not load /" + name + ": " + error));
  co_return out;
}

}  // namespace dovek_chat::app::turn::helpers
