#include <gtest/gtest.h>

#include <fstream>

#include "session-store/writer.h"
#include "testing/memory_room.h"
#include "testing/temp_home.h"

namespace dovek_session_store::writer {
namespace {

namespace fs = std::filesystem;
using format::ItemKind;
using format::Record;

std::vector<std::string> raw_lines(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class RewindTest : public dovek_testing::TempHomeTest {
 protected:
  void SetUp() override {
    w.emplace(SessionWriter::create_for_model_target(paths(), "prov", "m", "/work").value());
    ASSERT_TRUE(w->append_external(Record{Record::Opened{format::ExternalAgent::Codex, "native"}}));
  }
  dovek_config::paths::Paths paths() { return dovek_config::paths::Paths::from_root(state_root()).value(); }
  void user(std::string_view turn, std::string text) {
    w->begin_turn(turn, 1);
    ASSERT_TRUE(w->append_external(Record{Record::User{std::move(text)}}));
  }
  format::SpoolPointer tool(std::string id, size_t bytes) {
    Record::ToolCompleted done;
    done.item_id = std::move(id);
    done.output = std::string(bytes, 'o');
    auto stored = w->append_external(Record{done}).value();
    return std::get<Record::ToolCompleted>(stored.event).spool.value_or(format::SpoolPointer{});
  }
  fs::path spool_file(const format::SpoolPointer& p) { return w->spool_dir() / p.path; }
  uint64_t size() { return w->saved_len().value(); }

  std::optional<SessionWriter> w;
};

TEST_F(RewindTest, KeepsWhatBeganBeforeTheOffset) {
  user("t1", "first");
  std::ofstream(w->path(), std::ios::app) << "{not json}\n";
  uint64_t offset = size();
  user("t2", "second");
  w->begin_turn("t1", 1);  // a late record of the first turn
  ASSERT_TRUE(w->append_turn_complete());
  ASSERT_TRUE(w->append_external_permission("ask"));  // no turn id
  std::ofstream(w->path(), std::ios::app) << "{garbage after}\n";
  auto before = raw_lines(w->path());

  ASSERT_TRUE(w->rewind_external(offset, Record{Record::Forked{"n2", "s", "t", "ask"}}));
  auto after = raw_lines(w->path());
  ASSERT_EQ(after.size(), 6u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(after[i], before[i]) << "kept byte for byte, a malformed line too";
  EXPECT_EQ(after[4], before[5]) << "the late line of the first turn";
  auto forked = format::read_line(after[5]).value();
  EXPECT_FALSE(forked.turn_id);
  EXPECT_FALSE(forked.recency_at_unix_ms);
  EXPECT_TRUE(std::holds_alternative<Record::Forked>(forked.item.get<ItemKind::External>().event));

  // Appends continue after the new content.
  ASSERT_TRUE(w->append_turn_complete());
  EXPECT_EQ(raw_lines(w->path()).size(), 7u);
  EXPECT_EQ(size(), fs::file_size(w->path()));
  EXPECT_EQ(fs::status(w->path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // An offset past the end keeps everything.
  auto all = raw_lines(w->path());
  ASSERT_TRUE(w->rewind_external(size() + 100, std::nullopt));
  EXPECT_EQ(raw_lines(w->path()), all);
  for (const auto& e : fs::directory_iterator(w->path().parent_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << "no temporary file is left";
  }
}

// Another run that shares the transcript died part way through its last line: the event a
// rewind appends starts a line of its own instead of being glued onto the torn bytes and lost.
TEST_F(RewindTest, AnAppendedEventIsNotGluedOntoATornLastLine) {
  const std::string record = *format::encode_line(
      {.ts = dovek_formats::Timestamp::from_unix(1000),
       .item = format::SessionItem::make<ItemKind::External>(Record{Record::PermissionChanged{"ask"}})});
  struct Case {
    std::string name;
    std::string tail;
    bool kept;  // the torn record is read back as well
  };
  const Case cases[] = {
      {"not JSON", R"({"ts":"2026-01-01T00:0)", false},
      {"a whole record without its line feed", record.substr(0, record.size() - 1), true},
  };
  for (const auto& c : cases) {
    SetUp();
    user("t1", "first");
    auto before = raw_lines(w->path());
    { std::ofstream(w->path(), std::ios::app | std::ios::binary) << c.tail; }
    ASSERT_TRUE(w->rewind_external(UINT64_MAX, Record{Record::Forked{"n2", "s", "t", "ask"}})) << c.name;
    ASSERT_TRUE(w->append_turn_complete()) << c.name;
    auto after = raw_lines(w->path());
    ASSERT_EQ(after.size(), before.size() + (c.kept ? 3 : 2)) << c.name;
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]) << c.name;
    if (c.kept) {
      EXPECT_EQ(after[before.size()], c.tail) << c.name;
    }
    auto forked = format::read_line(after[after.size() - 2]);
    ASSERT_TRUE(forked) << c.name;
    EXPECT_TRUE(std::holds_alternative<Record::Forked>(forked->item.get<ItemKind::External>().event)) << c.name;
    EXPECT_TRUE(format::read_line(after.back())) << c.name;
    EXPECT_EQ(size(), fs::file_size(w->path())) << c.name;
  }
}

// A late record of a kept turn, left without its line feed by another run, ends the rewritten
// file. Whatever the cut took, the next append starts a line of its own: were the end of this
// writer's last line before the rewrite still taken for its end now, a file that happens to be as
// long again would be written straight onto the torn bytes, and both records would be lost.
TEST_F(RewindTest, AppendsAfterARewindStartTheirOwnLine) {
  auto torn_line = [](size_t length) {
    auto encode = [](std::string text) {
      return *format::encode_line({.turn_id = "t1",
                                   .ts = dovek_formats::Timestamp::from_unix(1000),
                                   .item = format::SessionItem::make<ItemKind::External>(Record{Record::User{text}})});
    };
    const size_t bare = encode("").size() - 1;
    std::string line = encode(std::string(length - bare, 'x'));
    line.pop_back();
    return line;
  };
  struct Case {
    std::string name;
    bool event;
  };
  const Case cases[] = {{"nothing appended by the rewind", false}, {"a fork recorded by the rewind", true}};
  for (const auto& c : cases) {
    SetUp();
    user("t1", "first");
    const uint64_t offset = size();
    user("t2", std::string(300, 's'));
    const uint64_t dropped = size() - offset;
    const std::string tail = torn_line(dropped);
    ASSERT_EQ(tail.size(), dropped);
    { std::ofstream(w->path(), std::ios::app | std::ios::binary) << tail; }
    auto kept = raw_lines(w->path());
    kept.erase(kept.end() - 2);  // the second turn's message goes

    std::optional<Record> event;
    if (c.event) event = Record{Record::Forked{"n2", "s", "t", "ask"}};
    ASSERT_TRUE(w->rewind_external(offset, event)) << c.name;
    ASSERT_TRUE(w->append_external_permission("auto")) << c.name;

    auto after = raw_lines(w->path());
    ASSERT_EQ(after.size(), kept.size() + (c.event ? 2 : 1)) << c.name;
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(after[i], kept[i]) << c.name;
    auto last = format::read_line(after.back());
    ASSERT_TRUE(last) << c.name;
    EXPECT_TRUE(std::holds_alternative<Record::PermissionChanged>(last->item.get<ItemKind::External>().event))
        << c.name;
    EXPECT_EQ(size(), fs::file_size(w->path())) << c.name;
  }
}

TEST_F(RewindTest, RemovesOnlySpoolFilesNoKeptRecordNames) {
  user("t1", "first");
  auto kept = tool("shared", 20000);
  uint64_t offset = size();
  user("t2", "second");
  auto gone = tool("alone", 20000);
  // A dropped record naming the same file as a kept one.
  Record::ToolCompleted again;
  again.item_id = "shared";
  again.output = "x";
  again.spool = kept;
  ASSERT_TRUE(w->append_external(Record{again}));
  ASSERT_TRUE(fs::exists(spool_file(gone)));

  ASSERT_TRUE(w->rewind_external(offset, std::nullopt));
  EXPECT_TRUE(fs::exists(spool_file(kept)));
  EXPECT_FALSE(fs::exists(spool_file(gone)));
}

[[nodiscard]] std::expected<void, dovek_fs::io::IoError> failing_sync(const fs::path&) {
  return std::unexpected(dovek_fs::io::IoError::from_errno(EIO));
}

TEST_F(RewindTest, AFailedDirectoryFlushLeavesNoStaleRollbackPoint) {
  user("t1", "first");
  uint64_t offset = size();
  w->begin_turn("t2", 2);
  ASSERT_TRUE(w->append_user_with_contexts("a long message that sets the rollback point", {}, {}, {}, {}));
  auto gone = tool("alone", 20000);

  auto saved = std::exchange(SessionWriter::rewind_dir_sync(), &failing_sync);
  auto r = w->rewind_external(offset, std::nullopt);
  SessionWriter::rewind_dir_sync() = saved;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Input/output error (os error 5)");
  EXPECT_TRUE(fs::exists(spool_file(gone))) << "nothing is removed after the failure";

  // The transcript is rewritten already; the old rollback point must not cut or pad it.
  auto rewritten = raw_lines(w->path());
  ASSERT_EQ(rewritten.size(), 3u);
  ASSERT_TRUE(w->rollback_user());
  EXPECT_EQ(raw_lines(w->path()), rewritten);
  EXPECT_EQ(fs::file_size(w->path()), offset);
}

// The address space a sanitizer reserves leaves no room for a limit on it.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A line that cannot be a record is never held whole: before the offset it is copied byte for
// byte, after it dropped, and the blanks that lead a kept record are copied with it.
TEST_F(RewindTest, HugeLinesAreCopiedOrDroppedWithoutHoldingThem) {
  constexpr uintmax_t kRun = uintmax_t{24} << 20;
  auto path = w->path();
  auto grow = [&](uintmax_t by) { fs::resize_file(path, fs::file_size(path) + by); };
  auto append = [&](const std::string& bytes) { std::ofstream(path, std::ios::app | std::ios::binary) << bytes; };
  user("t1", "first");
  grow(kRun);  // zero bytes
  append("\n");
  const uint64_t offset = size();
  user("t2", "second");
  grow(kRun);
  append("\n");
  const std::string late = *format::encode_line(
      {.turn_id = "t1", .ts = dovek_formats::Timestamp::from_unix(1000), .item = format::SessionItem::turn_complete()});
  const std::string blanks(kRun, ' ');
  append(blanks + "\t" + late);
  grow(kRun);  // torn at the end
  auto contents = [&] {
    std::string bytes(fs::file_size(path), '\0');
    std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  };
  const std::string before = contents();

  EXPECT_EQ(dovek_testing::within_memory_room([&] { return w->rewind_external(offset, std::nullopt).has_value(); },
                                              rlim_t{8} << 20),
            "held");
  const std::string after = contents();
  EXPECT_TRUE(after == before.substr(0, offset) + blanks + "\t" + late) << "kept " << after.size() << " bytes";
}
#endif

}  // namespace
}  // namespace dovek_session_store::writer
