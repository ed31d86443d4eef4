/*
 * Defines what the web tool accepts and how its outcomes read as text. Each argument record has a
 * describe overload giving its keys, codecs and limits; the schema for the model and the codecs at
 * the end both come from these. Incoming text goes through read_args, which checks the size and
 * then decodes, and results leave through web_result_json. The two name tables serve schema and
 * codec alike, so their order and spelling matter to both.
 */
#include "dovek-tools/service/search_api/args.h"

#include <limits>

#include "dovek-tools/codec_support.h"
#include "formats/json_schema.h"
#include "formats/record.h"

namespace dovek_tools::search_api {

namespace {

// The position is the enumerator's value: the codec below casts between index and ResponseLength,
// so a name added or moved here needs the same change in the enumeration.
constexpr std::string_view kLengths[] = {"short", "medium", "long"};
// Tied to FinanceKind by position in the same way.
constexpr std::string_view kFinanceKinds[] = {"equity", "fund", "crypto", "index"};

// A value-set name: a string, or a one-key object holding null; any other kind is refused as
// not naming a variant.
template <size_t N>
size_t read_name(dovek_formats::In in, const std::string_view (&names)[N]) {
  using dovek_formats::json::Kind;
  Kind k = in.kind();
  if (k != Kind::String && k != Kind::Object) in.fail_type("variant identifier");
  // Gives the index of the matched name, which the callers cast to their enumeration.
  return dovek_formats::read_unit_variant(in, std::span<const std::string_view>(names));
}

// Wraps the codec of M, so a field names its plain value type, such as uint32_t for recency.
template <class M>
using Present = codec_support::PresentOrAbsent<dovek_formats::Codec<M>>;

}  // namespace

// What the model is told of the arguments; the checks in commands.cpp apply the same bounds.
namespace notes {

using dovek_formats::FieldSchema;

// JSON Schema counts length in characters while the limit is named in bytes, so non-ASCII text
// that fits the schema can still be longer in bytes than the number says.
constexpr FieldSchema kQueryText{.min_length = 1, .max_length = kMaxQueryBytes};
constexpr FieldSchema kDomain{.min_length = 1, .max_length = kMaxDomainBytes};
// `items` points at kDomain, which works in a constant because kDomain has static storage; a local
// one would not do.
constexpr FieldSchema kDomains{.description = "Allowed hostnames; subdomains match. Multiple domains mean OR.",
                               .max_items = kMaxDomains,
                               .items = &kDomain};
constexpr FieldSchema kRecency{.description = "Provider index-time filter in days; not publication-date assurance.",
                               .minimum = kMinRecencyDays,
                               .maximum = kMaxRecencyDays};
// Shared by open and find. Click words its own, since it takes a saved page and not a bare URL.
constexpr FieldSchema kRef{.description = "Absolute HTTP(S) URL or an earlier reference from this chat.",
                           .min_length = 1,
                           .max_length = kMaxRefBytes};
// Query lists and the other operation lists have separate upper limits. Both start at one item, so
// an unused operation is left out and not sent as an empty list.
constexpr FieldSchema kSearches{.min_items = 1, .max_items = kMaxSearches};
constexpr FieldSchema kOperations{.min_items = 1, .max_items = kMaxListItems};
// Pairs of an item's field and its description. Only search_query uses them, so the advice on `q`
// is not repeated for news and image queries, which share the same Query record.
constexpr std::pair<std::string_view, std::string_view> kSearchQuery[] = {
    {"q",
     "For the first lookup, extract the user's subject words and explicit qualifiers. Correct obvious spelling. "
     "Example: 'How does Apple's Private Relay work?' \u2192 'Apple Private Relay'."}};

}  // namespace notes

// One record for web, news and image queries, so a change here reaches all three lists.
constexpr auto describe(dovek_formats::tag_t<Query>) {
  using namespace dovek_formats;
  return record<Query>("Query", req("q", &Query::q).with(notes::kQueryText),
                       def<Present<uint32_t>>("recency", &Query::recency).with(notes::kRecency),
                       def<Present<std::vector<std::string>>>("domains", &Query::domains).with(notes::kDomains))
      .deny_unknown_fields();
}
// Has no recency field, and with unknown keys denied, sending one here is an error.
constexpr auto describe(dovek_formats::tag_t<Literature>) {
  using namespace dovek_formats;
  using L = Literature;
  return record<L>("Literature", req("q", &L::q).with(notes::kQueryText),
                   def<Present<std::vector<std::string>>>("domains", &L::domains).with(notes::kDomains))
      .deny_unknown_fields();
}
// The upper bound for lineno is the largest uint32_t, 4294967295, so the schema promises no more
// than the field can hold.
constexpr auto describe(dovek_formats::tag_t<Open>) {
  using namespace dovek_formats;
  return record<Open>("Open", req("ref_id", &Open::ref_id).with(notes::kRef),
                      def<Present<uint32_t>>("lineno", &Open::lineno)
                          .with({.description = "Zero-based saved line; default 0.",
                                 .minimum = 0,
                                 .maximum = std::numeric_limits<uint32_t>::max()}))
      .deny_unknown_fields();
}
// Both fields are required: a link number has meaning only together with the page it was shown on.
constexpr auto describe(dovek_formats::tag_t<Click>) {
  using namespace dovek_formats;
  return record<Click>("Click",
                       req("ref_id", &Click::ref_id)
                           .with({.description = "Saved page reference.", .min_length = 1, .max_length = kMaxRefBytes}),
                       req("id", &Click::id)
                           .with({.description = "Number displayed beside the saved page link.",
                                  .minimum = 0,
                                  .maximum = kMaxLinkId}))
      .deny_unknown_fields();
}
constexpr auto describe(dovek_formats::tag_t<Find>) {
  using namespace dovek_formats;
  return record<Find>("Find", req("ref_id", &Find::ref_id).with(notes::kRef),
                      req("pattern", &Find::pattern).with({.min_length = 1, .max_length = kMaxFindBytes}))
      .deny_unknown_fields();
}
constexpr auto describe(dovek_formats::tag_t<Time>) {
  using namespace dovek_formats;
  // The sign and both two-digit parts are needed, with hours 00 to 23 and minutes 00 to 59: +05:30
  // fits, while 5:30 and +24:00 do not.
  return record<Time>("Time", req("utc_offset", &Time::utc_offset)
                                  .with({.description = "Signed UTC offset, e.g. +05:30.",
                                         .pattern = "^[+-]([01][0-9]|2[0-3]):[0-5][0-9]$"}))
      .deny_unknown_fields();
}
constexpr auto describe(dovek_formats::tag_t<Places>) {
  using namespace dovek_formats;
  return record<Places>("Places",
                        req("q", &Places::q)
                            .with({.description = "Place or business and its locality, e.g. cafes in Bath, UK.",
                                   .min_length = 1,
                                   .max_length = kMaxQueryBytes}))
      .deny_unknown_fields();
}
constexpr auto describe(dovek_formats::tag_t<Finance>) {
  using namespace dovek_formats;
  using F = Finance;
  // In the ticker pattern the caret is not first in the brackets and the hyphen is last, so both
  // stand for themselves: AB.C and ^XY fit, "A B" does not. The market pattern takes three
  // capitals or nothing at all, so OTC and the empty string fit and US does not.
  return record<F>("Finance",
                   req("ticker", &F::ticker)
                       .with({.min_length = 1, .max_length = kMaxTickerBytes, .pattern = "^[A-Za-z0-9.^-]+$"}),
                   req("type", &F::type).with({.one_of = kFinanceKinds}),
                   def<Present<std::string>>("market", &F::market)
                       .with({.description = "ISO alpha-3 listing country or OTC. For crypto omit or use an empty "
                                             "string.",
                              .pattern = "^([A-Z]{3})?$"}))
      .deny_unknown_fields();
}
constexpr auto describe(dovek_formats::tag_t<Shopping>) {
  using namespace dovek_formats;
  using S = Shopping;
  // A price limit of 0 is outside the range because the minimum is exclusive, while kMaxPrice
  // itself is allowed. Condition and locale are decoded as plain strings, unlike the finance type,
  // and one_of tells the model which values exist.
  return record<S>(
             "Shopping",
             req("q", &S::q)
                 .with({.description = "Product keywords only. Put budget and condition in their separate fields.",
                        .min_length = 1,
                        .max_length = kMaxShoppingChars}),
             def<Present<double>>("max_price", &S::max_price)
                 .with({.description = "Maximum listing price in the market currency.",
                        .exclusive_minimum = 0,
                        .maximum = kMaxPrice}),
             def<Present<std::string>>("condition", &S::condition)
                 .with({.description = "Only when the user specifies a condition.", .one_of = kConditions}),
             def<Present<std::string>>("locale", &S::locale)
                 .with({.description = "Market country.", .one_of = kLocales}))
      .deny_unknown_fields();
}
// Gathers the operations of one call, each an optional list, so several kinds can be asked for
// together. Unlike the lists, response_length uses its type's own codec and falls back to the
// member's default.
constexpr auto describe(dovek_formats::tag_t<Args>) {
  using namespace dovek_formats;
  using notes::kOperations, notes::kSearches;
  return record<Args>("Args",
                      def<Present<std::vector<Query>>>("search_query", &Args::search_query)
                          .with({.min_items = 1, .max_items = kMaxSearches, .item_descriptions = notes::kSearchQuery}),
                      def<Present<std::vector<Query>>>("news_query", &Args::news_query).with(kSearches),
                      def<Present<std::vector<Query>>>("image_query", &Args::image_query).with(kSearches),
                      def<Present<std::vector<Time>>>("time", &Args::time).with(kOperations),
                      def<Present<std::vector<Literature>>>("literature_search_query", &Args::literature_search_query)
                          .with(kSearches),
                      def<Present<std::vector<Open>>>("open", &Args::open).with(kOperations),
                      def<Present<std::vector<Click>>>("click", &Args::click).with(kOperations),
                      def<Present<std::vector<Find>>>("find", &Args::find).with(kOperations),
                      def<Present<std::vector<Finance>>>("finance", &Args::finance).with(kOperations),
                      def<Present<std::vector<Places>>>("places_query", &Args::places_query).with(kSearches),
                      def<Present<std::vector<Shopping>>>("shopping_query", &Args::shopping_query).with(kSearches),
                      def("response_length", &Args::response_length).with({.one_of = kLengths}))
      .deny_unknown_fields();
}

dovek_formats::json::Value parameters_schema() { return dovek_formats::json_schema<Args>(); }

// Turns each kind into the one line that is shown. Text a caller supplied is added only where the
// kind has a use for it, so a bad endpoint or response is reported without detail.
std::string WebToolError::message() const {
  switch (kind_) {
    case Kind::Invalid:
    // Shares its wording with Invalid: to the model, text that does not decode and text that
    // breaks a rule are both bad arguments.
    case Kind::Json:
      return "Invalid web_run arguments: " + text_;
    case Kind::Cancelled:
      return "(cancelled by user)";
    case Kind::Credentials:
      // A credential error without text stands for a cancelled lookup and reads the same as
      // Cancelled. The flag is tested and not the string, so a message that is present but empty
      // stays empty.
      return has_text_ ? text_ : "(cancelled by user)";
    case Kind::Unavailable:
      return "Search API unavailable: " + text_;
    case Kind::InvalidEndpoint:
      return "Search API endpoint is invalid";
    case Kind::InvalidResponse:
      return "Search API returned invalid or oversized evidence";
    case Kind::Grpc:
      return "Search API RPC failed (" + text_ + ")";
    case Kind::MissingGrpcStatus:
      return "Search API response is missing gRPC completion status; check the endpoint HTTP/2 proxy configuration";
  }
  // Reached only if kind_ holds none of the values above; with no default in the switch, a
  // compiler can warn about a kind left out.
  return {};
}

// Turns the model's raw text into Args, or into an error that message() can word.
std::expected<Args, WebToolError> read_args(std::string_view text) {
  // Tested on the raw bytes before decoding, so oversized text is never parsed. The words "32 KiB"
  // are written out and do not follow kMaxArgumentBytes if that changes.
  if (text.size() > kMaxArgumentBytes) return std::unexpected(WebToolError::invalid("arguments exceed 32 KiB"));
  auto args = dovek_formats::from_json<Args>(text);
  // The decoder's own explanation is kept, so the model can see what was wrong.
  if (!args) return std::unexpected(WebToolError::json(args.error().to_string()));
  return std::move(*args);
}

// Gives one compact object such as {"is_error":false,"output":"ok"}. The Writer escapes the
// output, so quotes and line breaks in it cannot break the JSON.
std::string web_result_json(std::string_view output, bool is_error) {
  std::string out;
  // The fixed part takes 30 bytes with false and 29 with true, so 32 spare bytes cover it; escapes
  // can still make the string grow.
  out.reserve(output.size() + 32);
  dovek_formats::Writer w(out);
  w.begin_object();
  w.key("is_error");
  w.boolean(is_error);
  w.key("output");
  w.string(output);
  w.end_object();
  return out;
}

}  // namespace dovek_tools::search_api

void dovek_formats::Codec<dovek_tools::search_api::ResponseLength>::write(
    Writer& w, const dovek_tools::search_api::ResponseLength& v) {
  // The value is used as an index without a check, so it must be a real enumerator; value 1 is
  // written as "medium".
  w.string(dovek_tools::search_api::kLengths[static_cast<size_t>(v)]);
}
void dovek_formats::Codec<dovek_tools::search_api::ResponseLength>::read(In in,
                                                                         dovek_tools::search_api::ResponseLength& out) {
  // The reverse of write: "long" is found at index 2 and becomes the enumerator with that value.
  out = static_cast<dovek_tools::search_api::ResponseLength>(
      dovek_tools::search_api::read_name(in, dovek_tools::search_api::kLengths));
}
void dovek_formats::Codec<dovek_tools::search_api::FinanceKind>::write(Writer& w,
                                                                       const dovek_tools::search_api::FinanceKind& v) {
  // Indexes unchecked like the one above, so FinanceKind must not gain a value without a name in
  // the table.
  w.string(dovek_tools::search_api::kFinanceKinds[static_cast<size_t>(v)]);
}
void dovek_formats::Codec<dovek_tools::search_api::FinanceKind>::read(In in,
                                                                      dovek_tools::search_api::FinanceKind& out) {
  // An index from read_name lies within the table, so the cast is sound while table and
  // enumeration have the same order.
  out = static_cast<dovek_tools::search_api::FinanceKind>(
      dovek_tools::search_api::read_name(in, dovek_tools::search_api::kFinanceKinds));
}
// One line per argument record; a new kind of operation needs a describe overload, a field in Args
// and a line here.
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::search_api::Query);
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::search_api::Literature);
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::search_api::Open);
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::search_api::Click);
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::search_api::Find);
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::search_api::Time);
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::search_api::Places);
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::search_api::Finance);
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::search_api::Shopping);
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::search_api::Args);
