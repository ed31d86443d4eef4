// Canvases through the real program installed with a fake NORV bundle beside it, against the fake
// gateway: `velmora exec` makes a visual with the canvas tool, the daemon opens, inspects and stops
// it over its socket, and a chat's open preview is handed from a retiring daemon to the next.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "dovek-cli/cmd/app_server/frame_server_testing.h"
#include "dovek-cli/cmd/app_server/norv_bundle_testing.h"
#include "dovek-cli/cmd/chat_stream_testing.h"
#include "dovek-tools/workspace/canvas/protocol.h"
#include "formats/base64.h"
#include "formats/json_value.h"
#include "testing/fake_gateway.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace velmora::cmd::app_server {
namespace {

namespace fs = std::filesystem;
namespace v1 = dovek_protocol::v1;
using chat_stream::answer;
using chat_stream::calls_tool;
using dovek_formats::json::Object;
using dovek_formats::json::Value;
using dovek_testing::read_file;
using namespace std::chrono_literals;

// The processes whose working folder is `folder`: the preview servers serving it.
size_t processes_in(const fs::path& folder) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::error_code gone;
    if (fs::read_symlink(entry.path() / "cwd", gone) == folder) ++n;
  }
  return n;
}

v1::Request canvas_request(uint64_t id, uint32_t method, std::string thread_id, std::string canvas_id) {
  v1::Request r;
  r.id = id;
  v1::CanvasRequest body{
      .thread_id = std::move(thread_id), .canvas_id = std::move(canvas_id), .register_copy_folder = std::nullopt};
  if (method == v1::Request::kCanvasOpen) r.set_canvas_open() = body;
  if (method == v1::Request::kCanvasState) r.set_canvas_state() = body;
  if (method == v1::Request::kCanvasStop) r.set_canvas_stop() = body;
  return r;
}

// The model's call of the canvas tool, a deferred one, with `arguments`.
dovek_testing::GatewayReply canvas_call(Object arguments) {
  return calls_tool("call-1", "tool_call", Value(Object{{"name", "canvas"}, {"arguments", std::move(arguments)}}));
}

class CanvasProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_testing::sign_in_on_fakes(home, gateway, issuer, answer(R"({"title":"Canvas"})"));
    program = daemon_testing::program_with_fake_norv(home.home() / "app");
    fs::create_directories(work());
  }

  fs::path work() const { return home.home() / "work"; }

  // `velmora exec` of `prompt` in the work folder: its exit status, with what it printed in `out`.
  int exec(const std::string& prompt, std::string& out) {
    const fs::path out_file = home.home() / "exec.out";
    const fs::path err_file = home.home() / "exec.err";
    const std::string command = "cd '" + work().string() + "' && env -i HOME='" + home.home().string() +
                                "' PATH=/usr/bin:/bin LANG=C.UTF-8 VELMORA_LOG=warn '" + program.string() +
                                "' --trust-workspace exec '" + prompt + "' >'" + out_file.string() + "' 2>'" +
                                err_file.string() + "' </dev/null";
    const int raw = std::system(command.c_str());
    out = read_file(out_file) + read_file(err_file);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }

  dovek_testing::TempHome home;
  dovek_testing::FakeGateway gateway;
  dovek_testing::HttpServer issuer;
  fs::path program;
};

TEST_F(CanvasProgramTest, ExecMakesAVisualThatTheDaemonOpensInspectsAndStops) {
  gateway.push_chat(canvas_call(Object{{"title", "Flow Map"}, {"format", "canvas"}}));
  gateway.push_chat(answer("The visual is ready."));
  std::string printed;
  ASSERT_EQ(exec("draw the flow", printed), 0) << printed;
  EXPECT_NE(printed.find("The visual is ready."), std::string::npos) << printed;

  // The visual went into the account's library in the Documents folder, initialised by the
  // bundle's norv and previewed once; the run left no preview server behind.
  const fs::path visuals = home.home() / "Documents" / "Velmora" / "Visuals";
  fs::path folder;
  std::error_code ec;
  for (const auto& library : fs::directory_iterator(visuals, ec)) folder = library.path() / "flow-map";
  ASSERT_TRUE(fs::exists(folder / "canvas.json")) << printed;
  auto meta = dovek_formats::json::parse(read_file(folder / "canvas.json"));
  ASSERT_TRUE(meta && meta->find("id"));
  const std::string id = meta->find("id")->as_string();
  EXPECT_EQ(read_file(folder / ".fake-dev-starts"), "start\n");
  EXPECT_TRUE(dovek_testing::wait_until([&] { return processes_in(folder) == 0; }, 10s));
  // The model was told of the new visual.
  auto told = gateway.requests_with("call-1");
  ASSERT_FALSE(told.empty());
  EXPECT_NE(told.back().body.find(R"(\"id\":\")" + id + R"(\")"), std::string::npos) << told.back().body;
  EXPECT_NE(told.back().body.find(R"(\"title\":\"Flow Map\")"), std::string::npos) << told.back().body;

  daemon_testing::FrameDaemon daemon(home, program);
  auto client = daemon.connect();
  ASSERT_TRUE(client.initialize()) << daemon.log();
  v1::Request list;
  list.id = 2;
  list.set_canvas_list_request().library = v1::VisualLibraryQuery{};
  auto listed = client.call(std::move(list));
  ASSERT_TRUE(listed && listed->canvas_list_response()) << daemon.log();
  ASSERT_EQ(listed->canvas_list_response()->visuals.size(), 1u);
  EXPECT_EQ(listed->canvas_list_response()->visuals[0].visual->id, id);

  auto opened = client.call(canvas_request(3, v1::Request::kCanvasOpen, "", id));
  ASSERT_TRUE(opened && opened->canvas_preview())
      << (opened && opened->error() ? opened->error()->message : "") << daemon.log();
  const auto* running = opened->canvas_preview()->running();
  ASSERT_TRUE(running);
  EXPECT_TRUE(dovek_tools::canvas::protocol::valid_bootstrap(running->url)) << running->url;
  EXPECT_EQ(opened->canvas_preview()->library_format, v1::VisualFormat::Canvas);
  EXPECT_EQ(opened->canvas_preview()->canvas->title, "Flow Map");
  EXPECT_EQ(read_file(folder / ".fake-dev-starts"), "start\nstart\n");

  auto inspected = client.call(canvas_request(4, v1::Request::kCanvasState, "", id));
  ASSERT_TRUE(inspected && inspected->canvas_preview() && inspected->canvas_preview()->running());
  EXPECT_EQ(inspected->canvas_preview()->running()->url, running->url);

  auto stopped = client.call(canvas_request(5, v1::Request::kCanvasStop, "", id));
  ASSERT_TRUE(stopped && stopped->canvas_preview()) << daemon.log();
  EXPECT_FALSE(stopped->canvas_preview()->running());
  EXPECT_TRUE(dovek_testing::wait_until([&] { return processes_in(folder) == 0; }, 10s));

  // A turn with the visual selected readies the session's canvas toolchain, then tells the model
  // of the visual.
  gateway.push_chat(answer("Looked at it."));
  auto thread = client.start_thread(work(), 6);
  ASSERT_TRUE(thread) << daemon.log();
  v1::Request turn;
  turn.id = 7;
  turn.set_turn_start_request() =
      v1::TurnStartRequest{.thread_id = thread->thread_id,
                           .input = v1::TurnInput{.id = "1a2b3c4d-0000-4000-8000-000000000002",
                                                  .text = "look at this one",
                                                  .attachments = {},
                                                  .selected_visual_id = id}};
  auto started = client.call(std::move(turn));
  ASSERT_TRUE(started && started->turn_start_response())
      << (started && started->error() ? started->error()->message : "") << daemon.log();
  ASSERT_TRUE(client.notification([](const v1::Notification& n) { return n.turn_completed() != nullptr; }));
  auto looked = gateway.requests_with("look at this one");
  // The session's title is asked for beside the turn, in no fixed order with its request.
  std::erase_if(looked, [](const auto& r) { return r.body.find("Generate a session title") != std::string::npos; });
  ASSERT_FALSE(looked.empty());
  const std::string& body = looked.back().body;
  const std::string attached = R"("filename":"Selected visual.json","file_data":"data:text/plain;base64,)";
  const auto at = body.find(attached);
  ASSERT_NE(at, std::string::npos) << body;
  const auto from = at + attached.size();
  auto described = dovek_formats::base64::decode(body.substr(from, body.find('"', from) - from));
  ASSERT_TRUE(described);
  EXPECT_TRUE(described->starts_with(R"({"id":")" + id + "\"")) << *described;
}

// Where the program has its NORV bundle, a message that calls for the visual workflow readies
// the session's canvas toolchain and runs, the workflow's skill once in the model's request.
TEST_F(CanvasProgramTest, AVisualizeMessageRunsWhereTheBundleIs) {
  gateway.push_chat(answer("Drawing it."));
  daemon_testing::FrameDaemon daemon(home, program);
  auto client = daemon.connect();
  ASSERT_TRUE(client.initialize()) << daemon.log();
  auto thread = client.start_thread(work());
  ASSERT_TRUE(thread) << daemon.log();
  auto started =
      client.start_turn(3, thread->thread_id, "1a2b3c4d-0000-4000-8000-000000000003", "/visualize the build flow");
  ASSERT_TRUE(started && started->turn_start_response())
      << (started && started->error() ? started->error()->message : "") << daemon.log();
  ASSERT_TRUE(client.notification([](const v1::Notification& n) { return n.turn_completed() != nullptr; }))
      << daemon.log();
  // The session's title is asked beside the turn, with the same words: the turn's request is the
  // one that carries the skill.
  auto asked = gateway.requests_with("# Local visual authoring");
  ASSERT_EQ(asked.size(), 1u);
  const std::string& body = asked.front().body;
  EXPECT_NE(body.find("/visualize the build flow"), std::string::npos) << body;
  const auto first = body.find("# Local visual authoring");
  EXPECT_EQ(body.find("# Local visual authoring", first + 1), std::string::npos) << body;
  // The pinned toolchain went into the store on the way.
  EXPECT_FALSE(fs::is_empty(home.state_root() / "toolchains")) << daemon.log();
}

TEST_F(CanvasProgramTest, ARetiringDaemonHandsAChatsOpenPreviewToTheNext) {
  const std::string id = "d0" + std::string(30, 'e');
  const fs::path board = work() / "board";
  fs::create_directories(board);
  std::ofstream(board / "canvas.json") << R"({"version":2,"id":")" << id << R"(","title":"Board","format":"canvas"})";
  gateway.push_chat(canvas_call(Object{{"path", board.string()}}));
  gateway.push_chat(answer("The board is open."));

  std::string session_id;
  {
    daemon_testing::FrameDaemon daemon(home, program);
    auto client = daemon.connect();
    ASSERT_TRUE(client.initialize()) << daemon.log();
    auto thread = client.start_thread(work());
    ASSERT_TRUE(thread) << daemon.log();
    session_id = thread->session_id;
    auto started = client.start_turn(3, thread->thread_id, "1a2b3c4d-0000-4000-8000-000000000001", "show the board");
    ASSERT_TRUE(started && started->turn_start_response()) << daemon.log();
    ASSERT_TRUE(client.notification([](const v1::Notification& n) { return n.turn_completed() != nullptr; }))
        << daemon.log();
    EXPECT_EQ(read_file(board / ".fake-dev-starts"), "start\n");

    // The preview server is no work that keeps the daemon: it retires, and its server was asked
    // to save and stop.
    v1::Request retire;
    retire.id = 4;
    retire.set_server_retire_request();
    auto retired = client.call(std::move(retire));
    ASSERT_TRUE(retired && retired->server_retire_response())
        << (retired && retired->error() ? retired->error()->message : "") << daemon.log();
    EXPECT_TRUE(retired->server_retire_response()->retiring);
    EXPECT_TRUE(daemon.wait_exit(30s)) << daemon.log();
  }
  EXPECT_NE(read_file(board / ".fake-shutdown.log").find("/_velmora/canvas/shutdown"), std::string::npos);
  EXPECT_EQ(processes_in(board), 0u);
  const fs::path handoff = home.state_root() / "app-server" / "canvas-handoff.json";
  EXPECT_NE(read_file(handoff).find(id), std::string::npos);

  // The next daemon's Inspect of the resumed chat's canvas starts its preview again.
  daemon_testing::FrameDaemon next(home, program);
  auto client = next.connect();
  ASSERT_TRUE(client.initialize()) << next.log();
  v1::Request resume;
  resume.id = 2;
  resume.set_thread_resume_request().session_id = session_id;
  auto resumed = client.call(std::move(resume));
  ASSERT_TRUE(resumed && resumed->thread_info()) << next.log();
  auto inspected = client.call(canvas_request(3, v1::Request::kCanvasState, resumed->thread_info()->thread_id, id));
  ASSERT_TRUE(inspected && inspected->canvas_preview())
      << (inspected && inspected->error() ? inspected->error()->message : "") << next.log();
  ASSERT_TRUE(inspected->canvas_preview()->running());
  EXPECT_TRUE(dovek_tools::canvas::protocol::valid_bootstrap(inspected->canvas_preview()->running()->url));
  EXPECT_FALSE(inspected->canvas_preview()->library_format);
  EXPECT_EQ(read_file(board / ".fake-dev-starts"), "start\nstart\n");
  EXPECT_FALSE(fs::exists(handoff));
}

}  // namespace
}  // namespace velmora::cmd::app_server
