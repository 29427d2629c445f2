/*
 * Accepts a version by exact length, fixed prefix and final digit.
 */
#include "atif/content.h"

namespace atif::content {

bool supported(std::string_view version) {
  return version.size() == 9 && version.substr(0, 8) == "ATIF-v1." && version[8] >= '0' && version[8] <= '8';
}

}  // namespace atif::content
