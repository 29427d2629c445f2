/*
 * Reads the two scopes of a comment out of an event's tags and stops at the first rule that is
 * broken. `comment_scopes` drives it: the declared kinds come first, then the root, then the
 * parent, and both scopes are built by the same three parsers. The root's author comes from the P
 * tag; a nostr parent's author comes from its own a or e tag and must be among the p keys. The
 * parent step takes that author out of the key list, and what is left becomes the mentions. Views
 * and tag pointers passed between steps refer to the event, which must outlive them.
 */
#include "nostr/domain/comment.h"

#include <algorithm>

#include "nostr/domain/external_id.h"
#include "nostr/domain/hex.h"
#include "nostr/domain/rule.h"

namespace nostr::domain::comment {
namespace {

using Scope = std::expected<CommentScope, error::DomainError>;

// The plain text of a kind, to compare with a declared one. This is stricter than comparing
// numbers: for kind 30023 only "30023" matches, not "030023" or "+30023".
std::string decimal_kind(std::uint16_t kind) { return std::to_string(kind); }

// Shares its number rule with `nostr_kind`, so a text that counts as an event kind there is
// exactly what external scopes refuse here.
bool is_number(std::string_view text) { return rule::number(text, rule::lenient_u16).has_value(); }

// The root scope from the one root tag found.
Scope root_scope(const event::Tag& root, std::string_view k_root, std::optional<std::string_view> author) {
  const std::string_view name = root[0];
  if (name == "I") {
    // Tested before the identifier is parsed, so a numeric K gets this sentence and not the one
    // about a mismatch.
    if (is_number(k_root)) return std::unexpected(invalid("an external root kind is not an event kind"));
    return parse_external(root, k_root);
  }
  if (!author) return std::unexpected(invalid("a nostr root requires a P tag"));
  if (name == "A") {
    auto scope = parse_address(root, *author);
    if (!scope) return scope;
    // `parse_address` returns the Address case or an error, so this `std::get` cannot throw. The
    // reference points into `scope` and is last used before `scope` is returned.
    const auto& address = std::get<CommentScope::Address>(scope->value).address;
    if (k_root != decimal_kind(address.kind)) return std::unexpected(invalid("K must equal the root address kind"));
    return scope;
  }
  // An E tag says nothing about the kind of its event, so there is nothing to compare K with; it
  // only has to be a 16-bit number, and its value is not kept.
  if (auto kind = nostr_kind(k_root); !kind) return std::unexpected(std::move(kind.error()));
  return parse_event(root, *author);
}

// What a parent reader hands back. `event_id` is filled by the addressable reader alone, because
// an event scope already holds its id.
struct Parent {
  CommentScope scope;
  std::optional<std::string> event_id;
};

// Reads an a tag together with its one e tag. For the address 30023:PK:intro, k must be "30023",
// PK must be among `keys`, and an author in element 3 of the e tag must be PK too. `keys` is
// changed only after the last check, so a refusal leaves it as it was.
std::expected<Parent, error::DomainError> addressable_parent(const event::Tag& a, bool has_i,
                                                             const std::vector<const event::Tag*>& e_tags,
                                                             std::string_view k_parent,
                                                             std::vector<std::string>& keys) {
  if (has_i || e_tags.size() != 1) {
    return std::unexpected(invalid("an addressable parent requires one a tag and one e tag"));
  }
  const event::Tag& e = *e_tags.front();
  if (e.size() < 2) return std::unexpected(invalid("a comment event id is empty"));
  if (auto id = event_id(e[1]); !id) return std::unexpected(std::move(id.error()));
  // The author is optional here because the address already names one. Its form is tested now;
  // whether it equals the address's pubkey can be tested only once the address has been parsed.
  if (e.size() > 3) {
    if (auto key = pubkey(e[3]); !key) return std::unexpected(std::move(key.error()));
  }
  // This hint is checked and then dropped; the scope keeps the hint of the a tag, which
  // `parse_address` reads.
  if (auto h = hint(e, 2, false); !h) return std::unexpected(std::move(h.error()));
  if (a.size() < 2) return std::unexpected(invalid("a comment address is empty"));
  auto address = replacement::ReplacementAddress::from_str(a[1]);
  if (!address) return std::unexpected(std::move(address.error()));
  if (std::ranges::find(keys, address->pubkey) == keys.end()) {
    return std::unexpected(invalid("a nostr parent requires a p tag"));
  }
  // The author passed in is the address's own pubkey, so the comparison inside always holds; the
  // call is made for the hint check and to build the scope.
  auto scope = parse_address(a, address->pubkey);
  if (!scope) return std::unexpected(std::move(scope.error()));
  if (k_parent != decimal_kind(address->kind)) return std::unexpected(invalid("k must equal the parent address kind"));
  if (e.size() > 3 && e[3] != address->pubkey) {
    return std::unexpected(invalid("the scope pubkey must match the author tag"));
  }
  // Removes each copy of the author, not just the first: keys X, Y, X with author X leave Y alone.
  std::erase(keys, address->pubkey);
  return Parent{std::move(*scope), e[1]};
}

// Reads a lone e tag as the parent. No address supplies the author here, so element 3 is required;
// that makes element 2 required as well, and `parse_event` refuses it when it is empty.
std::expected<Parent, error::DomainError> event_parent(const std::vector<const event::Tag*>& e_tags,
                                                       std::string_view k_parent, std::vector<std::string>& keys) {
  if (e_tags.size() != 1) return std::unexpected(invalid("a comment requires one parent scope tag"));
  const event::Tag& e = *e_tags.front();
  if (e.size() < 4) return std::unexpected(invalid("a parent event requires its author pubkey"));
  const std::string& author = e[3];
  // The keys were validated when they were collected, so finding the author among them also proves
  // that it is a well-formed pubkey.
  if (std::ranges::find(keys, author) == keys.end()) return std::unexpected(invalid("a nostr parent requires a p tag"));
  if (auto kind = nostr_kind(k_parent); !kind) return std::unexpected(std::move(kind.error()));
  auto scope = parse_event(e, author);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // `author` refers to the tag and not to an element of `keys`, so it keeps its value while the
  // vector shifts.
  std::erase(keys, author);
  return Parent{std::move(*scope), std::nullopt};
}

// The parent scope by the lower-case tags present: a (addressable), i (external)
// or neither (an event). Takes the parent's author out of `keys`.
std::expected<Parent, error::DomainError> parent_scope(const event::Tag* a, const event::Tag* i,
                                                       const std::vector<const event::Tag*>& e_tags,
                                                       std::string_view k_parent, std::vector<std::string>& keys) {
  // An a tag decides the reader even when an i tag is present, and that reader then refuses the
  // pair, so neither is silently ignored.
  if (a != nullptr) return addressable_parent(*a, i != nullptr, e_tags, k_parent, keys);
  if (i == nullptr) return event_parent(e_tags, k_parent, keys);
  if (!e_tags.empty()) return std::unexpected(invalid("an external parent has no event id"));
  if (is_number(k_parent)) return std::unexpected(invalid("an external parent kind is not an event kind"));
  // An external parent has no author to take out, so all p keys end up as mentions.
  auto scope = parse_external(*i, k_parent);
  if (!scope) return std::unexpected(std::move(scope.error()));
  return Parent{std::move(*scope), std::nullopt};
}

// The K or k value: the tag by `one`, with a value.
std::expected<std::string_view, error::DomainError> declared_kind(tags::Tags tags, std::string_view name) {
  auto tag = one(tags, name);
  if (!tag) return std::unexpected(std::move(tag.error()));
  // The null test has to come first, since `one` reports an absent tag as a null pointer and not
  // as an error.
  if (*tag == nullptr || (*tag)->size() < 2) return std::unexpected(invalid("a comment is missing K or k"));
  return std::string_view((**tag)[1]);
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

// There are three outcomes to handle: an error for a repeated name, null for an absent one, and
// otherwise a pointer into the caller's tags.
std::expected<const event::Tag*, error::DomainError> one(tags::Tags tags, std::string_view name) {
  const tags::Single found = tags::single(tags, name);
  if (found.repeated) return std::unexpected(invalid("a comment repeats a scope tag"));
  return found.tag;
}

std::expected<std::optional<std::string_view>, error::DomainError> hint(const event::Tag& tag, std::size_t index,
                                                                        bool allow_http) {
  // Absent and empty differ: an e tag that ends after its id has no hint, while one with "" in
  // element 2 is refused.
  if (tag.size() <= index) return std::nullopt;
  const std::string_view text = tag[index];
  if (text.empty()) return std::unexpected(invalid("a comment hint is empty"));
  // A text that fails the web rule falls through to the relay rule, so `allow_http` widens what is
  // accepted and does not replace it.
  if (allow_http && rule::matches(text, rule::web_hint)) return text;
  if (rule::matches(text, rule::relay)) return text;
  return std::unexpected(invalid("a comment hint is not a relay or URL"));
}

std::expected<std::string_view, error::DomainError> pubkey(std::string_view text) {
  // Decoding serves only as a test of length and case. The bytes are dropped and the caller gets
  // back a view of its own text.
  if (!hex::decode_lower_hex<32>(text, "comment author"))
    return std::unexpected(invalid("a comment author must be a pubkey"));
  return text;
}

std::expected<std::string_view, error::DomainError> event_id(std::string_view text) {
  if (!hex::decode_lower_hex<32>(text, "comment event id")) {
    return std::unexpected(invalid("a comment event id must be 32 lowercase hex bytes"));
  }
  return text;
}

std::expected<std::uint16_t, error::DomainError> nostr_kind(std::string_view text) {
  if (auto n = rule::number(text, rule::lenient_u16)) return static_cast<std::uint16_t>(*n);
  return std::unexpected(invalid("a comment kind must be a number or an external type"));
}

std::expected<std::optional<std::string_view>, error::DomainError> author_tag(tags::Tags tags) {
  auto tag = one(tags, "P");
  if (!tag) return std::unexpected(std::move(tag.error()));
  if (*tag == nullptr) return std::nullopt;
  const event::Tag& p = **tag;
  if (p.size() < 2) return std::unexpected(invalid("a comment author must be a pubkey"));
  // The P tag's hint must be valid but is not kept; the root scope takes its hint from the A or E
  // tag.
  if (auto h = hint(p, 2, false); !h) return std::unexpected(std::move(h.error()));
  auto key = pubkey(p[1]);
  if (!key) return std::unexpected(std::move(key.error()));
  return *key;
}

// Builds an event scope for a root or a parent. For a root, `author` is the P key, and an element
// 3 must agree with it; for a parent, `author` was read from element 3 itself, so that comparison
// always holds.
std::expected<CommentScope, error::DomainError> parse_event(const event::Tag& tag, std::string_view author) {
  if (tag.size() < 2) return std::unexpected(invalid("a comment event id is empty"));
  if (auto id = event_id(tag[1]); !id) return std::unexpected(std::move(id.error()));
  auto relay = hint(tag, 2, false);
  if (!relay) return std::unexpected(std::move(relay.error()));
  if (tag.size() > 3 && tag[3] != author) return std::unexpected(invalid("the scope pubkey must match the author tag"));
  if (auto key = pubkey(author); !key) return std::unexpected(std::move(key.error()));
  CommentScope::Event scope{tag[1], std::string(author), std::nullopt};
  if (*relay) scope.relay_hint = std::string(**relay);
  return CommentScope{std::move(scope)};
}

std::expected<CommentScope, error::DomainError> parse_address(const event::Tag& tag, std::string_view author) {
  if (tag.size() < 2) return std::unexpected(invalid("a comment address is empty"));
  auto address = replacement::ReplacementAddress::from_str(tag[1]);
  if (!address) return std::unexpected(std::move(address.error()));
  // Has to stay ahead of the construction below, which moves the address away.
  if (address->pubkey != author) return std::unexpected(invalid("the address pubkey must match the author tag"));
  auto relay = hint(tag, 2, false);
  if (!relay) return std::unexpected(std::move(relay.error()));
  CommentScope::Address scope{std::move(*address), std::string(author), std::nullopt};
  if (*relay) scope.relay_hint = std::string(**relay);
  return CommentScope{std::move(scope)};
}

std::expected<CommentScope, error::DomainError> parse_external(const event::Tag& tag, std::string_view declared_kind) {
  if (tag.size() < 2) return std::unexpected(invalid("an external identifier is empty"));
  auto kind = external_id::external_id_kind(tag[1]);
  if (!kind) return std::unexpected(std::move(kind.error()));
  // The declared kind is matched as exact text, so a difference in case is enough to refuse the
  // tag.
  if (*kind != declared_kind) return std::unexpected(invalid("an external identifier does not match its kind"));
  auto url = hint(tag, 2, true);
  if (!url) return std::unexpected(std::move(url.error()));
  CommentScope::External scope{tag[1], std::move(*kind), std::nullopt};
  if (*url) scope.url_hint = std::string(**url);
  return CommentScope{std::move(scope)};
}

// Collects all the root tags instead of stopping at the first, so that the caller can refuse an A
// beside an E; otherwise one of them would silently win.
std::expected<std::vector<const event::Tag*>, error::DomainError> root_scope_tags(tags::Tags tags) {
  std::vector<const event::Tag*> found;
  for (std::string_view name : {"A", "E", "I"}) {
    auto tag = one(tags, name);
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (*tag != nullptr) found.push_back(*tag);
  }
  return found;
}

std::expected<std::vector<std::string>, error::DomainError> parent_author_keys(tags::Tags tags) {
  std::vector<std::string> keys;
  for (const auto& tag : tags::with_name(tags, "p")) {
    if (auto h = hint(tag, 2, false); !h) return std::unexpected(std::move(h.error()));
    if (tag.size() < 2) return std::unexpected(invalid("a comment author must be a pubkey"));
    auto key = pubkey(tag[1]);
    if (!key) return std::unexpected(std::move(key.error()));
    keys.emplace_back(*key);
  }
  return keys;
}

std::expected<std::vector<std::string>, error::DomainError> quoted_references(tags::Tags tags) {
  std::vector<std::string> quotes;
  for (const auto& tag : tags::with_name(tags, "q")) {
    // The size test guards `tag[1]`. An address must parse in full here, so a text such as "a:b",
    // which a chat quote lets through, does not pass on its colon alone.
    const bool ok = tag.size() >= 2 &&
                    (hex::is_lower_hex(tag[1], 32) || replacement::ReplacementAddress::from_str(tag[1]).has_value());
    if (!ok) return std::unexpected(invalid("a quote must be an event id or address"));
    quotes.push_back(tag[1]);
  }
  return quotes;
}

// The order of the steps is visible to callers: when several tags are wrong, the earliest step
// decides which sentence is returned.
std::expected<Comment, error::DomainError> comment_scopes(const event::Event& event) {
  const tags::Tags all = event.tags;
  auto k_root = declared_kind(all, "K");
  if (!k_root) return std::unexpected(std::move(k_root.error()));
  auto k_parent = declared_kind(all, "k");
  if (!k_parent) return std::unexpected(std::move(k_parent.error()));
  auto roots = root_scope_tags(all);
  if (!roots) return std::unexpected(std::move(roots.error()));
  // Refuses none as well as several; `front()` below relies on there being one.
  if (roots->size() != 1) return std::unexpected(invalid("a comment requires one root scope tag"));
  auto author = author_tag(all);
  if (!author) return std::unexpected(std::move(author.error()));
  auto root = root_scope(*roots->front(), *k_root, *author);
  if (!root) return std::unexpected(std::move(root.error()));

  auto a = one(all, "a");
  if (!a) return std::unexpected(std::move(a.error()));
  auto i = one(all, "i");
  if (!i) return std::unexpected(std::move(i.error()));
  std::vector<const event::Tag*> e_tags;
  // Stores the address of the tag itself, so `with_name` has to yield references to the event's
  // tags; a copy would leave a dangling pointer.
  for (const auto& tag : tags::with_name(all, "e")) e_tags.push_back(&tag);
  // Runs for each case of parent, so a malformed p tag refuses the event even when the parent is
  // external.
  auto keys = parent_author_keys(all);
  if (!keys) return std::unexpected(std::move(keys.error()));

  // Edits `keys` in place. They may be moved into the result as mentions only after this call.
  auto parent = parent_scope(*a, *i, e_tags, *k_parent, *keys);
  if (!parent) return std::unexpected(std::move(parent.error()));

  auto quotes = quoted_references(all);
  if (!quotes) return std::unexpected(std::move(quotes.error()));
  return Comment{std::move(*root), std::move(parent->scope), std::move(parent->event_id),
                 std::move(*keys), std::move(*quotes),       event.content};
}

std::expected<Comment, error::DomainError> open_comment(const event::Event& event) {
  if (event.kind != 1111) return std::unexpected(invalid("a comment has kind 1111"));
  return comment_scopes(event);
}

bool is_top_level(const Comment& comment) {
  const auto& root = comment.root.value;
  const auto& parent = comment.parent.value;
  // Besides settling the answer for unlike cases, this keeps the `std::get` calls below from
  // throwing, as they assume that the parent holds the same case as the root.
  if (root.index() != parent.index()) return false;
  if (const auto* r = std::get_if<CommentScope::Address>(&root)) {
    const auto& p = std::get<CommentScope::Address>(parent);
    // `parent_event_id` plays no part: a comment whose root and parent are both 30023:PK:intro is
    // top level whichever event its e tag names.
    return r->address.kind == p.address.kind && r->address.pubkey == p.address.pubkey && r->address.d == p.address.d;
  }
  if (const auto* r = std::get_if<CommentScope::Event>(&root)) return r->id == std::get<CommentScope::Event>(parent).id;
  return std::get<CommentScope::External>(root).value == std::get<CommentScope::External>(parent).value;
}

}  // namespace nostr::domain::comment
