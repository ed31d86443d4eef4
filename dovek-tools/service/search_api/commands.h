#pragma once

// The checked operation set of one web_run call, as the search request carries it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "dovek-tools/service/search_api/args.h"

namespace dovek_tools::search_api {

// A quote as the service takes it: the kind as 1 equity, 2 fund, 3 crypto, 4 index.
struct FinanceCommand {
  std::string ticker;
  uint32_t type = 0;
  std::optional<std::string> market;
  friend bool operator==(const FinanceCommand&, const FinanceCommand&) = default;
};

// Each list keeps the items of its argument key in their order; the response length is 1 short,
// 2 medium, 3 long.
struct WebCommands {
  std::vector<Query> search_query;
  std::vector<Query> news_query;
  std::vector<Literature> literature_search_query;
  std::vector<Open> open;
  std::vector<Click> click;
  std::vector<Find> find;
  uint32_t response_length = 1;
  std::vector<FinanceCommand> finance;
  std::vector<Places> places_query;
  std::vector<Shopping> shopping_query;
  std::vector<Query> image_query;
  std::vector<Time> time;
  friend bool operator==(const WebCommands&, const WebCommands&) = default;
};

// Checks the counts and every record of `args`; the first failure is an Invalid error.
[[nodiscard]] std::expected<WebCommands, WebToolError> commands(Args args);

}  // namespace dovek_tools::search_api
