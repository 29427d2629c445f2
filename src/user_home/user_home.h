#pragma once
// Which folder is the user's folder. Every per-user file of the program is found by
// joining a fixed relative path to `home_dir`; no other code reads HOME by itself.
//
// "Set" means set and non-empty: an empty variable counts as unset everywhere.
// Nothing is cached; each call reads the environment afresh. The functions print
// nothing and have no messages of their own: a caller that cannot go on without the
// folder says so in its own words. Any thread may call them.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace user_home {

// HOME when set, else the home field of the real user's account record; none when
// neither gives a non-empty value. USERPROFILE is not consulted.
std::optional<std::filesystem::path> home_dir();

// The home field of the real user's account record when non-empty; none otherwise.
// Reads no environment variable.
std::optional<std::filesystem::path> account_home();

struct Missing {};
struct NotUtf8 {
  std::string raw;
};
using HomeStringError = std::variant<Missing, NotUtf8>;

// The same sources as `home_dir`, as UTF-8 text; a folder that is not valid UTF-8
// is a failure carrying the raw bytes, never altered.
std::expected<std::string, HomeStringError> home_string();

// The value when it is present and non-empty; none otherwise.
template <class T>
std::optional<T> explicit_value(std::optional<T> value) {
  if (value && !std::basic_string_view(*value).empty()) return value;
  return std::nullopt;
}

// The user's folder as `lookup` (a function from a variable name to an optional
// value) sees it: HOME, else USERPROFILE, each only when non-empty. Never asks the
// user database.
template <class Lookup>
auto home_in(Lookup&& lookup) -> decltype(lookup(std::string_view())) {
  if (auto home = explicit_value(lookup(std::string_view("HOME")))) return home;
  return explicit_value(lookup(std::string_view("USERPROFILE")));
}

// `text` with each path in the user's folder written from "~", as a person names it
// and as a text others read should (it shows no account's name): the folders of
// `home_dir` and of the account record, each also as its real path, in the text
// where a path starts (nothing of a path before it) and followed by "/" or by the
// end of the path: "/home/pat/.gitconfig" is "~/.gitconfig", "/home/pat" is "~",
// "/home/patrick" stays. A folder of "/" is none.
std::string home_written(std::string_view text);

// The process environment as a lookup for `home_in` and for callers' own variables.
std::optional<std::string> env_lookup(std::string_view name);

// A text setting from the environment: the variable's value, untrimmed, when it is
// set to valid UTF-8 that holds more than Unicode white space; none otherwise.
std::optional<std::string> text_setting(std::string_view name);

}  // namespace user_home
