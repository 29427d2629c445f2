/*
 * Opens a site manifest event in steps that each check one group of tags and fill part of a shared
 * SiteManifest. Kind and identifier come first, then the file list, whose aggregate digest is
 * computed from the accepted files and compared with the published x tag. References to other
 * sites and the optional descriptive tags follow. The first refusal ends the reading, so a caller
 * gets either a complete manifest or one error. The snapshot flag changes which kinds are
 * accepted, whether the x tag is required and how many references are allowed.
 */
#include "nostr/domain/nsite.h"

#include <algorithm>

#include "nostr/domain/hex.h"
#include "nostr/domain/replacement.h"
#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"
#include "platform/digest.h"
#include "platform/sha256.h"

namespace nostr::domain::nsite {
namespace {

using Tags = std::span<const event::Tag>;
using Verdict = std::expected<void, error::DomainError>;

// The site source: "https://" or "nostr://" and at least one more byte.
constexpr rule::UrlRule site_source{
    .schemes = {"https://", "nostr://"}, .max_bytes = 2048, .tail = rule::Tail::NonEmpty};
// A blob server: "http://" or "https://" and at least one more byte.
constexpr rule::UrlRule blob_server{.schemes = rule::http_schemes, .max_bytes = 2048, .tail = rule::Tail::NonEmpty};

// The control character test is made separately here, on top of the URL rule.
bool url_without_controls(std::string_view text, const rule::UrlRule& url) {
  return rule::matches(text, url) && !rule::has_control(text);
}

// The emptiness test must stay ahead of back(), which is undefined on an empty view. A hyphen may
// lead but not end the text: "-a" passes and "a-" does not.
bool site_identifier(std::string_view text) {
  return !text.empty() && text.size() <= 13 && text.back() != '-' && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Sets site.identifier for kind 35128 only. The other kinds refuse any d tag, even an empty one,
// and leave the identifier unset.
Verdict identifier_of(const event::Event& event, bool snapshot, SiteManifest& site) {
  const auto refuse = [](std::string_view message) -> Verdict { return std::unexpected(invalid(message)); };
  if (snapshot) {
    if (event.kind != 5128) return refuse("a site snapshot has kind 5128");
    if (tags::any(event.tags, "d")) return refuse("a snapshot has no d tag");
    return {};
  }
  if (event.kind != 15128 && event.kind != 35128) return refuse("a site has kind 15128 or 35128");
  if (event.kind == 15128) {
    if (tags::any(event.tags, "d")) return refuse("a root site has no d tag");
    return {};
  }
  // The size test comes before element 1 is read, here and in the readers below.
  const tags::Single d = tags::single(event.tags, "d");
  if (d.tag == nullptr || d.repeated || d.tag->size() != 2) return refuse("a named site has one identifier");
  if (!site_identifier((*d.tag)[1])) return refuse("a named site identifier is 1 to 13 lowercase characters");
  site.identifier = (*d.tag)[1];
  return {};
}

// Paths must be distinct but digests need not be, so two paths may serve the same content. Files
// keep the tag order; sorting happens only for the aggregate.
Verdict files_of(Tags tags, SiteManifest& site) {
  tags::Seen paths;
  for (const auto& tag : tags::with_name(tags, "path")) {
    if (tag.size() != 3 || !absolute_file(tag[1]) || !hex::is_lower_hex(tag[2], 32)) {
      return std::unexpected(invalid("a site path maps an absolute file to a sha256"));
    }
    if (!paths.fresh(tag[1])) return std::unexpected(invalid("a site path is listed once"));
    site.files.push_back(SiteFile{tag[1], tag[2]});
  }
  if (site.files.empty()) return std::unexpected(invalid("a site lists one path"));
  return {};
}

// A root or named site may leave out the x tag, while a snapshot must carry it. When present, it
// must be single and equal the computed digest exactly, so the same digest in upper-case hex is
// refused.
Verdict published_aggregate(Tags tags, bool snapshot, std::string_view aggregate) {
  const tags::Single x = tags::single(tags, "x");
  const bool ok = x.tag == nullptr
                      ? !snapshot
                      : !x.repeated && x.tag->size() == 3 && (*x.tag)[1] == aggregate && (*x.tag)[2] == "aggregate";
  if (!ok) return std::unexpected(invalid("a site aggregate matches the path tags"));
  return {};
}

// The values of the tags named `name` (a or A), each a root or named site address.
std::expected<std::vector<std::string_view>, error::DomainError> coordinates(Tags tags, std::string_view name) {
  // These views borrow the tag text and are valid only while the event lives; the caller copies
  // those it keeps.
  std::vector<std::string_view> out;
  for (const auto& tag : tags::with_name(tags, name)) {
    if (tag.size() != 2) return std::unexpected(invalid("a site reference is a coordinate"));
    auto address = replacement::ReplacementAddress::from_str(tag[1]);
    // A root site has an empty d part and a named site one that fits the identifier rule. An
    // address of kind 5128 fails both, so a snapshot cannot be referenced.
    const bool site = address && ((address->kind == 15128 && address->d.empty()) ||
                                  (address->kind == 35128 && site_identifier(address->d)));
    if (!site) return std::unexpected(invalid("a site reference names a root or named site"));
    out.push_back(tag[1]);
  }
  return out;
}

// A snapshot needs exactly one a tag and at most one A tag. Other sites have either none of both
// or one of each, so a parent without an origin is refused, and so is the reverse.
Verdict references(Tags tags, bool snapshot, SiteManifest& site) {
  auto parents = coordinates(tags, "a");
  if (!parents) return std::unexpected(std::move(parents.error()));
  auto origins = coordinates(tags, "A");
  if (!origins) return std::unexpected(std::move(origins.error()));
  if (snapshot) {
    if (parents->size() != 1 || origins->size() > 1)
      return std::unexpected(invalid("a snapshot names the site it captures"));
  } else if (parents->size() != origins->size() || parents->size() > 1) {
    return std::unexpected(invalid("a copied site names its parent and its origin"));
  }
  if (!parents->empty()) site.parent = std::string(parents->front());
  if (!origins->empty()) site.origin = std::string(origins->front());
  return {};
}

// At most one tag named `name`, of arity 2, whose value has 1 to `max_bytes` bytes
// and no control character.
std::expected<std::optional<std::string>, error::DomainError> optional_text(Tags tags, std::string_view name,
                                                                            std::size_t max_bytes,
                                                                            std::string_view message) {
  const tags::Single one = tags::single(tags, name);
  // An absent tag gives no value, but a present one that breaks the rule refuses the manifest.
  if (one.tag == nullptr) return std::nullopt;
  if (one.repeated || one.tag->size() != 2 ||
      !rule::fits((*one.tag)[1], rule::TextRule{.min_bytes = 1, .max_bytes = max_bytes, .controls = false})) {
    return std::unexpected(invalid(message));
  }
  return (*one.tag)[1];
}

std::expected<std::optional<std::string>, error::DomainError> source(Tags tags) {
  const tags::Single one = tags::single(tags, "source");
  if (one.tag == nullptr) return std::nullopt;
  if (one.repeated || one.tag->size() != 2 || !url_without_controls((*one.tag)[1], site_source)) {
    return std::unexpected(invalid("a site source is an https or nostr URL"));
  }
  return (*one.tag)[1];
}

std::expected<std::vector<std::string>, error::DomainError> servers(Tags tags) {
  std::vector<std::string> out;
  tags::Seen seen;
  for (const auto& tag : tags::with_name(tags, "server")) {
    if (tag.size() != 2 || !url_without_controls(tag[1], blob_server)) {
      return std::unexpected(invalid("a blossom server is an http URL"));
    }
    // The URL is passed as written, without normalising, so two spellings of one server are both
    // kept.
    if (!seen.fresh(tag[1])) return std::unexpected(invalid("a blossom server is listed once"));
    out.push_back(tag[1]);
  }
  return out;
}

// The relay in element 2 must be valid but is not returned. Duplicates are judged by address
// alone, so one address listed with two different relays is refused.
std::expected<std::vector<std::string>, error::DomainError> apps(Tags tags) {
  std::vector<std::string> out;
  tags::Seen seen;
  for (const auto& tag : tags::with_name(tags, "app")) {
    if (tag.size() != 3 || !url_without_controls(tag[2], rule::relay_with_host)) {
      return std::unexpected(invalid("an app tag names an address and a relay"));
    }
    auto address = replacement::ReplacementAddress::from_str(tag[1]);
    if (!address || !replacement::is_addressable(address->kind) || address->d.empty()) {
      return std::unexpected(invalid("an app tag names an addressable event"));
    }
    if (!seen.fresh(tag[1])) return std::unexpected(invalid("an app tag is listed once"));
    out.push_back(tag[1]);
  }
  return out;
}

bool alphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

bool absolute_file(std::string_view path) {
  // The length test also makes front() valid on the text that reaches it.
  if (path.size() < 3 || path.size() > 1024 || path.front() != '/') return false;
  if (rule::has_white_space(path) || rule::has_control(path) || path.find_first_of("#?\\") != std::string_view::npos) {
    return false;
  }
  std::string_view last;
  // Starts after the leading slash. For "/css/main.css" the first pass finds the slash at 4 and
  // takes "css", the second starts at 5, finds none and takes "main.css". A doubled or trailing
  // slash yields an empty segment and is refused.
  for (std::size_t start = 1;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    last = segment;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The last dot splits the name, so "a.tar.gz" has the extension "gz". A name that starts with
  // its only dot, such as "/.html", is refused, as is one ending in a dot.
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return false;
  const std::string_view extension = last.substr(dot + 1);
  return std::all_of(extension.begin(), extension.end(), alphanumeric);
}

// Sorting whole lines makes the digest independent of tag order, so two manifests listing the same
// files in different orders share an aggregate. Changing the separator, the newline or the sort
// would break the match with published x tags.
std::string site_aggregate(std::span<const SiteFile> files) {
  std::vector<std::string> lines;
  lines.reserve(files.size());
  for (const SiteFile& file : files) {
    std::string line;
    // The two extra bytes are the space and the newline.
    line.reserve(file.sha256.size() + file.path.size() + 2);
    line.append(file.sha256).append(" ").append(file.path).push_back('\n');
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  platform::Sha256 hash;
  for (const std::string& line : lines) hash.update(line);
  return platform::digest::Sha256(hash.finish()).hex();
}

std::expected<SiteManifest, error::DomainError> open(const event::Event& event, bool snapshot) {
  SiteManifest site;
  site.kind = event.kind;
  if (auto ok = identifier_of(event, snapshot, site); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = files_of(event.tags, site); !ok) return std::unexpected(std::move(ok.error()));
  // Needs the complete file list, and must be set before the x tag is compared with it.
  site.aggregate = site_aggregate(site.files);
  if (auto ok = published_aggregate(event.tags, snapshot, site.aggregate); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto ok = references(event.tags, snapshot, site); !ok) return std::unexpected(std::move(ok.error()));
  auto title = optional_text(event.tags, "title", 256, "a site title is one short line");
  if (!title) return std::unexpected(std::move(title.error()));
  site.title = std::move(*title);
  auto description = optional_text(event.tags, "description", 1024, "a site description is one short paragraph");
  if (!description) return std::unexpected(std::move(description.error()));
  site.description = std::move(*description);
  auto src = source(event.tags);
  if (!src) return std::unexpected(std::move(src.error()));
  site.source = std::move(*src);
  auto blob_servers = servers(event.tags);
  if (!blob_servers) return std::unexpected(std::move(blob_servers.error()));
  site.servers = std::move(*blob_servers);
  auto app_addresses = apps(event.tags);
  if (!app_addresses) return std::unexpected(std::move(app_addresses.error()));
  site.apps = std::move(*app_addresses);
  return site;
}

}  // namespace nostr::domain::nsite
