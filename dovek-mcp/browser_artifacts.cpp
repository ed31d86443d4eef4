/*
 * Gives a built-in browser connection its own folder and keeps file names and file references tied
 * to it. for_builtin makes the folder, append_launch_args tells the server about it, and the
 * destructor removes it. Around each call, prepare_call turns chosen file names into paths in the
 * folder and records them in a PreparedCall; the rewrite methods need that same PreparedCall
 * afterwards to recognise those files in the answer. Arguments and results are changed in place,
 * and references that do not lead to the folder stay as they were.
 */
#include "dovek-mcp/browser_artifacts.h"

#include <stdlib.h>
#include <sys/stat.h>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-mcp/browser_runtime.h"
#include "dovek-tools/path_policy.h"
#include "fs/entry.h"
#include "fs/path.h"
#include "text/ascii.h"

namespace dovek_mcp::browser_artifacts {

namespace fs = std::filesystem;
namespace json = dovek_formats::json;
using dovek_config::mcp::BuiltinBrowserServer;
using dovek_config::mcp::McpServerSource;
using dovek_config::mcp::ResolvedMcpServerConfig;
using dovek_config::mcp::ResolvedMcpTransport;

// Both the name and the source must match: a server called "playwright" that comes from another
// source is not treated as built in, nor is the built-in kind under another name.
bool is_builtin_browser(std::string_view server, const ResolvedMcpServerConfig& cfg) {
  const auto* b = std::get_if<McpServerSource::Builtin>(&cfg.source.value);
  return server == "playwright" && b && b->kind == BuiltinBrowserServer::Playwright;
}

dovek_async::Async<std::expected<void, std::string>> probe_builtin(const ResolvedMcpServerConfig& cfg, fs::path cwd,
                                                                   dovek_env::Environment program_env,
                                                                   dovek_async::Executor blocking) {
  // Without a stdio transport or a first argument there is no entry path to probe, so this is
  // reported as a missing package and no process is started.
  const auto* stdio = std::get_if<ResolvedMcpTransport::Stdio>(&cfg.transport.value);
  if (!stdio || stdio->args.empty())
    co_return std::unexpected(
        browser_runtime::BrowserRuntimeError{browser_runtime::BrowserRuntimeError::MissingPackage{}}.message());
  // With launch false the probe stops once it has found the browser's executable on disk; the
  // browser itself is not started.
  auto op = browser_runtime::check_ready(stdio->args[0], std::move(cwd), stdio->env, {}, /*launch=*/false,
                                         std::move(program_env), std::move(blocking));
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error().message());
  co_return std::expected<void, std::string>{};
}

// Cuts the name at each dot and checks every piece, so "shot.final.png" is checked as "shot",
// "final" and "png". Two dots in a row, or a dot at either end, produce an empty piece, which goes
// through the same check.
bool valid_artifact_name(std::string_view name) {
  if (name.size() > 120) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    std::string_view piece = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!dovek_fs::path::validate_path_component(piece, "filename")) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Has the shape of an MCP tool result, so a refused name reaches the model as an answer it can
// read and correct, not as a protocol error.
json::Value refusal_result() {
  json::Object text{{"type", json::Value("text")}, {"text", json::Value(kFilenameRefusal)}};
  return json::Value(json::Object{{"content", json::Value(json::Array{json::Value(std::move(text))})},
                                  {"isError", json::Value(true)}});
}

dovek_async::Async<std::expected<std::unique_ptr<BrowserArtifacts>, dovek_fs::io::IoError>>
BrowserArtifacts::for_builtin(std::string_view server, const ResolvedMcpServerConfig& cfg, fs::path cwd,
                              dovek_async::Executor blocking) {
  using Out = std::expected<std::unique_ptr<BrowserArtifacts>, dovek_fs::io::IoError>;
  // A null pointer is a success here and means that the server gets no artifact folder. Callers
  // must tell it apart from the error case before using the pointer.
  if (!is_builtin_browser(server, cfg)) co_return Out(nullptr);
  auto making = dovek_async::run_blocking(blocking, []() -> std::expected<fs::path, dovek_fs::io::IoError> {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    auto dir = dovek_fs::file::make_temp_dir(tmp / "velmora-browser-");
    if (!dir) return std::unexpected(dir.error());
    // If the mode cannot be set, the folder is removed at once, because no BrowserArtifacts owns
    // it yet and nothing else would do it. The error returned is the one from set_mode; a failure
    // of the removal goes into `ec` and is dropped.
    if (auto owner_only = dovek_fs::file::set_mode(*dir, 0700); !owner_only) {
      fs::remove_all(*dir, ec);
      return std::unexpected(owner_only.error());
    }
    return dir;
  });
  auto dir = co_await std::move(making);
  if (!dir) co_return std::unexpected(dir.error());
  // The object keeps its own copy of the executor, since its destructor needs the pool long after
  // this coroutine has ended.
  co_return std::make_unique<BrowserArtifacts>(std::move(cwd), std::move(*dir),
                                               std::make_shared<const dovek_async::Executor>(blocking));
}

namespace {

// The folder's removal: run where the pool runs it, or, should the pool drop it unrun (its runtime
// ending), where it is dropped.
class FolderRemoval {
 public:
  explicit FolderRemoval(fs::path dir) : dir_(std::move(dir)) {}
  FolderRemoval(const FolderRemoval&) = delete;
  FolderRemoval& operator=(const FolderRemoval&) = delete;
  ~FolderRemoval() { run(); }
  // Clearing the path makes a second run do nothing. That matters because the destructor calls run
  // again after the pool has already done so.
  void run() {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
  }

 private:
  fs::path dir_;
};

}  // namespace

BrowserArtifacts::BrowserArtifacts(fs::path cwd, fs::path dir, std::shared_ptr<const dovek_async::Executor> blocking)
    : cwd_(std::move(cwd)), dir_(std::move(dir)), blocking_(std::move(blocking)) {}

// The last holder of a connection is often on a loop, where a slow file system must not hold it.
BrowserArtifacts::~BrowserArtifacts() {
  // The posted lambda and this local share one FolderRemoval, and the last of them to go triggers
  // its destructor. Without an executor the local is the sole holder, so the folder is removed
  // before this destructor returns.
  auto removal = std::make_shared<FolderRemoval>(std::move(dir_));
  if (blocking_) dovek_async::post(*blocking_, [removal] { removal->run(); });
}

// This is the same folder that prepare_call puts in front of chosen names, so files the server
// names itself and files the model names end up together.
std::vector<std::string> BrowserArtifacts::append_launch_args(std::vector<std::string> args) const {
  args.push_back("--output-dir");
  args.push_back(dir_.native());
  return args;
}

namespace {

// Rewrites `v` in place and appends to `paths` in the order visited. It returns false at the first
// bad name, leaving `v` half rewritten, so the caller must then discard both.
bool prepare(json::Value& v, const fs::path& dir, std::vector<fs::path>& paths) {
  if (v.is_array()) {
    for (auto& e : v.as_array())
      if (!prepare(e, dir, paths)) return false;
    return true;
  }
  if (!v.is_object()) return true;
  for (auto& [k, member] : v.as_object()) {
    if (k == "filename") {
      // A "filename" that is not a string, such as a number or null, is refused like a bad name.
      // With the folder /tmp/b, "a.png" becomes "/tmp/b/a.png" in the arguments and in `paths`.
      if (!member.is_string() || !valid_artifact_name(member.as_string())) return false;
      fs::path p = dir / member.as_string();
      member = json::Value(p.native());
      paths.push_back(std::move(p));
      continue;
    }
    if (!prepare(member, dir, paths)) return false;
  }
  return true;
}

// The whole-component prefix test.
bool inside(const fs::path& p, const fs::path& dir) {
  // Comparing components, not characters, keeps /tmp/bc/x out of /tmp/b: "bc" differs from "b"
  // although the text starts alike.
  auto a = p.begin();
  for (auto b = dir.begin(); b != dir.end(); ++b, ++a) {
    if (b->empty()) continue;
    if (a == p.end() || *a != *b) return false;
  }
  return true;
}

}  // namespace

std::optional<PreparedCall> BrowserArtifacts::prepare_call(json::Value args) const {
  PreparedCall call;
  if (!prepare(args, dir_, call.artifact_paths)) return std::nullopt;
  call.arguments = std::move(args);
  return call;
}

// Resolves one reference to an absolute path in the folder, or gives nullopt, on which the callers
// keep the original text. With cwd_ /w and dir_ /tmp/b, "../tmp/b/a.png#L3" is split at '#',
// joined to /w/../tmp/b/a.png, normalized to /tmp/b/a.png and returned as "/tmp/b/a.png#L3".
std::optional<std::string> BrowserArtifacts::reference(std::string_view target, const PreparedCall& call) const {
  size_t hash = target.find('#');
  std::string_view path = target.substr(0, hash);
  std::string_view suffix = hash == std::string_view::npos ? std::string_view() : target.substr(hash);
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path candidate = path.starts_with('/') ? fs::path(path) : cwd_ / fs::path(path);
  // Has to come before the prefix test: /tmp/b/../x starts with the components of /tmp/b but leads
  // out of it.
  fs::path normal = dovek_tools::path_policy::lexically_normalize(candidate);
  if (normal.empty()) return std::nullopt;
  if (inside(normal, dir_)) return normal.native() + std::string(suffix);
  // "./a.png" resolves against cwd_ and so misses the folder, yet it may mean a file this call
  // asked for. It is matched by bare name against this call's own paths only; with a further slash
  // or backslash it is no bare name and stays as it is.
  if (path.starts_with("./") && path.size() > 2) {
    std::string_view rest = path.substr(2);
    if (rest.find('/') != std::string_view::npos || rest.find('\\') != std::string_view::npos) return std::nullopt;
    for (const auto& a : call.artifact_paths)
      if (a.filename() == fs::path(rest)) return a.native() + std::string(suffix);
  }
  return std::nullopt;
}

std::string BrowserArtifacts::rewrite_text(std::string_view text, const PreparedCall& call) const {
  if (text.find('.') == std::string_view::npos && text.find('/') == std::string_view::npos) return std::string(text);
  constexpr std::string_view kConsole = "- New console entries: ";
  std::string out;
  bool in_code = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // Each line is taken with its newline, so the output keeps the line endings and a last line
    // without one.
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view whole = text.substr(pos, end - pos);
    pos = end;
    // A line that starts with three backticks opens or closes a code block. The fence and
    // everything within the block are copied untouched, since a path there is quoted content and
    // not a link.
    if (whole.starts_with("```")) {
      in_code = !in_code;
      out += whole;
      continue;
    }
    if (in_code) {
      out += whole;
      continue;
    }
    size_t body_len = whole.size();
    // The ending, "\n" or "\r\n", is set aside so that a carriage return cannot become part of a
    // path, and is put back unchanged below.
    if (body_len && whole[body_len - 1] == '\n') --body_len;
    if (body_len && whole[body_len - 1] == '\r') --body_len;
    std::string_view body = whole.substr(0, body_len), ending = whole.substr(body_len);
    std::string line;
    size_t i = 0;
    // Handles each Markdown link on the line. For "[a](./s.png) ok", `open` is 2 and `close` is
    // 11: "[a](" is copied, the 7 characters "./s.png" go to reference, and the scan resumes at
    // 12. The target ends at the first ')'. An unclosed link ends the loop and is copied with the
    // rest of the line.
    for (;;) {
      size_t open = body.find("](", i);
      if (open == std::string_view::npos) break;
      size_t close = body.find(')', open + 2);
      if (close == std::string_view::npos) break;
      line += body.substr(i, open + 2 - i);
      std::string_view target = body.substr(open + 2, close - open - 2);
      if (auto r = reference(target, call)) line += *r;
      else line += target;
      line += ')';
      i = close + 1;
    }
    line += body.substr(i);
    // Here the path is not in link form: everything after the prefix is taken as one reference. If
    // it does not resolve, the line keeps its spacing; if it does, the spaces around the path are
    // gone.
    if (line.size() >= kConsole.size() && line.starts_with(kConsole)) {
      std::string_view rest = std::string_view(line).substr(kConsole.size());
      if (auto r = reference(dovek_text::trim_ascii_space(rest), call)) line = std::string(kConsole) + *r;
    }
    out += line;
    out += ending;
  }
  return out;
}

// Touches only items of "content" whose type is "text" and whose text is a string. A result of
// another shape is left as it is and not reported as an error.
void BrowserArtifacts::rewrite_result(json::Value& result, const PreparedCall& call) const {
  if (!result.is_object()) return;
  auto& obj = result.as_object();
  auto it = obj.find("content");
  if (it == obj.end() || !it->second.is_array()) return;
  for (auto& item : it->second.as_array()) {
    if (!item.is_object()) continue;
    auto& o = item.as_object();
    auto type = o.find("type");
    auto text = o.find("text");
    if (type == o.end() || !type->second.is_string() || type->second.as_string() != "text") continue;
    if (text == o.end() || !text->second.is_string()) continue;
    text->second = json::Value(rewrite_text(text->second.as_string(), call));
  }
}

}  // namespace dovek_mcp::browser_artifacts
