/*
 * Drives verify with small shell scripts in the checker's place and compares each result,
 * flattened to one string, with the text expected. Each script first writes its arguments to a
 * side file, which shows both that it ran and exactly what it was given. The last checks pin the
 * defaults of Checker.
 */
#include "process/codesign.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_home.h"

namespace dovek_process::codesign {
namespace {

namespace fs = std::filesystem;

// Puts the kind in front of the system's message or the diagnostics, so that one string comparison
// covers both.
std::string outcome(const std::expected<void, Refusal>& r) {
  if (r) return "ok";
  switch (r.error().kind) {
    case Refusal::Kind::Unavailable:
      return "unavailable: " + r.error().error.message();
    case Refusal::Kind::Start:
      return "start: " + r.error().error.message();
    case Refusal::Kind::Wait:
      return "wait: " + r.error().error.message();
    case Refusal::Kind::Rejected:
      break;
  }
  return "rejected: " + r.error().diagnostics;
}

TEST(Codesign, RunsTheCheckerProgramWithTheCallersArguments) {
  dovek_testing::TempDir dir;
  const fs::path program = dir.path() / "codesign", ran = dir.path() / "ran";
  struct Case {
    const char* name;
    std::string script;  // empty: no program there
    SignatureCheck check;
    std::string expected;
  } cases[] = {
      {"accepted", "exit 0", SignatureCheck::Codesign, "ok"},
      {"rejected with its diagnostics", "printf '\\n  app: invalid signature\\n\\377\\n' >&2; exit 1",
       SignatureCheck::Codesign, "rejected: app: invalid signature\n\xEF\xBF\xBD"},
      {"rejected by a signal", "kill -9 $$", SignatureCheck::Codesign, "rejected: "},
      {"no program", "", SignatureCheck::Codesign, "start: No such file or directory (os error 2)"},
      {"a platform without codesign", "exit 0", SignatureCheck::Unavailable,
       "unavailable: code signatures cannot be checked on this platform"},
  };
  // Both files are removed for each case, as a script or argument list left by the case before
  // would hide a program that is missing or did not run. In the second case the outer blank space
  // is trimmed and the byte 0377, not valid UTF-8, comes back as the three bytes EF BF BD.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(program);
    fs::remove(ran);
    if (!c.script.empty()) {
      // The temporary stream closes at the end of this statement, so the script is complete and no
      // longer open for writing when it is run.
      std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >'" << ran.native() << "'\n"
                             << c.script << "\n";
      fs::permissions(program, fs::perms(0700));
    }
    auto r = verify({"--verify", "-R=anchor apple", "/Applications/X.app"}, {.check = c.check, .program = program});
    EXPECT_EQ(outcome(r), c.expected);
    if (c.check == SignatureCheck::Codesign && !c.script.empty())
      EXPECT_EQ(dovek_testing::read_file(ran), "--verify\n-R=anchor apple\n/Applications/X.app\n");
    else EXPECT_FALSE(fs::exists(ran));
  }
  EXPECT_EQ(Checker{}.program, "/usr/bin/codesign");
  EXPECT_EQ(Checker{}.check, kPlatformSignatureCheck);
}

}  // namespace
}  // namespace dovek_process::codesign
