/*
 * Turns a kind 6 or kind 16 event into a Repost and stops at the first rule that fails.
 * open_repost drives the work: it checks the e tag and the p keys, reads and verifies the JSON in
 * the content if there is any, then hands both to the reader for the event's kind, which settles
 * the author, address and reposted kind. The q tags come last. Errors are moved straight up to the
 * caller, so a partly filled Repost never gets out.
 */
#include "nostr/domain/repost.h"

#include <algorithm>

#include "nostr/domain/hex.h"
#include "nostr/domain/note.h"
#include "nostr/domain/rule.h"

namespace nostr::domain::repost {
namespace {

constexpr std::string_view kPubkeySentence = "a repost pubkey is 32 lowercase hex bytes";
constexpr std::string_view kAuthorSentence = "a repost p tag names the embedded author";

// The embedded event read and checked, or its sentence.
std::expected<event::Event, error::DomainError> embedded_event(std::string_view content) {
  // Failed parsing and failed structure share one sentence, so a caller cannot tell them apart.
  // The signature is looked at only once the structure holds.
  auto embedded = event::Event::from_text(content);
  if (!embedded || !embedded->validate_nip01_structure()) {
    return std::unexpected(invalid("a repost embeds the JSON of the event or is empty"));
  }
  if (!embedded->validate_crypto()) return std::unexpected(invalid("a repost embeds a signed event"));
  return std::move(*embedded);
}

// With no p tag there is nothing to contradict, so the author passes. Otherwise one match is
// enough: for keys A and B, an embedded event by B passes although A comes first.
bool names_author(const std::vector<std::string>& keys, std::string_view author) {
  return keys.empty() || std::ranges::find(keys, author) != keys.end();
}

std::expected<void, error::DomainError> read_kind_6(const std::optional<event::Event>& embedded,
                                                    const std::vector<std::string>& keys, Repost& out) {
  // Without an embedded note, reposted_kind stays empty; open_repost has already taken the author
  // from the p keys.
  if (!embedded) return {};
  if (embedded->kind != 1) return std::unexpected(invalid("a kind 6 repost embeds a kind 1 note"));
  if (auto note = note::open_note(*embedded); !note) return std::unexpected(std::move(note.error()));
  if (!names_author(keys, embedded->pubkey)) return std::unexpected(invalid(kAuthorSentence));
  out.author = embedded->pubkey;
  out.reposted_kind = 1;
  return {};
}

std::expected<void, error::DomainError> read_kind_16(const event::Event& event,
                                                     const std::optional<event::Event>& embedded,
                                                     const std::vector<std::string>& keys, Repost& out) {
  constexpr std::string_view not_a_note = "a kind 16 repost is not a kind 1 note";
  // The result has two layers: an error means several k tags, a null pointer inside a success
  // means none. Both are tested before the tag is read.
  auto k = optional_tag(event.tags, "k", "a kind 16 repost has one k tag");
  if (!k) return std::unexpected(std::move(k.error()));
  std::optional<std::uint16_t> k_kind;
  // A k tag without a value counts as absent, whereas an a tag without a value is refused below.
  if (*k != nullptr && (*k)->size() >= 2) {
    // The lenient rule reads "+7" and "007" as 7 and refuses "65536", so the narrowing cast below
    // loses nothing.
    auto value = rule::number((**k)[1], rule::lenient_u16);
    if (!value) return std::unexpected(invalid("a kind 16 k tag is an event kind"));
    if (*value == 1) return std::unexpected(invalid(not_a_note));
    k_kind = static_cast<std::uint16_t>(*value);
  }
  auto a = optional_tag(event.tags, "a", "a kind 16 repost has one a tag");
  if (!a) return std::unexpected(std::move(a.error()));
  if (*a != nullptr) {
    constexpr std::string_view not_an_address = "a kind 16 a tag is an event address";
    if ((*a)->size() < 2) return std::unexpected(invalid(not_an_address));
    auto address = replacement::ReplacementAddress::from_str((**a)[1]);
    if (!address) return std::unexpected(invalid(not_an_address));
    out.address = std::move(*address);
  }
  if (!embedded) {
    out.reposted_kind = k_kind;
    return {};
  }
  // Needed besides the test of the k value, because the k tag may be missing.
  if (embedded->kind == 1) return std::unexpected(invalid(not_a_note));
  if (k_kind && *k_kind != embedded->kind) return std::unexpected(invalid("a kind 16 k tag matches the embedded kind"));
  // Compared only when an a tag gave an address; without that tag, an embedded event passes
  // whatever its own address is.
  if (out.address && replacement::ReplacementAddress::from_event(*embedded) != out.address) {
    return std::unexpected(invalid("a kind 16 a tag matches the embedded address"));
  }
  if (!names_author(keys, embedded->pubkey)) return std::unexpected(invalid(kAuthorSentence));
  out.author = embedded->pubkey;
  out.reposted_kind = embedded->kind;
  return {};
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

bool is_relay(std::string_view text) { return rule::matches(text, rule::relay); }

std::expected<std::string, error::DomainError> pubkey(std::string_view text) {
  if (!hex::is_lower_hex(text, 32)) return std::unexpected(invalid(kPubkeySentence));
  return std::string(text);
}

std::expected<const event::Tag*, error::DomainError> optional_tag(tags::Tags tags, std::string_view name,
                                                                  std::string_view message) {
  const tags::Single one = tags::single(tags, name);
  if (one.repeated) return std::unexpected(invalid(message));
  return one.tag;
}

std::expected<std::vector<std::string>, error::DomainError> participants(tags::Tags tags) {
  return tags::read_each(tags, "p", [](const event::Tag& tag) -> std::expected<std::string, error::DomainError> {
    if (tag.size() < 2) return std::unexpected(invalid(kPubkeySentence));
    return pubkey(tag[1]);
  });
}

std::expected<std::vector<std::string>, error::DomainError> quotes(tags::Tags tags) {
  return tags::read_each(tags, "q", [](const event::Tag& tag) -> std::expected<std::string, error::DomainError> {
    constexpr std::string_view sentence = "a repost quote is an event id or an address";
    if (tag.size() < 2) return std::unexpected(invalid(sentence));
    if (!hex::is_lower_hex(tag[1], 32) && !replacement::ReplacementAddress::from_str(tag[1])) {
      return std::unexpected(invalid(sentence));
    }
    // The size is at least 2 here, so anything other than 2 means a third element exists. An empty
    // hint counts as no hint.
    if (tag.size() != 2 && !tag[2].empty() && !is_relay(tag[2])) {
      return std::unexpected(invalid("a repost relay hint is ws:// or wss://"));
    }
    if (tag.size() > 3 && !tag[3].empty()) {
      if (auto key = pubkey(tag[3]); !key) return std::unexpected(std::move(key.error()));
    }
    // The relay hint and the key are checked but not kept.
    return tag[1];
  });
}

std::expected<Repost, error::DomainError> open_repost(const event::Event& event) {
  if (event.kind != 6 && event.kind != 16) return std::unexpected(invalid("a repost has kind 6 or kind 16"));
  const tags::Single e = tags::single(event.tags, "e");
  if (e.tag == nullptr || e.repeated) return std::unexpected(invalid("a repost has one e tag"));
  const event::Tag& e_tag = *e.tag;
  if (e_tag.size() < 2 || !hex::is_lower_hex(e_tag[1], 32)) {
    return std::unexpected(invalid("a repost event id is 32 lowercase hex bytes"));
  }
  if (e_tag.size() < 3 || !is_relay(e_tag[2])) {
    return std::unexpected(invalid("a repost e tag includes a ws:// or wss:// relay"));
  }
  auto keys = participants(event.tags);
  if (!keys) return std::unexpected(std::move(keys.error()));
  std::optional<event::Event> embedded;
  if (!event.content.empty()) {
    auto read = embedded_event(event.content);
    if (!read) return std::unexpected(std::move(read.error()));
    // Without this test the tag could name one event while the content carries another.
    if (read->id != e_tag[1]) return std::unexpected(invalid("a repost e tag matches the embedded event id"));
    if (read->is_protected()) return std::unexpected(invalid("a repost of a protected event has empty content"));
    embedded = std::move(*read);
  }
  // The initialisers follow the field order of Repost: the four empty ones are author, address,
  // quotes and reposted_kind, filled in later. Reordering the struct's fields means changing this
  // line too.
  Repost out{e_tag[1], e_tag[2], {}, {}, {}, {}, event.kind};
  if (!embedded && !keys->empty()) out.author = keys->front();
  auto kind_rules = event.kind == 6 ? read_kind_6(embedded, *keys, out) : read_kind_16(event, embedded, *keys, out);
  if (!kind_rules) return std::unexpected(std::move(kind_rules.error()));
  auto quoted = quotes(event.tags);
  if (!quoted) return std::unexpected(std::move(quoted.error()));
  out.quotes = std::move(*quoted);
  return out;
}

}  // namespace nostr::domain::repost
