/*
 * Checks that run_external_turn fails with readable text when its first request goes wrong. Each
 * case joins a SessionClient to a fake server through a pair of frame ends: the run is spawned,
 * the test takes its initialize request, spoils the answer, then waits for the result. The run
 * never gets past initialize, so the inputs need no paths, config or session.
 */
#include "dovek-cli/cmd/external_exec.h"

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-client/client_testing.h"
#include "execution-contracts/cancel.h"

namespace velmora::cmd::external_exec {
namespace {

namespace v1 = dovek_protocol::v1;
using dovek_client::client_testing::FakeServer;

// A request of the run that the server does not answer as asked ends the run with the client's
// error as people read it: its display text, never an empty message.
TEST(ExternalExecRequests, AFailedRequestEndsTheRunWithTheClientsText) {
  struct Case {
    const char* name;
    std::function<void(FakeServer&, uint64_t)> answer;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"connection closed", [](FakeServer& s, uint64_t) { s.hang_up(); }, "The connection to the Dovek server closed"},
      {"unreadable frame",
       [](FakeServer& s, uint64_t) { (void)s.send(dovek_client::transport::Incoming(std::string("\xff\xff\xff", 3))); },
       "The Dovek server sent a message this client cannot read"},
      {"server error",
       [](FakeServer& s, uint64_t id) {
         v1::ServerFrame f;
         auto& r = f.set_response();
         // The id taken from the request is copied into the reply so that it answers that request.
         r.id = id;
         r.set_error() = v1::Error{v1::ErrorCode::InvalidRequest, "initialize first"};
         (void)s.send(f);
       },
       "initialize first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runtime, connection and server are built anew for each case, since a hang-up or a broken
    // frame would spoil the next one.
    dovek_async::Runtime rt(2, 1);
    auto [frames, peer] = dovek_client::transport::Frames::pair(rt.executor());
    auto started = dovek_client::SessionClient::create(rt.executor(), std::move(frames));
    FakeServer server(rt, std::move(peer));
    Inputs in;
    in.prompt = "hello";
    dovek_execution_contracts::cancel::CancelToken cancel;
    std::atomic<int> ended_by{0};
    auto run = dovek_async::spawn(rt.executor(),
                                  run_external_turn(in, started.client, started.notifications, cancel, ended_by));
    // Taking the request first makes sure the failure meets a call that was already sent.
    auto init = server.take();
    ASSERT_TRUE(init && init->request() && init->request()->initialize_request());
    c.answer(server, init->request()->id);
    auto result = run.wait();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.text);
  }
}

}  // namespace
}  // namespace velmora::cmd::external_exec
