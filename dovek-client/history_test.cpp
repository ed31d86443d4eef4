/*
 * Plays the server's side of a history read: scripted pages go out as replies, and the tests check
 * both the items that read_all returns and the record and offset of each request it sent. The
 * helpers build items and replies, and serve runs one whole exchange. The last test talks to the
 * fake server directly, because serve can answer only with history pages.
 */
#include "dovek-client/history.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "dovek-client/client_testing.h"
#include "formats/protobuf.h"
#include "testing/wait_until.h"

namespace dovek_client::history {
namespace {

namespace v1 = dovek_protocol::v1;
using Items = std::vector<v1::HistoryItem>;

// Items made here differ only in their turn id, which is what the tests compare.
v1::HistoryItem item(std::string turn) {
  v1::HistoryItem i;
  i.turn_id = std::move(turn);
  i.set_user_message();
  return i;
}

std::string encoded(const v1::HistoryItem& i) { return dovek_formats::protobuf::encode(i); }

// One scripted reply. Without `content` the reply carries no page at all, and `total` and
// `next_offset` are then ignored.
struct Page {
  uint64_t record = 0;
  std::optional<std::string> content{};  // a page with this piece
  uint64_t total = 0;
  std::optional<uint64_t> next_offset{};
  std::optional<uint64_t> next_record{};
  std::vector<std::string> following{};  // turn ids
};

// The reply takes the id of the request it answers, so the script itself need not know any ids.
v1::ServerFrame answer(uint64_t id, const Page& p) {
  v1::ServerFrame f;
  auto& r = f.set_response();
  r.id = id;
  auto& h = r.set_history_read_response();
  h.record = p.record;
  if (p.content) {
    auto& page = h.page.emplace();
    page.content = *p.content;
    page.total_bytes = p.total;
    page.next_offset = p.next_offset;
  }
  h.next_record = p.next_record;
  for (const auto& t : p.following) h.following.push_back(item(t));
  return f;
}

struct Run {
  std::expected<Items, ClientError> result;
  // (record, offset) of each request.
  std::vector<std::pair<std::optional<uint64_t>, uint64_t>> requests;
};

// Serves `pages` in order, one per request, and returns what read_all made of them.
Run serve(const std::vector<Page>& pages) {
  // The client and the fake server hold the two ends of one pair. read_all runs as a task of its
  // own, which leaves this thread free to act as the server.
  dovek_async::Runtime rt(2, 1);
  auto [frames, peer] = transport::Frames::pair(rt.executor());
  auto started = SessionClient::create(rt.executor(), std::move(frames));
  client_testing::FakeServer server(rt, std::move(peer));
  auto task = dovek_async::spawn(rt.executor(), read_all(started.client, "thread-9"));
  // This error only fills the place until the task's own result replaces it below.
  Run run{.result = std::unexpected(ClientError::closed()), .requests = {}};
  std::optional<v1::ClientFrame> next = server.take();
  for (size_t i = 0; next; ++i) {
    if (!next->request() || !next->request()->history_read_request()) {
      ADD_FAILURE() << "expected a history request";
      break;
    }
    const auto& h = *next->request()->history_read_request();
    EXPECT_EQ(h.thread_id, "thread-9");
    run.requests.emplace_back(h.record, h.offset);
    // read_all asked for more than the script holds. Hanging up ends its wait for a reply, so that
    // waiting for the task below can return.
    if (i >= pages.size()) {
      ADD_FAILURE() << "a request after the last page";
      server.hang_up();
      break;
    }
    if (!server.send(answer(next->request()->id, pages[i]))) break;
    // The reader either asks again or is done.
    next.reset();
    (void)dovek_testing::wait_until(
        [&] {
          // Both outcomes are polled because a finished reader sends no further request: `next`
          // then stays empty and ends the loop, while a new request goes round again with the next
          // page.
          next = server.take_ready();
          return next || task.is_finished();
        },
        std::chrono::seconds(30), std::chrono::milliseconds(1));
  }
  run.result = task.wait();
  return run;
}

std::vector<std::string> turns(const Items& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.turn_id);
  return out;
}

// Without a next record the first reply is also the last, so a single request is expected, naming
// no record and starting at offset 0.
TEST(HistoryRead, OneReplyHoldsTheWholeHistory) {
  auto r = serve({Page{.record = 0, .following = {"t1", "t2"}}});
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(turns(*r.result), (std::vector<std::string>{"t1", "t2"}));
  ASSERT_EQ(r.requests.size(), 1u);
  EXPECT_EQ(r.requests[0], (std::pair<std::optional<uint64_t>, uint64_t>{std::nullopt, 0}));
  // A reply with no page, no following items and no next record is a valid empty history, not an
  // error.
  auto empty = serve({Page{.record = 3}});
  ASSERT_TRUE(empty.result.has_value());
  EXPECT_TRUE(empty.result->empty());
}

TEST(HistoryRead, AnItemSplitOverThreePagesIsDecodedOnceBeforeWhatFollows) {
  // The turn id alone takes 30 bytes, so the encoding is longer than that and the cuts at 10 and
  // 20 leave three pieces with bytes in each.
  const std::string big = encoded(item(std::string(30, 'b')));
  const uint64_t n = big.size();
  const std::string a = big.substr(0, 10), b = big.substr(10, 10), c = big.substr(20);
  auto r = serve({
      Page{.record = 0, .next_record = 4, .following = {"t0"}},
      Page{.record = 4, .content = a, .total = n, .next_offset = 10},
      Page{.record = 4, .content = b, .total = n, .next_offset = 20},
      Page{.record = 4, .content = c, .total = n, .next_record = 9, .following = {"t5"}},
      Page{.record = 9, .following = {"t9"}},
  });
  ASSERT_TRUE(r.result.has_value()) << r.result.error().to_string();
  EXPECT_EQ(turns(*r.result), (std::vector<std::string>{"t0", std::string(30, 'b'), "t5", "t9"}));
  using Req = std::pair<std::optional<uint64_t>, uint64_t>;
  // The record stays 4 while the offset moves through 0, 10 and 20. Once the item is complete the
  // offset starts again at 0 for record 9.
  EXPECT_EQ(r.requests, (std::vector<Req>{{std::nullopt, 0}, {4, 0}, {4, 10}, {4, 20}, {9, 0}}));
}

// In each case the last page is the one to be refused, and any page before it is valid. Since
// serve reports a request after the last page as a failure, the cases also show that the reading
// stops right there.
TEST(HistoryRead, PagingViolationsAreUnreadable) {
  const std::string big = encoded(item(std::string(30, 'b')));
  const uint64_t n = big.size();
  struct Case {
    const char* what;
    std::vector<Page> pages;
  } cases[] = {
      {"a second piece with another total",
       {Page{.record = 1, .content = big.substr(0, 10), .total = n, .next_offset = 10},
        Page{.record = 1, .content = big.substr(10), .total = n + 1}}},
      {"a piece past the total", {Page{.record = 1, .content = big, .total = n - 1}}},
      {"a next offset that skips bytes",
       {Page{.record = 1, .content = big.substr(0, 10), .total = n, .next_offset = 11}}},
      {"a next offset that repeats bytes",
       {Page{.record = 1, .content = big.substr(0, 10), .total = n, .next_offset = 9}}},
      {"a next offset equal to the total",
       {Page{.record = 1, .content = big.substr(0, 10), .total = 10, .next_offset = 10}}},
      {"a partial piece with following items",
       {Page{.record = 1, .content = big.substr(0, 10), .total = n, .next_offset = 10, .following = {"x"}}}},
      {"a last piece short of the total", {Page{.record = 1, .content = big.substr(0, 10), .total = n}}},
      {"a next record not after the record", {Page{.record = 5, .next_record = 5}}},
      {"no page while an item is half assembled",
       {Page{.record = 1, .content = big.substr(0, 10), .total = n, .next_offset = 10}, Page{.record = 1}}},
      {"a reply for another record", {Page{.record = 1, .next_record = 2}, Page{.record = 3}}},
      {"an item that does not decode", {Page{.record = 1, .content = "\xff\xff", .total = 2}}},
  };
  for (const auto& c : cases) {
    auto r = serve(c.pages);
    // An assertion that leaves the test, because error() may be called only when the result holds
    // no value.
    ASSERT_FALSE(r.result.has_value()) << c.what;
    EXPECT_EQ(r.result.error(), ClientError::unreadable()) << c.what;
  }
}

// Both readings use the same client, one after the other, so this also shows that an unreadable
// reply ends only its own reading and the client can still send requests.
TEST(HistoryRead, AnotherKindOfReplyOrARequestErrorEndsTheReading) {
  dovek_async::Runtime rt(2, 1);
  auto [frames, peer] = transport::Frames::pair(rt.executor());
  auto started = SessionClient::create(rt.executor(), std::move(frames));
  client_testing::FakeServer server(rt, std::move(peer));
  auto wrong = dovek_async::spawn(rt.executor(), read_all(started.client, "t"));
  auto f = server.take();
  // This answers the request with a response that is not a history reply, which read_all refuses
  // before it looks at any paging.
  ASSERT_TRUE(server.accept(f->request()->id));
  EXPECT_EQ(wrong.wait().error(), ClientError::unreadable());
  auto failed = dovek_async::spawn(rt.executor(), read_all(started.client, "t"));
  f = server.take();
  v1::ServerFrame e;
  e.set_response().id = f->request()->id;
  e.response()->set_error().message = "no such session";
  // The message must come out as the server sent it, not turned into the unreadable error.
  ASSERT_TRUE(server.send(e));
  EXPECT_EQ(failed.wait().error().to_string(), "no such session");
}

}  // namespace
}  // namespace dovek_client::history
