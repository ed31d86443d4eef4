/*
 * Turns a permission mode into its name, its wire value and the Codex thread settings, and checks
 * that a thread's reply reports those settings. All of it is read from one table, so what is sent
 * and what is checked cannot differ.
 */
#include "harness/permissions.h"

#include <array>

namespace dovek_harness::permissions {

using dovek_formats::json::Object;
using Json = dovek_formats::json::Value;

namespace {

// Codex spells the sandbox in two ways: sandbox is the string sent in the request, sandbox_type
// the "type" inside the object that the reply holds.
struct Row {
  std::string_view name, policy, reviewer, sandbox, sandbox_type;
};

// Indexed by value minus one.
constexpr std::array<Row, 3> kRows = {{
    {"ask", "on-request", "user", "read-only", "readOnly"},
    {"auto", "on-request", "auto_review", "workspace-write", "workspaceWrite"},
    {"full_access", "never", "user", "danger-full-access", "dangerFullAccess"},
}};

// Null for a value cast from outside 1 to 3. Zero has to be caught before the subtraction, which
// would wrap.
const Row* row(PermissionMode mode) {
  size_t i = static_cast<size_t>(mode);
  return i >= 1 && i <= kRows.size() ? &kRows[i - 1] : nullptr;
}

const Json kNull;

// A missing key reads as null, which equals none of the expected strings. kNull is a global
// because a reference is returned.
const Json& member(const Json& v, std::string_view key) {
  const Json* m = v.find(key);
  return m ? *m : kNull;
}

}  // namespace

std::string_view name(PermissionMode mode) {
  const Row* r = row(mode);
  return r ? r->name : std::string_view{};
}

std::optional<PermissionMode> from_name(std::string_view text) {
  for (size_t i = 0; i < kRows.size(); ++i) {
    if (kRows[i].name == text) return static_cast<PermissionMode>(i + 1);
  }
  return std::nullopt;
}

std::optional<PermissionMode> from_value(int64_t value) {
  // Checked before the cast, since the enum has eight bits and 257 would otherwise become 1, ask.
  if (value < 1 || value > static_cast<int64_t>(kRows.size())) return std::nullopt;
  return static_cast<PermissionMode>(value);
}

Json codex(PermissionMode mode) {
  // A mode out of range gets the row of ask, with the read-only sandbox.
  const Row& r = row(mode) ? *row(mode) : kRows[0];
  return Object{{"approvalPolicy", Json(r.policy)},
                {"approvalsReviewer", Json(r.reviewer)},
                {"config", Object{{"sandbox_workspace_write.network_access", true}}},
                {"sandbox", Json(r.sandbox)}};
}

std::expected<void, Error> verify_codex(PermissionMode mode, const Json& reply) {
  const Json expected = codex(mode);
  const Row& r = row(mode) ? *row(mode) : kRows[0];
  const std::unexpected<Error> refused(Error::Kind::PermissionNotApplied);
  if (!(member(reply, "approvalPolicy") == member(expected, "approvalPolicy"))) return refused;
  if (!(member(reply, "approvalsReviewer") == member(expected, "approvalsReviewer"))) return refused;
  const Json& sandbox = member(reply, "sandbox");
  const Json& type = member(sandbox, "type");
  if (!sandbox.is_object() || !type.is_string() || type.as_string() != r.sandbox_type) return refused;
  // Only this mode has the workspace-write sandbox to which the network setting in config applies.
  if (mode == PermissionMode::Auto) {
    const Json& network = member(sandbox, "networkAccess");
    if (!network.is_bool() || !network.as_bool()) return refused;
  }
  return {};
}

}  // namespace dovek_harness::permissions
