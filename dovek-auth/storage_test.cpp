/*
 * Runs the file storage and the token decoder against real files in a temporary directory. Some
 * tests call FileStorage directly, others go through token::load and token::current_account_id,
 * which work on the process-wide storage; those call init_file first, because that storage
 * outlives a single test. Broken content is planted with the local write_file, which goes around
 * the locks and the rename. Warnings are collected with dovek_log::Capture, and contention is
 * produced with a second thread or with forked processes.
 */
#include "dovek-auth/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dovek-auth/error.h"
#include "dovek-auth/token.h"
#include "fs/lock.h"
#include "log/log.h"
#include "testing/signed_in.h"
#include "testing/temp_home.h"

namespace dovek_auth {

namespace {

using dovek_auth::AuthError;
using dovek_auth::storage::file::FileStorage;
using dovek_auth::token::StoredToken;
using dovek_testing::read_file;
namespace fs = std::filesystem;

// Every field is set, the email holds a quote to exercise escaping, and the expiry has a few
// nanoseconds so that lost precision would show. Tests compare against fresh calls, so the values
// must stay constant.
StoredToken sample() {
  StoredToken t;
  t.access_token = "at-1";
  t.refresh_token = "rt-1";
  t.expires_at = {1700000000, 5};
  t.issuer = "https://id.example";
  t.audience = "aud";
  t.email = "a\"b@x.y";
  t.subject = "sub-1";
  return t;
}

// Writes in place, without lock or temporary file. The parent directory must exist already, since
// a stream that fails to open reports nothing here.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The mask drops the file type bits. If stat fails, the zeroed struct yields 0, which matches none
// of the modes the tests expect.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// dir_ has to be declared before storage, whose initializer uses it: members are initialized in
// declaration order. Tests that plant a file by hand create root() first, while those that begin
// with a save leave that to the storage.
class StorageTest : public ::testing::Test {
 protected:
  dovek_testing::TempDir dir_;
  fs::path root() const { return dir_.path() / "state"; }
  fs::path file() const { return dovek_testing::auth_file(root()); }
  FileStorage storage{dovek_testing::auth_file(dir_.path() / "state")};
};

TEST_F(StorageTest, SavesTheExactFileOwnerOnlyUnderAnyUmask) {
  // With a umask of 0 the system takes no bits away, so the modes checked below come from the
  // storage alone. The umask belongs to the whole process and is restored before the first
  // assertion that could leave the test.
  mode_t old = ::umask(0);
  auto saved = storage.save(sample());
  ::umask(old);
  ASSERT_TRUE(saved) << saved.error().to_string();
  // Pins the format byte for byte: field order, two-space indent, the escaped quote in the email
  // and no newline at the end.
  EXPECT_EQ(read_file(file()),
            "{\n"
            "  \"access_token\": \"at-1\",\n"
            "  \"refresh_token\": \"rt-1\",\n"
            "  \"expires_at\": {\n"
            "    \"secs_since_epoch\": 1700000000,\n"
            "    \"nanos_since_epoch\": 5\n"
            "  },\n"
            "  \"issuer\": \"https://id.example\",\n"
            "  \"audience\": \"aud\",\n"
            "  \"email\": \"a\\\"b@x.y\",\n"
            "  \"subject\": \"sub-1\"\n"
            "}");
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(root()), 0700u);
  EXPECT_TRUE(fs::exists(root() / "auth.lock"));
  auto loaded = storage.load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, sample());
  // Nothing but the token file and its lock is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 2);
}

TEST_F(StorageTest, AFailedReplaceKeepsTheOldFileAndLeavesNoTemporaryFile) {
  // A directory at the token file's name cannot be renamed over: the write gets that far and fails.
  fs::create_directories(file() / "inside");
  auto saved = storage.save(sample());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), AuthError::Kind::Io) << saved.error().to_string();
  // The directory that blocked the rename is left with its content.
  EXPECT_TRUE(fs::is_directory(file() / "inside"));
  for (const auto& e : fs::directory_iterator(root()))
    EXPECT_FALSE(e.path().filename().native().starts_with(".tmp")) << e.path();
}

// A login whose tokens the read bound refuses is not written: the file it replaces stays readable.
TEST_F(StorageTest, ALoginTooLargeToReadBackIsNotWritten) {
  ASSERT_TRUE(storage.save(sample()));
  const std::string before = read_file(file());
  StoredToken huge = sample();
  // The token alone is 1048576 bytes, exactly the limit, so the quotes and the other fields take
  // the encoded record over it.
  huge.access_token.assign(size_t{1} << 20, 'a');
  // Both ways of writing a record are tried, wrapped to the same result type so that one loop can
  // check them.
  struct Case {
    const char* name;
    std::function<std::expected<void, AuthError>()> write;
  } cases[] = {
      {"save", [&]() -> std::expected<void, AuthError> { return storage.save(huge); }},
      {"save_if_unchanged",
       [&]() -> std::expected<void, AuthError> {
         // The expected record matches the stored one, so the comparison passes and the refusal
         // can only come from the size check.
         auto r = storage.save_if_unchanged(sample(), huge);
         if (!r) return std::unexpected(r.error());
         return {};
       }},
  };
  for (const auto& c : cases) {
    auto r = c.write();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), AuthError::Kind::Io) << c.name;
    EXPECT_EQ(r.error().to_string(), "the login is larger than the 1048576 bytes a token file may hold") << c.name;
    EXPECT_EQ(read_file(file()), before) << c.name;
    EXPECT_EQ(storage.load().value(), sample()) << c.name;
  }
  for (const auto& e : fs::directory_iterator(root()))
    EXPECT_FALSE(e.path().filename().native().starts_with(".tmp")) << e.path();
}

// An unset optional keeps its key with a null value instead of being left out, and reads back as
// unset.
TEST_F(StorageTest, AbsentOptionalsAreWrittenAsNull) {
  StoredToken t = sample();
  t.refresh_token.reset();
  t.email.reset();
  t.subject.reset();
  ASSERT_TRUE(storage.save(t));
  std::string text = read_file(file());
  EXPECT_NE(text.find("\"refresh_token\": null,"), std::string::npos);
  EXPECT_NE(text.find("\"email\": null,"), std::string::npos);
  // subject is the last field, so its null is followed by the closing brace and not by a comma.
  EXPECT_NE(text.find("\"subject\": null\n}"), std::string::npos);
  EXPECT_EQ(*storage.load().value(), t);
}

TEST_F(StorageTest, ReadingRules) {
  // The first case is accepted although its keys are in another order, "newer" is unknown and
  // refresh_token and email are absent. The others fail in turn on a repeated key, a missing
  // issuer, a number as token, trailing text, an expiry that overflows and empty input. In the
  // overflow case the seconds are already the largest 64-bit value, and 1000000000 nanoseconds
  // would carry one more.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"subject":null,"audience":"a","issuer":"i","expires_at":{"nanos_since_epoch":1500000000,"secs_since_epoch":1},"access_token":"x","newer":[1]})",
       true},
      {R"({"access_token":"x","access_token":"y","expires_at":{"secs_since_epoch":1,"nanos_since_epoch":0},"issuer":"i","audience":"a"})",
       false},
      {R"({"access_token":"x","expires_at":{"secs_since_epoch":1,"nanos_since_epoch":0},"audience":"a"})", false},
      {R"({"access_token":1,"expires_at":{"secs_since_epoch":1,"nanos_since_epoch":0},"issuer":"i","audience":"a"})",
       false},
      {R"({"access_token":"x","expires_at":{"secs_since_epoch":1,"nanos_since_epoch":0},"issuer":"i","audience":"a"} x)",
       false},
      {R"({"access_token":"x","expires_at":{"secs_since_epoch":18446744073709551615,"nanos_since_epoch":1000000000},"issuer":"i","audience":"a"})",
       false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = dovek_auth::token::decode(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // EXPECT_EQ does not stop the test, so the error is only touched when there is one.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().kind(), AuthError::Kind::Json) << c.text;
    }
  }
  auto carried = dovek_auth::token::decode(cases[0].text);
  ASSERT_TRUE(carried);
  // Surplus nanoseconds carry into the seconds: 1 s and 1500000000 ns become 2 s and 500000000 ns.
  EXPECT_EQ(carried->expires_at.secs_since_epoch, 2u);
  EXPECT_EQ(carried->expires_at.nanos_since_epoch, 500000000u);
  EXPECT_FALSE(carried->refresh_token);
}

TEST_F(StorageTest, MissingFile) {
  // value() throws on an error, so this proves a successful load that found nothing; testing the
  // result itself would not tell the two apart.
  EXPECT_FALSE(storage.load().value());
  EXPECT_TRUE(storage.remove());
  // Even an identical expected and replacement record does not create a file that was absent.
  EXPECT_FALSE(storage.save_if_unchanged(sample(), sample()).value());
  EXPECT_FALSE(storage.delete_if_unchanged(sample()).value());
  EXPECT_FALSE(fs::exists(file()));
  // The lock file is created although there was no token file to change.
  EXPECT_TRUE(fs::exists(root() / "auth.lock"));
}

TEST_F(StorageTest, InvalidUtf8IsAnIoErrorAndStays) {
  fs::create_directories(root());
  // The byte 0xff never occurs in UTF-8. The text would not parse either, so the Io kind below
  // shows that the encoding is checked before the decoder runs.
  write_file(file(), "{\"access_token\":\"\xff\"}");
  auto r = storage.load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AuthError::Kind::Io);
  EXPECT_TRUE(fs::exists(file()));
}

// What a valid login of another version, a cut-short write or a hand edit leaves behind.
TEST_F(StorageTest, LoginThatDoesNotParseIsWipedAndNobodyIsSignedIn) {
  // A valid expiry shared by the cases, so that each of them fails for its own defect.
  const std::string expiry = R"("expires_at":{"secs_since_epoch":1,"nanos_since_epoch":0})";
  const std::string cases[] = {
      "{ hand edited",
      "{1: 2}",
      "{\"access_token\": \"x\",",
      "",
      "   \n",
      "null",
      "[]",
      R"({"access_token":"x",)" + expiry + R"(,"audience":"a"})",
      R"({"access_token":"x","access_token":"y",)" + expiry + R"(,"issuer":"i","audience":"a"})",
      R"({"access_token":1,)" + expiry + R"(,"issuer":"i","audience":"a"})",
      R"({"access_token":"x","expires_at":"2024-01-01T00:00:00Z","issuer":"i","audience":"a"})",
      R"({"access_token":"x",)" + expiry + R"(,"issuer":"i","audience":"a","email":5})",
      R"({"access_token":"x",)" + expiry + R"(,"issuer":"i","audience":"a"} trailing)",
  };
  fs::create_directories(root());
  dovek_auth::storage::init_file(file());
  for (const auto& text : cases) {
    write_file(file(), text);
    // A new capture for each round, so the single event counted below belongs to this load.
    dovek_log::Capture capture;
    auto r = dovek_auth::token::load();
    // The wipe counts as success: the caller gets an empty optional, the same as when nobody has
    // signed in.
    ASSERT_TRUE(r) << text << ": " << r.error().to_string();
    EXPECT_FALSE(*r) << text;
    EXPECT_FALSE(fs::exists(file())) << text;
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u) << text;
    EXPECT_EQ(events[0].level, dovek_log::Level::Warn);
    EXPECT_EQ(events[0].message, "stored token doesn't match current schema; wiping and forcing re-login");
    ASSERT_EQ(events[0].fields.size(), 1u);
    EXPECT_EQ(events[0].fields[0].first, "error");
    EXPECT_FALSE(events[0].fields[0].second.empty());
  }
  // A file that parses is handed out, not wiped; a missing one is nobody signed in.
  EXPECT_EQ(dovek_auth::token::current_account_id().error().kind(), AuthError::Kind::NotLoggedIn);
  ASSERT_TRUE(storage.save(sample()));
  EXPECT_EQ(*dovek_auth::token::load().value(), sample());
}

// A token that stands where another type belongs (a bare token string, a token in the expiry) is
// named by its kind only: the parse error reaches the log and the terminal.
TEST_F(StorageTest, AParseErrorNeverQuotesWhatTheFileHolds) {
  // The columns point at the closing quote of the offending string. The first text is 13
  // characters long, 11 plus two quotes. In the third, the string starts at column 54 and its
  // escaped quote counts as two characters, which ends it at 68.
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"("sk-secret-1")", "invalid type: string, expected struct StoredToken at line 1 column 13"},
      {R"({"access_token":"x","expires_at":"sk-secret-2","issuer":"i","audience":"a"})",
       "invalid type: string, expected struct SystemTime at line 1 column 46"},
      {R"({"access_token":"x","expires_at":{"secs_since_epoch":"sk-\"secret-3","nanos_since_epoch":0},)"
       R"("issuer":"i","audience":"a"})",
       "invalid type: string, expected u64 at line 1 column 68"},
  };
  fs::create_directories(root());
  dovek_auth::storage::init_file(file());
  for (const auto& c : cases) {
    write_file(file(), c.text);
    // Reading through the storage leaves the file in place, so token::load below meets the same
    // text and has to log the same error.
    auto read = storage.load();
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().kind(), AuthError::Kind::Json);
    EXPECT_EQ(read.error().to_string(), c.error) << c.text;
    dovek_log::Capture capture;
    ASSERT_TRUE(dovek_auth::token::load()) << c.text;
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u) << c.text;
    ASSERT_EQ(events[0].fields.size(), 1u);
    EXPECT_EQ(events[0].fields[0].second, c.error) << c.text;
  }
}

TEST_F(StorageTest, WipeThroughALinkRemovesTheLinkOnly) {
  fs::create_directories(root());
  write_file(dir_.path() / "elsewhere", "{ not a login");
  fs::create_symlink(dir_.path() / "elsewhere", file());
  dovek_auth::storage::init_file(file());
  dovek_log::Capture capture;
  EXPECT_FALSE(dovek_auth::token::load().value());
  // symlink_status looks at the link itself; exists() would follow it and could not tell a removed
  // link from a dangling one.
  EXPECT_EQ(fs::symlink_status(file()).type(), fs::file_type::not_found);
  EXPECT_EQ(read_file(dir_.path() / "elsewhere"), "{ not a login");
}

// A file that cannot be read says so and stays for the user to look at.
TEST_F(StorageTest, LoginThatCannotBeReadIsReportedAndKept) {
  // make puts the obstacle at the token file's path. error is only a prefix, because the FIFO
  // message continues after the colon.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string error;
  };
  // Opening a FIFO for reading normally blocks until a writer comes, so that case would also catch
  // a read that hangs. The oversized file is one byte over the limit.
  std::vector<Case> cases = {
      {"not UTF-8", [](const fs::path& p) { write_file(p, "{\"access_token\":\"\xff\"}"); },
       "stream did not contain valid UTF-8"},
      {"empty directory", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory (os error 21)"},
      {"directory", [](const fs::path& p) { fs::create_directories(p / "x"); }, "Is a directory (os error 21)"},
      {"FIFO", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, "not a regular file: "},
      {"too large", [](const fs::path& p) { write_file(p, std::string((1 << 20) + 1, ' ')); },
       "file is larger than 1048576 bytes"},
  };
  // Permissions do not hold back the superuser.
  if (::geteuid() != 0)
    cases.push_back({"unreadable",
                     [](const fs::path& p) {
                       // The content would not parse, so if it were read after all, the wipe would
                       // remove the file and the test would notice.
                       write_file(p, "{");
                       ::chmod(p.c_str(), 0);
                     },
                     "Permission denied (os error 13)"});
  fs::create_directories(root());
  dovek_auth::storage::init_file(file());
  for (const auto& c : cases) {
    c.make(file());
    dovek_log::Capture capture;
    auto r = dovek_auth::token::load();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), AuthError::Kind::Io) << c.name;
    EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << c.name << ": " << r.error().to_string();
    EXPECT_TRUE(fs::symlink_status(file()).type() != fs::file_type::not_found) << c.name;
    // The warning announces a wipe, so none may appear when the file is kept.
    EXPECT_TRUE(capture.events().empty()) << c.name;
    // Tests for an error, not for a false answer: an expected<bool> that holds false would still
    // convert to true.
    EXPECT_FALSE(storage.delete_if_unparsable()) << c.name;
    EXPECT_TRUE(fs::symlink_status(file()).type() != fs::file_type::not_found) << c.name;
    // One case leaves a directory with content, which a plain remove would refuse.
    fs::remove_all(file());
  }
}

// The wipe looks again under the lock: a sign-in saved between the first read and the wipe stays.
TEST_F(StorageTest, WipeKeepsALoginSavedSinceTheRead) {
  fs::create_directories(root());
  write_file(file(), "{ hand edited");
  dovek_auth::storage::init_file(file());
  dovek_log::Capture capture;
  // Holding the storage's own lock file stops the wipe between its first read and its second.
  auto held = dovek_fs::lock::lock_exclusive(root() / "auth.lock");
  ASSERT_TRUE(held);
  std::expected<std::optional<StoredToken>, AuthError> got = std::optional<StoredToken>();
  // got is written by this thread and must not be looked at before the join.
  std::thread reader([&] { got = dovek_auth::token::load(); });
  // The warning comes after the first read; the wipe then waits for the lock held here.
  while (capture.events().empty()) std::this_thread::yield();
  // Written directly because storage.save would wait for the lock this thread holds. Assigning an
  // empty Fd then releases the lock and lets the wipe go on.
  write_file(file(), dovek_auth::token::encode(sample()));
  *held = dovek_fs::file::Fd();
  reader.join();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, sample());
  EXPECT_EQ(*storage.load().value(), sample());

  // The three outcomes without contention: a login that parses stays, a missing file gives false,
  // and broken text is removed.
  EXPECT_FALSE(storage.delete_if_unparsable().value());
  EXPECT_TRUE(fs::exists(file()));
  fs::remove(file());
  EXPECT_FALSE(storage.delete_if_unparsable().value());
  write_file(file(), "{");
  EXPECT_TRUE(storage.delete_if_unparsable().value());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(StorageTest, ConditionalOperationsCompareTheWholeRecord) {
  ASSERT_TRUE(storage.save(sample()));
  // Each wrong record differs from the stored one in a single field, one of them by a single
  // nanosecond, and that must be enough to refuse both operations.
  StoredToken other_email = sample();
  other_email.email = "c@d";
  StoredToken one_nano = sample();
  one_nano.expires_at.nanos_since_epoch += 1;
  StoredToken next = sample();
  next.access_token = "at-2";
  for (const auto& wrong : {other_email, one_nano}) {
    EXPECT_FALSE(storage.save_if_unchanged(wrong, next).value());
    EXPECT_FALSE(storage.delete_if_unchanged(wrong).value());
    EXPECT_EQ(*storage.load().value(), sample());
  }
  EXPECT_TRUE(storage.save_if_unchanged(sample(), next).value());
  EXPECT_EQ(*storage.load().value(), next);
  // The record was replaced just above, so the earlier one no longer matches.
  EXPECT_FALSE(storage.delete_if_unchanged(sample()).value());
  EXPECT_TRUE(storage.delete_if_unchanged(next).value());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(StorageTest, TightensAnOpenDirectoryAndLeavesAClosedOne) {
  fs::create_directories(root());
  ::chmod(root().c_str(), 0755);
  // lock_refresh prepares the directory as a save does but writes no token, so only the directory
  // and the refresh lock file change.
  auto guard = storage.lock_refresh();
  ASSERT_TRUE(guard);
  EXPECT_EQ(mode_of(root()), 0700u);
  EXPECT_TRUE(fs::exists(root() / "auth.refresh.lock"));
  EXPECT_FALSE(fs::exists(root() / "auth.lock"));
  // Releases the refresh lock before the second lock_refresh below asks for the same file.
  guard->reset();
  ::chmod(root().c_str(), 0500);
  FileStorage again(file());
  (void)again.lock_refresh();
  // Without write permission on the directory its entries could not be removed, so the mode goes
  // back to 0700 after this check.
  EXPECT_EQ(mode_of(root()), 0500u);
  ::chmod(root().c_str(), 0700);
}

// Only the last extension is replaced and the new one may contain a dot itself. lock_path just
// computes a name, so the mcp-auth directory need not exist.
TEST_F(StorageTest, LockFileNamesFollowTheTokenFile) {
  FileStorage mcp(dir_.path() / "mcp-auth" / "server.json");
  EXPECT_EQ(mcp.lock_path("lock"), dir_.path() / "mcp-auth" / "server.lock");
  EXPECT_EQ(mcp.lock_path("refresh.lock"), dir_.path() / "mcp-auth" / "server.refresh.lock");
  EXPECT_EQ(mcp.describe(), "file");
}

TEST_F(StorageTest, TwoProcessesSavingAtOnceLeaveOneWholeRecord) {
  StoredToken a = sample(), b = sample();
  // Long tokens of one repeated letter make a mixed or cut-short record easy to tell from either
  // whole one.
  a.access_token = std::string(100000, 'a');
  b.access_token = std::string(100000, 'b');
  pid_t kids[2];
  for (int i = 0; i < 2; ++i) {
    // Separate processes are needed to show that the lock works between processes and not just
    // between threads.
    kids[i] = ::fork();
    if (kids[i] == 0) {
      // The child leaves through _exit, which skips destructors and exit handlers; otherwise it
      // could remove the temporary directory the parent still uses.
      for (int n = 0; n < 20; ++n)
        if (!storage.save(i ? b : a)) ::_exit(1);
      ::_exit(0);
    }
  }
  for (pid_t k : kids) {
    int status = 0;
    ::waitpid(k, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto loaded = storage.load();
  ASSERT_TRUE(loaded && *loaded);
  // Either writer may come last, so both records are acceptable, but only in full.
  EXPECT_TRUE(**loaded == a || **loaded == b);
  // The token file and its lock: 40 saves left no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 2);
}

// An account is its issuer and its subject joined by a newline, and a difference in either one
// counts as another account. The copies made with StoredToken(t) are used up by the call and leave
// t intact.
TEST(StoredTokenTest, AccountIdentity) {
  StoredToken t = sample();
  EXPECT_EQ(t.account_id(), "https://id.example\nsub-1");
  EXPECT_EQ(StoredToken(t).access_token_for_account("https://id.example\nsub-1").value(), "at-1");
  EXPECT_EQ(StoredToken(t).access_token_for_account("https://id.example\nsub-2").error().kind(),
            AuthError::Kind::AccountChanged);
  EXPECT_EQ(StoredToken(t).access_token_for_account("https://other\nsub-1").error().kind(),
            AuthError::Kind::AccountChanged);
  t.subject.reset();
  EXPECT_FALSE(t.account_id());
  // Without a subject there is no identity to compare, so the answer is a missing identity and not
  // a changed account.
  EXPECT_EQ(StoredToken(t).access_token_for_account("x").error().kind(), AuthError::Kind::StableIdentityMissing);
}

TEST_F(StorageTest, CurrentAccountIdAndInitTwice) {
  // The second init_file replaces this storage, and the path below confirms that the later one is
  // active.
  dovek_auth::storage::init_file(dir_.path() / "elsewhere.json");
  auto active = dovek_auth::storage::init_file(file());
  EXPECT_EQ(dynamic_cast<FileStorage&>(*active).path(), file());
  EXPECT_EQ(dovek_auth::token::current_account_id().error().kind(), AuthError::Kind::NotLoggedIn);
  StoredToken t = sample();
  // A login without a subject is still a login: the error changes from NotLoggedIn to
  // StableIdentityMissing.
  t.subject.reset();
  ASSERT_TRUE(storage.save(t));
  EXPECT_EQ(dovek_auth::token::current_account_id().error().kind(), AuthError::Kind::StableIdentityMissing);
  ASSERT_TRUE(storage.save(sample()));
  EXPECT_EQ(dovek_auth::token::current_account_id().value(), "https://id.example\nsub-1");
}

}  // namespace

}  // namespace dovek_auth
