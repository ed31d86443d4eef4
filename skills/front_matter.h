#pragma once

// The front matter at the top of a Markdown file (a skill's SKILL.md, a custom command): the
// lines after an opening "---" up to the first line that is exactly "---". Only the key
// "description" is read, from lines that are not indented; its value is trimmed of white space
// and loses one pair of matching outer quotes, nothing inside unescaped; a later description
// line replaces an earlier one.

#include <optional>
#include <string>
#include <string_view>

namespace dovek_skills {

struct FrontMatterOptions {
  // False: a description line whose trimmed value is empty is passed over, leaving an earlier
  // description in place (a value of two quotes still sets an empty one).
  bool empty_value_replaces_description = true;
};

struct MarkdownFrontMatter {
  bool opened = false;  // the text begins with a front matter
  std::optional<std::string> description = std::nullopt;
  std::string body;  // the text after the closing line, or all of it when none opened
};

// CR LF line ends become LF first, the body's included. None when a front matter opens and
// never closes.
std::optional<MarkdownFrontMatter> read_front_matter(std::string_view text, FrontMatterOptions options = {});

}  // namespace dovek_skills
