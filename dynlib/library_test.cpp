/*
 * Checks the loader against real libraries, a library that does not exist and symbols that do not
 * exist. The library tables are opened through their public functions, so a symbol missing from an
 * installed library shows up here by name. The remaining tests drive Loader and required()
 * directly and pin the wording of their errors.
 */
#include "dynlib/library.h"

#include <gtest/gtest.h>

#include "dynlib/archive.h"
#include "dynlib/cmark.h"
#include "dynlib/crypto.h"
#include "dynlib/gumbo.h"
#include "dynlib/icu.h"
#include "dynlib/onig.h"
#include "dynlib/poppler.h"
#include "dynlib/stb_image.h"
#include "dynlib/webp.h"

namespace dovek_dynlib {
namespace {

// The loading error, or empty when the library opened with every symbol bound.
template <class T>
std::string failure(const std::expected<T, Error>& loaded) {
  return loaded ? std::string() : loaded.error().message;
}

// An empty string stands for success, so a mismatch prints the loader's message beside the
// library's name.
TEST(Dynlib, EveryLibraryOpensWithAllItsSymbols) {
  const std::pair<const char*, std::string> cases[] = {
      {"archive", failure(archive())},
      {"cmark", failure(cmark())},
      {"gumbo", failure(gumbo())},
      {"stb_image", failure(stb_image())},
      {"webp", failure(webp())},
      {"poppler", failure(poppler_cpp())},
      {"icu", failure(icu_library())},
      {"crypto", failure(crypto_library())},
      {"cmark_extensions", failure(cmark_extensions())},
      {"onig", failure(onig())},
  };
  for (const auto& [name, error] : cases) EXPECT_EQ(error, "") << name;
}

// Compares the values inside the two results, not the results' own addresses.
TEST(Dynlib, OpeningTwiceGivesTheSameTable) { EXPECT_EQ(*archive(), *archive()); }

TEST(Dynlib, MissingLibraryIsAClearError) {
  Loader lib("libvelmora-absent.so.0");
  int (*fn)() = nullptr;
  lib.bind(fn, "anything");
  EXPECT_EQ(fn, nullptr);
  auto r = lib.result();
  ASSERT_FALSE(r);
  // The text between the parentheses comes from the dynamic linker, so only the fixed start and
  // end are compared.
  EXPECT_TRUE(r.error().message.starts_with("The shared library libvelmora-absent.so.0 could not be loaded ("))
      << r.error().message;
  EXPECT_TRUE(r.error().message.ends_with(")."));
}

TEST(Dynlib, MissingSymbolIsAClearErrorAndTheFirstOneWins) {
  Loader lib("libc.so.6");
  int (*fn)() = nullptr;
  lib.bind(fn, "velmora_absent_symbol");
  lib.bind(fn, "velmora_other_absent_symbol");
  size_t (*len)(const char*) = nullptr;
  // A symbol that exists still binds after earlier failures, and binding it does not clear the
  // stored error.
  lib.bind(len, "strlen");
  ASSERT_NE(len, nullptr);
  EXPECT_EQ(len("abc"), 3u);
  auto r = lib.result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "The shared library libc.so.6 has no symbol velmora_absent_symbol.");
}

TEST(Dynlib, RequiredLibraryThatFailsEndsTheProgramWithTheLoadersStatus) {
  const int present = 7;
  EXPECT_EQ(required(std::expected<const int*, Error>(&present)), &present);
  std::expected<const int*, Error> absent = std::unexpected(Error{"The shared library libx.so.1 could not be loaded."});
  // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test run.
  EXPECT_EXIT(required(absent), ::testing::ExitedWithCode(127),
              "^error: The shared library libx\\.so\\.1 could not be loaded\\.\n$");
}

}  // namespace
}  // namespace dovek_dynlib
