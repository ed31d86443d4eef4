/*
 * Drives attachment imports through a running runtime and the temporary directory: a file is begun
 * with its metadata, filled in chunks, finished, then claimed for a conversation or cancelled. The
 * fixture turns asynchronous steps into blocking calls, and its upload helper covers begin and
 * chunks, so a test can stop at a chosen point. Budget counters and permits belong to the host,
 * which the importers of one test share. Refusals are matched by their exact text, which also pins
 * down the order of the checks.
 */
#include "dovek-app-server/attachment_imports/imports.h"

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "async/task.h"
#include "formats/digest.h"
#include "log/log.h"
#include "session-store/log_testing.h"
#include "testing/images.h"

namespace dovek_app_server::attachment_imports {

namespace {

namespace v1 = dovek_protocol::v1;
using dovek_app_server::attachment_imports::HostImports;
using dovek_app_server::attachment_imports::Imports;
namespace attachments = dovek_app_server::attachments;

constexpr const char* kMessage = "6f1c2b1e-9f0a-4c7b-8a55-1d2e3f405162";
constexpr const char* kOther = "7a2d3c2f-0a1b-4d8c-9b66-2e3f40516273";
const char* kFiles[] = {"00000000-0000-4000-8000-000000000001", "00000000-0000-4000-8000-000000000002",
                        "00000000-0000-4000-8000-000000000003"};
constexpr size_t kChunk = 262144;

// The helpers are public because the refusal rows call them through a plain ImportsTest reference,
// which protected access would not allow from a derived test.
class ImportsTest : public ::testing::Test {
 public:
  template <class T>
  T run(dovek_async::Async<T> op) {
    return dovek_async::spawn(rt.executor(), std::move(op)).wait();
  }
  // Size and digest cover the whole of `bytes`, even when a test sends only a part, so the
  // metadata is the same for a begin and its retry.
  static v1::AttachmentImportMetadata meta(const std::string& name, const std::string& bytes) {
    return {.name = name,
            .media_type = "text/plain",
            .size = static_cast<int64_t>(bytes.size()),
            .sha256 = dovek_formats::sha256_hex(bytes)};
  }
  // Begins `import` and sends `bytes` up to `upto` in 256 KiB chunks; the count received last.
  uint64_t upload(const Imports& imports, const std::string& account, const std::string& input,
                  const std::string& import, const std::string& bytes, size_t upto = std::string::npos) {
    // The name is derived from the import ID, so uploading the same file twice repeats the
    // metadata and resumes instead of being refused.
    auto begun = run(imports.begin_import(account, import, input, meta(import + ".txt", bytes)));
    EXPECT_TRUE(begun) << begun.error().message;
    uint64_t received = 0;
    // `upto` is compared only where a chunk starts, so it rounds up to a whole chunk: 0 begins the
    // file and sends nothing, 262144 sends one chunk.
    for (size_t at = 0; at < std::min(upto, bytes.size()); at += kChunk) {
      auto wrote =
          run(imports.append_chunk(account, import, input, static_cast<int64_t>(at), bytes.substr(at, kChunk)));
      EXPECT_TRUE(wrote) << wrote.error().message;
      if (wrote) received = *wrote;
    }
    return received;
  }

  dovek_async::Runtime rt{2, 2};
  HostImports host;
  std::filesystem::path temp = std::filesystem::temp_directory_path();
  // Declared last because it is built from the members above; it is therefore also destroyed
  // first, while the runtime still exists.
  Imports imports{host, rt.blocking_executor(), temp};
};

// Every 97th byte from byte 0 is a newline. 97 does not divide the chunk size, so the second chunk
// of a body differs from the first.
std::string content(char fill, size_t size) {
  std::string s(size, fill);
  for (size_t i = 0; i < size; i += 97) s[i] = '\n';
  return s;
}

TEST_F(ImportsTest, ThreeFilesInChunksClaimedAndACancelLeavesNothingStaged) {
  // Several chunks, exactly one, and a small part of one: 600000 bytes go as 262144, 262144 and
  // 75712.
  const std::vector<std::string> bodies = {content('a', 600000), content('b', kChunk), content('c', 3)};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(upload(imports, "acct", kMessage, kFiles[i], bodies[i]), bodies[i].size());
    auto ready = run(imports.finish_import("acct", kFiles[i], kMessage));
    ASSERT_TRUE(ready) << ready.error().message;
    EXPECT_EQ(ready->size, static_cast<int64_t>(bodies[i].size()));
    EXPECT_EQ(ready->sha256, dovek_formats::sha256_hex(bodies[i]));
  }
  EXPECT_EQ(host.budget->imports.load(), 3u);
  // Differs from the upload order to show that a claim answers in the order asked for: position 0
  // is the file uploaded last.
  const std::vector<std::string> order = {kFiles[2], kFiles[0], kFiles[1]};
  auto claimed = run(imports.claim("acct", "conv-1", kMessage, order, "claude-x"));
  ASSERT_TRUE(claimed) << claimed.error().message;
  ASSERT_EQ(claimed->size(), 3u);
  EXPECT_EQ(std::get<attachments::Document>((*claimed)[0]).bytes, bodies[2]);
  EXPECT_EQ(std::get<attachments::Document>((*claimed)[1]).bytes, bodies[0]);
  EXPECT_EQ(std::get<attachments::Document>((*claimed)[1]).name, std::string(kFiles[0]) + ".txt");
  // A message whose sending failed is claimed again; another conversation may not take it.
  EXPECT_TRUE(run(imports.claim("acct", "conv-1", kMessage, order, "claude-x")));
  auto stolen = run(imports.claim("acct", "conv-2", kMessage, order, "claude-x"));
  ASSERT_FALSE(stolen);
  EXPECT_EQ(stolen.error().code, v1::ErrorCode::Conflict);
  EXPECT_EQ(stolen.error().message, "These attachments belong to another conversation");
  // Claiming left the files in place, which is why the second claim could succeed; the release is
  // what returns the counter to 0.
  run(imports.release_message_imports(std::string(kMessage)));
  EXPECT_TRUE(imports.is_idle());
  EXPECT_EQ(host.budget->imports.load(), 0u);

  // The next message: one file cancelled half-way, then the rest of the message.
  const std::string big = content('d', 3 * kChunk);
  EXPECT_EQ(upload(imports, "acct", kOther, kFiles[0], big, kChunk), kChunk);
  EXPECT_EQ(upload(imports, "acct", kOther, kFiles[1], bodies[2]), bodies[2].size());
  ASSERT_TRUE(run(imports.cancel_import("acct", kOther, std::string(kFiles[0]))));
  EXPECT_EQ(host.budget->imports.load(), 1u);
  // The offset is exactly where the cancelled file stopped, so the refusal comes from the
  // cancellation and not from the offset.
  auto gone = run(imports.append_chunk("acct", kFiles[0], kOther, kChunk, big.substr(kChunk, kChunk)));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "The attachment transfer expired or is unavailable; attach the file again");
  ASSERT_TRUE(run(imports.cancel_import("acct", kOther, std::nullopt)));
  EXPECT_TRUE(imports.is_idle());
  EXPECT_EQ(host.budget->imports.load(), 0u);
  EXPECT_EQ(host.budget->bytes.load(), 0u);
}

TEST_F(ImportsTest, ResumedUploadAndRetries) {
  const std::string body = content('r', 2 * kChunk);
  EXPECT_EQ(upload(imports, "acct", kMessage, kFiles[0], body, kChunk), kChunk);
  // The same begin again resumes where the bytes end; other metadata is no retry.
  auto again = run(imports.begin_import("acct", kFiles[0], kMessage, meta(std::string(kFiles[0]) + ".txt", body)));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, kChunk);
  auto renamed = run(imports.begin_import("acct", kFiles[0], kMessage, meta("other.txt", body)));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message, "The attachment retry does not match the original transfer");
  // A chunk re-sent whole is accepted; changed bytes are not.
  auto same = run(imports.append_chunk("acct", kFiles[0], kMessage, 0, body.substr(0, 10)));
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, kChunk);
  auto changed = run(imports.append_chunk("acct", kFiles[0], kMessage, 0, "XXXXXXXXXX"));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "The attachment retry does not match the original transfer");
  auto early = run(imports.claim("acct", "conv", kMessage, {kFiles[0]}, "claude-x"));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, "The attachment is not ready");
  auto unfinished = run(imports.finish_import("acct", kFiles[0], kMessage));
  ASSERT_FALSE(unfinished);
  EXPECT_EQ(unfinished.error().message, "The attachment is not ready");
}

// One call that must fail, with the code and text expected. It gets the fixture and an importer
// made for its row alone, and does its own preparation.
struct Refusal {
  const char* name;
  std::function<std::expected<void, v1::Error>(ImportsTest&, const Imports&)> call;
  v1::ErrorCode code;
  const char* text;
};

// Drops the success value and keeps the error, so calls with different results fit the one
// signature in Refusal.
template <class T>
[[nodiscard]] std::expected<void, v1::Error> plain(std::expected<T, v1::Error> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

TEST_F(ImportsTest, Refusals) {
  using enum v1::ErrorCode;
  const std::string body = "hello\n";
  // Wrong in three ways at once: too many, malformed and repeated. The expected text shows that
  // the count is checked first.
  const std::vector<std::string> eleven(11, "not-an-id");
  // The metadata of the file `name` of `body`, declaring a negative size.
  const auto negative = [&](const std::string& name) {
    auto declared = meta(name, body);
    declared.size = -1;
    return declared;
  };
  // `Attachment` in these rows is the error code brought in by `using enum`, not the attachment
  // type.
  const Refusal rows[] = {
      {"upper-case id",
       [&](ImportsTest& t, const Imports& i) {
         return plain(t.run(i.begin_import("acct", "00000000-0000-4000-8000-00000000000A", kMessage, meta("a", body))));
       },
       InvalidParams, "Attachment and message IDs must be canonical UUIDs"},
      {"begin without metadata",
       [&](ImportsTest& t, const Imports& i) {
         return plain(t.run(i.begin_import("acct", kFiles[0], kMessage, std::nullopt)));
       },
       InvalidParams, "Attachment metadata is required"},
      {"eleven files before any id check",
       [&](ImportsTest& t, const Imports& i) { return plain(t.run(i.claim("acct", "c", "bad", eleven, "m"))); },
       Attachment, "A message can carry at most 10 attachments"},
      {"one file twice",
       [&](ImportsTest& t, const Imports& i) {
         // Nothing has been uploaded, so the repetition is found before the files are looked up.
         return plain(t.run(i.claim("acct", "c", kMessage, {kFiles[0], kFiles[0]}, "m")));
       },
       InvalidParams, "An attachment cannot appear twice in a message"},
      {"another message while one is pending",
       [&](ImportsTest& t, const Imports& i) {
         (void)t.upload(i, "acct", kMessage, kFiles[0], body);
         return plain(t.run(i.begin_import("acct", kFiles[1], kOther, meta("b", body))));
       },
       Conflict, "Finish or cancel the pending attachment batch first"},
      {"a negative size",
       [&](ImportsTest& t, const Imports& i) {
         return plain(t.run(i.begin_import("acct", kFiles[0], kMessage, negative("a"))));
       },
       Attachment, "The attachment metadata is invalid"},
      {"a negative size for another message while one is pending",
       [&](ImportsTest& t, const Imports& i) {
         (void)t.upload(i, "acct", kMessage, kFiles[0], body, 0);
         // Two things are wrong with this begin, and the pending batch is reported ahead of the
         // bad size.
         return plain(t.run(i.begin_import("acct", kFiles[1], kOther, negative("b"))));
       },
       Conflict, "Finish or cancel the pending attachment batch first"},
      {"a chunk after another account's begin with a negative size",
       [&](ImportsTest& t, const Imports& i) {
         (void)t.upload(i, "acct", kMessage, kFiles[0], body, 0);
         (void)t.run(i.begin_import("other-acct", kFiles[1], kMessage, negative("b")));
         // The other account's begin carries invalid metadata and its answer is dropped, yet it
         // has already ended the first account's batch.
         return plain(t.run(i.append_chunk("acct", kFiles[0], kMessage, 0, body)));
       },
       Attachment, "These attachments expired or are unavailable; attach the files again"},
      {"a chunk after the account changed",
       [&](ImportsTest& t, const Imports& i) {
         (void)t.upload(i, "acct", kMessage, kFiles[0], body, 0);
         (void)t.upload(i, "other-acct", kMessage, kFiles[1], body, 0);
         return plain(t.run(i.append_chunk("acct", kFiles[0], kMessage, 0, body)));
       },
       Attachment, "These attachments expired or are unavailable; attach the files again"},
      {"a chunk past the received end",
       [&](ImportsTest& t, const Imports& i) {
         (void)t.upload(i, "acct", kMessage, kFiles[0], body, 0);
         // Nothing has been received, so offset 2 would leave a gap. The length is no problem: 2
         // plus these 4 bytes is the declared 6.
         return plain(t.run(i.append_chunk("acct", kFiles[0], kMessage, 2, "llo\n")));
       },
       Attachment, "The attachment chunk has an invalid offset or size"},
      {"text that is not text, at finish",
       [&](ImportsTest& t, const Imports& i) {
         (void)t.upload(i, "acct", kMessage, kFiles[0], "\xff\xfe\n");
         // The upload itself succeeds, because the content is compared with the declared type only
         // at finish.
         return plain(t.run(i.finish_import("acct", kFiles[0], kMessage)));
       },
       Attachment, "The attachment content does not match its supported type"},
  };
  for (const Refusal& row : rows) {
    // Some rows leave a batch pending, which would turn a later row's begin into a conflict if
    // they shared an importer.
    Imports fresh{host, rt.blocking_executor(), temp};
    auto got = row.call(*this, fresh);
    ASSERT_FALSE(got) << row.name;
    EXPECT_EQ(got.error().code, row.code) << row.name;
    EXPECT_EQ(got.error().message, row.text) << row.name;
  }
}

// For "kimi-k3" the images of a message must stay under 10 MiB of base64: ten images whose
// base64 sizes add up to exactly 10,485,760 bytes are refused, four bytes less pass.
TEST_F(ImportsTest, ImageBytesLimitOfOneModel) {
  struct Row {
    uint64_t image_size;
    bool accepted;
  };
  // Base64 turns 3 bytes into 4: 786432 become 1048576, and ten of those reach 10485760, which is
  // no longer under the limit. 786429 become 1048572, ten of those 10485720, which passes.
  for (const Row row : {Row{786432, false}, Row{786429, true}}) {
    Imports fresh{host, rt.blocking_executor(), temp};
    const std::string image = dovek_testing::png_of_size(row.image_size);
    std::vector<std::string> ids;
    for (int i = 0; i < 10; ++i) {
      char id[37];
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i + 1);
      v1::AttachmentImportMetadata m = meta(id, image);
      m.media_type = "image/png";
      ASSERT_TRUE(run(fresh.begin_import("acct", id, kMessage, m)));
      for (size_t at = 0; at < image.size(); at += kChunk)
        ASSERT_TRUE(run(fresh.append_chunk("acct", id, kMessage, static_cast<int64_t>(at), image.substr(at, kChunk))));
      auto done = run(fresh.finish_import("acct", id, kMessage));
      ASSERT_TRUE(done) << done.error().message;
      ids.push_back(id);
    }
    auto claimed = run(fresh.claim("acct", "c", kMessage, ids, "kimi-k3"));
    EXPECT_EQ(claimed.has_value(), row.accepted) << row.image_size;
    if (!row.accepted && !claimed) {
      EXPECT_EQ(claimed.error().message,
                "This message's images must total less than 10 MiB of base64 data for kimi-k3; remove or resize "
                "images, or choose another model");
    }
    // Any other model takes the same message.
    EXPECT_TRUE(run(fresh.claim("acct", "c", kMessage, ids, "gpt-5"))) << row.image_size;
  }
}

TEST_F(ImportsTest, NothingToClaimOrCancelIsNoFailure) {
  // An empty list succeeds even with a malformed message ID, so emptiness is decided before the ID
  // is checked.
  auto none = run(imports.claim("acct", "c", "malformed", {}, "m"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(run(imports.cancel_import("acct", kMessage, std::string(kFiles[0]))));
  EXPECT_TRUE(imports.is_idle());
}

// Steps of one client take the draft in turn; one aborted while it waits for its permit, for the
// draft or for its blocking job still hands the draft on, so later steps and the idle check see it.
TEST_F(ImportsTest, AbortedStepsHandTheDraftOn) {
  const std::string body = content('z', 3 * kChunk);
  EXPECT_EQ(upload(imports, "acct", kMessage, kFiles[0], body, 0), 0u);
  std::vector<dovek_async::TaskHandle<std::expected<uint64_t, v1::Error>>> steps;
  // Twelve begins compete for one draft. Even steps name the second file and odd steps the third,
  // always with the same metadata, so a later one is a plain retry.
  for (int i = 0; i < 12; ++i)
    steps.push_back(dovek_async::spawn(
        rt.executor(), imports.begin_import("acct", kFiles[1 + i % 2], kMessage, meta("y.txt", "y\n"))));
  // Only even steps are aborted, at whatever point they have reached; the begins of the third file
  // run to their end.
  for (size_t i = 0; i < steps.size(); i += 2) steps[i].abort();
  for (const auto& step : steps) {
    try {
      (void)step.wait();
    } catch (...) {
      // An aborted step ends without an answer.
    }
  }
  EXPECT_FALSE(imports.is_idle());
  // Repeats the first begin and resumes at 0. It could not get through if an aborted step had kept
  // the draft.
  EXPECT_EQ(upload(imports, "acct", kMessage, kFiles[0], body), body.size());
  ASSERT_TRUE(run(imports.cancel_import("acct", kMessage, std::nullopt)));
  EXPECT_TRUE(imports.is_idle());
}

TEST_F(ImportsTest, ClosedPermitsMakeImportsUnavailable) {
  host.permits->close();
  auto begun = run(imports.begin_import("acct", kFiles[0], kMessage, meta("a.txt", "a\n")));
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().code, v1::ErrorCode::Internal);
  EXPECT_EQ(begun.error().message, "Attachment imports are unavailable");
}

// A clean-up that cannot run answers nobody, but its warning says why.
TEST_F(ImportsTest, AFailedCleanupIsLoggedWithItsError) {
  (void)upload(imports, "acct", kMessage, kFiles[0], "x\n", 0);
  struct Case {
    const char* name;
    std::function<dovek_async::Async<void>()> cleanup;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"id that is not canonical", [&] { return imports.release_message_imports(std::string("ABC")); },
       "Attachment and message IDs must be canonical UUIDs"},
      {"closed gate", [&] { return imports.abandon_session_imports(); }, "Attachment imports are unavailable"},
  };
  for (const auto& c : cases) {
    // Closed just before its own case, so the first case's error can come only from its ID. The
    // string_view makes this a comparison of text and not of pointers.
    if (std::string_view(c.name) == "closed gate") host.permits->close();
    dovek_log::Capture capture;
    run(c.cleanup());
    auto warned = dovek_session_store::log_testing::with_message(capture, "attachment staging cleanup failed");
    ASSERT_EQ(warned.size(), 1u) << c.name;
    EXPECT_EQ(dovek_session_store::log_testing::field(warned[0], "error"), c.error) << c.name;
  }
  // Neither clean-up took effect, so the file begun at the start is still staged.
  EXPECT_FALSE(imports.is_idle());
}

TEST_F(ImportsTest, CleanupKeepsOnlyTheSameAccountsDraft) {
  (void)upload(imports, "acct", kMessage, kFiles[0], "x\n", 0);
  // Naming the draft's own account leaves it in place; naming another account, or none, removes
  // it.
  run(imports.expire_imports(std::string("acct")));
  EXPECT_FALSE(imports.is_idle());
  run(imports.expire_imports(std::string("other")));
  EXPECT_TRUE(imports.is_idle());
  (void)upload(imports, "acct", kMessage, kFiles[0], "x\n", 0);
  run(imports.expire_imports(std::nullopt));
  EXPECT_TRUE(imports.is_idle());
  EXPECT_EQ(host.budget->imports.load(), 0u);
}

}  // namespace

}  // namespace dovek_app_server::attachment_imports
