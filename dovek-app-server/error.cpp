#include "dovek-app-server/error.h"

namespace dovek_app_server::error {

namespace {

struct ErrorText {
  std::string operator()(const Error::SessionOwnerMismatch&) const {
    return "session is not owned by the current app-server account";
  }
  std::string operator()(const Error::SessionWorkspaceMismatch&) const {
    return "session workspace does not match the app-server workspace";
  }
  std::string operator()(const Error::SessionIdentityMismatch&) const {
    return "session filename does not match its transcript identity";
  }
  std::string operator()(const Error::Storage& e) const { return e.error.message(); }
  std::string operator()(const Error::Workspace& e) const { return e.error.to_string(); }
  std::string operator()(const Error::Io& e) const { return e.message; }
  std::string operator()(const Error::Message& e) const { return e.text; }
};

}  // namespace

std::string Error::to_string() const { return std::visit(ErrorText{}, v_); }

}  // namespace dovek_app_server::error
