#pragma once
// A data folder whose config.toml the test writes, with the live configuration loaded from
// it, for the tests of what rewrites the settings.
#include "support/fixtures.hpp"
#include "veltora/config.hpp"

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace veltora::testing {

class SettingsTest : public HomeTest {
 protected:
  void use_config(std::string_view text) {
    write_text(home_ / "config.toml", text);
    live_ = std::make_unique<config::LiveConfig>(config::load_config());
  }
  std::string file() { return read_text(home_ / "config.toml"); }
  // The live configuration as it stands now.
  const config::Config& cfg() {
    snapshot_ = live_->get();
    return *snapshot_;
  }

  // The message of the E that f raises; "no error", or "other error: ..." for another one.
  template <typename E, typename F>
  std::string error_of(F&& f) {
    try {
      f();
    } catch (const E& e) {
      return e.what();
    } catch (const std::exception& e) {
      return std::string("other error: ") + e.what();
    }
    return "no error";
  }

  std::unique_ptr<config::LiveConfig> live_;
  std::shared_ptr<const config::Config> snapshot_;
};

}  // namespace veltora::testing
