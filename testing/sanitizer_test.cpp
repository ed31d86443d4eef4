// The sanitizer build stops a program at its first undefined-behaviour report, so that the report
// fails the test it came from instead of scrolling past in a passing test's output.

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>

namespace dovek_testing {

// Present only where the undefined-behaviour runtime is linked in.
extern "C" __attribute__((weak)) void __ubsan_handle_add_overflow_abort(void*, void*, void*);

namespace {

int add(int a, int b) {
  // Read through volatile so that the compiler cannot fold the overflow away.
  volatile int x = a, y = b;
  return x + y;
}

TEST(SanitizerBuild, AnUndefinedBehaviourReportEndsTheProgram) {
  if (&__ubsan_handle_add_overflow_abort == nullptr) GTEST_SKIP() << "not built with the undefined-behaviour sanitizer";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::printf("%d\n", add(INT_MAX, 1));
        std::fflush(stdout);
        std::_Exit(0);
      },
      "signed integer overflow");
}

}  // namespace

}  // namespace dovek_testing
