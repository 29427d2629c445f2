#pragma once
// An image that a person attached to a task, and the JSON forms in which it leaves
// the system. The bytes are shared between copies and never changed, so attaching
// the same images to every step copies no bytes; base64 text exists only inside
// the JSON built for one request. Any thread may use an image.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pellumbrix_loop::images {

struct InputImage {
  std::string media_type;  // "image/png" and the like, as its creator gave it
  std::shared_ptr<const std::vector<std::uint8_t>> data;

  InputImage(std::string media_type, std::vector<std::uint8_t> bytes);

  // {"type": "image", "source": {"type": "base64", "media_type", "data"}}: the
  // image as a Claude content block.
  nlohmann::ordered_json claude() const;
};

}  // namespace pellumbrix_loop::images
