// Image references: the closed reader, the bounds in their order, and the
// recognition of PNG and JPEG bytes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "nostr/contracts/json.h"
#include "quorb_access/media.h"

namespace {

namespace media = quorb_access::media;

media::ImageRef valid_image() { return {"sha256:" + std::string(64, 'a'), "image/png", 10, "shot.png"}; }

TEST(QuorbAccessMedia, BoundsInTheirOrder) {
  struct Case {
    std::string name;
    media::ImageRef image;
    std::string refusal;  // empty: valid
  };
  auto with = [](auto change) {
    media::ImageRef image = valid_image();
    change(image);
    return image;
  };
  const Case cases[] = {
      {"valid", valid_image(), ""},
      {"empty name", with([](auto& i) { i.name.clear(); }), ""},
      {"96 characters", with([](auto& i) {
         i.name.clear();
         for (int n = 0; n < 96; ++n) i.name += "é";
       }),
       ""},
      {"97 characters", with([](auto& i) { i.name = std::string(97, 'n'); }), "image name exceeds its bound"},
      {"a control character", with([](auto& i) { i.name = "a\u0085"; }), "image name exceeds its bound"},
      {"no prefix", with([](auto& i) { i.digest = std::string(71, 'a'); }), "image digest must be sha256"},
      {"short digest", with([](auto& i) { i.digest = "sha256"; }), "image digest must be sha256"},
      {"upper-case digest", with([](auto& i) { i.digest = "sha256:" + std::string(64, 'A'); }),
       "image digest must be 64 hex"},
      {"63 digits, bad type", with([](auto& i) {
         i.digest = "sha256:" + std::string(63, 'a');
         i.media_type = "image/gif";
       }),
       "image digest must be 64 hex"},
      {"GIF", with([](auto& i) { i.media_type = "image/gif"; }), "only PNG and JPEG images are accepted"},
      {"size 0", with([](auto& i) { i.size = 0; }), "image size exceeds its bound"},
      {"8 MiB", with([](auto& i) { i.size = media::max_image_bytes; }), ""},
      {"8 MiB and one", with([](auto& i) { i.size = media::max_image_bytes + 1; }), "image size exceeds its bound"},
  };
  for (const auto& c : cases) {
    auto result = c.image.validate();
    EXPECT_EQ(result.has_value(), c.refusal.empty()) << c.name;
    if (!result) EXPECT_EQ(result.error(), c.refusal) << c.name;
  }
}

TEST(QuorbAccessMedia, ReadsClosedAndWritesInOrder) {
  EXPECT_EQ(media::to_json(valid_image()).dump(), R"({"digest":"sha256:)" + std::string(64, 'a') +
                                                      R"(","media_type":"image/png","size":10,"name":"shot.png"})");
  auto read = media::image_from_json(media::to_json(valid_image()));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, valid_image());
  const char* refused[] = {
      R"({"digest":"d","media_type":"m","size":1})",
      R"({"digest":"d","media_type":"m","size":1,"name":"n","x":0})",
      R"({"digest":"d","media_type":"m","size":-1,"name":"n"})",
      R"({"digest":"d","media_type":"m","size":1.5,"name":"n"})",
      R"(["d","m",1,"n"])",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(media::image_from_json(*nostr::contracts::json::parse_strict(text))) << text;
  }
  EXPECT_FALSE(media::images_from_json(nlohmann::ordered_json(nullptr)));
  EXPECT_TRUE(media::images_from_json(nlohmann::ordered_json::array()));
}

TEST(QuorbAccessMedia, SniffsSignatures) {
  EXPECT_EQ(media::sniff(std::string("\x89PNG\r\n\x1a\n", 8)), "image/png");
  EXPECT_EQ(media::sniff(std::string("\x89PNG\r\n\x1a", 7)), std::nullopt);
  EXPECT_EQ(media::sniff("\xFF\xD8\xFF"), "image/jpeg");
  EXPECT_EQ(media::sniff("\xFF\xD8"), std::nullopt);
  EXPECT_EQ(media::sniff("GIF89a"), std::nullopt);
  EXPECT_EQ(media::digest(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
