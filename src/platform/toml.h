#pragma once
// toml++ as this program uses it: through its shared library, so that the parser is
// compiled once and each source that reads or writes TOML declares its interface
// only (the optimised engine compiles the parser in, `src/pellumbrix/toml_parser.cpp`).
// The one way to include toml++: a source that includes it links the library
// (`PELLUMBRIX_TOMLPLUSPLUS`), which platform itself does not.
#ifndef TOML_HEADER_ONLY
#define TOML_HEADER_ONLY 0
#endif
#ifndef TOML_SHARED_LIB
#define TOML_SHARED_LIB 1
#endif
#include <toml++/toml.h>
