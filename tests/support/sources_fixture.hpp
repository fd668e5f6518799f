#pragma once
// A data folder, a stub for the services, the pauses recorded instead of slept, and every
// line of output captured.
#include "support/capture.hpp"
#include "support/fixtures.hpp"
#include "support/http_stub.hpp"
#include "veltora/config.hpp"
#include "veltora/models.hpp"
#include "veltora/sources/sources.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltora::testing {

class SourcesTest : public HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    out_ = std::make_unique<OutputCapture>();
    pauses_.clear();
    sources::set_sleep([this](double s) { pauses_.push_back(s); });
    stub_ = std::make_unique<test::HttpStub>();
  }

  void TearDown() override {
    stub_.reset();
    sources::set_sleep(nullptr);
    out_->stop();
    for (const auto& secret : secrets_) {
      const std::string all = out_->everything(errors_);
      EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in:\n" << all;
    }
    HomeTest::TearDown();
  }

  // Every offer of the stream; the error that ended it, if any, goes to `error`.
  template <typename Stream>
  std::vector<models::Offer> drain(Stream&& stream, std::optional<std::string>* error = nullptr) {
    std::vector<models::Offer> offers;
    try {
      while (auto o = stream.next()) offers.push_back(std::move(*o));
    } catch (const std::exception& e) {
      errors_.emplace_back(e.what());
      if (!error) throw;
      *error = e.what();
    }
    return offers;
  }

  // Runs f, expects an error of type E and gives its message.
  template <typename E, typename F>
  std::string error_of(F&& f) {
    try {
      f();
    } catch (const E& e) {
      errors_.emplace_back(e.what());
      return e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "other error: " << e.what();
      return {};
    }
    ADD_FAILURE() << "no error";
    return {};
  }

  std::unique_ptr<OutputCapture> out_;
  std::unique_ptr<test::HttpStub> stub_;
  std::vector<double> pauses_;
  std::vector<std::string> errors_;
  // Texts that must appear in no output and no error.
  std::vector<std::string> secrets_;
};

}  // namespace veltora::testing
