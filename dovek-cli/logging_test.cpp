#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "dovek-cli/logging.h"
#include "env/environment.h"
#include "testing/temp_home.h"

namespace velmora::logging {
namespace {

namespace fs = std::filesystem;
using dovek_log::Level;
using dovek_testing::read_file;

TEST(LogFilter, Decisions) {
  struct Case {
    const char* filter;  // nullptr: the defaults
    bool verbose;
    Level level;
    const char* target;
    bool passes;
  };
  const Case cases[] = {
      {nullptr, false, Level::Info, "velmora::startup_tips", true},
      {nullptr, false, Level::Debug, "velmora::startup_tips", false},
      {nullptr, true, Level::Debug, "velmora::startup_tips", true},
      {nullptr, true, Level::Debug, "dovek_runtime::x", false},
      {nullptr, true, Level::Debug, "dovek_telemetry", false},
      {nullptr, false, Level::Error, "dovek_other", false},
      {"dovek_core=trace", false, Level::Trace, "dovek_core::a", true},
      {"dovek_core=trace", false, Level::Error, "velmora", false},
      {"info,dovek_core::billing=off", false, Level::Error, "dovek_core::billing_diagnostics", false},
      {"info,dovek_core::billing=off", false, Level::Info, "anything", true},
      {"warn,velmora::cmd=DEBUG", false, Level::Debug, "velmora::cmd::startup_timing", true},
      {"warn,velmora::cmd=DEBUG", false, Level::Info, "velmora::cli", false},
      {"", false, Level::Error, "velmora", false},
      {" velmora = info , ", false, Level::Info, "velmora", true},
  };
  for (const auto& c : cases) {
    Filter f = c.filter ? *Filter::parse(c.filter) : Filter::defaults(c.verbose);
    EXPECT_EQ(f.allows(c.level, c.target), c.passes) << (c.filter ? c.filter : "defaults") << " " << c.target;
  }
  for (const char* bad : {"velmora=loud", "=info", "a b=info", "velmora=info=debug"})
    EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
  EXPECT_EQ(Filter::defaults(false).directives().size(), 8u);
  EXPECT_EQ(Filter::defaults(true).max_level(), Level::Debug);
  EXPECT_EQ(Filter::parse("")->max_level(), std::nullopt);
}

TEST(LogLine, Format) {
  // 2026-12-15T06:00:27.123456Z
  int64_t micros = 1797314427LL * 1000000 + 123456;
  EXPECT_EQ(format_line(micros, Level::Info, "velmora::cli", "started", {{"a", "1"}, {"b", "x y"}}),
            "2026-12-15T06:00:27.123456Z  INFO velmora::cli: started a=1 b=x y\n");
  EXPECT_EQ(format_line(micros, Level::Debug, "t", "m", {}), "2026-12-15T06:00:27.123456Z DEBUG t: m\n");
  // Text from outside stays on the event's one line, in the message and in the fields alike.
  EXPECT_EQ(
      format_line(micros, Level::Warn, "t", "a\r\nb", {{"body", "{}\n2026-12-30T00:00:00.000000Z ERROR x\x1b[2J"}}),
      "2026-12-15T06:00:27.123456Z  WARN t: a\\r\\nb body={}\\n2026-12-30T00:00:00.000000Z ERROR x\\x1b[2J\n");
  // A value's backslashes are doubled, so a written "\n" reads apart from an escaped line feed.
  struct Value {
    std::string_view value;
    std::string_view written;
  };
  const Value values[] = {
      {"line\nfeed", R"(line\nfeed)"},
      {"line\\nfeed", R"(line\\nfeed)"},
      {"C:\\dir\\\n", R"(C:\\dir\\\n)"},
      {"\\x1b[2J\x1b[2J", R"(\\x1b[2J\x1b[2J)"},
  };
  for (const auto& v : values)
    EXPECT_EQ(format_line(micros, Level::Info, "t", "m", {{"v", v.value}}),
              "2026-12-15T06:00:27.123456Z  INFO t: m v=" + std::string(v.written) + "\n")
        << v.written;
  EXPECT_EQ(file_name_for(1797314427), "velmora.log.2026-12-15");
  EXPECT_EQ(file_name_for(0), "velmora.log.1970-01-01");
}

void touch(const fs::path& p, const std::string& text = "x") { std::ofstream(p) << text; }
std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

bool old_main(std::string_view n) { return n == "velmora.log" || n.starts_with("velmora.log."); }

TEST(LegacyLogs, MovedWithoutOverwriting) {
  dovek_testing::TempDir d;
  fs::path root = d.path(), logs = root / "logs";
  fs::create_directories(logs);
  touch(root / "velmora.log", "old");
  touch(root / "velmora.log.2026-01-01", "day");
  touch(root / "velmora.logx", "other");
  touch(logs / "velmora.log", "current");
  Failures failures;
  migrate_legacy_logs(root, logs, old_main, failures);
  EXPECT_TRUE(failures.empty());
  EXPECT_FALSE(fs::exists(root / "velmora.log"));
  EXPECT_FALSE(fs::exists(root / "velmora.log.2026-01-01"));
  EXPECT_TRUE(fs::exists(root / "velmora.logx"));
  EXPECT_EQ(read_file(logs / "velmora.log"), "current");
  EXPECT_EQ(read_file(logs / "velmora.log.2026-01-01"), "day");
  int legacy = 0;
  for (const auto& n : names(logs)) {
    if (n.starts_with("velmora.log.legacy-")) {
      ++legacy;
      EXPECT_EQ(n.size(), std::string("velmora.log.legacy-").size() + 36);
      EXPECT_EQ(read_file(logs / n), "old");
    }
  }
  EXPECT_EQ(legacy, 1);
}

// Several starts at the same moment list the same old files; the one that comes second to a file
// finds it moved and neither moves it again nor reports it.
TEST(LegacyLogs, AFileAnotherStartMovedMeanwhileIsNoFailure) {
  dovek_testing::TempDir d;
  fs::path root = d.path(), logs = root / "logs";
  fs::create_directories(logs);
  touch(root / "velmora.log", "old");
  touch(root / "velmora.log.2026-01-01", "day");
  // The other start moves each file right after this one has listed it.
  auto listed_then_moved = [&](std::string_view n) {
    if (!old_main(n)) return false;
    fs::rename(root / std::string(n), logs / std::string(n));
    return true;
  };
  Failures failures;
  migrate_legacy_logs(root, logs, listed_then_moved, failures);
  EXPECT_TRUE(failures.empty()) << (failures.empty() ? "" : failures[0].second);
  EXPECT_EQ(names(logs), (std::set<std::string>{"velmora.log", "velmora.log.2026-01-01"}));
  EXPECT_EQ(read_file(logs / "velmora.log"), "old");
}

TEST(LegacyLogs, MissingSourceIsFineAndNothingMatchingCreatesNothing) {
  dovek_testing::TempDir d;
  Failures failures;
  migrate_legacy_logs(d.path() / "nope", d.path() / "dest", old_main, failures);
  migrate_legacy_logs(d.path(), d.path() / "dest", old_main, failures);
  EXPECT_TRUE(failures.empty());
  EXPECT_FALSE(fs::exists(d.path() / "dest"));
}

TEST(LogPrune, KeepsRoomForTheCurrentFile) {
  dovek_testing::TempDir d;
  for (int i = 0; i < 35; ++i) touch(d.path() / ("velmora.log.old-" + std::to_string(100 + i)));
  touch(d.path() / "notes.txt");
  prune(d.path(), kMaxFiles);
  auto left = names(d.path());
  EXPECT_EQ(left.size(), 30u);  // 29 logs and the unrelated file
  EXPECT_TRUE(left.contains("notes.txt"));
  // The last ones written are the ones kept.
  EXPECT_TRUE(left.contains("velmora.log.old-134"));
  prune(d.path(), kMaxFiles);
  EXPECT_EQ(names(d.path()).size(), 30u);
}

mode_t current_umask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// The one set-up per process: migration of both old layouts, the folder in the default modes, the day's
// file with the events that pass, and the warning for a failed migration.
// The set-ups run in forked children: logging is set up once per process, and a repetition or
// another test of this process must still find it free.
TEST(LogInit, SetsUpOnce) {
  GTEST_FLAG_SET(death_test_style, "fast");
  dovek_testing::TempDir d;
  fs::path root = d.path() / ".velmora";
  fs::create_directories(root / "mcp");
  touch(root / "velmora.log", "old");
  touch(root / "mcp" / "server.log", "srv");
  touch(root / "mcp" / "notes.txt", "keep");
  dovek_env::Environment env({{"VELMORA_LOG", "velmora=debug,dovek_core=info"}}, d.path());
  EXPECT_EXIT(
      {
        bool ok = false;
        {
          auto guard = init(root, false, true, env);
          ok = guard.has_value();
          dovek_log::debug("velmora::x", "kept", {{"k", "v"}});
          dovek_log::debug("dovek_core::x", "dropped");
          dovek_log::emit(Level::Info, "dovek_core::billing_diagnostics", "billing");
        }
        dovek_testing::exit_child(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  struct stat st {};
  ASSERT_EQ(::stat((root / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u & ~current_umask());
  EXPECT_EQ(read_file(root / "logs" / "velmora.log"), "old");
  EXPECT_EQ(read_file(root / "logs" / "mcp" / "server.log"), "srv");
  EXPECT_TRUE(fs::exists(root / "mcp" / "notes.txt"));
  std::string today = file_name_for(::time(nullptr));
  std::string text = read_file(root / "logs" / today);
  EXPECT_NE(text.find(" DEBUG velmora::x: kept k=v\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("  INFO dovek_core::billing_diagnostics: billing\n"), std::string::npos);
  EXPECT_DEATH(
      {
        auto first = init(root, false, true, env);
        auto again = init(root, false, true, env);
        (void)again;
      },
      "already");
}

// Events that come once the guard has flushed (a telemetry shut-down that outlasted its bound)
// still pass the filter and reach the outputs set up: the file, and standard error only for a
// subcommand, in the file's format.
TEST(LogInit, EventsAfterTheGuardKeepTheFilterAndTheOutputs) {
  GTEST_FLAG_SET(death_test_style, "fast");
  for (bool file_only : {true, false}) {
    dovek_testing::TempDir d;
    fs::path root = d.path() / ".velmora";
    fs::path err = d.path() / "err";
    dovek_env::Environment env({{"VELMORA_LOG", "velmora=info"}}, d.path());
    EXPECT_EXIT(
        {
          int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          bool ok = fd >= 0 && ::dup2(fd, STDERR_FILENO) == STDERR_FILENO;
          {
            auto guard = init(root, false, file_only, env);
            ok = ok && guard.has_value();
            dovek_log::info("velmora::x", "before");
          }
          dovek_log::warn("velmora::x", "late", {{"signal", "logs"}});
          dovek_log::debug("velmora::x", "filtered");
          dovek_log::warn("dovek_telemetry::transport", "uncovered");
          dovek_testing::exit_child(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    std::string text = read_file(root / "logs" / file_name_for(::time(nullptr)));
    EXPECT_NE(text.find("  INFO velmora::x: before\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  WARN velmora::x: late signal=logs\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("filtered"), std::string::npos) << text;
    EXPECT_EQ(text.find("uncovered"), std::string::npos) << text;
    std::string shown = read_file(err);
    if (file_only) {
      EXPECT_EQ(shown, "");
    } else {
      EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 2) << shown;
      EXPECT_TRUE(shown.ends_with("  WARN velmora::x: late signal=logs\n")) << shown;
    }
  }
}

// In a process of its own (logging is set up once per process): a missing state root is made
// owner-only; its logs folder takes the default modes.
TEST(LogInit, MakesAMissingStateRootOwnerOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  dovek_testing::TempDir d;
  fs::path root = d.path() / ".velmora";
  EXPECT_EXIT(
      {
        auto guard = init(root, false, true, dovek_env::Environment({}, d.path()));
        struct stat r {};
        struct stat l {};
        bool ok = guard.has_value() && ::stat(root.c_str(), &r) == 0 && ::stat((root / "logs").c_str(), &l) == 0 &&
                  (r.st_mode & 0777) == 0700 && (l.st_mode & 0777) == (0777 & ~current_umask());
        dovek_testing::exit_child(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A state root or a logs folder that is a symbolic link to a folder is used through the link; a
// logs path that is not a folder fails the start with the operating system's error.
TEST(LogInit, StateFoldersThroughLinksAndInTheWay) {
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    const char* name;
    void (*arrange)(const fs::path& home, const fs::path& root);
    const char* written_in;  // the folder under the home where the day's file lands
    const char* error;       // nullptr: set-up succeeds
  };
  const Case cases[] = {
      {"linked root",
       [](const fs::path& home, const fs::path& root) {
         fs::create_directories(home / "real");
         fs::create_directory_symlink(home / "real", root);
       },
       "real/logs", nullptr},
      {"linked logs",
       [](const fs::path& home, const fs::path& root) {
         fs::create_directories(home / "real");
         fs::create_directories(root);
         fs::create_directory_symlink(home / "real", root / "logs");
       },
       "real", nullptr},
      {"logs is a file",
       [](const fs::path&, const fs::path& root) {
         fs::create_directories(root);
         std::ofstream(root / "logs") << "x";
       },
       nullptr, "File exists (os error 17)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dovek_testing::TempDir d;
    fs::path root = d.path() / ".velmora";
    c.arrange(d.path(), root);
    EXPECT_EXIT(
        {
          bool ok = false;
          {
            auto guard = init(root, false, true, dovek_env::Environment({}, d.path()));
            ok = c.error ? !guard && guard.error().message() == c.error : guard.has_value();
            if (guard) dovek_log::info("velmora::x", "through");
          }
          dovek_testing::exit_child(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    if (!c.error) {
      EXPECT_NE(read_file(d.path() / c.written_in / file_name_for(::time(nullptr))).find(" velmora::x: through\n"),
                std::string::npos);
    }
  }
}

// A FIFO nobody reads where the day's file belongs ends the start with the open's error, where
// the open would wait for a reader for ever.
TEST(LogInit, ADayFileThatIsAFifoNobodyReadsFailsTheStart) {
  dovek_testing::TempDir d;
  fs::path root = d.path() / ".velmora";
  fs::create_directories(root / "logs");
  ASSERT_EQ(::mkfifo((root / "logs" / file_name_for(::time(nullptr))).c_str(), 0600), 0);
  auto guard = init(root, false, true, dovek_env::Environment({}, d.path()));
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().message(), "No such device or address (os error 6)");
}

}  // namespace
}  // namespace velmora::logging
