/*
 * Reports the first rule a name breaks, in the order tested, so "-/x" is reported for its "/"; the
 * empty test must come first because `front()` needs a character.
 */
#include "platform/entry_name.h"

namespace platform::entry_name {

std::optional<std::string_view> problem(std::string_view name) {
  if (name.empty()) return "it is empty";
  if (name == ".") return "it is \".\"";
  if (name == "..") return "it is \"..\"";
  if (name.find('/') != std::string_view::npos) return "it holds a \"/\"";
  if (name.find('\\') != std::string_view::npos) return "it holds a \"\\\"";
  if (name.find('\0') != std::string_view::npos) return "it holds a NUL byte";
  if (name.front() == '-') return "it starts with \"-\"";
  return std::nullopt;
}

}  // namespace platform::entry_name
