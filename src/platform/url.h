#pragma once
// Absolute URLs read by the WHATWG URL Standard's basic parser, without a base URL
// and without a state override, as settings such as a service's base address need
// them: the scheme (lower-cased), user name and password, the host as a domain, an
// IPv4 or IPv6 address, an opaque host or the empty host, the port (none when it is
// the scheme's default), the path (a list of segments, or an opaque path), the query
// and the fragment, and the standard's serialisation.
//
// What the standard asks and this reader does: leading and trailing C0 controls and
// spaces are trimmed and every tab and line break is removed; backslashes separate
// like slashes in special schemes (http, https, ws, wss, ftp, file); dot segments
// are resolved; hosts are percent-decoded, lower-cased and read as IPv4 when they
// end in a number (so "0x7f.1" is 127.0.0.1); every component is percent-encoded
// with its own encode set.
// What it leaves out: domains outside ASCII (no IDNA mapping) are refused with their
// own error, Punycode labels ("xn--") are kept as written without being checked,
// and the Windows drive-letter rules of file URLs are not applied.
//
// Pure; any thread may call these.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::url {

struct Host {
  enum class Kind { Domain, Ipv4, Ipv6, Opaque, Empty };
  Kind kind = Kind::Empty;
  std::string name;  // Domain: ASCII, lower-case; Opaque: percent-encoded as written
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};

  // The host as serialised: a name, dotted IPv4, or IPv6 in brackets.
  std::string serialize() const;
};

struct Url {
  std::string scheme;    // lower-case, without ":"
  std::string username;  // percent-encoded; empty when none
  std::string password;  // percent-encoded; empty when none
  std::optional<Host> host;
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  bool has_opaque_path = false;
  std::string opaque_path;              // when has_opaque_path
  std::vector<std::string> path;        // percent-encoded segments otherwise
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool special() const;
  // "/a/b", or the opaque path.
  std::string path_text() const;
  std::string serialize() const;
};

enum class ParseError {
  MissingScheme,           // "relative URL without a base"
  EmptyHost,               // "empty host"
  InvalidPort,             // "invalid port number"
  InvalidIpv4,             // "invalid IPv4 address"
  InvalidIpv6,             // "invalid IPv6 address"
  InvalidDomainCharacter,  // "invalid domain character"
  InternationalDomain,     // "international domain names are not supported"
};

std::string_view message(ParseError error);

std::expected<Url, ParseError> parse(std::string_view input);

// The text with each "%" and two hexadecimal digits replaced by the byte they
// give; any other "%" kept as it is.
std::string percent_decoded(std::string_view text);

// 80 for http and ws, 443 for https and wss, 21 for ftp; none otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace platform::url
