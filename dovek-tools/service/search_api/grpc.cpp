#include "dovek-tools/service/search_api/grpc.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "async/awaitable.h"
#include "async/published.h"
#include "async/race.h"
#include "async/readiness.h"
#include "async/reply.h"
#include "async/thread.h"
#include "dovek-tools/service/storage.h"
#include "formats/protobuf_fields.h"
#include "formats/url.h"
#include "http/grpc_call.h"
#include "http/grpc_status.h"

namespace dovek_tools::search_api::grpc::wire {

struct Query {
  std::string q;
  std::optional<uint32_t> recency;
  std::vector<std::string> domains;
};
struct Literature {
  std::string q;
  std::vector<std::string> domains;
};
struct Commands {
  std::vector<Query> search_query;
  std::vector<Query> news_query;
  std::vector<Literature> literature_search_query;
  std::vector<search_api::Open> open;
  std::vector<search_api::Click> click;
  std::vector<search_api::Find> find;
  uint32_t response_length = 0;
  std::vector<search_api::FinanceCommand> finance;
  std::vector<search_api::Places> places_query;
  std::vector<search_api::Shopping> shopping_query;
  std::vector<Query> image_query;
  std::vector<search_api::Time> time;
};
struct RunWebRequest {
  std::string session_id;
  std::optional<Commands> commands;
  uint32_t budget = 0;
};
struct RunWebResponse {
  std::string output;
  bool is_error = false;
};

}  // namespace dovek_tools::search_api::grpc::wire

namespace wire = dovek_tools::search_api::grpc::wire;
namespace sa = dovek_tools::search_api;

DOVEK_DECLARE_MESSAGE(wire::Query);
DOVEK_DECLARE_MESSAGE(wire::Literature);
DOVEK_DECLARE_MESSAGE(wire::Commands);
DOVEK_DECLARE_MESSAGE(wire::RunWebRequest);
DOVEK_DECLARE_MESSAGE(wire::RunWebResponse);
DOVEK_DECLARE_MESSAGE(sa::Open);
DOVEK_DECLARE_MESSAGE(sa::Click);
DOVEK_DECLARE_MESSAGE(sa::Find);
DOVEK_DECLARE_MESSAGE(sa::FinanceCommand);
DOVEK_DECLARE_MESSAGE(sa::Places);
DOVEK_DECLARE_MESSAGE(sa::Shopping);
DOVEK_DECLARE_MESSAGE(sa::Time);

DOVEK_DEFINE_MESSAGE(wire::Query, "Query", field<&wire::Query::q>(1, "q"), field<&wire::Query::recency>(2, "recency"),
                     field<&wire::Query::domains>(3, "domains"));
DOVEK_DEFINE_MESSAGE(wire::Literature, "Literature", field<&wire::Literature::q>(1, "q"),
                     field<&wire::Literature::domains>(2, "domains"));
DOVEK_DEFINE_MESSAGE(sa::Open, "Open", field<&sa::Open::ref_id>(1, "ref_id"), field<&sa::Open::lineno>(2, "lineno"));
DOVEK_DEFINE_MESSAGE(sa::Click, "Click", field<&sa::Click::ref_id>(1, "ref_id"), field<&sa::Click::id>(2, "id"));
DOVEK_DEFINE_MESSAGE(sa::Find, "Find", field<&sa::Find::ref_id>(1, "ref_id"), field<&sa::Find::pattern>(2, "pattern"));
DOVEK_DEFINE_MESSAGE(sa::FinanceCommand, "Finance", field<&sa::FinanceCommand::ticker>(1, "ticker"),
                     field<&sa::FinanceCommand::type>(2, "type"), field<&sa::FinanceCommand::market>(3, "market"));
DOVEK_DEFINE_MESSAGE(sa::Places, "Places", field<&sa::Places::q>(1, "q"));
DOVEK_DEFINE_MESSAGE(sa::Shopping, "Shopping", field<&sa::Shopping::q>(1, "q"),
                     field<&sa::Shopping::max_price>(2, "max_price"), field<&sa::Shopping::condition>(3, "condition"),
                     field<&sa::Shopping::locale>(4, "locale"));
DOVEK_DEFINE_MESSAGE(sa::Time, "Time", field<&sa::Time::utc_offset>(1, "utc_offset"));
DOVEK_DEFINE_MESSAGE(wire::Commands, "WebCommands", field<&wire::Commands::search_query>(1, "search_query"),
                     field<&wire::Commands::news_query>(2, "news_query"),
                     field<&wire::Commands::literature_search_query>(3, "literature_search_query"),
                     field<&wire::Commands::open>(4, "open"), field<&wire::Commands::click>(5, "click"),
                     field<&wire::Commands::find>(6, "find"),
                     field<&wire::Commands::response_length>(7, "response_length"),
                     field<&wire::Commands::finance>(8, "finance"),
                     field<&wire::Commands::places_query>(9, "places_query"),
                     field<&wire::Commands::shopping_query>(10, "shopping_query"),
                     field<&wire::Commands::image_query>(11, "image_query"), field<&wire::Commands::time>(12, "time"));
DOVEK_DEFINE_MESSAGE(wire::RunWebRequest, "RunWebRequest", field<&wire::RunWebRequest::session_id>(1, "session_id"),
                     field<&wire::RunWebRequest::commands>(2, "commands"),
                     field<&wire::RunWebRequest::budget>(3, "budget"));
DOVEK_DEFINE_MESSAGE(wire::RunWebResponse, "RunWebResponse", field<&wire::RunWebResponse::output>(1, "output"),
                     field<&wire::RunWebResponse::is_error>(2, "is_error"));

namespace dovek_tools::search_api::grpc {

namespace {

using dovek_execution_contracts::cancel::CancelToken;

constexpr auto kDeadline = std::chrono::seconds(45);
constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr uint32_t kInvalidArgument = 3, kUnimplemented = 12;

wire::Query to_wire(const Query& q) { return {q.q, q.recency, q.domains.value_or(std::vector<std::string>{})}; }
wire::Literature to_wire(const Literature& q) { return {q.q, q.domains.value_or(std::vector<std::string>{})}; }
template <class T>
auto queries(const std::vector<T>& list) {
  std::vector<decltype(to_wire(list.front()))> out;
  for (const auto& q : list) out.push_back(to_wire(q));
  return out;
}

// The backend's channel: where requests go and the client settings they are sent with.
struct Channel {
  std::string url;  // of the RunWeb method
  dovek_http::Client client;
};

[[nodiscard]] std::expected<Channel, WebToolError> make_channel(const std::string& endpoint) {
  dovek_http::ClientOptions options;
  options.timeout = kDeadline;
  options.connect_timeout = kConnectTimeout;
  if (endpoint.starts_with("unix:")) {
    std::string_view path = std::string_view(endpoint).substr(5);
    if (path.starts_with("//")) path.remove_prefix(2);
    options.unix_socket = std::string(path);
    options.http2_prior_knowledge = true;
    return Channel{"http://localhost" + std::string(kRunWebPath), dovek_http::Client(std::move(options))};
  }
  auto url = dovek_formats::Url::parse(endpoint);
  if (!url || !url->host() || url->host()->empty()) return std::unexpected(WebToolError::invalid_endpoint());
  bool tls = url->scheme() == "https";
  // The bearer token travels only where nobody on the way can read it: under TLS, over a local
  // socket, or in plain HTTP to this machine's loopback address.
  if (!tls && !(url->scheme() == "http" && storage::is_loopback_host(*url->host())))
    return std::unexpected(WebToolError::invalid_endpoint());
  options.http2_prior_knowledge = !tls;
  std::string authority = *url->host();
  if (url->port()) authority += ":" + std::to_string(*url->port());
  return Channel{(tls ? "https://" : "http://") + authority + std::string(kRunWebPath),
                 dovek_http::Client(std::move(options))};
}

bool header_safe(std::string_view token) {
  for (unsigned char c : token)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

[[nodiscard]] std::expected<SearchResult, WebToolError> failed(uint32_t code) {
  if (code == kUnimplemented)
    return std::unexpected(WebToolError::unavailable(
        "the configured server does not support web_run; update Search API before using this client"));
  if (code == kInvalidArgument)
    return std::unexpected(
        WebToolError::invalid("Search API rejected the request; check query/domain formats and documented limits"));
  return std::unexpected(WebToolError::grpc(std::string(dovek_http::grpc_status::code_name(code))));
}

// One exchange, blocking.
[[nodiscard]] std::expected<SearchResult, WebToolError> exchange(const Channel& channel, const std::string& token,
                                                                 std::string message, std::stop_token stop) {
  dovek_http::grpc_call::Call call{channel.url,
                                   {{"grpc-timeout", "45S"}, {"authorization", "Bearer " + token, true}},
                                   std::move(message),
                                   kMaxReplyMessage};
  auto reply = dovek_http::grpc_call::unary(channel.client, call, stop);
  if (!reply) {
    switch (reply.error().kind) {
      case dovek_http::grpc_call::Failure::Kind::Cancelled:
        return std::unexpected(WebToolError::cancelled());
      case dovek_http::grpc_call::Failure::Kind::MissingStatus:
        return std::unexpected(WebToolError::missing_grpc_status());
      case dovek_http::grpc_call::Failure::Kind::Connect:
      case dovek_http::grpc_call::Failure::Kind::Status:
        return failed(reply.error().code);
    }
  }
  auto decoded = dovek_formats::protobuf::decode<wire::RunWebResponse>(*reply);
  if (!decoded) return failed(dovek_http::grpc_status::code::kInternal);
  if (decoded->output.empty() || decoded->output.size() > kMaxOutputBytes)
    return std::unexpected(WebToolError::invalid_response());
  return SearchResult{std::move(decoded->output), decoded->is_error};
}

// One exchange runs on a thread of the caller's runtime and sends its result back. The thread
// drops its work (channel, token, message) before it sends, so nothing of the call is held past
// its result. A caller that leaves first, cancelled or with its runtime ending, abandons the
// request (its stop source) and leaves the thread to the runtime, which joins it.
using Outcome = std::expected<SearchResult, WebToolError>;

struct Work {
  std::shared_ptr<const Channel> channel;
  std::string token;
  std::string message;
};

class GrpcSearchService final : public SearchService {
 public:
  GrpcSearchService(std::string endpoint, std::shared_ptr<const SearchCredentialProvider> credentials)
      : endpoint_(std::move(endpoint)), credentials_(std::move(credentials)) {}

  [[nodiscard]] dovek_async::Async<std::expected<SearchResult, WebToolError>> run_web_search(
      SearchRequest request, CancelToken cancel) const override {
    // The endpoint is judged before the credential is asked for: a token is never fetched for
    // an endpoint it may not be sent to.
    auto channel = this->channel();
    if (!channel) co_return std::unexpected(channel.error());
    auto token_wait = credentials_->primary_token(cancel);
    auto token = co_await std::move(token_wait);
    if (!token) {
      auto* unavailable = std::get_if<SearchCredentialError::Unavailable>(&token.error().value);
      co_return std::unexpected(
          WebToolError::credentials(unavailable ? std::optional<std::string>(unavailable->message) : std::nullopt));
    }
    if (!header_safe(*token)) co_return std::unexpected(WebToolError::invalid_endpoint());

    std::stop_source stop;
    auto link = dovek_async::reply_channel<Outcome>();
    dovek_async::ReplyReceiver<Outcome> result = std::move(link.second);
    auto reply = std::make_shared<dovek_async::ReplySender<Outcome>>(std::move(link.first));
    auto work = std::make_shared<std::optional<Work>>(
        Work{std::move(*channel), std::move(*token), encode_run_web_request(request)});
    auto ex = co_await dovek_async::current_executor();
    dovek_async::spawn_thread(ex, "search-grpc", [stop, reply = std::move(reply), work](std::stop_token ending) {
      // The runtime's end abandons the request, as the call's end does.
      std::stop_callback abandon(ending, [stop]() mutable { stop.request_stop(); });
      std::optional<Outcome> r;
      {
        Work w = std::move(**work);
        work->reset();
        r.emplace(exchange(*w.channel, w.token, std::move(w.message), stop.get_token()));
      }
      reply->send(std::move(*r));
    });
    // However the call ends, a request still in flight is abandoned.
    struct Abandon {
      std::stop_source stop;
      ~Abandon() { stop.request_stop(); }
    } abandon{stop};
    // A result already there wins over a cancellation that came with it.
    auto waiting = dovek_async::first_ready({result.readiness(), cancel.readiness()});
    co_await std::move(waiting);
    auto got = result.try_receive();
    if (!got) co_return std::unexpected(WebToolError::cancelled());
    co_return std::move(*got);
  }

 private:
  // The backend's channel: made once; of two first calls the first to store wins.
  [[nodiscard]] std::expected<std::shared_ptr<const Channel>, WebToolError> channel() const {
    if (auto kept = channel_.load(std::memory_order_acquire)) return kept;
    auto made = make_channel(endpoint_);
    if (!made) return std::unexpected(made.error());
    return dovek_async::keep_first(channel_, std::make_shared<const Channel>(std::move(*made)));
  }

  std::string endpoint_;
  std::shared_ptr<const SearchCredentialProvider> credentials_;
  mutable dovek_async::Published<Channel> channel_;
};

}  // namespace

std::string trim_endpoint(std::string_view endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  return std::string(endpoint);
}

std::string encode_run_web_request(const SearchRequest& request) {
  const WebCommands& c = request.commands;
  wire::Commands commands{.search_query = queries(c.search_query),
                          .news_query = queries(c.news_query),
                          .literature_search_query = queries(c.literature_search_query),
                          .open = c.open,
                          .click = c.click,
                          .find = c.find,
                          .response_length = c.response_length,
                          .finance = c.finance,
                          .places_query = c.places_query,
                          .shopping_query = c.shopping_query,
                          .image_query = queries(c.image_query),
                          .time = c.time};
  wire::RunWebRequest message{request.context, std::move(commands), request.max_output};
  return dovek_formats::protobuf::encode(message);
}

std::shared_ptr<const SearchService> service(std::string endpoint,
                                             std::shared_ptr<const SearchCredentialProvider> credentials) {
  return std::make_shared<GrpcSearchService>(trim_endpoint(endpoint), std::move(credentials));
}

}  // namespace dovek_tools::search_api::grpc

namespace dovek_tools::search_api {

std::shared_ptr<SearchBackend> SearchBackend::ready(std::string_view endpoint,
                                                    std::shared_ptr<const SearchCredentialProvider> credentials) {
  return configured(grpc::service(std::string(endpoint), std::move(credentials)));
}

}  // namespace dovek_tools::search_api
