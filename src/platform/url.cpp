/*
 * Splits a URL into scheme, user information, host, port, path, query and fragment, and joins them
 * again. parse cleans the text, reads the scheme, and then follows one of three routes: file URLs,
 * URLs with an authority, and URLs with only a path, which may be opaque. Each route consumes the
 * front of a shrinking view and leaves the query and fragment for last. Text parts are stored
 * already percent-encoded and hosts already normalised, so serialize only concatenates. The first
 * failure ends the parse with a ParseError and no partial Url.
 */
#include "platform/url.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/text.h"

namespace platform::url {
namespace {

using Failure = std::unexpected<ParseError>;

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char to_ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// The caller must have checked is_ascii_hex first; another character gives a meaningless number.
// 'F' becomes 'f' - 'a' + 10 = 15.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return to_ascii_lower(c) - 'a' + 10;
}

// The percent-encode sets of the standard, for ASCII bytes; every byte outside
// 0x20..0x7E is always encoded.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// No set contains "%", so escapes already in the input stay as they are: "%20" does not turn into
// "%2520". The sets build on each other: Path adds to Query, and Userinfo adds to Path the
// characters that would otherwise end or split the user information.
bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  const std::string_view fragment = " \"<>`";
  const std::string_view query = " \"#<>";
  const std::string_view path_extra = "?^`{}";
  const std::string_view userinfo_extra = "/:;=@[\\]^|";
  switch (set) {
    case EncodeSet::C0Control: return false;
    case EncodeSet::Fragment: return fragment.find(static_cast<char>(c)) != std::string_view::npos;
    case EncodeSet::Query: return query.find(static_cast<char>(c)) != std::string_view::npos;
    case EncodeSet::SpecialQuery: return c == '\'' || query.find(static_cast<char>(c)) != std::string_view::npos;
    case EncodeSet::Path:
      return query.find(static_cast<char>(c)) != std::string_view::npos ||
             path_extra.find(static_cast<char>(c)) != std::string_view::npos;
    case EncodeSet::Userinfo:
      return query.find(static_cast<char>(c)) != std::string_view::npos ||
             path_extra.find(static_cast<char>(c)) != std::string_view::npos ||
             userinfo_extra.find(static_cast<char>(c)) != std::string_view::npos;
  }
  return true;
}

void percent_encode_into(std::string& out, std::string_view text, EncodeSet set) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_encode_set(c, set)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
}

std::string percent_encoded(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  percent_encode_into(out, text, set);
  return out;
}


// The scheme must already be in lower case. A special scheme makes "\" count as "/", has its host
// read as a domain or IP address, and gets a path of at least "/".
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Forbidden host code points; forbidden domain code points add C0 controls, "%"
// and DEL.
bool forbidden_host_byte(char c) {
  // The explicit length is needed because the list starts with a NUL byte, at which a plain C
  // string would end.
  return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != std::string_view::npos;
}
bool forbidden_domain_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return forbidden_host_byte(c) || u < 0x20 || c == '%' || u == 0x7F;
}

// Returns at least one part, so callers may use back() without a check. Empty parts are kept:
// "a..b" gives "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// The standard's IPv4 number parser; values beyond 2^40 saturate, which every
// caller refuses anyway.
std::optional<std::uint64_t> ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned radix = 10;
  // The prefix chooses the radix: "0x1f" is 31 and "017" is 15, while "08" is refused because 8 is
  // no octal digit. A bare "0x" has no digits left and reads as 0. A lone "0" stays decimal.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    // Capping at each step keeps the product far below the 64-bit limit however many digits
    // follow.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

// Decides whether a domain must be an IPv4 address. One trailing dot is ignored, so "1.2.3.4."
// counts as well.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Needed beside ipv4_number, which refuses "09" as octal. With this test "example.09" goes to
  // parse_ipv4 and fails there instead of passing as a domain name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return ipv4_number(last).has_value();
}

// Accepts one to four numbers. All but the last are single bytes, and the last fills the bytes
// that remain, so "127.1" is 127.0.0.1.
std::expected<std::uint32_t, ParseError> parse_ipv4(std::string_view text) {
  auto parts = split_dots(text);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Failure(ParseError::InvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto n = ipv4_number(part);
    if (!n) return Failure(ParseError::InvalidIpv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Failure(ParseError::InvalidIpv4);
  }
  // The last number may use 5 - n bytes when there are n numbers: for "1.256" the limit is 2^24,
  // so 256 passes and the result is 1.0.1.0. With four numbers the limit is 256.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return Failure(ParseError::InvalidIpv4);
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// The standard's IPv6 parser, over the text between the brackets.
std::expected<std::array<std::uint16_t, 8>, ParseError> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  // Index of the piece just after "::", or empty while none was seen. The marker itself takes up
  // one zero piece, hence the ++piece where it is set.
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Gives -1 past the end, so the lookahead below needs no bounds checks of its own.
  const auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
  const auto fail = Failure(ParseError::InvalidIpv6);
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    // Text is left but all eight pieces are filled. This also keeps the writes to address[piece]
    // in range.
    if (piece == 8) return fail;
    if (at(p) == ':') {
      // A second "::" would leave the lengths of both zero runs open.
      if (compress) return fail;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    // The digits just read as hexadecimal belong to a dotted IPv4 tail, so p steps back over them
    // and they are read again as decimal.
    if (at(p) == '.') {
      if (length == 0) return fail;
      p -= length;
      // The IPv4 tail fills two pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return fail;
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail;
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return fail;
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          const auto number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            // A number with a leading zero, such as "01", is refused here, unlike in parse_ipv4,
            // where it would be octal.
            return fail;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return fail;
          ++p;
        }
        // Two decimal numbers share one 16-bit piece: "1.2" becomes 1 * 0x100 + 2 = 0x0102. The
        // index moves on after the second and fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end is an error, while in "1::" the second colon is still there for
      // the next round.
      if (at(p) == -1) return fail;
    } else if (at(p) != -1) {
      return fail;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, last one first, leaving zeros in the gap. For
    // "1::2" compress is 2 and piece is 3, so one swap exchanges address[2] and address[7].
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    // Starting best_length at 1 leaves a single zero piece written out, and the strict comparison
    // keeps the first of two equal runs. If no run qualifies, best_start stays 8, which no index
    // matches.
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // After the first piece one colon is enough, as the piece before has already written its
      // own: 1, six zeros, 1 gives "1:" then ":" then "1".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// Only the field that belongs to the resulting kind is filled: ipv6, ipv4 or name. Brackets mean
// IPv6 for any scheme. Other hosts are opaque text for a non-special scheme and a domain or IPv4
// address for a special one.
std::expected<Host, ParseError> parse_host(std::string_view input, bool special) {
  Host host;
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return Failure(ParseError::InvalidIpv6);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return Failure(address.error());
    host.kind = Host::Kind::Ipv6;
    host.ipv6 = *address;
    return host;
  }
  if (!special) {
    if (std::any_of(input.begin(), input.end(), forbidden_host_byte)) {
      return Failure(ParseError::InvalidDomainCharacter);
    }
    host.kind = input.empty() ? Host::Kind::Empty : Host::Kind::Opaque;
    host.name = percent_encoded(input, EncodeSet::C0Control);
    return host;
  }
  // Decoding comes before the checks, so an escape cannot hide a character: "a%2Fb" becomes "a/b"
  // and is refused, and "EX%41MPLE" ends up as "example".
  std::string domain = percent_decoded(input);
  if (std::any_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return Failure(ParseError::InternationalDomain);
  }
  for (char& c : domain) c = to_ascii_lower(c);
  if (domain.empty()) return Failure(ParseError::EmptyHost);
  if (std::any_of(domain.begin(), domain.end(), forbidden_domain_byte)) {
    return Failure(ParseError::InvalidDomainCharacter);
  }
  // From here the host is an IPv4 address or an error; it does not fall back to a domain.
  if (ends_in_a_number(domain)) {
    auto ipv4 = parse_ipv4(domain);
    if (!ipv4) return Failure(ipv4.error());
    host.kind = Host::Kind::Ipv4;
    host.ipv4 = *ipv4;
    return host;
  }
  host.kind = Host::Kind::Domain;
  host.name = std::move(domain);
  return host;
}

// Dots written as "%2e" count too, because the test sees the raw segment, before any encoding.
bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  if (s.size() == 4) return s == ".%2e" || s == ".%2E" || s == "%2e." || s == "%2E.";
  if (s.size() == 6) {
    return (s[0] == '%' && s[1] == '2' && (s[2] == 'e' || s[2] == 'E')) &&
           (s[3] == '%' && s[4] == '2' && (s[5] == 'e' || s[5] == 'E'));
  }
  return false;
}

// The path state over `input` (already past the path start), up to "?" or "#";
// returns where it stopped.
std::size_t read_path(std::string_view input, bool special, std::vector<std::string>& path) {
  std::size_t i = 0;
  std::size_t segment_start = 0;
  while (true) {
    const bool at_end = i >= input.size();
    const char c = at_end ? '\0' : input[i];
    const bool separator = !at_end && (c == '/' || (special && c == '\\'));
    // The end of the input closes the last segment just as "?" and "#" do. An empty input
    // therefore still adds one empty segment, which path_text writes as "/".
    if (at_end || separator || c == '?' || c == '#') {
      const std::string_view raw = input.substr(segment_start, i - segment_start);
      if (is_double_dot(raw)) {
        // At the top of the path ".." has nothing to remove and is dropped.
        if (!path.empty()) path.pop_back();
        // A dot segment at the end leaves an empty one behind to keep the final slash: "a/b/.."
        // gives "a" and "", written as "/a/".
        if (!separator) path.emplace_back();
      } else if (is_single_dot(raw)) {
        if (!separator) path.emplace_back();
      } else {
        path.push_back(percent_encoded(raw, EncodeSet::Path));
      }
      if (!separator) return i;
      segment_start = i + 1;
    }
    ++i;
  }
}

// Reads what follows the path: "?query" and "#fragment".
void read_query_and_fragment(std::string_view rest, bool special, Url& url) {
  if (!rest.empty() && rest.front() == '?') {
    const auto hash = rest.find('#');
    // hash counts from the "?", so the query is hash - 1 long: in "?ab#c" hash is 3 and the query
    // "ab". A lone "?" stores an empty but present query, which serialize writes out again.
    url.query = percent_encoded(rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1),
                                special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    rest = hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
  }
  if (!rest.empty() && rest.front() == '#') url.fragment = percent_encoded(rest.substr(1), EncodeSet::Fragment);
}

// "user:password@host:port" of a special or non-special authority.
std::expected<void, ParseError> read_authority(std::string_view authority, bool special, Url& url) {
  std::string_view host_port = authority;
  // The last "@" ends the user information, so in "a@b@host" the name is "a@b", stored as "a%40b".
  // The first ":" splits name and password, and later ones belong to the password.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    url.username = percent_encoded(userinfo.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos) {
      url.password = percent_encoded(userinfo.substr(colon + 1), EncodeSet::Userinfo);
    }
    host_port = authority.substr(at + 1);
    if (host_port.empty()) return Failure(ParseError::EmptyHost);
  }
  // Looks for the colon before the port, passing over those inside the brackets of an IPv6
  // address.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    if (host_port[i] == '[') in_brackets = true;
    if (host_port[i] == ']') in_brackets = false;
    if (host_port[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host_text = host_port.substr(0, colon);
  if (host_text.empty() && (special || colon != std::string_view::npos)) return Failure(ParseError::EmptyHost);
  auto host = parse_host(host_text, special);
  if (!host) return Failure(host.error());
  url.host = std::move(*host);
  if (colon != std::string_view::npos) {
    const std::string_view port_text = host_port.substr(colon + 1);
    // A colon with nothing after it is accepted and means no port.
    if (!port_text.empty()) {
      std::uint32_t port = 0;
      for (char c : port_text) {
        if (!is_ascii_digit(c)) return Failure(ParseError::InvalidPort);
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit also keeps the 32-bit value from overflowing on a long run of
        // digits.
        if (port > 65535) return Failure(ParseError::InvalidPort);
      }
      if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
    }
  }
  return {};
}

std::expected<void, ParseError> read_file_url(std::string_view rest, Url& url) {
  // The host is set even if the text has no "//", so serialize writes "//" for every file URL.
  url.host = Host{};
  if (rest.size() >= 2 && (rest[0] == '/' || rest[0] == '\\') && (rest[1] == '/' || rest[1] == '\\')) {
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/\\?#");
    const std::string_view host_text = rest.substr(0, end);
    if (!host_text.empty()) {
      // The text goes to parse_host whole, so a file URL takes no port or user information: ":"
      // and "@" are forbidden there.
      auto host = parse_host(host_text, true);
      if (!host) return Failure(host.error());
      // "localhost" is stored the same way as an absent host.
      if (host->kind == Host::Kind::Domain && host->name == "localhost") host = Host{};
      url.host = std::move(*host);
    }
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.remove_prefix(1);
  const std::size_t stop = read_path(rest, true, url.path);
  read_query_and_fragment(rest.substr(stop), true, url);
  return {};
}

}  // namespace

std::string Host::serialize() const {
  switch (kind) {
    case Kind::Domain:
    case Kind::Opaque: return name;
    case Kind::Ipv4:
      return fmt::format("{}.{}.{}.{}", ipv4 >> 24, (ipv4 >> 16) & 0xFF, (ipv4 >> 8) & 0xFF, ipv4 & 0xFF);
    case Kind::Ipv6: return serialize_ipv6(ipv6);
    case Kind::Empty: break;
  }
  return {};
}

bool Url::special() const { return is_special_scheme(scheme); }

std::string Url::path_text() const {
  if (has_opaque_path) return opaque_path;
  std::string out;
  for (const std::string& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += host->serialize();
    if (port) out += fmt::format(":{}", *port);
  } else if (!has_opaque_path && path.size() > 1 && path.front().empty()) {
    // Without "/." a path whose first segment is empty would start with "//" and be read back as
    // an authority. The segments "" and "x" give "foo:/.//x", which parses to the same segments.
    out += "/.";
  }
  out += path_text();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string_view message(ParseError error) {
  switch (error) {
    case ParseError::MissingScheme: return "relative URL without a base";
    case ParseError::EmptyHost: return "empty host";
    case ParseError::InvalidPort: return "invalid port number";
    case ParseError::InvalidIpv4: return "invalid IPv4 address";
    case ParseError::InvalidIpv6: return "invalid IPv6 address";
    case ParseError::InvalidDomainCharacter: return "invalid domain character";
    case ParseError::InternationalDomain: return "international domain names are not supported";
  }
  return "invalid URL";
}

// Expects the scheme in lower case. Schemes without a default, "file" among them, give nullopt,
// and read_authority then stores any port it reads.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::expected<Url, ParseError> parse(std::string_view raw) {
  // Trim C0 controls and spaces at both ends, drop every tab and line break, and
  // read ill-formed UTF-8 as U+FFFD.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  if (!text::is_utf8(cleaned)) cleaned = text::utf8_lossy(cleaned);
  // This view and those cut from it point into cleaned, which must not change from here on.
  const std::string_view input = cleaned;

  Url url;
  std::size_t i = 0;
  if (input.empty() || !is_ascii_alpha(input[0])) return Failure(ParseError::MissingScheme);
  while (i < input.size() && (is_ascii_alpha(input[i]) || is_ascii_digit(input[i]) || input[i] == '+' ||
                              input[i] == '-' || input[i] == '.')) {
    // Lower-casing here lets later code compare the scheme directly with "http" or "file".
    url.scheme += to_ascii_lower(input[i]);
    ++i;
  }
  if (i >= input.size() || input[i] != ':') return Failure(ParseError::MissingScheme);
  std::string_view rest = input.substr(i + 1);
  const bool special = url.special();

  if (url.scheme == "file") {
    auto file = read_file_url(rest, url);
    if (!file) return Failure(file.error());
    return url;
  }

  const bool has_authority = special || rest.starts_with("//");
  if (has_authority) {
    // Special schemes ignore any run of slashes and backslashes before the authority.
    if (special) {
      while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    } else {
      rest.remove_prefix(2);
    }
    const auto end = rest.find_first_of(special ? std::string_view("/\\?#") : std::string_view("/?#"));
    auto authority = read_authority(rest.substr(0, end), special, url);
    if (!authority) return Failure(authority.error());
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (special) {
      // The leading slash is taken off because path_text writes one before each segment. Keeping
      // it would add an empty first segment.
      if (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
      rest = rest.substr(read_path(rest, true, url.path));
    } else if (!rest.empty() && rest.front() == '/') {
      rest.remove_prefix(1);
      rest = rest.substr(read_path(rest, false, url.path));
    }
  } else if (!rest.empty() && rest.front() == '/') {
    rest.remove_prefix(1);
    rest = rest.substr(read_path(rest, false, url.path));
  } else {
    // With no authority and no leading slash the path is opaque, as in "mailto:a@b": it is kept as
    // one text, without splitting it or resolving dot segments.
    const auto end = rest.find_first_of("?#");
    url.has_opaque_path = true;
    url.opaque_path = percent_encoded(rest.substr(0, end), EncodeSet::C0Control);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  read_query_and_fragment(rest, special, url);
  return url;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is copied as it is, so "100%" stays unchanged. The
    // result may hold any byte, including NUL and ill-formed UTF-8.
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace platform::url
