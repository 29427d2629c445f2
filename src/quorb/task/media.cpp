/*
 * Turns a task id and an image reference into a file path, reads that file within a bound and
 * compares the bytes with the reference. `load` runs the whole chain: `path` (through `task_dir`),
 * `read_bounded`, `verify`. No state is kept between calls, and each failure returns before the
 * next step starts.
 */
#include "quorb/task/media.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "quorb/task/files.h"

namespace quorb::task::media {

namespace {

// Neither "/" nor "." passes, so an id such as ".." or "a/b" cannot lead out of the media folder.
// Plain character ranges keep the answer independent of the locale.
bool media_task_id_ok(std::string_view task) {
  return !task.empty() && task.size() <= 128 && std::ranges::all_of(task, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

Result<std::filesystem::path> task_dir(const std::filesystem::path& store, std::string_view task) {
  if (!media_task_id_ok(task)) return std::unexpected(Error::unsafe_path());
  return store / "media" / task;
}

Result<std::filesystem::path> path(const std::filesystem::path& store, std::string_view task,
                                   const quorb_access::media::ImageRef& image) {
  auto dir = task_dir(store, task);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto hex = quorb_access::media::hex(image.digest);
  if (!hex) return std::unexpected(Error::invalid_command("an image digest is malformed"));
  return *dir / *hex;
}

Result<std::optional<std::string>> read_bounded(const std::filesystem::path& file, std::size_t limit) {
  struct stat st {};
  // `lstat` does not follow a link in the last component, so a symbolic link fails the
  // regular-file test below, whatever it points to.
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(Error::io(std::error_code(errno, std::generic_category())));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error::unsafe_path());
  auto fd = private_open(file, false, false);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto bytes = quorb::task::read_bounded(fd->get(), limit + 1);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::optional<std::string>(std::move(*bytes));
}

Result<void> verify(const quorb_access::media::ImageRef& image, std::string_view bytes) {
  if (!image.validate()) return std::unexpected(Error::invalid_command("an image reference is out of bounds"));
  const auto sniffed = quorb_access::media::sniff(bytes);
  // `sniffed` is tested before it is dereferenced. The length is compared first, so bytes of the
  // wrong length are never hashed here.
  if (bytes.size() != image.size || quorb_access::media::digest(bytes) != image.digest || !sniffed ||
      *sniffed != image.media_type)
    return std::unexpected(Error::corrupt("image bytes differ from their digest or type"));
  return {};
}

Result<std::string> load(const std::filesystem::path& store, std::string_view task,
                         const quorb_access::media::ImageRef& image) {
  auto file = path(store, task, image);
  if (!file) return std::unexpected(std::move(file.error()));
  // The declared size is checked by `verify`; reading stops one byte past the bound.
  const std::size_t limit =
      static_cast<std::size_t>(std::min<std::uint64_t>(image.size, quorb_access::media::max_image_bytes));
  // With a declared size of 1000, a file of 1001 bytes is still returned and fails the size test
  // in `verify`; one of 1002 comes back as `LimitExceeded`, handled next.
  auto bytes = read_bounded(*file, limit);
  if (!bytes && bytes.error().kind() == Error::Kind::LimitExceeded) {
    // Longer than the declared size: what `verify` says of any bytes of that length.
    if (!image.validate()) return std::unexpected(Error::invalid_command("an image reference is out of bounds"));
    return std::unexpected(Error::corrupt("image bytes differ from their digest or type"));
  }
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // A missing file is an empty optional up to here; for `load` it is an error.
  if (!*bytes) return std::unexpected(Error::not_found());
  if (auto ok = verify(image, **bytes); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(**bytes);
}

}  // namespace quorb::task::media
