/*
 * Checks the file functions against real kernel objects: the tests build regular files, FIFOs,
 * links and folders in a temporary folder, or use pipes and device or /proc files, then compare
 * contents, error kinds or exact messages. Expected messages carry errno texts and numbers as
 * Linux gives them. Where behaviour varies by kind of file, a table of cases runs through one
 * loop, and the failure output names the case. No FIFO here ever gets a writer, so an open or read
 * that waits shows up as a hung test, not a failed check. Unqualified `open` is the function under
 * test and gives an owning Fd, while `::open` is the system call and gives a bare number.
 */
#include "fs/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_home.h"

namespace dovek_fs::file {
namespace {

namespace fs = std::filesystem;
using io::ErrorKind;

// In a child with all three standard descriptors closed: each one is held, so a file opened later
// gets a higher number; reading gives the end, writing fails as on a closed descriptor.
TEST(HoldStandardDescriptors, ClosedOnesReadEmptyAndRefuseWrites) {
  dovek_testing::TempDir dir;
  // Built before the fork, so the child only has to pass the finished characters to open.
  const std::string path = (dir.path() / "later").string();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(0);
    ::close(1);
    ::close(2);
    hold_standard_descriptors();
    // The child has no output left to report on, so it answers through its exit status, with one
    // bit for each kind of failed check: 5 would mean that the read (1) and the later open (4)
    // both went wrong. Leaving with _exit runs no destructors, so `dir` stays the parent's to
    // clean up.
    int failures = 0;
    char c;
    if (::read(0, &c, 1) != 0) failures |= 1;
    // A descriptor open only for reading refuses a write with EBADF, exactly as a closed one does.
    // This check alone therefore cannot tell held from closed; the read above and the open below
    // do.
    for (int fd : {1, 2})
      if (::write(fd, "x", 1) != -1 || errno != EBADF) failures |= 2;
    // open gives the lowest free number, so a result above 2 proves that 0, 1 and 2 are all taken.
    int later = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    if (later <= 2) failures |= 4;
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status to look at, so this comes before WEXITSTATUS.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ReadRegularFile, ReadsRegularFilesAndRefusesEverythingElseAtOnce) {
  dovek_testing::TempDir dir;
  const fs::path d = dir.path();
  // The stream is a temporary: it is flushed and closed at the end of the statement, so the bytes
  // are in the file before anything reads it.
  std::ofstream(d / "ten", std::ios::binary) << "0123456789";
  std::ofstream(d / "empty", std::ios::binary);
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  // Reading through this link would never reach an end, and the default options set no useful
  // bound, so the refusal has to come from the file's type.
  fs::create_symlink("/dev/zero", d / "zero");
  fs::create_symlink(d / "ten", d / "link");
  fs::create_directory(d / "sub");

  struct Case {
    fs::path path;
    ReadOptions options;
    std::string bytes;  // expected content, or the error's message
    bool ok;
  };
  // The bound is inclusive: ten bytes pass with a limit of 10 and fail with 9. The last path is
  // built with an explicit length of 3, because a plain literal would end at its NUL byte and name
  // the file "a" instead.
  const Case cases[] = {
      {d / "ten", {}, "0123456789", true},
      {d / "empty", {}, "", true},
      {d / "ten", {10, true}, "0123456789", true},
      {d / "ten", {9, true}, "file is larger than 9 bytes", false},
      {d / "link", {}, "0123456789", true},
      {d / "link", {100, false}, "Too many levels of symbolic links (os error 40)", false},
      {d / "fifo", {}, "not a regular file: " + (d / "fifo").string(), false},
      {d / "zero", {}, "not a regular file: " + (d / "zero").string(), false},
      {d / "sub", {}, "Is a directory (os error 21)", false},
      {d / "missing", {}, "No such file or directory (os error 2)", false},
      {fs::path(std::string("a\0b", 3)), {}, "file name contained an unexpected NUL byte", false},
  };
  for (const auto& c : cases) {
    auto got = read_regular_file(c.path, c.options);
    // Must stop the test on a mismatch: the next line takes either the value or the error, and
    // reading the one that is not there is undefined.
    ASSERT_EQ(got.has_value(), c.ok) << c.path;
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.bytes) << c.path;
  }
}

// What a read to the end could wait on or never finish: the special files, and a file that stat
// calls regular but that reads as a stream (Linux's /proc/kmsg, once it has given what it holds).
// read_regular_file refuses the same files, without waiting, with the caller's error when given.
TEST(ReadsWithoutEnd, TellsStreamsFromFilesWithAnEnd) {
  dovek_testing::TempDir dir;
  const fs::path d = dir.path();
  std::ofstream(d / "ten", std::ios::binary) << "0123456789";
  std::ofstream(d / "empty", std::ios::binary);
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", d / "zero");
  // Permission bits do not settle it, since the kernel can still refuse the open itself, so both
  // are tried. open_read does not block, and its descriptor closes again at once.
  const bool kmsg = ::access("/proc/kmsg", R_OK) == 0 && open_read("/proc/kmsg");
  struct Case {
    fs::path path;
    bool endless;
  };
  // /dev/null counts as endless by its type, though a read of it ends at once. /proc/self/status
  // has size 0 in stat like a stream, so only reading it shows that it has an end.
  std::vector<Case> cases = {
      {d / "ten", false}, {d / "empty", false}, {d, false},          {d / "missing", false},
      {d / "fifo", true}, {d / "zero", true},   {"/dev/null", true}, {"/proc/self/status", false},
  };
  if (kmsg) cases.push_back({"/proc/kmsg", true});
  for (const Case& c : cases) EXPECT_EQ(reads_without_end(c.path), c.endless) << c.path;
  // stat gives this file the size 0, so getting its text shows that the size is not taken for the
  // length.
  EXPECT_TRUE(read_regular_file("/proc/self/status")->starts_with("Name:\t"));
  // GTEST_SKIP returns from the test, so what follows runs only where /proc/kmsg can be read; the
  // table above has been checked by then.
  if (!kmsg) GTEST_SKIP() << "/proc/kmsg cannot be read here";
  EXPECT_EQ(read_regular_file("/proc/kmsg").error().message(), "not a regular file: /proc/kmsg");
  const auto refused = io::IoError::custom(ErrorKind::InvalidInput, "refused");
  EXPECT_EQ(read_regular_file("/proc/kmsg", {.not_regular = refused}).error(), refused);
  EXPECT_EQ(read_regular_file(d / "fifo", {.not_regular = refused}).error(), refused);
}

TEST(OpenRegular, NamesTheKindOfRefusal) {
  dovek_testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(open_regular(dir.path() / "fifo").error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(open_regular(dir.path()).error().kind(), ErrorKind::IsADirectory);
}

TEST(RemoveFile, RemovesTheNameButNeverADirectory) {
  dovek_testing::TempDir dir;
  const fs::path d = dir.path();
  std::ofstream(d / "plain") << "x";
  std::ofstream(d / "target") << "kept";
  fs::create_symlink(d / "target", d / "link");
  fs::create_symlink(d / "nowhere", d / "dangling");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  fs::create_directory(d / "empty_dir");
  fs::create_directories(d / "full_dir" / "inner");

  struct Case {
    const char* name;
    std::string error;  // empty: removed
    bool stays;
  };
  // The empty and the full folder fail with the same error, so the refusal rests on the type and
  // not on what is inside. "missing" fails too, but has no name that could stay.
  const Case cases[] = {
      {"plain", "", false},
      {"link", "", false},
      {"dangling", "", false},
      {"fifo", "", false},
      {"empty_dir", "Is a directory (os error 21)", true},
      {"full_dir", "Is a directory (os error 21)", true},
      {"missing", "No such file or directory (os error 2)", false},
  };
  for (const auto& c : cases) {
    auto r = remove_file(d / c.name);
    EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.name;
    // symlink_status looks at the link itself. fs::exists would follow "dangling" and report it
    // gone even if the link were still there.
    EXPECT_EQ(fs::symlink_status(d / c.name).type() != fs::file_type::not_found, c.stays) << c.name;
  }
  EXPECT_EQ(remove_file(d / "empty_dir").error().kind(), ErrorKind::IsADirectory);
  // A link goes, what it points to stays.
  EXPECT_TRUE(fs::exists(d / "target"));
}

TEST(CountByte, CountsWithinTheRangeAndLeavesThePosition) {
  dovek_testing::TempDir dir;
  const fs::path p = dir.path() / "lines";
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  std::ofstream(p, std::ios::binary) << text;
  auto fd = open_read(p).value();
  EXPECT_EQ(count_byte(fd.get(), '\n').value(), 20000u);
  EXPECT_EQ(count_byte(fd.get(), '\n', 7).value(), 19999u);  // past the first line feed
  EXPECT_EQ(count_byte(fd.get(), '\n', 0, 7).value(), 1u);
  // A range that starts at the end of the file counts 0 and is no error.
  EXPECT_EQ(count_byte(fd.get(), '\n', text.size()).value(), 0u);
  // Moving by 0 from the current position only reports it: still 0 after four counts.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
}

TEST(EntryNames, NamesEveryEntryButTheDots) {
  dovek_testing::TempDir dir;
  std::ofstream(dir.path() / "a.jsonl");
  fs::create_directory(dir.path() / "sub");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  auto names = entry_names(dir.path()).value();
  // The directory gives its entries in no fixed order, so they are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.jsonl", "fifo", "sub"}));
  EXPECT_EQ(entry_names(dir.path() / "missing").error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(entry_names(dir.path() / "a.jsonl").error().kind(), ErrorKind::NotADirectory);
}

TEST(OpenRegularAt, OpensByNameAndRefusesWhatIsNotARegularFile) {
  dovek_testing::TempDir dir;
  std::ofstream(dir.path() / "ten", std::ios::binary) << "0123456789";
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "sub");
  auto d = open(dir.path(), O_RDONLY | O_DIRECTORY).value();
  const auto refused = io::IoError::custom(ErrorKind::InvalidData, "refused");
  auto ten = open_regular_at(d, "ten", refused).value();
  EXPECT_EQ(read_at_most(ten, 100).value(), "0123456789");
  // The caller's error stands only for the wrong type of file. A folder keeps IsADirectory, and a
  // failure of the open itself, such as a missing name, comes through as it is.
  EXPECT_EQ(open_regular_at(d, "fifo", refused).error(), refused);
  EXPECT_EQ(open_regular_at(d, "sub", refused).error().kind(), ErrorKind::IsADirectory);
  EXPECT_EQ(open_regular_at(d, "missing", refused).error().kind(), ErrorKind::NotFound);
}

// If fcntl fails it gives -1, which has every bit set, so a bad descriptor reads as non-blocking
// and fails the EXPECT_FALSE checks below.
bool nonblocking(const Fd& fd) { return (::fcntl(fd.get(), F_GETFL) & O_NONBLOCK) != 0; }

// Whatever the flags, only a regular file is kept, and then in blocking mode; a FIFO (for reading,
// or for reading and writing as a lock file is opened) is refused at once instead of waiting.
TEST(OpenRegularWith, KeepsOnlyRegularFilesAndClearsNonBlocking) {
  dovek_testing::TempDir dir;
  const fs::path d = dir.path();
  std::ofstream(d / "ten", std::ios::binary) << "0123456789";
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  fs::create_symlink(d / "ten", d / "link");
  fs::create_directory(d / "sub");
  const auto refused = io::IoError::custom(ErrorKind::InvalidInput, "refused");
  struct Case {
    fs::path path;
    int flags;
    std::string error;  // empty: opened
  };
  // The first FIFO case would wait for a writer if O_NONBLOCK were not added to the flags. The
  // folder opens with O_RDONLY but is then refused with the caller's error, where open_regular
  // gives IsADirectory.
  const Case cases[] = {
      {d / "ten", O_RDONLY, ""},
      {d / "ten", O_RDWR | O_NOFOLLOW, ""},
      {d / "new", O_RDWR | O_CREAT | O_NOFOLLOW, ""},
      {d / "link", O_RDONLY, ""},
      {d / "link", O_RDONLY | O_NOFOLLOW, "Too many levels of symbolic links (os error 40)"},
      {d / "fifo", O_RDONLY | O_NOFOLLOW, "refused"},
      {d / "fifo", O_RDWR | O_CREAT | O_NOFOLLOW, "refused"},
      {d / "sub", O_RDONLY, "refused"},
      {"/dev/null", O_RDONLY, "refused"},
      {d / "missing", O_RDONLY, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    // The mode 0600 goes to every case but matters only for "new", the one file that O_CREAT
    // really creates.
    auto got = open_regular_with(c.path, c.flags, refused, 0600);
    ASSERT_EQ(got.has_value(), c.error.empty()) << c.path << " " << c.flags;
    if (got) {
      EXPECT_FALSE(nonblocking(*got)) << c.path;
    } else {
      EXPECT_EQ(got.error().message(), c.error) << c.path;
    }
  }
  EXPECT_FALSE(nonblocking(open_regular(d / "ten").value()));
  // The other ways to open a regular file must clear O_NONBLOCK as well.
  auto dfd = open(d, O_RDONLY | O_DIRECTORY).value();
  EXPECT_FALSE(nonblocking(open_regular_at(dfd, "ten", refused).value()));
}

// A non-blocking descriptor whose writer has not written yet is waited on, not an error.
TEST(ReadAtMost, WaitsOnADescriptorHandedOverNonBlocking) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  Fd read_end(fds[0]), write_end(fds[1]);
  // The delay lets the read below find the pipe empty first. The writer then has to close its end:
  // "late" is only 4 of the 100 bytes allowed, so the read goes on until it sees the end.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(::write(write_end.get(), "late", 4), 4);
    (void)write_end.close();
  });
  auto got = read_at_most(read_end, 100);
  // Joined before the assertions, because a failed ASSERT returns and destroying a thread that is
  // still joinable ends the process.
  writer.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "late");
}

bool nonblocking_fd(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// An output handed over non-blocking on a pipe gets a blocking open file of its own: the copy
// that stands for the parent's stays non-blocking, and bytes written through either reach the one
// reader in order; with the reader gone a write still fails at once. What does not block anyway
// is left alone.
TEST(BlockOnSlowReader, GivesAPipeABlockingOpenFileOfItsOwn) {
  ::signal(SIGPIPE, SIG_IGN);  // as the program's entry does
  dovek_testing::TempDir dir;
  struct Case {
    const char* what;
    bool reader;       // a pipe whose read end is open
    bool regular;      // a regular file in place of a pipe
    bool handed_over;  // non-blocking when handed over
    // The state expected after the call. The regular file is handed over non-blocking and must be
    // left so, hence false; the blocking pipe blocks before and after.
    bool blocks_after;
  } cases[] = {
      {"pipe with a reader", true, false, true, true},
      {"pipe whose reader is gone", false, false, true, true},
      {"regular file", false, true, true, false},
      {"blocking pipe", true, false, false, true},
  };
  for (const auto& c : cases) {
    int read_end = -1, write_end = -1;
    if (c.regular) {
      write_end = ::open((dir.path() / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    } else {
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      read_end = fds[0];
      write_end = fds[1];
      // The read end goes before block_on_slow_reader is called, so the call must neither fail nor
      // wait on a pipe that nobody reads.
      if (!c.reader) {
        ::close(read_end);
        read_end = -1;
      }
    }
    ASSERT_GE(write_end, 0) << c.what;
    if (c.handed_over) {
      ASSERT_EQ(::fcntl(write_end, F_SETFL, ::fcntl(write_end, F_GETFL) | O_NONBLOCK), 0);
    }
    // dup shares the open file and with it the O_NONBLOCK flag. Simply clearing the flag on
    // `write_end` would therefore change this copy too, which the check of `parents` after the
    // call would catch.
    const int parents = ::dup(write_end);  // the parent's copy of the same open file
    ASSERT_GE(parents, 0);
    block_on_slow_reader(write_end);
    EXPECT_EQ(!nonblocking_fd(write_end), c.blocks_after) << c.what;
    EXPECT_EQ(nonblocking_fd(parents), c.handed_over) << c.what;
    if (read_end >= 0) {
      ASSERT_EQ(::write(parents, "a", 1), 1);
      ASSERT_EQ(::write(write_end, "b", 1), 1);
      char got[2] = {};
      // Both bytes are already in the pipe, so one read gives the two, in the order they were
      // written.
      ASSERT_EQ(::read(read_end, got, 2), 2) << c.what;
      EXPECT_EQ(std::string(got, 2), "ab") << c.what;
      ::close(read_end);
    } else if (!c.regular) {
      errno = 0;
      // With SIGPIPE ignored, a write without a reader returns EPIPE instead of killing the test
      // process.
      EXPECT_EQ(::write(write_end, "b", 1), -1) << c.what;
      EXPECT_EQ(errno, EPIPE) << c.what;
    }
    ::close(parents);
    ::close(write_end);
  }
}

TEST(WriteAll, CountsWhatReachedTheFile) {
  dovek_testing::TempDir dir;
  const fs::path p = dir.path() / "out";
  // Creates the file, as the open below has no O_CREAT.
  std::ofstream(p, std::ios::binary) << "";
  int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Fd owned(fd);
  size_t written = 0;
  ASSERT_TRUE(write_all(owned.get(), "hello", &written));
  EXPECT_EQ(written, 5u);
  // Goes on at the position where write_all stopped, which gives the "hello, world" read back at
  // the end.
  EXPECT_TRUE(write_all_in_signal(owned.get(), ", world"));
  EXPECT_FALSE(write_all_in_signal(-1, "x"));
  ASSERT_TRUE(owned.close());
  EXPECT_FALSE(owned);
  // Starts at a value that is not 0, so the check below proves that a failed write sets the count.
  size_t none = 9;
  auto bad = write_all(-1, "x", &none);
  ASSERT_FALSE(bad);
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(*read_regular_file(p), "hello, world");
}

TEST(LineReader, SplitsAfterEachLineFeedAndStopsAtTheLimit) {
  dovek_testing::TempDir dir;
  const fs::path p = dir.path() / "lines";
  // At 20000 bytes against a buffer of 8192, this line takes at least three fills to put together.
  const std::string long_line(20000, 'x');  // longer than the reader's buffer
  const std::string content = "a\n\nb\r\n" + long_line + "\ntail";
  std::ofstream(p, std::ios::binary) << content;

  struct Case {
    uint64_t limit;
    std::vector<std::string> lines;
  };
  // A line keeps its line feed and any carriage return, and the last one may have neither. A limit
  // of 4 covers "a" and its line feed, the blank line and the "b", so the third line is cut before
  // its carriage return.
  const Case cases[] = {
      {UINT64_MAX, {"a\n", "\n", "b\r\n", long_line + "\n", "tail"}},
      {4, {"a\n", "\n", "b"}},
      {0, {}},
  };
  for (const auto& c : cases) {
    auto fd = open_read(p);
    ASSERT_TRUE(fd);
    LineReader reader(fd->get(), c.limit);
    std::vector<std::string> got;
    std::string line;
    for (;;) {
      auto n = reader.next(line);
      ASSERT_TRUE(n);
      ASSERT_EQ(*n, line.size());
      // A blank line still has length 1 for its line feed, so 0 can only mean the end.
      if (*n == 0) break;
      got.push_back(line);
    }
    EXPECT_EQ(got, c.lines) << c.limit;
    // Nothing counts beyond the limit or the file: 4 for the limit of 4, and all 20011 bytes when
    // there is no bound.
    EXPECT_EQ(reader.consumed(), std::min<uint64_t>(c.limit, content.size())) << c.limit;
  }
}

TEST(LineReader, RefusesALineThatIsNotUtf8UnlessAskedForBytes) {
  dovek_testing::TempDir dir;
  const fs::path p = dir.path() / "bytes";
  // The byte 0xff never occurs in UTF-8. The first line is valid and has to pass in both modes, so
  // only the second one tells them apart.
  std::ofstream(p, std::ios::binary) << "ok\n\xff\xfe\n";
  for (bool utf8 : {true, false}) {
    auto fd = open_read(p);
    ASSERT_TRUE(fd);
    LineReader reader(fd->get());
    std::string line;
    ASSERT_EQ(*reader.next(line, utf8), 3u);
    auto bad = reader.next(line, utf8);
    if (utf8) {
      ASSERT_FALSE(bad);
      EXPECT_EQ(bad.error().message(), "stream did not contain valid UTF-8");
    } else {
      EXPECT_EQ(*bad, 3u);
    }
  }
}

TEST(ReadBounded, GivesTheCallersErrorOnlyPastTheLimit) {
  dovek_testing::TempDir dir;
  const fs::path p = dir.path() / "ten";
  std::ofstream(p, std::ios::binary) << "0123456789";
  const auto too_large = io::IoError::custom(ErrorKind::InvalidData, "too large here");
  // A limit equal to the size still passes; only 9 is exceeded, by the tenth byte. UINT64_MAX is
  // included because one more than it wraps to 0. The list names its type because these literals
  // have different ones.
  for (uint64_t max : std::initializer_list<uint64_t>{9, 10, 11, UINT64_MAX}) {
    // Opened anew for each limit, as reading moves the position.
    auto fd = open_read(p);
    ASSERT_TRUE(fd);
    auto got = read_bounded(*fd, max, too_large);
    if (max < 10) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "too large here");
    } else {
      EXPECT_EQ(*got, "0123456789");
    }
  }
}

TEST(OpenWithFlags, TruncatesSizesAndReadsAtAnOffset) {
  dovek_testing::TempDir dir;
  const fs::path p = dir.path() / "made";
  auto fd = open(p, O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(fd);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(status(*fd)->st_mode & 0777, 0600u);
  EXPECT_EQ(open(p, O_RDWR | O_CREAT | O_EXCL, 0600).error().kind(), ErrorKind::AlreadyExists);
  ASSERT_TRUE(write_all(fd->get(), "0123456789"));
  ASSERT_TRUE(full_sync(fd->get()));
  ASSERT_TRUE(truncate(fd->get(), 4));
  EXPECT_EQ(*file_size(fd->get()), 4u);
  char buf[8] = {};
  // After the cut the file holds "0123", so only one byte is left at offset 3 although the buffer
  // has room for 8. Offset 4 is the end and gives 0, not an error.
  EXPECT_EQ(*read_at(fd->get(), 3, buf, sizeof buf), 1u);
  EXPECT_EQ(buf[0], '3');
  EXPECT_EQ(*read_at(fd->get(), 4, buf, sizeof buf), 0u);
  // Needed before reading: the write left the position at 10, past the new end, and neither
  // truncate nor read_at moves it.
  ASSERT_TRUE(seek(fd->get(), 2));
  EXPECT_EQ(*read_at_most(*fd, 8), "23");
  // File offsets are signed, so UINT64_MAX cannot be one, and both functions have to refuse it.
  EXPECT_EQ(seek(fd->get(), UINT64_MAX).error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(truncate(fd->get(), UINT64_MAX).error().kind(), ErrorKind::InvalidInput);
  EXPECT_TRUE(sync_dir(dir.path()));
  EXPECT_FALSE(sync_dir(dir.path() / "missing"));
}

}  // namespace
}  // namespace dovek_fs::file
