#pragma once

// A fresh Ed25519 key pair for tests of what checks signatures: the tests sign with the private
// half and hand the public half to the verifier, so no key of the build is involved.

#include <memory>
#include <string>
#include <string_view>

namespace dovek_testing {

class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  std::string public_pem() const;
  // 64 raw signature bytes over `message`.
  std::string sign(std::string_view message) const;
  // The detached signature the program expects for a file with these contents.
  std::string sign_file(std::string_view context, std::string_view contents) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dovek_testing
