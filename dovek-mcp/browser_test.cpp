// The built-in browser server's pieces: artifact names and references, web origins in
// arguments, the runtime readiness check against a fake node, and its own tool definitions.

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "config/paths.h"
#include "dovek-mcp/browser.h"
#include "dovek-mcp/browser_artifacts.h"
#include "dovek-mcp/browser_runtime.h"
#include "dovek-mcp/builtin_browser.h"
#include "testing/temp_home.h"

namespace dovek_mcp {
namespace {

namespace fs = std::filesystem;
namespace json = dovek_formats::json;
using browser_artifacts::BrowserArtifacts;

TEST(BrowserArtifactsTest, FileNameRule) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {{"screenshot.png", true},
                        {"trace-2.v1.zip", true},
                        {".png", false},
                        {"a..b", false},
                        {"dir/a.png", false},
                        {"a b.png", false},
                        {"caf\xc3\xa9.png", false},
                        {std::string(120, 'a'), true},
                        {std::string(121, 'a'), false},
                        {".env", false},
                        {"", false}};
  for (const auto& k : cases) EXPECT_EQ(browser_artifacts::valid_artifact_name(k.name), k.ok) << k.name;
}

TEST(BrowserArtifactsTest, PreparesAndRewrites) {
  dovek_testing::TempDir tmp;
  fs::path dir = tmp.path() / "art", cwd = tmp.path() / "work";
  fs::create_directories(dir);
  BrowserArtifacts a(cwd, dir);
  auto call = a.prepare_call(json::Value(
      json::Object{{"opts", json::Value(json::Object{{"filename", json::Value("shot.png")}})}, {"x", json::Value(1)}}));
  ASSERT_TRUE(call);
  ASSERT_EQ(call->artifact_paths.size(), 1u);
  EXPECT_EQ(call->artifact_paths[0], dir / "shot.png");
  EXPECT_EQ(call->arguments.find("opts")->find("filename")->as_string(), (dir / "shot.png").native());
  for (const auto& bad : {json::Value("../x.png"), json::Value(3)})
    EXPECT_FALSE(a.prepare_call(json::Value(json::Object{{"filename", bad}})));

  struct Case {
    std::string in, out;
  };
  std::string abs = (dir / "shot.png").native();
  std::string climb = "../art/log.txt";
  const Case cases[] = {
      {"no dots or slashes here", "no dots or slashes here"},
      {"see [shot](./shot.png) now\n", "see [shot](" + abs + ") now\n"},
      {"see [other](./other.png)", "see [other](./other.png)"},
      {"[log](" + climb + "#L3)", "[log](" + (dir / "log.txt").native() + "#L3)"},
      {"```\n[shot](./shot.png)\n```\n", "```\n[shot](./shot.png)\n```\n"},
      {"- New console entries: " + climb + "\r\n", "- New console entries: " + (dir / "log.txt").native() + "\r\n"},
      {"[open](./shot.png", "[open](./shot.png"},
  };
  for (const auto& k : cases) EXPECT_EQ(a.rewrite_text(k.in, *call), k.out) << k.in;
}

TEST(BrowserArtifactsTest, OnlyTheBuiltinServerHasAFolder) {
  dovek_config::mcp::ResolvedMcpServerConfig configured;
  configured.transport.value = dovek_config::mcp::ResolvedMcpTransport::Stdio{"node", {"cli.js"}, {}};
  auto none = BrowserArtifacts::for_builtin("playwright", configured, "/");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  auto builtin = configured;
  builtin.source.value =
      dovek_config::mcp::McpServerSource::Builtin{dovek_config::mcp::BuiltinBrowserServer::Playwright};
  auto made = BrowserArtifacts::for_builtin("playwright", builtin, "/");
  ASSERT_TRUE(made && *made);
  fs::path dir = (*made)->dir();
  EXPECT_TRUE(dir.filename().native().starts_with("velmora-browser-"));
  EXPECT_EQ(dir.filename().native().size(), 22u);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ((*made)->append_launch_args({"cli.js"}),
            (std::vector<std::string>{"cli.js", "--output-dir", dir.native()}));
  made->reset();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(browser_artifacts::refusal_result().find("isError")->as_bool(), true);
}

TEST(BrowserOriginsTest, Scan) {
  struct Case {
    json::Value args;
    std::set<std::string> origins;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {json::Value("https://example.com/a/b?q=1"), {"https://example.com"}, {}},
      {json::Value("HTTPS://EXAMPLE.COM:443/x"), {"https://example.com"}, {}},
      {json::Value("http://localhost:3000/"), {"http://localhost:3000"}, {}},
      {json::Value("file:///etc/passwd"), {}, "scheme 'file' is not allowed for browser MCP access"},
      {json::Value("about:blank"), {}, "scheme 'about' is not allowed for browser MCP access"},
      {json::Value("example.com and some prose"), {}, {}},
      {json::Value(json::Object{{"https://key.example", json::Value(1)}}), {}, {}},
      {json::Value(json::Array{json::Value("https://a.example/1"), json::Value("https://a.example/2")}),
       {"https://a.example"},
       {}},
  };
  for (const auto& k : cases) {
    std::set<std::string> origins;
    auto r = browser::collect_browser_origins(k.args, origins);
    EXPECT_EQ(origins, k.origins) << k.args.dump();
    EXPECT_EQ(r ? std::optional(r->reason) : std::nullopt, k.refusal) << k.args.dump();
  }
  std::set<std::string> origins;
  auto bad = browser::collect_browser_origins(json::Value("http://exa mple.com/"), origins);
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->reason.starts_with("invalid absolute browser URL: ")) << bad->reason;
}

TEST(BrowserRuntimeTest, ProbeAnswers) {
  using browser_runtime::parse_probe;
  struct Case {
    int status;
    std::string out;
    std::string result;
  };
  const Case cases[] = {
      {0, R"({"status":"ready","detail":"/b/chrome"})", "/b/chrome"},
      {0, R"({"status":"installed","detail":"/b/chrome"})", "/b/chrome"},
      {1, R"({"status":"ready","detail":"/b/chrome"})", "Browser readiness probe failed: /b/chrome"},
      {0, "oops", "Browser readiness probe failed: invalid response; rerun `velmora playwright setup`"},
      {0, R"({"status":"missing_package","detail":"x"})",
       "The pinned browser provider package is missing or incomplete. Run `velmora playwright setup`."},
      {0, R"({"status":"missing_browser","detail":"/b/c"})",
       "The matching browser binary is missing: /b/c. Run `velmora playwright setup`."},
      {0, R"({"status":"launch_failed","detail":"boom"})",
       "Browser launch failed: boom. Check `velmora playwright check` and the host's sandbox/permissions."},
      {0, R"({"status":"weird","detail":"d"})", "Browser readiness probe failed: d"},
  };
  for (const auto& k : cases) {
    auto r = parse_probe({k.status, k.out, ""});
    EXPECT_EQ(r ? *r : r.error().message(), k.result) << k.out;
  }
  EXPECT_EQ(browser_runtime::node_major("v22.0.0\n"), 22u);
  EXPECT_EQ(browser_runtime::node_major("+21.7"), 21u);
  EXPECT_EQ(browser_runtime::node_major("vx"), std::nullopt);
}

class FakeNodeTest : public ::testing::Test {
 protected:
  // A fake node on the PATH that prints `version`, exits with `status`, and answers the probe
  // script with `answer`.
  void fake_node(const std::string& version, int status, const std::string& answer) {
    fs::create_directories(bin_);
    std::ofstream(bin_ / "node") << "#!/bin/sh\nif [ \"$1\" = --version ]; then echo " << version << "; exit " << status
                                 << "; fi\nprintf '%s' '" << answer << "'\n";
    fs::permissions(bin_ / "node", fs::perms::owner_all);
  }
  void package(const std::string& version) {
    fs::path pkg = tmp_.path() / "pkg";
    fs::create_directories(pkg);
    std::ofstream(pkg / "package.json") << "{\"version\": \"" << version << "\"}";
    std::ofstream(pkg / "cli.js") << "";
  }
  std::string check() {
    auto env = dovek_env::Environment({{"PATH", bin_.native()}}, {});
    auto r =
        dovek_async::spawn(rt_.executor(), browser_runtime::check_ready(tmp_.path() / "pkg/cli.js", tmp_.path(), {}, {},
                                                                        false, env, rt_.blocking_executor()))
            .wait();
    return r ? *r : r.error().message();
  }
  dovek_async::Runtime rt_{1};
  dovek_testing::TempDir tmp_;
  fs::path bin_ = tmp_.path() / "bin";
};

TEST_F(FakeNodeTest, ReadinessCheck) {
  const std::string hint =
      "Install Node.js 22 or newer with npm, add their bin directory to the Dovek server's PATH, then run `velmora "
      "playwright setup`. Download an LTS release from https://nodejs.org/en/download (Debian 13 ships an older Node "
      "version).";
  EXPECT_EQ(check(), "Node.js is missing from the MCP child PATH. " + hint);
  fake_node("v21.7.3", 0, "");
  EXPECT_EQ(check(), "Node.js 22 or newer is required (found v21.7.3). " + hint);
  // The exit status of node is not consulted.
  fake_node("v22.0.0", 1, R"({"status":"installed","detail":"/b/chrome"})");
  package("0.0.82");
  EXPECT_EQ(check(), "The pinned browser provider package is missing or incomplete. Run `velmora playwright setup`.");
  package("0.0.83");
  EXPECT_EQ(check(), "/b/chrome");
}

TEST_F(FakeNodeTest, VersionCheckThatHangsIsKilledWithItsGroup) {
  fs::create_directories(bin_);
  fs::path pid_file = tmp_.path() / "pid";
  std::ofstream(bin_ / "node") << "#!/bin/sh\necho $$ > " << pid_file.native() << "\nexec /bin/sleep 30\n";
  fs::permissions(bin_ / "node", fs::perms::owner_all);
  EXPECT_EQ(check(), "Browser readiness probe timed out");
  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(FakeNodeTest, SetupCommandRunsInThePinnedRuntimeFolder) {
  auto paths = dovek_config::paths::Paths::from_root(tmp_.path() / "state").value();
  auto env = dovek_env::Environment({{"PATH", bin_.native()}, {"SECRET_TOKEN", "x"}}, {});
  auto missing = browser_runtime::setup_command(paths, "npm", {"install"}, env);
  ASSERT_FALSE(missing);
  fake_node("v22.1.0", 0, "");
  std::ofstream(bin_ / "npm") << "#!/bin/sh\n";
  fs::permissions(bin_ / "npm", fs::perms::owner_all);
  auto cmd = browser_runtime::setup_command(paths, "npm", {"install", "--prefix", "x"}, env);
  ASSERT_TRUE(cmd) << cmd.error().message();
  EXPECT_EQ(cmd->program, bin_ / "npm");
  EXPECT_EQ(cmd->args, (std::vector<std::string>{"install", "--prefix", "x"}));
  EXPECT_EQ(cmd->cwd, tmp_.path() / "state" / "playwright" / "0.0.83");
  EXPECT_EQ(cmd->env.at("PLAYWRIGHT_BROWSERS_PATH"), (tmp_.path() / "state" / "playwright" / "browsers").native());
  EXPECT_EQ(cmd->env.at("PATH"), bin_.native());
  EXPECT_FALSE(cmd->env.contains("SECRET_TOKEN"));
  auto node = browser_runtime::setup_command(paths, "node", {"cli.js", "install-browser", "chromium"}, env);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->program, bin_ / "node");
}

TEST(BuiltinBrowserTest, Definitions) {
  auto defs = builtin_browser::tool_definitions();
  ASSERT_EQ(defs.size(), 21u);
  EXPECT_EQ(builtin_browser::kArtifactDescription.size(), 263u);
  std::set<std::string> names;
  int filenames = 0;
  for (const auto& d : defs) {
    EXPECT_TRUE(d.name.starts_with("browser_"));
    names.insert(d.name);
    EXPECT_EQ(d.input_schema.find("additionalProperties")->as_bool(), false) << d.name;
    if (const auto* f = d.input_schema.find("properties")->find("filename")) {
      ++filenames;
      EXPECT_EQ(f->find("description")->as_string(), builtin_browser::kArtifactDescription);
    }
  }
  EXPECT_EQ(names.size(), 21u);
  EXPECT_EQ(filenames, 6);
  EXPECT_EQ(defs[0].input_schema.dump(), R"({"additionalProperties":false,"properties":{},"type":"object"})");
  EXPECT_EQ(defs[20].name, "browser_select_option");
  EXPECT_EQ(defs[14].input_schema.find("properties")->find("fields")->find("items")->find("required")->dump(),
            R"(["target","name","type","value"])");
}

}  // namespace
}  // namespace dovek_mcp
