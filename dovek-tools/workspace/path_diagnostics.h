#pragma once

// Help for a tool that did not find a file: models often type a plain space where a file name
// holds another space character (a screenshot's narrow no-break space before "AM"). Also the
// rendering of path texts for messages, so that such characters stay visible.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "dovek-tools/path_policy.h"
#include "fs/file.h"
#include "fs/io_error.h"

namespace dovek_tools::path_diagnostics {

struct Unresolved {
  std::string escaped;  // the requested text, escaped for a "not found" message
};
struct Resolved {
  std::filesystem::path path;  // the sibling that differs only in space characters
  std::string requested;       // the requested text with its last component corrected
};
using MissingPathResolution = std::variant<Unresolved, Resolved>;

// True only when reading the entry's own metadata (a final link not followed) fails with "not
// found".
bool path_entry_is_absent(const std::filesystem::path& p);

// Call after opening `resolved` failed with "not found": finds the one sibling (among the first
// 4096 entries) whose name differs from the missing one only in space characters.
MissingPathResolution resolve_missing_path(std::string_view requested, const std::filesystem::path& resolved);

// The text as it stands between the quotes of a JSON string, non-ASCII spaces escaped too.
std::string escape_json_string_contents(std::string_view s);
// Only the non-ASCII space separators escaped.
std::string escape_space_separators(std::string_view s);

// A file opened for reading through the path policy, after at most one repair of a mistyped
// space character; `shown` is the text that messages name it by.
struct OpenedForRead {
  dovek_fs::file::Fd fd;
  std::filesystem::path path;
  std::string shown;
};
struct OpenFailure {
  struct NotFound {
    std::string escaped;
  };
  struct Io {
    std::string shown;
    dovek_fs::io::IoError error;
  };
  std::variant<path_policy::PathError, NotFound, Io> value;

  // Into a read-only tool's error, whose cases Path, NotFound and Io have these shapes.
  template <class E>
  E into() && {
    if (auto* p = std::get_if<path_policy::PathError>(&value)) return E{typename E::Path{std::move(*p)}};
    if (auto* n = std::get_if<NotFound>(&value)) return E{typename E::NotFound{std::move(n->escaped)}};
    auto& io = std::get<Io>(value);
    return E{typename E::Io{std::move(io.shown), std::move(io.error)}};
  }
};
[[nodiscard]] std::expected<OpenedForRead, OpenFailure> open_for_read(const std::string& requested,
                                                                      const path_policy::PathPolicy& policy);

}  // namespace dovek_tools::path_diagnostics
