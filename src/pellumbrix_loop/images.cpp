/*
 * Checks image bytes against their declared type and renders them as request JSON or as a digest
 * that stands in for them in records. A checked image passes three tests, on type, size and
 * leading bytes, before it is built, and its base64 text is produced anew each time a request form
 * is asked for. Redaction walks a JSON value recursively and swaps inline payloads for summaries.
 * Those summaries share one builder with an image's own record, so the same media type and bytes
 * give the same summary either way.
 */
#include "pellumbrix_loop/images.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <array>
#include <optional>
#include <span>
#include <utility>

#include "nostr/contracts/json.h"
#include "platform/base64.h"
#include "platform/text.h"

namespace pellumbrix_loop::images {
namespace image_detail {

using Json = nlohmann::ordered_json;

struct Format {
  std::string_view media_type;
  std::string_view signature;  // the bytes the file begins with
  std::size_t signature_at = 0;
};

// WebP files begin with "RIFF", four length bytes, then "WEBP"; checked in two parts.
constexpr std::array<Format, 4> kFormats = {{
    {"image/png", "\x89PNG\r\n\x1a\n", 0},
    {"image/jpeg", "\xff\xd8\xff", 0},
    {"image/gif", "GIF8", 0},
    {"image/webp", "WEBP", 8},
}};

bool has_signature(const Format& format, std::span<const std::uint8_t> bytes) {
  // The cast to char makes bytes such as 0x89 comparable with the signature's characters, whether
  // or not char is signed.
  const auto at = [&bytes](std::size_t i) { return static_cast<char>(bytes[i]); };
  // Must come before any indexing. For WebP it demands 8 + 4 = 12 bytes, which also covers the
  // later reads of bytes 0 to 3.
  if (bytes.size() < format.signature_at + format.signature.size()) return false;
  for (std::size_t i = 0; i < format.signature.size(); ++i) {
    if (at(format.signature_at + i) != format.signature[i]) return false;
  }
  if (format.media_type == "image/webp") return at(0) == 'R' && at(1) == 'I' && at(2) == 'F' && at(3) == 'F';
  return true;
}

std::string encoded(const std::shared_ptr<const std::vector<std::uint8_t>>& data) {
  return data ? platform::base64::encode(std::span<const std::uint8_t>(*data)) : std::string();
}

Json digest_summary(std::string_view media_type, std::span<const std::uint8_t> bytes) {
  Json out = Json::object();
  out["media_type"] = media_type;
  out["bytes"] = bytes.size();
  out["digest"] = nostr::contracts::json::digest_bytes(bytes);
  return out;
}

// The summary that replaces the member, when it is an inline payload.
std::optional<Json> payload_summary(const Json& object, const std::string& key, const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (key == "data") {
    const auto type = object.find("type");
    // A "data" member counts as a payload only beside "type": "base64"; under other types it is
    // ordinary content and is left for the recursive copy.
    if (type == object.end() || !type->is_string() || type->get_ref<const std::string&>() != "base64") {
      return std::nullopt;
    }
    const auto media = object.find("media_type");
    const std::string media_type = media != object.end() && media->is_string() ? media->get_ref<const std::string&>()
                                                                               : std::string();
    return summary(media_type, text);
  }
  if (key == "image_url") {
    constexpr std::string_view marker = ";base64,";
    const std::size_t found = text.find(marker);
    // The bound on the marker's position keeps found - 5 from wrapping around. In
    // "data:image/png;base64,AAAA" the marker is at 14, so the media type is the 9 characters from
    // 5, "image/png", and the payload starts at 14 + 8 = 22.
    if (found == std::string::npos || found < 5 || !text.starts_with("data:")) return std::nullopt;
    return summary(std::string_view(text).substr(5, found - 5), std::string_view(text).substr(found + marker.size()));
  }
  return std::nullopt;
}

}  // namespace image_detail

InputImage::InputImage(std::string type, std::vector<std::uint8_t> bytes)
    : media_type(std::move(type)), data(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}

Result<InputImage> InputImage::make(std::string type, std::vector<std::uint8_t> bytes) {
  const image_detail::Format* format = nullptr;
  for (const auto& f : image_detail::kFormats) {
    // The comparison is exact, so "image/PNG" is refused. The pointer refers to the constant table
    // and stays valid for the signature test below.
    if (f.media_type == type) format = &f;
  }
  if (format == nullptr) {
    return std::unexpected(Error::invalid_input(
        fmt::format("{} isn't an image type models read (image/png, image/jpeg, image/gif or image/webp)",
                    platform::text::debug_quoted(type))));
  }
  // The limit is inclusive: exactly 20,971,520 bytes are accepted.
  if (bytes.size() > max_image_bytes) {
    return std::unexpected(Error::invalid_input(fmt::format(
        "the {} image has {} bytes, more than the {} a prompt image may have", type, bytes.size(), max_image_bytes)));
  }
  // Looks at the leading bytes only; the image isn't decoded, so damage further in goes unnoticed
  // here.
  if (!image_detail::has_signature(*format, bytes)) {
    return std::unexpected(Error::invalid_input(fmt::format("the bytes given as {} aren't that kind of image", type)));
  }
  return InputImage(std::move(type), std::move(bytes));
}

nlohmann::ordered_json InputImage::codex() const {
  nlohmann::ordered_json item = nlohmann::ordered_json::object();
  item["type"] = "input_image";
  item["image_url"] = fmt::format("data:{};base64,{}", media_type, image_detail::encoded(data));
  return item;
}

nlohmann::ordered_json InputImage::claude() const {
  nlohmann::ordered_json source = nlohmann::ordered_json::object();
  source["type"] = "base64";
  source["media_type"] = media_type;
  source["data"] = image_detail::encoded(data);
  nlohmann::ordered_json block = nlohmann::ordered_json::object();
  block["type"] = "image";
  block["source"] = std::move(source);
  return block;
}

nlohmann::ordered_json InputImage::record() const {
  // Stands in for a null data pointer, giving a summary of 0 bytes instead of a null dereference.
  // Being a named constant vector, it also lets the conditional below yield a reference without
  // copying the image.
  static const std::vector<std::uint8_t> none;
  return image_detail::digest_summary(media_type, data ? *data : none);
}

nlohmann::ordered_json summary(std::string_view media_type, std::string_view base64) {
  auto bytes = platform::base64::decode(base64);
  // Text that doesn't decode gives a marked summary instead of an error, so redaction can't fail
  // on it and the raw text still stays out of the copy.
  if (!bytes) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["media_type"] = media_type;
    out["unreadable"] = true;
    return out;
  }
  return image_detail::digest_summary(media_type, *bytes);
}

nlohmann::ordered_json redacted(const nlohmann::ordered_json& value) {
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& element : value) out.push_back(redacted(element));
    return out;
  }
  // Numbers, strings, booleans and null are copied as they are; whether a string is a payload is
  // decided one level up, where its key and sibling members are known.
  if (!value.is_object()) return value;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    // The parent object is passed along because a "data" member is judged by its siblings. A
    // replaced member isn't descended into, and the others are copied recursively in their
    // original order.
    auto replaced = image_detail::payload_summary(value, it.key(), it.value());
    out[it.key()] = replaced ? std::move(*replaced) : redacted(it.value());
  }
  return out;
}

}  // namespace pellumbrix_loop::images
