#pragma once

// A typed tool as a `ToolDyn`, for the .cpp files that define tools.
//
//   struct EchoTool {
//     static constexpr std::string_view kName = "echo";
//     using Args = EchoArgs;          // a record with a declared codec
//     using Output = std::string;     // text is returned unchanged, a record as compact JSON
//     using Error = EchoError;        // has `std::string message() const`
//     dovek_async::Async<ToolDefinition> definition(std::string prompt) const;
//     dovek_async::Async<std::expected<Output, Error>> call(Args args) const;
//   };
//   std::shared_ptr<ToolDyn> t = std::make_shared<ToolAdapter<EchoTool>>(EchoTool{...});

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "async/awaitable.h"
#include "formats/codec_fwd.h"
#include "mirel-core/tool.h"

namespace mirel_core::tool {

namespace detail {
using ReadFn = void (*)(const dovek_formats::In&, void*);
using WriteFn = void (*)(dovek_formats::Writer&, const void*);
// Reads `text` as one JSON document (nothing but whitespace after it) into `out`.
std::optional<std::string> read_args(std::string_view text, ReadFn read, void* out);
// Compact JSON of a value.
[[nodiscard]] std::expected<std::string, std::string> write_output(WriteFn write, const void* value);
}  // namespace detail

template <class T>
concept Tool = requires(const T& t, typename T::Args a) {
  { T::kName } -> std::convertible_to<std::string_view>;
  t.definition(std::string());
  t.call(std::move(a));
};

template <Tool T>
class ToolAdapter final : public ToolDyn {
 public:
  explicit ToolAdapter(T tool) : tool_(std::move(tool)) {}

  std::string name() const override { return std::string(T::kName); }

  dovek_async::Async<completion::request::ToolDefinition> definition(std::string prompt) const override {
    co_return co_await tool_.definition(std::move(prompt));
  }

  [[nodiscard]] dovek_async::Async<CallResult> call(std::string args) const override {
    using Args = typename T::Args;
    using Output = typename T::Output;
    Args parsed{};
    auto read = [](const dovek_formats::In& in, void* out) {
      dovek_formats::Codec<Args>::read(in, *static_cast<Args*>(out));
    };
    if (auto err = detail::read_args(args, read, &parsed)) co_return std::unexpected(ToolError::json(std::move(*err)));
    auto result = co_await tool_.call(std::move(parsed));
    if (!result) co_return std::unexpected(ToolError::call(result.error().message()));
    if constexpr (std::is_convertible_v<Output, std::string>) {
      co_return std::string(std::move(*result));
    } else {
      auto write = [](dovek_formats::Writer& w, const void* v) {
        dovek_formats::Codec<Output>::write(w, *static_cast<const Output*>(v));
      };
      auto text = detail::write_output(write, &*result);
      if (!text) co_return std::unexpected(ToolError::json(std::move(text.error())));
      co_return std::move(*text);
    }
  }

 private:
  T tool_;
};

}  // namespace mirel_core::tool
