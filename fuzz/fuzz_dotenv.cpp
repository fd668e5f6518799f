// The data folder's .env reader. Whatever a line holds (open quotes, escapes, stray bytes,
// CR line ends), it never takes the lines after it: a variable written on the last line is
// always read back as written.
#include "engine.hpp"
#include "veltora/config.hpp"

namespace config = veltora::config;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  veltora::fuzz::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = veltora::fuzz::scratch() / ".env";
  std::string content(veltora::fuzz::as_text(data, size));
  content += "\nVELTORA_FUZZ_LAST=\"fin de fichier\"\n";
  veltora::fuzz::write_plain(file, content);

  config::clear_dotenv();
  config::load_dotenv(file);
  FUZZ_CHECK(config::getenv("VELTORA_FUZZ_LAST") == std::optional<std::string>("fin de fichier"));
  config::clear_dotenv();
  return 0;
}
