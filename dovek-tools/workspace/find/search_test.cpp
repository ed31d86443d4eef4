/*
 * Runs search and the directory listing over real temporary folders and checks the text they
 * return, errors included; the glob matcher is also tested on its own. The fixture turns success
 * and failure into one string, with "ERR " before a failure, so a test can check partial results
 * and the notice together. Several tests loop over a table of cases. Ignore files in folders above
 * the temporary one are read as well, so the expected lists assume that none there touches these
 * names.
 */
#include "dovek-tools/workspace/find/search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "dovek-tools/workspace/find/glob.h"
#include "dovek-tools/workspace/list_dir/list.h"
#include "fs/file.h"
#include "testing/temp_home.h"

namespace dovek_tools::find {
namespace {

namespace fs = std::filesystem;

class FindSearch : public ::testing::Test {
 protected:
  // Creates missing parent folders and replaces an existing file, which lets a loop rewrite one
  // ignore file per case.
  void write(const std::string& name, std::string_view bytes = "x") {
    fs::create_directories((dir.path() / name).parent_path());
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
  }
  path_policy::PathPolicy policy() { return *path_policy::PathPolicy::create(dir.path(), dir.path()); }
  std::string find(FindArgs a) {
    auto r = search(SearchContext{.policy = policy(),
                                  .cancel = cancel,
                                  .progress = std::nullopt,
                                  .stop = nullptr,
                                  .global_excludes = std::nullopt},
                    a);
    return r ? *r : "ERR " + r.error().message();
  }
  std::string ls(list_dir::ListDirArgs a) {
    auto r = list_dir::list(list_dir::ListContext{policy(), cancel, nullptr, std::nullopt}, a);
    return r ? *r : "ERR " + r.error().message();
  }
  dovek_testing::TempDir dir;
  dovek_execution_contracts::cancel::CancelToken cancel;
};

TEST(Glob, Semantics) {
  struct Case {
    const char* glob;
    const char* path;
    // sep is handed to Glob::compile as its literal-separator flag: when true, "*" stops at "/",
    // so "*.rs" no longer reaches src/deep/x.rs.
    bool sep, want;
  } cases[] = {
      {"*.rs", "src/deep/x.rs", false, true},
      {"*.rs", "src/deep/x.rs", true, false},
      {"**/x.rs", "x.rs", true, true},
      {"a/**/b", "a/x/y/b", true, true},
      {"a/**/b", "a/b", true, true},
      {"{a,b}.txt", "b.txt", false, true},
      {"[a-c]?", "bz", false, true},
      {"[!a]", "a", false, false},
      {"\\*", "*", false, true},
      {"Foo", "foo", false, false},
      {"build/**", "build/x/y", true, true},
      // "**" as a whole component spans zero or more directories in both modes.
      {"**/*.rs", "main.rs", false, true},
      {"**/*.rs", "src/deep/x.rs", false, true},
      {"a/**/b", "a/b", false, true},
      {"a/**/b", "a/x/y/b", false, true},
      {"a/**/b", "ab", false, false},
      {"a/**", "a/x/y", false, true},
      {"a/**", "a", false, false},
      {"a/**", "a", true, false},
      {"{**/a,z}", "a", false, true},
      {"a**b", "a/x/b", false, true},
      {"a**b", "a/x/b", true, false},
  };
  for (const auto& c : cases) {
    auto g = Glob::compile(c.glob, c.sep);
    ASSERT_TRUE(g) << c.glob;
    EXPECT_EQ(g->matches(c.path), c.want) << c.glob << " " << c.path;
  }
  EXPECT_EQ(compile_glob_set(std::string("[ab")).error(), "unclosed character class; missing ']'");
  EXPECT_EQ(compile_glob_set(std::string("{a")).error(), "unclosed alternate group; missing '}'");
  // The star reads the optional inside the expected result: an empty glob is no error but gives no
  // set, which search treats as no filter.
  EXPECT_FALSE(*compile_glob_set(std::string("")));
}

// Brace groups multiply: forty groups of two would be 2^40 written-out alternatives.
TEST(Glob, ManyBraceGroupsMatchInPlace) {
  std::string glob, hit, miss;
  for (int i = 0; i < 40; ++i) {
    glob += "{a,b}";
    hit += i % 3 == 0 ? 'b' : 'a';
  }
  glob += "/**/{x,y}.rs";
  // Taken before hit is extended, so it shares the forty letters and differs in its file name: z
  // is in neither branch of {x,y}.
  miss = hit + "/c/z.rs";
  hit += "/c/d/y.rs";
  auto g = Glob::compile(glob, /*literal_separator=*/false);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->matches(hit));
  // The first 40 bytes are the letters alone; "/x.rs" straight after them needs "**" to span no
  // folder.
  EXPECT_TRUE(g->matches(hit.substr(0, 40) + "/x.rs"));
  EXPECT_FALSE(g->matches(miss));
  EXPECT_FALSE(g->matches(hit.substr(1)));
  // The faulty part comes after the forty valid groups, so compiling must get past them and report
  // that part's own error.
  EXPECT_EQ(compile_glob_set(glob + "{[z-a]}").error(), "invalid range; 'z' > 'a'");
  EXPECT_EQ(compile_glob_set(glob + "{a").error(), "unclosed alternate group; missing '}'");
  EXPECT_EQ(compile_glob_set(glob + "{a{b}}").error(), "nested alternate groups are not allowed");
}

TEST_F(FindSearch, OrderLimitAndNotes) {
  write("b");
  write("a/c");
  write("a.txt");
  FindArgs a;
  // The files are met as a/c, a.txt, b. The first two fill the heap, b ranks after both and is
  // dropped, and this third match brings the omitted note. a.txt comes before a/c because "."
  // (0x2E) sorts before "/" (0x2F).
  a.limit = 2;
  EXPECT_EQ(find(a),
            "a.txt\na/c\n\n[+more matches omitted; narrow path/glob and retry (check inaccessible paths/ignore "
            "rules). Omitted entries are not saved.]\n");
  // The cut by limit makes the result truncated but not incomplete, so it comes back as a success,
  // without "ERR ".
  a.output = FindOutput::Json;
  EXPECT_TRUE(find(a).starts_with(
      "{\"entries\":[{\"path\":\"a.txt\",\"kind\":\"file\"},{\"path\":\"a/c\",\"kind\":\"file\"}],\"truncated\":true,"
      "\"incomplete\":false,\"notice\":\"+more matches omitted;"));
  FindArgs none;
  none.glob = "*.nothing";
  EXPECT_EQ(find(none), "[no matches]\n");
  none.output = FindOutput::Json;
  EXPECT_EQ(find(none), "{\"entries\":[],\"truncated\":false,\"incomplete\":false,\"notice\":null}");
  FindArgs missing;
  missing.path = "nope";
  EXPECT_EQ(find(missing), "ERR not a directory: nope");
  FindArgs bad;
  bad.glob = "[x";
  EXPECT_EQ(find(bad), "ERR invalid glob '[x': unclosed character class; missing ']'");
}

TEST_F(FindSearch, GitignoreHiddenLinksAndFuzzy) {
  write(".gitignore", "target/\n*.log\n!keep.log\n");
  write("target/out.bin");
  write("app.log");
  write("keep.log");
  write(".hidden/h.txt");
  write("src/main_window.rs");
  write("src/other.rs");
  // The walk reports a link to a folder as a link, which search drops and walk does not enter, so
  // the files of src appear once even with the filters off.
  fs::create_symlink(dir.path() / "src", dir.path() / "link");
  // "target/" cuts off the whole folder, and "!keep.log" comes after "*.log" and wins for that one
  // file. .gitignore and .hidden are missing because hidden entries are off by default.
  EXPECT_EQ(find(FindArgs{}), "keep.log\nsrc/main_window.rs\nsrc/other.rs\n");
  FindArgs all;
  all.hidden = true;
  all.respect_gitignore = false;
  all.kind = FindKind::Any;
  EXPECT_EQ(find(all),
            ".gitignore\n.hidden\n.hidden/h.txt\napp.log\nkeep.log\nsrc\nsrc/main_window.rs\nsrc/other.rs\ntarget\n"
            "target/out.bin\n");
  FindArgs fuzzy;
  // Matches main_window across the underscore. On src/main_window.rs the m after "/" earns 25, the
  // next three letters 20 each, the gap costs 3, then w earns 16 and i and n 20 each: 138.
  fuzzy.pattern = "mainwin";
  EXPECT_EQ(find(fuzzy), "src/main_window.rs\n");
  FindArgs spaces;
  // A pattern of spaces is not empty, so a query exists, but it has no words: each path scores 0
  // and the score is printed, unlike in a search without a pattern.
  spaces.pattern = "   ";
  spaces.output = FindOutput::Json;
  EXPECT_NE(find(spaces).find("\"score\":0"), std::string::npos);
}

// Whatever form the rules take (a name, "*" and an extension, a path, any other glob), the last
// one that matches decides.
TEST_F(FindSearch, LastMatchingIgnoreRuleWinsWhateverItsForm) {
  // The rule sets keep these forms in separate lookups, so the cases check that positions are
  // still compared across them. With "!a.log" then "*.log", a.log is found by name as rule 0 and
  // by extension as rule 1, and the higher index decides: ignored. Swapped, the negated rule is
  // last and a.log stays.
  struct Case {
    const char* gitignore;
    const char* want;
  } cases[] = {
      {"*.log\n!a.log\n", "a.log\nbuild/o\nkeep\nsub/build/o\nx.tar.gz\ny.gz\n"},
      {"!a.log\n*.log\n", "build/o\nkeep\nsub/build/o\nx.tar.gz\ny.gz\n"},
      {"a.log\n!*.log\n", "a.log\nb.log\nbuild/o\nkeep\nsub/build/o\nx.tar.gz\ny.gz\n"},
      {"*.gz\n!x.tar.gz\n", "a.log\nb.log\nbuild/o\nkeep\nsub/build/o\nx.tar.gz\n"},
      {"*.tar.gz\n", "a.log\nb.log\nbuild/o\nkeep\nsub/build/o\ny.gz\n"},
      {"/build\n", "a.log\nb.log\nkeep\nsub/build/o\nx.tar.gz\ny.gz\n"},
      {"build/\n!sub/build\n", "a.log\nb.log\nkeep\nsub/build/o\nx.tar.gz\ny.gz\n"},
      {"**/build\n!/build\n", "a.log\nb.log\nbuild/o\nkeep\nx.tar.gz\ny.gz\n"},
      {"keep/\nb.lo?\n!b.log\n", "a.log\nb.log\nbuild/o\nkeep\nsub/build/o\nx.tar.gz\ny.gz\n"},
  };
  // x.tar.gz and y.gz share the extension key gz, so "*.tar.gz" must also be checked against the
  // whole suffix. keep is a file, which the folder rule "keep/" must leave alone.
  for (const char* name : {"a.log", "b.log", "x.tar.gz", "y.gz", "build/o", "sub/build/o", "keep"}) write(name);
  for (const auto& c : cases) {
    // Replaces the rules of the case before; being hidden, the file itself is not in the expected
    // lists.
    write(".gitignore", c.gitignore);
    EXPECT_EQ(find(FindArgs{}), c.want) << c.gitignore;
  }
}

// The names of a JSON listing, in order.
std::string listed_names(const std::string& json) {
  std::string out;
  for (size_t at = json.find("\"name\":\""); at != std::string::npos; at = json.find("\"name\":\"", at)) {
    // Skips the 8 characters of the key, its colon and the opening quote. The value then ends at
    // the next quote, so this suits names without an escaped quote.
    at += 8;
    size_t end = json.find('"', at);
    out += (out.empty() ? "" : " ") + json.substr(at, end - at);
  }
  return out;
}

// A rule with a slash is matched against the path relative to its ignore file's folder, at the
// depth its slashes give unless "**", a class or alternatives let it reach others.
TEST_F(FindSearch, AnchoredRulesMatchAtTheirOwnDepth) {
  struct Case {
    // The ignore file's place decides what its rules are relative to: in sub/.gitignore, "sub/a/b"
    // means sub/sub/a/b, so sub/a/b stays listed.
    const char* where;
    const char* rules;
    const char* want;
  } cases[] = {
      {".gitignore", "a/b\n", "a/c/b\nq/r\nsub/a/b\nsub/t/u/v\nx/1/2/y\nx/1/y\n"},
      {".gitignore", "x/*/y\n", "a/b\na/c/b\nq/r\nsub/a/b\nsub/t/u/v\nx/1/2/y\n"},
      {".gitignore", "x/**/y\n", "a/b\na/c/b\nq/r\nsub/a/b\nsub/t/u/v\n"},
      {".gitignore", "[q]/r\n", "a/b\na/c/b\nsub/a/b\nsub/t/u/v\nx/1/2/y\nx/1/y\n"},
      {".gitignore", "sub/{a/b,t/u/v}\n", "a/b\na/c/b\nq/r\nx/1/2/y\nx/1/y\n"},
      {"sub/.gitignore", "a/b\nt/u/v\n", "a/b\na/c/b\nq/r\nx/1/2/y\nx/1/y\n"},
      {"sub/.gitignore", "/t/u/v\nsub/a/b\n", "a/b\na/c/b\nq/r\nsub/a/b\nx/1/2/y\nx/1/y\n"},
  };
  for (const char* name : {"a/b", "a/c/b", "x/1/y", "x/1/2/y", "q/r", "sub/a/b", "sub/t/u/v"}) write(name);
  for (const auto& c : cases) {
    write(c.where, c.rules);
    EXPECT_EQ(find(FindArgs{}), c.want) << c.where << ": " << c.rules;
    // The next case may put its rules elsewhere, and a file left behind would still apply.
    fs::remove(dir.path() / c.where);
  }
}

TEST_F(FindSearch, DoubleStarMatchesNoDirectoryToo) {
  for (const char* f : {"main.rs", "src/lib.rs", "src/deep/x.rs", "a/b", "a/x/b"}) write(f);
  struct Case {
    const char* glob;
    const char* found;
    const char* listed;
  } cases[] = {
      {"**/*.rs", "main.rs\nsrc/deep/x.rs\nsrc/lib.rs\n", "main.rs src/deep/x.rs src/lib.rs"},
      {"a/**/b", "a/b\na/x/b\n", "a/b a/x/b"},
      {"**/b", "a/b\na/x/b\n", "a/b a/x/b"},
      {"src/**", "src/deep/x.rs\nsrc/lib.rs\n", "src/deep src/deep/x.rs src/lib.rs"},
  };
  for (const auto& c : cases) {
    FindArgs a;
    a.glob = c.glob;
    EXPECT_EQ(find(a), c.found) << c.glob;
    list_dir::ListDirArgs l;
    l.glob = c.glob;
    l.recursive = true;
    EXPECT_EQ(listed_names(ls(l)), c.listed) << c.glob;
  }
}

// The precedence of the ignore files, weakest first: the global excludes, the repository's
// exclude file, .gitignore, .ignore; and a global pattern with a slash anchored at the top of the
// work tree.
TEST(FindIgnores, PrecedenceAndGlobalAnchoring) {
  struct Case {
    const char* name;
    // Path and contents. A .git/HEAD entry is enough to make the folder count as a repository, as
    // walk looks for .git by name.
    std::vector<std::pair<std::string, std::string>> files;
    const char* global;  // contents of the global excludes file, or none
    const char* path;
    const char* want;
  } cases[] = {
      {"gitignore re-includes what exclude ignores",
       {{".git/info/exclude", "*.txt\n"}, {".gitignore", "!keep.txt\n"}, {"drop.txt", ""}, {"keep.txt", ""}},
       nullptr,
       ".",
       "keep.txt\n"},
      {"exclude cannot re-include what gitignore ignores",
       {{".git/info/exclude", "!keep.txt\n"}, {".gitignore", "*.txt\n"}, {"keep.txt", ""}},
       nullptr,
       ".",
       "[no matches]\n"},
      {"ignore re-includes what gitignore ignores",
       {{".gitignore", "*.log\n"}, {".ignore", "!keep.log\n"}, {"app.log", ""}, {"keep.log", ""}},
       nullptr,
       ".",
       "keep.log\n"},
      {"exclude re-includes what the global file ignores",
       {{".git/info/exclude", "!a.md\n"}, {"a.md", ""}, {"b.md", ""}},
       "*.md\n",
       ".",
       "a.md\n"},
      {"global pattern with a slash is anchored at the repository",
       {{".git/HEAD", "ref: refs/heads/main\n"}, {"docs/a.txt", ""}, {"docs/b.txt", ""}, {"sub/docs/a.txt", ""}},
       "docs/a.txt\n",
       ".",
       "docs/b.txt\nsub/docs/a.txt\n"},
      {"global pattern stays anchored at the repository below a subdirectory root",
       {{".git/HEAD", "ref: refs/heads/main\n"}, {"docs/a.txt", ""}, {"docs/b.txt", ""}},
       "docs/a.txt\n",
       "docs",
       "docs/b.txt\n"},
      {"global pattern outside a repository is anchored at the root",
       {{"docs/a.txt", ""}, {"docs/b.txt", ""}, {"sub/docs/a.txt", ""}},
       "/docs/a.txt\n",
       ".",
       "docs/b.txt\nsub/docs/a.txt\n"},
  };
  for (const auto& c : cases) {
    // New folders for each case keep the rules apart, and the excludes file lies outside the tree
    // that is searched.
    dovek_testing::TempDir ws, config;
    for (const auto& [name, bytes] : c.files) dovek_testing::write_file(ws.path() / name, bytes);
    std::optional<fs::path> global;
    if (c.global) dovek_testing::write_file(*(global = config.path() / "ignore"), c.global);
    FindArgs a;
    // For root docs, walk finds .git one level up and anchors there, so "docs/a.txt" matches.
    // Anchored at the root instead, the same rule would look for docs/docs/a.txt. With no .git up
    // to the top of the file system, the root is the anchor, as the last case expects.
    a.path = c.path;
    auto r = search(SearchContext{.policy = *path_policy::PathPolicy::create(ws.path(), ws.path()),
                                  .cancel = {},
                                  .progress = std::nullopt,
                                  .stop = nullptr,
                                  .global_excludes = global},
                    a);
    EXPECT_EQ(r ? *r : "ERR " + r.error().message(), c.want) << c.name;
  }
}

TEST_F(FindSearch, UnreadableDirectoryMakesItIncomplete) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  write("ok.txt");
  write("locked/x.txt");
  ::chmod((dir.path() / "locked").c_str(), 0);
  std::string out = find(FindArgs{});
  ::chmod((dir.path() / "locked").c_str(), 0700);
  // One error, not two: the ignore files in locked cannot be read either, but descend returns with
  // the folder's open error before it passes that one on. ok.txt sorts after locked, so its
  // presence shows that the scan went on.
  EXPECT_TRUE(
      out.starts_with("ERR ok.txt\n\n[search incomplete; results cover only successfully scanned entries; 1 "
                      "traversal/metadata/path errors; first: "))
      << out;
}

// A directory whose own path is close to the system's path limit: its child's path is past it,
// so descending into the child and reading its metadata both fail with the system's error.
TEST_F(FindSearch, WalkErrorsCarryTheSystemErrorNumber) {
  // Each turn of the loop adds 251 bytes. From a 30-byte temporary path, 16 turns give 4046, below
  // Linux's limit of 4096, and the child's 251 more go past it.
  fs::path deep = dir.path();
  while (deep.native().size() < 3900) deep /= std::string(250, 'd');
  fs::create_directories(deep);
  const std::string child(250, 'c');
  {
    // The child's full path is too long for mkdir, so it is made by name relative to an open
    // descriptor; its 250 bytes stay within the limit of 255 for one name.
    auto parent = dovek_fs::file::open(deep, O_RDONLY | O_DIRECTORY).value();
    ASSERT_EQ(::mkdirat(parent.get(), child.c_str(), 0700), 0);
  }
  const auto ws = *path_policy::PathPolicy::create(deep, deep);
  auto found = search(
      SearchContext{
          .policy = ws, .cancel = cancel, .progress = std::nullopt, .stop = nullptr, .global_excludes = std::nullopt},
      FindArgs{});
  ASSERT_FALSE(found);
  // search reports the full path, so the test looks for its tail; the listing below is expected to
  // give the child's name alone, right after "first: ".
  EXPECT_NE(found.error().message().find(child + ": File name too long (os error 36)"), std::string::npos)
      << found.error().message();
  auto listed = list_dir::list(list_dir::ListContext{ws, cancel, nullptr, std::nullopt}, list_dir::ListDirArgs{});
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().message().find("first: " + child + ": File name too long (os error 36)"), std::string::npos)
      << listed.error().message();
}

// An ignore file that does not read as a regular file (a FIFO, a device, a file that stat calls
// regular but that reads as a stream, as Linux's /proc/kmsg does once it has given what it holds)
// makes the scan incomplete without waiting on it, and the note names the file once.
TEST_F(FindSearch, AnIgnoreFileThatIsNotARegularFileIsNamedOnce) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  // Opening a FIFO to read can wait for a writer, and /dev/zero has no end, so a plain read of
  // either could hang.
  std::vector<Case> cases = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  // access can say yes where opening is still refused, so both are tried, and the case is left out
  // if either fails.
  if (::access("/proc/kmsg", R_OK) == 0 && dovek_fs::file::open_read("/proc/kmsg"))
    cases.push_back({"stream", [](const fs::path& p) { fs::create_symlink("/proc/kmsg", p); }});
  for (const Case& c : cases) {
    write(c.name + "/a.txt");
    // The note names the file by its resolved path, which differs from dir.path() if a folder on
    // the way is a link.
    const fs::path ignore = fs::canonical(dir.path() / c.name) / ".gitignore";
    c.make(ignore);
    // descend attaches the ignore error to the first entry it visits, a.txt, so it is counted once
    // while that file is still listed.
    const std::string note = "; 1 traversal/metadata/path errors; first: " + ignore.string() +
                             ": not a regular file; narrow path/glob and retry (check inaccessible paths/ignore "
                             "rules). Omitted entries are not saved.]\n";
    FindArgs a;
    a.path = c.name;
    EXPECT_EQ(find(a),
              "ERR " + c.name + "/a.txt\n\n[search incomplete; results cover only successfully scanned entries" + note)
        << c.name;
    list_dir::ListDirArgs l;
    l.path = c.name;
    l.tree = true;
    EXPECT_EQ(ls(l), "ERR " + ignore.parent_path().string() +
                         "\n└── a.txt\n\n[search incomplete; results cover only successfully scanned entries" + note)
        << c.name;
  }
}

// A name that is not UTF-8 is counted as an error and left out; control characters and space
// separators other than U+0020 in the names that are shown come escaped, in lines, the tree and
// the JSON forms alike.
TEST_F(FindSearch, NamesThatAreNotUtf8OrHoldControlsAndSpaces) {
  for (const char* name : {"bad\xFF.txt", "line\nbreak.txt", "nb\xC2\xA0sp.txt", "ok.txt"}) write(name);
  // Just the name with byte FF is an error; the others are valid UTF-8 and are escaped when
  // written.
  const std::string note =
      "[search incomplete; results cover only successfully scanned entries; 1 traversal/metadata/path errors; "
      "first: entry path exceeds 4 KiB or is not UTF-8; use a narrower root or shell for byte paths; narrow "
      "path/glob and retry (check inaccessible paths/ignore rules). Omitted entries are not saved.]\n";
  EXPECT_EQ(find(FindArgs{}), "ERR line\\nbreak.txt\nnb\\u00a0sp.txt\nok.txt\n\n" + note);
  FindArgs json;
  json.output = FindOutput::Json;
  EXPECT_TRUE(
      find(json).starts_with("ERR {\"entries\":[{\"path\":\"line\\nbreak.txt\",\"kind\":\"file\"},{\"path\":"
                             "\"nb\\u00a0sp.txt\",\"kind\":\"file\"},{\"path\":\"ok.txt\",\"kind\":\"file\"}],"
                             "\"truncated\":false,\"incomplete\":true,\"notice\":\"search incomplete;"))
      << find(json);
  list_dir::ListDirArgs tree;
  tree.tree = true;
  EXPECT_EQ(ls(tree), "ERR " + fs::canonical(dir.path()).string() +
                          "\n├── line\\nbreak.txt\n├── nb\\u00a0sp.txt\n└── ok.txt\n\n" + note);
}

TEST_F(FindSearch, CancelledKeepsWhatWasFound) {
  write("a");
  // Cancelled before the walk begins, so the callback stops at its first entry, the root. The
  // output is then the notice alone: "[no matches]" is held back because the scan is not complete.
  cancel.cancel();
  EXPECT_TRUE(find(FindArgs{})
                  .starts_with("ERR \n[search incomplete; results cover only successfully scanned "
                               "entries; cancelled by user"));
}

TEST_F(FindSearch, ListDir) {
  write("b.txt", "hello");
  fs::create_directory(dir.path() / "a");
  write("a/b");
  write("a.txt");
  write(".env");
  fs::create_symlink("b.txt", dir.path() / "ln");
  list_dir::ListDirArgs flat;
  std::string out = ls(flat);
  // The modification time changes from run to run, so the checks stop just before its value.
  EXPECT_TRUE(out.starts_with("[{\"name\":\"a\",\"kind\":\"dir\",\"mtime\":")) << out;
  EXPECT_NE(out.find("{\"name\":\"b.txt\",\"kind\":\"file\",\"size\":5,\"mtime\":"), std::string::npos);
  EXPECT_NE(out.find("{\"name\":\"ln\",\"kind\":\"symlink\",\"mtime\":"), std::string::npos);
  EXPECT_EQ(out.find(".env"), std::string::npos);
  list_dir::ListDirArgs tree;
  tree.recursive = tree.tree = true;
  EXPECT_EQ(ls(tree),
            fs::canonical(dir.path()).string() + "\n├── a/\n├── a.txt\n│   ├── b\n├── b.txt\n└── ln -> (symlink)\n");
  list_dir::ListDirArgs file;
  file.path = "b.txt";
  EXPECT_EQ(ls(file), "ERR not a directory: b.txt");
  file.path = "missing";
  EXPECT_EQ(ls(file), "ERR directory not found: missing");
  list_dir::ListDirArgs bysize;
  bysize.sort = list_dir::ListDirSort::Size;
  // With limit 1 the first name shows the order: b.txt with 5 bytes comes before a.txt with one.
  bysize.limit = 1;
  EXPECT_TRUE(ls(bysize).starts_with("[{\"name\":\"b.txt\""));
}

// Case is ignored beyond ASCII; a word written without accents also finds their accented
// forms, one written with them only those.
TEST_F(FindSearch, FuzzyPatternsIgnoreCaseAndAccents) {
  write("Résumé.md");
  write("naïve.txt");
  write("ÉTÉ.md");
  write("plain.txt");
  struct Case {
    const char* pattern;
    const char* found;
  };
  // "resume" holds no accent, so it is compared with the path after accents are stripped,
  // resume.md. "rèsume" does hold one, so it is compared with the folded résumé.md, where è
  // differs from é.
  const Case cases[] = {
      {"resume", "Résumé.md\n"}, {"RESUME", "Résumé.md\n"},    {"RÉSUMÉ", "Résumé.md\n"},
      {"naive", "naïve.txt\n"},  {"été", "ÉTÉ.md\n"},          {"ete", "ÉTÉ.md\n"},
      {"résumé", "Résumé.md\n"}, {"rèsume", "[no matches]\n"}, {"plain", "plain.txt\n"},
  };
  for (const auto& c : cases) {
    FindArgs a;
    a.pattern = c.pattern;
    EXPECT_EQ(find(a), c.found) << c.pattern;
  }
}

}  // namespace
}  // namespace dovek_tools::find
