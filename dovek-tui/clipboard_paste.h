#pragma once

// Pasted or dropped file paths in the forms terminals and file managers produce: quoted,
// shell-escaped, file:// URLs and Windows paths.

#include <optional>
#include <string>
#include <string_view>

namespace dovek_tui::clipboard_paste {

// The path when the pasted text is exactly one path; none otherwise.
std::optional<std::string> normalize_pasted_path(std::string_view pasted);

// The text itself when it has the form of a Windows path ("C:\..", "C:/..", "\\server..").
std::optional<std::string> windows_path(std::string_view text);

}  // namespace dovek_tui::clipboard_paste
