/*
 * Turns the text of an XML property list into a tree of Values in one forward pass, and looks up
 * members of that tree. parse makes a Reader for a single call; its cursor pos_ only moves
 * forward, and value and value_after_tag call each other for nested containers. A failure anywhere
 * passes up through the callers as an empty optional, so no partly built tree comes out. The
 * strings in the result are copies, so the input text may go once parse returns.
 */
#include "dovek-tui/highlight/plist.h"

#include "text/utf8.h"

namespace dovek_tui::highlight::plist {

// Null stands both for a value that is no dictionary and for an absent key. The pointer goes into
// this value and lasts no longer than the member it points to.
const Value* Value::get(std::string_view key) const {
  const Dict* d = dict();
  if (d == nullptr) return nullptr;
  auto it = d->find(key);
  return it == d->end() ? nullptr : &it->second;
}

namespace {

// A recursive-descent reader over the XML subset of property lists. Nesting is bounded so that
// a hostile file cannot exhaust the stack.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  std::optional<Value> document() {
    skip_misc();
    std::string name;
    bool empty = false;
    if (!open_tag(name, empty)) return std::nullopt;
    std::optional<Value> top;
    // A root other than plist is taken as the value itself, so a bare "<dict>...</dict>" parses
    // too.
    if (name == "plist") {
      if (empty) return std::nullopt;
      skip_misc();
      top = value();
      skip_misc();
      if (!top || !close_tag("plist")) return std::nullopt;
    } else {
      top = value_after_tag(name, empty);
      if (!top) return std::nullopt;
    }
    skip_misc();
    if (pos_ != s_.size()) return std::nullopt;
    return top;
  }

 private:
  static constexpr int kMaxDepth = 64;

  // pos_ never passes s_.size(), and substr accepts a start equal to the size, so this also works
  // at the end of the input, where it simply finds nothing.
  bool at(std::string_view t) const { return s_.substr(pos_).starts_with(t); }

  void skip_space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  // White space, comments, the XML declaration and the document type.
  void skip_misc() {
    for (;;) {
      skip_space();
      if (at("<!--")) {
        size_t end = s_.find("-->", pos_ + 4);
        pos_ = end == std::string_view::npos ? s_.size() : end + 3;
      } else if (at("<?") || at("<!DOCTYPE")) {
        size_t end = s_.find('>', pos_);
        pos_ = end == std::string_view::npos ? s_.size() : end + 1;
      } else {
        return;
      }
    }
  }

  // "<name attr...>" or "<name .../>"; attributes are skipped.
  bool open_tag(std::string& name, bool& empty) {
    if (!at("<") || at("</")) return false;
    ++pos_;
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] != '>' && s_[pos_] != '/' && s_[pos_] != ' ' && s_[pos_] != '\t' &&
           s_[pos_] != '\n' && s_[pos_] != '\r')
      ++pos_;
    name.assign(s_.substr(start, pos_ - start));
    // Quotes are tracked because a '>' inside an attribute value does not end the tag.
    char quote = 0;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
      ++pos_;
    }
    if (pos_ >= s_.size()) return false;
    // For "<true/>" the name stops at '/', the loop runs on to '>', and the character before it
    // shows that no closing tag follows.
    empty = pos_ > 0 && s_[pos_ - 1] == '/';
    ++pos_;
    return !name.empty();
  }

  bool close_tag(std::string_view name) {
    skip_space();
    if (!at("</")) return false;
    pos_ += 2;
    // This is only a prefix test: "</strings>" passes it for "string" but fails below, where '>'
    // must come next.
    if (!at(name)) return false;
    pos_ += name.size();
    skip_space();
    if (!at(">")) return false;
    ++pos_;
    return true;
  }

  // Character data up to the next "<", entities and CDATA sections decoded.
  std::optional<std::string> text() {
    std::string out;
    while (pos_ < s_.size()) {
      if (at("<![CDATA[")) {
        size_t end = s_.find("]]>", pos_ + 9);
        if (end == std::string_view::npos) return std::nullopt;
        out.append(s_.substr(pos_ + 9, end - pos_ - 9));
        pos_ = end + 3;
        continue;
      }
      if (at("<!--")) {
        size_t end = s_.find("-->", pos_ + 4);
        if (end == std::string_view::npos) return std::nullopt;
        pos_ = end + 3;
        continue;
      }
      char c = s_[pos_];
      // The '<' stays unread for the caller's close_tag, so an element nested inside a string
      // fails there.
      if (c == '<') break;
      if (c != '&') {
        out.push_back(c);
        ++pos_;
        continue;
      }
      size_t semi = s_.find(';', pos_);
      // At most 11 characters may stand between '&' and ';'; the longest plain code point,
      // "&#x10FFFF;", needs 8.
      if (semi == std::string_view::npos || semi - pos_ > 12) return std::nullopt;
      std::string_view ent = s_.substr(pos_ + 1, semi - pos_ - 1);
      pos_ = semi + 1;
      if (ent == "lt") out.push_back('<');
      else if (ent == "gt") out.push_back('>');
      else if (ent == "amp") out.push_back('&');
      else if (ent == "quot") out.push_back('"');
      else if (ent == "apos") out.push_back('\'');
      else if (ent.size() > 1 && ent[0] == '#') {
        unsigned long code = 0;
        bool hex = ent[1] == 'x' || ent[1] == 'X';
        std::string_view digits = ent.substr(hex ? 2 : 1);
        if (digits.empty()) return std::nullopt;
        for (char d : digits) {
          int v = d >= '0' && d <= '9'          ? d - '0'
                  : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                  : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10
                                                : -1;
          // Testing the range before multiplying keeps code at or below 0x10FFFF * 16 + 15, so a
          // long run of digits cannot overflow it.
          if (v < 0 || code > 0x10FFFF) return std::nullopt;
          code = code * (hex ? 16 : 10) + static_cast<unsigned long>(v);
        }
        // Surrogates and numbers past 0x10FFFF have no UTF-8 form; NUL is refused as well.
        if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
        dovek_text::append_utf8(out, static_cast<char32_t>(code));
      } else {
        return std::nullopt;
      }
    }
    return out;
  }

  std::optional<Value> value() {
    std::string name;
    bool empty = false;
    if (!open_tag(name, empty)) return std::nullopt;
    return value_after_tag(name, empty);
  }

  // Reads the rest of an element whose opening tag is already consumed, which lets document look
  // at the root's name before choosing how to go on. Numbers and dates stay text.
  std::optional<Value> value_after_tag(const std::string& name, bool empty) {
    if (name == "true" || name == "false") {
      if (!empty && !close_tag(name)) return std::nullopt;
      return Value{name == "true"};
    }
    if (name == "string" || name == "integer" || name == "real" || name == "date" || name == "key") {
      if (empty) return Value{std::string()};
      auto t = text();
      if (!t || !close_tag(name)) return std::nullopt;
      return Value{std::move(*t)};
    }
    if (name != "dict" && name != "array") return std::nullopt;
    // The 65th container open at once fails. Error returns leave depth_ raised, which does not
    // matter because they end the whole read.
    if (++depth_ > kMaxDepth) return std::nullopt;
    Value out = name == "dict" ? Value{Dict{}} : Value{Array{}};
    if (!empty) {
      for (;;) {
        skip_misc();
        if (at("</")) break;
        if (name == "array") {
          auto item = value();
          if (!item) return std::nullopt;
          std::get<Array>(out.v).push_back(std::move(*item));
          continue;
        }
        std::string key_tag;
        bool key_empty = false;
        if (!open_tag(key_tag, key_empty) || key_tag != "key") return std::nullopt;
        std::string key;
        if (!key_empty) {
          auto t = text();
          if (!t || !close_tag("key")) return std::nullopt;
          key = std::move(*t);
        }
        skip_misc();
        auto item = value();
        if (!item) return std::nullopt;
        // When a key occurs twice in a dictionary, the later value replaces the earlier one.
        std::get<Dict>(out.v).insert_or_assign(std::move(key), std::move(*item));
      }
      if (!close_tag(name)) return std::nullopt;
    }
    // Siblings therefore do not add up; only containers open at the same time count.
    --depth_;
    return out;
  }

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

std::optional<Value> parse(std::string_view xml) { return Reader(xml).document(); }

}  // namespace dovek_tui::highlight::plist
