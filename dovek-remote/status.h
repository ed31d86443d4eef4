#pragma once

// What the user is told about remote control on this machine, as the daemon reports it on its
// remote-control socket: a short label for status lines and a sentence for the commands.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "formats/codec_fwd.h"

namespace dovek_remote::status {

struct Off {
  friend bool operator==(const Off&, const Off&) = default;
};
struct Connecting {
  std::string name;
  std::optional<std::string> problem;  // what ended the last attempt
  friend bool operator==(const Connecting&, const Connecting&) = default;
};
struct Connected {
  std::string name;
  friend bool operator==(const Connected&, const Connected&) = default;
};
struct Stopped {
  std::string name;
  std::string reason;
  friend bool operator==(const Stopped&, const Stopped&) = default;
};
struct SignInNeeded {
  std::string name;
  std::string reason;
  friend bool operator==(const SignInNeeded&, const SignInNeeded&) = default;
};
struct Removed {
  std::string name;
  friend bool operator==(const Removed&, const Removed&) = default;
};

struct RelayStatus {
  std::variant<Off, Connecting, Connected, Stopped, SignInNeeded, Removed> value;

  // "off", or "connecting · {name}" and the like.
  std::string summary() const;
  // One or two sentences for the user.
  std::string sentence() const;

  friend bool operator==(const RelayStatus&, const RelayStatus&) = default;
};

// The published status, latest value only: every write replaces it, readers take copies. Read
// and written on one loop, the supervisor's, where its serve task runs.
class StatusCell {
 public:
  RelayStatus get() const { return value_; }
  void set(RelayStatus status) { value_ = std::move(status); }

 private:
  RelayStatus value_{Off{}};
};
using StatusSender = std::shared_ptr<StatusCell>;

// One reply of the remote-control socket: the status, or the daemon's failure message.
using Reply = std::expected<RelayStatus, std::string>;

// The reply line as the daemon writes it: {"Ok":{...}} or {"Err":"..."}, without the line feed.
std::string write_reply(const Reply& reply);
// Reads one reply line (white space around it allowed); the outer error is the JSON reader's.
[[nodiscard]] std::expected<Reply, std::string> read_reply(std::string_view text);

}  // namespace dovek_remote::status

DOVEK_DECLARE_CODEC(dovek_remote::status::RelayStatus);
