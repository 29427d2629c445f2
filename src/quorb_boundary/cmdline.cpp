/*
 * Copies the given bytes into an owning path, unchecked.
 */
#include "quorb_boundary/cmdline.h"

#include <string>

namespace quorb_boundary::cmdline {

// Empty `bytes` give an empty path.
std::filesystem::path plain_path(std::string_view bytes) { return std::filesystem::path(std::string(bytes)); }

}  // namespace quorb_boundary::cmdline
