#pragma once

// The current branch's pull request as `gh pr view --json number,state,url` reports it, and the
// check that decides whether the status line shows it and with which address.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "formats/codec_fwd.h"
#include "formats/errors.h"

namespace dovek_tui::app::status_line_host::pull_request {

struct PullRequest {
  uint64_t number = 0;
  std::string state{};
  std::optional<std::string> url{};
  std::optional<std::string> html_url{};

  struct Shown {
    uint64_t number = 0;
    std::optional<std::string> address{};  // a normalised http(s) URL of at most 2,048 bytes
    friend bool operator==(const Shown&, const Shown&) = default;
  };
  // The pull request to show: only an open one with a number; the address is `url`, else
  // `html_url`, when it is a web address.
  std::optional<Shown> open() const;
};

[[nodiscard]] std::expected<PullRequest, dovek_formats::ReadError> parse(std::string_view json);

}  // namespace dovek_tui::app::status_line_host::pull_request

DOVEK_DECLARE_CODEC(dovek_tui::app::status_line_host::pull_request::PullRequest);
