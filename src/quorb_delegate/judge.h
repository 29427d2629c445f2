#pragma once
// Cutting texts shown to Orwick or written into evidence: by characters (Unicode
// scalar values), never bytes, with "…" marking the cut. Pure; any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorb_delegate::judge {

// The text when it has at most `max_chars` characters, else its first `max_chars`
// characters followed by "…".
std::string clip(std::string_view text, std::size_t max_chars);

// The text when it has at most `max_chars` characters, else "…" followed by its
// last `max_chars` characters.
std::string clip_tail(std::string_view text, std::size_t max_chars);

}  // namespace quorb_delegate::judge
