/*
 * Turns wiki events into checked structs, stopping at the first rule that fails. An opener checks
 * the kind, then reads tags through small helpers that return std::expected, so a refusal travels
 * up unchanged to the caller. Identifiers are compared with their normalized form and never
 * repaired, while link names inside an article are normalized on the way in. Article content is
 * walked twice, first to gather reference definitions and then to resolve links against them. No
 * state outlives a call, but several helpers return views or pointers into the event, which must
 * stay alive while they are used.
 */
#include "nostr/domain/wiki.h"

#include <iterator>
#include <unordered_map>

#include "nostr/domain/hex.h"
#include "nostr/domain/rule.h"
#include "platform/text.h"
#include "platform/unicode.h"

namespace nostr::domain::wiki {
namespace {

// ---- identifiers ----

// The first pass for one character: dashes for white space and "-", lower-cased
// letters, digits as they are; everything else dropped.
void fold_character(std::string& out, char32_t c) {
  // ASCII is settled here without the Unicode tables, and the return below drops whatever matched
  // no branch. "C++ (3rd)" folds to "c-3rd": the plus signs and parentheses vanish and the space
  // becomes a dash.
  if (c < 0x80) {
    const char ascii = static_cast<char>(c);
    // The range from tab to carriage return also covers line feed, vertical tab and form feed.
    if (ascii == '-' || ascii == ' ' || (ascii >= '\t' && ascii <= '\r')) {
      out.push_back('-');
    } else if (ascii >= 'A' && ascii <= 'Z') {
      out.push_back(static_cast<char>(ascii - 'A' + 'a'));
    } else if ((ascii >= 'a' && ascii <= 'z') || (ascii >= '0' && ascii <= '9')) {
      out.push_back(ascii);
    }
    return;
  }
  if (platform::text::is_white_space(c)) {
    out.push_back('-');
  } else if (platform::unicode::is_alphabetic(c)) {
    // Lower-casing can yield more than one code point, so the result is decoded again and filtered
    // piece by piece. The full mapping turns a dotted capital I (U+0130) into "i" and a combining
    // dot, and the dot stays only if it counts as alphanumeric.
    std::string lower;
    platform::unicode::append_lower(lower, c);
    for (std::string_view rest = lower; !rest.empty();) {
      const auto [d, length] = platform::text::decode(rest);
      if (platform::unicode::is_alphanumeric(d)) {
        out.append(rest.substr(0, length));
      } else if (platform::text::is_white_space(d)) {
        out.push_back('-');
      }
      rest.remove_prefix(length);
    }
  } else if (platform::unicode::is_numeric(c)) {
    platform::text::append_utf8(out, c);
  }
}

// ---- links ----

// The first `c` at or after a position, for positions that never go back: each
// byte of the line is looked at once, however many searches share it.
class ForwardFind {
 public:
  // Keeps a view of the line, so the searcher must not outlive the text it was given.
  ForwardFind(std::string_view line, char c) : line_(line), c_(c) {}
  std::size_t from(std::size_t start) {
    // A new search runs only when there is no answer yet, when the start moved back, or when the
    // last hit now lies behind the start. A cached "not found" holds for later starts too. In
    // "[[[x] y" the starts 1, 2 and 3 all get 4 from one search.
    if (!searched_ || start < searched_from_ || (found_ != std::string_view::npos && start > found_)) {
      found_ = line_.find(c_, start);
      searched_from_ = start;
      searched_ = true;
    }
    return found_;
  }

 private:
  std::string_view line_;
  char c_;
  bool searched_ = false;
  std::size_t searched_from_ = 0;
  std::size_t found_ = std::string_view::npos;
};

using Definitions = std::unordered_map<std::string_view, std::string_view>;

// Calls `each` with every line: split at line feeds, one carriage return before a
// line feed removed.
template <class Each>
std::expected<void, error::DomainError> for_each_line(std::string_view content, Each each) {
  // The test is <= so that content ending in a line feed still yields its last, empty line: "a\n"
  // gives "a" and "". Empty content gives one empty line.
  for (std::size_t start = 0; start <= content.size();) {
    const auto end = content.find('\n', start);
    std::string_view line = content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A carriage return at the very end of the content, with no line feed after it, stays in the
    // line.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // The first refusal ends the walk, so later lines are not visited.
    if (auto ok = each(line); !ok) return ok;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

// Finds a "[", pairs it with the next "]" and lets the byte after that decide: "(" starts an
// external link, "[" a reference, and anything else leaves plain text. Links found before a
// refusal remain in `links`; wiki_links discards them.
std::expected<void, error::DomainError> scan_line(std::string_view line, const Definitions& definitions,
                                                  std::vector<WikiLink>& links) {
  // Without this return, the index of the last byte would wrap around on an empty line.
  if (line.empty()) return {};
  ForwardFind close_bracket(line, ']');
  ForwardFind close_paren(line, ')');
  const std::size_t last = line.size() - 1;
  for (std::size_t pos = 0;;) {
    const auto open = line.find('[', pos);
    if (open == std::string_view::npos || open == last) return {};
    const auto close = close_bracket.from(open + 1);
    // A "]" that ends the line has nothing after it to make a link, and a later "[" could only
    // meet that same bracket or none, so the line is finished.
    if (close == std::string_view::npos || close == last) return {};
    // The label ends at the first "]" and may itself hold a "[": "[a [b](c)" gives the label "a
    // [b".
    const std::string_view label = line.substr(open + 1, close - open - 1);
    const char next = line[close + 1];
    if (next == '(') {
      // When the parenthesis is the last byte there is nothing left to search. Once "](" has been
      // seen, a missing ")" is a refusal and not plain text.
      const auto end = close + 1 == last ? std::string_view::npos : close_paren.from(close + 2);
      if (end == std::string_view::npos) return std::unexpected(invalid("a wiki link has a target"));
      // The target ends at the first ")", so "[x](a(b)c)" gives "a(b" and leaves "c)" as text.
      const std::string_view target = line.substr(close + 2, end - close - 2);
      if (label.empty() || target.empty() || rule::has_white_space(target)) {
        return std::unexpected(invalid("a wiki link has text and a target"));
      }
      links.push_back({WikiLink::External{std::string(label), std::string(target)}});
      pos = end + 1;
    } else if (next == '[') {
      const auto end = close + 1 == last ? std::string_view::npos : close_bracket.from(close + 2);
      if (end == std::string_view::npos) return std::unexpected(invalid("a wiki link has a target"));
      if (label.empty()) return std::unexpected(invalid("a wiki link has text"));
      std::string_view reference = line.substr(close + 2, end - close - 2);
      // "[Foo][]" refers to its own label.
      if (reference.empty()) reference = label;
      // Definitions win over wiki names and are matched byte for byte, before any normalizing.
      // With "[Guide]: /g" defined, "[docs][Guide]" is external with target "/g"; without it, the
      // link is internal with identifier "guide".
      if (const auto found = definitions.find(reference); found != definitions.end()) {
        links.push_back({WikiLink::External{std::string(label), std::string(found->second)}});
      } else {
        std::string identifier = normalize_wiki_identifier(reference);
        // A name made only of punctuation, as in "[x][!!]", normalizes to nothing and could not
        // address an article.
        if (identifier.empty()) return std::unexpected(invalid("a wikilink has a name"));
        links.push_back({WikiLink::Internal{std::string(label), std::move(identifier)}});
      }
      pos = end + 1;
    } else {
      // Moves past the "[" alone. Brackets nested before the same "]" get that position from the
      // cache, which keeps the cost linear.
      pos = open + 1;
    }
  }
}

// ---- tags ----

std::expected<void, error::DomainError> check_markers(tags::Tags tags) {
  // marked_version passes over tags whose marker it was not asked for, so this check is what
  // refuses an a or e tag with a missing or unknown marker instead of letting it go unnoticed.
  for (const auto& tag : tags) {
    if (!tags::named(tag, "a") && !tags::named(tag, "e")) continue;
    if (tag.size() < 4 || (tag[3] != "fork" && tag[3] != "defer")) {
      return std::unexpected(invalid("a wiki reference is fork or defer"));
    }
  }
  return {};
}

// The value of `one` through `text`, or none.
std::expected<std::optional<std::string>, error::DomainError> optional_text(tags::Tags tags, std::string_view name,
                                                                            std::string_view message) {
  auto value = one(tags, name, message);
  if (!value) return std::unexpected(std::move(value.error()));
  // An absent tag is a success without a value; only a tag that is present can be refused.
  if (!*value) return std::nullopt;
  return text(**value, message);
}

// The one a tag of two or three elements, or `message`.
std::expected<const event::Tag*, error::DomainError> one_article_tag(tags::Tags tags, std::string_view message) {
  const tags::Single a = tags::single(tags, "a");
  // A fourth element is refused, so the markers used in articles have no place here. The pointer
  // returned on success is not null and points into the event's tags.
  if (a.tag == nullptr || a.repeated || a.tag->size() < 2 || a.tag->size() > 3) {
    return std::unexpected(invalid(message));
  }
  return a.tag;
}

std::expected<std::optional<std::string>, error::DomainError> relay_at(const event::Tag& tag, std::size_t index) {
  // A missing element means the same as an empty one: no relay.
  if (tag.size() <= index) return std::nullopt;
  return relay(tag[index]);
}

// Filled across the calls of read_merge_e, one call per e tag, which is how a second source or
// base is noticed. After the last call a source is required and a base is not.
struct MergeVersions {
  std::optional<std::string> source, source_relay, base;
};

// The length tells the two roles apart: ["e", id] or ["e", id, relay] is the base version, and
// ["e", id, relay, "source"] is the source. Other shapes are refused.
std::expected<void, error::DomainError> read_merge_e(const event::Tag& tag, MergeVersions& versions) {
  constexpr std::string_view marked = "a wiki merge source is marked source";
  if (tag.size() > 3 || tag.size() < 2) {
    if (tag.size() != 4 || tag[3] != "source") return std::unexpected(invalid(marked));
    if (versions.source) return std::unexpected(invalid("a wiki merge names one source"));
    auto id = event_id(tag[1]);
    if (!id) return std::unexpected(std::move(id.error()));
    auto hint = relay(tag[2]);
    if (!hint) return std::unexpected(std::move(hint.error()));
    versions.source = std::move(*id);
    versions.source_relay = std::move(*hint);
    return {};
  }
  if (versions.base) return std::unexpected(invalid("a wiki merge names one base version"));
  auto id = event_id(tag[1]);
  if (!id) return std::unexpected(std::move(id.error()));
  // The base's relay hint must be well formed, but it is not kept.
  if (auto hint = relay_at(tag, 2); !hint) return std::unexpected(std::move(hint.error()));
  versions.base = std::move(*id);
  return {};
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

std::string normalize_wiki_identifier(std::string_view text) {
  std::string folded;
  folded.reserve(text.size());
  // First pass: each character is folded alone, so runs of dashes and dashes at either end can
  // still appear in `folded`.
  for (std::string_view rest = text; !rest.empty();) {
    const auto [c, length] = platform::text::decode(rest);
    fold_character(folded, c);
    rest.remove_prefix(length);
  }
  std::string out;
  out.reserve(folded.size());
  // Second pass: a dash is kept only after something other than a dash. "  Hello -- World! " was
  // folded to "--hello----world-" and becomes "hello-world-" here.
  for (char c : folded) {
    if (c == '-' && (out.empty() || out.back() == '-')) continue;
    out.push_back(c);
  }
  // Runs are already collapsed, so at most one dash can be left at the end.
  if (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::expected<std::string, error::DomainError> normalized_identifier(std::string_view text) {
  // The empty text needs its own test because it equals its normalized form. "Foo" is refused and
  // not turned into "foo"; "-" is refused because it normalizes to nothing.
  if (text.empty() || normalize_wiki_identifier(text) != text) {
    return std::unexpected(invalid("a wiki identifier is already normalized"));
  }
  return std::string(text);
}

// Both views in the result point into the caller's line.
std::optional<std::pair<std::string_view, std::string_view>> reference_definition(std::string_view line) {
  line = platform::text::trim_white_space(line);
  if (!line.starts_with('[')) return std::nullopt;
  // The label runs to the first "]:" and not to the first "]", so "[a]b]: c" defines "a]b". A hit
  // at position 1 means an empty label.
  const auto close = line.find("]:", 1);
  if (close == std::string_view::npos || close == 1) return std::nullopt;
  const std::string_view target = platform::text::trim_white_space(line.substr(close + 2));
  // "[note]: see below" is therefore no definition, and wiki_links scans it for links like other
  // text.
  if (target.empty() || rule::has_white_space(target)) return std::nullopt;
  return std::pair{line.substr(1, close - 1), target};
}

std::expected<std::vector<WikiLink>, error::DomainError> wiki_links(std::string_view content) {
  // Keys and targets are views into `content`, which must stay unchanged until both passes are
  // done. The links returned own their strings.
  Definitions definitions;
  auto defined = for_each_line(content, [&](std::string_view line) -> std::expected<void, error::DomainError> {
    const auto definition = reference_definition(line);
    // A repeated label is refused even when both targets agree.
    if (definition && !definitions.emplace(definition->first, definition->second).second) {
      return std::unexpected(invalid("a wiki reference is defined once"));
    }
    return {};
  });
  if (!defined) return std::unexpected(std::move(defined.error()));
  std::vector<WikiLink> links;
  auto scanned = for_each_line(content, [&](std::string_view line) -> std::expected<void, error::DomainError> {
    // Definition lines are left out so that brackets inside a target are not taken for links.
    if (line.empty() || reference_definition(line)) return {};
    return scan_line(line, definitions, links);
  });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  return links;
}

std::expected<replacement::ReplacementAddress, error::DomainError> article_address(std::string_view text) {
  auto address = replacement::ReplacementAddress::from_str(text);
  // A text that does not parse and an address of another kind get the same sentence, so the
  // parser's own error is dropped.
  if (!address || address->kind != 30818) return std::unexpected(invalid("a wiki address names an article"));
  if (auto d = normalized_identifier(address->d); !d) return std::unexpected(std::move(d.error()));
  return std::move(*address);
}

// Gathers the a and e tags that carry `marker` and joins them into one version. The two may come
// in either order, with other tags between them.
std::expected<std::optional<WikiVersion>, error::DomainError> marked_version(tags::Tags tags, std::string_view marker) {
  std::optional<replacement::ReplacementAddress> address;
  std::optional<std::string> id, address_relay, id_relay;
  for (const auto& tag : tags) {
    const bool is_a = tags::named(tag, "a");
    if ((!is_a && !tags::named(tag, "e")) || tag.size() < 4 || tag[3] != marker) continue;
    // An article reference has exactly four elements: name, value, relay hint (possibly empty) and
    // marker.
    if (tag.size() != 4) return std::unexpected(invalid("a wiki reference is an address or an event id"));
    auto hint = relay(tag[2]);
    if (!hint) return std::unexpected(std::move(hint.error()));
    if (is_a) {
      if (address) return std::unexpected(invalid("a wiki reference names one article"));
      auto parsed = article_address(tag[1]);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      address = std::move(*parsed);
      address_relay = std::move(*hint);
    } else {
      if (id) return std::unexpected(invalid("a wiki reference names one version"));
      auto parsed = event_id(tag[1]);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      id = std::move(*parsed);
      id_relay = std::move(*hint);
    }
  }
  if (!address && !id) return std::nullopt;
  // One half alone is refused: the address says which article, the event id which version of it.
  if (!address || !id) return std::unexpected(invalid("a wiki reference names the article and the version"));
  return WikiVersion{std::move(*address), std::move(*id),
                     address_relay ? std::move(address_relay) : std::move(id_relay)};
}

std::expected<std::optional<std::string_view>, error::DomainError> one(tags::Tags tags, std::string_view name,
                                                                       std::string_view message) {
  const tags::Single found = tags::single(tags, name);
  // Absence is left to the caller, since some tags are optional. `message` covers only a repeated
  // tag or one without a value.
  if (found.tag == nullptr) return std::nullopt;
  if (found.repeated || !tags::has_value(*found.tag)) return std::unexpected(invalid(message));
  // The view points into the tag, so the event must outlive it.
  return std::string_view((*found.tag)[1]);
}

std::expected<std::string, error::DomainError> text(std::string_view value, std::string_view message) {
  if (!rule::fits(value, rule::printable_4096)) return std::unexpected(invalid(message));
  return std::string(value);
}

std::expected<std::optional<std::string>, error::DomainError> relay(std::string_view value) {
  // The result has two layers: an empty optional is a success without a relay, while a malformed
  // relay is an error. Callers have to test the outer layer first.
  if (value.empty()) return std::nullopt;
  if (!rule::matches(value, rule::relay_of_seven)) return std::unexpected(invalid("a wiki relay is ws:// or wss://"));
  return std::string(value);
}

std::expected<std::string, error::DomainError> event_id(std::string_view value) {
  // 32 bytes are 64 characters. Only the form is checked, not whether such an event exists.
  if (!hex::is_lower_hex(value, 32)) return std::unexpected(invalid("a wiki event id is 32 lowercase hex bytes"));
  return std::string(value);
}

std::expected<WikiArticle, error::DomainError> open_wiki_article(const event::Event& event) {
  if (event.kind != 30818) return std::unexpected(invalid("a wiki article has kind 30818"));
  if (event.content.empty()) return std::unexpected(invalid("a wiki article has text"));
  // Runs before marked_version, which relies on it to have refused stray markers.
  if (auto ok = check_markers(event.tags); !ok) return std::unexpected(std::move(ok.error()));
  WikiArticle out;
  constexpr std::string_view one_identifier = "a wiki article has one identifier";
  auto d = one(event.tags, "d", one_identifier);
  if (!d) return std::unexpected(std::move(d.error()));
  // A missing d tag is refused with the same sentence as a repeated one.
  if (!*d) return std::unexpected(invalid(one_identifier));
  auto identifier = normalized_identifier(**d);
  if (!identifier) return std::unexpected(std::move(identifier.error()));
  out.identifier = std::move(*identifier);
  auto title = optional_text(event.tags, "title", "a wiki title is text");
  if (!title) return std::unexpected(std::move(title.error()));
  out.title = std::move(*title);
  auto summary = optional_text(event.tags, "summary", "a wiki summary is text");
  if (!summary) return std::unexpected(std::move(summary.error()));
  out.summary = std::move(*summary);
  // fork and defer are read independently, so an article may carry both, one or neither.
  auto fork = marked_version(event.tags, "fork");
  if (!fork) return std::unexpected(std::move(fork.error()));
  out.fork = std::move(*fork);
  auto defer = marked_version(event.tags, "defer");
  if (!defer) return std::unexpected(std::move(defer.error()));
  out.defer = std::move(*defer);
  // One malformed link or duplicate definition refuses the whole article.
  auto links = wiki_links(event.content);
  if (!links) return std::unexpected(std::move(links.error()));
  out.links = std::move(*links);
  out.content = event.content;
  return out;
}

std::expected<WikiRedirect, error::DomainError> open_wiki_redirect(const event::Event& event) {
  if (event.kind != 30819) return std::unexpected(invalid("a wiki redirect has kind 30819"));
  constexpr std::string_view one_identifier = "a wiki redirect has one identifier";
  auto d = one(event.tags, "d", one_identifier);
  if (!d) return std::unexpected(std::move(d.error()));
  if (!*d) return std::unexpected(invalid(one_identifier));
  auto identifier = normalized_identifier(**d);
  if (!identifier) return std::unexpected(std::move(identifier.error()));
  auto a = one_article_tag(event.tags, "a wiki redirect names one article");
  if (!a) return std::unexpected(std::move(a.error()));
  auto target = article_address((**a)[1]);
  if (!target) return std::unexpected(std::move(target.error()));
  // Author and identifier are enough to spot a redirect to itself, because article_address has
  // fixed the kind. The same identifier under another author is a valid target.
  if (target->pubkey == event.pubkey && target->d == *identifier) {
    return std::unexpected(invalid("a wiki redirect names another article"));
  }
  auto hint = relay_at(**a, 2);
  if (!hint) return std::unexpected(std::move(hint.error()));
  return WikiRedirect{std::move(*identifier), std::move(*target), std::move(*hint)};
}

std::expected<WikiMerge, error::DomainError> open_wiki_merge(const event::Event& event) {
  if (event.kind != 818) return std::unexpected(invalid("a wiki merge has kind 818"));
  auto a = one_article_tag(event.tags, "a wiki merge names one article");
  if (!a) return std::unexpected(std::move(a.error()));
  auto target = article_address((**a)[1]);
  if (!target) return std::unexpected(std::move(target.error()));
  auto target_relay = relay_at(**a, 2);
  if (!target_relay) return std::unexpected(std::move(target_relay.error()));
  MergeVersions versions;
  // The callback sees the e tags one at a time and collects them in `versions`; its refusal
  // becomes the result.
  if (auto ok = tags::check_each(event.tags, "e", [&](const event::Tag& tag) { return read_merge_e(tag, versions); });
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (!versions.source) return std::unexpected(invalid("a wiki merge names one source"));
  auto authors = tags::values(event.tags, "p");
  auto author = authors.begin();
  // Exactly one p value is accepted, and it must be the author in the target address.
  if (author == authors.end() || std::next(author) != authors.end() || *author != target->pubkey) {
    return std::unexpected(invalid("a wiki merge names the destination author"));
  }
  // `target` is moved from first, so the author is copied from the p tag and not from
  // target->pubkey.
  return WikiMerge{std::move(*target),
                   std::move(*target_relay),
                   std::move(*versions.source),
                   std::move(versions.source_relay),
                   std::move(versions.base),
                   std::string(*author),
                   event.content};
}

}  // namespace nostr::domain::wiki
