/*
 * Drives AttachmentBatch and cancel_import through a real SessionClient whose peer is a FakeServer
 * on the other end of a frame pair. The tests follow two things at once: which frames reach the
 * server, and whether the client's single attachment slot is held or free. An armed batch owns the
 * slot's permit until it is accepted or dropped; a drop on the runtime sends a cancel, which keeps
 * the permit until the server answers. A cancel that is not confirmed ends the connection, so the
 * last batch test also watches other requests and the notifications.
 */
#include "dovek-client/attachments.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-client/client_testing.h"

namespace dovek_client::attachments {
namespace {

namespace v1 = dovek_protocol::v1;
using client_testing::settle;
using client_testing::wait_for;

// Batches and direct cancels both use this id, so a test can match it against the input_id the
// server receives.
constexpr const char* kInput = "6f1c2a34-5b6d-4e7f-8091-a2b3c4d5e6f7";

// Client and server are optional because both are built in the constructor body, from the two
// halves of one pair. Each test declares its Runtime before this object, so the runtime is
// destroyed after it.
struct Connected {
  explicit Connected(dovek_async::Runtime& rt) {
    auto [frames, peer] = transport::Frames::pair(rt.executor());
    auto started = SessionClient::create(rt.executor(), std::move(frames));
    client.emplace(std::move(started.client));
    notifications = std::move(started.notifications);
    server.emplace(rt, std::move(peer));
  }
  // Takes the permit without waiting and dereferences the result unchecked, so the slot must be
  // free at the call.
  Semaphore::Permit slot(dovek_async::Runtime&) { return *client->inner()->attachment_slot->try_acquire(); }
  // The next import's wait for the slot; it lets go at once when it gets it.
  dovek_async::TaskHandle<void> next_import(dovek_async::Runtime& rt) {
    // The slot is a parameter, not a capture: the coroutine keeps its parameters, while the lambda
    // object is gone once next_import returns.
    auto wait = [](std::shared_ptr<Semaphore> slot) -> dovek_async::Async<void> {
      auto op = slot->acquire();
      (void)co_await std::move(op);
    };
    return dovek_async::spawn(rt.executor(), wait(client->inner()->attachment_slot));
  }
  // The permit and the armed flag go together: without attachments the batch holds nothing and has
  // nothing to cancel.
  AttachmentBatch batch(dovek_async::Runtime& rt, bool with_attachments = true) {
    std::optional<Semaphore::Permit> held;
    if (with_attachments) held = slot(rt);
    return AttachmentBatch(std::move(held), *client, kInput, {"import-0", "import-1"},
                           /*armed=*/with_attachments);
  }
  std::optional<SessionClient> client;
  Notifications notifications;
  std::optional<client_testing::FakeServer> server;
};

// The semaphore is created with one permit, so a count of 1 means nobody holds the slot and 0
// means somebody does.
bool slot_free(Connected& c) { return c.client->inner()->attachment_slot->available() == 1; }

TEST(AttachmentBatch, AcceptingFreesTheSlotForTheNextImportAndSendsNothing) {
  dovek_async::Runtime rt(2, 1);
  Connected c(rt);
  auto batch = c.batch(rt);
  auto next = c.next_import(rt);
  // Gives the spawned wait time to run; without it, "not finished" could merely mean "not
  // started".
  settle();
  EXPECT_FALSE(next.is_finished());
  batch.accepted();
  next.wait();
  // A second accept must change nothing, even though the slot has since passed through the next
  // import.
  batch.accepted();
  settle();
  EXPECT_FALSE(c.server->take_ready().has_value());
}

TEST(AttachmentBatch, ABatchWithoutAttachmentsSendsNothingWhenDropped) {
  dovek_async::Runtime rt(2, 1);
  Connected c(rt);
  { auto batch = c.batch(rt, /*with_attachments=*/false); }
  settle();
  EXPECT_FALSE(c.server->take_ready().has_value());
  EXPECT_TRUE(slot_free(c));
}

TEST(AttachmentBatch, ADroppedBatchCancelsOnceAndHoldsTheSlotUntilTheServerConfirms) {
  dovek_async::Runtime rt(2, 1);
  Connected c(rt);
  // The lambda runs on the runtime, so the batch is dropped where a cancel can still be sent.
  rt.block_on([&] { auto batch = c.batch(rt); });
  auto f = c.server->take();
  ASSERT_TRUE(f && f->request());
  const auto* cancel = f->request()->attachment_import_cancel_request();
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->input_id, kInput);
  // The batch carries two import ids, yet one request naming only the input covers both.
  EXPECT_FALSE(cancel->import_id.has_value());
  settle();
  // The batch itself is gone by now; the permit lives on with the cancel that waits for its
  // answer.
  EXPECT_FALSE(slot_free(c));
  EXPECT_FALSE(c.server->take_ready().has_value());
  ASSERT_TRUE(c.server->accept(f->request()->id, /*accepted=*/true));
  // The next import gets the slot; the connection stays open.
  c.next_import(rt).wait();
  // An ordinary request still gets its reply, which shows that a confirmed cancel leaves the
  // connection usable.
  auto later = dovek_async::spawn(rt.executor(), c.client->request(v1::Request{}));
  auto g = c.server->take();
  ASSERT_TRUE(g && g->request());
  ASSERT_TRUE(c.server->accept(g->request()->id));
  EXPECT_TRUE(later.wait().has_value());
}

// Off every loop no cancel can be sent: the imports stay on the server and the next import goes
// ahead at once.
TEST(AttachmentBatch, ABatchDroppedOutsideTheRuntimeSendsNothingAndFreesTheSlot) {
  dovek_async::Runtime rt(2, 1);
  Connected c(rt);
  {
    auto batch = c.batch(rt);
    EXPECT_FALSE(slot_free(c));
    // The closure takes the batch along, so it is dropped away from the runtime's loops. The join
    // makes sure this has happened before the slot is checked.
    std::thread([b = std::move(batch)] {}).join();
  }
  EXPECT_TRUE(slot_free(c));
  c.next_import(rt).wait();
  settle();
  EXPECT_FALSE(c.server->take_ready().has_value());
  // The connection is still open.
  auto later = dovek_async::spawn(rt.executor(), c.client->request(v1::Request{}));
  auto g = c.server->take();
  ASSERT_TRUE(g && g->request());
  // Frames are taken in order, so a cancel sent earlier would turn up here in place of the later
  // request.
  EXPECT_EQ(g->request()->attachment_import_cancel_request(), nullptr);
  ASSERT_TRUE(c.server->accept(g->request()->id));
  EXPECT_TRUE(later.wait().has_value());
}

TEST(AttachmentBatch, AMovedBatchCancelsOnceWhenBothAreDropped) {
  dovek_async::Runtime rt(2, 1);
  Connected c(rt);
  {
    auto batch = c.batch(rt);
    // `moved` is destroyed on the runtime as the lambda returns, while `batch` lives on to the end
    // of the outer scope.
    rt.block_on([&] { AttachmentBatch moved(std::move(batch)); });
    // The moved-into batch cancelled; the source is disarmed and sends nothing.
    auto f = c.server->take();
    ASSERT_TRUE(f && f->request() && f->request()->attachment_import_cancel_request());
    EXPECT_EQ(f->request()->attachment_import_cancel_request()->input_id, kInput);
    ASSERT_TRUE(c.server->accept(f->request()->id, /*accepted=*/true));
    // `batch` is still alive here, so the slot coming free shows that the moved-from source kept
    // no permit.
    c.next_import(rt).wait();
  }
  settle();
  EXPECT_FALSE(c.server->take_ready().has_value());
}

TEST(AttachmentBatch, AcceptingTheMovedBatchLeavesNothingToCancel) {
  dovek_async::Runtime rt(2, 1);
  Connected c(rt);
  {
    auto batch = c.batch(rt);
    AttachmentBatch moved(std::move(batch));
    EXPECT_EQ(moved.input_id(), kInput);
    EXPECT_EQ(moved.import_ids().size(), 2u);
    moved.accepted();
  }
  settle();
  EXPECT_FALSE(c.server->take_ready().has_value());
  EXPECT_TRUE(slot_free(c));
}

TEST(AttachmentBatch, AnUnconfirmedCancelEndsTheConnection) {
  // The answered cases get 30 seconds so that the answer decides them and not the limit; only the
  // silent server runs into its 300 ms.
  struct Case {
    const char* name;
    std::function<void(client_testing::FakeServer&, uint64_t id)> answer;
    std::chrono::milliseconds limit;
  } cases[] = {
      {"accepted false", [](client_testing::FakeServer& s, uint64_t id) { s.accept(id, false); },
       std::chrono::seconds(30)},
      {"an error",
       [](client_testing::FakeServer& s, uint64_t id) {
         v1::ServerFrame f;
         auto& r = f.set_response();
         r.id = id;
         r.set_error().message = "no such import";
         s.send(f);
       },
       std::chrono::seconds(30)},
      {"another result",
       [](client_testing::FakeServer& s, uint64_t id) {
         v1::ServerFrame f;
         auto& r = f.set_response();
         r.id = id;
         // A well-formed result of the wrong kind: SessionClient::request hands it over as a
         // success, so cancel_import has to notice the mismatch itself.
         r.set_turn_start_response();
         s.send(f);
       },
       std::chrono::seconds(30)},
      {"no answer in time", [](client_testing::FakeServer&, uint64_t) {}, std::chrono::milliseconds(300)},
  };
  for (const auto& k : cases) {
    dovek_async::Runtime rt(2, 1);
    Connected c(rt);
    // A request already waiting fails with the connection.
    auto waiting = dovek_async::spawn(rt.executor(), c.client->request(v1::Request{}));
    // Taking this frame first proves that the request is in flight, and leaves the cancel as the
    // next frame to take.
    ASSERT_TRUE(c.server->take()) << k.name;
    auto cancel = dovek_async::spawn(rt.executor(), cancel_import(kInput, *c.client, c.slot(rt), k.limit));
    auto f = c.server->take();
    ASSERT_TRUE(f && f->request() && f->request()->attachment_import_cancel_request()) << k.name;
    k.answer(*c.server, f->request()->id);
    cancel.wait();
    auto r = waiting.wait();
    ASSERT_FALSE(r.has_value()) << k.name;
    EXPECT_EQ(r.error(), ClientError::closed()) << k.name;
    // The slot must come back after a failed cancel too, or an import waiting for it would hang on
    // a dead connection.
    EXPECT_TRUE(slot_free(c)) << k.name;
    EXPECT_FALSE(wait_for(rt, c.notifications.next()).has_value()) << k.name;
    // Begun after the end, this request finds the recorded error instead of the map and fails
    // without being registered.
    auto later = wait_for(rt, c.client->request(v1::Request{}));
    ASSERT_FALSE(later.has_value()) << k.name;
    EXPECT_EQ(later.error(), ClientError::closed()) << k.name;
  }
}

TEST(Refusal, IsAServerErrorWithTheRefusedCode) {
  auto e = refusal("A message can carry at most 10 attachments");
  EXPECT_EQ(e.kind(), ClientError::Kind::Server);
  EXPECT_EQ(e.code(), 8);
  // The text comes back exactly as passed in, with no prefix for the kind or code.
  EXPECT_EQ(e.to_string(), "A message can carry at most 10 attachments");
}

}  // namespace
}  // namespace dovek_client::attachments
