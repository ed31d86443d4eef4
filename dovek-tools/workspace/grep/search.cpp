#include "dovek-tools/workspace/grep/search.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <optional>
#include <string>

#include "async/race.h"
#include "async/reply.h"
#include "dovek-tools/blocking.h"
#include "dovek-tools/cancel_race.h"
#include "dovek-tools/workspace/find/walk.h"
#include "dovek-tools/workspace/process_environment.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "fs/io_error.h"
#include "fs/path.h"
#include "process/child.h"
#include "process/pipes.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace dovek_tools::grep {

namespace fs = std::filesystem;
using dovek_async::Async;
using E = GrepError;

std::vector<std::string> build_argv(const GrepArgs& a) {
  std::vector<std::string> v{"--no-heading", "--color=never"};
  switch (a.mode) {
    case GrepMode::Paths:
      v.push_back("--files-with-matches");
      break;
    case GrepMode::Content:
      v.push_back("-n");
      if (a.context > 0) {
        v.push_back("-A" + std::to_string(a.context));
        v.push_back("-B" + std::to_string(a.context));
      }
      break;
    case GrepMode::Count:
      v.push_back("--count");
      break;
  }
  if (!a.case_sensitive) v.push_back("-i");
  if (a.word) v.push_back("-w");
  if (a.multiline) v.push_back("-U");
  if (a.glob && !a.glob->empty()) {
    v.push_back("--glob");
    v.push_back(*a.glob);
  }
  return v;
}

std::string bound_stderr(std::string_view kept, bool more) {
  std::string text = dovek_text::lossy_utf8(kept);
  if (!more && text.size() <= 4096) return text;
  text.resize(dovek_text::floor_char_boundary(text, 4064));
  return text + "\n[stderr truncated]";
}

namespace {

enum class Stop { None, ByteLimit, LineLimit, Cancelled, Read };

struct Output {
  std::string text;
  Stop reason = Stop::None;
  std::string read_error;

  void push_note(std::string_view note) {
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    text += "[";
    text += note;
    text += "]\n";
  }

  // Only the valid UTF-8 prefix of a line is kept. Bytes that are not UTF-8 end the reading,
  // unless all that is wrong is a character cut off at the end by a stop already decided.
  void append_line(std::string line, size_t budget,
                   const std::optional<dovek_execution_contracts::progress::ToolChunkTx>& progress) {
    if (line.size() > budget) {
      line.resize(budget);
      reason = Stop::ByteLimit;
    }
    if (const size_t valid = dovek_text::valid_utf8_prefix(line); valid < line.size()) {
      const bool cut_char = reason != Stop::None && dovek_text::decode(line, valid).truncated;
      if (!cut_char) {
        reason = Stop::Read;
        read_error = "output is not valid UTF-8";
      }
      line.resize(valid);
    }
    std::string valid = std::move(line);
    if (valid.empty()) return;
    text += valid;
    if (progress) {
      valid.resize(dovek_text::trim_end_line_breaks(valid).size());
      progress->send(std::move(valid));
    }
  }
};

std::string glob_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '{' || c == '}' || c == '\\' || c == '!') out += '\\';
    out += c;
  }
  return out;
}

// What the standard error reader kept, or its read error.
struct StderrOutcome {
  std::string text;
  std::optional<std::string> error;
};

Async<void> read_stderr(std::shared_ptr<dovek_process::PipeReader> r, dovek_async::ReplySender<StderrOutcome> result) {
  std::string kept;
  bool more = false;
  std::optional<std::string> error;
  try {
    for (;;) {
      std::string chunk;
      auto op = r->read_line(chunk, 8192);
      auto err = co_await std::move(op);
      if (err) {
        error = std::move(err);
        break;
      }
      if (chunk.empty()) break;
      size_t room = kept.size() < 4096 ? 4096 - kept.size() : 0;
      if (chunk.size() > room) more = true;
      kept.append(chunk, 0, std::min(room, chunk.size()));
    }
  } catch (const std::exception& e) {
    error = e.what();  // reported like a read error; the waiter must still be woken
  }
  if (error) result.send(StderrOutcome{.text = {}, .error = std::move(error)});
  else result.send(StderrOutcome{.text = bound_stderr(kept, more), .error = std::nullopt});
}

// The first file that rg would read for its ignore rules and whose reading could wait or never
// end (reads_without_end): rg waits on a FIFO for a writer, reads a device such as /dev/zero
// without end and waits on Linux's /proc/kmsg once it has given what it holds. It looks where rg
// does: the git configuration files that name the global excludes, and the ignore files of the
// root's parents, of the root and of every folder below it that rg walks into, which it tells
// by rg's reading of the ignore files. Nothing when `cancel` ended the walk first or it found
// none.
std::optional<fs::path> special_ignore_file(const fs::path& root, const dovek_env::Environment& env,
                                            const dovek_execution_contracts::cancel::CancelToken& cancel) {
  if (auto st = dovek_fs::file::status(root); !st || !S_ISDIR(st->st_mode)) return std::nullopt;
  std::optional<fs::path> home = env.home();
  if (auto h = env.get("HOME"); h && !h->empty()) home = fs::path(*h);
  std::vector<fs::path> config;
  if (home) config.push_back(*home / ".gitconfig");
  if (auto xdg = env.get("XDG_CONFIG_HOME"); xdg && !xdg->empty()) config.push_back(fs::path(*xdg) / "git/config");
  else if (home) config.push_back(*home / ".config/git/config");
  for (const fs::path& f : config)
    if (dovek_fs::file::reads_without_end(f)) return f;
  std::optional<fs::path> found;
  auto look_in = [&](const fs::path& dir) {
    for (const fs::path& f :
         {dir / ".git" / "info" / "exclude", dir / ".gitignore", dir / ".ignore", dir / ".rgignore"})
      if (dovek_fs::file::reads_without_end(f)) {
        found = f;
        return false;
      }
    return true;
  };
  std::vector<fs::path> parents;
  for (fs::path p = root.parent_path(); !p.empty() && p != root; p = p.parent_path()) {
    parents.push_back(p);
    if (p == p.root_path()) break;
  }
  for (auto it = parents.rbegin(); it != parents.rend(); ++it)
    if (!look_in(*it)) return found;
  // The walk reads the ignore files itself, bounded and without waiting.
  find::walk(root, find::WalkOptions{.as_rg = true}, [&](const find::WalkEntry& e) {
    if (cancel.is_cancelled()) return false;
    if (e.error || (e.depth > 0 && e.type != find::EntryType::Dir)) return true;
    return look_in(e.path);
  });
  return found;
}

// The look for such a file on the blocking pool, until it ends or `look_stop` is cancelled; a
// file found is kept in `found` and cancels `stop`. `done` is answered at the end.
Async<void> look_for_special_ignore_files(std::function<void(std::function<void()>)> post, fs::path root,
                                          dovek_env::Environment env,
                                          dovek_execution_contracts::cancel::CancelToken look_stop,
                                          dovek_execution_contracts::cancel::CancelToken stop,
                                          std::shared_ptr<std::optional<fs::path>> found,
                                          dovek_async::ReplySender<bool> done) {
  auto op = dovek_tools::blocking::run(post, "grep-ignore-files", [=] {
    if (auto f = special_ignore_file(root, env, look_stop)) {
      *found = std::move(f);
      stop.cancel();
    }
  });
  (void)co_await std::move(op);  // a look that did not run leaves rg to itself
  done.send(true);
}

// The search's end when the call is cancelled, after what it found so far.
E cancelled(Output o) {
  o.push_note("search incomplete: cancelled by user");
  o.text += "(cancelled by user)\n";
  return E{E::Cancelled{std::move(o.text)}};
}

// A started rg: the child, the root it searches and the environment it was given.
struct Started {
  std::shared_ptr<dovek_process::Child> child;
  fs::path root;
  dovek_env::Environment env;
};

// Resolves the root, refuses one that reads without end and starts rg on it. Blocks.
[[nodiscard]] std::expected<Started, E> start(const GrepRun& ctx, const GrepArgs& args) {
  auto root = ctx.policy.resolve_read(args.path);
  if (!root) return std::unexpected(E{E::Path{std::move(root.error())}});
  // rg would wait on a FIFO for a writer, read a device such as /dev/zero without end and wait on
  // a file that stat calls regular but that reads as a stream (/proc/kmsg): a root that exists is
  // searched only when it is a folder or a regular file with an end. One that does not exist is
  // left to rg, which says so.
  if (dovek_fs::file::reads_without_end(*root))
    return std::unexpected(E{E::Path{path_policy::PathError::Io{
        args.path, dovek_fs::io::IoError::custom(dovek_fs::io::ErrorKind::InvalidInput, "not a regular file")}}});
  if (!ctx.rg_path) return std::unexpected(E{E::NotFound{}});

  dovek_process::Spec spec;
  spec.program = *ctx.rg_path;
  spec.args = build_argv(args);
  spec.env = ctx.env ? *ctx.env : workspace_tools::process_environment();
  // Credential files below the root are excluded by anchored globs, which rg reads relative to
  // its working directory: run it from "/" then (the root is absolute, so output is the same).
  if (ctx.fence)
    for (const auto& f : ctx.fence->paths)
      if (f != *root && dovek_fs::path::starts_with_components(f, *root)) {
        spec.cwd = "/";
        spec.args.push_back("--glob");
        spec.args.push_back("!" + glob_escape(f.native()));
      }
  spec.args.push_back("--");
  spec.args.push_back(args.pattern);
  spec.args.push_back(root->native());
  auto spawned = dovek_process::spawn(spec);
  if (!spawned) return std::unexpected(E{E::Spawn{spawned.error().message()}});
  return Started{std::move(*spawned), std::move(*root), std::move(spec.env)};
}

}  // namespace

Async<std::expected<std::string, GrepError>> run(GrepRun ctx, GrepArgs args) {
  const std::string too_long = "pattern exceeds 8 KiB or path/glob exceeds 4 KiB; shorten the input";
  const size_t max_path = path_policy::kMaxPathBytes;
  if (args.pattern.size() > kMaxPatternBytes || args.path.size() > max_path ||
      (args.glob && args.glob->size() > max_path))
    co_return std::unexpected(E{E::Invalid{too_long}});
  if (args.limit < kMinLimit) co_return std::unexpected(E{E::Invalid{"limit must be at least 1"}});
  if (args.context > kMaxContext) co_return std::unexpected(E{E::Invalid{"context must be at most 20 lines per side"}});
  // rg is looked up once per process, on the pool; a cancel meanwhile ends the search.
  if (!ctx.rg_path && ctx.discovery) {
    auto lookup = ctx.discovery->locate(ctx.blocking, ctx.discovery_path);
    auto located = co_await dovek_tools::cancel_race::or_cancelled(ctx.cancel, std::move(lookup));
    if (!located) co_return std::unexpected(cancelled(Output{}));
    if (!*located) co_return std::unexpected(E{E::Spawn{std::move(located->error())}});
    ctx.rg_path = std::move(**located);
  }
  // The root's resolution, the look at what it is and rg's start touch the file system: on the
  // blocking pool, the pipes then read where the call runs. A missing rg is refused after the root.
  auto started = std::make_shared<std::optional<std::expected<Started, E>>>();
  {
    auto op = dovek_tools::blocking::run(ctx.blocking, "grep-start",
                                         [started, ctx, args] { started->emplace(start(ctx, args)); });
    if (auto failed = co_await std::move(op)) co_return std::unexpected(E{E::Spawn{std::move(*failed)}});
  }
  if (!**started) co_return std::unexpected(std::move((*started)->error()));
  std::shared_ptr<dovek_process::Child> child = std::move((*started)->value().child);
  const fs::path root = std::move((*started)->value().root);
  const dovek_env::Environment env = std::move((*started)->value().env);
  started.reset();

  auto ex = co_await dovek_async::current_executor();
  // rg reads the ignore files it meets, and one that is a FIFO or a device holds it for ever.
  // They are looked for while rg runs: finding one stops rg as a cancellation does, and rg's end
  // ends the look. `stop` is what the reading races: the call's cancellation or such a file.
  dovek_execution_contracts::cancel::CancelToken stop, look_stop;
  auto forward = ctx.cancel.on_cancel([stop, look_stop] {
    stop.cancel();
    look_stop.cancel();
  });
  struct EndLook {
    dovek_execution_contracts::cancel::CancelToken token;
    ~EndLook() { token.cancel(); }
  } end_look{look_stop};
  auto found = std::make_shared<std::optional<fs::path>>();  // read only once the look is joined
  auto look_channel = dovek_async::reply_channel<bool>();
  dovek_async::ReplyReceiver<bool> look_rx = std::move(look_channel.second);
  dovek_async::detach(ex, look_for_special_ignore_files(ctx.blocking, root, env, look_stop, stop, found,
                                                        std::move(look_channel.first)));

  dovek_process::PipeReader out(ex, std::move(child->out));
  auto err_reader = std::make_shared<dovek_process::PipeReader>(ex, std::move(child->err));
  auto err_channel = dovek_async::reply_channel<StderrOutcome>();
  dovek_async::ReplyReceiver<StderrOutcome> err_rx = std::move(err_channel.second);
  dovek_async::detach(ex, read_stderr(err_reader, std::move(err_channel.first)));

  Output o;
  uint32_t effective = std::min(args.limit, kLineCap);
  uint32_t count = 0;
  while (o.reason == Stop::None) {
    std::string line;
    size_t budget = o.text.size() < kByteBudget ? kByteBudget - o.text.size() : 0;
    size_t max = count == effective ? 1 : budget + 1;
    auto op = out.read_line(line, max);
    auto raced = cancel_race::or_cancelled(stop, std::move(op));
    auto r = co_await std::move(raced);
    if (!r) {
      o.reason = Stop::Cancelled;
    } else if (*r) {
      o.reason = Stop::Read;
      o.read_error = **r;
    } else if (line.empty()) {
      break;
    } else if (count == effective) {
      o.reason = Stop::LineLimit;
      break;
    }
    o.append_line(std::move(line), budget, ctx.progress);
    ++count;
  }
  out.close();
  if (o.reason != Stop::None && o.reason != Stop::Cancelled) child->signal_process(SIGKILL);

  int status = 0;
  {
    auto wait = dovek_process::wait_exit(child);
    auto raced = cancel_race::or_cancelled(stop, std::move(wait));
    auto w = co_await std::move(raced);
    if (w) {
      status = *w;
    } else {
      o.reason = Stop::Cancelled;
      child->signal_process(SIGKILL);
      auto again = dovek_process::wait_exit(child);
      status = co_await std::move(again);
    }
  }
  std::string stderr_text;
  {
    // None only when the reader was dropped unfinished, as its runtime ends.
    auto receiving = err_rx.receive();
    auto got = co_await std::move(receiving);
    if (got) stderr_text = got->error ? "failed to read rg stderr: " + *got->error : std::move(got->text);
  }

  look_stop.cancel();
  {
    auto joining = look_rx.receive();
    (void)co_await std::move(joining);
  }
  if (o.reason == Stop::Cancelled && !ctx.cancel.is_cancelled() && *found)
    co_return std::unexpected(E{E::Path{path_policy::PathError::Io{
        dovek_fs::path::path_to_text(**found),
        dovek_fs::io::IoError::custom(dovek_fs::io::ErrorKind::InvalidInput, "not a regular file")}}});

  // Finish.
  if (o.reason == Stop::Cancelled) co_return std::unexpected(cancelled(std::move(o)));
  bool incomplete = o.reason == Stop::ByteLimit || o.reason == Stop::LineLimit;
  std::optional<std::string> failure;
  if (o.reason == Stop::Read) failure = "read: " + o.read_error;
  else if (status == -1) failure = "wait: " + dovek_fs::io::IoError::from_errno(child->wait_error()).message();
  else if (WIFSIGNALED(status)) {
    if (!incomplete) failure = "rg killed by signal";
  } else if (int code = WEXITSTATUS(status); code > 1) {
    failure = "rg exited with code " + std::to_string(code);
  }
  if (incomplete) {
    o.push_note(o.reason == Stop::ByteLimit ? "search incomplete: output byte limit reached; last line may be partial"
                                            : "search incomplete: output line limit reached");
    o.text +=
        "Narrow path, glob or pattern; use read_file in bytes mode for a known file. Omitted output was not saved.\n";
  }
  // Any standard error fails the call, matches or not: the failure text keeps the matches, and
  // tells the model that the search may have missed files.
  std::string diag(dovek_text::trim_white_space(stderr_text));
  if (!failure && !diag.empty()) failure = "rg reported diagnostics";
  if (failure) {
    o.push_note("search incomplete: " + *failure);
    o.text += diag;
    o.text += '\n';
    co_return std::unexpected(E{E::Failed{std::move(o.text)}});
  }
  if (o.text.empty()) o.text = "[no matches]\n";
  co_return std::move(o.text);
}

}  // namespace dovek_tools::grep
