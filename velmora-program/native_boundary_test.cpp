/*
 * Runs the native commands inside the test process, with real files as both descriptors, and
 * compares the bytes written and the error text with exact expectations. Command runs go through
 * answer(), which writes the input file, calls run_native_boundary and reads the output file back;
 * fixture helpers then check the outcome and decode the message behind the four-byte length. One
 * family of fixtures saves a conversation under a temporary state folder and calls the form
 * without an environment. The other builds a temporary home and passes an environment pointing at
 * it, so configuration written by a test is what the command reads. The skill folder test calls
 * its function directly.
 */
#include "velmora-program/native_boundary.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "config/paths.h"
#include "dovek-app-server/history.h"
#include "dovek-app-server/session_list_testing.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-runtime/skills.h"
#include "env/environment.h"
#include "formats/protobuf.h"
#include "session-store/image.h"
#include "session-store/writer.h"
#include "testing/images.h"
#include "testing/temp_home.h"
#include "velmora-program/frame.h"

namespace velmora_program {
namespace {

namespace fs = std::filesystem;

TEST(NativeBoundarySkills, OnlyTheFoldersOwnSkillDirectory) {
  dovek_testing::TempDir dir;
  // Canonical from the start, because the paths expected below are compared as text and a
  // temporary folder may itself be reached through a symbolic link.
  fs::path repo = fs::canonical(dir.path()) / "repo";
  fs::path project = repo / "packages" / "app";
  fs::create_directories(repo / ".git");
  fs::create_directories(repo / ".agents" / "skills" / "root-skill");
  fs::create_directories(project / ".agents" / "skills" / "app-skill");

  // The list starts with the repository root's skills and an unrelated folder, so the check below
  // shows that the call replaces the entries instead of adding to them.
  dovek_runtime::skills::SkillPaths paths{dir.path() / "state", {repo / ".agents" / "skills", "/elsewhere"}};
  use_project_skill_dir(paths, project);
  EXPECT_EQ(paths.project_dirs, std::vector<fs::path>{project / ".agents" / "skills"});

  // The list holds the app's entry from the call before, so an empty result means that the failed
  // lookup cleared it and did not just leave it alone.
  use_project_skill_dir(paths, repo / "missing");
  EXPECT_TRUE(paths.project_dirs.empty()) << "a folder that cannot be resolved gives no entry";
}

namespace v1 = dovek_protocol::v1;

// The id the fixture saves its conversation under and the requests built here ask for; both sides
// must use the same one.
constexpr const char* kSession = "0a1b2c3d-0000-4000-8000-000000000007";

// Runs `command` on `input` as its standard input; what it wrote, and its outcome.
struct Answer {
  // Two levels: the outer optional is empty when the command is not offered, the inner value tells
  // success from failure. Check the outer one before reading the inner one.
  std::optional<std::expected<void, CliError>> outcome;
  // Every byte of the output file, including the four-byte length in front of a framed answer.
  std::string written;
};
// Works through two files, `out_file` and the same name with ".in" added. Both are rewritten on
// each call, so a test can pass the same path again and again, but must take what it needs from
// one Answer before relying on the files of the next.
Answer answer(NativeBoundaryCommand command, const std::string& input, const fs::path& out_file,
              const std::optional<dovek_env::Environment>& env = std::nullopt) {
  // From a file: a request larger than a pipe's buffer would not fit before the command reads.
  const fs::path in_file = out_file.string() + ".in";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes it. A
  // named stream could still hold bytes in its buffer when the command starts to read.
  std::ofstream(in_file, std::ios::binary) << input;
  int in_fd = ::open(in_file.c_str(), O_RDONLY);
  // Truncation matters because tests reuse the path: without it a short answer would keep the tail
  // of a longer earlier one, and a failure that writes nothing would seem to have written
  // something.
  int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The command runs while the aggregate is being initialised; `written` starts empty and is
  // filled once the descriptors are closed. Without an `env` the form that uses the program's own
  // environment is called.
  Answer a{env ? run_native_boundary(command, in_fd, out, *env) : run_native_boundary(command, in_fd, out), {}};
  ::close(in_fd);
  ::close(out);
  std::ifstream in(out_file, std::ios::binary);
  a.written.assign(std::istreambuf_iterator<char>(in), {});
  return a;
}

// Encodes the message, then puts its length in front. A message whose fields are all unset encodes
// to no bytes and so gives an empty frame, which the commands refuse before looking at the
// request.
template <class T>
std::string request_frame(const T& request) {
  return frame(dovek_formats::protobuf::encode(request));
}

// Saves one conversation owned by "acct-x" before each test. The constructor body may use `dir`
// although it is declared last, since all members are built before the body runs.
class NativeBoundarySessions : public ::testing::Test {
 protected:
  NativeBoundarySessions() {
    dovek_app_server::server_testing::write_saved(state(),
                                                  {.id = kSession, .cwd = dir.path().string(), .owner = "acct-x"});
  }
  fs::path state() const { return dir.path() / "state"; }
  // Asks as the account that owns the saved conversation; tests for refusals change a field of
  // this valid request.
  v1::CatalogRequest catalog() const {
    return v1::CatalogRequest{.state_dir = state().string(), .account_id = "acct-x", .before = std::nullopt};
  }
  v1::SessionUpdateRequest rename(std::string title) const {
    v1::SessionUpdateRequest r{.state_dir = state().string(), .account_id = "acct-x", .session_id = kSession};
    // Calling the setter also selects the title as the request's one `change`; a test that clears
    // `change` thereby gets a request that asks for nothing.
    r.set_title() = std::move(title);
    return r;
  }
  dovek_testing::TempDir dir;
};

// The catalog and the update each answer one frame holding their message.
TEST_F(NativeBoundarySessions, AnswersOneFramedMessage) {
  auto listed = answer(NativeBoundaryCommand::SessionCatalog, request_frame(catalog()), dir.path() / "out");
  ASSERT_TRUE(listed.outcome && *listed.outcome) << (listed.outcome ? listed.outcome->error().message : "absent");
  // Must stop the test here when the answer is shorter than its length prefix, since substr(4)
  // throws on a string of fewer than four bytes.
  ASSERT_GE(listed.written.size(), 4u);
  // Frames the received body afresh and compares the two prefixes, which proves that the announced
  // length is exactly the number of bytes that follow.
  EXPECT_EQ(listed.written.substr(0, 4), frame(listed.written.substr(4)).substr(0, 4));
  auto page = dovek_formats::protobuf::decode<v1::SessionListResponse>(listed.written.substr(4));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->sessions.size(), 1u);
  EXPECT_EQ(page->sessions[0].session_id, kSession);

  auto renamed =
      answer(NativeBoundaryCommand::SessionUpdate, request_frame(rename("Release notes")), dir.path() / "out");
  ASSERT_TRUE(renamed.outcome && *renamed.outcome) << (renamed.outcome ? renamed.outcome->error().message : "absent");
  // The first four bytes are the length, so decoding starts behind them.
  auto updated = dovek_formats::protobuf::decode<v1::SessionUpdateResponse>(renamed.written.substr(4));
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->session_id, kSession);
  EXPECT_EQ(updated->title, "Release notes");
  // The catalog reads the new title back.
  auto again = answer(NativeBoundaryCommand::SessionCatalog, request_frame(catalog()), dir.path() / "out");
  ASSERT_TRUE(again.outcome && *again.outcome);
  EXPECT_EQ(dovek_formats::protobuf::decode<v1::SessionListResponse>(again.written.substr(4))->sessions[0].title,
            "Release notes");
}

// Whatever fails, each command says only its one sentence and writes nothing.
TEST_F(NativeBoundarySessions, EveryFailureIsTheCommandsOneSentence) {
  // Each of these three requests starts out valid and has one thing spoiled, so the refusal can be
  // put down to that one change.
  v1::CatalogRequest no_account = catalog();
  no_account.account_id.clear();
  v1::SessionUpdateRequest no_change = rename("x");
  no_change.change = {};
  v1::SessionUpdateRequest stranger = rename("x");
  stranger.account_id = "acct-y";
  struct Row {
    const char* name;
    NativeBoundaryCommand command;
    std::string input;
  };
  // The byte strings are given their lengths because a plain literal would end at its first zero
  // byte and turn these rows into empty input. In the limit row the header bytes 00 00 40 01 read
  // as 0x4001 = 16385, one more than 16384, and no body follows.
  const Row rows[] = {
      {"empty input", NativeBoundaryCommand::SessionCatalog, ""},
      {"two bytes", NativeBoundaryCommand::SessionUpdate, std::string("\0\0", 2)},
      {"empty frame", NativeBoundaryCommand::SessionCatalog, std::string("\0\0\0\0", 4)},
      {"frame over the limit", NativeBoundaryCommand::SessionCatalog, std::string("\0\0\x40\x01", 4)},
      {"one byte after the frame", NativeBoundaryCommand::SessionCatalog, request_frame(catalog()) + "x"},
      {"not a message", NativeBoundaryCommand::SessionUpdate, frame("\xff\xff\xff")},
      {"no account", NativeBoundaryCommand::SessionCatalog, request_frame(no_account)},
      {"no change", NativeBoundaryCommand::SessionUpdate, request_frame(no_change)},
      {"another account's session", NativeBoundaryCommand::SessionUpdate, request_frame(stranger)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto a = answer(row.command, row.input, dir.path() / "out");
    // Both checks must stop the row: the next line reads error(), which is valid only when the
    // command was offered and did fail.
    ASSERT_TRUE(a.outcome);
    ASSERT_FALSE(*a.outcome);
    EXPECT_EQ(a.outcome->error().display(),
              row.command == NativeBoundaryCommand::SessionCatalog ? kSessionCatalogFailed : kSessionUpdateFailed);
    EXPECT_EQ(a.written, "");
  }
}

// Adds helpers that run a command and check its outcome in one step, on top of the conversation
// saved by the base fixture.
class NativeBoundarySaved : public NativeBoundarySessions {
 protected:
  // `cwd` has to name the folder the conversation was saved with; `record` is where the page
  // starts, left out for the default page.
  v1::SessionHistoryRequest history(std::string cwd, std::optional<uint64_t> record = std::nullopt) const {
    return v1::SessionHistoryRequest{.state_dir = state().string(),
                                     .account_id = "acct-x",
                                     .session_id = kSession,
                                     .cwd = std::move(cwd),
                                     .record = record};
  }
  // Uses EXPECT because the fatal ASSERT forms cannot be used in a function that returns a value.
  // An unexpected success gives "", which also fails the caller's comparison with the command's
  // sentence.
  std::string failure_of(NativeBoundaryCommand command, const std::string& input) {
    auto a = answer(command, input, dir.path() / "out");
    EXPECT_TRUE(a.outcome && !*a.outcome) << "it succeeded";
    EXPECT_EQ(a.written, "");
    return a.outcome && !*a.outcome ? a.outcome->error().display() : "";
  }
  template <class T>
  T answered(NativeBoundaryCommand command, const std::string& input) {
    // Expects success and a readable message. When either is missing the test is marked as failed,
    // yet the function still returns an empty T, so the caller can go on without reading an absent
    // value.
    auto a = answer(command, input, dir.path() / "out");
    EXPECT_TRUE(a.outcome && *a.outcome) << (a.outcome && !*a.outcome ? a.outcome->error().display() : "absent");
    EXPECT_GE(a.written.size(), 4u);
    auto decoded = dovek_formats::protobuf::decode<T>(a.written.size() >= 4 ? a.written.substr(4) : "");
    EXPECT_TRUE(decoded);
    return decoded ? std::move(*decoded) : T{};
  }
};

// The page carries the items, where the next page starts and the model they were written with.
TEST_F(NativeBoundarySaved, HistoryAnswersAPageOfItems) {
  namespace t = dovek_app_server::server_testing;
  // The base constructor has already saved a conversation under the same id, without these
  // records. It is removed first so that the id leads to one transcript only.
  fs::remove_all(state() / "sessions");
  t::write_saved(state(), {.id = kSession,
                           .cwd = dir.path().string(),
                           .owner = "acct-x",
                           .records = {t::user_line("t1", 1, "first"), t::user_line("t2", 2, "second")}});
  // The folder is sent with a trailing slash although it was saved without one, so the match has
  // to be on the folder and not on the exact text.
  auto page = answered<v1::SessionHistoryPage>(NativeBoundaryCommand::SessionHistory,
                                               request_frame(history(dir.path().string() + "/")));
  ASSERT_EQ(page.items.size(), 2u);
  EXPECT_EQ(page.items[1].user_message()->text, "second");
  EXPECT_EQ(page.model, "llama3");
  // Both items fit on this page, so there is no record to go on from.
  EXPECT_FALSE(page.next_record);

  const std::string failed = kSessionHistoryFailed;
  // The same conversation asked for from another folder is refused, and so is a start at record 3,
  // which fails instead of giving an empty page.
  EXPECT_EQ(failure_of(NativeBoundaryCommand::SessionHistory, request_frame(history("/elsewhere"))), failed);
  EXPECT_EQ(failure_of(NativeBoundaryCommand::SessionHistory, request_frame(history(dir.path().string(), 3))), failed);
  EXPECT_EQ(failure_of(NativeBoundaryCommand::SessionHistory, ""), failed);
}

TEST_F(NativeBoundarySaved, AttachmentAnswersTheStoredImage) {
  // Goes through the real session writer because the image has to be stored with the transcript.
  // The order counts: create the session, bind the account the request will name, store the image,
  // then begin a turn and append the message that refers to it.
  auto paths = dovek_config::paths::Paths::from_root(state()).value();
  auto writer =
      dovek_session_store::writer::SessionWriter::create_for_model_target(paths, "local", "llama3", dir.path()).value();
  ASSERT_TRUE(writer.bind_account("acct-x"));
  // Small enough to come back in a single page, which is why no next offset is expected below.
  const std::string bytes = dovek_testing::png_of_size(2000);
  auto image = dovek_session_store::image::snapshot_image(writer.path(), bytes, "image/png", std::nullopt).value();
  writer.begin_turn("t1", 1);
  ASSERT_TRUE(writer.append_user_with_contexts("look", {image}, {}, {}, {}));
  // The image's source is taken from the history item, the way a client would learn it, and not
  // made up here. That ties the two reads together: what history hands out must be accepted by the
  // attachment command.
  auto page = dovek_app_server::history::read_history(
                  {.transcript = writer.path(), .session_id = writer.session_id(), .account_id = "acct-x"})
                  .value();
  auto item = dovek_formats::protobuf::decode<v1::HistoryItem>(page.page->content).value();
  const auto source = item.user_message()->attachments.at(0).source;

  // Only the account varies; the remaining fields describe a valid read from offset 0.
  auto request = [&](std::string account) {
    return v1::SessionAttachmentRequest{
        .state_dir = state().string(),
        .account_id = std::move(account),
        .read = v1::SessionAttachmentReadRequest{
            .session_id = writer.session_id(), .cwd = dir.path().string(), .source = source, .offset = 0}};
  };
  auto stored =
      answered<v1::SessionAttachmentPage>(NativeBoundaryCommand::SessionAttachment, request_frame(request("acct-x")));
  EXPECT_EQ(stored.data, bytes);
  EXPECT_EQ(stored.media_type, "image/png");
  EXPECT_FALSE(stored.next_offset);

  // Two requests with a part left out: first the whole read, then only the source inside it. They
  // must fail like the wrong account does, with the same sentence.
  auto no_read = request("acct-x");
  no_read.read.reset();
  auto no_source = request("acct-x");
  no_source.read->source.reset();
  for (const auto& r : {request("acct-y"), no_read, no_source})
    EXPECT_EQ(failure_of(NativeBoundaryCommand::SessionAttachment, request_frame(r)), kSessionAttachmentFailed);
  EXPECT_EQ(failure_of(NativeBoundaryCommand::SessionAttachment, ""), kSessionAttachmentFailed);
}

TEST_F(NativeBoundarySaved, ProjectsAreCreatedListedAndDeleted) {
  const fs::path folder = fs::canonical(dir.path());
  // `set` picks the one change the request carries. The result goes through answered(), so the
  // command itself must succeed even where the change is refused.
  auto change = [&](auto set) {
    v1::ProjectChangeRequest r{.state_dir = state().string(), .account_id = "acct-x"};
    set(r);
    return answered<v1::ProjectChangeResult>(NativeBoundaryCommand::ProjectUpdate, request_frame(r));
  };
  auto created = change([&](v1::ProjectChangeRequest& r) {
    r.set_create() = v1::ProjectCreateRequest{.name = "Site", .roots = v1::ProjectRoots{{folder.string()}}};
  });
  // project(), projects() and error() each give a value only when the result holds that kind, so
  // the kind is asserted before anything is read through it.
  ASSERT_TRUE(created.project());
  EXPECT_EQ(created.project()->name, "Site");
  auto listed = answered<v1::ProjectListResponse>(
      NativeBoundaryCommand::ProjectCatalog,
      request_frame(v1::ProjectCatalogRequest{.state_dir = state().string(), .account_id = "acct-x"}));
  ASSERT_EQ(listed.projects.size(), 1u);
  EXPECT_EQ(listed.projects[0].id, created.project()->id);

  // A refused change is the answer's error, not a failure of the command.
  auto refused = change([&](v1::ProjectChangeRequest& r) { r.set_delete().project_id = "nope"; });
  ASSERT_TRUE(refused.error());
  EXPECT_EQ(refused.error()->message, "That project no longer exists");
  // Deletes by the id the create answered with; the reply is the list of projects that remain,
  // here none.
  auto deleted = change([&](v1::ProjectChangeRequest& r) { r.set_delete().project_id = created.project()->id; });
  ASSERT_TRUE(deleted.projects());
  EXPECT_TRUE(deleted.projects()->projects.empty());

  // A missing account, unlike an unknown project id, fails the command itself, so no answer is
  // written.
  v1::ProjectCatalogRequest nobody{.state_dir = state().string(), .account_id = ""};
  EXPECT_EQ(failure_of(NativeBoundaryCommand::ProjectCatalog, request_frame(nobody)), kProjectCatalogFailed);
  EXPECT_EQ(failure_of(NativeBoundaryCommand::ProjectCatalog, ""), kProjectCatalogFailed);
  EXPECT_EQ(failure_of(NativeBoundaryCommand::ProjectUpdate, std::string("\0\0\0\0", 4)), kProjectUpdateFailed);
}

// The project change takes a larger request than the other commands.
TEST_F(NativeBoundarySaved, ProjectUpdateTakesRequestsUpToItsOwnLimit) {
  // Builds the four-byte length by hand, highest byte first, so a test can announce a size that
  // differs from what follows. 147456 is 0x00024000 and becomes the bytes 00 02 40 00.
  auto prefix = [](uint32_t n) { return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; };
  // A create of 147,456 bytes: its name is far too long, so the catalog refuses it in the answer.
  v1::ProjectChangeRequest big{.state_dir = state().string(), .account_id = "acct-x"};
  // Finds the name length that makes the whole request exactly 147456 bytes. The first round
  // encodes 147000 letters; with k bytes around them the step adds 456 - k letters, and the second
  // round hits the size, because the name's own length field stays three bytes wide. The step is
  // then 0 and the loop ends. Were the size too large, the unsigned subtraction would wrap and
  // still bring n down.
  for (size_t n = 147000, size = 0; size != 147456; n += 147456 - size) {
    big.set_create().name = std::string(n, 'n');
    size = dovek_formats::protobuf::encoded_size(big);
  }
  std::string body = dovek_formats::protobuf::encode(big);
  ASSERT_EQ(body.size(), 147456u);
  // A request exactly at the limit gets through the framing and is decoded: the refusal comes from
  // the project rules, inside a successful answer.
  auto refused = answered<v1::ProjectChangeResult>(NativeBoundaryCommand::ProjectUpdate, prefix(147456) + body);
  ASSERT_TRUE(refused.error());
  EXPECT_EQ(refused.error()->message, "That project name is too long");
  // One byte more is a failure of the command. The added "x" supplies the announced byte, so the
  // input is not cut short.
  EXPECT_EQ(failure_of(NativeBoundaryCommand::ProjectUpdate, prefix(147457) + body + "x"), kProjectUpdateFailed);
  // The catalog is sent only a header announcing 16385 bytes, far below what the update command
  // accepts, and fails.
  EXPECT_EQ(failure_of(NativeBoundaryCommand::ProjectCatalog, prefix(16385)), kProjectCatalogFailed);
}

// Lays out a home with a repository at work/repo, a project folder "app" inside it that has one
// skill, and "link", a symbolic link to "work" that gives the same folders a second, non-canonical
// path.
class NativeBoundaryAsIs : public ::testing::Test {
 protected:
  NativeBoundaryAsIs() {
    // Resolved once and used for all paths, because the commands compare folders in canonical
    // form; a home behind a symbolic link would be refused for the wrong reason.
    home = fs::canonical(dir.path());
    fs::create_directories(home / "work" / "repo" / ".git");
    fs::create_directories(home / "work" / "repo" / "app" / ".agents" / "skills" / "app-skill");
    std::ofstream(home / "work" / "repo" / "app" / ".agents" / "skills" / "app-skill" / "SKILL.md")
        << "---\nname: app-skill\ndescription: The app's own skill\n---\nDo it.\n";
    fs::create_symlink(home / "work", home / "link");
  }
  // The PATH leads nowhere, so no tool installed on the machine shows up in results, and the home
  // is the temporary one, so the user's own configuration is not read.
  dovek_env::Environment env() const { return dovek_env::Environment({{"PATH", "/nonexistent"}}, home); }
  Answer run(NativeBoundaryCommand command, const std::string& input) {
    return answer(command, input, home / "out", env());
  }
  // Same contract as failure_of() in the other fixture, but runs in the fixed environment. The ""
  // returned on success cannot match an expected error text.
  std::string error_of(NativeBoundaryCommand command, const std::string& input) {
    auto a = run(command, input);
    EXPECT_TRUE(a.outcome);
    EXPECT_TRUE(a.outcome && !*a.outcome) << "it succeeded";
    EXPECT_EQ(a.written, "");
    return a.outcome && !*a.outcome ? a.outcome->error().display() : "";
  }
  // The non-zero backend keeps the encoded message from being empty even when no folder is given.
  v1::PromptCatalogProject project(std::optional<std::string> cwd) const {
    return v1::PromptCatalogProject{.backend = v1::Backend{1}, .cwd = std::move(cwd)};
  }
  dovek_testing::TempDir dir;
  fs::path home;
};

// The three commands that report their failures as they are.
TEST_F(NativeBoundaryAsIs, ReportFramingFaultsAsTheyAre) {
  using C = NativeBoundaryCommand;
  v1::Request other;
  other.set_initialize_request();
  struct Row {
    std::string input;
    const char* error;
  };
  // The rows follow the stages of reading: no input at all, a length cut off after two of its four
  // bytes, a zero length, 0x4001 = 16385 against a limit of 16384, a body that does not decode,
  // and a byte left over after a complete frame.
  const Row rows[] = {
      {"", "missing input"},
      {std::string("\0\0", 2), "app-server input read failed"},
      {std::string("\0\0\0\0", 4), "app-server frame is empty"},
      {std::string("\0\0\x40\x01", 4), "app-server frame exceeds its size limit"},
      {frame("\xff\xff\xff"), "app-server frame is not a valid message"},
      {request_frame(project(std::nullopt)) + "x", "invalid input"},
  };
  // All three commands get the same bytes. The last row carries a prompt-catalog message even for
  // the agent catalog, which still answers "invalid input": leftover bytes are reported before the
  // kind of request is looked at.
  for (C command : {C::AgentCatalog, C::PromptCatalog, C::WorkspaceChanges})
    for (const Row& row : rows) EXPECT_EQ(error_of(command, row.input), row.error) << int(command) << " " << row.error;
  EXPECT_EQ(error_of(C::AgentCatalog, request_frame(other)), "Expected an agent catalog request");
  v1::Request none;
  none.id = 5;  // an empty message would be an empty frame
  EXPECT_EQ(error_of(C::AgentCatalog, request_frame(none)), "Expected an agent catalog request");
}

TEST_F(NativeBoundaryAsIs, AgentCatalogListsTheBuiltInAgentFirst) {
  v1::Request asked;
  asked.id = 9;
  // Calling the setter selects the kind of request, which is what the command checks; the flag's
  // value alone would not.
  asked.set_agent_catalog_request().include_native_models = false;
  auto a = run(NativeBoundaryCommand::AgentCatalog, request_frame(asked));
  ASSERT_TRUE(a.outcome && *a.outcome) << a.outcome->error().display();
  auto catalog = dovek_formats::protobuf::decode<v1::AgentCatalogResponse>(a.written.substr(4));
  ASSERT_TRUE(catalog);
  ASSERT_EQ(catalog->agents.size(), 1u);  // nothing else is on this PATH
}

TEST_F(NativeBoundaryAsIs, PromptCatalogTakesOnlyCanonicalTrustedFolders) {
  using C = NativeBoundaryCommand;
  const fs::path app = home / "work" / "repo" / "app";
  // The folder is set to "" and not left out. A zero enum value is not encoded, so without the
  // folder the message would be empty and the framing error would come first.
  EXPECT_EQ(error_of(C::PromptCatalog, request_frame(v1::PromptCatalogProject{.backend = v1::Backend{0}, .cwd = ""})),
            "Expected a Velmora project");
  // An empty folder, a relative one, and the app folder reached through the link: the last exists
  // and is the same place on disk, but is not spelled canonically.
  for (std::string cwd : {std::string(), std::string("work/repo"), (home / "link" / "repo" / "app").string()})
    EXPECT_EQ(error_of(C::PromptCatalog, request_frame(project(cwd))), "Select a canonical project folder") << cwd;
  // Only some error is required here; the wording for a folder that does not exist is not fixed by
  // this test.
  EXPECT_NE(error_of(C::PromptCatalog, request_frame(project((home / "missing").string()))), "");
  // Joins the entry names with spaces, so callers can search for one skill without depending on
  // the order or on which other entries are listed.
  auto skills_of = [&](std::optional<std::string> cwd) {
    auto a = run(C::PromptCatalog, request_frame(project(std::move(cwd))));
    EXPECT_TRUE(a.outcome && *a.outcome) << (a.outcome && !*a.outcome ? a.outcome->error().display() : "");
    auto catalog = dovek_formats::protobuf::decode<v1::PromptCatalogResponse>(a.written.substr(4));
    std::string names;
    for (const auto& e : catalog->entries) names += e.name + " ";
    return names;
  };
  // Untrusted, the folder gives no skills; once trusted, a trailing separator is still canonical.
  EXPECT_EQ(skills_of(app.string()).find("app-skill"), std::string::npos);
  EXPECT_EQ(skills_of(std::nullopt).find("app-skill"), std::string::npos);
  // The configuration is written only now, after the untrusted checks, since it changes what later
  // runs in this home answer.
  fs::create_directories(home / ".velmora");
  // Trust is recorded for the repository root while the request names the app folder inside it, so
  // this also shows that the decision covers folders below the root.
  std::ofstream(home / ".velmora" / "config.toml")
      << "[projects.\"" << (home / "work" / "repo").string() << "\"]\ntrust_level = \"trusted\"\n";
  EXPECT_NE(skills_of(app.string() + "/").find("app-skill"), std::string::npos) << skills_of(app.string() + "/");
}

TEST_F(NativeBoundaryAsIs, WorkspaceChangesNeedAFolderAndAnswerItsState) {
  using C = NativeBoundaryCommand;
  std::ofstream(home / "file") << "x";
  // (An empty cwd is an empty message, so an empty frame.)
  for (std::string cwd : {std::string("rel"), (home / "file").string(), (home / "missing").string()})
    EXPECT_EQ(error_of(C::WorkspaceChanges, request_frame(v1::WorkspaceChangesRequest{.cwd = cwd})),
              "Changes need an existing project folder")
        << cwd;
  // The home is an existing folder but not a repository, which counts as an answer and not as an
  // error.
  auto outside = run(C::WorkspaceChanges, request_frame(v1::WorkspaceChangesRequest{.cwd = home.string()}));
  ASSERT_TRUE(outside.outcome && *outside.outcome) << outside.outcome->error().display();
  // The whole frame: a length of 2, then 0a 00. The byte 0a is field 1 with a length-delimited
  // value (1 * 8 + 2), and 00 says that value is empty, so the answer is field 1 holding an empty
  // message.
  EXPECT_EQ(outside.written, std::string("\0\0\0\x02\x0a\x00", 6));
  // A repository's untracked file comes back as its patch.
  const fs::path real = home / "real";
  fs::create_directories(real);
  // A real repository is needed here, as the fixture's work/repo has only an empty .git folder.
  // The shell finds git through the test process's own PATH, not the fixture's, so git must be
  // installed.
  ASSERT_EQ(std::system(("git init -q " + real.string()).c_str()), 0);
  std::ofstream(real / "notes.txt") << "hello\n";
  auto inside = run(C::WorkspaceChanges, request_frame(v1::WorkspaceChangesRequest{.cwd = real.string()}));
  ASSERT_TRUE(inside.outcome && *inside.outcome) << inside.outcome->error().display();
  auto changes = dovek_formats::protobuf::decode<v1::WorkspaceChanges>(inside.written.substr(4));
  // patch() has to be checked before use: it gives a value only when the answer is of the patch
  // kind, unlike the one for a folder outside a repository.
  ASSERT_TRUE(changes && changes->patch());
  EXPECT_EQ(changes->patch()->root, real.string());
  EXPECT_NE(changes->patch()->patch.find("notes.txt"), std::string::npos) << changes->patch()->patch;
}

// This command speaks one line of JSON in each direction instead of length-prefixed messages, so
// its tests build the input as text and compare the output as text.
class NativeBoundaryTrust : public NativeBoundaryAsIs {
 protected:
  std::string line(const std::string& json) { return json + "\n"; }
  std::string repo() const { return (home / "work" / "repo").string(); }
  // The report line, or the error.
  std::string trust(const std::string& input) {
    // Folds the three possible outcomes into one string. The "error: " prefix keeps a failure from
    // being mistaken for a report, and a failure is also checked to have written nothing.
    auto a = run(NativeBoundaryCommand::WorkspaceTrust, input);
    if (!a.outcome) return "absent";
    if (!*a.outcome) {
      EXPECT_EQ(a.written, "");
      return "error: " + a.outcome->error().display();
    }
    return a.written;
  }
};

TEST_F(NativeBoundaryTrust, InspectsGrantsAndRevokesTheRoot) {
  const std::string app = repo() + "/app";
  // The request names the app folder, yet the report names the repository root, because trust is
  // decided for the root. The source is null as long as no decision is saved.
  const std::string report_unknown = R"({"root":")" + repo() +
                                     R"(","persistable":true,"decision":"unknown","source":null})"
                                     "\n";
  // The three steps share one home and must run in this order: inspect sees no decision, grant
  // saves one, and revoke replaces it.
  EXPECT_EQ(trust(line(R"({"path":")" + app + R"(","action":"inspect"})")), report_unknown);
  // The members may come in any order and blanks around the object are accepted. `expectedRoot`
  // must match the root the command works out for the path.
  EXPECT_EQ(trust(line(R"(  {"action":"grant","path":")" + app + R"(","expectedRoot":")" + repo() + R"("}  )")),
            R"({"root":")" + repo() + R"(","persistable":true,"decision":"trusted","source":")" + repo() + "\"}\n");
  // The same request in array form, where position replaces the names: action, path, expected
  // root.
  EXPECT_EQ(trust(line(R"(["revoke",")" + app + R"(",")" + repo() + R"("])")),
            R"({"root":")" + repo() + R"(","persistable":true,"decision":"untrusted","source":")" + repo() + "\"}\n");
  // A revoke saves an explicit untrusted decision.
  std::ifstream in(home / ".velmora" / "config.toml");
  // The extra parentheses around the first iterator keep this from being parsed as the declaration
  // of a function.
  std::string saved((std::istreambuf_iterator<char>(in)), {});
  // Looks for the longer word on purpose: "trusted" is part of "untrusted", so finding the shorter
  // one would not tell the two decisions apart.
  EXPECT_NE(saved.find("untrusted"), std::string::npos) << saved;
}

TEST_F(NativeBoundaryTrust, RefusesEverythingElseWithOneSentence) {
  const std::string app = repo() + "/app";
  const std::string failed = std::string("error: ") + kWorkspaceTrustFailed;
  // Valid once a line feed is added, as the last check of this test shows; the rows that reuse it
  // are therefore refused for what is done to it.
  const std::string inspect = R"({"action":"inspect","path":")" + app + R"("})";
  // The first five rows break the line itself, the last one by exceeding 16384 bytes. Then come
  // members that are missing, misspelled, not allowed for the action, in the wrong case, of the
  // wrong type or given twice, and an array that is too short. The final four are well formed but
  // name a relative path, a path through a link, a root that is not the repository's, and the file
  // system root.
  const std::string rows[] = {
      "",
      inspect,  // no line feed
      inspect + "\n\n",
      line(inspect + " x"),
      std::string(16384, ' ') + line(inspect),
      line(R"({"action":"grant","path":")" + app + R"("})"),
      line(R"({"action":"revoke","path":")" + app + R"(","expected_root":")" + repo() + R"("})"),
      line(R"({"action":"inspect","path":")" + app + R"(","expectedRoot":")" + repo() + R"("})"),
      line(R"({"action":"Grant","path":")" + app + R"(","expectedRoot":")" + repo() + R"("})"),
      line(R"({"action":1,"path":")" + app + R"("})"),
      line(R"({"action":"inspect","path":null})"),
      line(R"({"action":"inspect","path":"a","path":"b"})"),
      line(R"({"action":"inspect","action":"inspect","path":")" + app + R"("})"),
      line(R"(["grant",")" + app + R"("])"),
      line(R"({"action":"inspect","path":"relative"})"),
      line(R"({"action":"inspect","path":")" + (home / "link" / "repo").string() + R"("})"),
      line(R"({"action":"grant","path":")" + app + R"(","expectedRoot":")" + app + R"("})"),
      line(R"({"action":"grant","path":"/","expectedRoot":"/"})"),
  };
  for (const std::string& row : rows) EXPECT_EQ(trust(row), failed) << row.substr(0, 200);
  // The home starts without this file, so its absence shows that none of the refused grants and
  // revokes left a decision behind.
  EXPECT_FALSE(fs::exists(home / ".velmora" / "config.toml")) << "nothing was saved";
  // Exactly 16,384 bytes with the line feed is still read.
  std::string padded = std::string(16384 - inspect.size() - 1, ' ') + line(inspect);
  // The padding makes up the limit exactly: an inspect text of 60 bytes would get 16323 blanks,
  // and with the line feed that is 16323 + 60 + 1 = 16384. Leading blanks are allowed in JSON, so
  // the request is still answered.
  EXPECT_NE(trust(padded).find("\"decision\":\"unknown\""), std::string::npos);
}

}  // namespace
}  // namespace velmora_program
