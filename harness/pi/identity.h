#pragma once

// Which Pi session a Dovek session runs on: Pi's session id and session file, saved as a short
// JSON text, compared with Pi's state and checked against the session file's header.

#include <expected>
#include <filesystem>
#include <string>

#include "formats/json_value.h"
#include "harness/error.h"

namespace dovek_harness::pi::identity {

struct Identity {
  std::string session_id;    // never empty
  std::string session_file;  // absolute, without a ".." component

  // From the data of Pi's "get_state" answer.
  [[nodiscard]] static std::expected<Identity, Error> from_state(const dovek_formats::json::Value& state);
  // From the saved text.
  [[nodiscard]] static std::expected<Identity, Error> decode(std::string_view text);
  // The saved text: {"sessionFile":...,"sessionId":...}.
  [[nodiscard]] std::expected<std::string, Error> encode() const;
  // Whether Pi's state names this session and file.
  bool matches(const dovek_formats::json::Value& state) const;
  // Whether the session file is still this session's, for `cwd`. Blocking.
  [[nodiscard]] std::expected<void, Error> validate_file(const std::filesystem::path& cwd) const;

  friend bool operator==(const Identity&, const Identity&) = default;
};

// Whether two paths name the same place component by component (dovek_fs::path's components):
// repeated separators, inner "." components and a trailing separator do not count; ".." is
// compared as it stands.
bool same_path(std::string_view a, std::string_view b);

}  // namespace dovek_harness::pi::identity
