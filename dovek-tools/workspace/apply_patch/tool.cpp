/*
 * Runs one patch from text to result: the size check comes first, then the parse, and only a fully
 * parsed patch reaches the applier. The applier reports changes through a callback, which sends
 * each preview to the progress channel and collects it in the shared state. That collected text
 * becomes the answer, or the start of the error.
 */
#include "dovek-tools/workspace/apply_patch/tool.h"

#include "dovek-tools/workspace/apply_patch/apply.h"
#include "dovek-tools/workspace/apply_patch/parser.h"
#include "text/utf8.h"

namespace dovek_tools::apply_patch {

namespace {

std::string bound_detail(std::string text) {
  if (text.size() <= 2048) return text;
  text.resize(dovek_text::floor_char_boundary(text, 2048));
  // The note is added after the cut, so a shortened text can exceed 2048 bytes.
  return text + "\n[error detail truncated; narrow the patch]";
}

}  // namespace

void send_diff_preview(PreviewState& state, const applier::AppliedChange& change) {
  std::string t = wire::encode(change);
  if (size_t nl = t.find('\n'); nl != std::string::npos) {
    uint64_t rows = t.size() - nl - 1;
    // Rows that do not fit are dropped whole and cost nothing: with 100 bytes left, 150 bytes of
    // rows are omitted, yet a later 80 still fit and leave 20.
    if (state.budget < rows) {
      t.resize(nl);
      t += "\n1   [diff preview omitted: display byte limit; full preview unavailable]";
    } else {
      state.budget -= rows;
    }
  }
  if (state.progress) state.progress->send(t);
  state.output += t;
  state.output += '\n';
}

std::expected<std::string, applier::ApplyPatchError> call(
    const ApplyPatchArgs& args, const path_policy::PathPolicy& policy,
    const dovek_execution_contracts::cancel::CancelToken& cancel,
    std::optional<dovek_execution_contracts::progress::ToolChunkTx> progress) {
  using Err = applier::ApplyPatchError;
  if (args.input.size() > kMaxPatchBytes)
    return std::unexpected(Err{"patch byte limit: at most 262144 UTF-8 bytes; split the patch"});
  PreviewState state{16384, std::move(progress), {}};
  auto hunks = parser::parse_patch(args.input);
  if (!hunks) return std::unexpected(Err{"parse error: " + bound_detail(hunks.error().render())});
  auto applied = applier::apply_hunks(*hunks, policy, cancel,
                                      [&](const applier::AppliedChange& c) { send_diff_preview(state, c); });
  if (applied) {
    if (state.output.empty()) state.output = "(no changes)\n";
    return std::move(state.output);
  }
  // Previews collected before the failure stay ahead of the error, showing what was already
  // changed.
  std::string out = std::move(state.output);
  out += "error: " + bound_detail(applied.error().kind.message());
  if (size_t n = applied.error().committed.size(); n > 0)
    out += " (committed " + std::to_string(n) + " change" + (n == 1 ? "" : "s") + " before the failure)";
  return std::unexpected(Err{std::move(out)});
}

}  // namespace dovek_tools::apply_patch
