// The update manifest and the semantic versions in it. Any body gives an update, none, or
// UpdateError; an update is always above the running version. A version that reads is
// written back to the same fields, and the order of versions is a total order.
#include "platform.hpp"
#include "support.hpp"
#include "updater.hpp"

namespace shell = veltora::shell;

namespace {

std::string written(const shell::Version& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (std::size_t i = 0; i < v.pre.size(); ++i) out += (i ? "." : "-") + v.pre[i];
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

bool same(const shell::Version& a, const shell::Version& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.pre == b.pre && a.build == b.build;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = veltora::fuzz::as_text(data, size);

  shell::UpdateSettings settings;
  settings.current_version = "1.4.0-beta.2";
  settings.target = "linux-x86_64";
  const auto running = shell::parse_version(settings.current_version);
  FUZZ_CHECK(running.has_value());
  try {
    if (const auto update = shell::read_manifest(input, settings)) {
      const auto offered = shell::parse_version(update->version);
      FUZZ_CHECK(offered.has_value());
      FUZZ_CHECK(shell::compare_versions(*offered, *running) > 0);
    }
  } catch (const shell::UpdateError& e) {
    FUZZ_CHECK(std::string_view(e.what()).size() > 0);
  }

  // The input as a version, against itself, the running one and its own parts.
  const std::size_t half = input.size() / 2;
  const auto a = shell::parse_version(input);
  const auto b = shell::parse_version(input.substr(0, half));
  if (a) {
    const auto again = shell::parse_version(written(*a));
    FUZZ_CHECK(again && same(*again, *a));
    FUZZ_CHECK(shell::compare_versions(*a, *a) == 0);
  }
  const shell::Version* versions[] = {a ? &*a : nullptr, b ? &*b : nullptr, &*running};
  for (const auto* x : versions)
    for (const auto* y : versions) {
      if (!x || !y) continue;
      const int xy = shell::compare_versions(*x, *y), yx = shell::compare_versions(*y, *x);
      FUZZ_CHECK((xy > 0) == (yx < 0) && (xy == 0) == (yx == 0));
      for (const auto* z : versions)
        if (z && xy <= 0 && shell::compare_versions(*y, *z) <= 0) FUZZ_CHECK(shell::compare_versions(*x, *z) <= 0);
    }
  return 0;
}
