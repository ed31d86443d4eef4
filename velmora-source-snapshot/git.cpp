/*
 * Runs git as a child process, turns committed trees into fast-import streams and packs a finished
 * stream into a bundle. A review source first resolves its revisions to commit ids; tree_commit
 * then makes one stream piece per commit, the pieces are joined and closed by `done`, and
 * write_bundle imports them into a new temporary repository and bundles that. Within a piece the
 * commit header has to come before its files. Each step returns a Result, and the first error ends
 * the chain. The functions share no mutable state: what one step needs from another is passed as
 * an argument.
 */
#include "velmora-source-snapshot/git.h"

#include <charconv>
#include <memory>
#include <utility>

#include "async/awaitable.h"
#include "env/environment.h"
#include "formats/digest.h"
#include "formats/json_write.h"
#include "fs/entry.h"
#include "process/git.h"
#include "text/utf8.h"

namespace velmora_source_snapshot {

using dovek_fs::io::ErrorKind;
using dovek_fs::io::IoError;

namespace git {

namespace {

dovek_process::git::Command settled(Command command, std::chrono::steady_clock::duration limit) {
  // Git takes these options only before the subcommand, so they precede the caller's arguments.
  // For directory /r and arguments {"rev-parse", "HEAD"} the child gets `-C /r rev-parse HEAD`
  // after the fixed settings. Without --no-replace-objects, a replace ref could supply other
  // content under the id that the snapshot records.
  std::vector<std::string> args = {"--no-replace-objects",     "-c", "core.fsmonitor=false",    "-c",
                                   "core.hooksPath=/dev/null", "-C", command.directory.string()};
  args.insert(args.end(), command.arguments.begin(), command.arguments.end());
  return {
      .args = std::move(args),
      .env = dovek_process::git::isolated_environment(dovek_env::Environment::capture()),
      .search = dovek_process::Search::ProcessPath,
      .input = std::move(command.input),
      .output_limit = command.output_limit,
      .diagnostics_kept = kDiagnosticsKept,
      .time_limit = limit,
  };
}

// Shared by a nonzero exit code, a failed wait and a directory outside a work tree. Git's own
// diagnostics are not passed on.
SnapshotError not_prepared() { return invalid("Git could not prepare the selected repository state"); }

SnapshotError run_failure(const dovek_process::git::Failure& failed) {
  using Kind = dovek_process::git::Failure::Kind;
  switch (failed.kind) {
    case Kind::TimedOut:
      return invalid("Git snapshot operation timed out");
    case Kind::TooMuchOutput:
      return invalid("Git output exceeds the snapshot limit");
    case Kind::Wait:
      return not_prepared();
    // These three carry a system error, which is kept for the I/O message below. There is no
    // default label, so a compiler that checks switches over enums can report a new Kind without a
    // case.
    case Kind::Start:
    case Kind::Read:
    case Kind::Write:
      break;
  }
  return io(failed.error);
}

// Text output: UTF-8, without its trailing newlines.
Result<std::string> text_of(std::string out) {
  // The whole output is checked at once, so one path in another encoding refuses the complete
  // listing. NUL is valid UTF-8, so listings made with -z pass; they end in NUL, so the trimming
  // below takes nothing from their last path.
  if (!dovek_text::is_valid_utf8(out)) return std::unexpected(invalid("non-UTF-8 repository paths are not supported"));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

dovek_async::Async<Result<std::string>> run(Command command, std::chrono::steady_clock::duration limit) {
  // Has to be read before `command` is moved into `settled`. Only the first argument counts, so
  // check-ignore must not be preceded by options.
  const bool ignore_check = !command.arguments.empty() && command.arguments.front() == "check-ignore";
  auto running = dovek_process::git::run(settled(std::move(command), limit));
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(run_failure(ran.error()));
  const auto code = ran->status.code();
  // check-ignore exits with 0 when the path is ignored and with 1 when it is not, so 1 is an
  // answer there and the caller tells the two apart by empty output. For other commands, 1 is a
  // failure.
  if (!(code == 0 || (ignore_check && code == 1))) co_return std::unexpected(not_prepared());
  co_return std::move(ran->out);
}

dovek_async::Async<Result<std::string>> top(std::filesystem::path directory) {
  // No arguments are given: `settled` adds the directory and the fixed options, and repository_top
  // puts the question itself.
  auto asking = dovek_process::git::repository_top(settled({.directory = std::move(directory)}, kTimeLimit));
  auto found = co_await std::move(asking);
  // Tested first, because the line below reads the `run` part of the error, which serves the other
  // kinds.
  if (!found && found.error().kind == dovek_process::git::TopFailure::Kind::Outside)
    co_return std::unexpected(not_prepared());
  if (!found) co_return std::unexpected(run_failure(found.error().run));
  co_return text_of(std::move(*found));
}

dovek_async::Async<Result<std::string>> run_text(std::filesystem::path directory, std::vector<std::string> arguments,
                                                 std::string input) {
  auto running = run({.directory = std::move(directory), .arguments = std::move(arguments), .input = std::move(input)});
  auto out = co_await std::move(running);
  if (!out) co_return out;
  co_return text_of(std::move(*out));
}

}  // namespace git

namespace {
constexpr std::string_view kLfsPointer = "version https://git-lfs.github.com/spec/v1\n";
static_assert(kLfsPointer.size() == 43);
}  // namespace

void append_commit_header(std::string& stream, std::string_view branch) {
  stream += "commit refs/heads/";
  stream += branch;
  // `data 8` is the byte length of `snapshot`, and fast-import reads exactly that many bytes, so
  // the message and the number must change together. With committer and time fixed, the commit id
  // depends on the tree alone. No `from` line is written, so in a new repository the commit is a
  // root.
  stream += "\ncommitter Velmora Snapshot <snapshot@velmora.invalid> 0 +0000\ndata 8\nsnapshot\n";
}

// fast-import reads a path in double quotes as a C-style string. JSON and C escapes differ for
// some control characters, but validate_path has refused those before a path gets here, and both
// write a double quote as `\"`.
std::string quote_path(std::string_view path) {
  std::string out;
  dovek_formats::append_escaped(out, path);
  return out;
}

// For mode 100644, path a.txt and content `one\n`, the stream gains `M 100644 inline "a.txt"`,
// then `data 4`, the four bytes and a newline. The count delimits the content, so it may hold any
// bytes, even text that looks like a command. A refusal comes before the first append and leaves
// the stream unchanged.
Result<void> append_file(std::string& stream, std::string_view mode, std::string_view path, std::string_view content) {
  if (content.starts_with(kLfsPointer)) return std::unexpected(invalid("Git LFS snapshots are not supported"));
  stream += "M ";
  stream += mode;
  stream += " inline ";
  stream += quote_path(path);
  stream += "\ndata ";
  stream += std::to_string(content.size());
  stream += '\n';
  stream += content;
  stream += '\n';
  return {};
}

// `stream` must be complete, with its closing `done`. After any error below, `dir` is the only
// owner and its destructor removes the temporary repository. On success the ownership passes to
// the Snapshot, so the bundle file exists as long as a snapshot shares that directory.
dovek_async::Async<Result<Snapshot>> write_bundle(std::string stream, std::optional<std::string> original_head,
                                                  bool include_base) {
  auto root = dovek_fs::file::temp_root();
  if (!root) co_return std::unexpected(io(root.error()));
  auto made = dovek_fs::file::make_temp_dir(*root / "velmora-snapshot-");
  if (!made) co_return std::unexpected(io(made.error()));
  auto dir = std::make_shared<TempDirectory>(*made);
  const auto& top = dir->path();
  // `top` refers into the TempDirectory on the heap. Moving the shared pointer `dir` into the
  // snapshot later does not move that object, so the reference stays valid.
  auto step = [&top](std::vector<std::string> args, std::string input = {}) {
    return git::run_text(top, std::move(args), std::move(input));
  };
  {
    // This makes HEAD point to refs/heads/snapshot before the branch exists. The import then
    // creates the branch, and the later commands can ask for HEAD whatever default branch name git
    // has.
    auto op = step({"init", "-q", "--initial-branch=snapshot"});
    if (auto r = co_await std::move(op); !r) co_return std::unexpected(r.error());
  }
  {
    // fast-import writes objects and refs but no work tree, so the content exists here only inside
    // .git.
    auto op = step({"fast-import", "--quiet"}, std::move(stream));
    if (auto r = co_await std::move(op); !r) co_return std::unexpected(r.error());
  }
  auto commit_op = step({"rev-parse", "HEAD"});
  auto commit = co_await std::move(commit_op);
  if (!commit) co_return std::unexpected(commit.error());
  auto tree_op = step({"show", "-s", "--format=%T", "HEAD"});
  auto tree = co_await std::move(tree_op);
  if (!tree) co_return std::unexpected(tree.error());
  std::optional<std::string> base_commit;
  if (include_base) {
    auto base_op = step({"rev-parse", "refs/heads/base"});
    auto base = co_await std::move(base_op);
    if (!base) co_return std::unexpected(base.error());
    base_commit = std::move(*base);
  }
  // HEAD is bundled beside the branch so that a clone can tell which branch to check out.
  std::vector<std::string> bundle{"bundle", "create", "source.bundle", "refs/heads/snapshot", "HEAD"};
  if (include_base) bundle.emplace_back("refs/heads/base");
  {
    auto op = step(std::move(bundle));
    if (auto r = co_await std::move(op); !r) co_return std::unexpected(r.error());
  }
  auto path = top / "source.bundle";
  auto st = dovek_fs::file::status(path);
  if (!st) co_return std::unexpected(io(st.error()));
  // The size is compared with the limit before the file is read, so an oversized bundle is not
  // loaded into memory; the read gets the same cap. The digest below covers the bytes of the
  // bundle file, not those of the stream.
  auto size = static_cast<uint64_t>(st->st_size);
  if (size > kMaxBundle) co_return std::unexpected(invalid("snapshot exceeds the 16 MiB bundle limit"));
  auto bytes = dovek_fs::file::read_regular_file(path, {.max_bytes = kMaxBundle, .follow_links = true});
  if (!bytes) co_return std::unexpected(io(bytes.error()));
  Snapshot snapshot{.bundle_path = path,
                    .commit = std::move(*commit),
                    .tree = std::move(*tree),
                    .sha256 = dovek_formats::sha256_hex(*bytes),
                    .original_head = std::move(original_head),
                    .base_commit = std::move(base_commit),
                    .directory = std::move(dir),
                    .size = size};
  co_return snapshot;
}

namespace committed {

dovek_async::Async<Result<std::string>> verify_commit(std::filesystem::path directory, std::string revision) {
  // `^{commit}` follows a tag to its commit and fails for a tree or a blob: `main` is asked as
  // `main^{commit}`. --end-of-options keeps a revision that starts with a dash from being read as
  // an option.
  auto op = git::run_text(std::move(directory), {"rev-parse", "--verify", "--end-of-options", revision + "^{commit}"});
  co_return co_await std::move(op);
}

namespace {

struct TreeEntry {
  std::string mode;
  std::string id;
  std::string path;
};

// A record reads `100644 blob <id>`, a tab and the path, and ends in NUL. Each id is also added to
// `batch` on a line of its own, in the order of the entries; tree_commit depends on that order to
// match git's answers to the entries. After an error `batch` may be partly filled.
Result<std::vector<TreeEntry>> parse_tree(std::string_view listing, std::string& batch) {
  std::vector<TreeEntry> entries;
  while (!listing.empty()) {
    size_t end = listing.find('\0');
    std::string_view record = listing.substr(0, end);
    // Without a closing NUL the remainder counts as the last record, and the loop then ends.
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
    if (record.empty()) continue;
    size_t tab = record.find('\t');
    if (tab == std::string_view::npos) return std::unexpected(invalid("invalid Git tree"));
    std::vector<std::string_view> pieces;
    for (std::string_view head = record.substr(0, tab); !head.empty();) {
      size_t blank = head.find(' ');
      // A blank at position 0 means an empty piece, so repeated blanks add nothing to `pieces`.
      if (blank != 0) pieces.push_back(head.substr(0, blank));
      if (blank == std::string_view::npos) break;
      head.remove_prefix(blank + 1);
    }
    std::string_view mode = pieces.empty() ? std::string_view() : pieces[0];
    // A link has mode 120000 and a submodule 160000. The mode is tested before the type, so a
    // submodule, whose type is `commit`, gets this message and not the one about an invalid entry.
    if (mode != "100644" && mode != "100755")
      return std::unexpected(invalid("submodule and symlink snapshots are not supported"));
    if (pieces.size() < 2 || pieces[1] != "blob") return std::unexpected(invalid("invalid Git tree entry"));
    if (pieces.size() < 3) return std::unexpected(invalid("missing Git object"));
    std::string_view path = record.substr(tab + 1);
    if (auto ok = validate_path(path); !ok) return std::unexpected(ok.error());
    batch.append(pieces[2]);
    batch += '\n';
    entries.push_back({std::string(mode), std::string(pieces[2]), std::string(path)});
    if (entries.size() > kMaxEntries) return std::unexpected(invalid("snapshot exceeds the file-count limit"));
  }
  return entries;
}

}  // namespace

dovek_async::Async<Result<std::string>> tree_commit(std::filesystem::path directory, std::string commit,
                                                    std::string branch) {
  // -r lists the files inside subdirectories instead of the subdirectories, and -z leaves paths
  // unquoted, so the path in a record is the real name.
  auto listing_op = git::run_text(directory, {"ls-tree", "-rz", "--full-tree", commit});
  auto listing = co_await std::move(listing_op);
  if (!listing) co_return std::unexpected(listing.error());
  std::string batch;
  auto entries = parse_tree(*listing, batch);
  if (!entries) co_return std::unexpected(entries.error());
  // One child answers for all files. It goes through `run` and not `run_text`, because contents
  // need not be UTF-8 and the trimming of newlines would cut the end of the last file.
  auto objects_op = git::run({.directory = directory,
                              .arguments = {"cat-file", "--batch"},
                              .input = std::move(batch),
                              .output_limit = kMaxExpanded});
  auto objects = co_await std::move(objects_op);
  if (!objects) co_return std::unexpected(objects.error());
  std::string piece;
  append_commit_header(piece, branch);
  std::string_view rest = *objects;
  for (const auto& entry : *entries) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) co_return std::unexpected(invalid("incomplete Git object"));
    std::string_view header = rest.substr(0, nl);
    if (!dovek_text::is_valid_utf8(header)) co_return std::unexpected(invalid("invalid Git object"));
    // Git answers an id it cannot find with `<id> missing`. The prefix then does not match,
    // `digits` stays empty and the entry is refused.
    std::string prefix = entry.id + " blob ";
    uint64_t size = 0;
    std::string_view digits = header.starts_with(prefix) ? header.substr(prefix.size()) : std::string_view();
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    // from_chars stops at the first character that is no digit, so `12x` would give 12; the
    // comparison with the end refuses it.
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size())
      co_return std::unexpected(invalid("invalid Git blob"));
    rest.remove_prefix(nl + 1);
    // One more byte than the content is needed for the newline that git adds: size 4 needs 5
    // bytes. Comparing first and subtracting afterwards avoids `size + 1`, which would wrap for
    // the largest value.
    if (rest.size() < size || rest.size() - size < 1) co_return std::unexpected(invalid("truncated Git blob"));
    if (auto ok = append_file(piece, entry.mode, entry.path, rest.substr(0, size)); !ok)
      co_return std::unexpected(ok.error());
    rest.remove_prefix(size + 1);
  }
  piece += '\n';
  co_return piece;
}

// The recorded original head is the resolved id of `head`, not that of the commit made for the
// bundle. The pieces come without `done`, so that a base can follow before the stream is closed
// once.
dovek_async::Async<Result<Snapshot>> capture_commits(std::filesystem::path directory, std::string head,
                                                     std::optional<std::string> base) {
  auto head_id_op = verify_commit(directory, head);
  auto head_id = co_await std::move(head_id_op);
  if (!head_id) co_return std::unexpected(head_id.error());
  auto stream_op = tree_commit(directory, *head_id, "snapshot");
  auto stream = co_await std::move(stream_op);
  if (!stream) co_return std::unexpected(stream.error());
  if (base) {
    auto base_id_op = verify_commit(directory, *base);
    auto base_id = co_await std::move(base_id_op);
    if (!base_id) co_return std::unexpected(base_id.error());
    auto piece_op = tree_commit(directory, *base_id, "base");
    auto piece = co_await std::move(piece_op);
    if (!piece) co_return std::unexpected(piece.error());
    *stream += *piece;
  }
  // Each tree was limited separately when its objects were read, so two trees together can still
  // exceed the limit.
  if (stream->size() > kMaxExpanded) co_return std::unexpected(invalid("snapshot exceeds the 128 MiB expanded limit"));
  *stream += "done\n";
  auto writing = write_bundle(std::move(*stream), std::move(*head_id), base.has_value());
  co_return co_await std::move(writing);
}

}  // namespace committed

namespace review {

Result<void> require_no_untracked(const std::vector<std::string>& untracked) {
  // An untracked file belongs to no commit, so a selection is refused here rather than silently
  // dropped.
  if (!untracked.empty()) return std::unexpected(invalid("untracked selection requires a working-tree review"));
  return {};
}

// HEAD and the branch are turned into ids first and only ids are used after that, so a branch that
// moves meanwhile cannot mix two states.
dovek_async::Async<Result<Snapshot>> capture_base_branch(std::filesystem::path directory, std::string branch) {
  auto head_op = committed::verify_commit(directory, "HEAD");
  auto head = co_await std::move(head_op);
  if (!head) co_return std::unexpected(head.error());
  auto tip_op = committed::verify_commit(directory, branch);
  auto tip = co_await std::move(tip_op);
  if (!tip) co_return std::unexpected(tip.error());
  // Comparing with the merge base keeps commits made on the branch after the fork from looking
  // like removals. Unrelated histories have none; git then exits with 1, which `run` reports as a
  // failure.
  auto merge_base_op = git::run_text(directory, {"merge-base", *head, *tip});
  auto merge_base = co_await std::move(merge_base_op);
  if (!merge_base) co_return std::unexpected(merge_base.error());
  auto capturing = committed::capture_commits(std::move(directory), std::move(*head), std::move(*merge_base));
  co_return co_await std::move(capturing);
}

dovek_async::Async<Result<Snapshot>> capture_commit(std::filesystem::path directory, std::string revision) {
  auto id_op = committed::verify_commit(directory, revision);
  auto id = co_await std::move(id_op);
  if (!id) co_return std::unexpected(id.error());
  auto parents_text_op = git::run_text(directory, {"show", "-s", "--format=%P", *id});
  auto parents_text = co_await std::move(parents_text_op);
  if (!parents_text) co_return std::unexpected(parents_text.error());
  std::vector<std::string> parents;
  // %P prints the parent ids separated by blanks. A root commit prints nothing, so the loop does
  // not run; a merge of two branches gives two entries.
  for (std::string_view rest = *parents_text; !rest.empty();) {
    size_t blank = rest.find(' ');
    if (blank != 0) parents.emplace_back(rest.substr(0, blank));
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  if (parents.size() == 1) {
    auto capturing = committed::capture_commits(std::move(directory), std::move(*id), std::move(parents[0]));
    co_return co_await std::move(capturing);
  }
  if (parents.size() > 1)
    co_return std::unexpected(invalid("merge-commit reviews are not supported; choose a base branch"));
  // A root commit is reviewed against an empty tree.
  auto stream_op = committed::tree_commit(directory, *id, "snapshot");
  auto stream = co_await std::move(stream_op);
  if (!stream) co_return std::unexpected(stream.error());
  // The first piece ends with a newline, so another header can follow at once. With no file
  // commands after it, this commit has an empty tree.
  append_commit_header(*stream, "base");
  *stream += "\ndone\n";
  auto writing = write_bundle(std::move(*stream), std::move(*id), /*include_base=*/true);
  co_return co_await std::move(writing);
}

}  // namespace review

}  // namespace velmora_source_snapshot
