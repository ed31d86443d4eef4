/*
 * Runs the scanner against real files in a temporary workspace and checks entries, captions and
 * the sidecars left on disk. Most tests build a Session, put files into its workspace, scan a
 * Markdown reply and compare the result; two table tests call the path helpers directly. Zip
 * bundles are written with libarchive, so that odd entry types and names can be produced at will.
 * Sidecar files are counted because failed links must show what they did or did not write.
 */
#include "session-store/linked_images.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "formats/digest.h"
#include "testing/images.h"
#include "testing/temp_home.h"

namespace dovek_session_store::linked_images {
namespace {

namespace fs = std::filesystem;
using format::ImageCollectionKind;
using format::LinkedImage;

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One archive member. The defaults describe a regular file, so most cases give just a name and
// data; `link_target` is used for AE_IFLNK alone.
struct ZipEntry {
  std::string name;
  std::string data;
  unsigned type = AE_IFREG;
  std::string link_target = {};
};

// The ASSERT leaves only this helper, so after a failed open the calling test still goes on to its
// own checks.
void write_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link_target.c_str());
    // Directories and links carry no data, so their size is declared as 0 and the data call below
    // is skipped for them.
    archive_entry_set_size(entry, e.type == AE_IFREG ? static_cast<la_int64_t>(e.data.size()) : 0);
    archive_write_header(a, entry);
    if (e.type == AE_IFREG) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// A workspace with the session's state root beside it.
struct Session {
  // The order of the members matters: the paths below are initialised from `tmp`, and `ctx` from
  // those paths.
  dovek_testing::TempDir tmp;
  fs::path ws = tmp.path() / "ws";
  fs::path state = tmp.path() / "state";
  ScanContext ctx{state / "sessions" / "t.jsonl", ws, state / "tool_outputs"};

  Session() {
    // The workspace must exist because the scanner resolves it to a canonical path first, and the
    // spool directory's parent must exist for the state root to be excluded. The transcript file
    // itself is not created.
    fs::create_directories(ws);
    fs::create_directories(ctx.spool_dir);
    fs::create_directories(ctx.transcript.parent_path());
  }

  // Sidecars for t.jsonl go into t.images beside it.
  fs::path sidecars() const { return state / "sessions" / "t.images"; }
  size_t sidecar_count() const {
    // The directory may not exist when nothing was stored, and iterating over it would then throw.
    if (!fs::exists(sidecars())) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(sidecars()), fs::directory_iterator{}));
  }
  // Gives the relative path back, so a file can be created in the middle of building the reply
  // text.
  std::string put(const std::string& rel, std::string_view bytes) {
    write_file(ws / rel, bytes);
    return rel;
  }
  std::vector<LinkedImage> scan(std::string_view text) const { return extract_linked_images(ctx, text); }
};

// The expected sidecar name: the digest of the content plus an extension, so equal bytes share one
// file.
std::string sha_name(std::string_view bytes, std::string_view ext) {
  return dovek_formats::sha256_hex(bytes) + "." + std::string(ext);
}

// Covers the ways a destination can be written. "Workspace/a.png" shows that the dropped prefix is
// case-sensitive, and "../x.png" that leaving the base is not refused at this stage.
TEST(ResolveLinkTargetTest, FileUrlsRelativeToTheBase) {
  const std::vector<std::pair<std::string, std::optional<fs::path>>> cases = {
      {"a.png", "/ws/a.png"},
      {"./a.png", "/ws/a.png"},
      {"workspace/a.png", "/ws/a.png"},
      {"Workspace/a.png", "/ws/Workspace/a.png"},
      {"sub/../a%20b.png", "/ws/a b.png"},
      {"../x.png", "/x.png"},
      {"/abs/x.png", "/abs/x.png"},
      {"a.png?size=2#top", "/ws/a.png"},
      {"file:///etc/x.png", "/etc/x.png"},
      {"file://localhost/x.png", "/x.png"},
      {"file://server/x.png", std::nullopt},
      {"https://example.com/a.png", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
      {"a%00.png", std::nullopt},
  };
  for (const auto& [dest, want] : cases) {
    SCOPED_TRACE(dest);
    EXPECT_EQ(resolve_link_target("/ws", dest), want);
  }
  // A relative directory cannot be turned into a file URL, so there is no base to resolve against.
  EXPECT_EQ(resolve_link_target("relative/ws", "a.png"), std::nullopt);
}

// "dir.png/" counts as an image name because the trailing slash is ignored, whereas in "img.png/y"
// the last component has no extension.
TEST(HasImageExtensionTest, LastComponentOnly) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"a.png", true},    {"A.PNG", true},     {"b.jpeg", true},     {"c.JpG", true},      {"d.tar.gif", true},
      {"e.webp", true},   {"f.svg", false},    {".png", false},      {"g.", false},        {"noext", false},
      {"dir.png/", true}, {"x.png/..", false}, {"img.png/y", false}, {"h.png\xff", false},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(has_image_extension(path), want);
  }
}

// Eleven links and images give seven entries: the plain text link, the two web addresses and the
// repeated shot.png drop out. The raw HTML image adds nothing, as it is not a Markdown image.
TEST(ExtractLinkedImagesTest, ResolvesSnapshotsAndDeduplicates) {
  Session s;
  const std::string shot = dovek_testing::png_image(3, 3, 1);
  const std::string shot2 = dovek_testing::jpeg_image(3, 3, 2);
  const std::string shot3 = dovek_testing::webp_image(3, 3, 3);
  s.put("shot.png", shot);
  s.put("pics/shot2.jpg", shot2);
  s.put("shot3.webp", shot3);
  s.put("notes.txt", "not an image");
  write_file(s.tmp.path() / "outside.png", shot);

  auto entries = s.scan(
      "Here ![shot](shot.png) and [plain](pics/shot2.jpg), [notes](notes.txt), ![txt](notes.txt),\n"
      "![web](https://example.com/a.png) ![again](shot.png) ![dot](./shot.png) "
      "![ws](workspace/shot3.webp) ![out](../outside.png) ![missing](missing.png) <https://x.org/y.png>\n"
      "\n<img src=\"shot.png\">\n");

  ASSERT_EQ(entries.size(), 7u);
  const std::vector<std::string> hrefs = {
      "shot.png", "pics/shot2.jpg", "notes.txt", "./shot.png", "workspace/shot3.webp", "../outside.png", "missing.png"};
  for (size_t i = 0; i < hrefs.size(); ++i) {
    EXPECT_EQ(entries[i].href, hrefs[i]);
    EXPECT_EQ(entries[i].collection, std::nullopt);
  }
  ASSERT_TRUE(entries[0].image.has_value());
  EXPECT_EQ(entries[0].image->path, fs::path(sha_name(shot, "png")));
  EXPECT_EQ(entries[0].image->name, std::optional<std::string>("shot.png"));
  EXPECT_EQ(entries[0].image->mime, "image/png");
  ASSERT_TRUE(entries[1].image.has_value());
  EXPECT_EQ(entries[1].image->mime, "image/jpeg");
  EXPECT_EQ(entries[2].image, std::nullopt);
  // A different spelling of the same file makes its own entry but the same stored image.
  EXPECT_EQ(entries[3].image, entries[0].image);
  ASSERT_TRUE(entries[4].image.has_value());
  EXPECT_EQ(entries[4].image->mime, "image/webp");
  EXPECT_EQ(entries[5].image, std::nullopt);
  EXPECT_EQ(entries[6].image, std::nullopt);
  // Four entries carry an image, yet two of them have the same content and share a sidecar.
  EXPECT_EQ(s.sidecar_count(), 3u);
}

// Every case must still give its entry, without an image and without a sidecar. The last checks
// also catch bytes written before a refusal.
TEST(ExtractLinkedImagesTest, LinksThatGiveNoSnapshot) {
  const std::string png = dovek_testing::png_image(2, 2);
  struct Case {
    const char* name;
    std::function<std::string(Session&)> setup;  // gives the reply text
  };
  const std::vector<Case> cases = {
      {"absolute path elsewhere",
       [&](Session& s) {
         write_file(s.tmp.path() / "else" / "a.png", png);
         return "![a](" + (s.tmp.path() / "else" / "a.png").string() + ")";
       }},
      {"symbolic link out of the workspace",
       [&](Session& s) {
         // The link's own path lies inside the workspace, so the case passes only if the target is
         // what gets checked.
         write_file(s.tmp.path() / "else" / "a.png", png);
         fs::create_symlink(s.tmp.path() / "else" / "a.png", s.ws / "link.png");
         return std::string("![a](link.png)");
       }},
      {"under a .velmora directory", [&](Session& s) { return "![a](" + s.put(".velmora/a.png", png) + ")"; }},
      {"under the state root inside the workspace",
       [&](Session& s) {
         // Moves the state root into the workspace, to ws/st, so the image is inside the allowed
         // directory and is refused by the exclusion alone.
         s.ctx.spool_dir = s.ws / "st" / "tool_outputs";
         fs::create_directories(s.ctx.spool_dir);
         return "![a](" + s.put("st/a.png", png) + ")";
       }},
      {"signature but no image", [&](Session& s) { return "![a](" + s.put("a.png", png.substr(0, 30)) + ")"; }},
      {"not an image at all", [&](Session& s) { return "![a](" + s.put("a.png", "plain text") + ")"; }},
      {"a directory",
       [&](Session& s) {
         fs::create_directories(s.ws / "d.png");
         return std::string("![a](d.png)");
       }},
      {"a named pipe",
       [&](Session& s) {
         // Opening a pipe for reading normally waits for a writer, so a scanner that did this
         // plainly would hang here.
         EXPECT_EQ(::mkfifo((s.ws / "p.png").c_str(), 0600), 0);
         return std::string("![a](p.png)");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session per case keeps files and sidecars from one case out of the next.
    Session s;
    std::string text = c.setup(s);
    auto entries = s.scan(text);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].image, std::nullopt);
    EXPECT_EQ(s.sidecar_count(), 0u);
  }
}

// The text has a '<' but no '[', so the early return for replies without links must look for both.
TEST(ExtractLinkedImagesTest, AnAutolinkAloneIsTaken) {
  Session s;
  const std::string shot = dovek_testing::png_image(2, 2);
  s.put("shot.png", shot);
  auto entries = s.scan("the shot: <file://" + (s.ws / "shot.png").string() + ">\n");
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries[0].image.has_value());
  EXPECT_EQ(entries[0].image->path, fs::path(sha_name(shot, "png")));
}

TEST(ExtractLinkedImagesTest, NoLinksNoEntries) {
  Session s;
  EXPECT_TRUE(s.scan("").empty());
  // The brackets force a real parse. The image inside backticks is code and not a link, and the
  // web link has a scheme that is not taken.
  EXPECT_TRUE(s.scan("plain words, `![code](a.png)`, and a [web link](https://example.com)").empty());
}

TEST(ExtractLinkedImagesTest, AtMostThirtyTwoEntriesAndImages) {
  Session s;
  std::string text;
  // The seed makes the images differ, so the sidecar count below is not lowered by shared content.
  for (int i = 0; i < 40; ++i)
    text += "![i](" + s.put("i" + std::to_string(i) + ".png", dovek_testing::png_image(1, 1, i)) + ")\n";
  auto entries = s.scan(text);
  ASSERT_EQ(entries.size(), 32u);
  // Numbering starts at 0, so the 32nd and last entry is i31.
  EXPECT_EQ(entries.back().href, "i31.png");
  for (const auto& e : entries) EXPECT_TRUE(e.image.has_value());
  EXPECT_EQ(s.sidecar_count(), 32u);
}

// The limit is 20,971,520 bytes. The first file takes 15,728,640 and leaves 5,242,880, too little
// for the 10,485,760 of the second; that refusal costs no bytes, so the third still fits.
TEST(ExtractLinkedImagesTest, TheByteBudgetIsShared) {
  Session s;
  s.put("big.png", dovek_testing::png_of_size(15 * 1024 * 1024, 1));
  s.put("mid.png", dovek_testing::png_of_size(10 * 1024 * 1024, 2));
  s.put("small.png", dovek_testing::png_of_size(1024, 3));
  auto entries = s.scan("![a](big.png) ![b](mid.png) ![c](small.png)");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(entries[0].image.has_value());
  EXPECT_FALSE(entries[1].image.has_value());
  EXPECT_TRUE(entries[2].image.has_value());
}

TEST(ExtractLinkedImagesTest, GalleryPages) {
  Session s;
  const std::string one = dovek_testing::png_image(2, 2, 1);
  const std::string two = dovek_testing::png_image(2, 2, 2);
  const std::string three = dovek_testing::gif_image();
  s.put("shots/one.png", one);
  s.put("shots/big/two.png", two);
  s.put("shots/three.gif", three);
  // Shown on the page but linked to two.png, so its bytes must not turn up in the collection.
  s.put("thumb.png", dovek_testing::png_image(1, 1, 9));
  const std::string long_alt(300, 'x');
  // Tries the three sources in turn: an href around the image, an <a> without href that falls back
  // to src, and an image outside any link.
  s.put("shots/index.html",
        "<!doctype html><title>t</title><body><div><a href=\"big/two.png\"><img src=\"../thumb.png\" alt=\"Two\"></a>"
        "<a><img src=\"one.png\"></a><p><img src=\"three.gif\" alt=\"" +
            long_alt + "\"></p></div>");
  auto entries = s.scan("See [the gallery](shots/index.html) and ![not a gallery](shots/index.html).");
  ASSERT_EQ(entries.size(), 1u);  // the image form of the same destination is a duplicate
  ASSERT_TRUE(entries[0].collection.has_value());
  EXPECT_EQ(entries[0].image, std::nullopt);
  const auto& c = *entries[0].collection;
  EXPECT_EQ(c.kind, ImageCollectionKind::Gallery);
  ASSERT_EQ(c.items.size(), 3u);
  EXPECT_EQ(c.items[0].caption, "Two");
  EXPECT_EQ(c.items[0].image.path, fs::path(sha_name(two, "png")));
  EXPECT_EQ(c.items[1].caption, "one.png");
  EXPECT_EQ(c.items[1].image.path, fs::path(sha_name(one, "png")));
  // The 300-character alt text comes back cut to 256.
  EXPECT_EQ(c.items[2].caption, std::string(256, 'x'));
  EXPECT_EQ(c.items[2].image.mime, "image/gif");

  // A new scan remembers no earlier destinations, so the image form now gets its own entry. The
  // page is then treated as a single image and its HTML is not recognised as one.
  auto as_image = s.scan("![page](shots/index.html)");
  ASSERT_EQ(as_image.size(), 1u);
  EXPECT_EQ(as_image[0].collection, std::nullopt);
  EXPECT_EQ(as_image[0].image, std::nullopt);
}

// The first image is stored before the missing second one fails the page, so the items are
// discarded while one sidecar stays.
TEST(ExtractLinkedImagesTest, AGalleryThatFailsKeepsWhatItWrote) {
  Session s;
  s.put("g/a.png", dovek_testing::png_image(2, 2, 1));
  s.put("g/page.html", "<img src=a.png><img src=missing.png>");
  auto entries = s.scan("[g](g/page.html)");
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries[0].collection.has_value());
  EXPECT_TRUE(entries[0].collection->items.empty());
  EXPECT_EQ(s.sidecar_count(), 1u);
}

TEST(ExtractLinkedImagesTest, GalleriesSpendTheImageBudget) {
  Session s;
  std::string page;
  // The page lies in g/ and its links resolve from there, so the leading "g/" is stripped from
  // each source.
  for (int i = 0; i < 30; ++i)
    page +=
        "<img src=\"" + s.put("g/" + std::to_string(i) + ".png", dovek_testing::png_image(1, 1, i)).substr(2) + "\">";
  s.put("g/page.html", page);
  std::string text = "[g](g/page.html)";
  // The gallery leaves 2 of the 32 images, so the first two of these four are stored and the
  // others get entries without an image.
  for (int i = 0; i < 4; ++i)
    text += " ![s](" + s.put("s" + std::to_string(i) + ".png", dovek_testing::png_image(1, 2, i)) + ")";
  auto entries = s.scan(text);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].collection->items.size(), 30u);
  EXPECT_TRUE(entries[1].image.has_value());
  EXPECT_TRUE(entries[2].image.has_value());
  EXPECT_FALSE(entries[3].image.has_value());
  EXPECT_FALSE(entries[4].image.has_value());
}

TEST(ExtractLinkedImagesTest, DeeplyNestedInputIsHarmless) {
  Session s;
  s.put("x.png", dovek_testing::png_image(1, 1));
  std::string nested;
  // With the list and paragraph tags around them, these 200 elements come to about 205 open ones,
  // below the limit of 256, so the page is still parsed and its image taken.
  for (int i = 0; i < 100; ++i) nested += "<div><b>";
  s.put("nested.html", "<ul><li>" + nested + "<p><img src=\"x.png\"><li><p>");
  std::string deep;
  // Far beyond the limit: the tag scan gives up at the 257th <div>, and the page is refused before
  // the HTML parser sees it.
  for (int i = 0; i < 300000; ++i) deep += "<div>";
  s.put("deep.html", deep + "<img src=\"x.png\">");
  // The reply itself is hostile to a recursive reader: thousands of quote markers before the links
  // and unclosed brackets after them. The three links between must still be found.
  std::string text(20000, '>');
  text += " ![x](x.png) [nested](nested.html) [deep](deep.html) ";
  text += std::string(2000, '[');
  auto entries = s.scan(text);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(entries[0].image.has_value());
  ASSERT_TRUE(entries[1].collection.has_value());
  EXPECT_EQ(entries[1].collection->items.size(), 1u);
  ASSERT_TRUE(entries[2].collection.has_value());
  EXPECT_TRUE(entries[2].collection->items.empty());
}

TEST(ExtractLinkedImagesTest, Bundles) {
  const std::string a = dovek_testing::png_image(2, 2, 1);
  const std::string b = dovek_testing::jpeg_image(2, 2, 2);
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::vector<std::string> captions;  // empty: the bundle has no items
  };
  // Three entries, filled up with text files to 63, so that the image added next is the 64th and
  // last one permitted.
  std::vector<ZipEntry> sixty_four = {{"shots/", "", AE_IFDIR}, {"shots/a.png", a}, {"readme.txt", "hello"}};
  while (sixty_four.size() < 63) sixty_four.push_back({"notes/" + std::to_string(sixty_four.size()) + ".txt", "x"});
  sixty_four.push_back({"deep/dir/b.JPG", b});
  // The extra entry is only a text file, which shows that the limit counts all entries and not
  // just images.
  std::vector<ZipEntry> sixty_five = sixty_four;
  sixty_five.push_back({"one-more.txt", "x"});
  const std::vector<Case> cases = {
      {"images among directories and text", sixty_four, {"a.png", "b.JPG"}},
      {"more than 64 entries", sixty_five, {}},
      {"empty archive", {}, {}},
      {"climbs out of the archive", {{"a.png", a}, {"../b.png", a}}, {}},
      {"absolute name", {{"/b.png", a}}, {}},
      {"symbolic link", {{"a.png", a}, {"l.png", "", AE_IFLNK, "a.png"}}, {}},
      {"entry that is not an image", {{"a.png", "text"}}, {}},
      {"utf-8 name", {{"caf\xc3\xa9.png", a}}, {"caf\xc3\xa9.png"}},
  };
  // In the failing cases with a valid a.png in front, the empty caption list shows that one bad
  // entry discards the whole bundle.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    write_zip(s.ws / "b.zip", c.entries);
    auto entries = s.scan("[bundle](b.zip)");
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_TRUE(entries[0].collection.has_value());
    EXPECT_EQ(entries[0].collection->kind, ImageCollectionKind::Bundle);
    std::vector<std::string> captions;
    for (const auto& item : entries[0].collection->items) {
      captions.push_back(item.caption);
      // Caption and stored name both come from the last component of the entry's name, so they
      // must agree.
      EXPECT_EQ(item.image.name, std::optional<std::string>(item.caption));
    }
    EXPECT_EQ(captions, c.captions);
  }
}

TEST(ExtractLinkedImagesTest, ANonZipBundleHasNoItems) {
  Session s;
  // At 13 bytes this is shorter than the 22-byte end record, so it is refused before the archive
  // library is asked.
  s.put("b.zip", "PK not really");
  auto entries = s.scan("[b](b.zip)");
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries[0].collection.has_value());
  EXPECT_TRUE(entries[0].collection->items.empty());
}

}  // namespace
}  // namespace dovek_session_store::linked_images
