// The built-in browser server's pieces: artifact names and references, web origins in
// arguments, and its own tool definitions.

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-mcp/browser.h"
#include "dovek-mcp/browser_artifacts.h"
#include "dovek-mcp/builtin_browser.h"
#include "testing/held_pool.h"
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
  // Every dot has to stand between two name segments, which rules out ".png", ".env" and "a..b".
  // Slashes, spaces and the two UTF-8 bytes of an accented letter are outside the allowed set. The
  // length limit is tested on both sides: 120 bytes pass, 121 do not.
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
  // The two folders are siblings, so a path relative to the working folder has to climb out of it
  // to reach an artifact.
  fs::path dir = tmp.path() / "art", cwd = tmp.path() / "work";
  fs::create_directories(dir);
  BrowserArtifacts a(cwd, dir);
  // The file name sits one level down, inside "opts", to show that nested members are found as
  // well.
  auto call = a.prepare_call(json::Value(
      json::Object{{"opts", json::Value(json::Object{{"filename", json::Value("shot.png")}})}, {"x", json::Value(1)}}));
  ASSERT_TRUE(call);
  ASSERT_EQ(call->artifact_paths.size(), 1u);
  // The bare name has become a full path in the artifact folder. The call remembers that path, and
  // the arguments carry it to the server.
  EXPECT_EQ(call->artifact_paths[0], dir / "shot.png");
  EXPECT_EQ(call->arguments.find("opts")->find("filename")->as_string(), (dir / "shot.png").native());
  // The first value breaks the name rule and the second is not a string. Either one refuses the
  // whole call.
  for (const auto& bad : {json::Value("../x.png"), json::Value(3)})
    EXPECT_FALSE(a.prepare_call(json::Value(json::Object{{"filename", bad}})));

  struct Case {
    std::string in, out;
  };
  std::string abs = (dir / "shot.png").native();
  // Taken from the working folder, work/../art/log.txt comes to art/log.txt, which lies inside the
  // artifact folder.
  std::string climb = "../art/log.txt";
  // "./shot.png" is replaced because this call asked for that name, while "./other.png" stays
  // since it did not. The climbing path is replaced without having been asked for, because it
  // leads into the artifact folder, and its "#L3" is kept. Text in a code fence and a link without
  // its closing bracket stay as they are, and the console line keeps its "\r\n".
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

// Has the command of a Playwright server but leaves the source at its default. builtin_browser
// differs from it in the source alone, so the tests show that the source decides whether there is
// a folder.
dovek_config::mcp::ResolvedMcpServerConfig configured_browser() {
  dovek_config::mcp::ResolvedMcpServerConfig configured;
  configured.transport.value = dovek_config::mcp::ResolvedMcpTransport::Stdio{"node", {"cli.js"}, {}};
  return configured;
}

dovek_config::mcp::ResolvedMcpServerConfig builtin_browser() {
  auto builtin = configured_browser();
  builtin.source.value =
      dovek_config::mcp::McpServerSource::Builtin{dovek_config::mcp::BuiltinBrowserServer::Playwright};
  return builtin;
}

// The folder of `cfg`'s server, made as a connection's start makes it, held so that a task's
// result can be copied out.
[[nodiscard]] dovek_async::Async<std::expected<std::shared_ptr<BrowserArtifacts>, dovek_fs::io::IoError>> artifacts_of(
    dovek_config::mcp::ResolvedMcpServerConfig cfg, dovek_async::Executor blocking) {
  auto op = BrowserArtifacts::for_builtin("playwright", cfg, "/", std::move(blocking));
  auto made = co_await std::move(op);
  if (!made) co_return std::unexpected(made.error());
  // A server without a folder yields a null owner, which becomes a null shared pointer and not an
  // error.
  co_return std::shared_ptr<BrowserArtifacts>(std::move(*made));
}

// Waits until what was handed to the runtime's blocking pool of one thread before has run.
void drain_pool(dovek_async::Runtime& rt) {
  // Relies on the pool having a single thread that takes its jobs in order: once the empty job has
  // run, so has everything queued before it. With two threads the empty job could finish first.
  dovek_async::spawn(rt.executor(), dovek_async::run_blocking(rt.blocking_executor(), [] {})).wait();
}

TEST(BrowserArtifactsTest, OnlyTheBuiltinServerHasAFolder) {
  dovek_async::Runtime rt(1, 1);
  auto make = [&](const dovek_config::mcp::ResolvedMcpServerConfig& cfg) {
    return dovek_async::spawn(rt.executor(), artifacts_of(cfg, rt.blocking_executor())).wait();
  };
  auto none = make(configured_browser());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  auto made = make(builtin_browser());
  ASSERT_TRUE(made && *made);
  fs::path dir = (*made)->dir();
  EXPECT_TRUE(dir.filename().native().starts_with("velmora-browser-"));
  // The prefix has 16 characters, so 6 more follow it.
  EXPECT_EQ(dir.filename().native().size(), 22u);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Only the owner may read, write or enter the folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The output folder is added after the arguments the server already has.
  EXPECT_EQ((*made)->append_launch_args({"cli.js"}),
            (std::vector<std::string>{"cli.js", "--output-dir", dir.native()}));
  // Lets go of the artifacts held by the result. The removal is only queued by this, so the pool
  // has to be drained before looking for the folder.
  made->reset();
  drain_pool(rt);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(browser_artifacts::refusal_result().find("isError")->as_bool(), true);
}

// The folder is made on the blocking pool: while the pool is busy the start waits for it and the
// loop makes nothing. A server that has no folder does not wait for the pool.
TEST(BrowserArtifactsTest, TheFolderIsMadeOnTheBlockingPool) {
  dovek_async::Runtime rt(1, 1);
  // Occupies the only pool thread until release(), so whatever needs the pool has to wait.
  dovek_testing::HeldPool pool(rt);
  auto other = dovek_async::spawn(rt.executor(), artifacts_of(configured_browser(), rt.blocking_executor()));
  auto making = dovek_async::spawn(rt.executor(), artifacts_of(builtin_browser(), rt.blocking_executor()));
  dovek_testing::turn_loop(rt.loop(0));  // both have gone as far as they can on the loop
  EXPECT_TRUE(other.is_finished());
  EXPECT_FALSE(making.is_finished());
  pool.release();
  auto made = making.wait();
  ASSERT_TRUE(made && *made);
  EXPECT_TRUE(fs::is_directory((*made)->dir()));
  auto none = other.wait();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
}

// The folder goes on the blocking pool too: the connection's last holder, on a loop, lets go of it
// at once, and the folder is removed once the pool gets to it.
TEST(BrowserArtifactsTest, TheFolderIsRemovedOnTheBlockingPool) {
  dovek_async::Runtime rt(1, 1);
  auto made = dovek_async::spawn(rt.executor(), artifacts_of(builtin_browser(), rt.blocking_executor())).wait();
  ASSERT_TRUE(made && *made);
  fs::path dir = (*made)->dir();
  // The trailing "." resolves only if the path is a folder.
  ASSERT_TRUE(fs::exists(dir / "."));
  {
    // A file inside means the removal has to take the contents along, not just an empty folder.
    std::ofstream(dir / "shot.png") << "png";
    // Lives in the inner block so that its end frees the pool. drain_pool below could not finish
    // while the pool is held.
    dovek_testing::HeldPool pool(rt);
    rt.block_on([&] { made->reset(); });
    // The holder is gone but the pool is still busy, so a file that is still there shows that the
    // loop did not do the removal itself.
    EXPECT_TRUE(fs::exists(dir / "shot.png"));
  }
  drain_pool(rt);
  EXPECT_FALSE(fs::exists(dir));
}

TEST(BrowserOriginsTest, Scan) {
  struct Case {
    json::Value args;
    std::set<std::string> origins;
    std::optional<std::string> refusal;
  };
  // An origin keeps scheme, host and port: path and query are dropped, letters are lowered, and
  // port 443 disappears for https while 3000 stays for http. A scheme other than those two is
  // refused with a reason. Prose without a scheme is passed over, object keys are not scanned, and
  // two URLs of one site leave a single origin.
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
    // An empty result means that nothing was refused, which is not the same as having found an
    // origin.
    EXPECT_EQ(r ? std::optional(r->reason) : std::nullopt, k.refusal) << k.args.dump();
  }
  std::set<std::string> origins;
  // A space within the host makes the URL invalid. Only the start of the reason is compared.
  auto bad = browser::collect_browser_origins(json::Value("http://exa mple.com/"), origins);
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->reason.starts_with("invalid absolute browser URL: ")) << bad->reason;
}

TEST(BuiltinBrowserTest, Definitions) {
  auto defs = builtin_browser::tool_definitions();
  ASSERT_EQ(defs.size(), 21u);
  // Ties the test to the shared text's length, so an edit that changes it has to be made here as
  // well.
  EXPECT_EQ(builtin_browser::kArtifactDescription.size(), 263u);
  std::set<std::string> names;
  int filenames = 0;
  for (const auto& d : defs) {
    EXPECT_TRUE(d.name.starts_with("browser_"));
    names.insert(d.name);
    EXPECT_EQ(d.input_schema.find("additionalProperties")->as_bool(), false) << d.name;
    // find gives null for a tool without a file name. Those that have one must share the same
    // description.
    if (const auto* f = d.input_schema.find("properties")->find("filename")) {
      ++filenames;
      EXPECT_EQ(f->find("description")->as_string(), builtin_browser::kArtifactDescription);
    }
  }
  // As many distinct names as definitions, so no name occurs twice.
  EXPECT_EQ(names.size(), 21u);
  EXPECT_EQ(filenames, 6);
  // The first tool takes no arguments, and its schema has no "required" member at all. The members
  // come out in alphabetical order, not in the order they were added.
  EXPECT_EQ(defs[0].input_schema.dump(), R"({"additionalProperties":false,"properties":{},"type":"object"})");
  EXPECT_EQ(defs[20].name, "browser_select_option");
  // Position 14 is browser_fill_form. The path leads to the schema of a single field, where
  // "element" is the one property that may be left out.
  EXPECT_EQ(defs[14].input_schema.find("properties")->find("fields")->find("items")->find("required")->dump(),
            R"(["target","name","type","value"])");
}

}  // namespace
}  // namespace dovek_mcp
