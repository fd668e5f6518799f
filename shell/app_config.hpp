// The shell's static application configuration, compiled into the program.
#pragma once

#include <string_view>

#ifndef VELTORA_DEFAULT_API_URL
#error "VELTORA_DEFAULT_API_URL must be set by the build"
#endif
// The project's version (CMakeLists.txt), which the update check compares against.
#ifndef VELTORA_VERSION
#error "VELTORA_VERSION must be set by the build"
#endif

namespace veltora::shell {

// The file that declares the window; named in the missing-window message.
inline constexpr std::string_view CONFIG_FILE = "app_config.hpp";

inline constexpr std::string_view PRODUCT_NAME = "Veltora";
inline constexpr std::string_view VERSION = VELTORA_VERSION;
inline constexpr std::string_view IDENTIFIER = "fr.veltora.app";

inline constexpr std::string_view DEFAULT_API_URL = VELTORA_DEFAULT_API_URL;

inline constexpr std::string_view PROGRAM_NAME = "veltora";

// The update service: the one endpoint, and the minisign public key every
// update must verify with (the Base64 text of its public-key file).
inline constexpr std::string_view UPDATE_ENDPOINT = "https://updates.veltora.fr/latest.json";
inline constexpr std::string_view UPDATE_PUBKEY =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOTc3MzZEN0RFRDk0RjVDClJXUmNUOW5lMXpaM0NRbzNwdjh5MlFNOHBHa3cy"
    "OFVNU2ZETldZTU1hbkEwM1VkZERqTGE5M3gwCg==";

// The file `make install` puts in the application folder: only a folder that holds it
// is ever replaced by an update (a build folder never is). Kept across updates.
inline constexpr std::string_view INSTALL_MARK = ".veltora-installed";

// The engine shipped beside the shell, named for the processor of this build.
#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view ENGINE_PROGRAM = "veltora-server-x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view ENGINE_PROGRAM = "veltora-server-arm64";
#else
#error "unsupported processor: the engine ships for x86_64 and arm64 only"
#endif

struct WindowConfig {
  std::string_view label;
  std::string_view url;  // relative: an embedded asset
  std::string_view title;
  int width;
  int height;
  int min_width;
  int min_height;
  bool center;
  bool resizable;
  bool decorations;
  bool visible;
  bool focus;
  bool maximized;
  bool fullscreen;
  bool always_on_top;
};

inline constexpr WindowConfig MAIN_WINDOW{
    .label = "main",
    .url = "index.html",
    .title = PRODUCT_NAME,
    .width = 1440,
    .height = 900,
    .min_width = 1000,
    .min_height = 640,
    .center = true,
    .resizable = true,
    .decorations = true,
    .visible = true,
    .focus = true,
    .maximized = false,
    .fullscreen = false,
    .always_on_top = false,
};

}  // namespace veltora::shell
