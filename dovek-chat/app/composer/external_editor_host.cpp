/*
 * Carries a draft through an outside editor and back. begin picks the editor, writes the draft to
 * a new file and only then suspends the terminal; the caller hands the PreparedEdit to run_editor,
 * and finish reads the file and resumes the terminal. The PreparedEdit owns the file, so it has to
 * outlive finish. Failures travel as ExternalEditorError until begin and finish turn them into
 * text.
 */
#include "dovek-chat/app/composer/external_editor_host.h"

#include <fcntl.h>

#include <random>

#include "dovek-tui/terminal.h"
#include "fs/atomic.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "process/child.h"
#include "text/shell_words.h"
#include "text/utf8.h"

namespace dovek_chat::app::composer::external_editor_host {

using Kind = ExternalEditorError::Kind;

// The text has no closing full stop, because begin and finish add one, along with the "External
// editor: " in front.
std::string ExternalEditorError::message() const {
  switch (kind) {
    case Kind::UnmatchedQuote:
      return subject + " contains an unmatched quote";
    case Kind::NotUtf8:
      return subject + " is not valid UTF-8";
    case Kind::NoEditor:
      return "no editor found; set VISUAL or EDITOR";
    case Kind::CreateDraft:
      return "could not create the draft file: " + detail;
    case Kind::WriteDraft:
      return "could not write the draft file: " + detail;
    case Kind::Start:
      return "could not start " + subject + ": " + detail;
    case Kind::Exited:
      return subject + " exited with " + detail;
    case Kind::ReadDraft:
      return "could not read the edited draft: " + detail;
    case Kind::TooLarge:
      return "edited draft exceeds the 4 MiB limit";
    case Kind::EditedNotUtf8:
      return "edited draft is not valid UTF-8";
  }
  return {};
}

// An unset or blank variable passes the choice on, but a malformed one ends the search: with an
// open quote in VISUAL, EDITOR is not tried. A program named by a variable is not looked up here.
std::expected<EditorCommand, ExternalEditorError> resolve_editor_command(const dovek_env::Environment& env) {
  for (std::string_view name : {"VISUAL", "EDITOR"}) {
    auto value = env.get(name);
    if (!value) continue;
    if (!dovek_text::is_valid_utf8(*value))
      return std::unexpected(ExternalEditorError{.kind = Kind::NotUtf8, .subject = std::string(name)});
    if (dovek_text::trim_white_space(*value).empty()) continue;
    auto words = dovek_text::split_shell_words(*value);
    if (!words) return std::unexpected(ExternalEditorError{.kind = Kind::UnmatchedQuote, .subject = std::string(name)});
    if (words->empty()) continue;
    EditorCommand c{.program = words->front(), .args = {words->begin() + 1, words->end()}};
    return c;
  }
  std::vector<std::filesystem::path> dirs;
  if (auto path = env.get("PATH")) {
    std::string_view rest = *path;
    while (true) {
      size_t colon = rest.find(':');
      // With no colon left, substr takes the whole rest, so the last entry is added before the
      // loop ends. An empty entry means the current folder: "/bin::/usr/bin" gives "/bin", "." and
      // "/usr/bin".
      std::string dir(rest.substr(0, colon));
      if (dir.starts_with("~") && env.home()) dir = env.home()->string() + dir.substr(1);
      dirs.emplace_back(dir.empty() ? "." : dir);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // The editor's rank counts before the folder's: nvim in the last folder wins over vim in the
  // first. Only the bare name is returned, and run_editor has it searched for again.
  for (std::string_view editor : {"nvim", "vim", "vi", "hx", "nano"})
    for (const auto& dir : dirs)
      if (dovek_fs::file::is_executable_file(dir / editor))
        return EditorCommand{.program = std::string(editor), .args = {}};
  return std::unexpected(ExternalEditorError{.kind = Kind::NoEditor});
}

std::expected<PreparedEdit, ExternalEditorError> PreparedEdit::create(std::string_view draft,
                                                                      const dovek_env::Environment& env) {
  auto command = resolve_editor_command(env);
  if (!command) return std::unexpected(command.error());
  std::filesystem::path tmp = "/tmp";
  if (auto t = env.get("TMPDIR"); t && !t->empty()) tmp = std::string(*t);
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::uniform_int_distribution<size_t> pick(0, kChars.size() - 1);
  // Exclusive and owner-only: the temporary folder is shared, and the draft may hold secrets.
  for (int attempt = 0;; ++attempt) {
    std::string name = "velmora-draft-";
    for (int i = 0; i < 6; ++i) name += kChars[pick(rd)];
    auto path = tmp / (name + ".md");
    auto fd = dovek_fs::file::open(path, O_WRONLY | O_CREAT | O_EXCL, dovek_fs::atomic::kPrivateFileMode);
    if (!fd) {
      // Only a name already taken is worth new letters; another error, such as a missing folder,
      // is returned at once. At most 101 names are tried.
      if (fd.error().kind() == dovek_fs::io::ErrorKind::AlreadyExists && attempt < 100) continue;
      return std::unexpected(ExternalEditorError{.kind = Kind::CreateDraft, .detail = fd.error().message()});
    }
    // From here edit owns the file, so both error returns below delete it. No path leads back to
    // the loop, so command is moved from only once.
    PreparedEdit edit(std::move(*command), path);
    if (auto w = dovek_fs::file::write_all(fd->get(), draft); !w)
      return std::unexpected(
          ExternalEditorError{.kind = Kind::WriteDraft, .detail = w.error().message() + " (" + path.string() + ")"});
    // Some file systems report a failed write only at close, so this is checked before an editor
    // gets the file.
    if (auto c = fd->close(); !c)
      return std::unexpected(
          ExternalEditorError{.kind = Kind::WriteDraft, .detail = c.error().message() + " (" + path.string() + ")"});
    return edit;
  }
}

PreparedEdit::PreparedEdit(PreparedEdit&& other) noexcept
    : command_(std::move(other.command_)), path_(std::move(other.path_)) {
  // A moved-from path has no guaranteed value; it is emptied so that the old object's destructor
  // does not delete the file the new one owns.
  other.path_.clear();
}

PreparedEdit::~PreparedEdit() {
  if (!path_.empty()) (void)dovek_fs::file::remove_file(path_);
}

std::expected<void, ExternalEditorError> run_editor(const EditorCommand& command, const std::filesystem::path& file,
                                                    const dovek_env::Environment& env) {
  dovek_process::Spec spec{.program = command.program,
                           .args = command.args,
                           .env = env,
                           .in = dovek_process::Stream::Inherit,
                           .out = dovek_process::Stream::Inherit,
                           .err = dovek_process::Stream::Inherit,
                           .on_drop = dovek_process::OnDrop::Kill,
                           .search = dovek_process::Search::Path,
                           .path = std::string(env.get("PATH").value_or(""))};
  // The draft goes last: "nvim -u NONE" runs as nvim with -u, NONE and then the file.
  spec.args.push_back(file.string());
  std::string name = dovek_text::lossy_utf8(command.program);
  auto child = dovek_process::spawn(spec);
  if (!child)
    return std::unexpected(
        ExternalEditorError{.kind = Kind::Start, .subject = name, .detail = child.error().message()});
  int raw = (*child)->wait();
  dovek_process::ExitStatus status{raw};
  if (status.success()) return {};
  std::string text = status.code() ? "status " + std::to_string(*status.code()) : "a signal";
  return std::unexpected(ExternalEditorError{.kind = Kind::Exited, .subject = name, .detail = text});
}

std::expected<std::string, ExternalEditorError> read_edited_draft(const std::filesystem::path& file) {
  // Opened afresh by path, since an editor may save by putting a new file in the old one's place.
  auto fd = dovek_fs::file::open_regular(file);
  if (!fd) return std::unexpected(ExternalEditorError{.kind = Kind::ReadDraft, .detail = fd.error().message()});
  // One byte past the limit tells a full draft from one too long: 4194304 bytes pass, 4194305 are
  // refused.
  auto bytes = dovek_fs::file::read_at_most(*fd, kMaxDraftBytes + 1);
  if (!bytes) return std::unexpected(ExternalEditorError{.kind = Kind::ReadDraft, .detail = bytes.error().message()});
  if (bytes->size() > kMaxDraftBytes) return std::unexpected(ExternalEditorError{.kind = Kind::TooLarge});
  // Checked after the size, since a read cut at the limit could split a character and blame the
  // encoding for a draft that is too long.
  if (!dovek_text::is_valid_utf8(*bytes)) return std::unexpected(ExternalEditorError{.kind = Kind::EditedNotUtf8});
  return std::move(*bytes);
}

dovek_tui::custom_terminal::terminal::IoResult suspend(dovek_tui::custom_terminal::terminal::Terminal& terminal) {
  auto fail = [&](dovek_fs::io::IoError e) -> dovek_tui::custom_terminal::terminal::IoResult {
    (void)dovek_tui::terminal::push_keyboard_enhancement_flags(terminal);
    return std::unexpected(std::move(e));
  };
  // The sequences below go straight to the descriptor, so buffered output must leave first or it
  // would arrive after them.
  if (auto r = terminal.flush(); !r) return fail(r.error());
  const int out = terminal.writer().fd();
  // exchange clears the mark as it reads it, so the flags are popped only if they were pushed.
  if (dovek_tui::terminal::keyboard_enhancement_pushed().exchange(false))
    if (auto r = dovek_fs::file::write_all_waiting(out, "\x1b[<1u"); !r) return fail(r.error());
  if (auto r = dovek_fs::file::write_all_waiting(out, "\x1b[?2004l\x1b[?1004l\x1b[?25h"); !r) return fail(r.error());
  if (auto r = dovek_tui::terminal::disable_raw_mode(); !r) return fail(r.error());
  return {};
}

dovek_tui::custom_terminal::terminal::IoResult resume(dovek_tui::custom_terminal::terminal::Terminal& terminal) {
  return dovek_tui::terminal::push_keyboard_enhancement_flags(terminal);
}

std::expected<PreparedEdit, std::string> begin(const dovek_tui::composer::Composer& composer,
                                               dovek_tui::custom_terminal::terminal::Terminal& terminal,
                                               const dovek_env::Environment& env) {
  if (!composer.attachments().empty())
    return std::unexpected(std::string("External editor is unavailable while the draft has image attachments."));
  // The file is made while the terminal is still the interface's, so a failure here has no modes
  // to undo. If suspend fails, edit goes out of scope and removes the file.
  auto edit = PreparedEdit::create(composer.buffer(), env);
  if (!edit) return std::unexpected("External editor: " + edit.error().message() + ".");
  if (auto s = suspend(terminal); !s)
    return std::unexpected("External editor: could not suspend the terminal: " + s.error().message() + ".");
  return std::move(*edit);
}

std::expected<std::expected<std::string, std::string>, dovek_fs::io::IoError> finish(
    dovek_tui::custom_terminal::terminal::Terminal& terminal, const PreparedEdit& edit,
    std::expected<void, ExternalEditorError> ran) {
  using Text = std::expected<std::string, std::string>;
  // After a failed run the file is left unread, so changes saved before a bad exit are not used.
  auto text = ran ? read_edited_draft(edit.path())
                  : std::expected<std::string, ExternalEditorError>(std::unexpected(ran.error()));
  // Reached whether or not the editor succeeded; a failure here outranks the text.
  if (auto r = resume(terminal); !r) return std::unexpected(r.error());
  if (!text) return Text(std::unexpected("External editor: " + text.error().message() + "."));
  return Text(std::move(*text));
}

}  // namespace dovek_chat::app::composer::external_editor_host
