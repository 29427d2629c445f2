/*
 * Opens a kind 30023 event as an article, or returns the first rule it breaks. Metadata tags are
 * read through one lookup that refuses repeats and empty values, pointer tags are checked but not
 * stored, and the content passes a line-by-line Markdown check before its nostr: references are
 * collected. The article is returned only when all of these succeed, and it owns copies of its
 * texts.
 */
#include "nostr/domain/article.h"

#include "nostr/domain/hex.h"
#include "nostr/domain/replacement.h"
#include "nostr/domain/rule.h"
#include "nostr/nip19.h"
#include "platform/text.h"

namespace nostr::domain::article {
namespace {

constexpr std::string_view kRelaySentence = "an article relay hint must be ws:// or wss://";
constexpr std::string_view kReferenceSentence = "an article reference must be a nostr: identifier";

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_fence(std::string_view line) { return line.starts_with("```") || line.starts_with("~~~"); }

// The line must not be empty, because front() needs a character; check_markdown tests for that
// first.
bool is_structural(std::string_view line) {
  const char first = line.front();
  if (first == '#' || first == '>' || first == '|') return true;
  if (line.starts_with("- ") || line.starts_with("* ") || line.starts_with("+ ") || line.starts_with("---")) {
    return true;
  }
  // Recognizes numbered list items: in "12. text" everything before ". " is digits, while "See 1.
  // text" fails at its first letter.
  const auto stop = line.find(". ");
  if (stop == std::string_view::npos) return false;
  for (std::size_t i = 0; i < stop; ++i) {
    if (!ascii_digit(line[i])) return false;
  }
  return true;
}

// An HTML tag or comment anywhere in the line; links in angle brackets pass.
bool holds_html(std::string_view line) {
  // A "<" counts only when a letter, "/" and a letter, or "!--" follows. So "a < b" passes and
  // "</b>" does not. After a link the search goes on, as a tag may still come later in the line.
  for (auto at = line.find('<'); at != std::string_view::npos; at = line.find('<', at + 1)) {
    const std::string_view after = line.substr(at + 1);
    if (after.starts_with("https://") || after.starts_with("http://")) continue;
    const std::string_view tag = after.starts_with('/') ? after.substr(1) : after;
    if (tag.empty()) continue;
    if (tag.starts_with("!--") || ascii_letter(tag.front())) return true;
  }
  return false;
}

// The line without its trailing carriage returns and the white space at its ends.
std::string_view clean_line(std::string_view line) {
  while (line.ends_with('\r')) line.remove_suffix(1);
  return platform::text::trim_white_space(line);
}

std::expected<void, error::DomainError> check_e_pointer(const event::Tag& tag) {
  if (tag.size() < 2 || !hex::is_lower_hex(tag[1], 32)) {
    return std::unexpected(invalid("an article event reference must be an event id"));
  }
  // An empty third element means no relay hint; only a filled one has to be a relay URL.
  if (tag.size() >= 3 && !tag[2].empty() && !is_relay(tag[2])) return std::unexpected(invalid(kRelaySentence));
  return {};
}

std::expected<void, error::DomainError> check_a_pointer(const event::Tag& tag) {
  if (tag.size() < 2) return std::unexpected(invalid("an article address reference is empty"));
  // Parsed only to validate it: the address is dropped, and a failure passes on the parser's own
  // error.
  if (auto address = replacement::ReplacementAddress::from_str(tag[1]); !address) {
    return std::unexpected(std::move(address.error()));
  }
  if (tag.size() >= 3 && !tag[2].empty() && !is_relay(tag[2])) return std::unexpected(invalid(kRelaySentence));
  return {};
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

bool is_http(std::string_view text) { return rule::matches(text, rule::media_url); }

bool is_relay(std::string_view text) { return rule::matches(text, rule::relay); }

// Has three outcomes: an error for a repeated or valueless tag, an empty optional for an absent
// one, and otherwise the value. The view points into the event's tags and must not outlive them;
// optional_text makes the copy.
std::expected<std::optional<std::string_view>, error::DomainError> one(tags::Tags tags, std::string_view name) {
  const tags::Single found = tags::single(tags, name);
  if (found.tag == nullptr) return std::nullopt;
  if (found.repeated) return std::unexpected(invalid("an article repeats a metadata tag"));
  if (!tags::has_value(*found.tag)) return std::unexpected(invalid("an article metadata tag is empty"));
  return std::string_view((*found.tag)[1]);
}

std::expected<std::optional<std::string>, error::DomainError> optional_text(tags::Tags tags, std::string_view name) {
  auto value = one(tags, name);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::nullopt;
  return std::string(**value);
}

// Two text lines in a row count as a hard line break, so "one\ntwo" is refused while "one\n\ntwo"
// passes. `after_paragraph` remembers whether the previous line was paragraph text.
std::expected<void, error::DomainError> check_markdown(std::string_view content) {
  bool in_fence = false;
  bool after_paragraph = false;
  // `start` may equal the size, so the empty line after a final newline is visited too; the last
  // line sets it to size + 1, which ends the loop.
  for (std::size_t start = 0; start <= content.size();) {
    const auto end = content.find('\n', start);
    const std::string_view line =
        clean_line(content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    start = end == std::string_view::npos ? content.size() + 1 : end + 1;
    // Tested before anything else, so a closing fence is seen while `in_fence` is set. Either
    // marker toggles the state.
    if (is_fence(line)) {
      in_fence = !in_fence;
      after_paragraph = false;
    } else if (line.empty() || in_fence || is_structural(line)) {
      // These lines end a paragraph. Fenced text comes through here as well, so HTML shown as code
      // is not refused.
      after_paragraph = false;
    } else {
      if (after_paragraph) return std::unexpected(invalid("a paragraph must not contain a hard line break"));
      if (holds_html(line)) return std::unexpected(invalid("an article must not contain HTML"));
      after_paragraph = true;
    }
  }
  if (in_fence) return std::unexpected(invalid("an article code fence is not closed"));
  return {};
}

std::expected<void, error::DomainError> check_pointers(tags::Tags tags) {
  if (auto ok = tags::check_each(tags, "e", check_e_pointer); !ok) return ok;
  return tags::check_each(tags, "a", check_a_pointer);
}

std::expected<std::vector<std::string>, error::DomainError> nostr_references(std::string_view content) {
  constexpr std::string_view prefix = "nostr:";
  std::vector<std::string> references;
  // An identifier runs to the first character that is not an ASCII letter or digit, so punctuation
  // after it is left out. The search resumes at that point. References keep their order in the
  // text, and duplicates stay.
  for (auto at = content.find(prefix); at != std::string_view::npos; at = content.find(prefix, at)) {
    const std::size_t begin = at + prefix.size();
    std::size_t end = begin;
    while (end < content.size() && (ascii_letter(content[end]) || ascii_digit(content[end]))) ++end;
    const std::string_view identifier = content.substr(begin, end - begin);
    // One bad reference refuses the whole content: a bare "nostr:", text that does not decode, or
    // an nsec, which encodes a private key and has no place in an article.
    if (identifier.empty() || identifier.starts_with("nsec") ||
        !nip19::decode_variant(identifier, nip19::length_limit, nip19::bech32_constant)) {
      return std::unexpected(invalid(kReferenceSentence));
    }
    references.emplace_back(identifier);
    at = end;
  }
  return references;
}

std::expected<Article, error::DomainError> open_article(const event::Event& event) {
  if (event.kind == 30024) return std::unexpected(invalid("kind 30024 drafts moved to NIP-37"));
  if (event.kind != 30023) return std::unexpected(invalid("an article has kind 30023"));
  Article out;
  // The outer value tells whether the tag is well formed, the inner one whether it is there; both
  // need a test before the double dereference.
  auto d = one(event.tags, "d");
  if (!d) return std::unexpected(std::move(d.error()));
  if (!*d) return std::unexpected(invalid("an article requires one d tag"));
  out.identifier = std::string(**d);
  auto image = one(event.tags, "image");
  if (!image) return std::unexpected(std::move(image.error()));
  if (*image) {
    if (!is_http(**image)) return std::unexpected(invalid("an article image is an http or https URL"));
    out.image = std::string(**image);
  }
  auto published = one(event.tags, "published_at");
  if (!published) return std::unexpected(std::move(published.error()));
  if (*published) {
    // A tag that is present but not a number refuses the article, so an empty `published_at` in
    // the result means only that the tag was absent.
    out.published_at = rule::number(**published, rule::lenient_u64);
    if (!out.published_at) return std::unexpected(invalid("published_at must be unix seconds"));
  }
  for (const auto& tag : tags::with_name(event.tags, "t")) {
    // Unlike the metadata tags, topics may repeat; each needs a value without white space.
    if (!tags::has_value(tag) || rule::has_white_space(tag[1])) {
      return std::unexpected(invalid("an article topic is empty"));
    }
    out.topics.push_back(tag[1]);
  }
  if (auto ok = check_pointers(event.tags); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_markdown(event.content); !ok) return std::unexpected(std::move(ok.error()));
  auto title = optional_text(event.tags, "title");
  if (!title) return std::unexpected(std::move(title.error()));
  out.title = std::move(*title);
  auto summary = optional_text(event.tags, "summary");
  if (!summary) return std::unexpected(std::move(summary.error()));
  out.summary = std::move(*summary);
  // Comes after check_markdown, so the content's layout is reported before a bad reference in it.
  auto references = nostr_references(event.content);
  if (!references) return std::unexpected(std::move(references.error()));
  out.references = std::move(*references);
  out.content = event.content;
  return out;
}

}  // namespace nostr::domain::article
