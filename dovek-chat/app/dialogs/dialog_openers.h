#pragma once

// The dialogs and pickers a command opens over the composer. Each replaces the open dialog; a
// failure is committed as a line and leaves the old one. The errors are the terminal's. Those
// that read a room's service are defined in that room, so that this header needs none of them.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-chat/app/app_fwd.h"
#include "dovek-chat/app/dialogs/overlay_change.h"
#include "dovek-chat/app/dialogs/overlays.h"
#include "dovek-chat/app/hosting/transcript_writer.h"

namespace dovek_chat::app::memory::memory_service {
class ChatMemory;
}
namespace dovek_chat::app::skills::skill_catalogue {
struct SkillEntry;
}
namespace dovek_chat::app::browser {
class BrowserMenu;
}
namespace dovek_chat::app::composer {
class InputArea;
}
namespace dovek_chat::app::status_line {
class SessionStatus;
}

namespace dovek_chat::app::dialogs::dialog_openers {

using Memory = memory::memory_service::ChatMemory;

// The line "memory: " and the text, for the memory dialogs.
[[nodiscard]] IoResult memory_notice(hosting::TranscriptWriter& out, Terminal& terminal, std::string_view text);
[[nodiscard]] IoResult memory_dialog(ChangeSink overlays, hosting::TranscriptWriter& out, Terminal& terminal,
                                     const Memory& memory);
[[nodiscard]] IoResult forget_dialog(ChangeSink overlays, hosting::TranscriptWriter& out, Terminal& terminal,
                                     const Memory& memory, std::string_view query);
[[nodiscard]] IoResult remember_dialog(ChangeSink overlays, hosting::TranscriptWriter& out, Terminal& terminal,
                                       const Memory& memory, std::string_view args);
// The catalogue's names become the skills the composer's slash parser knows.
[[nodiscard]] IoResult skills_picker(
    ChangeSink overlays, composer::InputArea& input, hosting::TranscriptWriter& out, Terminal& terminal,
    std::expected<std::vector<skills::skill_catalogue::SkillEntry>, std::string> catalogue);
// The same for a catalogue that was read.
void skills_picker(ChangeSink overlays, composer::InputArea& input,
                   std::vector<skills::skill_catalogue::SkillEntry> catalogue);
void appearance_picker(ChangeSink overlays);
void syntax_theme_picker(ChangeSink overlays);
// `not_local`: the session is run from outside this terminal, where the settings are not ours.
[[nodiscard]] IoResult browser_settings(ChangeSink overlays, hosting::TranscriptWriter& out, Terminal& terminal,
                                        bool not_local, const browser::BrowserMenu& menu);
// The status-line field picker over the configured rows.
void status_line_picker(ChangeSink overlays, const status_line::SessionStatus& status);

}  // namespace dovek_chat::app::dialogs::dialog_openers
