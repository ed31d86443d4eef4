/*
 * Pins sha256_hex to the published digests of the empty input and of "abc".
 */
#include "formats/digest.h"

#include <gtest/gtest.h>

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(dovek_formats::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(dovek_formats::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
