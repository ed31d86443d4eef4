/*
 * Turns a 402 answer into a billing denial, and the denial into a sentence for the user.
 * from_api_error() reads the JSON body strictly and falls back to Unspecified, for which
 * sentence() has a general text, so a 402 still ends in a readable message.
 */
#include "dovek-core/error/billing.h"

#include "formats/json_value.h"
#include "formats/record.h"

namespace dovek_core::error::billing {

namespace {

// Matched exactly, including case. A new reason needs a row here and a case in sentence(), or it
// gets the general text.
constexpr std::pair<std::string_view, BillingDenial> kReasons[] = {
    {"paid_plan_required", BillingDenial::PaidPlanRequired},
    {"insufficient_balance", BillingDenial::InsufficientBalance},
    {"account_not_active", BillingDenial::AccountNotActive},
    {"debt_outstanding", BillingDenial::DebtOutstanding},
    {"exposure_limit_reached", BillingDenial::ExposureLimitReached},
};

}  // namespace

// Empty only for statuses other than 402. Type billing_error, code payment_required and message
// debt_outstanding give DebtOutstanding; the same body with status 403 gives nothing.
std::optional<BillingDenial> from_api_error(uint16_t status, std::string_view body) {
  if (status != 402) return std::nullopt;
  auto value = dovek_formats::json::parse(body);
  if (!value) return BillingDenial::Unspecified;
  const auto* error = value->find("error");
  if (!error || !error->is_object()) return BillingDenial::Unspecified;
  const auto* type = error->find("type");
  const auto* code = error->find("code");
  const auto* message = error->find("message");
  // A reason counts only when type and code both match. Each field is checked for presence and for
  // being a string before its text is read.
  if (!type || !type->is_string() || type->as_string() != "billing_error") return BillingDenial::Unspecified;
  if (!code || !code->is_string() || code->as_string() != "payment_required") return BillingDenial::Unspecified;
  if (!message || !message->is_string()) return BillingDenial::Unspecified;
  for (const auto& [reason, denial] : kReasons)
    if (message->as_string() == reason) return denial;
  return BillingDenial::Unspecified;
}

// The returned views point to string literals, so they stay valid for the whole run.
std::string_view sentence(BillingDenial denial) {
  switch (denial) {
    case BillingDenial::PaidPlanRequired:
      return "An active paid subscription is required. Subscribe or renew in Billing to continue.";
    case BillingDenial::InsufficientBalance:
      return "Not enough credits to continue. Add credits in Billing.";
    case BillingDenial::AccountNotActive:
      return "Your billing account is inactive. Check Billing to restore access.";
    case BillingDenial::DebtOutstanding:
      return "Your billing account has an outstanding balance. Check Billing to continue.";
    case BillingDenial::ExposureLimitReached:
      return "Your billing account's spending limit has been reached. Check Billing to continue.";
    case BillingDenial::Unspecified:
      break;
  }
  return "Billing requires attention. Check your subscription and credits.";
}

}  // namespace dovek_core::error::billing
