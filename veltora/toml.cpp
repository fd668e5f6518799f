// toml++'s parser and printer, compiled once.
#define TOML_IMPLEMENTATION
#include "veltora/toml.hpp"
