/*
 * Runs the library against real files in a temporary home, from locating the documents folder to
 * registering copies and recognising source files. The fixture builds a Library whose toolchain
 * host refuses each request, so the tests stay with file work and start no preview. Its helpers
 * write canvas.json files and set modification times explicitly, so that the order of a listing
 * follows from numbers in the test. Expected paths are built from `root`, which exists only once a
 * test writes below it or asks for it.
 */
#include "dovek-tools/workspace/canvas/library.h"

#include <gtest/gtest.h>

#include <chrono>

#include "async/awaitable.h"
#include "env/environment.h"
#include "formats/json_value.h"
#include "testing/temp_home.h"

namespace dovek_tools::canvas::library {
namespace {

namespace fs = std::filesystem;
using dovek_testing::read_file;
using dovek_testing::write_file;

// Stands in for the toolchain that create() would otherwise configure from beside the program.
// Both operations report failure, so a test that reached for it would get an error and launch
// nothing.
class NoToolchain final : public shell_process::ToolchainHost {
 public:
  [[nodiscard]] std::expected<fs::path, std::string> launcher() const override {
    return std::unexpected(std::string("no toolchain in this test"));
  }
  [[nodiscard]] dovek_async::Async<std::expected<void, std::string>> prepare(
      dovek_execution_contracts::cancel::CancelToken) const override {
    co_return std::unexpected(std::string("no toolchain in this test"));
  }
};

// Joins the text without escaping, so arguments must not contain quotes. `extra` lands just before
// the closing brace and has to begin with a comma, as in ,"chat":null. For kA the title becomes "T
// aa".
std::string meta(std::string_view id, std::string_view format, std::string_view extra = "") {
  return R"({"version":2,"id":")" + std::string(id) + R"(","title":"T )" + std::string(id.substr(0, 2)) +
         R"(","format":")" + std::string(format) + "\"" + std::string(extra) + "}";
}

const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

class VisualLibrary : public ::testing::Test {
 protected:
  VisualLibrary() {
    // The variables are listed explicitly, so the documents setting of the machine running the
    // tests plays no part.
    dovek_env::Environment env({{"XDG_DOCUMENTS_DIR", (home.path() / "Docs").native()}}, home.path());
    auto made = Library::create("https://agents.example", "acct-1", home.path() / "state", env,
                                [](const fs::path&, const fs::path&) { return std::make_shared<NoToolchain>(); });
    EXPECT_TRUE(made) << made.error().message();
    lib = *made;
    fs::create_directories(home.path() / "state");
    // Spelled out here instead of taken from root(), so the tests check the folder layout
    // independently.
    root = home.path() / "Docs" / "Velmora" / "Visuals" / lib->key();
  }
  // An error also returns none, but it marks the test as failed first, so it cannot pass for a
  // genuine "not a source" answer.
  std::optional<fs::path> source(const fs::path& p) {
    auto r = lib->source_file(p);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  }
  void visual(const std::string& folder, const std::string& text) { write_file(root / folder / "canvas.json", text); }
  // Counts from one hour before now, so a larger number is newer and the values used here stay in
  // the past.
  void touch(const fs::path& p, int seconds) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1) + std::chrono::seconds(seconds));
  }

  // Declared before lib because members are destroyed in reverse order: the library goes first,
  // then the directory.
  dovek_testing::TempDir home;
  std::shared_ptr<Library> lib;
  fs::path root;
};

TEST_F(VisualLibrary, TheDocumentsFolderComesFromTheEnvironmentThenUserDirsThenHome) {
  // A home separate from the fixture's, with no user-dirs file until the test writes one; that
  // allows the plain Documents default to be checked first.
  dovek_testing::TempDir h;
  EXPECT_EQ(documents_folder(dovek_env::Environment({{"XDG_DOCUMENTS_DIR", "/d/x"}}, h.path())), fs::path("/d/x"));
  EXPECT_EQ(documents_folder(dovek_env::Environment({}, h.path())), h.path() / "Documents");
  write_file(h.path() / ".config" / "user-dirs.dirs", "# made by xdg\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
  EXPECT_EQ(documents_folder(dovek_env::Environment({}, h.path())), h.path() / "Papers");
  EXPECT_EQ(documents_folder(dovek_env::Environment({}, std::nullopt)), std::nullopt);
  EXPECT_EQ(library_key("e", "a").size(), 64u);
  EXPECT_NE(library_key("e", "a"), library_key("e", "b"));
  // Both pairs join to "ea", so the keys differ only because of the separator.
  EXPECT_NE(library_key("ea", ""), library_key("e", "a"));
}

TEST_F(VisualLibrary, TheRootIsCheckedLevelByLevelAndMadeOnDemand) {
  auto absent = lib->scan(false);
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->items.empty());
  // The path is returned although nothing exists there, and asking for it must not create it.
  EXPECT_EQ(lib->root(false), root);
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(lib->root(true), root);
  EXPECT_TRUE(fs::is_directory(root));

  dovek_testing::TempDir other;
  fs::create_directories(other.path() / "real");
  fs::remove_all(home.path() / "Docs" / "Velmora");
  // The link leads to a real directory, so a check that followed links would accept it. The
  // refusal must hold with and without creation.
  fs::create_directory_symlink(other.path() / "real", home.path() / "Docs" / "Velmora");
  for (bool create : {false, true}) {
    auto r = lib->root(create);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "The Visuals folder is unavailable. Check Documents access and retry.");
  }
}

TEST_F(VisualLibrary, ListsReadableVisualsNewestFirstAndCountsTheRest) {
  visual("one", meta(kB, "note"));
  visual("two", meta(kA, "canvas"));
  visual("three", meta(kA, "explainer"));
  // Exactly at the size limit: padded with spaces inside the object.
  std::string full = meta("cccccccccccccccccccccccccccccccc", "note");
  full.insert(full.size() - 1, std::string(kMaxMetadataBytes - full.size(), ' '));
  visual("full", full);
  // `full` is already on disk, so changing the string does not affect that folder. One more space
  // makes 16385 bytes, the smallest size that is refused.
  visual("over", full.insert(full.size() - 1, " "));
  visual("v1", R"({"version":1,"id":")" + kB + R"(","title":"old"})");
  visual(".hidden", meta(kB, "note"));
  write_file(root / "plain" / "notes.txt", "no visual");
  for (const auto& f : {"one", "two", "three", "full"}) touch(root / f / "canvas.json", 10);
  touch(root / "full" / "canvas.json", 20);

  auto one = read_item(root / "one", false);
  ASSERT_TRUE(one) << one.error().message();
  auto listed = lib->scan(false);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->items.size(), 4u);
  std::vector<std::string> order;
  for (const auto& i : listed->items) order.push_back(i.path.filename().native());
  // Equal times list by id, equal ids by path.
  EXPECT_EQ(order, (std::vector<std::string>{"full", "three", "two", "one"}));
  // The two are `over` and `v1`. `.hidden` is passed over by its name and `plain` has no
  // canvas.json, so neither is listed or counted.
  EXPECT_EQ(listed->skipped, 2u);
  EXPECT_EQ(listed->items[1].format, protocol::Format::Explainer);

  auto over = read_item(root / "over", false);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "This folder does not contain supported Canvas metadata.");
  auto plain = read_item(root / "plain", false);
  EXPECT_TRUE(plain && !*plain);
  // The target is valid metadata that was read successfully above, so the refusal comes from the
  // link itself.
  fs::create_symlink(root / "one" / "canvas.json", root / "plain" / "canvas.json");
  EXPECT_FALSE(read_item(root / "plain", false));
}

TEST_F(VisualLibrary, TheLatestChangeLooksOnlyAtSourcesAndTopLevelFiles) {
  visual("old", meta(kA, "explainer"));
  visual("new", meta(kB, "explainer"));
  write_file(root / "old" / "node_modules" / "x.js", "x");
  write_file(root / "old" / "src" / "App.tsx", "x");
  touch(root / "old" / "canvas.json", 1);
  touch(root / "old" / "src" / "App.tsx", 1);
  touch(root / "new" / "canvas.json", 5);
  // This is the newest time in either visual, yet it must not lift `old`, because node_modules is
  // not among the top-level folders that are walked.
  touch(root / "old" / "node_modules" / "x.js", 50);
  // front() needs a listing that is not empty, which holds because both visuals have readable
  // metadata.
  auto first = [&] { return lib->scan(true)->items.front().id; };
  EXPECT_EQ(first(), kB);
  // Now 40 stands against 5 for `new`, so a file below src is enough to move `old` to the front.
  touch(root / "old" / "src" / "App.tsx", 40);
  EXPECT_EQ(first(), kA);
  // Set back to 1 so that README.md alone can explain the lead checked next.
  touch(root / "old" / "src" / "App.tsx", 1);
  write_file(root / "old" / "README.md", "x");
  touch(root / "old" / "README.md", 45);
  EXPECT_EQ(first(), kA);
}

TEST_F(VisualLibrary, ACopiedFolderIsAmbiguousUntilRegisteredUnderANewId) {
  // The project and the null chat are there so that the key check further down can show that the
  // rewrite keeps both.
  visual("orig", meta(kA, "canvas", R"(,"project":"/w","chat":null)"));
  auto single = lib->register_copy(kA, "orig");
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message(), "This Canvas identity belongs to another source folder.");

  fs::copy(root / "orig", root / "orig copy", fs::copy_options::recursive);
  // Listing accepts both folders under one id; the ambiguity shows up when resolve() looks for
  // that id.
  ASSERT_EQ(lib->scan(false)->items.size(), 2u);
  auto ambiguous = lib->resolve(kA);
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().message(), "This Canvas identity belongs to another source folder.");
  // The id is duplicated by now, but no folder of this name carries it.
  EXPECT_FALSE(lib->register_copy(kA, "elsewhere"));

  auto copy = lib->register_copy(kA, "orig copy");
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_NE(copy->id, kA);
  EXPECT_EQ(copy->id.size(), 32u);
  EXPECT_EQ(copy->path, root / "orig copy");
  // The old id resolves again and leads to the original, so the rewrite changed the copy alone.
  EXPECT_EQ((*lib->resolve(kA))->path, root / "orig");
  EXPECT_EQ((*lib->resolve(copy->id))->path, root / "orig copy");

  std::string text = read_file(root / "orig copy" / "canvas.json");
  ASSERT_TRUE(text.ends_with("}\n"));
  auto value = dovek_formats::json::parse(text);
  ASSERT_TRUE(value && value->is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : value->as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"chat", "format", "id", "project", "title", "version"}));
  // Positions in the raw text show the order as written, whatever order the parser gives its keys.
  EXPECT_LT(text.find("\"chat\""), text.find("\"version\""));
  EXPECT_NE(text.find("\n  \"format\": \"canvas\""), std::string::npos) << text;
  // The lock file stays behind after the call; it is named after the library key, which gives each
  // library a lock of its own.
  EXPECT_TRUE(fs::exists(home.path() / "state" / "visual-locks" / lib->key()));
}

TEST_F(VisualLibrary, OnlyTheStarterFileOfAVisualReachedWithoutLinksIsItsSource) {
  visual("grid", meta(kA, "canvas"));
  write_file(root / "grid" / "diagram.json", "{}");
  write_file(root / "grid" / "src" / "App.tsx", "x");
  EXPECT_EQ(source(root / "grid" / "diagram.json"), std::optional<fs::path>(root / "grid" / "diagram.json"));
  // The file exists and is the starter of an explainer, but this visual is a canvas, so its source
  // is diagram.json.
  EXPECT_EQ(source(root / "grid" / "src" / "App.tsx"), std::optional<fs::path>{});
  EXPECT_EQ(source(home.path() / "diagram.json"), std::optional<fs::path>{});

  dovek_testing::TempDir outside;
  // A complete visual outside the root, so the refusals below come from the links that lead to it
  // and not from missing content.
  write_file(outside.path() / "v" / "canvas.json", meta(kB, "canvas"));
  write_file(outside.path() / "v" / "diagram.json", "{}");
  fs::create_directory_symlink(outside.path() / "v", root / "linked");
  EXPECT_EQ(source(root / "linked" / "diagram.json"), std::optional<fs::path>{});
  fs::create_symlink(outside.path() / "v" / "diagram.json", root / "grid" / "diagram2.json");
  fs::remove(root / "grid" / "diagram.json");
  // Here the folder is real and the starter file is the link, which exercises the second real-path
  // comparison in source_file().
  fs::create_symlink(outside.path() / "v" / "diagram.json", root / "grid" / "diagram.json");
  EXPECT_EQ(source(root / "grid" / "diagram.json"), std::optional<fs::path>{});
}

}  // namespace
}  // namespace dovek_tools::canvas::library
