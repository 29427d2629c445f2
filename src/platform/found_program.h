#pragma once
// A program this process found for itself, held by the identity of the file found, so
// that it is started only while it is still that file: a program put in its place
// (by an agent that could write its folder, say) or rewritten in place has another
// identity, and the caller refuses to start it.
//
// The identity is what `stat` tells of the file, links followed: its device, inode,
// size, and modification and change times. A process that hands a program it found
// to a process of its own (a detached run) carries the identities along in one
// variable (`carried_variable`), so that the later process holds the program to the
// file the first one found, however long after; `pin` takes the carried identity
// of a path where there is one.
//
// Pure reads of the file system and of this process's environment; any thread may
// call them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::found_program {

struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  std::int64_t changed_seconds = 0;
  std::int64_t changed_nanoseconds = 0;

  // "{device}:{inode}:{size}:{modified}.{ns}:{changed}.{ns}".
  std::string text() const;
  // The identity `text` wrote, or none.
  static std::optional<Identity> parse(std::string_view text);

  friend bool operator==(const Identity&, const Identity&) = default;
};

// The identity of the regular file at `path` (links followed), or none when there is
// no regular file there.
std::optional<Identity> identity_of(const std::filesystem::path& path);

struct Found {
  std::filesystem::path path;
  Identity identity;

  // Whether the file at `path` is still the one found.
  bool unchanged() const;
  // "{path} changed since it was found; it was not started".
  std::string changed_text() const;
};

// `path` held as this process found it: the identity carried to this process for the
// path when there is one (so it may already differ from the file there now), else
// the file's identity now; none when neither is known (no regular file there).
std::optional<Found> pin(const std::filesystem::path& path);

// The variable that carries found programs to a process this one starts, and its
// value for `programs`: one line per program, its identity, a space and its path
// (a path that holds a line feed is left out).
inline constexpr std::string_view carried_variable = "VELQUARINE_FOUND_PROGRAMS";
std::string carried(std::span<const Found> programs);
// The identity `value` (the variable's text) carries for `path`, or none.
std::optional<Identity> carried_identity(std::string_view value, const std::filesystem::path& path);

}  // namespace platform::found_program
