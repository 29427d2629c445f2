#pragma once
// Which ATIF schema versions the trajectory log reader accepts. Pure; any thread.
#include <string_view>

namespace atif::content {

// True exactly for "ATIF-v1.0" through "ATIF-v1.8".
bool supported(std::string_view version);

}  // namespace atif::content
