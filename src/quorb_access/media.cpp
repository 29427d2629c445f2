/*
 * Turns image references to and from JSON, holds them to their bounds, and derives a media type or
 * a digest from raw bytes. The list forms are built on the single forms, and validation leans on
 * the digest parser for its first rule. A reference is not compared with the image it describes
 * here: a caller does that by setting the derived digest, type and byte count against the members.
 */
#include "quorb_access/media.h"

#include <nlohmann/json.hpp>

#include "platform/digest.h"
#include "platform/record.h"
#include "platform/text.h"

namespace quorb_access::media {

namespace record = platform::record;

namespace {

// A code point below U+0020 or from U+007F to U+009F, in well-formed UTF-8.
bool holds_control_character(std::string_view text) {
  // Works on bytes. U+0080 to U+009F are encoded as C2 80 to C2 9F, so the pair C2 85 is caught
  // while C2 A0, a no-break space, passes. C2 cannot be a continuation byte, so it always starts a
  // character in well-formed text.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

std::expected<std::string_view, std::string> hex(std::string_view digest) {
  namespace pd = platform::digest;
  if (auto read = pd::Sha256::parse(digest, pd::Case::lower, pd::Prefix::required); !read) {
    return std::unexpected(std::string(read.error() == pd::Refusal::prefix ? "image digest must be sha256"
                                                                           : "image digest must be 64 hex"));
  }
  // The view points into the caller's text and is valid only as long as that text.
  return pd::strip(digest, pd::Prefix::required);
}

std::expected<void, std::string> ImageRef::validate() const {
  if (auto h = hex(digest); !h) return std::unexpected(std::move(h.error()));
  if (media_type != "image/png" && media_type != "image/jpeg") {
    return std::unexpected(std::string("only PNG and JPEG images are accepted"));
  }
  if (size == 0 || size > max_image_bytes) return std::unexpected(std::string("image size exceeds its bound"));
  // UTF-8 is tested first because the control character scan assumes it. The limit counts
  // characters, not bytes: 96 two-byte letters take 192 bytes and pass.
  if (!platform::text::is_utf8(name) || platform::text::char_count(name) > max_name_chars ||
      holds_control_character(name)) {
    return std::unexpected(std::string("image name exceeds its bound"));
  }
  return {};
}

// Looks only at the leading bytes, so a cut or damaged image with an intact signature is still
// named. Input shorter than a signature, even empty, simply does not match it.
std::optional<std::string_view> sniff(std::string_view bytes) {
  constexpr std::string_view png("\x89PNG\r\n\x1a\n", 8);
  if (bytes.size() >= png.size() && bytes.starts_with(png)) return "image/png";
  if (bytes.size() >= 3 && bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  return std::nullopt;
}

std::string digest(std::string_view bytes) { return platform::digest::Sha256::of(bytes).prefixed(); }

Json to_json(const ImageRef& image) {
  Json out = Json::object();
  out["digest"] = image.digest;
  out["media_type"] = image.media_type;
  out["size"] = image.size;
  out["name"] = image.name;
  return out;
}

Json to_json(const std::vector<ImageRef>& images) {
  Json out = Json::array();
  for (const auto& image : images) out.push_back(to_json(image));
  return out;
}

std::expected<ImageRef, std::string> image_from_json(const Json& value) {
  ImageRef out;
  auto r = record::read(value, {.name = "ImageRef", .positional = false, .deny_unknown = true},
                        {record::required("digest", out.digest), record::required("media_type", out.media_type),
                         record::required("size", out.size), record::required("name", out.name)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<std::vector<ImageRef>, std::string> images_from_json(const Json& value) {
  return record::list<ImageRef>(value, image_from_json);
}

}  // namespace quorb_access::media
