/*
 * Reads a trust request, checks that its folder is still the one the caller means, and reports or
 * changes the saved decision. The describe overloads define the JSON form that read_trust_request
 * and write_trust_report use. A change passes from change_trust through apply_trust_change, which
 * validates the target, persists the decision and builds the report with inspect_trust. Failures
 * come back as values: a string from the JSON reader, a CliError from the other steps.
 */
#include "velmora-program/trust_boundary.h"

#include "config/config.h"
#include "formats/record.h"
#include "formats/record_shapes.h"
#include "fs/entry.h"
#include "fs/path.h"
#include "text/utf8.h"
#include "velmora-program/config_lock.h"

namespace velmora_program::trust_boundary {

using namespace dovek_formats;
namespace trust = dovek_config::trust;

constexpr auto describe(tag_t<TrustRequest::Inspect>) {
  return record<TrustRequest::Inspect>("Inspect", req("path", &TrustRequest::Inspect::path)).deny_unknown_fields();
}
constexpr auto describe(tag_t<TrustRequest::Grant>) {
  using G = TrustRequest::Grant;
  // The JSON member is "expectedRoot" although the field is expected_root; callers depend on the
  // quoted spelling, so renaming the field must not change it.
  return record<G>("Grant", req("path", &G::path), req("expectedRoot", &G::expected_root)).deny_unknown_fields();
}
constexpr auto describe(tag_t<TrustRequest::Revoke>) {
  using R = TrustRequest::Revoke;
  return record<R>("Revoke", req("path", &R::path), req("expectedRoot", &R::expected_root)).deny_unknown_fields();
}
constexpr auto describe(tag_t<TrustRequest>) {
  // The action names stand in the same order as the variant's alternatives Inspect, Grant and
  // Revoke; keep the two lists in step when adding an action.
  return tagged<TrustRequest>("Request", "action", &TrustRequest::value, {"inspect", "grant", "revoke"})
      .naming_tags_only();
}
constexpr auto describe(tag_t<TrustReport>) {
  return record<TrustReport>("WorkspaceTrustReport", req("root", &TrustReport::root),
                             req("persistable", &TrustReport::persistable), req("decision", &TrustReport::decision),
                             def("source", &TrustReport::source));
}

std::expected<TrustRequest, std::string> read_trust_request(std::string_view line) {
  auto read = from_json<TrustRequest>(line);
  if (!read) return std::unexpected(read.error().to_string());
  return std::move(*read);
}

std::string write_trust_report(const TrustReport& report) { return to_json(report); }

namespace {

CliError not_canonical() { return CliError("workspace path changed or is not canonical"); }

}  // namespace

std::expected<trust::TrustTarget, CliError> canonical_trust_target(const std::filesystem::path& path,
                                                                   const dovek_env::Environment& env) {
  // Checked before the file system is touched. A relative path would depend on the current
  // directory, and text that is not UTF-8 could not be carried in the JSON report.
  if (path.empty() || !path.is_absolute() || !dovek_text::is_valid_utf8(path.native()))
    return std::unexpected(not_canonical());
  auto canonical = dovek_fs::file::real_path(path);
  if (!canonical) return std::unexpected(CliError(canonical.error().message()));
  // A path that resolves to somewhere else is refused rather than followed. On macOS, /tmp/work
  // resolves to /private/tmp/work, so the first spelling fails and the second passes.
  if (!dovek_fs::path::same_components(*canonical, path)) return std::unexpected(not_canonical());
  auto target = trust::resolve_trust_target(path, env);
  if (!target) return std::unexpected(CliError(target.error().to_string()));
  return std::move(*target);
}

std::expected<trust::TrustTarget, CliError> expected_trust_target(const std::filesystem::path& path,
                                                                  const std::filesystem::path& expected_root,
                                                                  const dovek_env::Environment& env) {
  auto target = canonical_trust_target(path, env);
  if (!target) return target;
  const auto& root = target->root;
  // The root comes from resolve_trust_target and need not equal path, so it is compared with the
  // root the caller expects. The parent test refuses the file system root, where one decision
  // would cover everything below it.
  if (!dovek_fs::path::same_components(root, expected_root) || !dovek_fs::path::parent(root))
    return std::unexpected(CliError("workspace trust scope changed or is too broad"));
  return target;
}

std::expected<TrustReport, CliError> inspect_trust(const dovek_config::Config& config,
                                                   const trust::TrustTarget& target) {
  TrustReport report;
  // The root is tested on its own because this function takes a ready-made target and does not see
  // the path it was resolved from.
  if (!dovek_text::is_valid_utf8(target.root.native())) return std::unexpected(not_canonical());
  report.root = target.root.native();
  // Uses the same parent test that expected_trust_target applies, so a report with persistable
  // false tells the caller that a grant or revoke of this root would be refused.
  report.persistable = dovek_fs::path::parent(target.root).has_value();
  // Stays in place, with source left empty, when the configuration holds no decision for the
  // target.
  report.decision = "unknown";
  if (auto source = config.trust_source(target)) {
    report.decision = std::string(trust::to_string(source->level));
    if (!dovek_text::is_valid_utf8(source->path.native())) return std::unexpected(not_canonical());
    report.source = source->path.native();
  }
  return report;
}

std::expected<TrustReport, CliError> apply_trust_change(dovek_config::Config& config, const std::filesystem::path& path,
                                                        const std::filesystem::path& expected_root, bool grant,
                                                        const dovek_env::Environment& env) {
  auto target = expected_trust_target(path, expected_root, env);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto ok = config.persist_trust(target->root, grant ? trust::TrustLevel::Trusted : trust::TrustLevel::Untrusted);
      !ok)
    return std::unexpected(CliError(ok.error().to_string()));
  // The report is read back from the changed configuration instead of being built from grant, so
  // it shows the decision and source that now apply.
  return inspect_trust(config, *target);
}

std::expected<TrustReport, CliError> change_trust(const dovek_config::paths::Paths& paths,
                                                  const std::filesystem::path& path,
                                                  const std::filesystem::path& expected_root, bool grant,
                                                  const dovek_env::Environment& env) {
  // A bad request is refused here before config_lock::update is called. apply_trust_change repeats
  // the check inside the update, because the folder can change between the two; its own result is
  // the one acted on.
  if (auto checked = expected_trust_target(path, expected_root, env); !checked)
    return std::unexpected(std::move(checked.error()));
  // The callback can return only success or an error, so the report leaves it through this
  // variable. The dereference at the end relies on a successful update having run the callback to
  // its end.
  std::optional<TrustReport> report;
  auto saved = config_lock::update(paths, [&](dovek_config::Config& config) -> std::expected<void, CliError> {
    auto applied = apply_trust_change(config, path, expected_root, grant, env);
    if (!applied) return std::unexpected(std::move(applied.error()));
    report = std::move(*applied);
    return {};
  });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return std::move(*report);
}

}  // namespace velmora_program::trust_boundary

DOVEK_DEFINE_SHAPE_CODEC(velmora_program::trust_boundary::TrustRequest);
DOVEK_DEFINE_RECORD_CODEC(velmora_program::trust_boundary::TrustReport);
