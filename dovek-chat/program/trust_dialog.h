#pragma once

// The trust question put to a person at the terminal when no saved entry decides: a full-screen
// dialog in raw mode on the alternate screen, both put back in every outcome.

#include <cstdint>
#include <expected>
#include <functional>

#include "velmora-program/error.h"
#include "velmora-program/run_trust.h"

namespace dovek_tui::workspace_trust {
struct WorkspaceTrustDialog;
}
namespace dovek_tui::custom_terminal::input {
struct Key;
}

namespace dovek_chat::program::run_trust {

enum class KeyEffect : uint8_t { None, Accept, Decline };

// What one key does to the open dialog: arrows choose, "1" and Enter on the first option accept,
// "2", Esc, Ctrl+C and Enter on the second decline.
KeyEffect trust_dialog_key(dovek_tui::workspace_trust::WorkspaceTrustDialog& dialog,
                           const dovek_tui::custom_terminal::input::Key& key);

// Asks on the terminal `in` / `out`: true when the person trusts the target. Accepting saves
// through `save` when the target can be saved; a failed save is shown in the dialog, which asks
// again. A terminal failure is returned; input that ends is a refusal. Without `colour` the
// dialog is drawn in the terminal's own colours.
[[nodiscard]] std::expected<bool, velmora_program::CliError> run_trust_dialog(
    int in, int out, const dovek_config::trust::TrustTarget& target, bool can_persist,
    const std::function<std::expected<void, velmora_program::CliError>()>& save, bool colour = true);

// The question on standard input and output, for `TrustInputs::ask`.
velmora_program::run_trust::AskTrust terminal_trust_dialog(bool colour);

}  // namespace dovek_chat::program::run_trust
