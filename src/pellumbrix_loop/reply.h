#pragma once
// Picking the reply out of a next action while the model still streams it.
//
// A `Tap` follows the streamed JSON text just closely enough to find the string of
// the top-level "reply" member and decode it as it arrives: it tracks strings,
// escapes, nesting, colons and commas and skips everything else, so it never fails
// and text before the first brace (a Markdown fence) does no harm. `settled` tells
// how much of the reply so far is complete enough to show: whole paragraphs, never
// the inside of an unclosed code fence.
//
// A tap belongs to one generation and is used from one thread at a time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellumbrix_loop::reply {

class Tap {
 public:
  // Reads the next piece (a whole number of characters); true when the reply text
  // grew or the reply closed during it.
  bool feed(std::string_view piece);

  const std::string& text() const { return reply_; }
  bool closed() const { return closed_; }

 private:
  enum class Sink { None, Key, Reply };

  void character(char32_t c);
  void append(char32_t c);
  void hex_digit(char32_t c);

  std::string reply_;
  bool closed_ = false;
  std::size_t depth_ = 0;
  bool value_position_ = false;
  bool in_string_ = false;
  bool escape_ = false;
  bool in_unicode_ = false;
  int unicode_digits_ = 0;
  std::uint16_t unicode_value_ = 0;
  bool pending_high_ = false;
  std::uint16_t high_ = 0;
  std::string key_;
  Sink sink_ = Sink::None;
};

// The number of leading bytes of `text` that are settled, given `shown` bytes
// already shown and whether the reply has closed: the whole text once closed;
// otherwise up to the end of the last blank line (outside a fence) that closes a
// paragraph, never less than what was shown.
std::size_t settled(std::string_view text, std::size_t shown, bool closed);

// `settled` kept up to date while the text grows: each call scans only the lines
// completed since the last call, so a long streamed reply is never rescanned. The
// text must only grow between calls, and `shown` is the previous call's answer.
class Settler {
 public:
  std::size_t advance(std::string_view text, std::size_t shown, bool closed);

 private:
  std::size_t scanned_ = 0;  // the start of the first line not yet scanned
  bool in_fence_ = false;
};

}  // namespace pellumbrix_loop::reply
