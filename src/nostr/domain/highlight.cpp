/*
 * Reads a highlight by walking the event's tags once and sending each single-letter tag to its own
 * reader, which appends to the shared result. Sources, attributions and mentions therefore keep
 * tag order. Whether a comment tag exists is settled before the walk, because it changes how r
 * tags are judged. The context and comment are read afterwards, so a bad source tag is reported
 * ahead of a bad comment.
 */
#include "nostr/domain/highlight.h"

#include "nostr/domain/external_id.h"
#include "nostr/domain/hex.h"
#include "nostr/domain/rule.h"
#include "nostr/domain/snippet.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::highlight {
namespace {

using Source = HighlightSource;

// Element 2 through `optional_relay` when the tag has one.
std::expected<std::optional<std::string>, error::DomainError> relay_at_two(const event::Tag& tag) {
  if (tag.size() < 3) return std::nullopt;
  return optional_relay(tag[2]);
}

std::expected<void, error::DomainError> read_address(const event::Tag& tag, Highlight& out) {
  // The size is tested only from below, so elements after the relay are ignored. The i, p and r
  // readers refuse extra elements instead.
  if (tag.size() < 2) return std::unexpected(invalid("a highlighted address is empty"));
  auto address = replacement::ReplacementAddress::from_str(tag[1]);
  if (!address) return std::unexpected(invalid("a highlighted address is kind:pubkey:identifier"));
  auto relay = relay_at_two(tag);
  if (!relay) return std::unexpected(std::move(relay.error()));
  out.sources.push_back({Source::Address{std::move(*address), std::move(*relay)}});
  return {};
}

std::expected<void, error::DomainError> read_event(const event::Tag& tag, Highlight& out) {
  if (tag.size() < 2 || !hex::is_lower_hex(tag[1], 32)) {
    return std::unexpected(invalid("a highlighted event id must be 32 lowercase hex bytes"));
  }
  auto relay = relay_at_two(tag);
  if (!relay) return std::unexpected(std::move(relay.error()));
  out.sources.push_back({Source::EventId{tag[1], std::move(*relay)}});
  return {};
}

std::expected<void, error::DomainError> read_external(const event::Tag& tag, Highlight& out) {
  if (tag.size() < 2 || tag.size() > 3) {
    return std::unexpected(invalid("a highlight i tag needs an identifier and optional URL hint"));
  }
  // The identifier must be one that external_id recognises; its refusal is passed on with its own
  // wording.
  auto kind = external_id::external_id_kind(tag[1]);
  if (!kind) return std::unexpected(std::move(kind.error()));
  Source::External external{tag[1], std::move(*kind), {}};
  if (tag.size() == 3) {
    if (!snippet::valid_http_url(tag[2])) return std::unexpected(invalid("a highlight i hint must be an HTTP URL"));
    external.url_hint = tag[2];
  }
  out.sources.push_back({std::move(external)});
  return {};
}

std::optional<AttributionRole> role_word(std::string_view text) {
  if (text == "author") return AttributionRole::Author;
  if (text == "editor") return AttributionRole::Editor;
  return std::nullopt;
}

std::expected<void, error::DomainError> read_person(const event::Tag& tag, Highlight& out) {
  if (tag.size() < 2 || !hex::is_lower_hex(tag[1], 32)) {
    return std::unexpected(invalid("a highlight pubkey must be 32 lowercase hex bytes"));
  }
  // The length decides how element 2 is read. In a four-element tag it is a relay and the role
  // follows; in a three-element tag it may be either.
  switch (tag.size()) {
    case 2: out.attributions.push_back({tag[1], {}, {}}); return {};
    case 3: {
      // The words are tried before the relay, as "mention" or "author" would fail the relay test.
      // An empty element falls through to that test and gives an attribution with neither relay
      // nor role.
      if (tag[2] == "mention") {
        out.mentioned_pubkeys.push_back(tag[1]);
      } else if (auto role = role_word(tag[2])) {
        out.attributions.push_back({tag[1], {}, role});
      } else {
        auto relay = optional_relay(tag[2]);
        if (!relay) return std::unexpected(std::move(relay.error()));
        out.attributions.push_back({tag[1], std::move(*relay), {}});
      }
      return {};
    }
    case 4: {
      const auto role = role_word(tag[3]);
      // Past this test a missing role can only mean "mention", which the branch below relies on.
      if (!role && tag[3] != "mention") {
        return std::unexpected(invalid("a highlight role is author, editor, or mention"));
      }
      auto relay = optional_relay(tag[2]);
      if (!relay) return std::unexpected(std::move(relay.error()));
      if (role) {
        out.attributions.push_back({tag[1], std::move(*relay), role});
      } else {
        out.mentioned_pubkeys.push_back(tag[1]);
      }
      return {};
    }
    default: return std::unexpected(invalid("a highlight p tag is a pubkey, an optional relay, and an optional role"));
  }
}

std::expected<void, error::DomainError> read_reference(const event::Tag& tag, bool quote, Highlight& out) {
  if (tag.size() < 2 || tag.size() > 3 || tag[1].empty()) {
    return std::unexpected(invalid("a highlight r tag needs a source or mention value"));
  }
  const bool web = snippet::valid_http_url(tag[1]);
  // In a quote highlight a bare URL could be the source or merely a link in the comment, so it
  // needs a marker. Text that is not a web URL may still go unmarked, and so may a URL when there
  // is no comment tag.
  if (quote && tag.size() == 2 && web) {
    return std::unexpected(invalid("a quote highlight URL needs a source or mention marker"));
  }
  if (tag.size() == 3) {
    if (tag[2] == "mention") {
      out.mentioned_urls.push_back(tag[1]);
      return {};
    }
    if (tag[2] != "source") return std::unexpected(invalid("a highlight r marker must be source or mention"));
  }
  // Reached by unmarked tags and by those marked "source", which are treated alike from here on.
  // The form of the value alone picks between a URL and a plain reference.
  if (web) {
    out.sources.push_back({Source::Url{tag[1]}});
  } else {
    out.sources.push_back({Source::Reference{tag[1]}});
  }
  return {};
}

std::expected<std::optional<std::string>, error::DomainError> context_of(tags::Tags tags) {
  const tags::Single one = tags::single(tags, "context");
  if (one.tag == nullptr) return std::nullopt;
  if (one.repeated || !tags::has_value(*one.tag)) {
    return std::unexpected(invalid("a highlight context is one non-empty value"));
  }
  return (*one.tag)[1];
}

std::expected<std::optional<std::string>, error::DomainError> comment_of(tags::Tags tags) {
  const tags::Single one = tags::single(tags, "comment");
  if (one.tag == nullptr) return std::nullopt;
  if (one.repeated) return std::unexpected(invalid("a quote highlight has one comment tag"));
  // A tag without a value gives a comment that is present but empty, which differs from the unset
  // result for no tag; an explicit empty value is refused.
  if (one.tag->size() < 2) return std::string();
  if ((*one.tag)[1].empty()) return std::unexpected(invalid("a quote highlight comment is non-empty"));
  return (*one.tag)[1];
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

// An empty text succeeds with no relay, so a tag can leave the position blank before a role. The
// result is a copy and does not depend on the tag's lifetime.
std::expected<std::optional<std::string>, error::DomainError> optional_relay(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (!rule::matches(text, rule::relay))
    return std::unexpected(invalid("a highlight relay hint must be ws:// or wss://"));
  return std::string(text);
}

std::expected<Highlight, error::DomainError> open_highlight(const event::Event& event) {
  if (event.kind != 9802) return std::unexpected(invalid("a highlight has kind 9802"));
  const bool quote = tags::any(event.tags, "comment");
  Highlight out;
  for (const auto& tag : event.tags) {
    // Longer names, "context" and "comment" among them, are skipped here. The test also guarantees
    // that the name has a first character for the switch.
    if (tag.empty() || tag[0].size() != 1) continue;
    // Starts out as a success, so a letter without a reader passes through the check after the
    // switch and is ignored.
    std::expected<void, error::DomainError> read;
    switch (tag[0][0]) {
      case 'a': read = read_address(tag, out); break;
      case 'e': read = read_event(tag, out); break;
      case 'i': read = read_external(tag, out); break;
      case 'p': read = read_person(tag, out); break;
      case 'r': read = read_reference(tag, quote, out); break;
      default: break;
    }
    if (!read) return std::unexpected(std::move(read.error()));
  }
  auto context = context_of(event.tags);
  if (!context) return std::unexpected(std::move(context.error()));
  out.context = std::move(*context);
  auto comment = comment_of(event.tags);
  if (!comment) return std::unexpected(std::move(comment.error()));
  out.comment = std::move(*comment);
  out.content = event.content;
  return out;
}

}  // namespace nostr::domain::highlight
