/*
 * Builds one diff text of a repository's uncommitted work by running Git several times and then
 * reading the untracked files itself. collect drives the sequence: it finds the top folder, picks
 * the base to compare with, gathers the configured filter drivers so that it can blank them, takes
 * the tracked diff and the untracked listing, and hands both texts to assemble on the blocking
 * executor. Git runs start from git_setting, which ties an empty hooks folder to the run. Failures
 * travel as ChangesError values, while a folder outside any repository gives an empty optional.
 */
#include "dovek-app-server/changes/changes.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <system_error>

#include "async/race.h"
#include "async/task.h"
#include "env/environment.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "fs/path.h"
#include "process/git.h"
#include "text/utf8.h"

namespace dovek_app_server::changes {

namespace fs = std::filesystem;
using dovek_fs::io::ErrorKind;
using dovek_fs::io::IoError;

namespace {

ChangesError failure(std::string text) { return ChangesError{std::move(text)}; }

// An empty hooks folder for one run, removed with everything in it at the end.
struct HooksFolder {
  explicit HooksFolder(fs::path p) : path(std::move(p)) {}
  // A copy would remove the folder in its own destructor while the other object still names it.
  // The declared destructor also rules out an implicit move, so GitSetting holds this type through
  // a unique_ptr.
  HooksFolder(const HooksFolder&) = delete;
  HooksFolder& operator=(const HooksFolder&) = delete;
  fs::path path;

  ~HooksFolder() {
    // The error_code overload reports file system errors without throwing; an exception leaving a
    // destructor would end the process.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string trimmed(std::string_view s) { return std::string(dovek_text::trim_white_space(s)); }

// The entry's text for a new file whose content is `text`.
void append_hunk(std::string& out, const std::string& rel, std::string_view text) {
  // A last line without a newline still counts, so "a\nb\n" and "a\nb" both give 2.
  size_t lines = 0;
  for (size_t i = 0; i < text.size();) {
    size_t nl = text.find('\n', i);
    ++lines;
    i = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  out += "--- /dev/null\n+++ b/" + rel + "\n";
  // The unified format leaves out a count of one: a single line gives "+1", two lines give "+1,2".
  out += lines == 1 ? std::string("@@ -0,0 +1 @@\n") : "@@ -0,0 +1," + std::to_string(lines) + " @@\n";
  for (size_t i = 0; i < text.size();) {
    size_t nl = text.find('\n', i);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out += '+';
    out.append(text.substr(i, end - i));
    i = end;
  }
  // back() needs a non-empty text, which the caller guarantees. The first newline here ends the
  // unfinished "+" line, so the marker starts on its own line.
  if (text.back() != '\n') out += "\n\\ No newline at end of file\n";
}

std::string read_failure(const std::string& rel, const IoError& e) {
  return "Could not read " + rel + ": " + e.message();
}

// The section of one untracked path; none for an entry that is skipped.
[[nodiscard]] std::expected<std::optional<std::string>, ChangesError> untracked_entry(const fs::path& root,
                                                                                      const std::string& rel) {
  const fs::path full = root / rel;
  auto up = dovek_fs::path::parent(full);
  if (!up) return std::nullopt;
  // The parent is resolved, not the entry itself: an untracked link is shown as a link, but a path
  // that passes through a linked folder out of the root is skipped. The component comparison needs
  // root to be canonical already, as assemble makes it.
  auto parent = dovek_fs::file::real_path(*up);
  if (!parent || !dovek_fs::path::starts_with_components(*parent, root)) return std::nullopt;
  auto st = dovek_fs::file::symlink_status(full);
  // A file may vanish between Git's listing and this look at it; that skips the entry, while other
  // errors fail the call.
  if (!st && st.error().kind() == ErrorKind::NotFound) return std::nullopt;
  if (!st) return std::unexpected(failure(read_failure(rel, st.error())));
  std::string out = "diff --git a/" + rel + " b/" + rel + "\n";
  const std::string binary = "Binary files /dev/null and b/" + rel + " differ\n";
  if (S_ISREG(st->st_mode)) {
    // One execute bit of any class is enough: 0700 & 0111 is 0100, so the mode becomes 100755.
    out += (st->st_mode & 0111) ? "new file mode 100755\n" : "new file mode 100644\n";
    // The size is checked before opening, so a file known to be too large is reported as binary
    // without being read.
    if (static_cast<uint64_t>(st->st_size) > kUntrackedFileLimit) return out + binary;
    auto fd = dovek_fs::file::open_read(full);
    if (!fd && fd.error().kind() == ErrorKind::NotFound) return std::nullopt;
    if (!fd) return std::unexpected(failure(read_failure(rel, fd.error())));
    // Reading one byte past the limit catches a file that grew after the status call: 524289 bytes
    // read means it is over.
    auto content = dovek_fs::file::read_at_most(*fd, kUntrackedFileLimit + 1);
    if (!content) return std::unexpected(failure(read_failure(rel, content.error())));
    // A NUL byte is valid UTF-8, so it needs its own test to mark the content as binary.
    if (content->size() > kUntrackedFileLimit || !dovek_text::is_valid_utf8(*content) ||
        content->find('\0') != std::string::npos)
      return out + binary;
    // An empty file gets only its header lines; append_hunk could not take an empty text.
    if (!content->empty()) append_hunk(out, rel, *content);
    return out;
  }
  if (S_ISLNK(st->st_mode)) {
    auto target = dovek_fs::file::read_link(full);
    if (!target && target.error().kind() == ErrorKind::NotFound) return std::nullopt;
    if (!target) return std::unexpected(failure(read_failure(rel, target.error())));
    // A link's content is its target path, which has no final newline, so this hunk carries the
    // missing-newline marker.
    out += "new file mode 120000\n--- /dev/null\n+++ b/" + rel + "\n@@ -0,0 +1 @@\n+" +
           dovek_text::lossy_utf8(target->native()) + "\n\\ No newline at end of file\n";
    return out;
  }
  // Folders, pipes, sockets and devices have no section.
  return std::nullopt;
}

}  // namespace

namespace {

// How the changes' git runs: with no hooks (an empty folder of them, removed after the run) and no
// fsmonitor, in a minimal environment, bounded in time.
struct GitSetting {
  // Must stay alive until Git has ended, because the command's arguments name this folder.
  std::unique_ptr<HooksFolder> hooks;
  dovek_process::git::Command command;
};

[[nodiscard]] std::expected<GitSetting, ChangesError> git_setting(fs::path folder, std::vector<std::string> args) {
  auto root = dovek_fs::file::temp_root();
  if (!root) return std::unexpected(failure(root.error().message()));
  auto hooks_dir = dovek_fs::file::make_temp_dir(*root / ".tmp");
  if (!hooks_dir) return std::unexpected(failure(hooks_dir.error().message()));
  // From here on the folder has an owner, so each way out of the function or its caller removes
  // it.
  auto hooks = std::make_unique<HooksFolder>(*hooks_dir);
  // Git accepts -c options only ahead of the subcommand, so the caller's arguments are appended
  // after these.
  std::vector<std::string> all = {"-c", "core.hooksPath=" + hooks->path.native(), "-c", "core.fsmonitor=false"};
  all.insert(all.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return GitSetting{.hooks = std::move(hooks),
                    .command = {
                        .args = std::move(all),
                        .env = dovek_process::git::minimal_environment(dovek_env::Environment::capture()),
                        .cwd = std::move(folder),
                        .search = dovek_process::Search::Path,
                        .time_limit = kGitTimeLimit,
                    }};
}

// Shared by git_command and repository_root, so both word a timeout alike; a non-zero exit from
// git_command is not a failure of this kind.
ChangesError run_failure(const dovek_process::git::Failure& failed) {
  if (failed.kind == dovek_process::git::Failure::Kind::TimedOut)
    return failure("Git timed out; inspect the worktree before retrying");
  return failure("Could not run Git: " + failed.error.message());
}

}  // namespace

dovek_async::Async<std::expected<GitResult, ChangesError>> git_command(dovek_async::Executor, fs::path folder,
                                                                       std::vector<std::string> args) {
  auto setting = git_setting(std::move(folder), std::move(args));
  if (!setting) co_return std::unexpected(std::move(setting.error()));
  // Only the command is moved out. The hooks folder stays in this coroutine's frame and is removed
  // after the awaited run has finished.
  auto running = dovek_process::git::run(std::move(setting->command));
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(run_failure(ran.error()));
  co_return GitResult{
      .status = ran->status.code().value_or(-1), .out = std::move(ran->out), .err = std::move(ran->err)};
}

dovek_async::Async<std::expected<std::string, ChangesError>> decode_git_output(dovek_async::Executor blocking,
                                                                               fs::path folder,
                                                                               std::vector<std::string> args) {
  auto run = git_command(std::move(blocking), std::move(folder), std::move(args));
  auto r = co_await std::move(run);
  if (!r) co_return std::unexpected(std::move(r.error()));
  // Suits only commands whose non-zero exit means failure; collect calls git_command directly
  // where the exit status is itself an answer.
  if (r->status != 0) co_return std::unexpected(failure(trimmed(dovek_text::lossy_utf8(r->err))));
  co_return dovek_text::lossy_utf8(r->out);
}

dovek_async::Async<std::expected<std::optional<fs::path>, ChangesError>> repository_root(dovek_async::Executor blocking,
                                                                                         fs::path folder) {
  auto setting = git_setting(std::move(folder), {});
  if (!setting) co_return std::unexpected(std::move(setting.error()));
  auto asking = dovek_process::git::repository_top(std::move(setting->command));
  auto top = co_await std::move(asking);
  // Git is done, so the folder goes now instead of lasting through the path lookup below.
  setting->hooks.reset();
  // This case has to be handled first, since the next line treats what remains as a failed run.
  if (!top && top.error().kind == dovek_process::git::TopFailure::Kind::Outside) co_return std::nullopt;
  if (!top) co_return std::unexpected(run_failure(top.error().run));
  // Replacing bad bytes, as is done for diff text, would name a different folder, so such a path
  // is refused.
  if (!dovek_text::is_valid_utf8(*top)) co_return std::unexpected(failure("Git returned an unsupported path"));
  // Trailing newlines are cut, so "/work/app\n" becomes "/work/app" before the file system is
  // asked about it.
  std::string text = std::move(*top);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  auto ex_op = dovek_async::current_executor();
  auto ex = co_await std::move(ex_op);
  auto job =
      dovek_async::spawn(ex, dovek_async::run_blocking(blocking, [text] { return dovek_fs::file::real_path(text); }));
  // A starting value that is never returned: the await either overwrites it or throws, and the
  // handler returns its own error.
  std::expected<fs::path, IoError> real = std::unexpected(IoError::from_errno(EIO));
  try {
    auto join = job.join();
    real = co_await std::move(join);
  } catch (const std::exception&) {
    co_return std::unexpected(failure("background task failed"));
  }
  if (!real) co_return std::unexpected(failure(real.error().message()));
  co_return std::move(*real);
}

std::vector<std::string> filter_drivers(std::string_view keys) {
  std::vector<std::string> names;
  const std::string text = dovek_text::lossy_utf8(keys);
  constexpr std::string_view kPrefix = "filter.";
  for (size_t i = 0; i < text.size();) {
    size_t end = text.find('\0', i);
    // The last key may lack its NUL; it then runs to the end of the text.
    if (end == std::string::npos) end = text.size();
    std::string_view key(text.data() + i, end - i);
    i = end + 1;
    if (!key.starts_with(kPrefix)) continue;
    // A driver name may hold dots itself, so it ends at the last one: in "filter.a.b.clean" that
    // is index 10, and the 3 characters from index 7 give "a.b".
    const size_t last = key.rfind('.');
    // "filter.nodot" has its last dot at 6, inside the 7-character prefix, and names no driver.
    // "filter..clean" has it at 7 and yields an empty name.
    if (last < kPrefix.size()) continue;
    names.emplace_back(key.substr(kPrefix.size(), last - kPrefix.size()));
  }
  std::ranges::sort(names);
  // unique drops only neighbouring duplicates, so it relies on the sort above.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

dovek_async::Async<std::expected<std::optional<Changes>, ChangesError>> collect(dovek_async::Executor blocking,
                                                                                fs::path folder, size_t limit) {
  auto finding = repository_root(blocking, std::move(folder));
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return std::nullopt;
  const fs::path root = std::move(**found);

  // A repository without commits makes this exit non-zero, which selects the empty tree as base,
  // so that tracked files appear as new ones.
  auto head = git_command(blocking, root, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"});
  auto head_r = co_await std::move(head);
  if (!head_r) co_return std::unexpected(std::move(head_r.error()));
  const std::string base = head_r->status == 0 ? std::string("HEAD") : std::string(kEmptyTree);

  auto config = git_command(blocking, root, {"config", "--null", "--name-only", "--get-regexp", "^filter\\."});
  auto config_r = co_await std::move(config);
  if (!config_r) co_return std::unexpected(std::move(config_r.error()));
  std::vector<std::string> drivers;
  // Git also exits non-zero when no key matches; the driver list then stays empty.
  if (config_r->status == 0) drivers = filter_drivers(config_r->out);

  std::vector<std::string> diff_args;
  for (const auto& d : drivers) {
    // Each driver's commands are emptied for this run. required=false matters as well, because Git
    // would otherwise fail on a required filter that has no command.
    for (const char* setting : {"clean=", "smudge=", "process=", "required=false"}) {
      diff_args.emplace_back("-c");
      diff_args.push_back("filter." + d + "." + setting);
    }
  }
  for (const char* a :
       {"-c", "core.quotepath=false", "diff", "--no-color", "--no-ext-diff", "--no-textconv", "--find-renames"})
    diff_args.emplace_back(a);
  diff_args.push_back(base);
  // Ends the revisions, so a file called HEAD cannot be taken for the base or the reverse.
  diff_args.emplace_back("--");
  auto diff = decode_git_output(blocking, root, std::move(diff_args));
  auto tracked = co_await std::move(diff);
  if (!tracked) co_return std::unexpected(std::move(tracked.error()));

  // Run from the top folder, because ls-files lists only what lies below its working folder,
  // relative to it. -z keeps unusual names unquoted and separates them with NUL.
  auto listing = decode_git_output(blocking, root, {"ls-files", "--others", "--exclude-standard", "-z", "--"});
  auto untracked = co_await std::move(listing);
  if (!untracked) co_return std::unexpected(std::move(untracked.error()));

  auto ex_op = dovek_async::current_executor();
  auto ex = co_await std::move(ex_op);
  // The job runs on another executor, so it owns copies or moved values instead of references into
  // this frame.
  auto job = dovek_async::spawn(
      ex, dovek_async::run_blocking(blocking, [root, t = std::move(*tracked), u = std::move(*untracked), limit] {
        return assemble(root, t, u, limit);
      }));
  try {
    auto join = job.join();
    auto assembled = co_await std::move(join);
    if (!assembled) co_return std::unexpected(std::move(assembled.error()));
    co_return std::move(*assembled);
  } catch (const std::exception&) {
    co_return std::unexpected(failure("Reading changes stopped unexpectedly; try again"));
  }
}

std::expected<Changes, ChangesError> assemble(const fs::path& root, std::string_view tracked,
                                              std::string_view untracked, size_t limit) {
  Changes out;
  // The limit is inclusive: 20 bytes plus an entry of 10 fit a limit of 30. Callers stop at the
  // first refusal, so the diff is an unbroken run of leading sections and a smaller later one is
  // not tried.
  auto fits = [&](std::string_view entry) {
    if (out.diff.size() + entry.size() > limit) {
      out.truncated = true;
      return false;
    }
    out.diff.append(entry);
    return true;
  };
  constexpr std::string_view kSection = "diff --git ";
  std::vector<size_t> starts;
  for (size_t i = tracked.find(kSection); i != std::string_view::npos; i = tracked.find(kSection, i + 1)) {
    // Content lines in a diff begin with a space, "+" or "-", so the marker counts only at the
    // start of a line. Text before the first marker belongs to no section and is dropped.
    if (i == 0 || tracked[i - 1] == '\n') starts.push_back(i);
  }
  auto real_root = dovek_fs::file::real_path(root);
  if (!real_root) return std::unexpected(failure("Could not read the project folder: " + real_root.error().message()));
  out.root = dovek_text::lossy_utf8(real_root->native());
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : tracked.size();
    if (!fits(tracked.substr(starts[k], end - starts[k]))) return out;
  }
  for (size_t i = 0; i < untracked.size();) {
    size_t end = untracked.find('\0', i);
    if (end == std::string_view::npos) end = untracked.size();
    const std::string rel(untracked.substr(i, end - i));
    i = end + 1;
    if (rel.empty()) continue;
    auto entry = untracked_entry(*real_root, rel);
    // One unreadable file fails the whole call, so an incomplete diff is not mistaken for a full
    // one.
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (*entry && !fits(**entry)) return out;
  }
  return out;
}

}  // namespace dovek_app_server::changes
