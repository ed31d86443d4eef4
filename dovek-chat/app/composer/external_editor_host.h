#pragma once

// Ctrl+O: the draft goes to the user's editor in a private temporary Markdown file, the
// terminal is handed over while the editor runs, and the edited text comes back.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "dovek-tui/composer/composer.h"
#include "dovek-tui/custom_terminal/terminal.h"
#include "env/environment.h"

namespace dovek_chat::app::composer::external_editor_host {

inline constexpr uint64_t kMaxDraftBytes = 4 * 1024 * 1024;

struct EditorCommand {
  std::string program;
  std::vector<std::string> args;  // the file path goes after them
  friend bool operator==(const EditorCommand&, const EditorCommand&) = default;
};

struct ExternalEditorError {
  enum class Kind {
    UnmatchedQuote,
    NotUtf8,
    NoEditor,
    CreateDraft,
    WriteDraft,
    Start,
    Exited,
    ReadDraft,
    TooLarge,
    EditedNotUtf8
  };
  Kind kind;
  std::string subject = {};  // the variable or program name
  std::string detail = {};   // the I/O error or the exit status text
  std::string message() const;
};

// VISUAL, then EDITOR (split as a shell splits words), then the first of nvim, vim, vi, hx and
// nano along PATH.
[[nodiscard]] std::expected<EditorCommand, ExternalEditorError> resolve_editor_command(
    const dovek_env::Environment& env);

// The draft written to "velmora-draft-XXXXXX.md" in the temporary folder, created exclusively and
// owner-only; the file goes when this does.
class PreparedEdit {
 public:
  [[nodiscard]] static std::expected<PreparedEdit, ExternalEditorError> create(std::string_view draft,
                                                                               const dovek_env::Environment& env);
  PreparedEdit(PreparedEdit&& other) noexcept;
  PreparedEdit& operator=(PreparedEdit&&) = delete;
  PreparedEdit(const PreparedEdit&) = delete;
  ~PreparedEdit();

  const EditorCommand& command() const { return command_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  PreparedEdit(EditorCommand command, std::filesystem::path path)
      : command_(std::move(command)), path_(std::move(path)) {}
  EditorCommand command_;
  std::filesystem::path path_;
};

// Runs the editor on the terminal's own streams and waits for it (blocking).
[[nodiscard]] std::expected<void, ExternalEditorError> run_editor(const EditorCommand& command,
                                                                  const std::filesystem::path& file,
                                                                  const dovek_env::Environment& env);

// The edited text: at most 4 MiB of UTF-8.
[[nodiscard]] std::expected<std::string, ExternalEditorError> read_edited_draft(const std::filesystem::path& file);

// Gives the terminal to the editor: keyboard flags popped, paste and focus reports off, cursor
// shown, raw mode off. On failure the interface's modes are put back and the first error returned.
[[nodiscard]] dovek_tui::custom_terminal::terminal::IoResult suspend(
    dovek_tui::custom_terminal::terminal::Terminal& terminal);
// Takes the terminal back; the next frame repaints everything.
[[nodiscard]] dovek_tui::custom_terminal::terminal::IoResult resume(
    dovek_tui::custom_terminal::terminal::Terminal& terminal);

// The composer's side of an edit: `begin` writes the draft and gives the terminal away, the
// caller runs the editor (on a thread that may block), `finish` takes the terminal back and reads
// the edited text, which goes into the composer as one undoable step. The error of `begin` and
// the inner error of `finish` are the line to show; the outer error of `finish` is a terminal
// that could not be taken back, which ends the caller's step (the edited text is dropped).
[[nodiscard]] std::expected<PreparedEdit, std::string> begin(const dovek_tui::composer::Composer& composer,
                                                             dovek_tui::custom_terminal::terminal::Terminal& terminal,
                                                             const dovek_env::Environment& env);
[[nodiscard]] std::expected<std::expected<std::string, std::string>, dovek_fs::io::IoError> finish(
    dovek_tui::custom_terminal::terminal::Terminal& terminal, const PreparedEdit& edit,
    std::expected<void, ExternalEditorError> ran);

}  // namespace dovek_chat::app::composer::external_editor_host
