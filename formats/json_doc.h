#pragma once

// A parsed JSON text that keeps what typed reading needs and a value tree drops: members in
// document order with repeated keys, the byte span of every value, and, when the text is broken,
// everything read before the fault, so that a typed reader meets the fault where a streaming
// reader would.

#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovek_formats::json {

// Whether two keys hold the same bytes. Lengths first, as keys mostly differ in length; then a
// few loads of whole words that stay within both, without a call.
inline bool same_bytes(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char *p = a.data(), *q = b.data();
  auto differ = [&](size_t at, auto word) {
    decltype(word) x, y;
    std::memcpy(&x, p + at, sizeof x);
    std::memcpy(&y, q + at, sizeof y);
    return x != y;
  };
  if (n >= 8) {
    for (size_t at = 0; at + 8 < n; at += 8)
      if (differ(at, uint64_t{})) return false;
    return !differ(n - 8, uint64_t{});
  }
  if (n >= 4) return !differ(0, uint32_t{}) && !differ(n - 4, uint32_t{});
  if (n >= 2) return !differ(0, uint16_t{}) && !differ(n - 2, uint16_t{});
  return n == 0 || *p == *q;
}

enum class Kind : uint8_t { Null, Bool, U64, I64, F64, String, Array, Object, Broken };

struct Node {
  Kind kind = Kind::Null;
  // A container whose closing bracket was never reached because the text is broken there; a
  // Broken member value whose text never began (the colon was missing).
  bool incomplete = false;
  // String content lives in the document's scratch buffer rather than in the source.
  bool in_scratch = false;
  uint32_t begin = 0, end = 0;  // byte span in the source, end exclusive
  uint32_t count = 0;           // elements, or members (each member is a key node and a value node)
  uint32_t next = 0;            // index of the node after this one's subtree
  union {
    bool b;
    uint64_t u;
    int64_t i;
    double f;
    struct {
      uint32_t off, len;
    } s;
  };
  Node() : u(0) {}
};

// The nodes of a document in one block that doubles as it fills. A parse pushes a node for every
// token, so the push is a room check and the stores, inline; growth stays out of line.
class NodeArray {
 public:
  NodeArray() = default;
  NodeArray(const NodeArray& o) { *this = o; }
  NodeArray(NodeArray&& o) noexcept : data_(o.data_), size_(o.size_), capacity_(o.capacity_) {
    o.data_ = nullptr;
    o.size_ = o.capacity_ = 0;
  }
  NodeArray& operator=(const NodeArray& o);
  NodeArray& operator=(NodeArray&& o) noexcept {
    if (this != &o) {
      release();
      data_ = o.data_;
      size_ = o.size_;
      capacity_ = o.capacity_;
      o.data_ = nullptr;
      o.size_ = o.capacity_ = 0;
    }
    return *this;
  }
  ~NodeArray() { release(); }

  [[gnu::always_inline]] Node& push() {
    if (size_ == capacity_) [[unlikely]]
      grow();
    return *::new (static_cast<void*>(data_ + size_++)) Node();
  }
  void push_back(const Node& n) { push() = n; }
  void pop_back() { --size_; }
  void clear() { size_ = 0; }
  void reserve(size_t n);
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  Node& back() { return data_[size_ - 1]; }
  Node& operator[](size_t i) { return data_[i]; }
  const Node& operator[](size_t i) const { return data_[i]; }

 private:
  [[gnu::noinline]] void grow();
  void release();
  Node* data_ = nullptr;
  uint32_t size_ = 0, capacity_ = 0;
};

// A document built from TOML holds each date-time as a table with this one key, whose value is
// the date-time's text.
inline constexpr std::string_view kTomlDatetimeKey = "$__toml_private_datetime";

// Arrays and objects nest at most this many levels, the outermost counting as the first; a
// reader refuses the next level with kDepthExceeded. TOML documents are held to the same limit.
inline constexpr uint32_t kMaxDepth = 127;
inline constexpr char kDepthExceeded[] = "recursion limit exceeded";

// A syntax error: its message and the byte index the position is taken from.
struct SyntaxError {
  std::string message;
  uint32_t index = 0;
};

class Doc {
 public:
  // Parses one JSON value. Never fails outright: a fault is kept as `fault()` and the tree holds
  // everything read before it. Text after the value is kept as `trailing()`.
  static Doc parse(std::string_view text, uint32_t max_depth = kMaxDepth);
  // The same into `doc`, whose arrays keep their room: a reader of many small texts, a stream's
  // events, parses each without allocating. A caller that has checked the whole text as UTF-8
  // says so with `text_is_utf8`: its strings are then not checked again.
  static void parse_into(Doc& doc, std::string_view text, uint32_t max_depth = kMaxDepth, bool text_is_utf8 = false);

  // Builds a document node by node, for sources other than JSON text (TOML tables).
  class Builder;

  const Node& node(uint32_t i) const { return nodes_[i]; }
  std::string_view str(uint32_t i) const {
    const Node& n = nodes_[i];
    return {(n.in_scratch ? scratch_.data() : source_.data()) + n.s.off, n.s.len};
  }
  bool empty() const { return nodes_.empty(); }
  std::string_view source() const { return source_; }
  bool has_spans() const { return has_spans_; }
  const SyntaxError* fault() const { return has_fault_ ? &fault_ : nullptr; }
  const SyntaxError* trailing() const { return has_trailing_ ? &trailing_ : nullptr; }

  // Whether the value tree of this text (json::parse) holds just what the document does: the
  // text is whole and no object repeats a key. Reading such a document in Mode::Value then gives
  // what reading its tree gives; a failed read may name another fault first.
  bool matches_tree() const;
  // The value node of an object node's member; none when the node is no object or lacks the key.
  std::optional<uint32_t> member(uint32_t object, std::string_view key) const;

  // "line L column C" of a byte index, lines and columns counted from 1, the column being the
  // number of bytes between the line's start and the index.
  std::pair<uint32_t, uint32_t> line_column(uint32_t index) const;

 private:
  friend class Parser;
  friend class Builder;
  std::string_view source_;
  NodeArray nodes_;
  std::string scratch_;
  SyntaxError fault_, trailing_;
  bool has_fault_ = false, has_trailing_ = false, has_spans_ = true;
  // Whether an object may repeat a key: the parser clears it when it found none, a built
  // document leaves the search to matches_tree().
  bool keys_may_repeat_ = true;
};

class Doc::Builder {
 public:
  explicit Builder(std::string_view source) { doc_.source_ = source; }
  void null(uint32_t begin, uint32_t end);
  void boolean(bool b, uint32_t begin, uint32_t end);
  void u64(uint64_t n, uint32_t begin, uint32_t end);
  void i64(int64_t n, uint32_t begin, uint32_t end);  // non-negative values are kept as u64
  void f64(double d, uint32_t begin, uint32_t end);
  void string(std::string_view s, uint32_t begin, uint32_t end);
  void begin_array(uint32_t begin);
  void begin_object(uint32_t begin);
  void key(std::string_view k, uint32_t begin, uint32_t end);  // then the member's value
  void end(uint32_t end);                                      // closes the innermost array or object
  Doc finish();

 private:
  uint32_t push(Kind k, uint32_t begin, uint32_t end);
  void counted();
  Doc doc_;
  std::vector<uint32_t> open_;
};

}  // namespace dovek_formats::json
