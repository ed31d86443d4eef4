/*
 * Runs resolve_machine over a table of queries and checks either the id it picks or the exact
 * error text it returns. Each case carries its own host list, so lists with rival names and an
 * empty list go through the same loop. A null id in a case sends the loop to the error branch.
 */
#include "dovek-cli/cmd/remote.h"

#include <gtest/gtest.h>

namespace velmora::cmd::remote {
namespace {

using dovek_hosts_protocol::v1::Host;

Host machine(const char* id, const char* name, bool online) {
  Host h;
  h.host_id = id;
  h.name = name;
  h.online = online;
  return h;
}

TEST(ResolveMachine, PicksByIdThenByOnlineName) {
  // The third host is named "h1", which is also the first host's id, so the query "h1" has two
  // candidates.
  const std::vector<Host> machines = {machine("h1", "studio", false), machine("h2", "studio", true),
                                      machine("h3", "h1", true), machine("h4", "laptop", false)};
  struct Case {
    std::vector<Host> machines;
    const char* query;
    const char* id;     // the chosen machine, or nullptr
    const char* error;  // otherwise
  };
  const Case cases[] = {
      {machines, "studio", "h2", nullptr},
      // An id wins over another machine's name, also when that machine is offline.
      {machines, "h1", nullptr, "studio is offline"},
      {machines, "h3", "h3", nullptr},
      {machines, "Studio", nullptr, "No machine named Studio. Yours: studio, studio, h1, laptop"},
      {machines, "laptop", nullptr, "laptop is offline"},
      {{machine("a", "studio", true), machine("b", "studio", true), machine("c", "studio", false)},
       "studio",
       nullptr,
       "Several machines named studio are online; use one's id: a, b"},
      {{}, "studio", nullptr, "No machine named studio. Yours: "},
  };
  for (const auto& c : cases) {
    auto got = resolve_machine(c.machines, c.query);
    if (c.id) {
      // An assertion rather than an expectation, because the next line dereferences the result,
      // which holds nothing on failure.
      ASSERT_TRUE(got) << c.query << ": " << got.error().display();
      EXPECT_EQ(got->host_id, c.id) << c.query;
    } else {
      ASSERT_FALSE(got) << c.query;
      EXPECT_EQ(got.error().display(), c.error) << c.query;
    }
  }
}

}  // namespace
}  // namespace velmora::cmd::remote
