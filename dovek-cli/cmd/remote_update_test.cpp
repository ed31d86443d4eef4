// `velmora update --host` of the real program against a stand-in for the relay's HostService in
// gRPC-Web on 127.0.0.1, whose machine answers the update request it is sent.

#include "dovek-cli/cmd/remote_update.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "dovek-protocol/v1/dovek.pb.h"
#include "formats/protobuf.h"
#include "hosts-protocol/v1/hosts.pb.h"
#include "testing/http_server.h"
#include "testing/signed_in.h"
#include "testing/temp_home.h"

namespace velmora::cmd {
namespace {

namespace hv1 = dovek_hosts_protocol::v1;
namespace pv1 = dovek_protocol::v1;
namespace pb = dovek_formats::protobuf;
using dovek_testing::HttpRequest;
using dovek_testing::HttpResponse;

constexpr const char* kService = "/velmora.hosts.v1.HostService/";

// Prefixes a message with the five-byte gRPC-Web header: one flag byte, then the length in four
// bytes, most significant first. A 300-byte message gets the length bytes 00 00 01 2C.
std::string frame(std::string_view message, uint8_t flag = 0) {
  std::string out(5, '\0');
  out[0] = static_cast<char>(flag);
  const auto n = static_cast<uint32_t>(message.size());
  // The shifts are 24, 16, 8 and 0, which gives big-endian order on any host.
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>(n >> (24 - 8 * i));
  return out + std::string(message);
}
// A complete successful reply: the message frame, then a trailer frame, marked by flag 0x80, that
// carries status 0.
HttpResponse unary(std::string message) {
  return HttpResponse::streamed({{frame(message)}, {frame("grpc-status:0\r\n", 0x80)}}, "application/grpc-web");
}

hv1::Host machine(const char* id, const char* name, bool online) {
  hv1::Host h;
  h.host_id = id;
  h.name = name;
  h.online = online;
  return h;
}

struct Ran {
  int status;
  std::string out;
  std::string err;
};

// Fixture that runs the built program as a child process against a local server. Setup gives the
// temporary home a login and a config pointing at that server; a test then sets the machine's
// answer, runs the command and compares its status, its output and the requests the server
// recorded.
class RemoteUpdateTest : public dovek_testing::TempHomeTest {
 protected:
  void SetUp() override {
    dovek_testing::write_login(state_root());
    std::ofstream(state_root() / "config.toml")
        << "[development]\nmanaged_agents_url = \"" << relay.base_url() << "\"\n";
    relay.on("POST", std::string(kService) + "ListHosts", [](const HttpRequest&) {
      hv1::ListHostsResponse list;
      // Both hosts share a name but only the second is online, so "Studio" resolves to host-2 and
      // "host-1" names an offline machine.
      list.hosts = {machine("host-1", "Studio", false), machine("host-2", "Studio", true)};
      return unary(pb::encode(list));
    });
    // Send is acknowledged with an empty message; the machine's actual answer travels on the
    // Attach stream.
    relay.on("POST", std::string(kService) + "Send", [](const HttpRequest&) { return unary(""); });
    relay.on("POST", std::string(kService) + "Close", [](const HttpRequest&) { return unary(""); });
  }

  // What the machine answers to the request it is sent on the next attach. The server's thread
  // runs the handler: it gets its own copy of `reply` through the server's routes, which a later
  // call replaces under the server's lock.
  void machine_answers(std::function<void(pv1::Response&)> reply) {
    relay.on("POST", std::string(kService) + "Attach", [reply = std::move(reply)](const HttpRequest&) {
      // The stream opens with an "opened" message, and the answer follows as a second one. The
      // answer is encoded twice: the ServerFrame becomes bytes inside an AttachResponse, which is
      // then encoded itself.
      hv1::AttachResponse opened;
      opened.set_opened();
      pv1::ServerFrame answer;
      auto& response = answer.set_response();
      // Fixed at 1, so a run is expected to match its update request to this id.
      response.id = 1;
      reply(response);
      hv1::AttachResponse sent;
      auto& f = sent.set_frame();
      f.seq = 1;
      f.frame = pb::encode(answer);
      return HttpResponse::streamed({{frame(pb::encode(opened))}, {frame(pb::encode(sent))}}, "application/grpc-web");
    });
  }

  // Starts the program through the shell with an emptied environment, so settings of the person
  // running the tests can't leak in. The args stay unquoted so that the shell splits them into
  // words; the paths are in single quotes and must not contain one.
  Ran velmora(const std::string& args) const {
    dovek_testing::TempDir dir;
    std::string cmd = "env -i PATH=/usr/bin:/bin HOME='" + home().string() + "' '" + VELMORA_BINARY + "' update " +
                      args + " >'" + (dir.path() / "out").string() + "' 2>'" + (dir.path() / "err").string() +
                      "' </dev/null";
    int raw = std::system(cmd.c_str());
    // Both files are read while building the return value, before the temporary directory is
    // destroyed. WEXITSTATUS extracts the exit code from the raw wait status.
    return {WEXITSTATUS(raw), dovek_testing::read_file(dir.path() / "out"),
            dovek_testing::read_file(dir.path() / "err")};
  }

  // The start flags of the update requests the machine was sent, and to which machine.
  std::vector<std::string> requests() const {
    // Built from the server's log, which covers the whole test and not just the latest run.
    // Callers therefore compare sizes before and after.
    std::vector<std::string> out;
    for (const auto& r : relay.requests()) {
      if (r.path != std::string(kService) + "Send") continue;
      // Skips the five header bytes, then unwraps two layers: the SendRequest, and the ClientFrame
      // encoded inside it.
      auto send = pb::decode<hv1::SendRequest>(std::string_view(r.body).substr(5));
      auto client = pb::decode<pv1::ClientFrame>(send->frame);
      const auto* update = client->request()->daemon_update_request();
      out.push_back(send->host_id + (update->start ? " start" : " status"));
    }
    return out;
  }

  dovek_testing::HttpServer relay;
};

// Builds the device's reply. Without a state the operation stays unset, as for a device that has
// no update to report; the message is then ignored.
pv1::DaemonUpdateResponse answer(std::optional<int32_t> state, std::string message = "") {
  pv1::DaemonUpdateResponse r;
  r.running_version = "0.1.116";
  if (state) {
    r.operation.emplace();
    r.operation->id = "op-1";
    // The cast lets a test send numbers the enum doesn't name, such as 9.
    r.operation->state = static_cast<pv1::DaemonUpdateState>(*state);
    r.operation->message = std::move(message);
  }
  return r;
}

TEST_F(RemoteUpdateTest, ReportsWhatTheOnlineMachineOfThatNameSays) {
  struct Case {
    const char* args;
    std::optional<int32_t> state;
    int status;
    const char* out;
    const char* err;
    const char* sent;
  };
  // States 1, 2 and 3 stand for running, succeeded and failed, as the expected outputs show. A
  // failed update exits 1 with nothing on stderr, because the device's message already went to
  // stdout.
  const Case cases[] = {
      {"--host Studio", 1, 0,
       "Studio runs Velmora 0.1.116.\nUpdating to 0.1.117\nThe update continues if you disconnect. Check it with "
       "velmora update --host host-2 --status.\n",
       "", "host-2 start"},
      {"--host host-2 --status", 2, 0, "Studio runs Velmora 0.1.116.\nUpdating to 0.1.117\n", "", "host-2 status"},
      {"--host Studio", 3, 1, "Studio runs Velmora 0.1.116.\nUpdating to 0.1.117\n", "", "host-2 start"},
      {"--host Studio", 9, 1, "Studio runs Velmora 0.1.116.\nUpdating to 0.1.117\n",
       "error: The device sent an unknown update state\n", "host-2 start"},
      {"--host Studio --status", std::nullopt, 0,
       "Studio runs Velmora 0.1.116.\nNo remote update has been started on this device.\n", "", "host-2 status"},
      {"--host Studio", std::nullopt, 1, "Studio runs Velmora 0.1.116.\n",
       "error: The device did not return an update operation. Check its update status before retrying.\n",
       "host-2 start"},
      // An id picks its machine, which must be online.
      {"--host host-1", 2, 1, "", "error: Studio is offline\n", nullptr},
      {"--host studio", std::nullopt, 1, "", "error: No machine named studio. Yours: Studio, Studio\n", nullptr},
  };
  for (const auto& c : cases) {
    machine_answers(
        [state = c.state](pv1::Response& r) { r.set_daemon_update_response() = answer(state, "Updating to 0.1.117"); });
    // Taken before the run because earlier cases have left their requests in the log.
    const size_t before = requests().size();
    Ran r = velmora(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
    const auto sent = requests();
    if (c.sent) {
      // Exactly one more request is allowed, so a run that sent its update twice would fail here.
      ASSERT_EQ(sent.size(), before + 1) << c.args;
      EXPECT_EQ(sent.back(), c.sent) << c.args;
    } else {
      // When the machine can't be resolved, no request may reach any device.
      EXPECT_EQ(sent.size(), before) << c.args;
    }
  }
}

// The device's name, version and message come from the relay: shown, they drive no terminal and
// each stays on its line.
TEST_F(RemoteUpdateTest, WhatTheDeviceSaysDrivesNoTerminal) {
  // Replaces the host list from SetUp with a single machine whose name holds an escape sequence.
  relay.on("POST", std::string(kService) + "ListHosts", [](const HttpRequest&) {
    hv1::ListHostsResponse list;
    // The literal is split after \x07 because a hex escape takes every hex digit that follows:
    // joined to "dio", it would swallow the "d".
    list.hosts = {machine("host-2",
                          "Stu\x1b]0;owned\x07"
                          "dio",
                          true)};
    return unary(pb::encode(list));
  });
  machine_answers([](pv1::Response& r) {
    auto a = answer(1, "Updating\x1b[2J to\n0.1.117");
    a.running_version = "0.1.116\x1b[31m";
    r.set_daemon_update_response() = a;
  });
  // Selected by id, which keeps the control characters out of the shell command.
  Ran r = velmora("--host host-2");
  EXPECT_EQ(r.status, 0) << r.err;
  // The doubled backslashes expect visible escapes: the line feed in the message shows up as a
  // backslash and an "n", so the message stays on one row.
  EXPECT_EQ(r.out,
            "Stu\\x1b]0;owned\\x07dio runs Velmora 0.1.116\\x1b[31m.\nUpdating\\x1b[2J to\\n0.1.117\n"
            "The update continues if you disconnect. Check it with velmora update --host host-2 --status.\n");
}

TEST_F(RemoteUpdateTest, TheRelaysAndTheMachinesRefusalsPassThrough) {
  // The machine answers with an error in place of an update response.
  machine_answers([](pv1::Response& r) {
    auto& e = r.set_error();
    e.code = pv1::ErrorCode::InvalidRequest;
    e.message = "unknown method";
  });
  Ran old = velmora("--host Studio");
  EXPECT_EQ(old.status, 1);
  // Stdout stays empty because the line with the running version is printed only after a
  // successful answer.
  EXPECT_EQ(old.out, "");
  // The device's "unknown method" is expected to surface as advice to the user, not in its own
  // words.
  EXPECT_EQ(old.err, "error: Update Velmora once on this device to enable remote updates.\n");

  relay.on("POST", std::string(kService) + "ListHosts",
           [](const HttpRequest&) { return HttpResponse::text(503, "unavailable"); });
  Ran unlisted = velmora("--host Studio");
  EXPECT_EQ(unlisted.status, 1);
  EXPECT_TRUE(unlisted.err.starts_with("error: Could not list your devices: ")) << unlisted.err;

  // Overwrites the config with an unclosed array. Loading it fails before the program contacts the
  // relay.
  std::ofstream(state_root() / "config.toml") << "default_model = [\n";
  Ran broken = velmora("--host Studio");
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(broken.err.starts_with("error: ")) << broken.err;
  // Only Send calls are counted. The second run stopped at the failed listing and the third at the
  // config, which leaves the one from the first run.
  EXPECT_EQ(requests().size(), 1u) << "only the first run reached the machine";
}

}  // namespace
}  // namespace velmora::cmd
