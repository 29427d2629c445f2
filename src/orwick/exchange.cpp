#include "orwick/exchange.h"

#include <fmt/format.h>

#include "platform/text.h"

namespace orwick::exchange {

std::string Reply::debug() const {
  std::string headers_text;
  for (const auto& [name, value] : headers) {
    if (!headers_text.empty()) headers_text += ", ";
    headers_text += fmt::format("({}, {})", platform::text::debug_quoted(name), platform::text::debug_quoted(value));
  }
  return fmt::format("Reply {{ status: {}, headers: [{}], body: {} }}", status, headers_text,
                     platform::text::debug_quoted(body));
}

}  // namespace orwick::exchange
