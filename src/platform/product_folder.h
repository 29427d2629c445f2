#pragma once
// The name of the product's own folder in the user's folder (`~/.velquarine`), which
// holds its keys and private records. The folder makers of `platform::files` make a
// folder of this name private (0700) whatever mode their caller asks for, so that
// its mode does not depend on which command makes it first.
//
// Pure data; any thread may read it.
#include <string_view>

namespace platform {

inline constexpr std::string_view product_folder_name = ".velquarine";

}  // namespace platform
