/*
 * Answers the memory requests with one fixed refusal, whatever their arguments, so a caller gets
 * an error to show instead of data.
 */
#include "dovek-chat/app/host_dispatcher.h"

#include "async/awaitable.h"

namespace dovek_tui::app::host_dispatcher {

namespace {
constexpr std::string_view kNotHere = "not available in this program";
}

std::expected<memory_dialog::MemoryData, std::string> HostDispatcher::memory_state() const {
  return std::unexpected(std::string(kNotHere));
}

std::expected<std::vector<memory_dialog::ForgetMatch>, std::string> HostDispatcher::forget_candidates(
    std::string_view) const {
  return std::unexpected(std::string(kNotHere));
}

dovek_async::Async<std::expected<memory_dialog::MemoryData, std::string>> HostDispatcher::run_memory_action(
    memory_dialog::MemoryDialogOutcome, bool) const {
  // co_return makes this a coroutine, so the refusal arrives through the awaited result, as a real
  // answer would.
  co_return std::unexpected(std::string(kNotHere));
}

}  // namespace dovek_tui::app::host_dispatcher
