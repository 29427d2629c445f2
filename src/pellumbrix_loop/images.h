#pragma once
// An image that a person attached to a task, and the JSON forms in which it leaves
// the system: a Responses input item, a Claude content block, and a summary without
// the bytes for records. `redacted` copies a request with every inline base64
// payload replaced by such a summary.
//
// Images from outside enter through `InputImage::make`, which refuses a media type
// that models do not read, bytes that are not of that type, and more bytes than a
// prompt image may have, before anything is encoded. The bytes are shared between
// copies and never changed, so attaching the same images to every step copies no
// bytes; base64 text exists only inside the JSON built for one request. Any thread
// may use an image.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pellumbrix_loop/error.h"

namespace pellumbrix_loop::images {

// The most bytes one prompt image may have.
inline constexpr std::size_t max_image_bytes = 20 * 1024 * 1024;

struct InputImage {
  std::string media_type;  // "image/png" and the like, as its creator gave it
  std::shared_ptr<const std::vector<std::uint8_t>> data;

  // Takes the values as they are; `make` is the checked way in.
  InputImage(std::string media_type, std::vector<std::uint8_t> bytes);

  // The image when the media type is one of "image/png", "image/jpeg", "image/gif"
  // and "image/webp", the bytes begin with that format's signature, and there are at
  // most `max_image_bytes` of them; otherwise why not (`InvalidInput`).
  static Result<InputImage> make(std::string media_type, std::vector<std::uint8_t> bytes);

  // {"type": "input_image", "image_url": "data:{media type};base64,{bytes}"}: the
  // image as a Responses input item.
  nlohmann::ordered_json codex() const;
  // {"type": "image", "source": {"type": "base64", "media_type", "data"}}: the
  // image as a Claude content block.
  nlohmann::ordered_json claude() const;
  // {"media_type", "bytes", "digest"}: the summary records keep.
  nlohmann::ordered_json record() const;
};

// The summary of the bytes a strict standard base64 text decodes to, or
// {"media_type", "unreadable": true} when it does not decode.
nlohmann::ordered_json summary(std::string_view media_type, std::string_view base64);

// A deep copy of `value` in which every string "data" beside "type": "base64" and
// every string "image_url" that is a base64 data URL is replaced by its summary.
nlohmann::ordered_json redacted(const nlohmann::ordered_json& value);

}  // namespace pellumbrix_loop::images
