#include "dovek-tools/service/search_api/args.h"

#include "dovek-tools/codec_support.h"
#include "formats/record.h"

namespace dovek_tools::search_api {

namespace {

constexpr std::string_view kLengths[] = {"short", "medium", "long"};
constexpr std::string_view kFinanceKinds[] = {"equity", "fund", "crypto", "index"};

// A value-set name: a string, or a one-key object holding null; any other kind is refused as
// not naming a variant.
template <size_t N>
size_t read_name(dovek_formats::In in, const std::string_view (&names)[N]) {
  using dovek_formats::json::Kind;
  Kind k = in.kind();
  if (k != Kind::String && k != Kind::Object) in.fail_type("variant identifier");
  return dovek_formats::read_unit_variant(in, std::span<const std::string_view>(names));
}

template <class M>
using Present = codec_support::PresentOrAbsent<dovek_formats::Codec<M>>;

}  // namespace

constexpr auto describe(dovek_formats::tag_t<Query>) {
  using namespace dovek_formats;
  return record<Query>("Query", req("q", &Query::q), def<Present<uint32_t>>("recency", &Query::recency),
                       def<Present<std::vector<std::string>>>("domains", &Query::domains))
      .deny_unknown_fields();
}
constexpr auto describe(dovek_formats::tag_t<Literature>) {
  using namespace dovek_formats;
  using L = Literature;
  return record<L>("Literature", req("q", &L::q), def<Present<std::vector<std::string>>>("domains", &L::domains))
      .deny_unknown_fields();
}
constexpr auto describe(dovek_formats::tag_t<Open>) {
  using namespace dovek_formats;
  return record<Open>("Open", req("ref_id", &Open::ref_id), def<Present<uint32_t>>("lineno", &Open::lineno))
      .deny_unknown_fields();
}
constexpr auto describe(dovek_formats::tag_t<Click>) {
  using namespace dovek_formats;
  return record<Click>("Click", req("ref_id", &Click::ref_id), req("id", &Click::id)).deny_unknown_fields();
}
constexpr auto describe(dovek_formats::tag_t<Find>) {
  using namespace dovek_formats;
  return record<Find>("Find", req("ref_id", &Find::ref_id), req("pattern", &Find::pattern)).deny_unknown_fields();
}
constexpr auto describe(dovek_formats::tag_t<Time>) {
  using namespace dovek_formats;
  return record<Time>("Time", req("utc_offset", &Time::utc_offset)).deny_unknown_fields();
}
constexpr auto describe(dovek_formats::tag_t<Places>) {
  using namespace dovek_formats;
  return record<Places>("Places", req("q", &Places::q)).deny_unknown_fields();
}
constexpr auto describe(dovek_formats::tag_t<Finance>) {
  using namespace dovek_formats;
  using F = Finance;
  return record<F>("Finance", req("ticker", &F::ticker), req("type", &F::type),
                   def<Present<std::string>>("market", &F::market))
      .deny_unknown_fields();
}
constexpr auto describe(dovek_formats::tag_t<Shopping>) {
  using namespace dovek_formats;
  using S = Shopping;
  return record<S>("Shopping", req("q", &S::q), def<Present<double>>("max_price", &S::max_price),
                   def<Present<std::string>>("condition", &S::condition),
                   def<Present<std::string>>("locale", &S::locale))
      .deny_unknown_fields();
}
constexpr auto describe(dovek_formats::tag_t<Args>) {
  using namespace dovek_formats;
  return record<Args>("Args", def<Present<std::vector<Query>>>("search_query", &Args::search_query),
                      def<Present<std::vector<Query>>>("news_query", &Args::news_query),
                      def<Present<std::vector<Query>>>("image_query", &Args::image_query),
                      def<Present<std::vector<Time>>>("time", &Args::time),
                      def<Present<std::vector<Literature>>>("literature_search_query", &Args::literature_search_query),
                      def<Present<std::vector<Open>>>("open", &Args::open),
                      def<Present<std::vector<Click>>>("click", &Args::click),
                      def<Present<std::vector<Find>>>("find", &Args::find),
                      def<Present<std::vector<Finance>>>("finance", &Args::finance),
                      def<Present<std::vector<Places>>>("places_query", &Args::places_query),
                      def<Present<std::vector<Shopping>>>("shopping_query", &Args::shopping_query),
                      def("response_length", &Args::response_length))
      .deny_unknown_fields();
}

std::string WebToolError::message() const {
  switch (kind_) {
    case Kind::Invalid:
    case Kind::Json:
      return "Invalid web_run arguments: " + text_;
    case Kind::Cancelled:
      return "(cancelled by user)";
    case Kind::Credentials:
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
  return {};
}

std::expected<Args, WebToolError> read_args(std::string_view text) {
  if (text.size() > kMaxArgumentBytes) return std::unexpected(WebToolError::invalid("arguments exceed 32 KiB"));
  auto args = dovek_formats::from_json<Args>(text);
  if (!args) return std::unexpected(WebToolError::json(args.error().to_string()));
  return std::move(*args);
}

std::string web_result_json(std::string_view output, bool is_error) {
  std::string out;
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
  w.string(dovek_tools::search_api::kLengths[static_cast<size_t>(v)]);
}
void dovek_formats::Codec<dovek_tools::search_api::ResponseLength>::read(In in,
                                                                         dovek_tools::search_api::ResponseLength& out) {
  out = static_cast<dovek_tools::search_api::ResponseLength>(
      dovek_tools::search_api::read_name(in, dovek_tools::search_api::kLengths));
}
void dovek_formats::Codec<dovek_tools::search_api::FinanceKind>::write(Writer& w,
                                                                       const dovek_tools::search_api::FinanceKind& v) {
  w.string(dovek_tools::search_api::kFinanceKinds[static_cast<size_t>(v)]);
}
void dovek_formats::Codec<dovek_tools::search_api::FinanceKind>::read(In in,
                                                                      dovek_tools::search_api::FinanceKind& out) {
  out = static_cast<dovek_tools::search_api::FinanceKind>(
      dovek_tools::search_api::read_name(in, dovek_tools::search_api::kFinanceKinds));
}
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
