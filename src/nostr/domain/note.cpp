/*
 * Reads a kind 1 event into a TextNote, refusing the whole event at the first tag that fails. The
 * e tags take two passes: they are first gathered into ThreadSlots, then resolved into root, reply
 * and mentions, because an unmarked reference can only be placed once it is known whether some
 * other e tag carries a marker. The q and p tags stand alone and are read afterwards. The tag
 * readers share the same field checks, so a bad key gives one sentence wherever it appears.
 */
#include "nostr/domain/note.h"

#include "nostr/domain/hex.h"
#include "nostr/domain/replacement.h"
#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::note {
namespace {

constexpr std::string_view kEventIdSentence = "a note event id is 32 lowercase hex bytes";
constexpr std::string_view kPubkeySentence = "a note pubkey is 32 lowercase hex bytes";
constexpr std::string_view kQuoteSentence = "a note quote is an event id or an address";

// Element `index` through `pubkey` when it is there and not empty.
std::expected<std::optional<std::string>, error::DomainError> optional_pubkey(const event::Tag& tag,
                                                                              std::size_t index) {
  // Missing and empty both mean no key. Other text must pass the hex check, so a malformed key
  // refuses the note instead of being dropped.
  if (tag.size() <= index || tag[index].empty()) return std::nullopt;
  auto key = pubkey(tag[index]);
  if (!key) return std::unexpected(std::move(key.error()));
  return std::move(*key);
}

struct ThreadSlots {
  std::optional<NoteRef> root, reply;
  std::vector<NoteRef> unmarked;
  // One marked tag switches the whole note to marker reading, which turns the unmarked references
  // into mentions.
  bool marked = false;
};

// The relay is checked before the id and the id before the key, so a tag with several faults
// reports the relay first.
std::expected<void, error::DomainError> read_e_tag(const event::Tag& tag, ThreadSlots& slots) {
  if (tag.size() < 2) return std::unexpected(invalid(kEventIdSentence));
  NoteRef ref;
  if (tag.size() >= 3) {
    auto relay = relay_hint(tag[2]);
    if (!relay) return std::unexpected(std::move(relay.error()));
    ref.relay = std::move(*relay);
  }
  auto id = event_id(tag[1]);
  if (!id) return std::unexpected(std::move(id.error()));
  ref.id = std::move(*id);
  auto key = optional_pubkey(tag, 4);
  if (!key) return std::unexpected(std::move(key.error()));
  ref.pubkey = std::move(*key);
  // Size alone decides this: with four elements, even an empty fourth one counts as a marker and
  // is refused below.
  if (tag.size() < 4) {
    slots.unmarked.push_back(std::move(ref));
    return {};
  }
  slots.marked = true;
  if (tag[3] == "root") {
    if (slots.root) return std::unexpected(invalid("a note has one root"));
    slots.root = std::move(ref);
  } else if (tag[3] == "reply") {
    if (slots.reply) return std::unexpected(invalid("a note has one reply parent"));
    slots.reply = std::move(ref);
  } else {
    return std::unexpected(invalid("a note marker is root or reply"));
  }
  return {};
}

void resolve_thread(ThreadSlots& slots, TextNote& note) {
  if (slots.marked) {
    note.root = std::move(slots.root);
    // A note with only a root marker answers the root itself, so the root is copied. With only a
    // reply marker, the root stays empty.
    note.reply = slots.reply ? std::move(slots.reply) : note.root;
    note.mentions = std::move(slots.unmarked);
    return;
  }
  auto& refs = slots.unmarked;
  if (refs.empty()) return;
  // Copied, not moved, since a lone reference is both front and back and becomes root and reply
  // alike. Two references leave no mentions; from a, b, c, d the root is a, the reply d and the
  // mentions b and c.
  note.root = refs.front();
  note.reply = refs.back();
  if (refs.size() > 2) note.mentions.assign(refs.begin() + 1, refs.end() - 1);
}

std::expected<NoteRef, error::DomainError> read_quote(const event::Tag& tag) {
  if (tag.size() < 2) return std::unexpected(invalid(kQuoteSentence));
  // The address is parsed only to test it; the quote keeps the text as written.
  if (!hex::is_lower_hex(tag[1], 32) && !replacement::ReplacementAddress::from_str(tag[1])) {
    return std::unexpected(invalid(kQuoteSentence));
  }
  NoteRef ref{tag[1], {}, {}};
  if (tag.size() >= 3) {
    auto relay = relay_hint(tag[2]);
    if (!relay) return std::unexpected(std::move(relay.error()));
    ref.relay = std::move(*relay);
  }
  auto key = optional_pubkey(tag, 3);
  if (!key) return std::unexpected(std::move(key.error()));
  ref.pubkey = std::move(*key);
  return ref;
}

std::expected<std::string, error::DomainError> read_p_tag(const event::Tag& tag) {
  if (tag.size() < 2) return std::unexpected(invalid(kPubkeySentence));
  auto key = pubkey(tag[1]);
  if (!key) return key;
  // The relay hint is checked but not kept, as the note stores only the key.
  if (tag.size() >= 3 && !tag[2].empty()) {
    if (auto relay = relay_hint(tag[2]); !relay) return std::unexpected(std::move(relay.error()));
  }
  return key;
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

std::expected<std::string, error::DomainError> relay_hint(std::string_view text) {
  if (text.empty() || rule::matches(text, rule::relay)) return std::string(text);
  return std::unexpected(invalid("a note relay hint is empty or ws:// or wss://"));
}

std::expected<std::string, error::DomainError> pubkey(std::string_view text) {
  if (!hex::is_lower_hex(text, 32)) return std::unexpected(invalid(kPubkeySentence));
  return std::string(text);
}

std::expected<std::string, error::DomainError> event_id(std::string_view text) {
  if (!hex::is_lower_hex(text, 32)) return std::unexpected(invalid(kEventIdSentence));
  return std::string(text);
}

std::expected<TextNote, error::DomainError> open_note(const event::Event& event) {
  if (event.kind != 1) return std::unexpected(invalid("a text note has kind 1"));
  ThreadSlots slots;
  // The slots fill up across the calls, so they are resolved only after the last e tag has passed.
  if (auto ok = tags::check_each(event.tags, "e", [&](const event::Tag& tag) { return read_e_tag(tag, slots); }); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  TextNote note;
  resolve_thread(slots, note);
  auto quotes = tags::read_each(event.tags, "q", read_quote);
  if (!quotes) return std::unexpected(std::move(quotes.error()));
  note.quotes = std::move(*quotes);
  auto keys = tags::read_each(event.tags, "p", read_p_tag);
  if (!keys) return std::unexpected(std::move(keys.error()));
  note.pubkeys = std::move(*keys);
  note.content = event.content;
  return note;
}

}  // namespace nostr::domain::note
