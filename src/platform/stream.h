#pragma once
// The program's own lines on a standard stream. Each call hands its text to stdio
// and flushes it, so that a watcher of a pipe sees each line as it is said and lines
// of standard output and standard error keep their order. A stream that cannot be
// written loses the text: a closed terminal does not stop the program.
#include <cstdio>
#include <string_view>

namespace platform::stream {

// `text` as it stands.
inline void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// `text` and a line feed.
inline void write_line(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace platform::stream
