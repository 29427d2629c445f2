#pragma once
// Images attached to a task, as the task records name them: `ImageRef` (digest,
// media type, size and name) with its JSON form and bounds, and the pure checks
// that the task media code builds on. Nothing here touches a file.
//
// Reading is closed and checks no bound: all four members are required, a member
// given twice or one of another name is refused ("missing field `{}`", "duplicate
// field `{}`", "unknown field `{}`, expected {}"), `size` is a non-negative
// integer, and only the object form is read. `ImageRef::validate` applies the
// bounds and names the first one broken. Writing gives the four members in
// declaration order, none ever left out.
//
// Plain values; every function is pure and any thread may call it.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorb_access::media {

using Json = nlohmann::ordered_json;

inline constexpr std::uint64_t max_image_bytes = 8'388'608;
inline constexpr std::size_t max_name_chars = 96;

struct ImageRef {
  std::string digest;      // "sha256:" and 64 lower-case hex digits of the bytes
  std::string media_type;  // "image/png" or "image/jpeg"
  std::uint64_t size = 0;  // bytes, 1 to 8,388,608
  std::string name;        // at most 96 characters, no control character; may be empty

  // Nothing, or the message of the first broken bound, in this order: "image
  // digest must be sha256", "image digest must be 64 hex", "only PNG and JPEG
  // images are accepted", "image size exceeds its bound", "image name exceeds its
  // bound".
  std::expected<void, std::string> validate() const;

  bool operator==(const ImageRef&) const = default;
};

Json to_json(const ImageRef& image);
Json to_json(const std::vector<ImageRef>& images);
// The failure text is the record reader's and is never shown to people.
std::expected<ImageRef, std::string> image_from_json(const Json& value);
// A JSON array of references (null is refused).
std::expected<std::vector<ImageRef>, std::string> images_from_json(const Json& value);

// The 64 hexadecimal digits after "sha256:", or "image digest must be sha256" /
// "image digest must be 64 hex" (upper-case digits are refused).
std::expected<std::string_view, std::string> hex(std::string_view digest);
// "image/png" or "image/jpeg" from the bytes' signature, or none.
std::optional<std::string_view> sniff(std::string_view bytes);
// "sha256:" and the 64 lower-case hex digits of the bytes' SHA-256.
std::string digest(std::string_view bytes);

}  // namespace quorb_access::media
