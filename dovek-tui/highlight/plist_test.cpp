/*
 * Checks the property list reader on whole documents and the theme code on colours and selector
 * scoring. Both tests run tables of cases against in-memory input, so they need no files.
 */
#include "dovek-tui/highlight/plist.h"

#include <gtest/gtest.h>

#include "dovek-tui/highlight/tm_theme.h"

namespace dovek_tui::highlight {

namespace {

namespace plist = dovek_tui::highlight::plist;
namespace tm = dovek_tui::highlight::tm_theme;

TEST(Plist, DocumentsTable) {
  struct Case {
    std::string xml;
    bool parses;
  } cases[] = {
      {"<plist><dict><key>a</key><string>x &lt;&#65;&#x42;&gt; &amp;</string></dict></plist>", true},
      {"<?xml version=\"1.0\"?><!-- c --><plist version=\"1.0\"><array><true/><integer>3</integer></array></plist>",
       true},
      {"<plist><dict><key>a</key><string><![CDATA[<raw>]]></string></dict></plist>", true},
      {"<plist><dict><key>a</key></dict></plist>", false},
      {"<plist><dict><key>a</key><string>x</string>", false},
      {"<plist><string>&bogus;</string></plist>", false},
      {"<plist><string>&#0;</string></plist>", false},
      {"<plist><data>AA==</data></plist>", false},
      {"<plist><string>x</string></plist> trailing", false},
      {std::string(100, ' ') + "<plist>" + std::string(100, '\0') + "</plist>", false},
      {"<plist>" +
           [] {
             // A hundred nested arrays are well formed and correctly closed, so only the reader's
             // limit of 64 levels rejects them.
             std::string deep;
             for (int i = 0; i < 100; ++i) deep += "<array>";
             for (int i = 0; i < 100; ++i) deep += "</array>";
             return deep;
           }() +
           "</plist>",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(plist::parse(c.xml).has_value(), c.parses) << c.xml;
  // The decoded texts are checked by index, so the first and third rows of the table must keep
  // their places.
  auto v = plist::parse(cases[0].xml);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->get("a")->string(), "x <AB> &");
  EXPECT_EQ(*plist::parse(cases[2].xml)->get("a")->string(), "<raw>");
}

TEST(TmTheme, ColoursAndTheMostSpecificSelector) {
  // Each short digit is doubled: 0xa * 17 is 0xaa.
  EXPECT_EQ(tm::parse_color("#abc"), (tm::Rgba{0xaa, 0xbb, 0xcc, 0xff}));
  EXPECT_EQ(tm::parse_color("#0A0B0C80"), (tm::Rgba{10, 11, 12, 0x80}));
  EXPECT_EQ(tm::parse_color("0A0B0C"), std::nullopt);
  EXPECT_EQ(tm::parse_color("#0A0B0"), std::nullopt);

  // Red 1 marks the theme default, so an expected 1 below means that no item matched.
  tm::Theme theme{.foreground = tm::Rgba{1, 1, 1}};
  auto item = [](std::vector<std::vector<std::string>> sel, uint8_t r) {
    return tm::Item{.selectors = std::move(sel), .foreground = tm::Rgba{r, 0, 0}, .font_style = std::nullopt};
  };
  // With an embedded string at depth 2, plain "string" scores 1 << 6 = 64, while "meta.embedded
  // string" adds 2 << 3 for 80 and wins. At depth 1, "string.quoted.double" scores 3 << 3 = 24
  // against 8 for "string". "stringly" matches neither, because a selector must end at a dot or at
  // the scope's end.
  theme.items = {item({{"string"}}, 10), item({{"string.quoted.double"}}, 20), item({{"meta.embedded", "string"}}, 30),
                 item({{"comment"}, {"keyword"}}, 40)};
  struct Case {
    std::vector<std::string> scopes;
    uint8_t red;
  } cases[] = {
      {{"source.shell", "string.quoted.single.shell"}, 10},
      {{"source.shell", "string.quoted.double.shell"}, 20},
      {{"source.shell", "meta.embedded.shell", "string.quoted.single.shell"}, 30},
      {{"source.shell", "keyword.control.shell"}, 40},
      {{"source.shell", "stringly"}, 1},
      {{"source.shell"}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(theme.style_for(c.scopes).foreground->r, c.red) << c.scopes.back();
}

}  // namespace

}  // namespace dovek_tui::highlight
