#include "dovek-app-server/error.h"

namespace dovek_app_server::error {

namespace {

struct ErrorText {
  std::string operator()(const Error::CanvasHandoff& e) const { return "Canvas update handoff failed: " + e.text; }
  std::string operator()(const Error::SessionOwnerMismatch&) const {
    return "session is not owned by the current app-server account";
  }
  std::string operator()(const Error::SessionWorkspaceMismatch&) const {
    return "session workspace does not match the app-server workspace";
  }
  std::string operator()(const Error::SessionIdentityMismatch&) const {
    return "session filename does not match its transcript identity";
  }
  std::string operator()(const Error::Persisted& e) const { return e.error.message(); }
  std::string operator()(const Error::Transport& e) const { return std::string(e.error.to_string()); }
  std::string operator()(const Error::Auth& e) const { return e.error.to_string(); }
  std::string operator()(const Error::Dovek& e) const { return e.error.to_string(); }
  std::string operator()(const Error::Storage& e) const { return e.error.message(); }
  std::string operator()(const Error::Config& e) const { return e.error.to_string(); }
  std::string operator()(const Error::ToolPath& e) const { return e.error.message(); }
  std::string operator()(const Error::State& e) const { return e.error.to_string(); }
  std::string operator()(const Error::Runtime& e) const { return e.error.to_string(); }
  std::string operator()(const Error::Workspace& e) const { return e.error.to_string(); }
  std::string operator()(const Error::Io& e) const { return e.message; }
  std::string operator()(const Error::Message& e) const { return e.text; }
};

struct ErrorSource {
  std::optional<std::string> operator()(const Error::Auth& e) const { return e.error.cause(); }
  std::optional<std::string> operator()(const Error::ToolPath& e) const { return e.error.cause(); }
  std::optional<std::string> operator()(const Error::Runtime& e) const { return e.error.source(); }
  template <class T>
  std::optional<std::string> operator()(const T&) const {
    return std::nullopt;
  }
};

}  // namespace

std::string Error::to_string() const { return std::visit(ErrorText{}, v_); }

std::optional<std::string> Error::source() const { return std::visit(ErrorSource{}, v_); }

}  // namespace dovek_app_server::error
