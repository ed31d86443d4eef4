/*
 * Copies environment variables into a sorted map and settles the home folder, so that lookups
 * afterwards read only the copy.
 */
#include "env/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

extern char** environ;

namespace dovek_env {

namespace {

std::optional<std::filesystem::path> user_database_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no fixed limit; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  // The path copies the text, which pw_dir only points to inside buf.
  return std::filesystem::path(found->pw_dir);
}

// An entry without "=" or without a name sets nothing; the first definition of a name wins, as
// getenv would find it.
void add_entry(std::map<std::string, std::string, std::less<>>& variables, std::string_view entry) {
  size_t eq = entry.find('=');
  if (eq == std::string_view::npos || eq == 0) return;
  // Splits at the first "=", so "A=b=c" sets A to "b=c". emplace leaves an existing name
  // untouched.
  variables.emplace(entry.substr(0, eq), entry.substr(eq + 1));
}

}  // namespace

Environment Environment::from_entries(const std::vector<std::string>& entries) {
  std::map<std::string, std::string, std::less<>> variables;
  for (const auto& e : entries) add_entry(variables, e);
  return Environment(std::move(variables), std::nullopt);
}

Environment Environment::capture_variable(std::string_view name) {
  std::map<std::string, std::string, std::less<>> variables;
  const std::string key(name);
  if (const char* value = std::getenv(key.c_str())) variables.emplace(key, value);
  return Environment(std::move(variables), std::nullopt);
}

Environment Environment::capture() {
  std::map<std::string, std::string, std::less<>> variables;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) add_entry(variables, *e);
  std::optional<std::filesystem::path> home;
  if (auto it = variables.find("HOME"); it != variables.end() && !it->second.empty()) home = it->second;
  else home = user_database_home();
  return Environment(std::move(variables), std::move(home));
}

std::optional<std::string_view> Environment::get(std::string_view name) const {
  auto it = variables_.find(name);
  if (it == variables_.end()) return std::nullopt;
  // The view points into the stored string, so it must not outlive this Environment.
  return it->second;
}

std::filesystem::path Environment::expand_home_entry(std::string_view entry) const {
  // "~" and "~/bin" go on to be expanded, while "~ann/bin" stays as written.
  if (entry != "~" && !entry.starts_with("~/")) return std::filesystem::path(std::string(entry));
  std::string_view rest = entry.substr(1);
  // The rest keeps its leading slash: home "/home/u" and "~/bin" give "/home/u/bin".
  if (home_ && !home_->empty()) return std::filesystem::path(home_->string() + std::string(rest));
  while (rest.starts_with('/')) rest.remove_prefix(1);
  // Without a home, "~/bin" becomes "bin" and "~" an empty path. Removing the slashes keeps the
  // result from becoming the absolute "/bin".
  return std::filesystem::path(std::string(rest));
}

}  // namespace dovek_env
