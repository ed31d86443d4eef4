/*
 * Holds one failure as a variant and gives its text in three forms: a sentence, the cause beneath
 * it and a debug form. The constructors wrap errors of the lower layers in their own alternative,
 * so the original error stays available. The sentence and the debug form visit the variant with
 * one lambda per alternative, so an alternative added without a matching case does not compile.
 */
#include "desktop/error.h"

#include "text/debug.h"

namespace dovek_desktop {

namespace {
// Inherits the call operators of several lambdas into one object, so that std::visit picks the
// lambda by the alternative's type.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets Overload{...} take its template arguments from the lambdas, whose types cannot be written
// out.
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

DesktopError::DesktopError(Invalid v) : value_(std::move(v)) {}
DesktopError::DesktopError(Io v) : value_(std::move(v)) {}
DesktopError::DesktopError(Json v) : value_(std::move(v)) {}
DesktopError::DesktopError(Mcp v) : value_(std::move(v)) {}
DesktopError::DesktopError(UnexpectedCatalog v) : value_(v) {}
DesktopError::DesktopError(Denied v) : value_(v) {}
DesktopError::DesktopError(Interrupted v) : value_(v) {}
// Wrapping here lets a function that returns a DesktopError pass a lower layer's error straight
// on.
DesktopError::DesktopError(dovek_fs::io::IoError e) : value_(Io{std::move(e)}) {}
DesktopError::DesktopError(dovek_formats::ReadError e) : value_(Json{std::move(e)}) {}
DesktopError::DesktopError(dovek_mcp::client::error::McpError e) : value_(Mcp{std::move(e)}) {}
DesktopError::DesktopError(const DesktopError&) = default;
DesktopError::DesktopError(DesktopError&&) noexcept = default;
DesktopError& DesktopError::operator=(const DesktopError&) = default;
DesktopError& DesktopError::operator=(DesktopError&&) noexcept = default;
DesktopError::~DesktopError() = default;

// Only Invalid gets a prefix: the message "no engine" reads "Computer-use runtime: no engine".
std::string DesktopError::message() const {
  return std::visit(
      Overload{
          [](const Invalid& e) { return "Computer-use runtime: " + e.message; },
          [](const Io& e) { return e.error.message(); },
          [](const Json& e) { return e.error.to_string(); },
          [](const Mcp& e) { return e.error.message(); },
          [](const UnexpectedCatalog&) {
            // The string is built explicitly because std::visit needs one return type from all the
            // lambdas; a bare literal would give a const char* and not compile.
            return std::string("installed computer-use server returned an unexpected tool catalog");
          },
          [](const Denied&) { return std::string("Computer-use approval denied or withdrawn"); },
          [](const Interrupted&) {
            return std::string("Computer-use session stopped. Observe current state before retrying an action.");
          },
      },
      value_);
}

std::optional<std::string> DesktopError::source() const {
  // Only the MCP client's spawn failure has a cause: the I/O error underneath.
  if (const auto* m = std::get_if<Mcp>(&value_)) {
    // Two levels are unpacked: the alternative of this error, then the one inside the MCP client's
    // error.
    if (const auto* spawn = std::get_if<dovek_mcp::client::error::McpError::Spawn>(&m->error.value()))
      return spawn->source.message();
  }
  return std::nullopt;
}

// Text payloads are quoted, while the MCP error goes in unquoted because it brings its own debug
// form.
std::string DesktopError::debug() const {
  return std::visit(Overload{
                        [](const Invalid& e) { return "Invalid(" + dovek_text::debug_quoted(e.message) + ")"; },
                        [](const Io& e) { return "Io(" + dovek_text::debug_quoted(e.error.message()) + ")"; },
                        [](const Json& e) { return "Json(" + dovek_text::debug_quoted(e.error.to_string()) + ")"; },
                        [](const Mcp& e) { return "Mcp(" + e.error.debug() + ")"; },
                        [](const UnexpectedCatalog&) { return std::string("UnexpectedCatalog"); },
                        [](const Denied&) { return std::string("Denied"); },
                        [](const Interrupted&) { return std::string("Interrupted"); },
                    },
                    value_);
}

}  // namespace dovek_desktop
