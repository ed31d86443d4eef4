/*
 * Gathers the ways a session file operation can fail into one value and turns that value into
 * text. Codec read and write errors are first reduced to a JsonError, which a StorageError then
 * holds as one case of its variant, next to I/O errors and the lookup and header cases. message()
 * formats whichever case is held.
 */
#include "session-store/format/storage_error.h"

#include "formats/record.h"

namespace dovek_session_store::format {

StorageError::StorageError(dovek_fs::io::IoError e) : v_(std::move(e)) {}
StorageError::StorageError(JsonError e) : v_(std::move(e)) {}
// Private, and reached through the named factories in the header, which wrap their case in a
// Variant first.
StorageError::StorageError(Variant v) : v_(std::move(v)) {}
StorageError::StorageError(const StorageError&) = default;
StorageError::StorageError(StorageError&&) noexcept = default;
StorageError& StorageError::operator=(const StorageError&) = default;
StorageError& StorageError::operator=(StorageError&&) noexcept = default;
StorageError::~StorageError() = default;

JsonError JsonError::from(const dovek_formats::ReadError& e) {
  JsonError j{e.message};
  // Without a position the line stays 0, which to_string() takes as "print the message alone".
  if (e.has_position) {
    j.line = e.line;
    j.column = e.column;
  }
  return j;
}

JsonError JsonError::from(const dovek_formats::WriteError& e) { return JsonError{e.message}; }

std::string JsonError::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string StorageError::message() const {
  struct Show {
    std::string operator()(const dovek_fs::io::IoError& e) const { return e.message(); }
    std::string operator()(const JsonError& e) const { return e.to_string(); }
    std::string operator()(const NotFound& e) const { return "session not found: " + e.what; }
    std::string operator()(const Ambiguous& e) const {
      return "ambiguous session id (matched " + std::to_string(e.count) + " sessions)";
    }
    std::string operator()(const MalformedHeader& e) const { return "malformed session header: " + e.what; }
    std::string operator()(const PrefixTooShort& e) const {
      return "prefix too short: need at least " + std::to_string(e.min) + " hex chars, got " + std::to_string(e.got);
    }
  };
  // std::visit needs an overload for every case, so a type added to Variant must also get one in
  // Show or this does not compile.
  return std::visit(Show{}, v_);
}

}  // namespace dovek_session_store::format
