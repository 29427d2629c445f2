/*
 * Reads the three wallet events: the info event with its methods, encryptions and extensions, the
 * request, and the response. Tags are looked up through one_tag, which separates a repeated tag,
 * an absent tag and a found one, so callers test the expected first and the pointer second. In a
 * request the encryption tag selects the framing its content must have, while a response may have
 * either framing. Requests and responses both take the other party from pubkey_tag.
 */
#include "nostr/domain/wallet_connect.h"

#include <algorithm>

#include "nostr/domain/hex.h"
#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"
#include "nostr/nip44.h"

namespace nostr::domain::wallet_connect {
namespace {

using Tags = std::span<const event::Tag>;

// The first tag named `name`, none, or "a wallet event repeats a tag".
std::expected<const event::Tag*, error::DomainError> one_tag(Tags tags, std::string_view name) {
  const tags::Single found = tags::single(tags, name);
  if (found.repeated) return std::unexpected(invalid("a wallet event repeats a tag"));
  // A null pointer here is a success meaning that no such tag exists; whether that is acceptable
  // is left to the caller.
  return found.tag;
}

bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// One to 64 characters, starting with a letter: "get_balance" passes, while "_pay" and "2pay" do
// not. The empty test has to precede front(), which is undefined on an empty view.
bool method_name(std::string_view text) {
  return !text.empty() && text.size() <= 64 && text.front() >= 'a' && text.front() <= 'z' &&
         std::all_of(text.begin(), text.end(), [](char c) { return lower_or_digit(c) || c == '_'; });
}

// Unlike a method name, an extension name may start with a digit but may not contain an
// underscore, and it stops at 32 characters.
bool extension_name(std::string_view text) {
  return !text.empty() && text.size() <= 32 && std::all_of(text.begin(), text.end(), lower_or_digit);
}

// The match is exact, so "NIP04" or a word with a blank around it gives nullopt.
std::optional<WalletEncryption> scheme_of(std::string_view word) {
  if (word == "nip44_v2") return WalletEncryption::Nip44V2;
  if (word == "nip04") return WalletEncryption::Nip04;
  return std::nullopt;
}

// Checks only the form of the number. It is not compared with a clock or with created_at, so an
// expired request still opens.
std::expected<std::uint64_t, error::DomainError> expiration_seconds(std::string_view text) {
  if (auto n = rule::number(text, rule::canonical_u64)) return *n;
  return std::unexpected(invalid("a request expiration is unix seconds"));
}

// The other party of a request or response: the one p tag, a key that is not the author's.
std::expected<std::string, error::DomainError> pubkey_tag(const event::Event& event) {
  auto tag = one_tag(event.tags, "p");
  if (!tag) return std::unexpected(std::move(tag.error()));
  // The order matters: the pointer is tested before the size, and the size before element 1 is
  // read.
  if (*tag == nullptr || (*tag)->size() < 2 || !hex::decode_lower_hex<32>((**tag)[1], "wallet pubkey")) {
    return std::unexpected(invalid("a wallet request names one pubkey"));
  }
  // The tag's key has just passed the lower-case hex test, so plain text comparison with the
  // author's key is enough.
  if ((**tag)[1] == event.pubkey) return std::unexpected(invalid("a wallet request names the other party"));
  return (**tag)[1];
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

std::string_view to_string(WalletEncryption scheme) {
  return scheme == WalletEncryption::Nip44V2 ? "nip44_v2" : "nip04";
}

// Needs exactly one "?iv=" with text on both sides. In "ab?iv=cd" the marker is at 2 and 2 + 4 = 6
// is below the size 8, so it passes; "?iv=cd" fails at position 0, and "ab?iv=" fails because 6
// reaches the end. Nothing is decoded.
bool nip04_shape(std::string_view content) {
  const std::size_t iv = content.find("?iv=");
  if (iv == std::string_view::npos || iv == 0 || iv + 4 >= content.size()) return false;
  if (content.find("?iv=", iv + 4) != std::string_view::npos) return false;
  // The scan covers the whole content, marker included, which is why '?' belongs to the allowed
  // set beside the base64 characters.
  return std::all_of(content.begin(), content.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=' || c == '?';
  });
}

std::expected<WalletInfo, error::DomainError> open_wallet_info(const event::Event& event) {
  if (event.kind != 13194) return std::unexpected(invalid("a wallet info event has kind 13194"));
  WalletInfo info;
  tags::Seen methods;
  for (std::string_view word : rule::words(event.content)) {
    // A repeated method gets the same refusal as a malformed one, and one bad word refuses the
    // whole event.
    if (!method_name(word) || !methods.fresh(word)) return std::unexpected(invalid("wallet info lists method names"));
    info.methods.emplace_back(word);
  }
  // Content without any words skips the loop, so emptiness has to be tested here.
  if (info.methods.empty()) return std::unexpected(invalid("wallet info lists method names"));

  auto encryption = one_tag(event.tags, "encryption");
  if (!encryption) return std::unexpected(std::move(encryption.error()));
  // The tag is optional, and its absence leaves info.encryptions as constructed. Once present it
  // must name at least one scheme, and one unknown word refuses the event instead of being
  // skipped.
  if (*encryption != nullptr) {
    const auto bad = [] { return std::unexpected(invalid("wallet encryption is nip44_v2 or nip04")); };
    if (!tags::has_value(**encryption)) return bad();
    const auto schemes = rule::words((**encryption)[1]);
    if (schemes.empty()) return bad();
    for (std::string_view word : schemes) {
      const auto scheme = scheme_of(word);
      if (!scheme) return bad();
      // A linear search is enough, because scheme_of can produce only two different values.
      if (std::find(info.encryptions.begin(), info.encryptions.end(), *scheme) != info.encryptions.end()) {
        return std::unexpected(invalid("wallet encryption is listed once"));
      }
      info.encryptions.push_back(*scheme);
    }
  }

  auto extensions = one_tag(event.tags, "extensions");
  if (!extensions) return std::unexpected(std::move(extensions.error()));
  // Also optional, but a present tag must list at least one name; malformed, repeated and missing
  // names share one refusal.
  if (*extensions != nullptr) {
    const auto bad = [] { return std::unexpected(invalid("a wallet extension name is lowercase")); };
    if ((*extensions)->size() < 2) return bad();
    tags::Seen seen;
    for (std::string_view word : rule::words((**extensions)[1])) {
      if (!extension_name(word) || !seen.fresh(word)) return bad();
      info.extensions.emplace_back(word);
    }
    if (info.extensions.empty()) return bad();
  }
  return info;
}

std::expected<WalletRequest, error::DomainError> open_wallet_request(const event::Event& event) {
  if (event.kind != 23194) return std::unexpected(invalid("a wallet request has kind 23194"));
  WalletRequest request;
  auto encryption = one_tag(event.tags, "encryption");
  if (!encryption) return std::unexpected(std::move(encryption.error()));
  // Without the tag request.encryption keeps its default, and that default then selects the
  // framing test below.
  if (*encryption != nullptr) {
    if ((*encryption)->size() < 2) return std::unexpected(invalid("wallet encryption is nip44_v2 or nip04"));
    const std::string_view value = (**encryption)[1];
    // Two or more words get their own sentence. A single word is then matched against the raw
    // value, not the split word, so " nip04" with a leading space is refused.
    if (rule::words(value).size() >= 2) return std::unexpected(invalid("a request names one encryption scheme"));
    const auto scheme = scheme_of(value);
    if (!scheme) return std::unexpected(invalid("wallet encryption is nip44_v2 or nip04"));
    request.encryption = *scheme;
  }
  // Must follow the encryption tag, since the scheme decides the test: NIP-04 framed content under
  // an nip44_v2 tag is refused.
  const bool framed = request.encryption == WalletEncryption::Nip44V2 ? nip44::payload_shape(event.content).has_value()
                                                                      : nip04_shape(event.content);
  if (!framed) return std::unexpected(invalid("wallet content matches its encryption tag"));

  auto expiration = one_tag(event.tags, "expiration");
  if (!expiration) return std::unexpected(std::move(expiration.error()));
  if (*expiration != nullptr) {
    if ((*expiration)->size() < 2) return std::unexpected(invalid("a request expiration is unix seconds"));
    auto seconds = expiration_seconds((**expiration)[1]);
    if (!seconds) return std::unexpected(std::move(seconds.error()));
    request.expiration = *seconds;
  }
  auto peer = pubkey_tag(event);
  if (!peer) return std::unexpected(std::move(peer.error()));
  request.peer = std::move(*peer);
  return request;
}

std::expected<WalletResponse, error::DomainError> open_wallet_response(const event::Event& event) {
  if (event.kind != 23195) return std::unexpected(invalid("a wallet response has kind 23195"));
  // No encryption tag is consulted for a response, so either framing is accepted and the caller is
  // not told which one matched.
  if (!nip04_shape(event.content) && !nip44::payload_shape(event.content)) {
    return std::unexpected(invalid("a wallet response is encrypted"));
  }
  WalletResponse response;
  auto e = one_tag(event.tags, "e");
  if (!e) return std::unexpected(std::move(e.error()));
  // Only the form of the id is tested. Pairing the response with a request that was really sent is
  // left to the caller, through response.request and response.peer.
  if (*e == nullptr || (*e)->size() < 2 || !hex::decode_lower_hex<32>((**e)[1], "request id")) {
    return std::unexpected(invalid("a wallet response names the request"));
  }
  response.request = (**e)[1];
  auto peer = pubkey_tag(event);
  if (!peer) return std::unexpected(std::move(peer.error()));
  response.peer = std::move(*peer);
  return response;
}

}  // namespace nostr::domain::wallet_connect
