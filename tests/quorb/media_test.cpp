/*
 * Writes image files into a temporary store and checks which ones media::load returns and which
 * error it gives for the others. References come from the bytes themselves, and files land where
 * media::path puts them for task t-1, so a test breaks one property at a time: content, type,
 * mode, name or link. A file must be written before the load that expects it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "quorb/task/media.h"
#include "support/chat_side.h"
#include "support/temp_dir.h"

namespace quorb_media_test {

namespace media = quorb::task::media;
using quorb::task::Error;
using quorb_access::media::ImageRef;

// Only the leading signature is that of a PNG and the rest is plain text, so a successful load
// cannot depend on decoding a picture.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a tiny png";
const std::string kJpeg = std::string("\xff\xd8\xff\xe0", 4) + "jfif body";

ImageRef ref_for(const std::string& bytes, std::string type) {
  return ImageRef{quorb_access::media::digest(bytes), std::move(type), bytes.size(), "shot"};
}

struct MediaFixture : ::testing::Test {
  test_support::TempDir dir;
  std::filesystem::path store = dir / "store";
  // The result of media::path is dereferenced unchecked, so pass only a reference whose digest it
  // accepts. The chmod sets the exact mode, whatever the umask left at creation.
  std::filesystem::path put(const ImageRef& ref, const std::string& bytes, mode_t mode = 0600) {
    auto file = *media::path(store, "t-1", ref);
    dir.write(std::filesystem::relative(file, dir.path()).string(), bytes);
    ::chmod(file.c_str(), mode);
    return file;
  }
};

TEST_F(MediaFixture, LoadsVerifiedImages) {
  for (const auto& [bytes, type] :
       std::vector<std::pair<std::string, std::string>>{{kPng, "image/png"}, {kJpeg, "image/jpeg"}}) {
    auto ref = ref_for(bytes, type);
    put(ref, bytes);
    auto loaded = media::load(store, "t-1", ref);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*loaded, bytes);
  }
}

TEST_F(MediaFixture, RefusesWhatDiffersOrIsUnsafe) {
  struct Case {
    std::string name;
    ImageRef ref;
    std::string bytes;  // empty: no file
    mode_t mode;
    std::string task;
    Error::Kind kind;
  };
  auto png = ref_for(kPng, "image/png");
  auto as_jpeg = ref_for(kPng, "image/jpeg");
  auto longer = png;
  auto shorter = png;
  auto bad_digest = png;
  // Prefix and length are right; the upper-case letters alone make this digest malformed.
  bad_digest.digest = "sha256:" + std::string(64, 'A');
  auto out_of_bounds = png;
  out_of_bounds.size = 0;
  const std::vector<Case> cases = {
      {"png called jpeg", as_jpeg, kPng, 0600, "t-1", Error::Kind::Corrupt},
      {"one byte longer", longer, kPng + "x", 0600, "t-1", Error::Kind::Corrupt},
      {"one byte shorter", shorter, kPng.substr(0, kPng.size() - 1), 0600, "t-1", Error::Kind::Corrupt},
      {"group readable", png, kPng, 0640, "t-1", Error::Kind::UnsafePath},
      {"missing", png, "", 0600, "t-1", Error::Kind::NotFound},
      {"dot in task", png, "", 0600, "t.1", Error::Kind::UnsafePath},
      {"slash in task", png, "", 0600, "a/b", Error::Kind::UnsafePath},
      {"malformed digest", bad_digest, "", 0600, "t-1", Error::Kind::InvalidCommand},
      {"out of bounds", out_of_bounds, kPng, 0600, "t-1", Error::Kind::InvalidCommand},
  };
  for (const auto& c : cases) {
    // The rows share digests, so a file left by "group readable" would turn the "missing" row's
    // NotFound into UnsafePath.
    std::filesystem::remove_all(store);
    if (!c.bytes.empty()) put(c.ref, c.bytes, c.mode);
    auto loaded = media::load(store, c.task, c.ref);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().kind(), c.kind) << c.name << ": " << loaded.error().message();
  }
  EXPECT_EQ(media::path(store, "t-1", bad_digest).error().message(), "an image digest is malformed");
}

TEST_F(MediaFixture, TheChatSidesImagesLoad) {
  test_support::ChatSide chat(store, "t-1");
  const std::string digest = chat.attach_image(kJpeg);
  EXPECT_EQ(media::load(store, "t-1", ImageRef{digest, "image/jpeg", kJpeg.size(), ""}).value(), kJpeg);
}

TEST_F(MediaFixture, LinksAreRefused) {
  auto png = ref_for(kPng, "image/png");
  auto file = put(png, kPng);
  // The moved file keeps its good bytes and mode, which leaves the link as the sole reason to
  // refuse. The symlink is tried first, then a hard link, which is a regular file with a link
  // count of two.
  std::filesystem::rename(file, dir / "elsewhere");
  std::filesystem::create_symlink(dir / "elsewhere", file);
  EXPECT_EQ(media::load(store, "t-1", png).error().kind(), Error::Kind::UnsafePath);
  std::filesystem::remove(file);
  ASSERT_EQ(::link((dir / "elsewhere").c_str(), file.c_str()), 0);
  EXPECT_EQ(media::load(store, "t-1", png).error().kind(), Error::Kind::UnsafePath);
}

}  // namespace quorb_media_test
