#include "quorb/task/zembrel.h"

#include <algorithm>

namespace quorb::task::zembrel {

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 32 || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace quorb::task::zembrel
