#include "pellumbrix_loop/images.h"

#include <nlohmann/json.hpp>

#include <span>
#include <utility>

#include "platform/base64.h"

namespace pellumbrix_loop::images {

InputImage::InputImage(std::string type, std::vector<std::uint8_t> bytes)
    : media_type(std::move(type)), data(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}

nlohmann::ordered_json InputImage::claude() const {
  nlohmann::ordered_json source = nlohmann::ordered_json::object();
  source["type"] = "base64";
  source["media_type"] = media_type;
  source["data"] = data ? platform::base64::encode(std::span<const std::uint8_t>(*data)) : std::string();
  nlohmann::ordered_json block = nlohmann::ordered_json::object();
  block["type"] = "image";
  block["source"] = std::move(source);
  return block;
}

}  // namespace pellumbrix_loop::images
