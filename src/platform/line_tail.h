#pragma once
// The last lines of a stream, as a program's standard error is kept to say why it
// ended: at most `lines` lines, each cut to at most `line_bytes` bytes on a character
// boundary (the rest of a longer line is counted off, never held). A carriage return
// before a line feed is dropped; a last line without a line feed counts once the
// stream is over (`finish`). Text that is not UTF-8 ends the keeping: what was kept
// stays, and later bytes are dropped.
//
// Plain state, used by one thread at a time (callers that share one lock it).
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class LineTail {
 public:
  LineTail(std::size_t lines, std::size_t line_bytes);

  // The next bytes of the stream.
  void feed(std::string_view bytes);
  // The stream is over: its unfinished last line is kept too.
  void finish();
  // The lines kept, oldest first.
  std::vector<std::string> lines() const { return {lines_.begin(), lines_.end()}; }

 private:
  void keep(std::string_view text, bool was_cut);

  std::size_t max_lines_;
  std::size_t line_bytes_;
  std::deque<std::string> lines_;
  std::string line_;     // the line being read, at most line_bytes_ + 5 bytes
  bool cut_ = false;     // the line being read was longer than what is held
  bool keeping_ = true;  // no invalid text met yet
};

}  // namespace platform
