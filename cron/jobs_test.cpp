// The job record's life, the project file store and the session store.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "cron/store.h"
#include "cron/time_testing.h"
#include "testing/temp_home.h"

namespace dovek_cron::store {
namespace {

namespace fs = std::filesystem;
using dovek_testing::read_file;
using dovek_testing::write_file;

using dovek_cron::time_testing::at;
using dovek_cron::time_testing::text;

// A parse failure is recorded with the expression, then a default schedule is returned, so the
// test goes on without reading a value that isn't there.
CronSchedule schedule(std::string_view s) {
  auto parsed = CronSchedule::from_str(s);
  EXPECT_TRUE(parsed) << s;
  return parsed.value_or(CronSchedule{});
}

// Makes a job without an expiry. `created` matters to the tests below: until the job has fired,
// its fire times are counted from there.
CronJob job(std::string_view sched, bool recurring, std::string_view created) {
  auto j = CronJob::create(schedule(sched), "run the checks", "/work/app", recurring, std::nullopt, at(created));
  EXPECT_TRUE(j);
  return j.value_or(CronJob{});
}

// These are the exact bytes that save writes: two-space indent, keys in a fixed order, nulls
// spelled out and a final newline. The round-trip test compares against them, so any edit must
// keep that form. The padded prompt, the fraction .25, the +02:00 offset and the escaped error are
// there because a reader that tidied values would lose them.
constexpr std::string_view kOneJob = R"({
  "version": 1,
  "jobs": [
    {
      "id": "0a1b2c3d",
      "schedule": "*/5 * * * *",
      "prompt": "  check the build  ",
      "cwd": "/work/app",
      "enabled": true,
      "recurring": true,
      "created_at": "2024-05-01T09:00:00Z",
      "updated_at": "2024-05-01T09:00:00.25Z",
      "expires_at": null,
      "last_fired_at": "2024-05-01T10:00:00+02:00",
      "last_started_at": null,
      "last_finished_at": null,
      "last_success_at": null,
      "last_skipped_at": null,
      "last_error": "exit \"1\"\n",
      "run_count": 3,
      "skip_count": 0
    }
  ]
}
)";

TEST(CronJobTest, ANewJobIsEnabledWithAnIdAndItsPromptAsGiven) {
  auto j = CronJob::create(schedule("0 9 * * *"), "  tidy up \n", "/w", true, at("2024-05-08T09:00:00Z"),
                           at("2024-05-01T09:00:00Z"));
  ASSERT_TRUE(j);
  EXPECT_EQ(j->id.size(), 8u);
  // Eight lowercase hex digits is the form position_of_job accepts; a new id of any other form
  // could never be looked up.
  EXPECT_EQ(j->id.find_first_not_of("0123456789abcdef"), std::string::npos) << j->id;
  EXPECT_EQ(j->prompt, "  tidy up \n");
  EXPECT_TRUE(j->enabled);
  EXPECT_EQ(j->run_count, 0u);
  EXPECT_EQ(text(j->expires_at), "2024-05-08T09:00:00Z");
  // The prompt holds nothing but white space, including the wide space U+3000, so the blank check
  // has to know more than ASCII. The prompt above, by contrast, keeps its spaces: the check does
  // not trim what is stored.
  auto blank = CronJob::create(schedule("0 9 * * *"), " \n\t\u3000", "/w", true, std::nullopt, Timestamp{});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "cron prompt must not be empty");
}

TEST(CronJobTest, DueOnceFromItsBaseAndNeverWhenDisabledOrExpired) {
  CronJob j = job("0 10 * * *", true, "2024-05-01T09:59:30Z");
  // The first fire time after the creation at 09:59:30 is 10:00:00, so the job is not due one
  // second earlier and is due at that very second.
  EXPECT_FALSE(j.is_due(at("2024-05-01T09:59:59Z"), 0));
  EXPECT_TRUE(j.is_due(at("2024-05-01T10:00:00Z"), 0));
  // Read in the offset: 10:00 at +01:00 is 09:00 UTC, already passed at creation.
  EXPECT_EQ(text(j.next_run_after(at("2024-05-01T09:59:30Z"), 3600)), "2024-05-02T09:00:00Z");
  // However many fire times were missed, an overdue one is the next run.
  EXPECT_EQ(text(j.next_run_after(at("2024-05-04T12:00:00Z"), 0)), "2024-05-01T10:00:00Z");
  EXPECT_TRUE(j.is_due(at("2024-05-04T12:00:00Z"), 0));

  CronJob expired = j;
  expired.expires_at = at("2024-05-01T10:00:00Z");
  // The expiry is exclusive: a fire time that falls exactly on it no longer runs, so this job,
  // whose first fire time is 10:00, never runs at all.
  EXPECT_FALSE(expired.is_due(at("2024-05-01T10:00:00Z"), 0));
  EXPECT_EQ(text(expired.next_run_after(at("2024-05-01T09:59:59Z"), 0)), "none") << "at the expiry is too late";
  CronJob disabled = j;
  disabled.enabled = false;
  EXPECT_FALSE(disabled.is_due(at("2024-05-02T10:00:00Z"), 0));
  EXPECT_EQ(text(disabled.next_run_after(at("2024-05-02T10:00:00Z"), 0)), "none");
}

TEST(CronJobTest, AOneShotJobRunsOnce) {
  CronJob j = job("* * * * *", false, "2024-05-01T10:00:00Z");
  // Starting a job that does not recur disables it at once, not when it finishes, so it can't be
  // started a second time while it runs.
  j.mark_started(at("2024-05-01T10:01:00Z"));
  EXPECT_EQ(j.run_count, 1u);
  EXPECT_FALSE(j.enabled);
  EXPECT_FALSE(j.is_due(at("2024-05-01T11:00:00Z"), 0));
  EXPECT_EQ(text(j.next_run_after(at("2024-05-01T11:00:00Z"), 0)), "none");
  j.mark_finished(std::nullopt, at("2024-05-01T10:02:00Z"), 0);
  // 10:02 passed before the run ended, but a one-shot job has no further run to miss, so nothing
  // is counted as skipped.
  EXPECT_EQ(j.skip_count, 0u);
  // Enabled again, it is due at the next fire time after its last firing.
  j.enabled = true;
  // The base is still the start at 10:01. Had the finish moved it to 10:02, the answer would be
  // 10:03.
  EXPECT_EQ(text(j.next_run_after(at("2024-05-01T10:01:30Z"), 0)), "2024-05-01T10:02:00Z");
}

// A file may hold counts at their largest value: a run or a skip keeps them there.
TEST(CronJobTest, CountsStopAtTheirLargestValue) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  CronJob j = job("* * * * *", true, "2024-05-01T09:00:00Z");
  j.run_count = kMax;
  // The run below passes three fire times, 10:01, 10:02 and 10:03. Plain addition to the maximum
  // less one would wrap round to 1; the count has to stop at the maximum.
  j.skip_count = kMax - 1;
  j.mark_started(at("2024-05-01T10:00:05Z"));
  EXPECT_EQ(j.run_count, kMax);
  j.mark_finished(std::nullopt, at("2024-05-01T10:03:30Z"), 0);
  EXPECT_EQ(j.skip_count, kMax);
}

TEST(CronJobTest, FireTimesPassedDuringARunAreSkipped) {
  CronJob j = job("* * * * *", true, "2024-05-01T09:00:00Z");
  j.last_error = "old";
  j.mark_started(at("2024-05-01T10:00:05Z"));
  // The error of an earlier run is cleared when the next one starts, so it is not mistaken for the
  // result of the run in progress.
  EXPECT_FALSE(j.last_error);
  EXPECT_TRUE(j.enabled);
  // The run lasts from 10:00:05 to 10:03:30 and so passes 10:01, 10:02 and 10:03. They are counted
  // as skipped and last_fired_at moves to the finish time; otherwise 10:01 would still be overdue
  // and the job would start again at once.
  j.mark_finished(std::string(600, 'x'), at("2024-05-01T10:03:30Z"), 0);
  EXPECT_EQ(j.skip_count, 3u);
  EXPECT_EQ(text(j.last_skipped_at), "2024-05-01T10:03:00Z");
  EXPECT_EQ(text(j.last_fired_at), "2024-05-01T10:03:30Z");
  EXPECT_EQ(text(j.next_run_after(at("2024-05-01T10:03:30Z"), 0)), "2024-05-01T10:04:00Z");
  ASSERT_TRUE(j.last_error);
  EXPECT_EQ(j.last_error->size(), 500u);
  // An error text marks the run as failed: last_finished_at is set, but last_success_at is left
  // alone.
  EXPECT_FALSE(j.last_success_at);
  EXPECT_EQ(text(j.last_finished_at), "2024-05-01T10:03:30Z");

  j.mark_started(at("2024-05-01T10:04:00Z"));
  // No minute begins between 10:04:00 and 10:04:10, so the skip count stays at 3. Finishing
  // without an error sets the success time.
  j.mark_finished(std::nullopt, at("2024-05-01T10:04:10Z"), 0);
  EXPECT_FALSE(j.last_error);
  EXPECT_EQ(text(j.last_success_at), "2024-05-01T10:04:10Z");
  EXPECT_EQ(j.skip_count, 3u);

  CronJob hourly = job("0 * * * *", true, "2024-05-01T09:00:00Z");
  hourly.mark_started(at("2024-05-01T10:00:00Z"));
  hourly.mark_finished(std::nullopt, at("2024-05-01T10:40:00Z"), 0);
  EXPECT_EQ(hourly.skip_count, 0u);
  // With no fire time between 10:00 and 10:40, last_fired_at keeps the start. It moves to the
  // finish only when something was skipped.
  EXPECT_EQ(text(hourly.last_fired_at), "2024-05-01T10:00:00Z");
  // Errors are cut by characters, not bytes.
  std::string accents;
  for (int i = 0; i < 600; ++i) accents += "\xC3\xA9";
  hourly.mark_finished(accents, at("2024-05-01T10:42:00Z"), 0);
  // Each accented letter takes two bytes, so 500 characters are 1000 bytes; a cut at 500 bytes
  // would keep only half of them.
  EXPECT_EQ(hourly.last_error, accents.substr(0, 1000));
}

TEST(CronJobTest, SkippedFireTimesStopAtTheExpiry) {
  struct Case {
    std::optional<std::string_view> expires;
    uint64_t skipped;
    std::string_view last_skipped, last_fired;
  };
  // Each run lasts from 10:00:05 to 10:03:30. Without an expiry three fire times are skipped. An
  // expiry at 10:02 leaves only 10:01, because a fire time on the expiry would not have run
  // anyway. An expiry at 10:01 leaves none, so last_fired_at stays at the start.
  const Case cases[] = {
      {std::nullopt, 3, "2024-05-01T10:03:00Z", "2024-05-01T10:03:30Z"},
      {"2024-05-01T10:02:00Z", 1, "2024-05-01T10:01:00Z", "2024-05-01T10:03:30Z"},
      {"2024-05-01T10:01:00Z", 0, "none", "2024-05-01T10:00:05Z"},
  };
  for (const auto& c : cases) {
    CronJob j = job("* * * * *", true, "2024-05-01T09:00:00Z");
    if (c.expires) j.expires_at = at(*c.expires);
    j.mark_started(at("2024-05-01T10:00:05Z"));
    j.mark_finished(std::nullopt, at("2024-05-01T10:03:30Z"), 0);
    const std::string label(c.expires.value_or("no expiry"));
    EXPECT_EQ(j.skip_count, c.skipped) << label;
    EXPECT_EQ(text(j.last_skipped_at), c.last_skipped) << label;
    EXPECT_EQ(text(j.last_fired_at), c.last_fired) << label;
  }
}

TEST(CronJobTest, IdsAreCheckedBeforeTheyAreLookedUp) {
  std::vector<CronJob> jobs = {job("* * * * *", true, "2024-05-01T09:00:00Z")};
  jobs[0].id = "0a1b2c3d";
  // The fallback 99 can't be a position in a list of one, so a failed lookup is not mistaken for
  // position 0.
  EXPECT_EQ(position_of_job(jobs, "0a1b2c3d").value_or(99), 0u);
  // Each id breaks the form in its own way: capitals, too short, letters beyond f, empty, path
  // characters, nine digits. They must give the invalid-id error, whereas the well-formed ffffffff
  // below gets as far as the search and is reported as not found.
  for (std::string_view bad : {"ABCDEF12", "abc", "abcdefgh", "", "../../x", "0a1b2c3d0"}) {
    auto r = position_of_job(jobs, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid cron job id: " + std::string(bad));
  }
  auto missing = position_of_job(jobs, "ffffffff");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cron job not found: ffffffff");
}

TEST(CronStoreTest, AMissingFileIsAnEmptyStoreThatSavesVersionOne) {
  dovek_testing::TempDir dir;
  const fs::path path = dir.path() / "cron" / "projects" / "app-00.json";
  auto store = CronStore::load(path);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_TRUE(store->jobs().empty());
  EXPECT_FALSE(fs::exists(path.parent_path())) << "loading never writes";
  // Saving creates the missing parent folders, which loading left alone.
  ASSERT_TRUE(store->save());
  EXPECT_EQ(read_file(path), "{\n  \"version\": 1,\n  \"jobs\": []\n}\n");
}

TEST(CronStoreTest, TheFileReadsAndWritesEverySeventeenKeys) {
  dovek_testing::TempDir dir;
  const fs::path path = dir.path() / "jobs.json";
  write_file(path, kOneJob);
  auto store = CronStore::load(path);
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_EQ(store->jobs().size(), 1u);
  const CronJob& j = store->jobs()[0];
  EXPECT_EQ(j.schedule.expression(), "*/5 * * * *");
  EXPECT_EQ(j.last_error, "exit \"1\"\n");
  EXPECT_EQ(j.run_count, 3u);
  ASSERT_TRUE(store->save());
  EXPECT_EQ(read_file(path), kOneJob) << "what was read is written back unchanged, offsets and fractions kept";

  // Optional keys may be left out and unknown ones are dropped; arrays read in field order.
  write_file(path, R"({"jobs":[{"id":"NOT-AN-ID","schedule":"0  9 * * 1-5","prompt":"p","cwd":"/w","enabled":false,
    "recurring":false,"created_at":"2024-05-01T09:00:00Z","updated_at":"2024-05-01T09:00:00Z","extra":{"x":[1]}}],
    "version":1,"note":"ignored"})");
  store = CronStore::load(path);
  ASSERT_TRUE(store) << store.error().message();
  // The two spaces in the file's expression come back as one: a schedule is kept in tidied form,
  // so the next save writes it that way.
  EXPECT_EQ(store->jobs()[0].schedule.expression(), "0 9 * * 1-5");
  EXPECT_FALSE(store->jobs()[0].last_fired_at);
  EXPECT_EQ(store->jobs()[0].skip_count, 0u);
  ASSERT_TRUE(store->save());
  const std::string saved = read_file(path);
  EXPECT_EQ(saved.find("extra"), std::string::npos);
  EXPECT_NE(saved.find("\"id\": \"NOT-AN-ID\""), std::string::npos) << "a foreign id is kept, though no id reaches it";
  // Optional keys that were left out are written in full, as null or 0, so a saved file has the
  // same keys for each job.
  EXPECT_NE(saved.find("\"last_skipped_at\": null,\n      \"last_error\": null,\n      \"run_count\": 0,"),
            std::string::npos)
      << saved;
  // The outer array holds the version and the jobs; the inner one holds the seventeen values of a
  // job in the order of the keys in kOneJob. Reordering the record's fields would change what such
  // a file means.
  write_file(path, R"([1, [["0a1b2c3d", "* * * * *", "p", "/w", true, true, "2024-05-01T09:00:00Z",
    "2024-05-01T09:00:00Z", null, null, null, null, null, null, null, 0, 0]]])");
  store = CronStore::load(path);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(store->jobs()[0].id, "0a1b2c3d");
}

TEST(CronStoreTest, UnreadableFilesAreRefused) {
  dovek_testing::TempDir dir;
  const fs::path path = dir.path() / "jobs.json";
  const std::string job = std::string(kOneJob).substr(kOneJob.find("{\n      \"id\""));
  // Cuts the job object out of kOneJob, from its opening brace up to the bracket that closes the
  // list. The line breaks stay in, and the position expected in the last case depends on them.
  const std::string body = job.substr(0, job.rfind("  ]"));
  struct Case {
    std::string name, file, message;
  };
  // Positions count from 1 and point to where reading stopped. {"jobs":[]} is 11 characters long,
  // so the missing version is noticed at its closing brace, column 11; the repeated key is
  // reported at its own last quote, column 22. In the schedule case the text starts on the third
  // line after six spaces, and its closing quote is column 30. The NUL case passes its length, 24,
  // since the string would otherwise end at the NUL.
  const Case cases[] = {
      {"version 2", R"({"version":2,"jobs":[]})", "unsupported cron store version: 2"},
      {"no version", R"({"jobs":[]})", "missing field `version` at line 1 column 11"},
      {"no jobs", R"({"version":1})", "missing field `jobs` at line 1 column 13"},
      {"repeated key", R"({"version":1,"version":1,"jobs":[]})", "duplicate field `version` at line 1 column 22"},
      {"trailing", R"({"version":1,"jobs":[]} x)", "trailing characters at line 1 column 25"},
      {"not UTF-8", "{\"version\":1,\"jobs\":[],\"x\":\"\xFF\"}", ""},
      {"NUL byte", std::string("{\"version\":1,\0\"jobs\":[]}", 24), ""},
      {"impossible schedule",
       "{\"version\":1,\"jobs\":[" + std::string(body).replace(body.find("*/5 * * * *"), 11, "0 0 30 2 *") + "]}",
       "cron schedule `0 0 30 2 *` has no possible calendar date at line 3 column 30"},
  };
  for (const auto& c : cases) {
    write_file(path, c.file);
    auto r = CronStore::load(path);
    ASSERT_FALSE(r) << c.name;
    // Cases without a message are checked by kind alone.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
    EXPECT_EQ(r.error().kind(), c.name == "version 2" ? CronError::Kind::UnsupportedVersion : CronError::Kind::Json)
        << c.name;
  }

  // Exactly 1 MiB is read; one byte more is refused by its size.
  std::string big = R"({"version":1,"jobs":[]})";
  // Trailing spaces are valid JSON, so they bring the file to the limit of 1048576 bytes without
  // changing what it says, and size is the only difference between the two loads.
  big += std::string(kMaxStoreFileBytes - big.size(), ' ');
  write_file(path, big);
  EXPECT_TRUE(CronStore::load(path));
  write_file(path, big + " ");
  auto too_big = CronStore::load(path);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "cron store file is too large: 1048577 bytes");

  write_file(dir.path() / "real.json", R"({"version":1,"jobs":[]})");
  // The link leads to a store that would load, so the refusal shows that links are not followed.
  fs::create_symlink(dir.path() / "real.json", dir.path() / "link.json");
  fs::create_directory(dir.path() / "dir.json");
  // An ordinary open of a FIFO for reading waits for a writer. A load that opened the path that
  // way before checking its type would hang here.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.json").c_str(), 0600), 0);
  for (const char* name : {"link.json", "dir.json", "fifo.json"}) {
    auto r = CronStore::load(dir.path() / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "cron store path must be a regular file: " + (dir.path() / name).string());
  }
}

// The refusal names the path as text: bytes of the state root's folders that are not UTF-8 are
// shown replaced, so the message stays text wherever it goes (the model's tool result, a log).
TEST(CronStoreTest, TheRefusalOfAPathThatIsNoFileIsText) {
  dovek_testing::TempDir dir;
  const fs::path odd = dir.path() / std::string("st\xFF\xFEte");
  // Creates a folder where the file is expected, which brings about the refusal. Each of the two
  // stray bytes above it becomes one U+FFFD in the message.
  fs::create_directories(odd / "jobs.json");
  auto r = CronStore::load(odd / "jobs.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CronError::Kind::NotRegularFile);
  EXPECT_EQ(r.error().message(),
            "cron store path must be a regular file: " + dir.path().string() + "/st\uFFFD\uFFFDte/jobs.json");
}

TEST(CronStoreTest, AFailedSaveWritesNothing) {
  dovek_testing::TempDir dir;
  const fs::path path = dir.path() / "jobs.json";
  write_file(path, kOneJob);
  for (int fault = 0; fault < 2; ++fault) {
    auto store = CronStore::load(path);
    ASSERT_TRUE(store);
    // Unlike the text of a run's error, a path is not repaired with U+FFFD: the altered text would
    // name another folder, so the save is refused.
    if (fault == 0) store->jobs()[0].cwd = fs::path(std::string("/work/\xFF"));
    else store->jobs()[0].created_at.offset = 30;  // RFC 3339 has no offset seconds
    auto saved = store->save();
    ASSERT_FALSE(saved) << fault;
    EXPECT_EQ(saved.error().kind(), CronError::Kind::Json);
    if (fault == 0) {
      EXPECT_EQ(saved.error().message(), "path contains invalid UTF-8 characters");
    }
    // The file is intact, so the whole text has to be produced before the old content is touched.
    // A writer that streamed into the file would leave half of it behind.
    EXPECT_EQ(read_file(path), kOneJob);
  }
}

TEST(CronStoreTest, ASaveNeverWritesAFileTooLargeToLoad) {
  dovek_testing::TempDir dir;
  const fs::path path = dir.path() / "jobs.json";
  write_file(path, kOneJob);
  auto store = CronStore::load(path);
  ASSERT_TRUE(store);
  store->jobs()[0].prompt = "x";
  ASSERT_TRUE(store->save());
  // Measures the file with a one-byte prompt. As x needs no escaping, each further x adds one
  // byte: if this were 600, a prompt of 1 + 1048576 - 600 = 1047977 bytes would bring the file to
  // exactly 1048576.
  const size_t small = read_file(path).size();
  // A prompt that brings the file to exactly the limit is written and read back.
  store->jobs()[0].prompt = std::string(1 + kMaxStoreFileBytes - small, 'x');
  ASSERT_TRUE(store->save());
  const std::string at_limit = read_file(path);
  EXPECT_EQ(at_limit.size(), kMaxStoreFileBytes);
  EXPECT_TRUE(CronStore::load(path));
  // One byte more would make every later load fail: refused, and the file stays as it was.
  store->jobs()[0].prompt += 'x';
  auto saved = store->save();
  ASSERT_FALSE(saved);
  // The limit applies to the finished text and is checked before writing, so the refused save
  // leaves the file from the previous one.
  EXPECT_EQ(saved.error().kind(), CronError::Kind::FileTooLarge);
  EXPECT_EQ(saved.error().message(), "cron store file is too large: 1048577 bytes");
  EXPECT_EQ(read_file(path), at_limit);
}

TEST(CronStoreTest, AddRemoveAndFinishChangeOnlyTheirJob) {
  dovek_testing::TempDir dir;
  const fs::path path = dir.path() / "jobs.json";
  auto store = CronStore::load(path);
  ASSERT_TRUE(store);
  auto first = store->add(schedule("* * * * *"), "one", "/w", true, std::nullopt, at("2024-05-01T09:00:00Z"));
  auto second = store->add(schedule("* * * * *"), "two", "/w", false, std::nullopt, at("2024-05-01T09:00:00Z"));
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  // The refused job must not enter the list; the count of one after the removal further down
  // confirms that only two were added.
  auto blank = store->add(schedule("* * * * *"), "  ", "/w", true, std::nullopt, Timestamp{});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().kind(), CronError::Kind::EmptyPrompt);
  ASSERT_TRUE(store->save());

  auto started = CronStore::load(path);
  ASSERT_TRUE(started);
  (*started->job_mut(*first))->mark_started(at("2024-05-01T09:01:00Z"));
  ASSERT_TRUE(started->save());
  // finish_job works on the file through its path and saves by itself. `started` knows nothing of
  // that change, and saving it now would undo the finish, so the test loads the file again.
  ASSERT_TRUE(CronStore::finish_job(path, *first, std::nullopt, at("2024-05-01T09:01:20Z"), 0));
  auto finished = CronStore::load(path);
  ASSERT_TRUE(finished);
  EXPECT_EQ(text(finished->jobs()[0].last_success_at), "2024-05-01T09:01:20Z");

  // Removal changes only the loaded list and hands back the job; the file follows with the save
  // below.
  auto removed = finished->remove(*first);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->prompt, "one");
  ASSERT_TRUE(finished->save());
  const std::string before = read_file(path);
  // A job can be removed while it is still running. Its late finish must report that the job is
  // gone and must neither bring it back nor rewrite the file.
  auto gone = CronStore::finish_job(path, *first, std::string("late"), at("2024-05-01T09:02:00Z"), 0);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "cron job not found: " + *first);
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(finished->jobs().size(), 1u);
  EXPECT_EQ(finished->jobs()[0].prompt, "two");
}

// A run's error may carry bytes that are not UTF-8 (a peer's reply, a tool's output): the file
// keeps them as U+FFFD, so it stays readable and the project's other jobs stay reachable.
TEST(CronStoreTest, ARunErrorThatIsNotUtf8LeavesTheFileReadable) {
  dovek_testing::TempDir dir;
  const fs::path path = dir.path() / "jobs.json";
  auto store = CronStore::load(path);
  ASSERT_TRUE(store);
  auto id = store->add(schedule("* * * * *"), "one", "/w", true, std::nullopt, at("2024-05-01T09:00:00Z"));
  ASSERT_TRUE(id);
  (*store->job_mut(*id))->mark_started(at("2024-05-01T09:01:00Z"));
  ASSERT_TRUE(store->save());
  // Three faults sit in this text: the bytes FF and FE, and C3, which opens a two-byte character
  // that never ends. Each becomes one replacement.
  ASSERT_TRUE(CronStore::finish_job(path, *id, std::string("exit \xFF\xFE: bad \xC3"), at("2024-05-01T09:01:20Z"), 0));
  auto loaded = CronStore::load(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->jobs()[0].last_error, "exit \xEF\xBF\xBD\xEF\xBF\xBD: bad \xEF\xBF\xBD");
  // The 500-character cut counts each replacement as one character.
  CronJob j = job("* * * * *", true, "2024-05-01T09:00:00Z");
  // mark_finished repairs the text itself, before any save, and only then cuts it: 600 stray bytes
  // become 600 characters, of which 500 are kept, 1500 bytes in all.
  j.mark_finished(std::string(600, '\xFF'), at("2024-05-01T10:00:00Z"), 0);
  ASSERT_TRUE(j.last_error);
  EXPECT_EQ(*j.last_error, [] {
    std::string s;
    for (int i = 0; i < 500; ++i) s += "\xEF\xBF\xBD";
    return s;
  }());
}

TEST(CronStoreTest, OfJobsSharingAnIdOnlyTheFirstIsReachedAndAllAreKept) {
  dovek_testing::TempDir dir;
  const fs::path path = dir.path() / "jobs.json";
  const std::string job_text = R"({"id":"0a1b2c3d","schedule":"* * * * *","prompt":"P","cwd":"/w","enabled":true,
    "recurring":true,"created_at":"2024-05-01T09:00:00Z","updated_at":"2024-05-01T09:00:00Z"})";
  auto with_prompt = [&](std::string_view prompt) {
    std::string t = job_text;
    // Replaces the quoted P, three characters, so that two jobs differ in nothing but their prompt
    // and the test can tell which one was reached.
    return t.replace(t.find("\"P\""), 3, "\"" + std::string(prompt) + "\"");
  };
  write_file(path, R"({"version":1,"jobs":[)" + with_prompt("one") + "," + with_prompt("two") + "]}");
  ASSERT_TRUE(CronStore::finish_job(path, "0a1b2c3d", std::string("failed"), at("2024-05-01T09:01:00Z"), 0));
  auto store = CronStore::load(path);
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_EQ(store->jobs().size(), 2u);
  EXPECT_EQ(store->jobs()[0].last_error, "failed");
  EXPECT_FALSE(store->jobs()[1].last_error);
  auto removed = store->remove("0a1b2c3d");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->prompt, "one");
  // With the first job gone the same id now leads to the second, which was kept all along.
  EXPECT_EQ((*store->job_mut("0a1b2c3d"))->prompt, "two");
}

// Each change is lock, load, change, save, unlock: no process loses another's job.
TEST(CronStoreTest, TwoProcessesAddingAtOnceBothKeepTheirJobs) {
  dovek_testing::TempDir dir;
  const fs::path path = dir.path() / "cron" / "projects" / "app.json";
  constexpr int kEach = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    pid_t child = ::fork();
    // The child must leave through _exit. Returning would run the rest of the test in a second
    // process and delete the temporary folder the parent still uses. The codes 1 to 4 tell which
    // step failed.
    if (child == 0) {
      for (int i = 0; i < kEach; ++i) {
        // Loading has to happen under the lock: if both processes read the same list, the later
        // save would drop the other's new job. `lock` is declared before `store` and so is
        // released last, at the end of each round, after the save.
        auto lock = StoreLock::acquire(path);
        if (!lock) ::_exit(1);
        auto store = CronStore::load(path);
        if (!store) ::_exit(2);
        const std::string prompt = "process " + std::to_string(p) + " job " + std::to_string(i);
        if (!store->add(schedule("* * * * *"), prompt, "/w", true, std::nullopt, Timestamp::now())) ::_exit(3);
        if (!store->save()) ::_exit(4);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (pid_t c : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(c, &status, 0), c);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto store = CronStore::load(path);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(store->jobs().size(), 2u * kEach);
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < kEach; ++i) {
      // The total alone could hide one job lost and another doubled, so each of the fifty prompts
      // is looked for by name.
      const std::string prompt = "process " + std::to_string(p) + " job " + std::to_string(i);
      bool found = false;
      for (const auto& j : store->jobs()) found = found || j.prompt == prompt;
      EXPECT_TRUE(found) << prompt;
    }
}

TEST(SameCwdTest, PathsAreTheSameByComponentsOrByWhereTheyLead) {
  dovek_testing::TempDir dir;
  fs::create_directories(dir.path() / "app");
  fs::create_directory_symlink(dir.path() / "app", dir.path() / "link");
  EXPECT_TRUE(same_cwd("/no/such/a/b", "/no/such/a//b/")) << "without touching the disk";
  // The texts differ here, so the answer comes from the disk, where the link leads to app.
  EXPECT_TRUE(same_cwd(dir.path() / "app", dir.path() / "link"));
  EXPECT_TRUE(same_cwd(dir.path() / "app", dir.path() / "app" / ".." / "app"));
  EXPECT_FALSE(same_cwd(dir.path() / "gone", dir.path() / "app"));
  // Two paths that can't be resolved are not the same just because both fail.
  EXPECT_FALSE(same_cwd(dir.path() / "gone", dir.path() / "gone2"));
}

TEST(SessionCronStoreTest, JobsLiveInMemoryBehindTheStoresRules) {
  SessionCronStore store;
  EXPECT_TRUE(store.jobs()->empty());
  auto blank = store.add(schedule("* * * * *"), "\n ", "/w", true, std::nullopt, Timestamp{});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().kind(), CronError::Kind::EmptyPrompt);
  EXPECT_TRUE(store.jobs()->empty());

  auto a = store.add(schedule("* * * * *"), "a", "/w", true, std::nullopt, at("2024-05-01T09:00:00Z"));
  auto b = store.add(schedule("0 * * * *"), "b", "/w", false, std::nullopt, at("2024-05-01T09:00:00Z"));
  ASSERT_TRUE(a && b);
  auto off = store.set_enabled(a->id, false, at("2024-05-01T09:30:00Z"));
  ASSERT_TRUE(off);
  auto on = store.set_enabled(a->id, true, at("2024-05-01T09:31:00Z"));
  ASSERT_TRUE(on);
  // The session store's add returns the whole job, which serves as the starting point here. After
  // switching off and on again only the stamp of the second change remains, and last_fired_at is
  // still unset.
  CronJob expected = *a;
  expected.updated_at = at("2024-05-01T09:31:00Z");
  EXPECT_EQ(*on, expected) << "only enabled and updated_at change";

  EXPECT_EQ(store.remove("abc").error().message(), "invalid cron job id: abc");
  EXPECT_EQ(store.remove("ffffffff").error().message(), "cron job not found: ffffffff");
  EXPECT_EQ(store.finish_job("ffffffff", std::nullopt, Timestamp{}, 0).error().kind(), CronError::Kind::JobNotFound);
  {
    // The inner block limits how long the jobs stay locked, so the lock is gone before finish_job
    // needs them.
    auto held = store.lock_jobs();
    ASSERT_TRUE(held);
    held->jobs()[1].mark_started(at("2024-05-01T10:00:00Z"));
  }
  ASSERT_TRUE(store.finish_job(b->id, std::string("failed"), at("2024-05-01T10:00:30Z"), 0));
  auto jobs = store.jobs();
  ASSERT_TRUE(jobs);
  EXPECT_EQ((*jobs)[1].last_error, "failed");
  // b does not recur, so mark_started disabled it, and a failed finish does not enable it for
  // another try.
  EXPECT_FALSE((*jobs)[1].enabled);
  auto removed = store.remove(a->id);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->prompt, "a");
  EXPECT_EQ(store.jobs()->size(), 1u);
}

// An exception that leaves a held lock poisons the store for good.
void poison(SessionCronStore& store) {
  // The held lock is a local of the try block, so it is destroyed while the exception is on its
  // way out. Throwing after the block had ended would find the lock already released and leave the
  // store usable.
  try {
    auto held = store.lock_jobs();
    throw std::runtime_error("died holding the lock");
  } catch (const std::runtime_error&) {
  }
}

TEST(SessionCronStoreTest, AdoptMovesEveryJobAndLosesNoneToAPoisonedStore) {
  SessionCronStore cleared, fresh;
  auto a = cleared.add(schedule("* * * * *"), "a", "/w", true, std::nullopt, at("2024-05-01T09:00:00Z"));
  auto b = cleared.add(schedule("* * * * *"), "b", "/w", true, std::nullopt, at("2024-05-01T09:00:00Z"));
  auto own = fresh.add(schedule("* * * * *"), "own", "/w", true, std::nullopt, at("2024-05-01T09:00:00Z"));
  ASSERT_TRUE(a && b && own);
  // Gives the first job an error and a finish time, so that a move which built the jobs afresh
  // would show in the comparison with `before`.
  ASSERT_TRUE(cleared.finish_job(a->id, std::string("x"), at("2024-05-01T09:01:00Z"), 0));
  const std::vector<CronJob> before = *cleared.jobs();

  ASSERT_TRUE(fresh.adopt(cleared));
  EXPECT_TRUE(cleared.jobs()->empty());
  auto moved = fresh.jobs();
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->size(), 3u);
  // The store's own jobs stay in front and the adopted ones follow in their old order.
  EXPECT_EQ((*moved)[0].prompt, "own");
  EXPECT_EQ((*moved)[1], before[0]) << "ids, counters and stamps kept";
  EXPECT_EQ((*moved)[2], before[1]);

  // Source and target are one store here, so emptying the first to fill the second must neither
  // lose nor double a job.
  ASSERT_TRUE(fresh.adopt(fresh));
  EXPECT_EQ(*fresh.jobs(), *moved) << "adopting itself changes nothing";

  // Into a poisoned store: the taken jobs go back to the store they came from.
  SessionCronStore dead;
  poison(dead);
  EXPECT_EQ(dead.jobs().error().message(), "cron store lock poisoned");
  auto refused = dead.adopt(fresh);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CronError::Kind::LockPoisoned);
  // Jobs, order and contents are as before the refused call, so a caller can go on using the
  // source store.
  EXPECT_EQ(*fresh.jobs(), *moved);
  // From a poisoned store: nothing is taken.
  EXPECT_EQ(fresh.adopt(dead).error().kind(), CronError::Kind::LockPoisoned);
  EXPECT_EQ(fresh.jobs()->size(), 3u);
}

}  // namespace
}  // namespace dovek_cron::store
