/*
 * Defines what one web_run call passes through: read_args turns the raw text into Args, and a
 * failed step hands back a WebToolError instead. Args keeps the shape the caller wrote, so an
 * absent list and a present empty one stay different; later checks accept the first and refuse the
 * second. The constants are plain limits that do nothing on their own, since the record types hold
 * values without checking them. Code that takes an Args must therefore not assume that its
 * strings, numbers or list lengths are within bounds.
 */
#pragma once

// The arguments of web_run: one object whose keys name kinds of operation, each holding a list
// of operation records; and the error every step of a web_run call reports.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/codec_fwd.h"
#include "formats/json_value.h"

namespace dovek_tools::search_api {

inline constexpr std::string_view kName = "web_run";
// The argument text a call may carry.
inline constexpr size_t kMaxArgumentBytes = 32768;
// Bounds one list, not the whole call. The refusal texts spell out "1-8", so a new value here
// needs those texts changed too.
inline constexpr size_t kMaxListItems = 8;
// The bounds that the schema shows and the commands' checks apply.
inline constexpr size_t kMaxSearches = 4;  // items of all query lists together, and so of each
// Counted in bytes, not characters: 600 characters of two bytes each make 1200 bytes and are
// refused.
inline constexpr size_t kMaxQueryBytes = 1024;
inline constexpr size_t kMaxDomains = 5;
inline constexpr size_t kMaxDomainBytes = 253;
inline constexpr uint32_t kMinRecencyDays = 1;
inline constexpr uint32_t kMaxRecencyDays = 3650;
// Counted in characters, on top of the byte bound for queries: 400 characters of three bytes each
// make 1200 bytes and already fail kMaxQueryBytes.
inline constexpr size_t kMaxShoppingChars = 400;
inline constexpr int64_t kMaxPrice = 1000000;
inline constexpr size_t kMaxRefBytes = 8192;
inline constexpr uint32_t kMaxLinkId = 999;
inline constexpr size_t kMaxFindBytes = 512;
inline constexpr size_t kMaxTickerBytes = 32;
inline constexpr std::string_view kConditions[] = {"new", "used"};
// Each entry is two bytes long, and the check in commands.cpp adds a fixed 2 to its byte total for
// a locale; a longer entry would make that total wrong.
inline constexpr std::string_view kLocales[] = {"US", "GB", "DE", "FR", "IT", "ES", "CA", "AU"};

// The order is part of the request: commands() sends the enumerator's value plus one, so Short (0)
// goes out as 1. Inserting an enumerator before another renumbers those after it.
enum class ResponseLength : uint8_t { Short, Medium, Long };
enum class FinanceKind : uint8_t { Equity, Fund, Crypto, Index };

struct Query {
  std::string q;
  std::optional<uint32_t> recency;  // days
  // Absent and empty both pass the checks; only more than kMaxDomains entries, or an entry that is
  // empty or too long, is refused.
  std::optional<std::vector<std::string>> domains;
  friend bool operator==(const Query&, const Query&) = default;
};
struct Literature {
  std::string q;
  std::optional<std::vector<std::string>> domains;
  friend bool operator==(const Literature&, const Literature&) = default;
};
struct Open {
  std::string ref_id;
  std::optional<uint32_t> lineno;
  friend bool operator==(const Open&, const Open&) = default;
};
struct Click {
  std::string ref_id;
  // 0 is a valid link id, so this default can't serve as a sign that the id was not given; the
  // reader reports a missing id as an error.
  uint32_t id = 0;
  friend bool operator==(const Click&, const Click&) = default;
};
struct Find {
  std::string ref_id;
  std::string pattern;
  friend bool operator==(const Find&, const Find&) = default;
};
struct Time {
  std::string utc_offset;
  friend bool operator==(const Time&, const Time&) = default;
};
struct Places {
  std::string q;
  friend bool operator==(const Places&, const Places&) = default;
};
struct Finance {
  std::string ticker;
  FinanceKind type = FinanceKind::Equity;
  // What is allowed depends on type: crypto takes an absent or empty market, the other kinds an
  // absent one or three uppercase letters.
  std::optional<std::string> market;
  friend bool operator==(const Finance&, const Finance&) = default;
};
struct Shopping {
  std::string q;
  std::optional<double> max_price;
  std::optional<std::string> condition;
  std::optional<std::string> locale;
  friend bool operator==(const Shopping&, const Shopping&) = default;
};

// The field order shows outside: when the arguments come as an array, the first element fills
// search_query, and the unknown-field error lists the keys in this order.
struct Args {
  std::optional<std::vector<Query>> search_query;
  std::optional<std::vector<Query>> news_query;
  std::optional<std::vector<Query>> image_query;
  std::optional<std::vector<Time>> time;
  std::optional<std::vector<Literature>> literature_search_query;
  std::optional<std::vector<Open>> open;
  std::optional<std::vector<Click>> click;
  std::optional<std::vector<Find>> find;
  std::optional<std::vector<Finance>> finance;
  std::optional<std::vector<Places>> places_query;
  std::optional<std::vector<Shopping>> shopping_query;
  ResponseLength response_length = ResponseLength::Short;
  friend bool operator==(const Args&, const Args&) = default;
};

// The constructor is private, so a new error starts in one of the named factories, which pair each
// kind with the text it needs.
class WebToolError {
 public:
  enum class Kind {
    Invalid,
    Json,
    Cancelled,
    Credentials,
    Unavailable,
    InvalidEndpoint,
    InvalidResponse,
    Grpc,
    MissingGrpcStatus
  };

  [[nodiscard]] static WebToolError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }
  [[nodiscard]] static WebToolError json(std::string error) { return {Kind::Json, std::move(error)}; }
  [[nodiscard]] static WebToolError cancelled() { return {Kind::Cancelled, {}}; }
  // Keeps "no text" apart from "empty text": both store an empty text_, and has_text_ alone tells
  // them apart. Without text the message is the same as for a cancelled call.
  [[nodiscard]] static WebToolError credentials(std::optional<std::string> text) {
    WebToolError e{Kind::Credentials, text.value_or("")};
    e.has_text_ = text.has_value();
    return e;
  }
  [[nodiscard]] static WebToolError unavailable(std::string reason) { return {Kind::Unavailable, std::move(reason)}; }
  [[nodiscard]] static WebToolError invalid_endpoint() { return {Kind::InvalidEndpoint, {}}; }
  [[nodiscard]] static WebToolError invalid_response() { return {Kind::InvalidResponse, {}}; }
  [[nodiscard]] static WebToolError grpc(std::string code_name) { return {Kind::Grpc, std::move(code_name)}; }
  [[nodiscard]] static WebToolError missing_grpc_status() { return {Kind::MissingGrpcStatus, {}}; }

  Kind kind() const { return kind_; }
  std::string message() const;
  // The reader's own error text behind a Json error.
  std::optional<std::string> cause() const {
    if (kind_ == Kind::Json) return text_;
    return std::nullopt;
  }

 private:
  WebToolError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  bool has_text_ = true;
};

// The argument text read into Args: over 32 KiB is refused before any reading; a reading error
// becomes the Json case with its position.
[[nodiscard]] std::expected<Args, WebToolError> read_args(std::string_view text);
// The schema of Args that web_run shows.
dovek_formats::json::Value parameters_schema();

// An absent list gives an empty one; 1 to 8 records are kept and counted; anything else fails.
template <class T>
[[nodiscard]] std::expected<std::vector<T>, WebToolError> checked_list(std::optional<std::vector<T>> list,
                                                                       size_t& count) {
  if (!list) return std::vector<T>{};
  if (list->empty() || list->size() > kMaxListItems) {
    return std::unexpected(WebToolError::invalid("supplied command arrays must contain 1-8 items"));
  }
  // Runs only after the bounds pass, so a refused list leaves the caller's count as it was. The
  // size must be read before the move below empties the list.
  count += list->size();
  return std::move(*list);
}

// A successful call's result: {"is_error":<flag>,"output":"<text>"}.
std::string web_result_json(std::string_view output, bool is_error);

}  // namespace dovek_tools::search_api

DOVEK_DECLARE_CODEC(dovek_tools::search_api::ResponseLength);
DOVEK_DECLARE_CODEC(dovek_tools::search_api::FinanceKind);
DOVEK_DECLARE_CODEC(dovek_tools::search_api::Query);
DOVEK_DECLARE_CODEC(dovek_tools::search_api::Literature);
DOVEK_DECLARE_CODEC(dovek_tools::search_api::Open);
DOVEK_DECLARE_CODEC(dovek_tools::search_api::Click);
DOVEK_DECLARE_CODEC(dovek_tools::search_api::Find);
DOVEK_DECLARE_CODEC(dovek_tools::search_api::Time);
DOVEK_DECLARE_CODEC(dovek_tools::search_api::Places);
DOVEK_DECLARE_CODEC(dovek_tools::search_api::Finance);
DOVEK_DECLARE_CODEC(dovek_tools::search_api::Shopping);
DOVEK_DECLARE_CODEC(dovek_tools::search_api::Args);
