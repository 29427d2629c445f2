#include "quorb/task/steer.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "platform/append.h"
#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/locked_file.h"
#include "platform/text.h"

namespace quorb::task::steer {

namespace {

std::filesystem::path steer_aside_path(const std::filesystem::path& store, std::string_view task) {
  return store / "local" / fmt::format("{}.steer.taking", task);
}

bool steer_entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

std::vector<std::string> steer_read_messages(const std::filesystem::path& path) {
  auto bytes = platform::files::read_file(path, max_steer_bytes, platform::files::Links::refuse,
                                          platform::files::Wipe::never);
  if (!bytes || !platform::text::is_utf8(*bytes)) return {};
  return parse_lines(*bytes);
}

void steer_write_count(const std::filesystem::path& path, std::uint64_t total) {
  const std::string text = fmt::format("{}\n", total);
  auto fd = platform::locked_file::open_shared_file(path, 0600);
  if (!fd) return;
  (void)platform::locked_file::rewrite(fd->get(), text);
}

}  // namespace

std::filesystem::path path(const std::filesystem::path& store, std::string_view task) {
  return store / "local" / fmt::format("{}.steer.jsonl", task);
}

std::filesystem::path taken_path(const std::filesystem::path& store, std::string_view task) {
  return store / "local" / fmt::format("{}.steer.taken", task);
}

std::filesystem::path lock_path(const std::filesystem::path& store, std::string_view task) {
  return store / "local" / fmt::format("{}.steer.lock", task);
}

std::vector<std::string> parse_lines(std::string_view text) {
  std::vector<std::string> messages;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto value = platform::json::read_text(line);
    if (!value || !value->is_string()) continue;
    std::string message = value->get<std::string>();
    if (platform::text::trim_white_space(message).empty()) continue;
    messages.push_back(std::move(message));
  }
  return messages;
}

std::expected<platform::Fd, std::string> lock(const std::filesystem::path& store, std::string_view task) {
  if (auto made = platform::files::ensure_private_dir(store / "local"); !made)
    return std::unexpected(platform::files::io_error_text(made.error()));
  auto fd = platform::locked_file::open_shared_file(lock_path(store, task), 0600);
  if (!fd) return std::unexpected(platform::files::io_error_text(fd.error()));
  if (auto locked = platform::locked_file::lock(fd->get(), platform::locked_file::Lock::exclusive); !locked)
    return std::unexpected(platform::files::io_error_text(locked.error()));
  return std::move(*fd);
}

std::vector<std::string> waiting(const std::filesystem::path& store, std::string_view task) {
  return steer_read_messages(path(store, task));
}

std::uint64_t taken(const std::filesystem::path& store, std::string_view task) {
  auto bytes = platform::files::read_file(taken_path(store, task), 4096, platform::files::Links::refuse,
                                          platform::files::Wipe::never);
  if (!bytes) return 0;
  std::string_view text = platform::text::trim_white_space(*bytes);
  if (text.starts_with('+')) text.remove_prefix(1);
  return platform::text::ascii_digits(text).value_or(0);
}

std::vector<std::string> take(const std::filesystem::path& store, std::string_view task) {
  const std::filesystem::path file = path(store, task);
  const std::filesystem::path aside = steer_aside_path(store, task);
  if (!steer_entry_exists(file) && !steer_entry_exists(aside)) return {};
  auto held = lock(store, task);
  if (!held) return {};
  std::vector<std::string> messages;
  // A copy left aside by a take cut short comes first.
  if (steer_entry_exists(aside)) {
    messages = steer_read_messages(aside);
    std::error_code ignored;
    std::filesystem::remove(aside, ignored);
  }
  if (steer_entry_exists(file)) {
    std::error_code renamed;
    std::filesystem::rename(file, aside, renamed);
    if (!renamed) {
      auto more = steer_read_messages(aside);
      messages.insert(messages.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
      std::error_code ignored;
      std::filesystem::remove(aside, ignored);
    }
  }
  if (!messages.empty()) {
    const std::uint64_t before = taken(store, task);
    const std::uint64_t count = messages.size();
    const std::uint64_t total =
        before > std::numeric_limits<std::uint64_t>::max() - count ? std::numeric_limits<std::uint64_t>::max()
                                                                    : before + count;
    steer_write_count(taken_path(store, task), total);
  }
  return messages;
}

std::expected<void, std::string> append(const std::filesystem::path& store, std::string_view task,
                                        std::string_view message) {
  if (!platform::text::is_utf8(message)) return std::unexpected("a steering message must be UTF-8 text");
  auto held = lock(store, task);
  if (!held) return std::unexpected(std::move(held.error()));
  std::string line;
  platform::json::append_string(line, message);
  line.push_back('\n');
  const std::filesystem::path file = path(store, task);
  auto opened = platform::append::open_existing(file);
  if (!opened && opened.error() == std::errc::no_such_file_or_directory)
    opened = platform::append::create_new(file, 0600);
  if (!opened) return std::unexpected(platform::files::io_error_text(opened.error()));
  if (auto written = platform::append::append_durable(*opened, line); !written)
    return std::unexpected(platform::files::io_error_text(written.error()));
  return {};
}

}  // namespace quorb::task::steer
