/*
 * Checks the texts an engine error can produce: its cause, debugging form, display text and
 * sentence for people, along with the log events written on the way. Most tests walk a table of
 * errors and expected strings, so a new variant or wording usually needs one more row. Expected
 * texts are compared whole, which makes any change of punctuation fail. Tests of logging hold a
 * dovek_log::Capture while the code runs and then read its events by position, so field order
 * counts too.
 */
#include "dovek-core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "dovek-core/error/billing.h"
#include "dovek-core/error/person.h"
#include "log/log.h"

namespace dovek_core::error {
namespace {

using E = DovekError;

// The leading space belongs to the expected text, since the denial's sentence and the page address
// are joined by one space.
const std::string kBilling = " " + std::string(billing::kBillingPageUrl);

// The cause of an error: a wrapper of another component's error passes on what that error wraps,
// the managed-agents error is its own variant's cause, and the engine's own variants have none.
TEST(DovekError, Source) {
  namespace mirel = mirel_core::completion::request;
  using mirel_core::http_client::Error;
  struct Case {
    DovekError error;
    std::optional<std::string> source;
  };
  // Http rows expect the transport's message without the URL. A wrapper does not guarantee a
  // cause: the completion error passes one on for HttpError and JsonError, but its ProviderError
  // row expects none.
  const Case cases[] = {
      {E::Http{{dovek_http::ErrorKind::Connect, "http://127.0.0.1:1/v1/models",
                "Failed to connect to 127.0.0.1 port 1: Connection refused"}},
       "Failed to connect to 127.0.0.1 port 1: Connection refused"},
      {E::Http{{dovek_http::ErrorKind::Timeout, "http://a/v1/models", "Operation timed out"}}, "Operation timed out"},
      {E::Agents{"InvalidResult", "invalid result: expected value at line 1 column 1"},
       "invalid result: expected value at line 1 column 1"},
      {E::Mirel{mirel::CompletionError{mirel::CompletionError::HttpError{Error{Error::StreamEnded{}}}}},
       "Stream ended"},
      {E::Mirel{mirel::CompletionError{mirel::CompletionError::JsonError{"expected value at line 1 column 1"}}},
       "expected value at line 1 column 1"},
      {E::Mirel{mirel::CompletionError{mirel::CompletionError::ProviderError{"overloaded"}}}, std::nullopt},
      {E::Io{dovek_fs::io::IoError::from_errno(ENOENT)}, std::nullopt},
      {E::Json{"expected value", std::pair<uint64_t, uint64_t>{1, 1}}, std::nullopt},
      {E::Storage{dovek_session_store::format::StorageError::not_found("session")}, std::nullopt},
      {E::Configuration{dovek_config::ConfigError::message("bad")}, std::nullopt},
      {E::ContextBudget{10, 5}, std::nullopt},
      {E::CompactionDidNotReduce{}, std::nullopt},
      {E::EmptyCompactionSummary{}, std::nullopt},
      {E::ToolNotFound{"x"}, std::nullopt},
      {E::ToolArgsInvalid{"x", "y"}, std::nullopt},
      {E::ToolExecFailed{"x", "y"}, std::nullopt},
      {E::ToolTimeout{"x", 3}, std::nullopt},
      {E::ToolDenied{"x"}, std::nullopt},
      {E::Api{500, "boom"}, std::nullopt},
      {E::StreamInterrupted{"eof"}, std::nullopt},
  };
  // The optionals are compared, so a missing cause differs from an empty one. The display text
  // names the failing row, as the loop prints no index.
  for (const auto& c : cases) EXPECT_EQ(c.error.source(), c.source) << c.error.to_string();
}

// The debugging form: the variant's name, then its unnamed data in parentheses or its named data
// in braces; a variant without data is its bare name.
TEST(DovekError, DebugForm) {
  struct Case {
    DovekError error;
    std::string debug;
  };
  // Strings appear quoted and escaped: a line break in "no\npe" must come out as a backslash and
  // an n. An optional shows as Some(...) or None. Agents prints its kind and drops its message,
  // while Json folds text and position into one string.
  const Case cases[] = {
      {E::ModelStream{ModelStreamFailure::Idle}, "ModelStream(Idle)"},
      {E::ModelStream{ModelStreamFailure::InputLimit}, "ModelStream(InputLimit)"},
      {E::ModelStream{ModelStreamFailure::Provider}, "ModelStream(Provider)"},
      {E::Agents{"ResultTooLarge", "config error: Cloud result exceeds size limit"}, "Agents(ResultTooLarge)"},
      {E::ContextCapacityUnavailable{"velmora/m"}, "ContextCapacityUnavailable { model: \"velmora/m\" }"},
      {E::InvalidContextCapacity{10, 9}, "InvalidContextCapacity { window: 10, output: 9 }"},
      {E::DocumentContextUnavailable{}, "DocumentContextUnavailable"},
      {E::CompactionDidNotReduce{}, "CompactionDidNotReduce"},
      {E::ContextBudget{10, 5}, "ContextBudget { estimated: 10, limit: 5 }"},
      {E::EmptyCompactionSummary{}, "EmptyCompactionSummary"},
      {E::NotAuthenticated{}, "NotAuthenticated"},
      {E::AttachmentRequestTooLarge{}, "AttachmentRequestTooLarge"},
      {E::ChatRequestTooLarge{}, "ChatRequestTooLarge"},
      {E::InputPreparation{"no \"file\""}, "InputPreparation(\"no \\\"file\\\"\")"},
      {E::TokenExpired{}, "TokenExpired"},
      {E::ApiUrlRedirect{"https://a.b"}, "ApiUrlRedirect { suggested_api_url: Some(\"https://a.b\") }"},
      {E::ApiUrlRedirect{}, "ApiUrlRedirect { suggested_api_url: None }"},
      {E::Api{403, "no\npe"}, "Api { status: 403, message: \"no\\npe\" }"},
      {E::InvalidGeneratedTitle{}, "InvalidGeneratedTitle"},
      {E::StreamInterrupted{"eof"}, "StreamInterrupted { message: \"eof\" }"},
      {E::StreamIdleTimeout{90}, "StreamIdleTimeout { secs: 90 }"},
      {E::Config{"bad"}, "Config(\"bad\")"},
      {E::ToolNotFound{"x"}, "ToolNotFound { name: \"x\" }"},
      {E::ToolArgsInvalid{"x", "y"}, "ToolArgsInvalid { name: \"x\", reason: \"y\" }"},
      {E::ToolExecFailed{"x", "y"}, "ToolExecFailed { name: \"x\", reason: \"y\" }"},
      {E::ToolTimeout{"x", 3}, "ToolTimeout { name: \"x\", secs: 3 }"},
      {E::ToolDenied{"x"}, "ToolDenied { name: \"x\" }"},
      {E::Json{"expected value", std::pair<uint64_t, uint64_t>{1, 2}}, "Json(\"expected value at line 1 column 2\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.debug(), c.debug);
}

// These are the to_string texts, which may differ from person_sentence: TokenExpired reads "token
// expired" with a command here, and "Authentication expired." there.
TEST(DovekError, DisplayTexts) {
  struct Case {
    DovekError error;
    std::string text;
  };
  const Case cases[] = {
      {E::ContextCapacityUnavailable{"gpt-x"},
       "No context capacity reported for gpt-x. Set model_context_windows.\"gpt-x\" in config.toml to the provider's "
       "configured context capacity."},
      {E::InvalidContextCapacity{1000, 2000},
       "The context capacity (1000 tokens) cannot accommodate the response reservation (2000 tokens) and estimation "
       "headroom. Check the configured capacity or select a larger context model."},
      {E::ContextBudget{10, 5},
       "Estimated request context (10 tokens) exceeds the safe budget (5 tokens). Use /compact, reduce input, or "
       "select a larger context model."},
      {E::EmptyCompactionSummary{}, "Compaction returned an empty summary; conversation history was preserved"},
      {E::NotAuthenticated{}, "not logged in \u2014 run `velmora login`"},
      {E::InputPreparation{"no file"}, "could not prepare input: no file"},
      {E::TokenExpired{}, "token expired \u2014 run `velmora login`"},
      {E::ApiUrlRedirect{"https://a.b"}, "configured api_url redirects - run `velmora config set api_url https://a.b`"},
      {E::ApiUrlRedirect{}, "configured api_url redirects - set api_url to the final API origin"},
      {E::Api{403, "nope"}, "api error (403): nope"},
      {E::InvalidGeneratedTitle{}, "invalid generated session title"},
      {E::StreamInterrupted{"eof"}, "api stream interrupted: eof"},
      {E::StreamIdleTimeout{90}, "api stream stopped producing model events for 90s"},
      {E::Config{"bad"}, "config error: bad"},
      {E::ToolNotFound{"x"}, "tool not found: x"},
      {E::ToolArgsInvalid{"x", "why"}, "tool args invalid for `x`: why"},
      {E::ToolExecFailed{"x", "why"}, "tool `x` execution failed: why"},
      {E::ToolTimeout{"x", 3}, "tool `x` timed out after 3s"},
      {E::ToolDenied{"x"}, "tool `x` denied by approval"},
      {E::Json{"expected value", std::pair<uint64_t, uint64_t>{1, 2}}, "expected value at line 1 column 2"},
      {E::Json{"expected value", std::nullopt}, "expected value"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

// The denial is read from the error's message, but only under the code "payment_required"; with
// code "x" even the known reason "debt_outstanding" gives Unspecified.
TEST(BillingDenial, FromApiError) {
  // The reason is spliced in unescaped, so it must hold no quotes or backslashes.
  auto body = [](std::string reason) {
    return R"({"error":{"type":"billing_error","code":"payment_required","message":")" + reason + R"("}})";
  };
  EXPECT_EQ(billing::from_api_error(402, body("insufficient_balance")), billing::BillingDenial::InsufficientBalance);
  EXPECT_EQ(billing::from_api_error(402, body("debt_outstanding")), billing::BillingDenial::DebtOutstanding);
  EXPECT_EQ(billing::from_api_error(402, body("other")), billing::BillingDenial::Unspecified);
  // An unreadable body does not cancel the denial; on a 402 it falls back to Unspecified.
  EXPECT_EQ(billing::from_api_error(402, "not json"), billing::BillingDenial::Unspecified);
  EXPECT_EQ(
      billing::from_api_error(402, R"({"error":{"type":"billing_error","code":"x","message":"debt_outstanding"}})"),
      billing::BillingDenial::Unspecified);
  // A body that names a known reason counts for nothing under another status.
  EXPECT_EQ(billing::from_api_error(403, body("insufficient_balance")), std::nullopt);

  DovekError e = E::Api{402, body("insufficient_balance")};
  // For a 402 the display text drops its usual "api error (402): ..." form for the billing
  // sentence, so both forms must agree.
  EXPECT_EQ(e.to_string(), "Not enough credits to continue. Add credits in Billing." + kBilling);
  EXPECT_EQ(person::person_sentence(e), e.to_string());
  EXPECT_EQ(DovekError(E::Api{402, "<html>"}).to_string(),
            "Billing requires attention. Check your subscription and credits." + kBilling);
}

// One event after two calls shows that the 500 wrote nothing.
TEST(DovekError, ApiConstructorLogsBillingOnlyFor402) {
  // Must be alive before the calls below, or their events would not be collected.
  dovek_log::Capture capture;
  auto e = DovekError::api(402, "raw body");
  (void)DovekError::api(500, "other");  // only its logging is under test
  auto events = capture.events();
  // ASSERT stops the test here; indexing an empty list below would be undefined behaviour.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "dovek_core::billing_diagnostics");
  EXPECT_EQ(events[0].message, "billing admission denied");
  EXPECT_EQ(events[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"status", "402"}, {"raw_message", "raw body"}}));
  EXPECT_TRUE(e.is<E::Api>());
}

// Rows cover the status branches of api_sentence and, through 400 and 422, the separate rules of
// sanitize_provider_message.
TEST(PersonSentence, ApiStatuses) {
  struct Case {
    uint16_t status;
    std::string body;
    std::string sentence;
  };
  const std::string fixed = "API request rejected: The request could not be sent as formed.";
  // The rows expecting `fixed` each break one rule: a link, a request id, a marker in mixed case,
  // a brace, a leading bracket, blank text, a number as message, and no JSON at all. The length
  // limit is tested from both sides: 300 letters are cut to 217 and dots, while exactly 220 stay
  // whole. The 403 row proves that its body is not shown.
  const Case cases[] = {
      {400, "image exceeds 5 MB, not json", "The attached image is too large for this model."},
      {422, "{\"error\":{\"message\":\"  Too   many\\n words \"}}", "API request rejected: Too many words"},
      {400, R"({"message":"Top-level message"})", "API request rejected: Top-level message"},
      {422, R"({"error":{"message":"see https://x.y"}})", fixed},
      {422, R"({"error":{"message":"request id abc"}})", fixed},
      {422, R"({"error":{"message":"TraceBack here"}})", fixed},
      {422, R"({"error":{"message":"a } b"}})", fixed},
      {422, R"({"error":{"message":"[list"}})", fixed},
      {422, R"({"error":{"message":"   "}})", fixed},
      {422, R"({"error":{"message":5}})", fixed},
      {400, "not json", fixed},
      {422, std::string(R"({"error":{"message":")") + std::string(300, 'a') + "\"}}",
       "API request rejected: " + std::string(217, 'a') + "..."},
      {422, std::string(R"({"error":{"message":")") + std::string(220, 'a') + "\"}}",
       "API request rejected: " + std::string(220, 'a')},
      {401, "", "Authentication expired. Run velmora login."},
      {429, "", "Rate limit reached. Try again later."},
      {503, "", "API service error (503). Try again shortly."},
      {403, "secret internals", "API request failed (403). Try again."},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so the count of one below covers that row alone.
    dovek_log::Capture capture;
    EXPECT_EQ(person::person_sentence(E::Api{c.status, c.body}), c.sentence) << c.body;
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "rendering sanitized API error inline");
    // Positions follow the order in person_sentence: status, raw_message, display_message. The log
    // must keep the body unchanged even when the sentence hides it.
    EXPECT_EQ(events[0].fields[1], (std::pair<std::string, std::string>{"raw_message", c.body}));
    EXPECT_EQ(events[0].fields[2], (std::pair<std::string, std::string>{"display_message", c.sentence}));
  }
}

TEST(PersonSentence, OtherVariants) {
  struct Case {
    DovekError error;
    std::optional<std::string> sentence;
  };
  // The ModelStream and ChatRequestTooLarge rows pin to_string wording, which person_sentence
  // passes through. Payloads such as "raw" must not show up in the sentence. The last three rows
  // expect nothing, leaving the wording to the caller.
  const Case cases[] = {
      {E::ModelStream{ModelStreamFailure::Idle},
       "The model stopped sending progress. Completed work was preserved; send a new instruction to continue."},
      {E::ContextCapacityUnavailable{"m"},
       "This model has no reported context capacity. Set its provider/model entry in model_context_windows in "
       "config.toml, or select a model with context metadata."},
      {E::ChatRequestTooLarge{},
       "The request, including history and tools, exceeds the 96 MiB JSON limit. Start a new session or reduce the "
       "input."},
      {E::InputPreparation{"x"}, "Could not prepare your message. It remains queued; press Enter to retry."},
      {E::TokenExpired{}, "Authentication expired. Run velmora login."},
      {E::ApiUrlRedirect{}, "API URL redirects. Update api_url to the final API URL."},
      {E::StreamInterrupted{"raw"}, "API stream interrupted. Please retry."},
      {E::StreamIdleTimeout{90}, "API stream stopped responding. Please retry."},
      {E::Http{{dovek_http::ErrorKind::Timeout, "u", "t"}}, "API request failed. Check your connection and retry."},
      {E::NotAuthenticated{}, std::nullopt},
      {E::ToolDenied{"x"}, std::nullopt},
      {E::InvalidGeneratedTitle{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(person::person_sentence(c.error), c.sentence) << c.error.to_string();
}

TEST(PersonSentence, RedirectWithoutSuggestionLogsUnknown) {
  dovek_log::Capture capture;
  // The sentence is dropped because the table above already checks it; what matters here is that a
  // missing suggestion is still logged, under a placeholder.
  person::person_sentence(E::ApiUrlRedirect{});
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fields[0], (std::pair<std::string, std::string>{"suggested_api_url", "<unknown>"}));
}

}  // namespace
}  // namespace dovek_core::error
