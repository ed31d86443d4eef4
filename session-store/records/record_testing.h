#pragma once

// Test helpers: reading record data the way a transcript line hands it over (buffered), and
// from file text.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "formats/json_doc.h"
#include "formats/record.h"

namespace dovek_session_store::record_testing {

// Reads `text` as the data of a transcript record.
template <class T>
[[nodiscard]] std::expected<T, dovek_formats::ReadError> read_data(std::string_view text) {
  dovek_formats::json::Doc doc = dovek_formats::json::Doc::parse(text);
  return dovek_formats::from_doc<T>(doc, dovek_formats::Mode::Buffered);
}

// "ok", or the error with its position when it has one.
template <class T>
std::string data_error(std::string_view text) {
  auto r = read_data<T>(text);
  return r ? "ok" : r.error().to_string();
}
template <class T>
std::string text_error(std::string_view text) {
  auto r = dovek_formats::from_json<T>(text);
  return r ? "ok" : r.error().to_string();
}

// Reading the text and writing the value gives the same bytes.
template <class T>
void expect_data_round_trip(std::string_view text) {
  auto r = read_data<T>(text);
  ASSERT_TRUE(r.has_value()) << text << ": " << r.error().to_string();
  EXPECT_EQ(dovek_formats::to_json(*r), text);
}

struct ErrorCase {
  std::string input;
  std::string message;
};

}  // namespace dovek_session_store::record_testing
