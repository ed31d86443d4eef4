#pragma once

// Why a model cannot take a message's attachments.

#include <string>
#include <variant>

namespace dovek_core::providers::attachments {

class AttachmentModelError {
 public:
  struct UnreadableImage {
    std::string model;
  };
  struct ImagesTooLarge {};
  struct TooManyImages {};
  using Variant = std::variant<UnreadableImage, ImagesTooLarge, TooManyImages>;

  template <class T>
  requires std::is_constructible_v<Variant, T&&> AttachmentModelError(T&& v)
      : v_(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

  const Variant& value() const { return v_; }
  // UnreadableImage reads after the attachment's name, which the caller puts in front.
  std::string to_string() const;

 private:
  Variant v_;
};

}  // namespace dovek_core::providers::attachments
