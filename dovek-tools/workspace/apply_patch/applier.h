#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "dovek-tools/errors.h"
#include "dovek-tools/path_policy.h"
#include "fs/io_error.h"

namespace dovek_tools::apply_patch::applier {

// Why one file operation of a patch failed; displayed, never chained.
struct ApplyErrorKind {
  struct Other {
    std::string message;
  };
  struct OverlappingEdit {
    std::string path;
  };
  struct MoveIncomplete {
    std::string source, destination;
    dovek_fs::io::IoError error;
  };
  struct Path {
    std::string path;
    path_policy::PathError error;
  };
  struct ContextNotMatched {
    uint64_t chunk;
    std::string path, detail;
  };
  struct NotFound {
    std::string path;
  };
  struct ChangedAfterApproval {
    std::string path;
  };
  struct Io {
    std::string path;
    dovek_fs::io::IoError error;
  };
  struct Cancelled {};
  std::variant<Other, OverlappingEdit, MoveIncomplete, Path, ContextNotMatched, NotFound, ChangedAfterApproval, Io,
               Cancelled>
      value;

  std::string message() const {
    return std::visit(errors::overloaded{
                          [](const Other& v) { return v.message; },
                          [](const OverlappingEdit& v) {
                            return "edit in " + v.path + " overlaps an earlier chunk; split or correct the patch";
                          },
                          [](const MoveIncomplete& v) {
                            return v.destination + " was written, but removal of " + v.source +
                                   " failed; move incomplete. Inspect both paths before retrying: " + v.error.message();
                          },
                          [](const Path& v) { return "path '" + v.path + "': " + v.error.message(); },
                          [](const ContextNotMatched& v) {
                            return "could not match context at chunk " + std::to_string(v.chunk) + " in " + v.path +
                                   ": " + v.detail;
                          },
                          [](const NotFound& v) { return "file not found: " + v.path; },
                          [](const ChangedAfterApproval& v) { return "file changed after approval: " + v.path; },
                          [](const Io& v) { return "io error on " + v.path + ": " + v.error.message(); },
                          [](const Cancelled&) { return std::string("cancelled"); },
                      },
                      value);
  }
};

enum class ChangeLineKind : uint8_t { Added, Removed, Context };

// One numbered row of a change's preview.
struct ChangeLine {
  std::string text;
  uint64_t number = 0;
  ChangeLineKind kind = ChangeLineKind::Context;
  friend bool operator==(const ChangeLine&, const ChangeLine&) = default;
};

// One applied change: its summary line and the rows of its preview.
struct AppliedChange {
  // The destination of a move whose source could not be removed.
  struct Modified {
    std::string path;
  };
  struct Added {
    std::string path;
    uint64_t added;
    std::vector<ChangeLine> lines = {};
  };
  struct Updated {
    std::string path;
    uint64_t added, removed;
    std::vector<ChangeLine> lines = {};
  };
  struct Deleted {
    std::string path;
    std::vector<ChangeLine> lines = {};
  };
  struct Moved {
    std::string from, to;
    uint64_t added, removed;
    std::vector<ChangeLine> lines = {};
  };
  std::variant<Modified, Added, Updated, Deleted, Moved> value;

  std::string line() const {
    using std::to_string;
    return std::visit(errors::overloaded{
                          [](const Modified& v) { return "M " + v.path; },
                          [](const Added& v) { return "A " + v.path + " (+" + to_string(v.added) + " -0)"; },
                          [](const Updated& v) {
                            return "M " + v.path + " (+" + to_string(v.added) + " -" + to_string(v.removed) + ")";
                          },
                          [](const Deleted& v) { return "D " + v.path; },
                          [](const Moved& v) {
                            return "R " + v.from + " -> " + v.to + " (+" + to_string(v.added) + " -" +
                                   to_string(v.removed) + ")";
                          },
                      },
                      value);
  }
};

// The patch tool's error: one text (per-file failures are ApplyErrorKind lines inside it).
struct ApplyPatchError {
  std::string text;
  std::string message() const { return text; }
};

}  // namespace dovek_tools::apply_patch::applier
