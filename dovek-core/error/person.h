#pragma once

// Short sentences for people about engine errors. Raw provider texts stay in the log.

#include <optional>
#include <string>

#include "dovek-core/error.h"

namespace dovek_core::error::person {

// Nothing for errors a person cannot act on; the caller then uses its own fallback.
std::optional<std::string> person_sentence(const DovekError& error);

// A provider message fit to show, or nothing (see the sanitizing rules in person.cpp).
std::optional<std::string> sanitize_provider_message(std::string_view body);

}  // namespace dovek_core::error::person

namespace dovek_core::error {
using person::person_sentence;
}  // namespace dovek_core::error
