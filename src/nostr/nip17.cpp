#include "nostr/nip17.h"

#include "nostr/domain/hex.h"

namespace nostr::nip17 {
namespace {

using domain::error::DomainError;

DomainError invalid(std::string_view message) { return domain::error::InvalidEvent{std::string(message)}; }

// The UTF-8 forms of the white space characters beyond ASCII.
constexpr std::string_view wide_spaces[] = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007",
    "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return true;
    if (c < 0x80) continue;
    const std::string_view rest = text.substr(i);
    for (auto space : wide_spaces) {
      if (rest.starts_with(space)) return true;
    }
  }
  return false;
}

}  // namespace

bool is_relay(std::string_view text) {
  if (text.size() < 5 || text.size() > 2048) return false;
  if (!text.starts_with("ws://") && !text.starts_with("wss://")) return false;
  return !has_white_space(text);
}

std::expected<std::vector<std::string>, DomainError> inbox_relays(const domain::event::Event& event) {
  if (event.kind != 10050) return std::unexpected(invalid("an inbox list has kind 10050"));
  std::vector<std::string> relays;
  for (auto value : event.tag_values("relay")) {
    if (!is_relay(value)) break;
    relays.emplace_back(value);
  }
  const auto total = static_cast<std::size_t>(std::ranges::distance(event.tag_values("relay")));
  if (relays.empty() || relays.size() != total) {
    return std::unexpected(invalid("kind 10050 requires valid ws:// or wss:// relay tags"));
  }
  return relays;
}

std::expected<void, DomainError> validate_inbox(const domain::event::Event& event) {
  auto relays = inbox_relays(event);
  if (!relays) return std::unexpected(std::move(relays.error()));
  return {};
}

std::expected<void, DomainError> validate_gift_wrap(const domain::event::Event& event) {
  if (event.kind != 1059) return std::unexpected(invalid("a gift wrap has kind 1059"));
  std::size_t count = 0;
  std::string_view recipient;
  for (auto value : event.tag_values("p")) {
    ++count;
    recipient = value;
  }
  if (count != 1) return std::unexpected(invalid("gift wraps require exactly one p-tagged recipient"));
  if (!domain::hex::is_lower_hex(recipient, 32)) {
    return std::unexpected(domain::error::InvalidHex{"gift wrap recipient", 32});
  }
  return {};
}

}  // namespace nostr::nip17
