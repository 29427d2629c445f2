/*
 * Decodes the reply out of streamed JSON and works out how much of it can be shown. `Tap::feed`
 * passes each character to `character`, a state machine whose state lives in the tap's fields, so
 * a piece may end inside a string, an escape or a surrogate pair. Decoded characters go through
 * `append` to the current key or the reply, as `sink_` directs. `settled` and `Settler::advance`
 * apply one paragraph rule to the resulting text, the first from the start each time, the second
 * from where it stopped.
 */
#include "pellumbrix_loop/reply.h"

#include <algorithm>
#include <optional>

#include "platform/text.h"

namespace pellumbrix_loop::reply {
namespace tap_detail {

std::optional<int> hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return std::nullopt;
}

bool is_blank(std::string_view line) {
  while (!line.empty()) {
    const std::size_t length = platform::text::white_space_length(line);
    if (length == 0) return false;
    line.remove_prefix(length);
  }
  return true;
}

bool is_fence(std::string_view line) {
  while (!line.empty()) {
    const std::size_t length = platform::text::white_space_length(line);
    if (length == 0) break;
    line.remove_prefix(length);
  }
  return line.starts_with("```");
}

}  // namespace tap_detail

void Tap::append(char32_t c) {
  switch (sink_) {
    case Sink::Key: platform::text::append_utf8(key_, c); break;
    case Sink::Reply: platform::text::append_utf8(reply_, c); break;
    case Sink::None: break;
  }
}

void Tap::hex_digit(char32_t c) {
  const auto digit = tap_detail::hex_value(c);
  if (!digit) {
    in_unicode_ = false;  // the escape ends and the character is dropped
    return;
  }
  unicode_value_ = static_cast<std::uint16_t>(unicode_value_ * 16 + *digit);
  if (++unicode_digits_ < 4) return;
  in_unicode_ = false;
  const std::uint16_t value = unicode_value_;
  const bool low = value >= 0xDC00 && value <= 0xDFFF;
  const bool high = value >= 0xD800 && value <= 0xDBFF;
  if (pending_high_ && low) {
    pending_high_ = false;
    append(0x10000 + (static_cast<char32_t>(high_) - 0xD800) * 0x400 + (value - 0xDC00));
  } else if (!pending_high_ && high) {
    pending_high_ = true;
    high_ = value;
  } else {
    pending_high_ = false;
    // A surrogate half on its own has no valid UTF-8 form, so U+FFFD takes its place.
    append(low || high ? U'\uFFFD' : static_cast<char32_t>(value));
  }
}

void Tap::character(char32_t c) {
  if (!in_string_) {
    switch (c) {
      case '"':
        in_string_ = true;
        if (depth_ == 1 && value_position_) {
          // Once a reply has closed, a later member of the same name is ignored, so the text never
          // grows after `closed_` is set.
          sink_ = key_ == "reply" && !closed_ ? Sink::Reply : Sink::None;
        } else if (depth_ == 1) {
          key_.clear();
          sink_ = Sink::Key;
        } else {
          // Strings in nested values are skipped and leave `key_` alone; a "reply" deeper down is
          // therefore not picked up.
          sink_ = Sink::None;
        }
        break;
      case ',':
        if (depth_ == 1) value_position_ = false;
        break;
      case ':':
        if (depth_ == 1) value_position_ = true;
        break;
      case '{':
      case '[': ++depth_; break;
      case '}':
      case ']':
        if (depth_ > 0) --depth_;
        break;
      default: break;
    }
    return;
  }
  if (in_unicode_) {
    hex_digit(c);
    return;
  }
  if (escape_) {
    escape_ = false;
    if (c == 'u') {
      in_unicode_ = true;
      unicode_digits_ = 0;
      unicode_value_ = 0;
      return;
    }
    pending_high_ = false;
    switch (c) {
      case 'b': append('\b'); break;
      case 'f': append('\f'); break;
      case 'n': append('\n'); break;
      case 'r': append('\r'); break;
      case 't': append('\t'); break;
      // Covers the quote, backslash and slash, which stand for themselves.
      default: append(c); break;
    }
    return;
  }
  if (c == '\\') {
    escape_ = true;
    return;
  }
  if (c == '"') {
    in_string_ = false;
    pending_high_ = false;
    if (sink_ == Sink::Reply) closed_ = true;
    sink_ = Sink::None;
    return;
  }
  pending_high_ = false;
  append(c);
}

bool Tap::feed(std::string_view piece) {
  const std::size_t length_before = reply_.size();
  const bool closed_before = closed_;
  while (!piece.empty()) {
    const auto [c, length] = platform::text::decode(piece);
    character(c);
    piece.remove_prefix(length);
  }
  return reply_.size() != length_before || closed_ != closed_before;
}

std::size_t settled(std::string_view text, std::size_t shown, bool closed) {
  if (closed) return text.size();
  std::size_t result = std::min(shown, text.size());
  bool in_fence = false;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t newline = text.find('\n', start);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
    const std::string_view line = text.substr(start, end - start);
    if (tap_detail::is_fence(line)) {
      in_fence = !in_fence;
    } else if (!in_fence && newline != std::string_view::npos && tap_detail::is_blank(line) && end > result) {
      // `shown` may lie beyond the start of this line, and the smaller value keeps the length
      // below from wrapping around.
      const std::size_t from = std::min(result, start);
      // A blank line counts only if there is text since the last settled point. For "Hi\n\nYo"
      // with nothing shown, the blank line ends at 4, so 4 bytes are settled and "Yo" waits.
      if (!tap_detail::is_blank(text.substr(from, start - from))) result = end;
    }
    start = end;
  }
  return result;
}

std::size_t Settler::advance(std::string_view text, std::size_t shown, bool closed) {
  if (closed) return text.size();
  std::size_t result = std::min(shown, text.size());
  // `scanned_` moves past complete lines only, so each fence line flips `in_fence_` exactly once
  // however the text was split.
  while (scanned_ < text.size()) {
    const std::size_t newline = text.find('\n', scanned_);
    if (newline == std::string_view::npos) break;  // the last line is not complete yet
    const std::size_t start = scanned_;
    const std::size_t end = newline + 1;
    const std::string_view line = text.substr(start, end - start);
    if (tap_detail::is_fence(line)) {
      in_fence_ = !in_fence_;
    } else if (!in_fence_ && tap_detail::is_blank(line) && end > result) {
      const std::size_t from = std::min(result, start);
      if (!tap_detail::is_blank(text.substr(from, start - from))) result = end;
    }
    scanned_ = end;
  }
  return result;
}

}  // namespace pellumbrix_loop::reply
