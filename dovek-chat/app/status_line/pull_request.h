#pragma once

// The open GitHub pull request of the checked-out commit, and the current branch, looked up with
// gh and git.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "dovek-tui/status_line/item.h"
#include "env/environment.h"
#include "formats/codec_fwd.h"

namespace dovek_chat::app::status_line::status_line_host::pull_request {

using dovek_tui::status_line::PullRequest;

// A pull request as gh prints it.
struct PullRequestRecord {
  uint64_t number = 0;
  std::string state;
  std::optional<std::string> url;
  std::optional<std::string> html_url;
};

struct ParentRepository {
  std::string nameWithOwner;
};
struct Repository {
  std::string nameWithOwner;
  std::optional<ParentRepository> parent;
};

// The pull request when the record is an open one; its link only when it is http(s) and at most
// 2,048 bytes.
std::optional<PullRequest> open(const PullRequestRecord& record);

// The program's standard output when it exits with 0 and prints valid UTF-8; run in `dir` with
// GH_PROMPT_DISABLED=1, standard input closed, standard error dropped.
dovek_async::Async<std::optional<std::string>> command_stdout(const dovek_env::Environment& env, std::string program,
                                                              std::vector<std::string> args, std::filesystem::path dir);

// The open pull request of the directory's checked-out commit, within 8 seconds in all.
dovek_async::Async<std::optional<PullRequest>> find(dovek_env::Environment env, std::filesystem::path dir);

// The checked-out branch, within 2 seconds; none for a detached HEAD or outside a repository.
dovek_async::Async<std::optional<std::string>> find_branch(dovek_env::Environment env, std::filesystem::path dir);

}  // namespace dovek_chat::app::status_line::status_line_host::pull_request

DOVEK_DECLARE_CODEC(dovek_chat::app::status_line::status_line_host::pull_request::PullRequestRecord);
DOVEK_DECLARE_CODEC(dovek_chat::app::status_line::status_line_host::pull_request::ParentRepository);
DOVEK_DECLARE_CODEC(dovek_chat::app::status_line::status_line_host::pull_request::Repository);
