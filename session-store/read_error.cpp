/*
 * Keeps the cause of a failed read in a variant and turns it into text on demand. The constructors
 * move a cause in, and message visits whichever case is held.
 */
#include "session-store/read_error.h"

#include <utility>

namespace dovek_session_store::read {

ReadError::ReadError(dovek_fs::io::IoError e) : v_(std::move(e)) {}
ReadError::ReadError(StorageError e) : v_(std::move(e)) {}
ReadError::ReadError(format::JsonError e) : v_(std::move(e)) {}
ReadError::ReadError(Variant v) : v_(std::move(v)) {}
ReadError::ReadError(const ReadError&) = default;
ReadError::ReadError(ReadError&&) noexcept = default;
ReadError& ReadError::operator=(const ReadError&) = default;
ReadError& ReadError::operator=(ReadError&&) noexcept = default;
ReadError::~ReadError() = default;

std::string ReadError::message() const {
  // There is one overload for each case of the variant; a new case without one will not compile.
  struct Show {
    std::string operator()(const dovek_fs::io::IoError& e) const { return e.message(); }
    std::string operator()(const StorageError& e) const { return e.message(); }
    // The parser's details are dropped, so different JSON faults give the same text.
    std::string operator()(const format::JsonError&) const { return "malformed persisted JSON"; }
    std::string operator()(const InvalidOffset&) const {
      return "content offset must be a boundary within the content";
    }
    std::string operator()(const NotFound&) const { return "persisted result not found"; }
    std::string operator()(const InvalidData& e) const { return "invalid persisted session data: " + e.what; }
  };
  return std::visit(Show{}, v_);
}

}  // namespace dovek_session_store::read
