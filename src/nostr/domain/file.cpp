/*
 * Opens a kind 1063 event into a file description. Three readers run in turn over the same tags,
 * each filling its share of one result, and the first refusal ends the work. Tag values are
 * handled as views into the event while they are checked and become owned strings when stored. A
 * caller gets a complete description or an error, never a partly filled one.
 */
#include "nostr/domain/file.h"

#include "nostr/domain/hex.h"
#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::file {
namespace {

using Tags = tags::Tags;
template <class T>
using Result = std::expected<T, error::DomainError>;

// The refusal is built by the caller's choice of sentence and handed to the tag lookup, so a
// lookup failure reads the same as a bad value. The view returned points into the tags.
Result<std::string_view> one(Tags tags, std::string_view name, std::string_view message) {
  return tags::required_value(tags, name, invalid(message));
}

Result<std::optional<std::string_view>> optional(Tags tags, std::string_view name, std::string_view message) {
  return tags::optional_value(tags, name, invalid(message));
}

// Decoding serves as the test: the bytes are thrown away, and the text comes back as it was given.
// The decoder's own error is replaced by the fixed sentence.
Result<std::string_view> sha256_hex(std::string_view text) {
  if (!hex::decode_lower_hex<32>(text, "file metadata hash")) {
    return std::unexpected(invalid("a file hash is 32 lowercase hex bytes"));
  }
  return text;
}

Result<std::uint64_t> byte_count(std::string_view text) {
  if (auto n = rule::number(text, rule::canonical_u64)) return *n;
  return std::unexpected(invalid("a file size is one unsigned integer"));
}

bool mime_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
}

// Wants one slash with text on both sides. "image/svg+xml" passes, "image/" fails because its
// slash is the last character, and "text/html; charset=utf-8" fails on the semicolon.
bool mime_type_ok(std::string_view text) {
  if (text.empty() || text.size() > 127) return false;
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // mime_char accepts capitals, so they must be turned away separately.
    if (c >= 'A' && c <= 'Z') return false;
    // The first slash is skipped by its position. A second one reaches mime_char, which does not
    // accept it, so "a/b/c" is refused.
    if (i != slash && !mime_char(c)) return false;
  }
  return true;
}

bool infohash_ok(std::string_view text) {
  // These lengths are 20 or 32 bytes written in hex.
  if (text.size() != 40 && text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An absent tag is a success with an empty optional. A repeated tag, one without a value and one
// with a bad URL share a single refusal.
Result<std::optional<FileImage>> image_tag(Tags tags, std::string_view name) {
  const tags::Single found = tags::single(tags, name);
  if (found.tag == nullptr) return std::nullopt;
  const event::Tag& tag = *found.tag;
  if (found.repeated || tag.size() < 2 || !http_url(tag[1])) {
    return std::unexpected(invalid("a file image URL is http:// or https://"));
  }
  FileImage image{tag[1], std::nullopt};
  // An empty third element counts as no hash, while a non-empty one must be a proper hash or the
  // whole tag is refused.
  if (tag.size() > 2 && !tag[2].empty()) {
    auto hash = sha256_hex(tag[2]);
    if (!hash) return std::unexpected(std::move(hash.error()));
    image.sha256 = tag[2];
  }
  return image;
}

// Makes an owned string, so the result does not depend on the event's tags staying alive.
std::optional<std::string> copy(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// Steps 2 to 5: the url, the MIME type and the two hashes.
Result<void> read_identity(Tags tags, FileMetadata& file) {
  auto url = one(tags, "url", "a file URL is http:// or https://");
  if (!url) return std::unexpected(std::move(url.error()));
  if (!http_url(*url)) return std::unexpected(invalid("a file URL is http:// or https://"));
  auto mime = one(tags, "m", "a file type is one lowercase MIME type");
  if (!mime) return std::unexpected(std::move(mime.error()));
  if (!mime_type_ok(*mime)) return std::unexpected(invalid("a file type is one lowercase MIME type"));
  auto hash = one(tags, "x", "a file hash is 32 lowercase hex bytes");
  if (!hash) return std::unexpected(std::move(hash.error()));
  if (auto ok = sha256_hex(*hash); !ok) return std::unexpected(std::move(ok.error()));
  auto source = optional(tags, "ox", "a file hash is 32 lowercase hex bytes");
  if (!source) return std::unexpected(std::move(source.error()));
  // The lookup has two layers: source itself says whether it succeeded, and *source whether the
  // tag is there. Hence the double star to reach the text.
  if (*source) {
    if (auto ok = sha256_hex(**source); !ok) return std::unexpected(std::move(ok.error()));
  }
  // Nothing is stored until all four tags have passed.
  file.url = *url;
  file.mime_type = *mime;
  file.sha256 = *hash;
  file.source_sha256 = copy(*source);
  return {};
}

// Steps 6 to 10: size, dimensions, magnet, infohash and blurhash.
Result<void> read_shape(Tags tags, FileMetadata& file) {
  auto size = optional(tags, "size", "a file size is one unsigned integer");
  if (!size) return std::unexpected(std::move(size.error()));
  if (*size) {
    auto n = byte_count(**size);
    if (!n) return std::unexpected(std::move(n.error()));
    // Size, width and height are stored at once, before the later checks. That does no harm,
    // because open_file_metadata drops the whole object when a step fails.
    file.size = *n;
  }
  auto dim = optional(tags, "dim", "a file dimension is <width>x<height>");
  if (!dim) return std::unexpected(std::move(dim.error()));
  if (*dim) {
    auto wh = pixels(**dim);
    if (!wh) return std::unexpected(std::move(wh.error()));
    file.width = wh->first;
    file.height = wh->second;
  }
  constexpr std::string_view bad_magnet = "a file magnet URI starts with magnet:?";
  auto magnet = optional(tags, "magnet", bad_magnet);
  if (!magnet) return std::unexpected(std::move(magnet.error()));
  // The prefix "magnet:?" is itself 8 bytes long, the lower bound given here. What follows the
  // prefix is not parsed.
  if (*magnet && !(rule::fits(**magnet, {.min_bytes = 8, .max_bytes = 2048, .white_space = false}) &&
                   (*magnet)->starts_with("magnet:?"))) {
    return std::unexpected(invalid(bad_magnet));
  }
  constexpr std::string_view bad_infohash = "a torrent infohash is 40 or 64 lowercase hex characters";
  auto infohash = optional(tags, "i", bad_infohash);
  if (!infohash) return std::unexpected(std::move(infohash.error()));
  if (*infohash && !infohash_ok(**infohash)) return std::unexpected(invalid(bad_infohash));
  auto blurhash = optional(tags, "blurhash", "a blurhash uses the blurhash alphabet");
  if (!blurhash) return std::unexpected(std::move(blurhash.error()));
  if (*blurhash && !blurhash_ok(**blurhash)) return std::unexpected(invalid("a blurhash uses the blurhash alphabet"));
  file.magnet = copy(*magnet);
  file.infohash = copy(*infohash);
  file.blurhash = copy(*blurhash);
  return {};
}

// Steps 11 to 16: fallbacks, service, thumbnail, image, summary and alt text.
Result<void> read_extras(Tags tags, FileMetadata& file) {
  // Unlike the other tags read here, fallback may be repeated. The URLs keep their tag order, and
  // one bad entry refuses the whole event.
  for (const auto& tag : tags::with_name(tags, "fallback")) {
    if (tag.size() < 2 || !http_url(tag[1]))
      return std::unexpected(invalid("a file fallback URL is http:// or https://"));
    file.fallbacks.push_back(tag[1]);
  }
  auto service = optional(tags, "service", "a file service name is non-empty");
  if (!service) return std::unexpected(std::move(service.error()));
  if (*service && !rule::fits(**service, {.max_bytes = 128, .white_space = false})) {
    return std::unexpected(invalid("a file service name is non-empty"));
  }
  auto thumb = image_tag(tags, "thumb");
  if (!thumb) return std::unexpected(std::move(thumb.error()));
  auto image = image_tag(tags, "image");
  if (!image) return std::unexpected(std::move(image.error()));
  // Summary and alt text get no check here beyond the lookup itself, as they are free text.
  auto summary = optional(tags, "summary", "a file summary is non-empty");
  if (!summary) return std::unexpected(std::move(summary.error()));
  auto alt = optional(tags, "alt", "a file alt text is non-empty");
  if (!alt) return std::unexpected(std::move(alt.error()));
  file.service = copy(*service);
  file.thumb = std::move(*thumb);
  file.image = std::move(*image);
  file.summary = copy(*summary);
  file.alt = copy(*alt);
  return {};
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

bool http_url(std::string_view text) { return rule::matches(text, rule::web_url); }

// Checks the length and the 83-character alphabet alone. The hash is not decoded, so a text that
// passes may still not describe an image.
bool blurhash_ok(std::string_view text) {
  constexpr std::string_view alphabet =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz#$%*+,-.:;=?@[]^_{|}~";
  if (text.size() < 6 || text.size() > 100) return false;
  return text.find_first_not_of(alphabet) == std::string_view::npos;
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, error::DomainError> pixels(std::string_view text) {
  // Splits at the first x. "1920x1080" gives 1920 and 1080, while "10x20x30" leaves "20x30" as the
  // height, which is not a number. A text without an x falls through to the same refusal.
  const auto x = text.find('x');
  if (x != std::string_view::npos) {
    auto width = rule::number(text.substr(0, x), rule::positive_u32);
    auto height = rule::number(text.substr(x + 1), rule::positive_u32);
    // The casts to 32 bits lose nothing as long as the positive_u32 rule keeps both numbers within
    // that range.
    if (width && height) return std::pair{static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height)};
  }
  return std::unexpected(invalid("a file dimension is <width>x<height>"));
}

std::expected<FileMetadata, error::DomainError> open_file_metadata(const event::Event& event) {
  if (event.kind != 1063) return std::unexpected(invalid("a file description has kind 1063"));
  FileMetadata file;
  // The readers share one signature, so they can be listed as function pointers. Their order
  // decides which refusal is returned when several tags are bad.
  for (auto step : {read_identity, read_shape, read_extras}) {
    if (auto ok = step(event.tags, file); !ok) return std::unexpected(std::move(ok.error()));
  }
  // The content is taken as written, with no check.
  file.content = event.content;
  return file;
}

}  // namespace nostr::domain::file
