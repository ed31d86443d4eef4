/*
 * Exercises the automation modes against an in-memory session store and a jobs file in a temporary
 * folder. Most tests call the overloads that take an instant, so expiries and next runs can be
 * compared as exact text. Tools built by the fixture share one session store and one file path,
 * which lets a job made through one tool be found through the next. The last test goes through the
 * registry's tool instead, from JSON text to result, and there the real clock is used.
 */
#include "dovek-tools/service/automation/tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"
#include "cron/time_testing.h"
#include "formats/json_value.h"
#include "mirel-core/tool.h"
#include "testing/temp_home.h"

namespace dovek_tools::automation {
namespace {

namespace fs = std::filesystem;
using dovek_cron::store::CronStore;
using dovek_cron::store::SessionCronStore;
using dovek_formats::json::Value;

using dovek_cron::time_testing::at;

// Each test gets a fresh fixture, so the temporary folder and the session store start out empty
// and no job carries over from another test.
class AutomationToolTest : public ::testing::Test {
 protected:
  // Only the two workspace folders are made. The folders above the jobs file are left out on
  // purpose of the durable tests, which need the store to write there all the same.
  AutomationToolTest() {
    fs::create_directories(project_);
    fs::create_directories(other_);
  }

  // Every call returns a new tool over the same session_ and store_path_, so state lives in the
  // fixture and not in the tool. The default offset is zero, which makes schedule hours UTC hours.
  AutomationUpdateTool tool(bool tui = true, registry::LocalOffset offset = {}) const {
    return AutomationUpdateTool{.store_path = store_path_,
                                .cwd = project_,
                                .session_store = session_,
                                .has_tui_session = tui,
                                .local_offset = offset};
  }

  // The prompt is padded with blanks so that a test can see it trimmed. Passing nullopt for
  // durable stands for a JSON null, which create treats as a session job.
  static AutomationUpdateArgs create(std::string schedule, bool once, std::optional<bool> durable,
                                     std::optional<uint64_t> days = std::nullopt) {
    return AutomationUpdateArgs{.mode = AutomationMode::Create,
                                .schedule = std::move(schedule),
                                .prompt = "  run the tests  ",
                                .once = once,
                                .durable = durable,
                                .expires_after_days = days,
                                .id = std::nullopt};
  }
  // Only the mode and the id are set, because required_id refuses a request in which one of the
  // other fields is present.
  static AutomationUpdateArgs by_id(AutomationMode mode, std::string id) {
    AutomationUpdateArgs a;
    a.mode = mode;
    a.id = std::move(id);
    return a;
  }

  // The message after the check is evaluated only when the check fails, so error() is not called
  // on a result that holds a value. A failed or unreadable result comes back as a null Value.
  static Value parsed(const std::expected<std::string, AutomationUpdateError>& out) {
    EXPECT_TRUE(out) << out.error().message();
    return out ? dovek_formats::json::parse(*out).value_or(Value()) : Value();
  }

  // Members are initialized in the order they are declared. The folder must stay first because the
  // three paths below are built from it; for the same reason it is destroyed after them.
  dovek_testing::TempDir dir_;
  fs::path project_ = dir_.path() / "app";
  fs::path other_ = dir_.path() / "other";
  fs::path store_path_ = dir_.path() / "cron" / "projects" / "app.json";
  std::shared_ptr<SessionCronStore> session_ = std::make_shared<SessionCronStore>();
};

TEST_F(AutomationToolTest, ADurableCreateWritesTheProjectFile) {
  // The half second puts the instant just past 09:00, so that day's run is gone, and it also shows
  // that the expiry keeps fractions of a second.
  const Timestamp now = at("2024-05-01T09:00:00.5Z");
  // The blanks at both ends and the run of blanks inside test two things: the ends are trimmed
  // before parsing, and the reported expression has single blanks between its fields.
  auto out = tool().create(create("  0 9 * *   1-5 ", /*once=*/false, /*durable=*/true, /*days=*/7), now);
  Value v = parsed(out);
  EXPECT_EQ(v.find("action")->as_string(), "created");
  const Value& job = *v.find("job");
  EXPECT_EQ(v.find("id")->as_string(), job.find("id")->as_string());
  // Seven days are 7 * 86400 = 604800 seconds, which lands on the same time of day on 8 May.
  EXPECT_EQ(job.find("expires_at")->as_string(), "2024-05-08T09:00:00.5Z");
  EXPECT_EQ(job.find("schedule")->as_string(), "0 9 * * 1-5");
  EXPECT_EQ(job.find("scope")->as_string(), "project");
  EXPECT_TRUE(job.find("durable")->as_bool());
  EXPECT_TRUE(job.find("recurring")->as_bool());
  EXPECT_EQ(job.find("prompt")->as_string(), "run the tests");
  EXPECT_EQ(job.find("next_run_at")->as_string(), "2024-05-02T09:00:00Z") << "9:00 of the creation day has passed";
  EXPECT_EQ(job.as_object().size(), 13u);
  // A durable job goes to the file alone; a copy in the session store would be listed twice.
  EXPECT_TRUE(session_->jobs()->empty());

  // Loading the file again proves that the job was saved and not merely reported. The lock file is
  // expected to remain after the call.
  auto store = CronStore::load(store_path_);
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_EQ(store->jobs().size(), 1u);
  EXPECT_EQ(store->jobs()[0].id, job.find("id")->as_string());
  EXPECT_EQ(store->jobs()[0].cwd, project_);
  EXPECT_TRUE(fs::exists(dovek_cron::store::lock_path(store_path_)));
}

TEST_F(AutomationToolTest, TheJobObjectInAFixedOffset) {
  // At +05:30 the schedule's 09:00 is 03:30 UTC.
  const Timestamp now = at("2024-05-01T04:00:00Z");
  // The offset is 5 * 3600 + 30 * 60 = 19800 seconds. The instant 04:00 UTC is 09:30 there, so the
  // day's 09:00 has passed and the next run is 03:30 UTC on 2 May.
  const registry::LocalOffset india{5, 30, 0};
  auto out = tool(true, india).create(create("0 9 * * *", /*once=*/true, /*durable=*/std::nullopt), now);
  ASSERT_TRUE(out) << out.error().message();
  // The id is made at creation and is not known beforehand, so it is read from the reply and
  // spliced into the expected text below.
  const std::string id = parsed(out).find("id")->as_string();
  auto listed = tool(true, india).list(AutomationUpdateArgs{.mode = AutomationMode::List}, now);
  ASSERT_TRUE(listed);
  // The whole text is compared, which pins the key order, the two-space indentation and the nulls.
  // A new or renamed key in job_json has to be matched here.
  EXPECT_EQ(*listed,
            "{\n"
            "  \"jobs\": [\n"
            "    {\n"
            "      \"cwd\": \"" +
                project_.string() +
                "\",\n"
                "      \"durable\": false,\n"
                "      \"enabled\": true,\n"
                "      \"expires_at\": null,\n"
                "      \"id\": \"" +
                id +
                "\",\n"
                "      \"last_error\": null,\n"
                "      \"next_run_at\": \"2024-05-02T03:30:00Z\",\n"
                "      \"prompt\": \"run the tests\",\n"
                "      \"recurring\": false,\n"
                "      \"run_count\": 0,\n"
                "      \"schedule\": \"0 9 * * *\",\n"
                "      \"scope\": \"session\",\n"
                "      \"skip_count\": 0\n"
                "    }\n"
                "  ]\n"
                "}");
  // West of UTC the same schedule fires later in the UTC day.
  auto west = tool(true, registry::LocalOffset{-7, 0, 0}).list(AutomationUpdateArgs{.mode = AutomationMode::List}, now);
  // At -07:00 the same instant is 21:00 on 30 April, so the next 09:00 is on 1 May, at 16:00 UTC.
  // The job was created under +05:30, which shows that the offset of the listing tool counts and
  // not that of the creating one.
  EXPECT_EQ(parsed(west).find("jobs")->as_array()[0].find("next_run_at")->as_string(), "2024-05-01T16:00:00Z");
}

TEST_F(AutomationToolTest, RefusalsComeBeforeAnyStoreIsTouched) {
  const Timestamp now = at("2024-05-01T09:00:00Z");
  // Starts from a valid durable create and applies one change, so the refusal can be traced to
  // that change.
  auto with = [](auto change) {
    AutomationUpdateArgs a = create("* * * * *", false, true);
    change(a);
    return a;
  };
  struct Case {
    AutomationUpdateArgs args;
    bool tui;
    std::string message;
  };
  // Several rows also pin which check wins. A blank schedule with no prompt reports the schedule,
  // and a bad schedule with an empty id reports the id. 2^63 days is one above the int64_t
  // maximum, while 3'000'000 days fits the arithmetic but lies over 8,200 years ahead, past year
  // 9999. The last two rows pass the argument checks and fail on the id itself.
  const Case cases[] = {
      {with([](auto& a) { a.schedule = " \t", a.prompt.reset(); }), true, "schedule is required for mode=create"},
      {with([](auto& a) { a.schedule.reset(); }), true, "schedule is required for mode=create"},
      {with([](auto& a) { a.prompt = "\n"; }), true, "prompt is required for mode=create"},
      {with([](auto& a) { a.once.reset(); }), true, "once is required for mode=create"},
      {with([](auto& a) { a.expires_after_days = 0; }), true, "expires_after_days must be positive"},
      {with([](auto& a) { a.expires_after_days = uint64_t{1} << 63; }), true, "expires_after_days is too large"},
      {with([](auto& a) { a.expires_after_days = 3'000'000; }), true, "expires_after_days is too large"},
      {with([](auto& a) { a.schedule = "not a schedule", a.id = ""; }), true, "id must be null for mode=create"},
      {with([](auto& a) { a.schedule = "61 * * * *"; }), true, "minute value 61 is out of range (0-59)"},
      {with([](auto& a) { a.durable.reset(); }), false,
       "session-only automations require an active TUI session; set durable=true to persist an automation"},
      {with([](auto& a) { a.durable = false; }), false,
       "session-only automations require an active TUI session; set durable=true to persist an automation"},
      {[] {
         // Built from blank arguments, because the fields of a create would bring the same message
         // by themselves. Here the empty id is the sole cause, which shows that presence counts
         // and not content.
         AutomationUpdateArgs a{.mode = AutomationMode::List};
         a.id = "";
         return a;
       }(),
       true, "schedule, prompt, once, durable, expires_after_days, and id must be null for mode=list"},
      {with([](auto& a) { a.mode = AutomationMode::Remove, a.id = "0a1b2c3d"; }), true,
       "schedule, prompt, once, durable, and expires_after_days must be null for id-based modes"},
      {by_id(AutomationMode::Enable, "  "), true, "id is required for this mode"},
      {by_id(AutomationMode::Disable, "ABCDEFGH"), true, "invalid cron job id: ABCDEFGH"},
      {by_id(AutomationMode::Remove, "0a1b2c3d"), true, "cron job not found: 0a1b2c3d"},
  };
  for (const auto& c : cases) {
    auto t = tool(c.tui);
    // Starts out holding an empty string, which counts as success, so a row whose call assigned
    // nothing would fail the assertion below.
    std::expected<std::string, AutomationUpdateError> r;
    // Calls the modes directly instead of through run, because run takes the present instant from
    // the clock. Enable and Disable share the default branch and turn the mode into the flag.
    switch (c.args.mode) {
      case AutomationMode::Create:
        r = t.create(c.args, now);
        break;
      case AutomationMode::List:
        r = t.list(c.args, now);
        break;
      case AutomationMode::Remove:
        r = t.remove(c.args, now);
        break;
      default:
        r = t.set_enabled(c.args, c.args.mode == AutomationMode::Enable, now);
    }
    // This must be an assertion that ends the test, since the next line calls error(), which needs
    // a failed result.
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Holds for the not-found row as well: change_project_job returns before its save, so looking
  // for an unknown id does not create a jobs file.
  EXPECT_FALSE(fs::exists(store_path_));
  EXPECT_TRUE(session_->jobs()->empty());
}

TEST_F(AutomationToolTest, EnableDisableAndRemoveFindTheJobInItsStore) {
  const Timestamp now = at("2024-05-01T09:00:00Z");
  // The jobs file does not exist yet, and listing it gives an empty array, not an error.
  EXPECT_EQ(tool().list(AutomationUpdateArgs{.mode = AutomationMode::List}, now).value_or(""), "{\n  \"jobs\": []\n}");

  const std::string session_id =
      parsed(tool().create(create("*/10 * * * *", false, false), now)).find("id")->as_string();
  // The id is sent with a blank on each side; the reply carries the trimmed one.
  auto disabled = parsed(tool().set_enabled(by_id(AutomationMode::Disable, " " + session_id + " "), false, now));
  EXPECT_EQ(disabled.find("action")->as_string(), "disabled");
  EXPECT_EQ(disabled.find("id")->as_string(), session_id);
  EXPECT_TRUE(disabled.find("job")->find("next_run_at")->is_null()) << "a disabled job has no next run";
  EXPECT_FALSE(fs::exists(store_path_)) << "a session job never touches the project file";

  const std::string project_id = parsed(tool().create(create("0 * * * *", false, true), now)).find("id")->as_string();
  // A job of the file that another folder made: listed, but not this tool's to change.
  AutomationUpdateTool elsewhere = tool();
  // Only the folder differs. Both tools write to the same file, so the file ends up with jobs of
  // two folders.
  elsewhere.cwd = other_;
  const std::string foreign_id =
      parsed(elsewhere.create(create("0 * * * *", false, true), now)).find("id")->as_string();
  auto all = parsed(tool().list(AutomationUpdateArgs{.mode = AutomationMode::List}, now)).find("jobs")->as_array();
  // One session job and two file jobs. The session job comes first, then the file's jobs in the
  // order they were added, which puts the other folder's job at index 2.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].find("scope")->as_string(), "session");
  EXPECT_EQ(all[2].find("id")->as_string(), foreign_id);
  // The session store does not know this id and the file does, so the refusal comes from the
  // folder comparison, worded like an unknown id.
  auto refused = tool().set_enabled(by_id(AutomationMode::Enable, foreign_id), true, now);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cron job not found: " + foreign_id);
  EXPECT_EQ(tool().remove(by_id(AutomationMode::Remove, foreign_id), now).error().message(),
            "cron job not found: " + foreign_id);

  // Five minutes after creation, so the updated_at read back below can only come from this change.
  auto off = parsed(tool().set_enabled(by_id(AutomationMode::Disable, project_id), false, at("2024-05-01T09:05:00Z")));
  EXPECT_EQ(off.find("job")->find("scope")->as_string(), "project");
  auto store = CronStore::load(store_path_);
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->jobs()[0].enabled);
  EXPECT_EQ(dovek_formats::format_rfc3339(store->jobs()[0].updated_at).value_or(""), "2024-05-01T09:05:00Z");

  auto removed = parsed(tool().remove(by_id(AutomationMode::Remove, project_id), now));
  EXPECT_EQ(removed.find("action")->as_string(), "removed");
  // The job was disabled above, so a false here shows that the reply describes the job as last
  // saved.
  EXPECT_FALSE(removed.find("job")->find("enabled")->as_bool()) << "the job as it stood";
  auto gone = parsed(tool().remove(by_id(AutomationMode::Remove, session_id), now));
  EXPECT_EQ(gone.find("job")->find("scope")->as_string(), "session");
  store = CronStore::load(store_path_);
  ASSERT_TRUE(store);
  ASSERT_EQ(store->jobs().size(), 1u);
  // The two removals leave the other folder's job in place, so saving the file keeps jobs that the
  // tool may not change.
  EXPECT_EQ(store->jobs()[0].id, foreign_id);
  EXPECT_TRUE(session_->jobs()->empty());
}

// The registry's tool reads the model's JSON and runs the mode off the async threads.
TEST_F(AutomationToolTest, TheCallBodyRunsTheMode) {
  registry::ToolContext ctx;
  ctx.workspace_root = project_;
  ctx.cron_jobs_file = store_path_;
  ctx.cron_store = session_;
  // Without this flag the create below would be refused, since its null durable asks for a session
  // job.
  ctx.automation_flags[registry::kHasTuiSession] = true;
  auto t = automation::tool(ctx, {.name = std::string(kName), .description = {}, .parameters = {}});
  dovek_async::Runtime runtime(1);
  // Starts the coroutine on the runtime and blocks the test thread until it has finished, so each
  // call is complete before the next statement runs.
  auto call = [&](std::string args) { return dovek_async::spawn(runtime.executor(), t->call(std::move(args))).wait(); };
  auto made = call(R"({"mode":"create","schedule":"* * * * *","prompt":"p","once":true,"durable":null,"id":null,
                       "expires_after_days":null})");
  ASSERT_TRUE(made) << made.error().to_string();
  // The time of this call comes from the real clock, so the test looks for the action and avoids
  // the time fields.
  EXPECT_NE(made->find("\"action\": \"created\""), std::string::npos) << *made;
  EXPECT_EQ(session_->jobs()->size(), 1u);
  auto refused = call(R"({"mode":"list","id":"x"})");
  ASSERT_FALSE(refused);
  // The prefix tells the two failures apart: ToolCallError for a refusal by the mode, and
  // JsonError, further down, for arguments that could not be read, in which case no mode runs.
  EXPECT_EQ(refused.error().to_string(),
            "ToolCallError: schedule, prompt, once, durable, expires_after_days, and id must be null for mode=list");
  // disable and enable reach the job with the flag of their mode.
  auto json = [](const std::string& text) { return dovek_formats::json::parse(text).value_or(Value()); };
  const std::string id = json(*made).find("id")->as_string();
  auto disabled = call(R"({"mode":"disable","id":")" + id + R"("})");
  ASSERT_TRUE(disabled) << disabled.error().to_string();
  EXPECT_FALSE(json(*disabled).find("job")->find("enabled")->as_bool()) << *disabled;
  // Reads the fixture's own store, which shows that the tool works on the shared session store and
  // not on a copy.
  EXPECT_FALSE(session_->jobs()->at(0).enabled);
  auto enabled = call(R"({"mode":"enable","id":")" + id + R"("})");
  ASSERT_TRUE(enabled) << enabled.error().to_string();
  EXPECT_TRUE(session_->jobs()->at(0).enabled);
  // An id without a mode is refused while the arguments are read; there is no default mode.
  auto modeless = call(R"({"id":"x"})");
  ASSERT_FALSE(modeless);
  EXPECT_TRUE(modeless.error().to_string().starts_with("JsonError: missing field `mode`"))
      << modeless.error().to_string();
  auto unread = call(R"({"mode":"pause"})");
  ASSERT_FALSE(unread);
  EXPECT_TRUE(unread.error().to_string().starts_with("JsonError: unknown variant `pause`"))
      << unread.error().to_string();
}

}  // namespace
}  // namespace dovek_tools::automation
