#pragma once
// Base64 of RFC 4648: the standard alphabet with "=" padding, and the URL-safe
// alphabet without padding (the form of JSON Web Tokens).
//
// `decode` is strict: whole groups of four, "=" only closing the last group (one
// or two of them), no unused bits set before the padding, no white space. It
// accepts exactly the texts that `encode` writes. A failed decode wipes the bytes
// it had produced, since base64 often carries keys. Pure functions.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);
// URL-safe alphabet ("-" and "_"), no padding.
std::string encode_url(std::string_view bytes);

// The value of one character of the standard alphabet: 0 to 63, 64 for the
// padding "=", 0xff for any other byte.
std::uint8_t digit(unsigned char c);

// Why a text is not strict base64, reported for the first group that fails.
enum class Fault {
  length,     // not a multiple of 4
  character,  // a byte outside the alphabet, or "=" in a group's first two places
  padding,    // "=" before the last group or before another character, or unused bits set
};

// How `decode` reads the standard alphabet: `strict` as above, or `groups`, where
// each group of four stands on its own: its first two characters from the alphabet,
// its third and fourth from the alphabet or "=" (read as zero bits), giving three
// bytes less one per "=" in the group; "=" may close any group and unused bits pass.
// The plugin packets read base64 this way.
enum class Rule { strict, groups };

std::expected<std::vector<std::uint8_t>, Fault> decode(std::string_view text, Rule rule = Rule::strict);

// The URL-safe alphabet without padding, as JSON Web Tokens write it: no "=", no
// "+" or "/", a length that leaves no lone character in the last group, and no
// unused bits set. Accepts exactly the texts that `encode_url` writes.
std::expected<std::vector<std::uint8_t>, Fault> decode_url(std::string_view text);

}  // namespace platform::base64
