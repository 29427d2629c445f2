#pragma once
// The program's own lines on a standard stream. Each call hands its text to the
// stream whole and at once (what stdio still holds for it goes first), so that a
// watcher of a pipe sees each line as it is said and lines of standard output and
// standard error keep their order.
//
// Standard output and standard error are closed for good by their first write that
// fails (a pipe whose reader is gone, a full disk, a terminal that went away):
// what stdio still holds for the stream is dropped, no later call writes to it
// again, and the failure is recorded once as an interrupt with
// `platform::signals::record_closed_output`, so that a command that watches for
// interrupts ends as it does on Ctrl-C. A stream that would block waits until it
// takes the text. Any other stream that cannot be written loses the text.
//
// Any thread may call these functions.
#include <cstdio>
#include <string_view>

namespace platform::stream {

// `text` as it stands; whether the stream took it.
bool write(std::FILE* stream, std::string_view text);

// `text` and a line feed, in one piece; whether the stream took them.
bool write_line(std::FILE* stream, std::string_view text);

// Whether `stream` (standard output or standard error) was closed by a failed write.
// False for every other stream.
bool closed(std::FILE* stream);

}  // namespace platform::stream
