/*
 * Drives a whole Pi object against a scripted agent: launching a new or saved session, answering
 * dialogs, forking, and finding a prompt's entry in the session file. The scripts check what is
 * sent to Pi and in which order, while the tests check what comes back and the state kept in the
 * object. Request ids count up from the launch's get_state with id 1, so a fork is request 2 and
 * the state check after it request 3. A script has to be set before the launch that runs it.
 */
#include "harness/pi.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "harness/fake_agent_testing.h"
#include "testing/block_on.h"
#include "testing/temp_home.h"

namespace dovek_harness {

namespace {

using dovek_harness::Error;
using dovek_harness::agent_testing::FakeAgents;
using dovek_harness::pi::Pi;
using Json = dovek_formats::json::Value;
using Kind = Error::Kind;
namespace pi = dovek_harness::pi;

// Each test or table case makes its own, so files, notes and the agent process of one case do not
// reach the next.
struct Fixture : dovek_harness::agent_testing::AgentsFixture {
  // The base class is constructed first, so `agents` can be used here.
  std::filesystem::path file = agents.home() / "sessions" / "s1.jsonl";

  // A saved session is valid from the start; a test that needs a missing or different file changes
  // it afterwards.
  Fixture() { dovek_testing::write_file(file, header("S1") + "\n"); }
  std::string header(const std::string& id) const {
    return R"({"type":"session","id":")" + id + R"(","cwd":")" + agents.work().string() + R"("})";
  }
  // Written with the same member order as the encoded identity, since tests compare it with
  // identity_text() as plain text.
  std::string saved() const { return R"({"sessionFile":")" + file.string() + R"(","sessionId":"S1"})"; }
  // A get_state answer for request `id` naming session `session` in `session_file`.
  static std::string state(int id, const std::string& session, const std::string& session_file,
                           const std::string& model = R"({"provider":"p","id":"m","input":["text","image"]})") {
    // `model` goes in as raw JSON, which lets a case leave out the id or the input list. The
    // default one takes images.
    return "write {\"type\":\"response\",\"command\":\"get_state\",\"id\":\"" + std::to_string(id) +
           "\",\"success\":true,\"data\":{\"sessionId\":\"" + session + "\",\"sessionFile\":\"" + session_file +
           "\",\"model\":" + model + "}}\n";
  }
  [[nodiscard]] std::expected<std::shared_ptr<Pi>, Error> open(std::optional<std::string> identity,
                                                               std::optional<std::string> model = std::nullopt) {
    return run(Pi::launch(rt.executor(), agents.env(), agents.work(), std::move(identity), std::move(model)));
  }
  std::string noted(const char* what) const { return agents.noted("pi", what); }
  void stop(const Pi& p) { dovek_async::block_on(rt.executor(), p.rpc().shutdown()); }
};

// No session file is written at /tmp/n.jsonl, so a launch without a saved identity has to succeed
// without checking one. The arguments hold neither --session nor --model. The model's name is
// built from provider and id, "p" and "m" giving "p/m", and images() follows from "image" in the
// input list.
TEST(PiLaunch, ANewSessionTakesItsIdentityFromPi) {
  Fixture f;
  f.agents.scenario("pi", "exact {\"id\":\"1\",\"type\":\"get_state\"}\n" + Fixture::state(1, "N", "/tmp/n.jsonl"));
  auto opened = f.open(std::nullopt);
  ASSERT_TRUE(opened) << opened.error().text() << f.noted("failures");
  EXPECT_EQ(f.noted("args"), R"(["--mode","rpc","--offline","--no-themes","--approve"])");
  EXPECT_EQ((*opened)->identity_text(), R"({"sessionFile":"/tmp/n.jsonl","sessionId":"N"})");
  EXPECT_EQ((*opened)->model(), "p/m");
  EXPECT_TRUE((*opened)->images());
  f.stop(**opened);
}

// `started` tells the two kinds of refusal apart. A deleted session file is noticed before a
// process exists; another session or a model without an id shows only in Pi's answer, after the
// start.
TEST(PiLaunch, ASavedSessionMustStillBeTheOnePiOpens) {
  const struct {
    const char* name;
    bool saved_file_present;
    std::string session;  // what Pi reports
    std::string model;
    std::optional<Kind> error;
    bool started;
  } cases[] = {
      {"resumed", true, "S1", R"({"provider":"p","id":"m","input":["text"]})", std::nullopt, true},
      {"another session", true, "S2", R"({"provider":"p","id":"m"})", Kind::PiHistoryChanged, true},
      {"no model id", true, "S1", R"({"provider":"p"})", Kind::PiRejected, true},
      {"file deleted", false, "S1", "{}", Kind::HistoryMissing, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (!c.saved_file_present) std::filesystem::remove(f.file);
    // For the deleted file this script is never run, so its "{}" model plays no part.
    f.agents.scenario("pi", "read\n" + Fixture::state(1, c.session, f.file.string(), c.model));
    auto opened = f.open(f.saved(), "p/m");
    if (c.error) {
      ASSERT_FALSE(opened) << c.name;
      EXPECT_EQ(opened.error().kind(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(opened) << c.name << ": " << opened.error().text();
      // The input list of the resumed model has only "text".
      EXPECT_FALSE((*opened)->images());
      EXPECT_EQ((*opened)->identity_text(), f.saved());
      f.stop(**opened);
    }
    // An empty pid note means that no Pi was started, so there are no arguments or process to look
    // at.
    if (!c.started) {
      EXPECT_EQ(f.noted("pid"), "") << c.name;
      continue;
    }
    EXPECT_EQ(f.noted("args"), "[\"--mode\",\"rpc\",\"--offline\",\"--no-themes\",\"--approve\",\"--session\",\"" +
                                   f.file.string() + "\",\"--model\",\"p/m\"]")
        << c.name;
    // Holds for failed launches too: a launch that refuses Pi's answer must not leave the process
    // running.
    EXPECT_TRUE(dovek_harness::agent_testing::process_gone(std::stoi(f.noted("pid")))) << c.name;
  }
}

// Pi's session header names the folder Pi runs in with its links resolved: a saved session
// opened, and its prompt looked up, through a link to that folder is still this session's.
TEST(PiLaunch, ASavedSessionIsFoundThroughALinkedFolder) {
  Fixture f;
  // Resolved explicitly, because the agents' folder may be reached through a link itself and the
  // header needs the final form.
  const std::filesystem::path work = std::filesystem::canonical(f.agents.work());
  const std::filesystem::path linked = f.agents.home() / "linked-work";
  std::filesystem::create_directory_symlink(work, linked);
  const std::string header = R"({"type":"session","id":"S1","cwd":")" + work.string() + R"("})";
  // Replaces the fixture's file, whose header has the folder in unresolved form, and adds the one
  // user entry to look for.
  dovek_testing::write_file(
      f.file, header + "\n" + R"({"type":"message","id":"e1","message":{"role":"user","timestamp":7}})" + "\n");
  // Both ends of the window are included, so {7, 7} finds the entry with timestamp 7.
  auto entry = Pi::prompt_entry(f.saved(), linked, {7, 7}, std::nullopt);
  // The comparison can fail with a value or with an error in hand, so the message handles both.
  EXPECT_EQ(entry, std::string("e1")) << (entry ? *entry : entry.error().text());
  f.agents.scenario("pi", "read\n" + Fixture::state(1, "S1", f.file.string()));
  auto opened = f.run(Pi::launch(f.rt.executor(), f.agents.env(), linked, f.saved(), std::nullopt));
  ASSERT_TRUE(opened) << opened.error().text() << f.noted("failures");
  EXPECT_EQ((*opened)->identity_text(), f.saved());
  f.stop(**opened);
}

// The script lists the replies in the order of the calls below, and a call that sends nothing must
// leave no gap. A choice has to match exactly: "Yes" confirms, while "yes" cancels, as does
// "green" where only red and blue were offered.
TEST(PiDialogs, AnswersAndCancelsSayWhatPiAsked) {
  Fixture f;
  f.agents.scenario("pi", "read\n" + Fixture::state(1, "N", "/tmp/n.jsonl") +
                              "exact {\"type\":\"extension_ui_response\",\"id\":\"c1\",\"confirmed\":true}\n"
                              "exact {\"type\":\"extension_ui_response\",\"id\":\"c2\",\"cancelled\":true}\n"
                              "exact {\"type\":\"extension_ui_response\",\"id\":\"s1\",\"value\":\"blue\"}\n"
                              "exact {\"type\":\"extension_ui_response\",\"id\":\"s2\",\"cancelled\":true}\n"
                              "exact {\"type\":\"extension_ui_response\",\"id\":\"gone\",\"cancelled\":true}\n"
                              "exact {\"type\":\"extension_ui_response\",\"id\":7,\"cancelled\":true}\n"
                              "exact {\"type\":\"extension_ui_response\",\"id\":\"c3\",\"cancelled\":true}\n"
                              "write {\"type\":\"all-answered\"}\n");
  auto opened = f.open(std::nullopt);
  ASSERT_TRUE(opened) << opened.error().text();
  Pi& p = **opened;
  auto& state = p.turn_state();
  // The dialogs are stored directly, without the event reception, so the test depends on the
  // answering alone.
  state.dialogs.emplace("c1", pi::Confirm{});
  state.dialogs.emplace("c2", pi::Confirm{});
  state.dialogs.emplace("c3", pi::Confirm{});
  state.dialogs.emplace("s1", pi::Select{{"red", "blue"}});
  state.dialogs.emplace("s2", pi::Select{{"red", "blue"}});
  // The deadline is already reached when the turn is stored, so a later one can only come from an
  // answer.
  state.turn.emplace(pi::TurnRecord{.id = "pi-turn-1", .deadline = std::chrono::steady_clock::now()});
  // The choice sits under "pi_question", the id that the question events carry for Pi's dialogs.
  auto answer = [&](const char* id, const char* choice) {
    Json answers = dovek_formats::json::Object{
        {"pi_question", dovek_formats::json::Object{{"answers", dovek_formats::json::Array{Json(choice)}}}}};
    return f.run(p.answer(Json(id), std::move(answers)));
  };
  ASSERT_TRUE(answer("c1", "Yes"));
  // An answer gives the prompt fresh time, more than 25 seconds here, even though other dialogs
  // are still pending. Otherwise the time a user takes to decide would count against Pi.
  EXPECT_GT(state.turn->deadline, std::chrono::steady_clock::now() + std::chrono::seconds(25));
  ASSERT_TRUE(answer("c2", "yes"));
  ASSERT_TRUE(answer("s1", "blue"));
  ASSERT_TRUE(answer("s2", "green"));
  // A dialog that is not stored is no error for the caller; Pi is told that it is cancelled.
  ASSERT_TRUE(answer("gone", "Yes"));
  // An id that is not text is refused without a reply: the script's next line is already the
  // cancel for id 7. cancel_dialog in turn accepts a number and sends it back as a number.
  auto not_text = f.run(p.answer(Json(5), Json()));
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().kind(), Kind::InvalidFrame);
  ASSERT_TRUE(f.run(p.cancel_dialog(Json(7))));
  ASSERT_TRUE(f.run(p.cancel_dialog(Json("c3"))));
  // Refused choices remove their dialog as well; c2 and s2 were cancelled and must not wait on.
  EXPECT_TRUE(state.dialogs.empty());
  // The agent writes this line after its last expected reply, so waiting for it makes sure the
  // replies have been compared before the failures are read.
  auto done = f.run(p.rpc().next_event());
  ASSERT_TRUE(done && done->has_value()) << f.noted("failures");
  EXPECT_EQ(f.noted("failures"), "");
  f.stop(p);
}

// In "same session" the file is a new one and only the id is still "N", so a new file alone does
// not make a fork. Another model counts as changed history here, unlike at the end of a turn,
// where it has an error of its own. A cancelled fork is refused at once, without a get_state.
TEST(PiFork, TheNewSessionMustBeAnotherOneWithTheSameModel) {
  const struct {
    const char* name;
    std::string after_fork;
    std::optional<Kind> error;
  } cases[] = {
      {"forked",
       "write "
       "{\"type\":\"response\",\"command\":\"fork\",\"id\":\"2\",\"success\":true,\"data\":{\"cancelled\":false}}\n"
       "exact {\"id\":\"3\",\"type\":\"get_state\"}\n" +
           Fixture::state(3, "F", "/tmp/f.jsonl"),
       std::nullopt},
      {"cancelled",
       "write "
       "{\"type\":\"response\",\"command\":\"fork\",\"id\":\"2\",\"success\":true,\"data\":{\"cancelled\":true}}\n",
       Kind::PiRejected},
      {"same session",
       "write "
       "{\"type\":\"response\",\"command\":\"fork\",\"id\":\"2\",\"success\":true,\"data\":{\"cancelled\":false}}"
       "\nread\n" +
           Fixture::state(3, "N", "/tmp/f.jsonl"),
       Kind::PiHistoryChanged},
      {"another model",
       "write "
       "{\"type\":\"response\",\"command\":\"fork\",\"id\":\"2\",\"success\":true,\"data\":{\"cancelled\":false}}"
       "\nread\n" +
           Fixture::state(3, "F", "/tmp/f.jsonl", R"({"provider":"q","id":"m"})"),
       Kind::PiHistoryChanged},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The marker step closes the script, so a request too many would meet it and be noted as a
    // failure.
    f.agents.scenario("pi", "read\n" + Fixture::state(1, "N", "/tmp/n.jsonl") +
                                "exact {\"entryId\":\"e9\",\"id\":\"2\",\"type\":\"fork\"}\n" + c.after_fork +
                                "exact {\"type\":\"marker\"}\n");
    auto opened = f.open(std::nullopt);
    ASSERT_TRUE(opened) << opened.error().text();
    auto forked = f.run((*opened)->fork("e9", "p/m"));
    if (c.error) {
      ASSERT_FALSE(forked) << c.name;
      EXPECT_EQ(forked.error().kind(), *c.error) << c.name;
      // A fork that fails at any of these points leaves the object with the identity from the
      // launch.
      EXPECT_EQ((*opened)->identity_text(), R"({"sessionFile":"/tmp/n.jsonl","sessionId":"N"})") << c.name;
    } else {
      ASSERT_TRUE(forked) << c.name << ": " << forked.error().text() << f.noted("failures");
      EXPECT_EQ((*opened)->identity_text(), R"({"sessionFile":"/tmp/f.jsonl","sessionId":"F"})");
    }
    // Nothing more was asked of Pi: the marker is the next line it reads.
    ASSERT_TRUE(f.run((*opened)->rpc().send(dovek_formats::json::Object{{"type", "marker"}})));
    f.stop(**opened);
    EXPECT_EQ(f.noted("failures"), "") << c.name;
  }
}

// The prompt is found by role, time window and, when given, its text, and exactly one entry may
// fit: none and two are both refused.
TEST(PiPromptEntry, TheOneUserPromptInTheWindow) {
  const std::string msg = R"({"type":"message","id":"ID","message":{"role":"user","timestamp":TS,"content":CONTENT}})";
  // Works on a copy of the template. The numbers 2, 2 and 7 are the lengths of the placeholders,
  // and `content` is raw JSON, so a string brings its own quotes.
  auto entry = [&](const std::string& id, const std::string& ts, const std::string& content) {
    std::string s = msg;
    s.replace(s.find("ID"), 2, id);
    s.replace(s.find("TS"), 2, ts);
    s.replace(s.find("CONTENT"), 7, content);
    return s + "\n";
  };
  // With times 5 and 6, the window {6, 6} leaves only "b" and {5, 6} leaves both. The text parts
  // of "b" are joined without a separator and the image is skipped, giving "ab". An empty line
  // spoils the file even when one entry fits. A carriage return at the end of an entry is
  // accepted, but a line holding nothing else is not: that is why the case with "b" at 6 fails,
  // while in the last one the negative time is passed over and "c" is found.
  const struct {
    const char* name;
    std::string entries;
    std::pair<uint64_t, uint64_t> window;
    std::optional<std::string> prompt;
    std::expected<std::string, Error> want;
  } cases[] = {
      {"one instant", entry("a", "5", "\"x\"") + entry("b", "6", "\"x\""), {6, 6}, std::nullopt, std::string("b")},
      {"two in the window",
       entry("a", "5", "\"x\"") + entry("b", "6", "\"x\""),
       {5, 6},
       std::nullopt,
       std::unexpected(Error(Kind::PiHistoryChanged))},
      {"told apart by the text",
       entry("a", "5", "\"x\"") +
           entry("b", "6", R"([{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}])"),
       {0, 9},
       std::string("ab"),
       std::string("b")},
      {"none", entry("a", "5", "\"x\""), {6, 9}, std::nullopt, std::unexpected(Error(Kind::PiHistoryChanged))},
      {"an empty line",
       entry("a", "5", "\"x\"") + "\n" + entry("b", "6", "\"x\""),
       {6, 6},
       std::nullopt,
       std::unexpected(Error(Kind::PiHistoryChanged))},
      {"a negative time is no candidate",
       entry("a", "-6", "\"x\"") + entry("b", "6", "\"x\"") + "\r\n",
       {0, 9},
       std::nullopt,
       std::unexpected(Error(Kind::PiHistoryChanged))},
      {"carriage returns",
       entry("a", "-6", "\"x\"") + R"({"type":"message","id":"c","message":{"role":"user","timestamp":7}})"
                                   "\r\n",
       {0, 9},
       std::nullopt,
       std::string("c")},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Overwrites the fixture's file but keeps a valid header, so a refusal comes from the entries.
    dovek_testing::write_file(f.file, f.header("S1") + "\n" + c.entries);
    auto got = Pi::prompt_entry(f.saved(), f.agents.work(), c.window, c.prompt);
    EXPECT_EQ(got, c.want) << c.name << (got ? *got : got.error().text());
  }
}

}  // namespace

}  // namespace dovek_harness
