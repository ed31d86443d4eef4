#pragma once

// The one error of the computer-use runtime: every failure from finding the engine to one `js`
// call, with the sentence shown to people and to the model.

#include <optional>
#include <string>
#include <variant>

#include "dovek-mcp/client/error.h"
#include "formats/errors.h"
#include "fs/io_error.h"

namespace dovek_desktop {

class DesktopError {
 public:
  // "Computer-use runtime: {message}".
  struct Invalid {
    std::string message;
  };
  // The wrapped errors read exactly as themselves.
  struct Io {
    dovek_fs::io::IoError error;
  };
  struct Json {
    dovek_formats::ReadError error;
  };
  struct Mcp {
    dovek_mcp::client::error::McpError error;
  };
  struct UnexpectedCatalog {};
  struct Denied {};
  struct Interrupted {};
  using Value = std::variant<Invalid, Io, Json, Mcp, UnexpectedCatalog, Denied, Interrupted>;

  DesktopError(Invalid v);
  DesktopError(Io v);
  DesktopError(Json v);
  DesktopError(Mcp v);
  DesktopError(UnexpectedCatalog v);
  DesktopError(Denied v);
  DesktopError(Interrupted v);
  // The wrapped errors convert on their own.
  DesktopError(dovek_fs::io::IoError e);
  DesktopError(dovek_formats::ReadError e);
  DesktopError(dovek_mcp::client::error::McpError e);
  DesktopError(const DesktopError&);
  DesktopError(DesktopError&&) noexcept;
  DesktopError& operator=(const DesktopError&);
  DesktopError& operator=(DesktopError&&) noexcept;
  ~DesktopError();

  [[nodiscard]] static DesktopError invalid(std::string message) { return DesktopError(Invalid{std::move(message)}); }

  const Value& value() const { return value_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  // The sentence shown to people and to the model.
  std::string message() const;
  // The cause's text, where the wrapped error has one.
  std::optional<std::string> source() const;
  // The variant's name and its payload: "Invalid(\"...\")", "Denied".
  std::string debug() const;

 private:
  Value value_;
};

inline constexpr std::string_view kNonUtf8Path = "non-UTF-8 computer runtime path";

}  // namespace dovek_desktop
