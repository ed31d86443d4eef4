#include "dovek-cli/doctor/checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "config/config.h"
#include "config/paths.h"
#include "env/environment.h"
#include "session-store/format/line.h"
#include "testing/temp_home.h"

namespace velmora::cmd::doctor {
namespace {

using dovek_testing::write_file;
namespace fmt = dovek_session_store::format;

bool has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

std::string meta_line() {
  fmt::SessionLine line;
  line.item = fmt::SessionItem::make<fmt::ItemKind::Meta>(fmt::SessionMeta{});
  return *fmt::encode_line(line);
}
std::string turn_complete_line() {
  fmt::SessionLine line;
  line.item = fmt::SessionItem::turn_complete();
  return *fmt::encode_line(line);
}

class DoctorChecks : public ::testing::Test {
 protected:
  dovek_testing::TempHome home;
  dovek_config::paths::Paths paths = *dovek_config::paths::Paths::from_root(home.state_root());
  dovek_env::Environment env{{{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}, {"HOME", home.home().string()}},
                             home.home()};
  Context ctx{.paths = &paths, .env = &env, .cwd = home.home(), .cwd_error = {}};
  dovek_config::Config defaults;
  LoadedConfig loaded{&defaults};
};

TEST_F(DoctorChecks, EnvironmentLinesRedactSecretsAndSkipTheUnset) {
  auto e = dovek_env::Environment::from_entries({"HTTPS_PROXY=http://u:pw@proxy:1", "no_proxy=localhost"});
  EXPECT_EQ(env_group_line("locale", {"LC_ALL", "LANG"}, e), "locale_env: (none)");
  std::string line = env_group_line("proxy", {"HTTP_PROXY", "HTTPS_PROXY", "no_proxy"}, e);
  EXPECT_TRUE(line.starts_with("proxy_env: HTTPS_PROXY=")) << line;
  EXPECT_TRUE(line.ends_with(", no_proxy=localhost")) << line;
  EXPECT_EQ(line.find("pw"), std::string::npos) << line;

  auto rt = dovek_env::Environment::from_entries({"VELMORA_API_TOKEN=abc", "RUST_LOG=debug", "OTHER=1"});
  Context c = ctx;
  c.env = &rt;
  auto runtime = check_runtime(c);
  EXPECT_TRUE(has(runtime.details, "VELMORA_API_TOKEN=<redacted>"));
  EXPECT_TRUE(has(runtime.details, "RUST_LOG=debug"));
  EXPECT_EQ(std::count_if(runtime.details.begin(), runtime.details.end(),
                          [](const std::string& d) { return d.starts_with("OTHER"); }),
            0);
}

TEST_F(DoctorChecks, ConfigCheckCases) {
  auto missing = check_config(ctx, loaded);
  EXPECT_EQ(missing.issues.size(), 1u);
  EXPECT_EQ(missing.summary, "config loaded with warnings");
  EXPECT_EQ(missing.issues.at(0).cause, "config.toml is missing");

  dovek_config::Config ftp;
  ftp.development.api_url = "ftp://u:secret@example.com/";
  auto bad = check_config(ctx, LoadedConfig(&ftp));
  EXPECT_EQ(bad.summary, "config loaded with failures");
  auto scheme = std::find_if(bad.issues.begin(), bad.issues.end(),
                             [](const Issue& i) { return i.cause == "api_url has an unsupported URL scheme"; });
  ASSERT_NE(scheme, bad.issues.end());
  EXPECT_EQ(scheme->measured, "ftp");
  for (const auto& d : bad.details) EXPECT_EQ(d.find("secret"), std::string::npos) << d;

  auto broken = check_config(ctx, LoadedConfig(std::unexpect, "config error: bad toml"));
  EXPECT_EQ(broken.summary, "config.toml failed to load");
  EXPECT_EQ(broken.details.size(), 2u);
  EXPECT_EQ(broken.remediation, "fix config.toml before running normal Velmora commands");
  EXPECT_EQ(broken.status, Status::Fail);

  Issues issues;
  check_service_url("api_url", "not a url", issues);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].cause, "api_url is not a valid URL");
  EXPECT_TRUE(issues[0].measured->starts_with("not a url (")) << *issues[0].measured;
}

TEST_F(DoctorChecks, AuthCheckCases) {
  auto missing = check_auth(ctx);
  EXPECT_EQ(missing.status, Status::Warning);
  EXPECT_EQ(missing.details.size(), 2u);
  EXPECT_EQ(missing.issues.at(0).cause, "auth.json is missing");

  const auto file = paths.auth_file();
  const std::string valid =
      R"({"access_token":"SECRETVALUE","refresh_token":null,"expires_at":{"secs_since_epoch":0,"nanos_since_epoch":0},)"
      R"("issuer":"https://auth.example","audience":"agent-api","email":"a@b.c","subject":null})";
  struct Case {
    std::string text;
    unsigned mode;
    Status status;
    std::string first_cause;
  } cases[] = {
      {"{}", 0600, Status::Fail, "auth.json failed to parse"},
      {valid + " x", 0600, Status::Fail, "auth.json failed to parse"},
      {valid, 0644, Status::Warning, "auth.json permissions are too broad"},
      {valid, 0600, Status::Ok, ""},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    ::chmod(file.c_str(), c.mode);
    auto got = check_auth(ctx);
    EXPECT_EQ(got.status, c.status) << c.text;
    if (!c.first_cause.empty()) {
      ASSERT_FALSE(got.issues.empty());
      EXPECT_EQ(got.issues[0].cause, c.first_cause);
      EXPECT_EQ(got.issues[0].measured.value_or("").find("SECRETVALUE"), std::string::npos);
    } else {
      EXPECT_EQ(got.summary, "stored auth loaded");
      EXPECT_TRUE(has(got.details, "expires_at: 1970-01-01T00:00:00Z"));
      EXPECT_TRUE(has(got.details, "refresh_token_present: false"));
    }
    if (c.mode == 0644) {
      EXPECT_EQ(got.issues[0].measured, "644");
      EXPECT_EQ(got.issues[0].expected, "0600");
      EXPECT_EQ(got.details.size(), 7u);
    }
  }
}

TEST_F(DoctorChecks, AuthFileThatIsNotTextOrNotACredentialShowsNoneOfItsContent) {
  const auto file = paths.auth_file();
  const std::string rest = R"("issuer":"i","audience":"a"})";
  struct Case {
    std::string text;
    std::string cause;
    std::string measured;
  } cases[] = {
      {"{\"access_token\":\"SECRET\xff\"," + rest, "auth.json could not be read", "stream did not contain valid UTF-8"},
      {R"({"access_token":"t","expires_at":"SECRETVALUE",)" + rest, "auth.json failed to parse",
       "invalid type: string, expected struct SystemTime at line 1 column 46"},
      {R"({"access_token":"t","expires_at":{"secs_since_epoch":"SECRET\"VALUE","nanos_since_epoch":0},)" + rest,
       "auth.json failed to parse", "invalid type: string, expected u64 at line 1 column 68"},
      {R"({"access_token":"t","expires_at":{"secs_since_epoch":-5,"nanos_since_epoch":0},)" + rest,
       "auth.json failed to parse", "invalid value: integer, expected u64 at line 1 column 55"},
      {R"({"access_token":7,)" + rest, "auth.json failed to parse",
       "invalid type: integer, expected a string at line 1 column 17"},
      {R"({"access_token":"t",)" + rest, "auth.json failed to parse", "missing field `expires_at` at line 1 column 48"},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    ::chmod(file.c_str(), 0600);
    auto got = check_auth(ctx);
    EXPECT_EQ(got.status, Status::Fail) << c.text;
    ASSERT_EQ(got.issues.size(), 1u) << c.text;
    EXPECT_EQ(got.issues[0].cause, c.cause) << c.text;
    EXPECT_EQ(got.issues[0].measured, c.measured) << c.text;
    EXPECT_EQ(got.details.size(), 2u) << c.text;
  }
}

TEST_F(DoctorChecks, AuthExpiryReadsAsTheStoredCredentialDoes) {
  const auto file = paths.auth_file();
  auto with_expiry = [](std::string secs, std::string nanos) {
    return R"({"access_token":"t","expires_at":{"secs_since_epoch":)" + secs + R"(,"nanos_since_epoch":)" + nanos +
           R"(},"issuer":"i","audience":"a"})";
  };
  // Nanoseconds of a second or more carry into the seconds.
  write_file(file, with_expiry("1", "2500000000"));
  ::chmod(file.c_str(), 0600);
  auto carried = check_auth(ctx);
  EXPECT_EQ(carried.status, Status::Ok);
  EXPECT_TRUE(has(carried.details, "expires_at: 1970-01-01T00:00:03Z")) << ::testing::PrintToString(carried.details);

  // A carry past the largest second is a parse failure, not a time that cannot be shown.
  write_file(file, with_expiry("18446744073709551615", "1000000000"));
  auto overflow = check_auth(ctx);
  EXPECT_EQ(overflow.status, Status::Fail);
  ASSERT_EQ(overflow.issues.size(), 1u);
  EXPECT_EQ(overflow.issues[0].cause, "auth.json failed to parse");
  EXPECT_EQ(overflow.details.size(), 2u);
}

TEST_F(DoctorChecks, StateCheckOnAFreshRoot) {
  auto got = check_state(ctx);
  EXPECT_EQ(got.status, Status::Ok);
  EXPECT_TRUE(has(got.details, "sessions_dir: " + paths.sessions_dir().string() + " (missing)"));
  // The servers' logs are where the MCP client writes them.
  EXPECT_TRUE(has(got.details, "mcp_log_dir: " + (paths.root() / "logs" / "mcp").string() + " (missing)"));
  EXPECT_TRUE(has(got.details, "recent_session_files_sampled: 0"));
  EXPECT_TRUE(has(got.details, "recent_log: (none)"));
}

TEST_F(DoctorChecks, StateRootThatIsAFileFails) {
  dovek_testing::TempDir dir;
  write_file(dir.path() / "root", "x");
  auto p = *dovek_config::paths::Paths::from_root(dir.path() / "root");
  Details details;
  Issues issues;
  probe_state_path("data_dir", p.root(), true, issues, details);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].cause, "data_dir is not a directory");
  EXPECT_EQ(issues[0].severity, Status::Fail);
}

TEST_F(DoctorChecks, JsonlSampling) {
  const auto dir = home.home();
  struct Case {
    std::string name;
    std::string content;
    bool session;
    std::string counters;
  } cases[] = {
      {"history.jsonl",
       [] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += i == 10 ? "{broken\n" : "{\"a\":1}\n\n";
         return s;
       }(),
       false, "sampled_lines=200 malformed=1 oversized=0 sample_limited=false"},
      {"s1.jsonl", meta_line() + "\n" + turn_complete_line(), true,
       "sampled_lines=2 malformed=0 oversized=0 sample_limited=false"},
      {"s2.jsonl", turn_complete_line() + meta_line(), true,
       "sampled_lines=2 malformed=1 oversized=0 sample_limited=false"},
      {"s3.jsonl", meta_line() + "not json\n", true, "sampled_lines=2 malformed=1 oversized=0 sample_limited=false"},
      {"s4.jsonl", std::string(2 << 20, 'x') + "\n", true,
       "sampled_lines=0 malformed=0 oversized=1 sample_limited=false"},
  };
  for (const auto& c : cases) {
    write_file(dir / c.name, c.content);
    Details details;
    Issues issues;
    sample_jsonl("x", dir / c.name, c.session, details, issues);
    ASSERT_EQ(details.size(), 1u);
    EXPECT_TRUE(details[0].ends_with(c.counters)) << c.name << ": " << details[0];
    EXPECT_EQ(issues.size(), c.counters.find("malformed=0 oversized=0") == std::string::npos ? 1u : 0u) << c.name;
  }
  Details details;
  Issues issues;
  sample_jsonl("session", dir / "s4.jsonl", true, details, issues);
  EXPECT_EQ(issues.at(0).measured, "0 malformed, 1 oversized / 0 sampled lines");
}

TEST_F(DoctorChecks, NewestLogSkipsLinks) {
  const auto logs = home.home() / "logs";
  std::filesystem::create_directories(logs);
  write_file(logs / "velmora.log.2026-01-01", "a");
  write_file(logs / "other.log", "b");
  std::filesystem::create_symlink(logs / "other.log", logs / "velmora.log");
  EXPECT_EQ(newest_log_file(logs), logs / "velmora.log.2026-01-01");
  EXPECT_FALSE(is_log_file_name(logs / "velmora.log"));
}

TEST_F(DoctorChecks, UpdateCheckCases) {
  auto none = check_update(ctx, loaded);
  EXPECT_EQ(none.summary, "background update enabled; no update check recorded");
  EXPECT_EQ(none.status, Status::Ok);

  write_file(paths.update_version_file(),
             R"({"schema_version":1,"last_checked_at":null,"current_version":"0.1.100","latest_version":null,)"
             R"("last_status":"failed","message":"boom","updated_at":5})");
  auto old = check_update(ctx, LoadedConfig(std::unexpect, "bad"));
  EXPECT_TRUE(has(old.details, "state_scope: historical"));
  EXPECT_TRUE(has(old.details, "background_update: config_unavailable"));
  EXPECT_FALSE(std::any_of(old.details.begin(), old.details.end(),
                           [](const std::string& d) { return d.starts_with("latest_version"); }));
  EXPECT_EQ(old.summary, "background update status unavailable; historical last update attempt failed");
  EXPECT_EQ(old.issues.at(0).measured, "boom");
}

TEST_F(DoctorChecks, ProgramsOnPath) {
  const auto bin = home.home() / "bin";
  std::filesystem::create_directories(bin);
  write_file(bin / "git", "#!/bin/sh\n");
  ::chmod((bin / "git").c_str(), 0644);
  auto e = dovek_env::Environment::from_entries({"PATH=" + bin.string()});
  EXPECT_FALSE(find_on_path("git", e)) << "a file without execute permission is not taken";
  ::chmod((bin / "git").c_str(), 0755);
  EXPECT_EQ(find_on_path("git", e), bin / "git");

  dovek_env::Environment no_path;
  Context c = ctx;
  c.env = &no_path;
  auto git = check_git(c);
  ASSERT_EQ(git.issues.size(), 1u);
  EXPECT_EQ(git.issues[0].cause, "git was not found on PATH");
  EXPECT_EQ(check_tools(c).issues.size(), 3u);
}

TEST_F(DoctorChecks, ProbesRecordOutputFailureAndTimeOut) {
  Details details;
  Issues issues;
  record_probe("ok", run_probe("/bin/sh", {"-c", "echo \"  $GIT_OPTIONAL_LOCKS \""}, std::nullopt, env), details,
               issues);
  record_probe("bad", run_probe("/bin/sh", {"-c", "exit 3"}, std::nullopt, env), details, issues);
  auto slow = run_probe("/bin/sh", {"-c", "sleep 30"}, std::nullopt, env, std::chrono::milliseconds(200));
  EXPECT_TRUE(slow.timed_out);
  record_probe("slow", slow, details, issues);
  EXPECT_EQ(details, Details{"ok: 0"});
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0].measured, "(no stderr)");
  EXPECT_EQ(issues[1].cause, "slow timed out");
  EXPECT_EQ(issues[1].expected, "completed within 2s");
}

TEST_F(DoctorChecks, GitOutsideAndInsideARepository) {
  auto git = find_on_path("git", env);
  if (!git) GTEST_SKIP() << "git is not installed";
  auto outside = check_git(ctx);
  EXPECT_TRUE(has(outside.details, "repo: not inside a git repository"));
  EXPECT_EQ(outside.status, Status::Ok);
  ASSERT_TRUE(run_probe(*git, {"init", "-q", "-b", "trunk"}, home.home(), env).success);
  auto inside = check_git(ctx);
  EXPECT_TRUE(has(inside.details, "git_branch: trunk")) << ::testing::PrintToString(inside.details);
}

TEST_F(DoctorChecks, McpInlineSecretsAndServers) {
  auto none = check_mcp(ctx, defaults);
  EXPECT_EQ(none.details, Details{"servers: none"});
  EXPECT_EQ(none.status, Status::Ok);

  auto config = dovek_config::Config::from_toml(R"(
[mcp.servers.alpha]
transport = "streamable_http"
url = "https://user:pw@mcp.example/x?token=abc"
auth_token = "literal-token"
headers = { Authorization = "Bearer x", Accept = "json" }

[mcp.servers.tool]
command = "no-such-command-here"
env = { API_KEY = "${env:HOME}", SECRET_TOKEN = "plain" }
)");
  ASSERT_TRUE(config) << config.error().to_string();
  auto got = check_mcp(ctx, *config);
  std::vector<std::string> fields;
  for (const auto& i : got.issues)
    if (!i.fields.empty()) fields.push_back(i.fields[0]);
  EXPECT_EQ(fields,
            (std::vector<std::string>{"field: auth_token", "field: headers.Authorization", "field: env.SECRET_TOKEN"}));
  EXPECT_EQ(got.issues[0].cause, R"(MCP server "alpha" stores a likely secret inline)");
  EXPECT_EQ(inline_secret_issue("we\"b", "auth_token", "r").cause,
            R"(MCP server "we\"b" stores a likely secret inline)");
  std::string all;
  for (const auto& d : got.details) all += d + "\n";
  for (const auto& i : got.issues) all += i.cause + i.measured.value_or("") + "\n";
  EXPECT_EQ(all.find("literal-token"), std::string::npos) << all;
  EXPECT_EQ(all.find("pw@"), std::string::npos) << all;
  EXPECT_NE(all.find("tool: command=no-such-command-here args=0 env_keys=API_KEY,SECRET_TOKEN"), std::string::npos)
      << all;
  EXPECT_NE(all.find("MCP server 'tool' command was not found"), std::string::npos) << all;
}

TEST_F(DoctorChecks, MemoryOffAndComputerDisabled) {
  auto off = check_memory(ctx, defaults, /*no_memory=*/true);
  EXPECT_EQ(off.summary, "memory use off, generation off; disabled by --no-memory");
  EXPECT_EQ(off.details, (Details{"use_memories: false", "generate_memories: false"}));

  dovek_config::Config disabled;
  disabled.computer.enabled = false;
  EXPECT_EQ(check_computer(ctx, disabled).summary, "Computer use disabled in configuration");
}

}  // namespace
}  // namespace velmora::cmd::doctor
