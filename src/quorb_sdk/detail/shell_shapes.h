#pragma once
// What a word of a shell command may stand for once bash has expanded it, for
// the guards that must judge a word they cannot read in full.
//
// A `Shape` is a word as a pattern over the texts it may become: the characters
// it is known to hold, the file-name patterns bash matches against the names of
// files (*, ?, [...] and the extended forms), and the expansions the reader does
// not know, each of which may be any text at all ("/" included), but for the
// numbers the shell puts in ("$$", "$?", "$((...))"), which are digits. Bash's own rules
// for file names hold: a pattern never matches "/", and a name that begins with
// "." only where the pattern's component begins with a written ".", unless
// dotglob is on. Two shapes meet when some text fits both; that is how a guard
// asks whether a word could be "merge", ".env" or a program it knows.
//
// Pure functions; internal to quorb_sdk.
#include <bitset>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_sdk/detail/shell_reader.h"

namespace quorb_sdk::floors::detail {

// The shell options that change what a file-name pattern matches.
struct GlobOptions {
  bool dotglob = false;  // a leading "." needs no written "."
  bool nocase = false;   // letters match in either case (nocaseglob)
};

struct ShapeToken {
  enum class Kind : std::uint8_t {
    Literal,  // the one character `c`
    One,      // "?": one character of a file name
    Class,    // "[...]": one character of `set`
    Star,     // "*": any run of a file name's characters
    Group,    // an extended pattern: any run without "/", a leading "." included
    Any,      // an unknown expansion: any text at all
    Name,     // a template's run: any text without "/"
    Digits,   // a number the shell puts in ("$$", "$?", "$((...))"): any run of digits and "-"
  };
  Kind kind = Kind::Literal;
  char c = 0;
  std::bitset<256> set;
};
using Shape = std::vector<ShapeToken>;

// The shape of a word's text with its mask (see `Word::mask`): unquoted pattern
// characters are patterns, quoted ones and the rest literal, expansions any text.
// An expansion written as one of `folders` ($HOME, ${TMPDIR}, ...) stands for a
// folder that is no secret: the literal "/folder".
Shape word_shape(std::string_view text, std::string_view mask, std::span<const std::string_view> folders = {});
Shape word_shape(const Expanded& word, std::span<const std::string_view> folders = {});

// A template: "*" is any text at all, "#" any text without "/", everything else
// literal.
Shape template_shape(std::string_view text);

// Whether some text fits both shapes.
bool shapes_meet(const Shape& a, const Shape& b, const GlobOptions& options = {});

// Whether the shape holds an unknown expansion.
bool has_unknown(const Shape& shape);

// Whether the word is certain: no unknown expansion and no file-name pattern.
inline bool certain(const Expanded& word) { return word.literal && !word.pattern; }

// Whether the word may become exactly `text` (as one of its words, when it may
// split).
bool could_be(const Expanded& word, std::string_view text, const GlobOptions& options = {});

// Whether some text the word may become fits the template.
bool could_fit(const Expanded& word, std::string_view pattern, const GlobOptions& options = {});

// The shape of the program name a program word may become: its part after the
// last "/" or "\" that is written, as `program_name` takes it.
Shape program_shape(const Expanded& word);

// Whether a program word may name `name` (compared as `program_name` compares,
// without letter case).
bool could_name(const Expanded& word, std::string_view name);

// Whether a program word names one program whatever its expansions are: they
// all stand before its last written "/" ("$JAVA_HOME/bin/java").
bool program_named(const Expanded& word);

// Whether a path word may name a secret (`secret_path`): for a word with an
// unknown expansion always (its value may hold a ".secrets" folder), for a
// file-name pattern when some name it matches would be one.
bool could_be_secret(const Expanded& word, const GlobOptions& options = {});

// The same test on a pattern's components, for `secret_path`'s rules;
// `key_names` counts a key file's name (".pem", ".key", ...) as a secret's.
bool shape_could_be_secret(const Shape& shape, const GlobOptions& options = {}, bool key_names = true);

// Whether an expansion as written is a number the shell puts in: its
// process's number ("$$"), a background job's ("$!"), the last status ("$?"),
// the count of its parameters ("$#", "${#NAME}"), an arithmetic expansion.
bool number_reference(std::string_view run);

// Whether an expansion as written is a command substitution whose program
// prints a number or one name without "/" ("$(date +%s)", "$(date
// +%Y%m%d)", "$(git rev-parse --short HEAD)"): a word with it in names no
// other folder.
bool named_output_reference(std::string_view run);

// The folders whose expansions stand for a folder that is no secret.
std::span<const std::string_view> known_folder_variables();

}  // namespace quorb_sdk::floors::detail
