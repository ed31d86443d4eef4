/*
 * Builds the memory tools as adapters around small call objects that share one MemoryRuntime.
 * tool() picks the call type, adapt() fills it, and call() sends run() to the blocking pool and
 * awaits its result. For search and get, run() tests the switch, asks the store, copies the result
 * into a Shown type and renders it as JSON, trimming and rendering again while the text is above
 * kMaxResultBytes. Grants are recorded last, so they cover only what the answer still holds. Add
 * and delete answer with a short sentence instead.
 */
#include "dovek-tools/service/memory_tools/tools.h"

#include <algorithm>
#include <limits>

#include "async/awaitable.h"
#include "async/task.h"
#include "dovek-tools/service/memory_tools.h"
#include "dovek-tools/service/memory_tools/args.h"
#include "formats/record.h"
#include "memory/runtime.h"
#include "memory/search.h"
#include "memory/store/curated.h"
#include "mirel-core/tool_adapter.h"
#include "text/utf8.h"

namespace dovek_tools::memory_tools {

// One search result as the model is shown it.
struct ShownSearchResult {
  dovek_memory::MemoryScope scope = dovek_memory::MemoryScope::Global;
  std::string path;
  uint64_t start_line = 0, end_line = 0;
  std::string text;
  // Optional fields are written with opt in the record below, the others with req.
  std::optional<std::string> deletion_unit;
  std::optional<std::string> source_session;
  std::optional<int64_t> generated_at;
  std::string staleness;
};

// One read as the model is shown it.
struct ShownRead {
  std::string path;
  uint64_t start_line = 0, end_line = 0;
  std::string content;
  std::optional<bool> source_transcript_available;
  bool truncated = false;
  std::string staleness;
};

}  // namespace dovek_tools::memory_tools

// Declared ahead because memory_json writes these types further down, while the codecs are defined
// only at the end of the file, after the describe() overloads they need.
DOVEK_DECLARE_CODEC(dovek_tools::memory_tools::ShownSearchResult);
DOVEK_DECLARE_CODEC(dovek_tools::memory_tools::ShownRead);

namespace dovek_tools::memory_tools {

constexpr auto describe(dovek_formats::tag_t<ShownSearchResult>) {
  using namespace dovek_formats;
  using R = ShownSearchResult;
  // The record name differs from the struct name on purpose of the wire form: the model's side
  // speaks of MemorySearchResult, while that name in this file means the store's own type.
  return record<R>("MemorySearchResult", req("scope", &R::scope), req("path", &R::path),
                   req("start_line", &R::start_line), req("end_line", &R::end_line), req("text", &R::text),
                   opt("deletion_unit", &R::deletion_unit), opt("source_session", &R::source_session),
                   opt("generated_at", &R::generated_at), req("staleness", &R::staleness));
}
constexpr auto describe(dovek_formats::tag_t<ShownRead>) {
  using namespace dovek_formats;
  using R = ShownRead;
  return record<R>("MemoryRead", req("path", &R::path), req("start_line", &R::start_line),
                   req("end_line", &R::end_line), req("content", &R::content),
                   opt("source_transcript_available", &R::source_transcript_available), req("truncated", &R::truncated),
                   req("staleness", &R::staleness));
}

namespace {

using dovek_memory::MemoryError;
using dovek_memory::MemoryScope;
using dovek_memory::runtime::MemoryRuntime;
using dovek_memory::search::MemoryFileWindow;
using dovek_memory::search::MemorySearchResult;
using mirel_core::completion::request::ToolDefinition;

MemoryToolError memory_error(const MemoryError& e) {
  return MemoryToolError{MemoryToolError::Memory{MemoryErrorView{e.message(), e.source()}}};
}
MemoryToolError memory_disabled() { return MemoryToolError{MemoryToolError::Disabled{}}; }

// Keeps the argument enum apart from the store's enum, so neither has to follow the other's
// values.
MemoryScope memory_scope_of(MemoryScopeArg s) {
  return s == MemoryScopeArg::Global ? MemoryScope::Global : MemoryScope::Project;
}

// Turns the writer's exception into an error value, so run() can pass it on like a store error.
// The text is indented, and that whitespace counts towards the size limit.
template <class T>
[[nodiscard]] std::expected<std::string, MemoryToolError> memory_json(const T& value) {
  try {
    return dovek_formats::to_json_pretty(value);
  } catch (const dovek_formats::WriteFailure& f) {
    return std::unexpected(MemoryToolError{MemoryToolError::Render{f.message}});
  }
}

// Copies field by field and leaves the store's results untouched, since the search call still
// trims them and records grants from them afterwards.
std::vector<ShownSearchResult> shown_memory(const std::vector<MemorySearchResult>& results) {
  std::vector<ShownSearchResult> out;
  out.reserve(results.size());
  for (const auto& r : results)
    out.push_back({.scope = r.scope,
                   .path = r.path,
                   .start_line = r.start_line,
                   .end_line = r.end_line,
                   .text = r.text,
                   .deletion_unit = r.deletion_unit,
                   .source_session = r.source_session,
                   .generated_at = r.generated_at,
                   .staleness = r.staleness});
  return out;
}

// Leaves out the window's per-line entries, which the model is not shown but which stay in the
// window for the grants.
ShownRead shown_memory(const MemoryFileWindow& w) {
  return {.path = w.path,
          .start_line = w.start_line,
          .end_line = w.end_line,
          .content = w.content,
          .source_transcript_available = w.source_transcript_available,
          .truncated = w.truncated,
          .staleness = w.staleness};
}

// Every call reads or writes the memory files, and the first one of a runtime runs git to name its
// project: all of it runs on the blocking pool, off the loop of the turn.
template <class A>
struct MemoryCall {
  using Args = A;
  using Output = std::string;
  using Error = MemoryToolError;

  // Shared by the calls built over it, so a grant recorded by a search or a read is there for a
  // later delete on the same runtime.
  std::shared_ptr<MemoryRuntime> runtime;
  ToolDefinition def;

  dovek_async::Async<ToolDefinition> definition(std::string) const { co_return def; }
};

struct MemorySearchCall : MemoryCall<MemorySearchArgs> {
  static constexpr std::string_view kName = kSearchName;
  [[nodiscard]] dovek_async::Async<std::expected<Output, Error>> call(Args args) const {
    // The lambda borrows args from this coroutine's frame and the call object through this, so
    // both must live until the awaited job has ended.
    auto searching = dovek_async::run_off_loop([this, &args] { return run(std::move(args)); });
    co_return co_await std::move(searching);
  }
  std::expected<Output, Error> run(Args args) const {
    if (!runtime->use_memories()) return std::unexpected(memory_disabled());
    // Stays empty when the model sent no scope, which means no filter rather than Global.
    std::optional<MemoryScope> scope;
    if (args.scope) scope = memory_scope_of(*args.scope);
    // Saturates instead of wrapping where size_t is narrower than 64 bits: with 32 bits,
    // 4294967297 becomes 4294967295 and not 1.
    auto limit = static_cast<size_t>(std::min<uint64_t>(args.limit, std::numeric_limits<size_t>::max()));
    auto results = dovek_memory::search::search(runtime->store(), args.query, scope, limit);
    if (!results) return std::unexpected(memory_error(results.error()));
    auto text = memory_json(shown_memory(*results));
    // Drops results from the end, one at a time, and measures the whole text again, as escaping
    // and indentation make the size of one result hard to foresee. With 12 results of which 9 fit,
    // it renders four times and answers with 9. It ends on a failed rendering or when no result is
    // left.
    while (text && text->size() > kMaxResultBytes && !results->empty()) {
      results->pop_back();
      text = memory_json(shown_memory(*results));
    }
    if (!text) return text;
    // Must come after the loop: granting earlier would open dropped results, which the model never
    // saw, to deletion. A failed rendering has already returned and grants nothing.
    runtime->record_search_grants(*results);
    return text;
  }
};

struct MemoryGetCall : MemoryCall<MemoryGetArgs> {
  static constexpr std::string_view kName = kGetName;
  [[nodiscard]] dovek_async::Async<std::expected<Output, Error>> call(Args args) const {
    auto reading = dovek_async::run_off_loop([this, &args] { return run(args); });
    co_return co_await std::move(reading);
  }
  std::expected<Output, Error> run(const Args& args) const {
    if (!runtime->use_memories()) return std::unexpected(memory_disabled());
    // The same saturating conversion as in the search call, here for both the start and the count.
    auto clamp = [](uint64_t v) {
      return static_cast<size_t>(std::min<uint64_t>(v, std::numeric_limits<size_t>::max()));
    };
    auto read = dovek_memory::search::read_memory_file(runtime->store(), args.path, clamp(args.start_line),
                                                       clamp(args.line_count));
    if (!read) return std::unexpected(memory_error(read.error()));
    auto text = memory_json(shown_memory(*read));
    // Works on the rendered size but cuts the raw content. If the text is 70000 bytes and the
    // content 60000, the excess is 4464 and the content is cut to whole lines within 55536 bytes.
    // The excess is at least 1, so each pass shortens the content and the loop ends; escaped
    // characters can make a further pass necessary.
    while (text && text->size() > kMaxResultBytes && !read->content.empty()) {
      size_t excess = text->size() - kMaxResultBytes;
      truncate_read_to_line_boundary(*read, read->content.size() > excess ? read->content.size() - excess : 0);
      // Set before rendering again, so the flag in the answer and its bytes are part of the size
      // measured next.
      read->truncated = true;
      text = memory_json(shown_memory(*read));
    }
    if (!text) return text;
    // The window has been cut by now together with its line entries, so lines removed from the
    // answer are not granted.
    runtime->record_file_read_grants(*read);
    return text;
  }
};

struct MemoryAddCall : MemoryCall<MemoryAddArgs> {
  static constexpr std::string_view kName = kAddName;
  [[nodiscard]] dovek_async::Async<std::expected<Output, Error>> call(Args args) const {
    auto adding = dovek_async::run_off_loop([this, &args] { return run(args); });
    co_return co_await std::move(adding);
  }
  std::expected<Output, Error> run(const Args& args) const {
    // Tests the switch for explicit writes, not use_memories() as search and get do; the two are
    // separate.
    if (!runtime->explicit_writes()) return std::unexpected(memory_disabled());
    if (auto added =
            dovek_memory::store::curated::append_pinned(runtime->store(), memory_scope_of(args.scope), args.text);
        !added)
      return std::unexpected(memory_error(added.error()));
    return "remembered in " + std::string(dovek_memory::scope_name(memory_scope_of(args.scope))) + " memory";
  }
};

// Asks the runtime rather than the store, because the grants left by search and get are kept
// there. The path and text go on unchanged, and an error from the runtime is returned as a memory
// error.
struct MemoryDeleteCall : MemoryCall<MemoryDeleteArgs> {
  static constexpr std::string_view kName = kDeleteName;
  [[nodiscard]] dovek_async::Async<std::expected<Output, Error>> call(Args args) const {
    auto deleting = dovek_async::run_off_loop([this, &args] { return run(args); });
    co_return co_await std::move(deleting);
  }
  std::expected<Output, Error> run(const Args& args) const {
    auto counts = runtime->delete_granted(args.path, args.exact_text);
    if (!counts) return std::unexpected(memory_error(counts.error()));
    return "forgot memory entry (" + std::to_string(counts->curated_blocks) + " curated block, " +
           std::to_string(counts->raw_candidates) + " raw candidates)";
  }
};

// Moves the runtime and the definition into the call, and the call into the adapter, which owns it
// from then on. Call must derive from MemoryCall for these two members.
template <class Call>
std::shared_ptr<const mirel_core::tool::ToolDyn> adapt(std::shared_ptr<MemoryRuntime> runtime, ToolDefinition def) {
  Call call;
  call.runtime = std::move(runtime);
  call.def = std::move(def);
  return std::make_shared<mirel_core::tool::ToolAdapter<Call>>(std::move(call));
}

}  // namespace

void truncate_read_to_line_boundary(MemoryFileWindow& read, size_t limit) {
  // If the cut falls inside a UTF-8 character, the loop steps back to its first byte. The size
  // test keeps it from looking past the end when the whole content fits.
  size_t n = std::min(limit, read.content.size());
  while (n > 0 && n < read.content.size() && dovek_text::is_continuation_byte(read.content[n])) --n;
  size_t nl = std::string_view(read.content).substr(0, n).rfind('\n');
  read.content.resize(nl == std::string_view::npos ? 0 : nl + 1);
  // Each kept line ends in a newline, so counting newlines counts lines.
  size_t lines = static_cast<size_t>(std::count(read.content.begin(), read.content.end(), '\n'));
  // Only ever shrinks; growing would add empty entries.
  if (read.lines.size() > lines) read.lines.resize(lines);
  // Saturates at the largest size_t instead of wrapping to a small line number when start_line is
  // huge.
  size_t sum = read.start_line > std::numeric_limits<size_t>::max() - lines ? std::numeric_limits<size_t>::max()
                                                                            : read.start_line + lines;
  // The end is inclusive, hence the minus one. With no line left it is one before the start, so a
  // start of 5 gives 4; a sum of 0 stays 0 rather than wrapping.
  read.end_line = sum == 0 ? 0 : sum - 1;
}

std::shared_ptr<const mirel_core::tool::ToolDyn> tool(MemoryTool which, std::shared_ptr<MemoryRuntime> runtime,
                                                      ToolDefinition definition) {
  switch (which) {
    case MemoryTool::Search:
      return adapt<MemorySearchCall>(std::move(runtime), std::move(definition));
    case MemoryTool::Get:
      return adapt<MemoryGetCall>(std::move(runtime), std::move(definition));
    case MemoryTool::Add:
      return adapt<MemoryAddCall>(std::move(runtime), std::move(definition));
    // Delete leaves the switch for the return below, so every path through the function returns a
    // tool.
    case MemoryTool::Delete:
      break;
  }
  return adapt<MemoryDeleteCall>(std::move(runtime), std::move(definition));
}

}  // namespace dovek_tools::memory_tools

DOVEK_DEFINE_RECORD_CODEC(dovek_tools::memory_tools::ShownSearchResult);
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::memory_tools::ShownRead);
