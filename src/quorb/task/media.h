#pragma once
// Task images in the task store: the bytes of an image attached to a task lie in
// `<store>/media/<task>/<hex>`, named by the 64 hex digits of their digest. `load`
// finds an image's file, reads it within its declared size and proves that the
// bytes are the ones the reference names (size, digest and sniffed type).
//
// The chat side writes the folder; nothing here changes a file. Errors are the
// task store's (`UnsafePath`, `InvalidCommand`, `Corrupt`, `NotFound`, `Io`). Any
// thread may call these.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quorb/task/error.h"
#include "quorb_access/media.h"

namespace quorb::task::media {

// `<store>/media/<task>`; a task id that is empty, over 128 characters or holds
// anything but ASCII letters, digits, "-" and "_" is `UnsafePath`.
Result<std::filesystem::path> task_dir(const std::filesystem::path& store, std::string_view task);
Result<std::filesystem::path> path(const std::filesystem::path& store, std::string_view task,
                                   const quorb_access::media::ImageRef& image);
// The bytes of a private regular file of at most `limit` + 1 bytes (a longer one is
// `LimitExceeded`); none when it is missing.
Result<std::optional<std::string>> read_bounded(const std::filesystem::path& file, std::size_t limit);
Result<void> verify(const quorb_access::media::ImageRef& image, std::string_view bytes);
Result<std::string> load(const std::filesystem::path& store, std::string_view task,
                         const quorb_access::media::ImageRef& image);

}  // namespace quorb::task::media
