/*
 * Runs gh and git to find the branch and the open pull request of a directory, and turns their
 * JSON into records. find races find_unbounded against one time limit; find_unbounded asks gh for
 * the current pull request and, failing that, searches by commit. Its commands go through
 * command_stdout, and open decides whether a record counts. Failures along the way end as an empty
 * result that doesn't tell the reason.
 */
#include "dovek-chat/app/status_line/pull_request.h"

#include "async/race.h"
#include "dovek-chat/app/git_diff/runner.h"
#include "formats/record.h"
#include "formats/url.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace dovek_chat::app::status_line::status_line_host::pull_request {

// The number and state are required, so JSON without either fails to parse; the links may be
// missing.
constexpr auto describe(dovek_formats::tag_t<PullRequestRecord>) {
  using namespace dovek_formats;
  return record<PullRequestRecord>("PullRequestRecord", req("number", &PullRequestRecord::number),
                                   req("state", &PullRequestRecord::state), opt("url", &PullRequestRecord::url),
                                   opt("html_url", &PullRequestRecord::html_url));
}
constexpr auto describe(dovek_formats::tag_t<ParentRepository>) {
  using namespace dovek_formats;
  return record<ParentRepository>("Repository", req("nameWithOwner", &ParentRepository::nameWithOwner));
}
constexpr auto describe(dovek_formats::tag_t<Repository>) {
  using namespace dovek_formats;
  return record<Repository>("Repository", req("nameWithOwner", &Repository::nameWithOwner),
                            opt("parent", &Repository::parent));
}

}  // namespace dovek_chat::app::status_line::status_line_host::pull_request

DOVEK_DEFINE_RECORD_CODEC(dovek_chat::app::status_line::status_line_host::pull_request::PullRequestRecord);
DOVEK_DEFINE_RECORD_CODEC(dovek_chat::app::status_line::status_line_host::pull_request::ParentRepository);
DOVEK_DEFINE_RECORD_CODEC(dovek_chat::app::status_line::status_line_host::pull_request::Repository);

namespace dovek_chat::app::status_line::status_line_host::pull_request {

using dovek_async::Async;

namespace {

constexpr auto kBranchLimit = std::chrono::seconds(2);
// Bounds each command in command_stdout and also the whole of find, so a slow first command leaves
// less time for the rest.
constexpr auto kPullRequestLimit = std::chrono::seconds(8);
constexpr size_t kMaxLink = 2048;

std::optional<std::string> link_of(const PullRequestRecord& r) {
  const auto& raw = r.url ? r.url : r.html_url;
  if (!raw) return std::nullopt;
  auto url = dovek_formats::Url::parse(*raw);
  // The limit below is measured on the serialized text, which may differ in length from the input:
  // 2,048 bytes pass, and 2,049 leave the pull request without a link.
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) return std::nullopt;
  std::string text = url->serialize();
  if (text.size() > kMaxLink) return std::nullopt;
  return text;
}

// Holds `env` by reference across its suspensions, so the caller must keep it alive until the
// search ends; find does so with its own parameter.
Async<std::optional<PullRequest>> find_unbounded(const dovek_env::Environment& env, std::filesystem::path dir) {
  {
    auto op = command_stdout(env, "gh", {"pr", "view", "--json", "number,state,url"}, dir);
    if (auto out = co_await std::move(op)) {
      auto rec = dovek_formats::from_json<PullRequestRecord>(*out);
      // A closed or merged pull request does not end the search; the lookup by commit follows.
      if (rec)
        if (auto pr = open(*rec)) co_return pr;
    }
  }
  std::string commit;
  {
    auto op = command_stdout(env, "git", {"rev-parse", "HEAD"}, dir);
    auto out = co_await std::move(op);
    if (!out) co_return std::nullopt;
    // git ends its output with a newline, which must not get into the request path below.
    commit = std::string(dovek_text::trim_white_space(*out));
  }
  std::optional<Repository> repo;
  {
    auto op = command_stdout(env, "gh", {"repo", "view", "--json", "nameWithOwner,parent"}, dir);
    auto out = co_await std::move(op);
    if (!out) co_return std::nullopt;
    auto r = dovek_formats::from_json<Repository>(*out);
    if (!r) co_return std::nullopt;
    repo = std::move(*r);
  }
  // The parent comes first, since a fork's pull requests are usually opened there: for a fork
  // me/app of org/app the order is org/app, me/app.
  std::vector<std::string> candidates;
  if (repo->parent) candidates.push_back(repo->parent->nameWithOwner);
  candidates.push_back(repo->nameWithOwner);
  for (const auto& name : candidates) {
    auto op = command_stdout(
        env, "gh",
        {"api", "-H", "Accept: application/vnd.github+json", "repos/" + name + "/commits/" + commit + "/pulls"}, dir);
    auto out = co_await std::move(op);
    // A candidate that can't be read is skipped, so a failing parent still leaves the repository
    // itself to ask.
    if (!out) continue;
    auto list = dovek_formats::from_json<std::vector<PullRequestRecord>>(*out);
    if (!list) continue;
    for (const auto& rec : *list)
      if (auto pr = open(rec)) co_return pr;
  }
  co_return std::nullopt;
}

}  // namespace

std::optional<PullRequest> open(const PullRequestRecord& record) {
  // Case is ignored because gh prints OPEN where the GitHub API prints open.
  if (record.number == 0 || !dovek_text::iequals_ascii(record.state, "open")) return std::nullopt;
  return PullRequest{.number = record.number, .link = link_of(record)};
}

Async<std::optional<std::string>> command_stdout(const dovek_env::Environment& env, std::string program,
                                                 std::vector<std::string> args, std::filesystem::path dir) {
  git_diff::GitInvocation inv;
  // The program is the first argument, so the same runner serves gh as well as git.
  inv.args.push_back(std::move(program));
  inv.args.insert(inv.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  inv.cwd = std::move(dir);
  inv.env.emplace_back("GH_PROMPT_DISABLED", "1");
  // The whole lookup is bounded by its caller.
  auto op = git_diff::run_bounded(env, std::move(inv), kPullRequestLimit);
  auto r = co_await std::move(op);
  if (!r || r->code != 0 || !dovek_text::is_valid_utf8(r->std_out)) co_return std::nullopt;
  co_return std::move(r->std_out);
}

Async<std::optional<PullRequest>> find(dovek_env::Environment env, std::filesystem::path dir) {
  // The outer optional tells whether the search finished before the timer, the inner one whether
  // it found anything.
  std::optional<std::optional<PullRequest>> result;
  auto race = dovek_async::first_of(dovek_async::into(find_unbounded(env, std::move(dir)), result),
                                    dovek_async::sleep_for(kPullRequestLimit));
  co_await std::move(race);
  co_return result ? std::move(*result) : std::nullopt;
}

Async<std::optional<std::string>> find_branch(dovek_env::Environment env, std::filesystem::path dir) {
  // symbolic-ref exits with an error on a detached HEAD, which gives none below; it names the
  // branch even before its first commit.
  git_diff::GitInvocation inv{.args = {"git", "symbolic-ref", "--quiet", "--short", "HEAD"}, .cwd = dir, .env = {}};
  auto op = git_diff::run_bounded(env, std::move(inv), kBranchLimit);
  auto r = co_await std::move(op);
  if (!r || r->code != 0 || !dovek_text::is_valid_utf8(r->std_out)) co_return std::nullopt;
  std::string branch(dovek_text::trim_white_space(r->std_out));
  if (branch.empty()) co_return std::nullopt;
  co_return branch;
}

}  // namespace dovek_chat::app::status_line::status_line_host::pull_request
