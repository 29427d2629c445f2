#pragma once
// The value tests that the readers of standard Nostr kinds apply to single tag
// values and contents: URLs and relay URLs, unsigned decimal numbers and bounded
// texts. Every reader module names its own tests (`zap::is_relay`,
// `goal::relay_url`, `file::http_url`, ...) because each kind's rules differ in
// small ways: whether "ws://" alone is a relay, the byte bounds, whether a host
// must follow the scheme, whether "+" and leading zeros are allowed. Each such
// named test is a one-line use of one rule below, so the differences live in one
// place: a rule is plain data, and the presets at the end are the rules the
// readers share. tests/nostr/value_rule_test.cpp pins every named test against one
// table of texts.
//
// Terms: lengths count bytes of UTF-8; white space is any character with the
// Unicode White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000); a control character is
// U+0000..U+001F or U+007F..U+009F. Ill-formed UTF-8 is neither.
//
// Pure functions of plain data; any thread may call them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace nostr::domain::rule {

// What must follow the scheme of a URL.
enum class Tail : std::uint8_t {
  Any,        // nothing needed: "ws://" alone passes
  NonEmpty,   // at least one byte
  Authority,  // at least one byte before the first "/", "?" or "#" (or the end)
};

// A URL test. The text must start with one of the schemes (exact bytes, so lower
// case only), fit the byte bounds (counted over the whole text), have the tail,
// and hold no white space unless allowed; "#" anywhere is refused unless allowed.
struct UrlRule {
  std::array<std::string_view, 2> schemes;
  std::size_t min_bytes = 0;
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  Tail tail = Tail::Any;
  bool fragment = true;
  bool white_space = false;
};

bool matches(std::string_view text, const UrlRule& rule);

// An unsigned decimal number: one or more ASCII digits, no blanks, a value from
// `min` to `max`. A leading "+" only when `plus` is set (a lone sign never passes,
// "-" never); leading zeros ("007", "00") only when `leading_zeros` is set.
// Without them the text is the number's canonical form ("0" included).
struct NumberRule {
  bool plus = false;
  bool leading_zeros = false;
  std::uint64_t min = 0;
  std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
};

std::optional<std::uint64_t> number(std::string_view text, const NumberRule& rule);

// A bounded text: the byte bounds, and white space or control characters only
// when allowed.
struct TextRule {
  std::size_t min_bytes = 0;
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  bool white_space = true;
  bool controls = true;
};

bool fits(std::string_view text, const TextRule& rule);

// Whether `text` holds a White_Space character, or a control character.
bool has_white_space(std::string_view text);
bool has_control(std::string_view text);
// Whether `text` holds an upper-case character: A to Z, or from U+00C0 on a
// character with the Unicode Uppercase property (no character below U+00C0 but
// A to Z has it). Ill-formed UTF-8 is not upper case.
bool has_upper_case(std::string_view text);

// The words of `text`: the pieces between runs of white space, empty ones dropped
// (views into `text`).
std::vector<std::string_view> words(std::string_view text);

// ---- the rules the readers share ----
inline constexpr std::array<std::string_view, 2> websocket_schemes{"ws://", "wss://"};
inline constexpr std::array<std::string_view, 2> http_schemes{"http://", "https://"};

// A relay URL: "ws://" or "wss://", at most 2,048 bytes, no white space;
// the bare scheme passes.
inline constexpr UrlRule relay{.schemes = websocket_schemes, .max_bytes = 2048};
// A relay URL of 7 to 2,048 bytes (so "ws://a" fails and "wss://a" passes).
inline constexpr UrlRule relay_of_seven{.schemes = websocket_schemes, .min_bytes = 7, .max_bytes = 2048};
// A relay URL with at least one byte after the scheme.
inline constexpr UrlRule relay_with_host{.schemes = websocket_schemes, .max_bytes = 2048, .tail = Tail::NonEmpty};
// A web address: "http://" or "https://", a non-empty authority, at most 2,048
// bytes, no white space; a fragment is allowed.
inline constexpr UrlRule web_url{.schemes = http_schemes, .max_bytes = 2048, .tail = Tail::Authority};
// An http(s) hint: no fragment, no white space, no length limit, nothing needed
// after the scheme.
inline constexpr UrlRule web_hint{.schemes = http_schemes, .fragment = false};
// A media location: http(s), no white space; any length, a fragment allowed.
inline constexpr UrlRule media_url{.schemes = http_schemes};
// The scheme alone decides: http(s) at the start, anything after it.
inline constexpr UrlRule web_scheme{.schemes = http_schemes, .white_space = true};

// Canonical decimal (no sign, no leading zeros) within 64, 16 and 32 bits, and
// from 1 within 32 bits.
inline constexpr NumberRule canonical_u64{};
inline constexpr NumberRule canonical_u16{.max = 65535};
inline constexpr NumberRule canonical_u32{.max = std::numeric_limits<std::uint32_t>::max()};
inline constexpr NumberRule positive_u32{.min = 1, .max = std::numeric_limits<std::uint32_t>::max()};
// The standard integer readers' form: an optional "+", leading zeros allowed.
inline constexpr NumberRule lenient_u16{.plus = true, .leading_zeros = true, .max = 65535};
inline constexpr NumberRule lenient_u64{.plus = true, .leading_zeros = true};

// An identifier of 1 to 256 bytes without white space.
inline constexpr TextRule identifier{.min_bytes = 1, .max_bytes = 256, .white_space = false};
// A non-empty text without white space.
inline constexpr TextRule token{.min_bytes = 1, .white_space = false};
// A NIP-29 group, parent or child id: 1 to 128 bytes.
inline constexpr TextRule group_id{.min_bytes = 1, .max_bytes = 128};

// ---- the rules of the social, content and media readers ----
// A web address with the "https://" scheme only (file server lists).
inline constexpr UrlRule https_url{.schemes = {"https://"}, .max_bytes = 2048, .tail = Tail::Authority};
// An http(s) text of at most 2,048 bytes without white space; the scheme alone
// passes (chat quote hints take it beside a relay URL).
inline constexpr UrlRule web_prefix{.schemes = http_schemes, .max_bytes = 2048};
// "ws://" or "wss://" at the start and nothing else asked (channel metadata relays).
inline constexpr UrlRule websocket_prefix{.schemes = websocket_schemes, .white_space = true};
// A UDP tracker: "udp://", at least 7 bytes, no white space.
inline constexpr UrlRule udp_tracker{.schemes = {"udp://"}, .min_bytes = 7};

// The standard integer form within 32 bits.
inline constexpr NumberRule lenient_u32{
    .plus = true, .leading_zeros = true, .max = std::numeric_limits<std::uint32_t>::max()};

// Printable texts of 1 to 1,024 and 1 to 4,096 bytes: no control character, white
// space allowed.
inline constexpr TextRule printable_1024{.min_bytes = 1, .max_bytes = 1024, .controls = false};
inline constexpr TextRule printable_4096{.min_bytes = 1, .max_bytes = 4096, .controls = false};
// 1 to 1,024 bytes without control characters or white space.
inline constexpr TextRule name_1024{.min_bytes = 1, .max_bytes = 1024, .white_space = false, .controls = false};

}  // namespace nostr::domain::rule
