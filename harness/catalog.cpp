/*
 * Looks agents up in the fixed descriptor table and finds their executables. installed and
 * program_path both rest on find_executable, so they agree on which file a name means;
 * program_path then resolves its links.
 */
#include "harness/catalog.h"

#include <string>
#include <system_error>

#include "fs/entry.h"

namespace dovek_harness::catalog {

ExternalAgent Descriptor::wire() const {
  // The cast ties the table's order to the enum's values: "claude" stands at index 2 and becomes
  // value 2. An id outside the table yields Codex.
  for (size_t i = 0; i < DESCRIPTORS.size(); ++i) {
    if (DESCRIPTORS[i].id == id) return static_cast<ExternalAgent>(i);
  }
  return ExternalAgent::Codex;
}

bool Descriptor::installed(const dovek_env::Environment& env) const { return find_executable(id, env).has_value(); }

const Descriptor* find(std::string_view id) {
  for (const auto& d : DESCRIPTORS) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

namespace {

bool accepted(const std::filesystem::path& candidate) { return dovek_fs::file::is_executable_file(candidate); }

// A match of a relative PATH entry (an empty one names the working folder) is the file there:
// the full path, so that a process started elsewhere, or started by name, runs that very file.
std::filesystem::path full_path(std::filesystem::path candidate) {
  if (candidate.is_absolute()) return candidate;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? candidate : cwd / candidate;
}

}  // namespace

std::optional<std::filesystem::path> find_executable(std::string_view name, const dovek_env::Environment& env) {
  if (name.empty()) return std::nullopt;
  std::filesystem::path as_path{std::string(name)};
  // "bin/codex" has two components, and so has "/codex", whose root counts as one; a plain "codex"
  // has one and goes along PATH.
  bool several = std::distance(as_path.begin(), as_path.end()) > 1;
  if (several) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) {
      auto candidate = as_path.is_absolute() ? as_path : cwd / as_path;
      if (accepted(candidate)) return candidate;
      return std::nullopt;
    }
  }
  auto path = env.get("PATH");
  if (!path) return std::nullopt;
  // This views the string held by `path`, which must outlive the loop.
  std::string_view rest = *path;
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view piece = rest.substr(0, colon);
    auto dir = env.expand_home_entry(piece);
    auto candidate = dir.empty() ? as_path : dir / as_path;
    if (accepted(candidate)) return full_path(std::move(candidate));
    // The check comes after the piece was tried, so the last one counts: "/usr/bin::/opt/bin"
    // gives "/usr/bin", an empty piece and "/opt/bin".
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

[[nodiscard]] std::expected<std::filesystem::path, Error> program_path(std::string_view name, Error::Kind missing,
                                                                       const dovek_env::Environment& env) {
  auto found = find_executable(name, env);
  // The caller's `missing` covers only a failed search; a found file whose links cannot be
  // resolved is reported as a process I/O error.
  if (!found) return std::unexpected(missing);
  auto program = dovek_fs::file::real_path(*found);
  if (!program) return std::unexpected(Error::process_io(std::move(program.error())));
  return std::move(*program);
}

}  // namespace dovek_harness::catalog
