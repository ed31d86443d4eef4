#include "process/drain.h"

#include <gtest/gtest.h>

#include "process/child.h"

namespace dovek_process {
namespace {

// Far more than a pipe holds on either stream: reading one to its end before the other would
// leave the child blocked on the full one.
TEST(Drain, ReadsBothStreamsToTheirEnds) {
  Spec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "head -c 300000 /dev/zero >&2; head -c 200000 /dev/zero; printf e >&2"};
  auto child = spawn(spec);
  ASSERT_TRUE(child) << child.error().message();
  std::string out, err;
  auto drained = drain((*child)->out, (*child)->err, out, err);
  ASSERT_TRUE(drained) << drained.error().message();
  EXPECT_TRUE(ExitStatus{(*child)->wait()}.success());
  EXPECT_EQ(out.size(), 200000u);
  EXPECT_EQ(err.size(), 300001u);
  EXPECT_EQ(err.back(), 'e');
}

}  // namespace
}  // namespace dovek_process
