/*
 * Reads torrents and torrent comments from signed-event tags into plain structs, ending at the
 * first refusal. A torrent goes through the single-value tags, the files, the trackers and the
 * catalog ids, each with its own small parser whose error is passed up unchanged. A comment's e
 * tags are first sorted by marker into root, reply and unmarked ids, and thread_refs then settles
 * the parent from these. The parsers keep no state between calls, and the results own copies of
 * the text, so they do not depend on the event's lifetime.
 */
#include "nostr/domain/torrent.h"

#include <algorithm>

#include "nostr/domain/hex.h"
#include "nostr/domain/rule.h"
#include "platform/text.h"

namespace nostr::domain::torrent {
namespace {

constexpr std::string_view kCatalogSentence =
    "a torrent catalog id uses tcat, newznab, imdb, tmdb, ttvdb, mal, or anilist";
constexpr std::string_view kPathSentence = "a torrent file path is a relative path";
constexpr std::string_view kCommentIdSentence = "a torrent comment event id is 32 lowercase hex bytes";

// Walks the path one segment at a time and refuses an empty segment or "..", wherever it stands.
// So "a/b.txt" passes, while "/a", "a//b", "a/" and "a/../b" are refused. A NUL byte is refused
// too, since C string interfaces would cut the path there.
bool relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  for (std::size_t start = 0;;) {
    const auto slash = path.find('/', start);
    const std::string_view segment = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    // After a final slash start equals the path's size, which substr accepts; it gives an empty
    // segment, and the next round refuses it.
    start = slash + 1;
  }
}

// Element 1 is the path and element 2 the size. The size is judged before the path's form, so a
// tag wrong in both is refused with the size sentence.
std::expected<TorrentFile, error::DomainError> read_file(const event::Tag& tag) {
  constexpr std::string_view size_sentence = "a torrent file size is a number of bytes";
  if (tag.size() < 2) return std::unexpected(invalid(kPathSentence));
  if (tag.size() == 2) return std::unexpected(invalid(size_sentence));
  const auto size = rule::number(tag[2], rule::lenient_u64);
  if (!size) return std::unexpected(invalid(size_sentence));
  if (!relative_path(tag[1])) return std::unexpected(invalid(kPathSentence));
  return TorrentFile{tag[1], *size};
}

bool tracker(std::string_view text) {
  return rule::matches(text, rule::udp_tracker) || rule::matches(text, rule::media_url);
}

// Splits at commas and trims each piece: "Video, Movie" gives the segments "Video" and "Movie". An
// empty text, a doubled comma or a final comma leaves an empty segment and is refused.
std::expected<CatalogId, error::DomainError> tcat(std::string_view rest) {
  CatalogId::Tcat path;
  for (std::size_t start = 0;;) {
    const auto comma = rest.find(',', start);
    const std::string_view segment = platform::text::trim_white_space(
        rest.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (segment.empty()) return std::unexpected(invalid("a tcat path has no empty segments"));
    path.segments.emplace_back(segment);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return CatalogId{std::move(path)};
}

// Sorts one e tag into the caller's accumulators. The elements are the name, id, relay hint,
// marker and author; a tag that ends before the marker is unmarked. The relay hint and author are
// checked but not kept. On a refusal the accumulators may be partly filled, so the caller must
// drop them.
std::expected<void, error::DomainError> read_thread_tag(const event::Tag& tag, std::optional<std::string>& root,
                                                        std::optional<std::string>& reply,
                                                        std::vector<std::string>& unmarked, bool& marked) {
  if (tag.size() < 2 || !hex::is_lower_hex(tag[1], 32)) return std::unexpected(invalid(kCommentIdSentence));
  if (tag.size() == 2) {
    unmarked.push_back(tag[1]);
    return {};
  }
  // An empty hint is allowed because the fields go by position: a marker can only follow if the
  // hint's place is filled.
  if (!tag[2].empty() && !rule::matches(tag[2], rule::relay)) {
    return std::unexpected(invalid("a torrent comment relay hint must be ws:// or wss://"));
  }
  if (tag.size() >= 5 && !hex::is_lower_hex(tag[4], 32)) {
    return std::unexpected(invalid("a referenced author must be a pubkey"));
  }
  if (tag.size() == 3) {
    unmarked.push_back(tag[1]);
    return {};
  }
  // Set before the marker is judged, which is sound because an unknown marker refuses the whole
  // comment. When the scan succeeds, marked therefore means that root or reply holds an id.
  marked = true;
  if (tag[3] == "root") {
    if (root) return std::unexpected(invalid("a torrent comment has one root"));
    root = tag[1];
  } else if (tag[3] == "reply") {
    if (reply) return std::unexpected(invalid("a torrent comment has one reply parent"));
    reply = tag[1];
  } else {
    return std::unexpected(invalid("a torrent comment marker is root or reply"));
  }
  return {};
}

// Marked tags win over position. With any marker present, the unmarked ids are only mentions. With
// none, the order decides: ids A, B, C give root A, mention B and parent C, while a single id A is
// the parent and leaves the root unset.
std::expected<ThreadRefs, error::DomainError> thread_refs(tags::Tags tags) {
  std::optional<std::string> root, reply;
  std::vector<std::string> unmarked;
  bool marked = false;
  for (const auto& tag : tags::with_name(tags, "e")) {
    if (auto ok = read_thread_tag(tag, root, reply, unmarked, marked); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  ThreadRefs refs;
  if (marked) {
    // The reply is the direct parent; a comment with only a root answers the root itself. The
    // parent is copied before the next line moves root away, so these two lines must keep their
    // order.
    refs.parent = reply ? *reply : *root;
    refs.root = std::move(root);
    refs.mentions = std::move(unmarked);
    return refs;
  }
  if (unmarked.empty()) return std::unexpected(invalid("a torrent comment names the torrent"));
  refs.parent = unmarked.back();
  if (unmarked.size() >= 2) {
    refs.root = unmarked.front();
    // Drops the first and last ids, already used as root and parent. It needs the two or more
    // entries tested above; with exactly two the range is empty.
    refs.mentions.assign(unmarked.begin() + 1, unmarked.end() - 1);
  }
  return refs;
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

// Unlike tags::optional_value, tells a repeated tag from an empty one, each with its own sentence.
// The view points into the caller's tags.
std::expected<std::optional<std::string_view>, error::DomainError> one_text(tags::Tags tags, std::string_view name) {
  const tags::Single found = tags::single(tags, name);
  if (found.tag == nullptr) return std::nullopt;
  if (found.repeated) return std::unexpected(invalid("a torrent repeats a single-value tag"));
  if (!tags::has_value(*found.tag)) return std::unexpected(invalid("a torrent tag is empty"));
  return std::string_view((*found.tag)[1]);
}

// Chooses the encoding by length, then folds the case, so two spellings of one hash compare equal:
// hex becomes lower case and base32 upper case. The encoding itself is kept; a base32 hash is not
// turned into hex.
std::expected<std::string, error::DomainError> info_hash(std::string_view text) {
  std::string out(text);
  if (text.size() == 40 && std::ranges::all_of(text, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      })) {
    for (char& c : out) c = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
  }
  if (text.size() == 32 && std::ranges::all_of(text, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7');
      })) {
    for (char& c : out) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return out;
  }
  return std::unexpected(invalid("a torrent info hash is 40 hex characters or 32 base32 characters"));
}

// Splits at the first colon: "movie:693134" gives the media "movie" and the number 693134. Without
// a colon id stays empty, and the test below refuses the text. The catalog name serves only to
// word the refusal.
std::expected<MediaId, error::DomainError> media_id(std::string_view text, std::string_view catalog) {
  const auto colon = text.find(':');
  const std::string_view media = text.substr(0, colon);
  const auto id = colon == std::string_view::npos ? std::nullopt
                                                  : rule::number(text.substr(colon + 1), rule::lenient_u64);
  if (media.empty() || !std::ranges::all_of(media, [](char c) { return c >= 'a' && c <= 'z'; }) || !id) {
    return std::unexpected(invalid("a " + std::string(catalog) + " id names a media type and a number"));
  }
  return MediaId{std::string(media), *id};
}

std::expected<MediaId, error::DomainError> typed_id(std::string_view text) {
  auto id = media_id(text, "catalog");
  if (!id) return id;
  if (id->media != "anime" && id->media != "manga") return std::unexpected(invalid("a mal id is anime or manga"));
  return id;
}

// Picks the parser by prefix and hands it the text after the colon. Prefixes are matched with
// their case, so "IMDB:" is an unknown catalog.
std::expected<CatalogId, error::DomainError> catalog_id(std::string_view text) {
  const auto rest_after = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (!text.starts_with(prefix)) return std::nullopt;
    return text.substr(prefix.size());
  };
  if (auto rest = rest_after("tcat:")) return tcat(*rest);
  if (auto rest = rest_after("newznab:")) {
    auto category = rule::number(*rest, rule::lenient_u32);
    if (!category) return std::unexpected(invalid("a newznab category is a number"));
    return CatalogId{CatalogId::Newznab{static_cast<std::uint32_t>(*category)}};
  }
  if (auto rest = rest_after("imdb:")) {
    // Without "tt" digits stays empty, so one test refuses both a missing prefix and missing
    // digits. The digits are kept as text, which preserves leading zeros: "tt0137523" is stored
    // whole.
    const std::string_view digits = rest->starts_with("tt") ? rest->substr(2) : std::string_view();
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
      return std::unexpected(invalid("an imdb id is tt followed by digits"));
    }
    return CatalogId{CatalogId::Imdb{std::string(*rest)}};
  }
  // Wraps a parsed id in the variant alternative given by the type of tag, whose value is never
  // read. The four alternatives add nothing to MediaId, so assigning the base part fills them
  // completely.
  const auto with_media = [](std::expected<MediaId, error::DomainError> id,
                             auto tag) -> std::expected<CatalogId, error::DomainError> {
    if (!id) return std::unexpected(std::move(id.error()));
    decltype(tag) out;
    static_cast<MediaId&>(out) = std::move(*id);
    return CatalogId{std::move(out)};
  };
  if (auto rest = rest_after("tmdb:")) return with_media(media_id(*rest, "tmdb"), CatalogId::Tmdb{});
  if (auto rest = rest_after("ttvdb:")) return with_media(media_id(*rest, "ttvdb"), CatalogId::Ttvdb{});
  if (auto rest = rest_after("mal:")) return with_media(typed_id(*rest), CatalogId::Mal{});
  if (auto rest = rest_after("anilist:")) return with_media(media_id(*rest, "anilist"), CatalogId::Anilist{});
  return std::unexpected(invalid(kCatalogSentence));
}

// The presence of the x tag is checked first but its form last, so a torrent with several faults
// is refused for its files, trackers, catalog ids, topics or title before a malformed hash.
std::expected<Torrent, error::DomainError> open_torrent(const event::Event& event) {
  if (event.kind != 2003) return std::unexpected(invalid("a torrent has kind 2003"));
  const tags::Tags tags = event.tags;
  auto x = one_text(tags, "x");
  if (!x) return std::unexpected(std::move(x.error()));
  if (!*x) return std::unexpected(invalid("a torrent requires one info hash"));
  Torrent out;
  auto files = tags::read_each(tags, "file", read_file);
  if (!files) return std::unexpected(std::move(files.error()));
  if (files->empty()) return std::unexpected(invalid("a torrent lists at least one file"));
  out.files = std::move(*files);
  for (const auto& tag : tags::with_name(tags, "tracker")) {
    if (tag.size() < 2 || !tracker(tag[1])) return std::unexpected(invalid("a tracker is a udp, http, or https URL"));
    out.trackers.push_back(tag[1]);
  }
  for (const auto& tag : tags::with_name(tags, "i")) {
    if (tag.size() < 2) return std::unexpected(invalid(kCatalogSentence));
    auto id = catalog_id(tag[1]);
    if (!id) return std::unexpected(std::move(id.error()));
    out.catalog_ids.push_back(std::move(*id));
  }
  for (const auto& tag : tags::with_name(tags, "t")) {
    if (!tags::has_value(tag)) return std::unexpected(invalid("a torrent topic is empty"));
    out.topics.push_back(tag[1]);
  }
  auto title = one_text(tags, "title");
  if (!title) return std::unexpected(std::move(title.error()));
  if (*title) out.title = std::string(**title);
  out.content = event.content;
  auto hash = info_hash(**x);
  if (!hash) return std::unexpected(std::move(hash.error()));
  out.info_hash = std::move(*hash);
  return out;
}

// Participants keep their tag order and may repeat; one malformed p tag refuses the comment.
std::expected<TorrentComment, error::DomainError> open_torrent_comment(const event::Event& event) {
  if (event.kind != 2004) return std::unexpected(invalid("a torrent comment has kind 2004"));
  auto refs = thread_refs(event.tags);
  if (!refs) return std::unexpected(std::move(refs.error()));
  TorrentComment out{{}, std::move(refs->root), std::move(refs->parent), std::move(refs->mentions), {}};
  for (const auto& tag : tags::with_name(event.tags, "p")) {
    if (tag.size() < 2 || !hex::is_lower_hex(tag[1], 32)) {
      return std::unexpected(invalid("a torrent comment participant must be a pubkey"));
    }
    out.participants.push_back(tag[1]);
  }
  out.content = event.content;
  return out;
}

}  // namespace nostr::domain::torrent
