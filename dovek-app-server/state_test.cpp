/*
 * Runs the installation record against real files under a temporary state root: creating it,
 * reading it back, racing creators, and refusing what cannot be used. Most fixture tests put
 * something at the record's path, or leave it empty, then call `load_or_create_installation` and
 * check both the result and what is left on disk. Two tests call only the serializer and parser,
 * to fix the exact text. One table test also covers the recovery, canvas handoff and projects
 * readers, so that all four strict formats word and place their failures alike.
 */
#include "dovek-app-server/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <barrier>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "config/paths.h"
#include "dovek-app-server/canvas_recovery.h"
#include "dovek-app-server/projects/store.h"
#include "dovek-app-server/recovery.h"
#include "formats/uuid.h"
#include "fs/entry.h"
#include "testing/temp_home.h"
#include "testing/unreadable_file.h"

namespace dovek_app_server::state {
namespace {

// `paths()` and `file()` both derive from `state_root()`, so what a test puts at `file()` is what
// a load through `paths()` finds.
class InstallationTest : public dovek_testing::TempHomeTest {
 protected:
  dovek_config::paths::Paths paths() const { return *dovek_config::paths::Paths::from_root(state_root()); }
  std::filesystem::path file() const { return installation_file(state_root()); }
  // Replaces whatever text the file held. The folder is made first because an output stream does
  // not create one, and the temporary stream closes at the end of its statement, so a load that
  // follows sees all the text. Output goes by the string's length, so NUL bytes reach the file
  // too.
  void write(const std::string& text) const {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file()) << text;
  }
};

// The first load makes the folder and an owner-only record; the next returns the same one.
TEST_F(InstallationTest, CreatedOnceThenRead) {
  auto first = load_or_create_installation(paths());
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_TRUE(dovek_formats::is_canonical_uuid(first->installation_id));
  auto second = load_or_create_installation(paths());
  ASSERT_TRUE(second.has_value());
  // The first result comes from memory and the second from the file, so equality also shows that
  // the identifier and the time survive being written and parsed.
  EXPECT_EQ(*first, *second);
  auto st = dovek_fs::file::status(file());
  ASSERT_TRUE(st.has_value());
  // The mask drops the file type bits. `create` sets 0600 explicitly after making the file, so the
  // umask has no say in the result.
  EXPECT_EQ(st->st_mode & 0777, 0600u);
  // Nothing but the record is left in its folder.
  std::vector<std::string> names;
  // The temporary file is made in this same folder, so one left behind would show up in the
  // listing.
  for (const auto& entry : std::filesystem::directory_iterator(file().parent_path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"installation.json"});
}

// Creators that start together on a fresh state root all end with the one record that was stored,
// and leave nothing else behind.
TEST_F(InstallationTest, CreatorsAtOnceShareOneRecord) {
  // Used for both the barrier and the number of threads. With fewer threads than the barrier
  // expects, each would wait forever.
  constexpr int kCreators = 8;
  for (int round = 0; round < 20; ++round) {
    // Each round needs a root of its own: creators race only while no record is stored. The folder
    // does not exist yet, so the threads also compete to make it and `app-server` below it.
    const auto root = state_root() / ("round" + std::to_string(round));
    const auto paths = *dovek_config::paths::Paths::from_root(root);
    // Sized before the threads start and never resized, and each thread writes only its own slot,
    // so no lock is needed.
    std::vector<std::optional<std::expected<Installation, StateError>>> results(kCreators);
    std::barrier start(kCreators);
    {
      // The enclosing block matters: leaving it destroys the vector, which joins every thread, so
      // all slots are filled before they are read below.
      std::vector<std::jthread> creators;
      for (int i = 0; i < kCreators; ++i)
        creators.emplace_back([&, i] {
          // Releases all threads together, to make it likely that several find no file and go on
          // to `create`.
          start.arrive_and_wait();
          results[i] = load_or_create_installation(paths);
        });
    }
    // Read straight from disk, not through the loader, as the one reference for all eight results.
    auto stored = parse_installation(dovek_testing::read_file(installation_file(root)));
    ASSERT_TRUE(stored.has_value()) << "round " << round;
    for (const auto& result : results) {
      ASSERT_TRUE(result->has_value()) << "round " << round << ": " << (*result).error().to_string();
      // The creator that placed the file returns its record from memory, the others return what
      // they read. Comparing the serialized text asks whether both would be written alike.
      EXPECT_EQ(serialize_installation(**result).value(), serialize_installation(*stored).value()) << "round " << round;
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(installation_file(root).parent_path()))
      names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"installation.json"}) << "round " << round;
  }
}

// Trailing zeros of the fraction are dropped: 120000000 nanoseconds become `.12`, and zero
// nanoseconds leave out the fraction with its point. The text has no final line break.
TEST_F(InstallationTest, FileLayoutAndFraction) {
  Installation record{.installation_id = "id",
                      .created_at = dovek_formats::Timestamp::from_unix(1700000000, 120000000)};
  EXPECT_EQ(*serialize_installation(record),
            "{\n  \"installationId\": \"id\",\n  \"createdAt\": \"2023-11-14T22:13:20.12Z\"\n}");
  record.created_at.nanos = 0;
  EXPECT_EQ(*serialize_installation(record),
            "{\n  \"installationId\": \"id\",\n  \"createdAt\": \"2023-11-14T22:13:20Z\"\n}");
}

// A time read with another offset is written as the same instant in UTC.
TEST_F(InstallationTest, TimeIsWrittenInUtc) {
  // 01:30 at +02:00 is 23:30 UTC on the day before, so the date moves as well, from 1 May to 30
  // April, and the half second stays.
  auto record = parse_installation(R"({"installationId": "a", "createdAt": "2024-05-01T01:30:00.5+02:00"})");
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(*serialize_installation(*record),
            "{\n  \"installationId\": \"a\",\n  \"createdAt\": \"2024-04-30T23:30:00.5Z\"\n}");
}

// Conversion to UTC belongs to writing alone: a load keeps the offset it read, here 2 × 3600 =
// 7200 seconds. The keys stand in the other order than the serializer's, which the parser accepts.
TEST_F(InstallationTest, HandWrittenOffsetIsKept) {
  write(R"({"createdAt": "2024-05-01T12:30:00+02:00", "installationId": "mine"})");
  auto record = load_or_create_installation(paths());
  ASSERT_TRUE(record.has_value()) << record.error().to_string();
  EXPECT_EQ(record->installation_id, "mine");
  EXPECT_EQ(record->created_at.offset, 7200);
}

// The four state shapes read strictly, each failure naming the key, the record and the place in
// the text where it was found; which of two faults is told follows the order of the text.
TEST(ServerStateRecords, FailuresInFullWithTheirPosition) {
  // The four readers report errors in different types; each lambda reduces its own to a string,
  // with `ok` for success, so that one table can hold them all.
  auto installation = [](std::string_view t) {
    auto r = parse_installation(t);
    return r ? std::string("ok") : r.error();
  };
  auto recovery = [](std::string_view t) {
    auto r = recovery::Recovery::from_json(t);
    return r ? std::string("ok") : r.error().to_string();
  };
  auto handoff = [](std::string_view t) {
    auto r = canvas_recovery::PreviewSession::from_json(t);
    return r ? std::string("ok") : r.error().to_string();
  };
  auto projects = [](std::string_view t) {
    auto r = projects::store::parse_projects_document(t);
    return r ? std::string("ok") : r.error().to_string();
  };
  // The fragments carry no braces of their own, so a case can wrap them or append a further key,
  // as the `title` case does.
  const std::string session = R"("sessionId":"s","interrupted":true,"goal":false,"stoppedProcesses":[])";
  const std::string project = R"("id":"i","name":"n","roots":["/w"],"created_at":0,"updated_at":0)";
  struct Case {
    std::function<std::string(std::string_view)> read;
    std::string text;
    std::string message;
  };
  // Columns count from 1 and name the last character read when the fault was found. In
  // `{"installationId":null`, the key ends at 17, the colon is 18 and `null` fills 19 to 22, hence
  // column 22. A missing field is known only at the closing brace. A map where a list belongs is
  // refused before anything is taken, hence column 0. Numbers are told by value, so `1e0` appears
  // as `1.0`.
  const std::vector<Case> cases = {
      {installation, R"({"installationId":"a","createdAt":"2024-05-01T12:30:00+02:00"})", "ok"},
      {installation, R"({"installationId":"a","createdAt":"2024-05-01T12:30:00Z","x":1})",
       "unknown field `x`, expected `installationId` or `createdAt` at line 1 column 60"},
      {installation, R"({"createdAt":"2024-05-01T12:30:00Z"})", "missing field `installationId` at line 1 column 36"},
      {installation, R"({"installationId":null,"createdAt":"2024-05-01T12:30:00Z"})",
       "invalid type: null, expected a string at line 1 column 22"},
      {installation, R"({"installationId":"a","createdAt":5})",
       "invalid type: integer `5`, expected an RFC3339-formatted `OffsetDateTime` at line 1 column 35"},
      {installation, R"("a")", "invalid type: string \"a\", expected struct Installation at line 1 column 3"},
      {recovery, R"({"sessions":[]} )", "ok"},
      {recovery, "{\"sessions\":[{" + session + "}]}\n", "ok"},
      {recovery, R"({"sessions":[{"SessionId":"s","interrupted":true,"goal":false,"stoppedProcesses":[]}]})",
       "unknown field `SessionId`, expected one of `sessionId`, `interrupted`, `goal`, `stoppedProcesses` at line 1 "
       "column 25"},
      {recovery, R"({"sessions":[{"sessionId":"s","interrupted":1,"goal":false,"stoppedProcesses":[]}]})",
       "invalid type: integer `1`, expected a boolean at line 1 column 45"},
      {recovery, R"({"sessions":[{"sessionId":"s","interrupted":"true","goal":false,"stoppedProcesses":[]}]})",
       "invalid type: string \"true\", expected a boolean at line 1 column 50"},
      {recovery, R"({"sessions":[{"sessionId":"s","interrupted":null,"goal":false,"stoppedProcesses":[]}]})",
       "invalid type: null, expected a boolean at line 1 column 48"},
      {recovery, R"({"sessions":[{"sessionId":"s","interrupted":true,"goal":false}]})",
       "missing field `stoppedProcesses` at line 1 column 62"},
      {recovery, R"({"sessions":[5]})", "invalid type: integer `5`, expected struct Recovered at line 1 column 14"},
      {recovery, R"({"sessions":[],"sessions":[]})", "duplicate field `sessions` at line 1 column 25"},
      {recovery, R"({"sessions":[]}{})", "trailing characters at line 1 column 16"},
      {recovery, R"("s")", "invalid type: string \"s\", expected struct Recovery at line 1 column 3"},
      {handoff, "[]", "ok"},
      {handoff, R"([{"session_id":"s","account_id":"a","canvases":[]}])", "ok"},
      {handoff, R"({})", "invalid type: map, expected a sequence at line 1 column 0"},
      {handoff, R"([{"session_id":"s","account_id":"a","canvases":[],"x":1}])",
       "unknown field `x`, expected one of `session_id`, `account_id`, `canvases` at line 1 column 53"},
      {handoff, R"([{"session_id":"s","account_id":"a"}])", "missing field `canvases` at line 1 column 36"},
      {handoff, R"([null])", "invalid type: null, expected struct PreviewSession at line 1 column 5"},
      {projects, R"({"version":2,"projects":[{)" + project + "}]}", "ok"},
      {projects, R"({"version":1,"projects":[{)" + project + R"(,"title":"t"}]})",
       "unknown field `title`, expected one of `id`, `name`, `roots`, `created_at`, `updated_at` at line 1 column 98"},
      {projects, R"({"version":1,"Projects":[]})",
       "unknown field `Projects`, expected `version` or `projects` at line 1 column 23"},
      {projects, R"({"version":-1,"projects":[]})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {projects, R"({"version":1.0,"projects":[]})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {projects, R"({"version":1e0,"projects":[]})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {projects, R"({"version":-0,"projects":[]})",
       "invalid type: floating point `-0.0`, expected u32 at line 1 column 13"},
      {projects, R"({"projects":[]})", "missing field `version` at line 1 column 15"},
      {projects, R"({"version":1,"projects":[5]})",
       "invalid type: integer `5`, expected struct StoredProject at line 1 column 26"},
      {projects, R"([])", "invalid length 0, expected struct File1 with 2 elements at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.message) << c.text;
}

// A damaged record is refused at every load and left as it is.
TEST_F(InstallationTest, DamagedRecordIsAParseErrorAndTheFileStays) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    const char* error;
  };
  // The texts with a NUL need the `s` suffix: built from a plain literal, the string would end at
  // the NUL and the case would test something else.
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"{\"installationId\": \"a\xff\", \"createdAt\": \"2024-05-01T12:30:00Z\"}", "invalid unicode code point"},
      {"{\"installationId\": \"a\0\", \"createdAt\": \"2024-05-01T12:30:00Z\"}"s, "control character"},
      {"{\"installationId\": \"a\", \"createdAt\": \"2024-05-01T12:30:00Z\"}\0"s, "trailing characters"},
      {R"({"version": 2, "installationId": "a", "createdAt": "2024-05-01T12:30:00Z"})", "unknown field `version`"},
      {R"({"installationId": "a", "createdAt": "2024-05-01T12:30:00Z", "extra": 1})", "unknown field `extra`"},
      {R"({"installationId": "a", "installationId": "b", "createdAt": "2024-05-01T12:30:00Z"})",
       "duplicate field `installationId`"},
      {R"({"installationId": "a"})", "missing field `createdAt`"},
      {R"({"installationId": 7, "createdAt": "2024-05-01T12:30:00Z"})", "invalid type"},
      {R"({"installationId": "a", "createdAt": "yesterday"})", ""},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto record = load_or_create_installation(paths());
    ASSERT_FALSE(record.has_value()) << c.text;
    const std::string shown = record.error().to_string();
    const std::string head = "failed to parse " + file().string() + ": ";
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(shown.rfind(head, 0), 0u) << shown;
    // The search begins after the head, so nothing in the path can pass for the expected error.
    EXPECT_NE(shown.find(c.error, head.size()), std::string::npos) << shown;
    EXPECT_EQ(dovek_testing::read_file(file()), c.text);
  }
}

// A link to nothing holds no record: a new one takes its place.
TEST_F(InstallationTest, LinkToNothingIsReplaced) {
  std::filesystem::create_directories(file().parent_path());
  // Opening the link reports not found, so the load goes on to `create`. There `rename_no_replace`
  // finds the name taken, a second read still finds no record, and a plain rename then replaces
  // the link itself.
  std::filesystem::create_symlink(state_root() / "gone", file());
  auto record = load_or_create_installation(paths());
  ASSERT_TRUE(record.has_value()) << record.error().to_string();
  EXPECT_FALSE(std::filesystem::is_symlink(file()));
  // Equal only if the parse succeeded, so a failed parse fails here too.
  EXPECT_EQ(parse_installation(dovek_testing::read_file(file())), *record);
}

// What is no small regular file is a read failure, told without waiting on it or reading it
// whole, and is left in place.
TEST_F(InstallationTest, WhatIsNoSmallRegularFileIsARead) {
  for (const auto& c : dovek_testing::unreadable_cases(file(), 4'194'304)) {
    dovek_testing::UnreadableFile put(file(), c.kind, c.sparse_bytes);
    auto record = load_or_create_installation(paths());
    ASSERT_FALSE(record.has_value()) << name_of(c.kind);
    EXPECT_EQ(record.error().to_string(), "failed to read " + file().string() + ": " + c.error);
    // `symlink_status` looks at the name itself, so a link counts as present whatever it points
    // to.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(file()))) << name_of(c.kind);
  }
}

TEST_F(InstallationTest, RecordOfTheLargestSizeIsRead) {
  std::string text = R"({"installationId": "a", "createdAt": "2024-05-01T12:30:00Z"})";
  // Spaces after the value are allowed, so padding brings a valid record to exactly the limit,
  // which is still accepted.
  text.resize(kMaxRecordBytes, ' ');
  write(text);
  auto record = load_or_create_installation(paths());
  ASSERT_TRUE(record.has_value()) << record.error().to_string();
  EXPECT_EQ(record->installation_id, "a");
  // One byte more, 4194305, is refused by size. The message says read, not parse, although the
  // text would still be valid.
  write(text + " ");
  record = load_or_create_installation(paths());
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().to_string(), "failed to read " + file().string() + ": file is larger than 4194304 bytes");
}

TEST_F(InstallationTest, FolderInPlaceOfTheFileIsARead) {
  // Makes `installation.json` itself a folder. That is a failure other than not found, so the load
  // returns it and does not try to create a record.
  std::filesystem::create_directories(file());
  auto record = load_or_create_installation(paths());
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().to_string().rfind("failed to read " + file().string() + ": ", 0), 0u);
}

}  // namespace
}  // namespace dovek_app_server::state
