#pragma once

// A state root with one saved session for the read-service tests, on a fixture that gives each
// test its own state root (`Base`, e.g. a temporary home).

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "session-store/read.h"
#include "session-store/writer.h"

namespace dovek_session_store::read_testing {

template <class Base>
class SavedSessionTest : public Base {
 protected:
  void SetUp() override {
    writer.emplace(writer::SessionWriter::create_for_model_target(paths(), "prov", "model", "/work").value());
    ASSERT_TRUE(writer->bind_account("acct"));
    writer->begin_turn("t1", 1);
  }
  dovek_config::paths::Paths paths() { return dovek_config::paths::Paths::from_root(this->state_root()).value(); }
  const std::filesystem::path& path() { return writer->path(); }
  const std::string& id() { return writer->session_id(); }
  void append_raw(std::string_view bytes) { std::ofstream(path(), std::ios::binary | std::ios::app) << bytes; }
  template <class T>
  static std::string message(const std::expected<T, read::ReadError>& r) {
    return r ? std::string("ok") : r.error().message();
  }

  std::optional<writer::SessionWriter> writer;
};

}  // namespace dovek_session_store::read_testing
