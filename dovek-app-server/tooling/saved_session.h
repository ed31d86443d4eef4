#pragma once

// A saved session as a server opens it to continue it: its transcript found and its header read,
// and the check that this server, for its account and working folder, may take it over (and
// whether it must first claim a session that records no owner). Blocking file work.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/paths.h"
#include "dovek-app-server/error.h"
#include "session-store/format/header.h"

namespace dovek_app_server::tooling {

struct SavedSession {
  std::string session_id;  // as asked for
  std::filesystem::path path;
  dovek_session_store::format::SessionMeta header;

  // `session_id` must be a lower-case hyphenated UUID; the transcript must be a regular file.
  [[nodiscard]] static std::expected<SavedSession, error::Error> open(const dovek_config::paths::Paths& paths,
                                                                      std::string_view session_id);
};

struct Owner {
  std::string session_id;
  std::string account;
  std::filesystem::path workspace;  // the folder the server resolved for the session
  std::filesystem::path path;       // the transcript
  bool interactive = false;

  // True when the session records no owner and this account claims it; false when it already
  // belongs to the account. A client without a person at this machine must also work in the
  // session's own folder, links resolved.
  [[nodiscard]] std::expected<bool, error::Error> validate(
      const dovek_session_store::format::SessionMeta& header) const;
};

}  // namespace dovek_app_server::tooling
