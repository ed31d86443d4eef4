#pragma once

// The chat's long-term memory as its dialogs and commands use it: what the memory dialog starts
// from, the entries a forget query finds, the dialog's changes, and the model the memory worker
// is told.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "config/paths.h"
#include "dovek-chat/app/hosting/host_services.h"
#include "dovek-chat/app/memory/memory_actions.h"
#include "dovek-tui/display/settings.h"
#include "dovek-tui/memory_dialog.h"
#include "velmora-program/error.h"

namespace dovek_chat::app::memory::memory_service {

namespace memory_actions = dovek_chat::app::memory::memory_actions;

class ChatMemory {
 public:
  // `memory`: the chat's memory (no service with --no-memory); `reader`: the store's reads for
  // the overview; `paths`: where the switches are saved; `blocking`: where file work runs.
  ChatMemory(memory_actions::MemoryState memory, std::shared_ptr<const dovek_chat::app::memory::ScopeReader> reader,
             dovek_config::paths::Paths paths, dovek_async::Executor blocking);
  ChatMemory(const ChatMemory&) = delete;
  ChatMemory& operator=(const ChatMemory&) = delete;
  ~ChatMemory();

  // What the memory dialog starts from, and the entries a forget query finds.
  [[nodiscard]] std::expected<dovek_tui::memory_dialog::MemoryData, std::string> memory_state() const;
  [[nodiscard]] std::expected<std::vector<dovek_tui::memory_dialog::ForgetMatch>, std::string> forget_candidates(
      std::string_view query) const;
  // Carries out one of the memory dialog's changes (not its copy or edit): what the dialog shows
  // afterwards, or the failure's text. `plan_mode`: the session may not change memory.
  [[nodiscard]] dovek_async::Async<std::expected<dovek_tui::memory_dialog::MemoryData, std::string>> run_memory_action(
      dovek_tui::memory_dialog::MemoryDialogOutcome action, bool plan_mode) const;
  [[nodiscard]] dovek_async::Async<std::expected<memory_actions::MemoryStatus, std::string>> memory_action(
      memory_actions::MemoryAction action, bool plan_mode) const;
  [[nodiscard]] std::expected<memory_actions::MemoryStatus, std::string> memory_status() const;
  [[nodiscard]] std::expected<dovek_chat::app::hosting::host_services::MemoryOverview, velmora_program::CliError>
  memory_overview() const;
  // Tells the memory worker which model the shown session uses.
  void set_foreground_model(const dovek_tui::display::settings::SessionSettings& settings) const;
  // The chat's memory and its switches, as `/status` reads them.
  const memory_actions::MemoryState& state() const { return memory_; }

 private:
  memory_actions::MemoryState memory_;
  std::shared_ptr<const dovek_chat::app::memory::ScopeReader> reader_;
  dovek_config::paths::Paths paths_;
  std::unique_ptr<dovek_async::Executor> blocking_;
};

}  // namespace dovek_chat::app::memory::memory_service
