#pragma once

// Billing refusals of the gateway (status 402) and their sentences.

#include <cstdint>
#include <optional>
#include <string_view>

namespace dovek_core::error::billing {

enum class BillingDenial : uint8_t {
  PaidPlanRequired,
  InsufficientBalance,
  AccountNotActive,
  DebtOutstanding,
  ExposureLimitReached,
  Unspecified,
};

// The account's billing settings page.
inline constexpr std::string_view kBillingPageUrl = "https://velmora.ai/settings/billing";

// Every 402 gives a denial; any other status none.
std::optional<BillingDenial> from_api_error(uint16_t status, std::string_view body);

std::string_view sentence(BillingDenial denial);

}  // namespace dovek_core::error::billing
