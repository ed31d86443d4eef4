#include "dovek-tools/workspace/apply_patch/tool.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "dovek-tools/workspace/apply_patch/apply.h"
#include "dovek-tools/workspace/apply_patch/seek.h"
#include "testing/temp_home.h"
#include "text/utf8.h"

namespace dovek_tools::apply_patch {
namespace {

namespace fs = std::filesystem;
using dovek_execution_contracts::progress::ToolChunkTx;

class ApplyPatch : public ::testing::Test {
 protected:
  void write(const std::string& name, std::string_view bytes) {
    fs::create_directories((dir.path() / name).parent_path());
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
  }
  std::string read(const std::string& name) { return dovek_testing::read_file(dir.path() / name); }
  std::string apply(std::string body, std::optional<ToolChunkTx> progress = std::nullopt) {
    auto r = call(ApplyPatchArgs{"*** Begin Patch\n" + body + "*** End Patch"},
                  *path_policy::PathPolicy::create(dir.path(), std::nullopt), cancel, std::move(progress));
    return r ? *r : "ERR " + r.error().message();
  }
  dovek_testing::TempDir dir;
  dovek_execution_contracts::cancel::CancelToken cancel;
};

TEST_F(ApplyPatch, AddsUpdatesMovesAndDeletes) {
  write("u.txt", "a\nb\nc\nd\n");
  write("m.txt", "one\ntwo\n");
  ::chmod((dir.path() / "m.txt").c_str(), 0751);
  write("gone.txt", "x\r\ny\r\n");
  auto [tx, rx] = ToolChunkTx::channel();
  std::string out = apply(
      "*** Add File: new/dir/n.txt\n+1\n+2\n+3\n"
      "*** Update File: u.txt\n@@\n b\n-c\n+C\n d\n"
      "*** Update File: m.txt\n*** Move to: moved.txt\n@@\n-two\n+TWO\n"
      "*** Delete File: gone.txt\n",
      tx);
  EXPECT_EQ(out,
            "A new/dir/n.txt (+3 -0)\n1 + 1\n2 + 2\n3 + 3\n"
            "M u.txt (+1 -1)\n2   b\n3 - c\n3 + C\n4   d\n"
            "R m.txt -> moved.txt (+1 -1)\n2 - two\n2 + TWO\n"
            "D gone.txt\n1 - x\r\n2 - y\r\n");
  EXPECT_EQ(read("new/dir/n.txt"), "1\n2\n3\n");
  EXPECT_EQ(read("u.txt"), "a\nb\nC\nd\n");
  EXPECT_EQ(read("moved.txt"), "one\nTWO\n");
  EXPECT_FALSE(fs::exists(dir.path() / "m.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "gone.txt"));
  struct stat st;
  ::stat((dir.path() / "moved.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0751u);
  EXPECT_EQ(rx.try_recv(), "A new/dir/n.txt (+3 -0)\n1 + 1\n2 + 2\n3 + 3");
}

TEST_F(ApplyPatch, MalformedPatchChangesNothing) {
  write("u.txt", "a\n");
  EXPECT_EQ(apply("*** Delete File: u.txt\n*** Frobnicate: x\n"),
            "ERR parse error: invalid hunk at line 3: '*** Frobnicate: x' is not a valid hunk header. Valid hunk "
            "headers: '*** Add File: <path>', '*** Delete File: <path>', '*** Update File: <path>'");
  EXPECT_EQ(read("u.txt"), "a\n");
  EXPECT_EQ(apply(""), "(no changes)\n");
}

TEST_F(ApplyPatch, OnlyRegularFilesAreReadForDeleteOrUpdate) {
  // A FIFO whose writer keeps it open without writing: reading it would hold the call until the
  // writer goes away. Here the writer leaves after five seconds at the latest.
  fs::path fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int writer = ::open(fifo.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  std::promise<void> done;
  std::thread closer([&, answered = done.get_future()] {
    (void)answered.wait_for(std::chrono::seconds(5));
    ::close(writer);
  });
  std::string deleted = apply("*** Delete File: pipe\n");
  std::string updated = apply("*** Update File: pipe\n@@\n-a\n+b\n");
  done.set_value();
  closer.join();
  EXPECT_EQ(deleted, "ERR error: io error on pipe: not a regular file");
  EXPECT_EQ(updated, "ERR error: io error on pipe: not a regular file");
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
}

// Linux's /proc/kmsg is a regular file to stat, but once it has given the kernel messages it
// holds a read waits for the next one for ever: it is refused as not regular, without waiting.
TEST_F(ApplyPatch, AKernelFileThatReadsAsAStreamIsRefusedWithoutWaiting) {
  if (int fd = ::open("/proc/kmsg", O_RDONLY | O_NONBLOCK); fd < 0) {
    GTEST_SKIP() << "/proc/kmsg cannot be read here";
  } else {
    ::close(fd);
  }
  EXPECT_EQ(apply("*** Delete File: /proc/kmsg\n"), "ERR error: io error on /proc/kmsg: not a regular file");
  EXPECT_EQ(apply("*** Update File: /proc/kmsg\n@@\n-a\n+b\n"),
            "ERR error: io error on /proc/kmsg: not a regular file");
}

// A write goes through a temporary file renamed over its target: over a FIFO, a socket or a
// device (also reached through a link, such as one to /dev/zero) that rename would put a plain
// file in the special file's place. Such a target is refused and left as it was.
TEST_F(ApplyPatch, WritesOnlyOverRegularFiles) {
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "pipe", dir.path() / "link");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (dir.path() / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
  write("src.txt", "a\n");
  const struct {
    std::string patch, answer;
  } cases[] = {
      {"*** Add File: pipe\n+x\n", "ERR error: io error on pipe: not a regular file"},
      {"*** Add File: link\n+x\n", "ERR error: io error on link: not a regular file"},
      {"*** Add File: sock\n+x\n", "ERR error: io error on sock: not a regular file"},
      {"*** Update File: src.txt\n*** Move to: pipe\n@@\n-a\n+b\n", "ERR error: io error on pipe: not a regular file"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply(c.patch), c.answer) << c.patch;
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir.path() / "pipe")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.path() / "link")));
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(dir.path() / "sock")));
  EXPECT_EQ(read("src.txt"), "a\n");
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
}

TEST_F(ApplyPatch, FailureKeepsEarlierChangesAndSaysSo) {
  write("a.txt", "x\n");
  write("b.txt", "y\n");
  EXPECT_EQ(apply("*** Update File: a.txt\n-x\n+X\n*** Update File: b.txt\n-nope\n+z\n"),
            "ERR M a.txt (+1 -1)\n1 - x\n1 + X\nerror: could not match context at chunk 0 in b.txt: failed to find "
            "expected lines:\nnope (committed 1 change before the failure)");
  EXPECT_EQ(read("a.txt"), "X\n");
  EXPECT_EQ(read("b.txt"), "y\n");
  EXPECT_EQ(apply("*** Delete File: missing.txt\n"), "ERR error: file not found: missing.txt");
  EXPECT_EQ(apply("*** Update File: a.txt\n@@\n-X\n+1\n@@\n-X\n+2\n"),
            "ERR error: could not match context at chunk 1 in a.txt: failed to find expected lines:\nX");
}

// Writes over files that exist: an add replaces the file and keeps its permission bits, a move
// replaces its destination and removes its source, and a move onto its own source only writes.
TEST_F(ApplyPatch, ReplacesExistingTargets) {
  write("kept.txt", "old\n");
  ::chmod((dir.path() / "kept.txt").c_str(), 0741);
  write("src.txt", "s\n");
  write("dst.txt", "d\n");
  write("self.txt", "x\n");
  EXPECT_EQ(apply("*** Add File: kept.txt\n+new\n"
                  "*** Update File: src.txt\n*** Move to: dst.txt\n@@\n-s\n+S\n"
                  "*** Update File: self.txt\n*** Move to: ./self.txt\n@@\n-x\n+X\n"),
            "A kept.txt (+1 -0)\n1 + new\nR src.txt -> dst.txt (+1 -1)\n1 - s\n1 + S\n"
            "R self.txt -> ./self.txt (+1 -1)\n1 - x\n1 + X\n");
  EXPECT_EQ(read("kept.txt"), "new\n");
  struct stat st;
  ASSERT_EQ(::stat((dir.path() / "kept.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0741u);
  EXPECT_EQ(read("dst.txt"), "S\n");
  EXPECT_FALSE(fs::exists(dir.path() / "src.txt"));
  EXPECT_EQ(read("self.txt"), "X\n");
}

// A removal takes away the link the patch names, never the file it leads to, which here lies
// outside the workspace; the patch's other effects still go through the link.
TEST_F(ApplyPatch, RemovesTheLinkItNamesNotItsTarget) {
  struct Case {
    std::string name, hunks;
    bool link_left;
    std::string target_text;
    std::optional<std::pair<std::string, std::string>> written;  // a file of the workspace and its text
  } cases[] = {
      {"delete", "*** Delete File: ln\n", false, "t\n", std::nullopt},
      {"move elsewhere", "*** Update File: ln\n*** Move to: moved.txt\n@@\n-t\n+T\n", false, "t\n",
       std::pair<std::string, std::string>{"moved.txt", "T\n"}},
      {"move onto its own name", "*** Update File: ln\n*** Move to: ./ln\n@@\n-t\n+T\n", true, "T\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dovek_testing::TempDir outside;
    fs::path target = outside.path() / "target.txt";
    std::ofstream(target, std::ios::binary) << "t\n";
    fs::remove(dir.path() / "ln");
    fs::create_symlink(target, dir.path() / "ln");
    EXPECT_FALSE(apply(c.hunks).starts_with("ERR"));
    EXPECT_EQ(fs::is_symlink(dir.path() / "ln"), c.link_left);
    EXPECT_EQ(dovek_testing::read_file(target), c.target_text);
    if (c.written) {
      EXPECT_EQ(read(c.written->first), c.written->second);
    }
  }
  // A move onto the file the link leads to writes that file and takes the link away.
  dovek_testing::TempDir outside;
  fs::path target = outside.path() / "target.txt";
  std::ofstream(target, std::ios::binary) << "t\n";
  fs::remove(dir.path() / "ln");
  fs::create_symlink(target, dir.path() / "ln");
  EXPECT_EQ(apply("*** Update File: ln\n*** Move to: " + target.string() + "\n@@\n-t\n+T\n"),
            "R ln -> " + target.string() + " (+1 -1)\n1 - t\n1 + T\n");
  EXPECT_FALSE(fs::is_symlink(dir.path() / "ln"));
  EXPECT_EQ(dovek_testing::read_file(target), "T\n");
}

// A chunk closed by the end-of-file marker is tried at the end of the file only, also when that
// lies before where the earlier chunk left off; changing those lines again is an overlap.
TEST_F(ApplyPatch, EndOfFileChunkBeforeTheCursorOverlaps) {
  write("a.txt", "a\nb\nc\nd\n");
  EXPECT_EQ(apply("*** Update File: a.txt\n@@\n-c\n+C\n@@\n-c\n-d\n+x\n*** End of File\n"),
            "ERR error: edit in a.txt overlaps an earlier chunk; split or correct the patch");
  EXPECT_EQ(read("a.txt"), "a\nb\nc\nd\n");
  EXPECT_EQ(apply("*** Update File: a.txt\n@@\n-a\n+A\n@@\n-d\n+D\n*** End of File\n"),
            "M a.txt (+2 -2)\n1 - a\n1 + A\n4 - d\n4 + D\n");
  EXPECT_EQ(read("a.txt"), "A\nb\nc\nD\n");
}

TEST_F(ApplyPatch, LineEndingsAndTolerantMatching) {
  write("crlf.txt", "a\r\nb\r\n");
  write("nofinal.txt", "a\nb");
  write("typo.txt", "say \xE2\x80\x9Chi\xE2\x80\x9D  \n    indented\n");
  apply("*** Update File: crlf.txt\n a\n+new\n");
  EXPECT_EQ(read("crlf.txt"), "a\r\nnew\r\nb\r\n");
  apply("*** Update File: nofinal.txt\n-b\n+B\n");
  EXPECT_EQ(read("nofinal.txt"), "a\nB\n");
  EXPECT_NE(apply("*** Update File: typo.txt\n-say \"hi\"\n+said\n indented\n").find("M typo.txt"), std::string::npos);
  EXPECT_EQ(read("typo.txt"), "said\n    indented\n");
}

// Many chunks in one update: insertions at one place keep the patch's order, replacements land
// between them, and an insertion without context goes before a final empty line.
TEST_F(ApplyPatch, ManyChunksLandInPatchOrder) {
  write("m.txt", "h\n1\n2\n3\n4\n\n");
  apply("*** Update File: m.txt\n@@ h\n+x\n@@\n-2\n+two\n@@\n 3\n-4\n+four\n@@\n+end\n@@\n+end2\n");
  EXPECT_EQ(read("m.txt"), "h\nx\n1\ntwo\n3\nfour\nend\nend2\n\n");
  write("cr.txt", "a\rb\rc");
  apply("*** Update File: cr.txt\n@@\n-a\n+A\n@@\n-c\n+C\n+D\n");
  EXPECT_EQ(read("cr.txt"), "A\rb\rC\rD\r");
}

TEST_F(ApplyPatch, Limits) {
  std::string many;
  for (int i = 0; i < 33; ++i) many += "*** Add File: f" + std::to_string(i) + "\n+x\n";
  EXPECT_EQ(apply(many), "ERR error: operation limit: at most 32 operations; split the patch");
  EXPECT_FALSE(fs::exists(dir.path() / "f0"));
  EXPECT_EQ(apply("*** Add File: " + std::string(1025, 'p') + "\n+x\n"),
            "ERR error: path limit: paths must contain no line breaks/NUL, be at most 1024 bytes each and 8192 bytes "
            "total");
  auto r = call(ApplyPatchArgs{std::string(262145, ' ')}, *path_policy::PathPolicy::create(dir.path(), std::nullopt),
                cancel, std::nullopt);
  EXPECT_EQ(r.error().message(), "patch byte limit: at most 262144 UTF-8 bytes; split the patch");
  write("bin", "\xFF\xFE");
  EXPECT_EQ(apply("*** Delete File: bin\n"), "ERR error: io error on bin: stream did not contain valid UTF-8");
}

TEST_F(ApplyPatch, PreviewBudgetKeepsHeaders) {
  std::string big;
  for (int i = 0; i < 40; ++i) big += "+" + std::string(100, 'x') + "\n";
  std::string body;
  for (int i = 0; i < 10; ++i) body += "*** Add File: f" + std::to_string(i) + "\n" + big;
  std::string out = apply(body);
  EXPECT_NE(out.find("A f9 (+40 -0)\n1   [diff preview omitted: display byte limit; full preview unavailable]\n"),
            std::string::npos)
      << out;
}

// A hunk written with plain punctuation finds its lines in a file typeset with typographic
// spaces, dashes and quotes; the file keeps them on the lines the hunk does not change.
TEST_F(ApplyPatch, ContextMatchesThroughTypographicPunctuation) {
  write("t.md", "\u2018Hello\u2019 \u2013 said\u00A0she\n\u201Cquoted\u201D line\nlast\n");
  std::string out = apply("*** Update File: t.md\n@@\n 'Hello' - said she\n-\"quoted\" line\n+\"plain\" line\n last\n");
  EXPECT_TRUE(out.starts_with("M t.md (+1 -1)\n")) << out;
  EXPECT_EQ(read("t.md"), "\u2018Hello\u2019 \u2013 said\u00A0she\n\"plain\" line\nlast\n");
}

TEST(SeekNormalizeLine, MakesTypographicPunctuationPlain) {
  struct Case {
    std::string_view line, want;
  } cases[] = {
      {" \t \t ", ""},
      {"", ""},
      {"\u2018word\u2019\u2013x", "'word'-x"},
      {"a\u00A0b", "a b"},
      {"\u00A0a b\u3000", "a b"},
      {"a\u2002b\u2005c\u200Ad\u202Fe\u205Ff\u3000g", "a b c d e f g"},
      {"\u2010\u2011\u2012\u2013\u2014\u2015\u2212", "-------"},
      {"\u201A\u201B\u201C\u201D\u201E\u201F", "''\"\"\"\""},
      {"a\u2000b\u2001c\u2016d\u200Be\u2060f", "a\u2000b\u2001c\u2016d\u200Be\u2060f"},
      {"\t  caf\u00E9 \u00AB\u00BB  \n", "caf\u00E9 \u00AB\u00BB"},
  };
  for (const auto& c : cases) EXPECT_EQ(seek::normalize_line(c.line), c.want) << c.line;
}

TEST(SeekSequence, PrefersExactOverLaterPasses) {
  std::vector<std::string> lines{"x ", "x"};
  EXPECT_EQ(seek::seek_sequence(lines, {"x"}, 0, /*eof=*/false), 1u);
  EXPECT_EQ(seek::seek_sequence(lines, {"x  "}, 0, /*eof=*/false), 0u);
  EXPECT_EQ(seek::seek_sequence(lines, {"x"}, 0, /*eof=*/true), 1u);
  EXPECT_EQ(seek::seek_sequence(lines, {}, 1, /*eof=*/false), 1u);
  EXPECT_EQ(seek::seek_sequence(lines, {"a", "b", "c"}, 0, /*eof=*/false), std::nullopt);
}

// Every file of up to five lines and pattern of up to three, over lines that repeat and differ
// only in white space: the position is the first one that trying each in turn would find.
TEST(SeekSequence, FindsWhatTryingEveryPositionFinds) {
  const std::vector<std::string> alphabet{"a", "a ", " a", "b"};
  auto equal_in = [](int pass, const std::string& x, const std::string& y) {
    if (pass == 0) return x == y;
    if (pass == 1) return dovek_text::trim_end_white_space(x) == dovek_text::trim_end_white_space(y);
    return dovek_text::trim_white_space(x) == dovek_text::trim_white_space(y);
  };
  auto tried = [&](const std::vector<std::string>& lines, const std::vector<std::string>& pat, size_t start,
                   bool eof) -> std::optional<size_t> {
    if (pat.empty()) return start;
    if (pat.size() > lines.size()) return std::nullopt;
    size_t last = lines.size() - pat.size();
    for (int pass = 0; pass < 3; ++pass)
      for (size_t i = eof ? last : start; i <= last; ++i) {
        bool ok = true;
        for (size_t k = 0; k < pat.size() && ok; ++k) ok = equal_in(pass, lines[i + k], pat[k]);
        if (ok) return i;
      }
    return std::nullopt;
  };
  auto all_of_length = [&](size_t n) {
    std::vector<std::vector<std::string>> out{{}};
    for (size_t i = 0; i < n; ++i) {
      std::vector<std::vector<std::string>> longer;
      for (const auto& v : out)
        for (const auto& a : alphabet) {
          longer.push_back(v);
          longer.back().push_back(a);
        }
      out = std::move(longer);
    }
    return out;
  };
  for (size_t n = 0; n <= 5; ++n)
    for (const auto& lines : all_of_length(n))
      for (size_t m = 1; m <= 3; ++m)
        for (const auto& pat : all_of_length(m))
          for (size_t start = 0; start <= 2; ++start)
            for (bool eof : {false, true})
              ASSERT_EQ(seek::seek_sequence(lines, pat, start, eof), tried(lines, pat, start, eof))
                  << testing::PrintToString(lines) << " " << testing::PrintToString(pat) << " " << start << eof;
}

// One file searched for many patterns, each pass's form of it built by whichever search first
// needs it, with and without trying the positions near the start directly: every answer is the
// one a search of its own gives.
TEST(SeekSequence, OneFileAnswersManySearches) {
  const std::vector<std::string> lines{"  a", "b\u2014c", "a", "a ", "\u201Cq\u201D", "b-c", "a", "x"};
  struct Case {
    std::vector<std::string> pattern;
    size_t start;
    bool eof;
    std::optional<size_t> want;
  } cases[] = {
      {{"\"q\""}, 0, false, 4},    {{"b-c"}, 0, false, 5},
      {{"a", "b-c"}, 0, false, 0}, {{"a"}, 3, false, 6},
      {{"a"}, 0, false, 2},        {{"a "}, 0, false, 3},
      {{"a", "x"}, 0, true, 6},    {{"x", "a"}, 0, false, std::nullopt},
      {{"b-c", "a"}, 2, false, 5},
  };
  for (size_t near : {size_t{0}, size_t{1}, seek::Lines::kNear}) {
    seek::Lines file(lines, near);
    for (const auto& c : cases)
      EXPECT_EQ(file.seek(c.pattern, c.start, c.eof), c.want) << testing::PrintToString(c.pattern) << near;
  }
  // Every pattern of up to three of the file's own lines, from every start, searched through the
  // index at once agrees with a search of its own.
  seek::Lines indexed(lines, 0);
  std::vector<std::vector<std::string>> patterns{{}};
  for (int len = 0; len < 3; ++len)
    for (size_t p = 0, count = patterns.size(); p < count; ++p)
      for (const auto& l : lines) {
        auto longer = patterns[p];
        longer.push_back(l);
        if (longer.size() == static_cast<size_t>(len) + 1) patterns.push_back(std::move(longer));
      }
  for (const auto& pat : patterns)
    for (size_t start = 0; start <= lines.size(); ++start)
      for (bool eof : {false, true})
        ASSERT_EQ(indexed.seek(pat, start, eof), seek::seek_sequence(lines, pat, start, eof))
            << testing::PrintToString(pat) << " " << start << eof;
}

TEST(ChangeText, WidthFollowsTheLargestNumber) {
  applier::AppliedChange d{applier::AppliedChange::Deleted{"d", {}}};
  auto& rows = std::get<applier::AppliedChange::Deleted>(d.value).lines;
  for (uint64_t i = 1; i <= 10; ++i) rows.push_back({"r", i, applier::ChangeLineKind::Removed});
  EXPECT_TRUE(wire::encode(d).starts_with("D d\n 1 - r\n"));
  EXPECT_EQ(wire::encode(applier::AppliedChange{applier::AppliedChange::Modified{"m"}}), "M m");
}

}  // namespace
}  // namespace dovek_tools::apply_patch
