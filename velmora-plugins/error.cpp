#include "velmora-plugins/error.h"

#include "formats/errors.h"
#include "text/debug.h"

namespace velmora_plugins::error {

Error Error::json(uint32_t line, uint32_t column) {
  Error e(Kind::Json);
  e.line_ = line;
  e.column_ = column;
  return e;
}

Error Error::from_read_error(const dovek_formats::ReadError& r) { return json(r.line, r.column); }

Error Error::invalid(std::string_view field, std::string_view reason) {
  Error e(Kind::Invalid);
  e.field_ = field;
  e.reason_ = reason;
  return e;
}

Error Error::io(dovek_fs::io::IoError cause) {
  Error e(Kind::Io);
  e.source_ = std::move(cause);
  return e;
}

Error Error::import(std::string_view text) {
  Error e(Kind::Import);
  e.reason_ = text;
  return e;
}

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::Json:
      return "invalid plugin JSON at line " + std::to_string(line_) + ", column " + std::to_string(column_);
    case Kind::Invalid:
      return "invalid plugin field `" + std::string(field_) + "`: " + std::string(reason_);
    case Kind::Io:
      return "package filesystem operation failed";
    case Kind::UnsupportedFile:
      return "package contains a symlink or unsupported filesystem entry";
    case Kind::ResourceLimit:
      return "package exceeds resource limits";
    case Kind::Import:
      return "invalid import: " + std::string(reason_);
    case Kind::Git:
      return "Git acquisition failed (source details omitted)";
    case Kind::GitTimeout:
      return "Git acquisition timed out";
    case Kind::RevisionConflict:
      return "existing revision differs from its expected content or provenance";
  }
  return {};
}

std::string Error::debug() const {
  using dovek_text::debug_quoted;
  switch (kind_) {
    case Kind::Json:
      return "Json { line: " + std::to_string(line_) + ", column: " + std::to_string(column_) + " }";
    case Kind::Invalid:
      return "Invalid { field: " + debug_quoted(field_) + ", reason: " + debug_quoted(reason_) + " }";
    case Kind::Io:
      return "Io(" + std::string(dovek_fs::io::kind_name(source_->kind())) + ", " + debug_quoted(source_->message()) +
             ")";
    case Kind::UnsupportedFile:
      return "UnsupportedFile";
    case Kind::ResourceLimit:
      return "ResourceLimit";
    case Kind::Import:
      return "Import(" + debug_quoted(reason_) + ")";
    case Kind::Git:
      return "Git";
    case Kind::GitTimeout:
      return "GitTimeout";
    case Kind::RevisionConflict:
      return "RevisionConflict";
  }
  return {};
}

}  // namespace velmora_plugins::error
