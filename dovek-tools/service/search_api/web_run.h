#pragma once

// The web_run tool: its definition, and a call that checks its arguments in full before it asks
// the search service.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "async/fwd.h"
#include "dovek-tools/service/search_api/commands.h"
#include "execution-contracts/cancel.h"
#include "mirel-core/completion/request.h"
#include "mirel-core/tool.h"

namespace dovek_tools::search_api {

// One search request: the tool's context text, the checked operations and the output budget.
struct SearchRequest {
  std::string context;
  WebCommands commands;
  uint32_t max_output = 8000;
};

struct SearchResult {
  std::string output;
  bool is_error = false;
};

// The remote search call; its client is the search service's transport.
class SearchService {
 public:
  virtual ~SearchService() = default;
  [[nodiscard]] virtual dovek_async::Async<std::expected<SearchResult, WebToolError>> run_web_search(
      SearchRequest request, dovek_execution_contracts::cancel::CancelToken cancel) const = 0;
};

class SearchCredentialProvider;

// The session's search backend: configured with a service, or unavailable for a reason.
class SearchBackend {
 public:
  // The search service over gRPC at `endpoint` (trailing slashes dropped).
  static std::shared_ptr<SearchBackend> ready(std::string_view endpoint,
                                              std::shared_ptr<const SearchCredentialProvider> credentials);
  static std::shared_ptr<SearchBackend> configured(std::shared_ptr<const SearchService> service) {
    return std::make_shared<SearchBackend>(std::move(service));
  }
  static std::shared_ptr<SearchBackend> unavailable(std::string reason) {
    return std::make_shared<SearchBackend>(std::move(reason));
  }
  explicit SearchBackend(std::shared_ptr<const SearchService> service) : state_(std::move(service)) {}
  explicit SearchBackend(std::string reason) : state_(std::move(reason)) {}

  const SearchService* service() const {
    auto* s = std::get_if<std::shared_ptr<const SearchService>>(&state_);
    return s ? s->get() : nullptr;
  }
  const std::string* unavailable_reason() const { return std::get_if<std::string>(&state_); }

 private:
  std::variant<std::shared_ptr<const SearchService>, std::string> state_;
};

class WebRunTool final : public mirel_core::tool::ToolDyn {
 public:
  WebRunTool(std::string context, std::shared_ptr<const SearchBackend> backend,
             dovek_execution_contracts::cancel::CancelToken cancel)
      : context_(std::move(context)), backend_(std::move(backend)), cancel_(std::move(cancel)) {}

  static std::string_view description();
  static mirel_core::completion::request::ToolDefinition definition();

  std::string name() const override { return std::string(kName); }
  dovek_async::Async<mirel_core::completion::request::ToolDefinition> definition(std::string prompt) const override;
  // The result is {"is_error":…,"output":…}; a refusal of the service is still a result.
  [[nodiscard]] dovek_async::Async<mirel_core::tool::CallResult> call(std::string args) const override;

 private:
  std::string context_;
  std::shared_ptr<const SearchBackend> backend_;
  dovek_execution_contracts::cancel::CancelToken cancel_;
};

}  // namespace dovek_tools::search_api
