/*
 * Checks that a struct built over a variant keeps its kind and value when its copy and move
 * members go through the built_once helpers. Shape stands for such a struct with four kinds, and
 * one test takes a value of each through copy construction, move construction, copy assignment and
 * move assignment, comparing with the source after each step.
 */
#include "dovek-chat/app/built_once.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace dovek_chat::app {
namespace {

struct Tag {
  int n = 0;
  bool operator==(const Tag&) const = default;
};
using ShapeVariant = std::variant<Tag, std::string, std::vector<std::string>, int>;
struct Shape : ShapeVariant {
  template <class T>
  requires IsAlternativeOf<T, ShapeVariant>::value explicit Shape(T value) { emplace<T>(std::move(value)); }
  Shape(const Shape& other) : ShapeVariant() { built_once::copy<ShapeVariant>(*this, other); }
  // The base first holds a default Tag, which move() then replaces by emplacing the kind that
  // `other` holds.
  Shape(Shape&& other) noexcept { built_once::move<ShapeVariant>(*this, other); }
  // The copy is made aside first: if it throws, this value is untouched, and the move that follows
  // cannot throw.
  Shape& operator=(const Shape& other) {
    if (this != &other) {
      Shape copied(other);
      *this = std::move(copied);
    }
    return *this;
  }
  Shape& operator=(Shape&& other) noexcept {
    // emplace destroys the held value before it builds the new one, so a self-move would read a
    // destroyed source.
    if (this != &other) built_once::move<ShapeVariant>(*this, other);
    return *this;
  }
  ~Shape() = default;
};

// The casts select std::variant's own comparison, which needs the same kind as well as an equal
// value.
bool same(const Shape& a, const Shape& b) {
  return static_cast<const ShapeVariant&>(a) == static_cast<const ShapeVariant&>(b);
}

// Each kind, the first and the last among them, over a value of another kind.
TEST(BuiltOnceTest, CopiesAndMovesKeepEveryKindAndItsValue) {
  const std::vector<Shape> cases{
      Shape(Tag{7}),
      Shape(std::string(64, 'x')),
      Shape(std::vector<std::string>{"a", std::string(40, 'b')}),
      Shape(3),
  };
  for (const auto& want : cases) {
    SCOPED_TRACE(want.index());
    Shape copied(want);
    EXPECT_TRUE(same(copied, want));
    Shape moved(std::move(copied));
    EXPECT_TRUE(same(moved, want));

    Shape assigned(Tag{1});
    assigned = want;
    EXPECT_TRUE(same(assigned, want));
    Shape move_assigned(std::string("other"));
    move_assigned = std::move(assigned);
    EXPECT_TRUE(same(move_assigned, want));
  }
}

}  // namespace
}  // namespace dovek_chat::app
