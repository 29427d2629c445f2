// toml++'s parser, compiled into the optimised engine (pellumbrix_link_for_start in
// cmake/Pellumbrix.cmake) in place of the shared library that every other build
// loads: with no C++ library left to load, the engine carries its own C++ runtime
// and a start maps the C library alone. The sources that read TOML declare the
// parser's interface (TOML_HEADER_ONLY=0) as before.
#define TOML_HEADER_ONLY 0
#define TOML_SHARED_LIB 1
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
