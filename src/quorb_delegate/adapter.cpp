// The stream file of an agent process, the user message line and session ids.
#include "quorb_delegate/adapter.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "atif/document.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/sha256.h"
#include "quorb_delegate/record.h"
#include "supervise/live.h"

namespace quorb_delegate::adapter {

// Bytes reach the disk file and the ring from the same call, so the file holds the start of the
// output and the ring its newest part. Three counters decide what happens at the end: what was
// written, what arrived, and what arrived plus what was lost. Finishing closes the file, rewrites
// it from those two sources when arrived bytes are missing, then reads it back to describe it. The
// ring itself wraps inside one lazily allocated buffer. The message and session id helpers stand
// apart and share no state with the retainer.
void Retainer::Ring::append(std::string_view data) {
  if (capacity_ == 0 || data.empty()) return;
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(capacity_);  // pages taken as written
  // A piece at least as large as the ring replaces everything held, so only its last `capacity_`
  // bytes are copied and the ring restarts unwrapped.
  if (data.size() >= capacity_) {
    std::copy(data.end() - static_cast<std::ptrdiff_t>(capacity_), data.end(), buffer_.get());
    start_ = 0;
    size_ = capacity_;
    return;
  }
  // The write position is just past the newest byte and may wrap. With capacity 8, start 0 and
  // size 6, appending 4 bytes puts 2 at index 6 and 2 at index 0.
  std::size_t at = (start_ + size_) % capacity_;
  const auto first = std::min(data.size(), capacity_ - at);
  std::copy_n(data.data(), first, buffer_.get() + at);
  std::copy_n(data.data() + first, data.size() - first, buffer_.get());
  size_ += data.size();
  // The overflow has already overwritten the oldest bytes, so the start moves past them. In the
  // example size reaches 10, so start becomes 2 and size goes back to 8.
  if (size_ > capacity_) {
    start_ = (start_ + size_ - capacity_) % capacity_;
    size_ = capacity_;
  }
}

std::string Retainer::Ring::contents() const {
  std::string out;
  if (size_ == 0) return out;
  out.reserve(size_);
  // The held bytes may lie in two pieces: from `start_` to the end of the buffer, then from its
  // beginning. The second append adds nothing when they don't wrap.
  const auto first = std::min(size_, capacity_ - start_);
  out.append(buffer_.get() + start_, first);
  out.append(buffer_.get(), size_ - first);
  return out;
}

// The ring is sized from `limit_` after it was raised to at least 2, so it has room for at least
// one byte. This relies on `limit_` being declared before `ring_`.
Retainer::Retainer(std::filesystem::path path, std::string label, std::uint64_t limit)
    : path_(std::move(path)), label_(std::move(label)), limit_(std::max<std::uint64_t>(limit, 2)), ring_(limit_ / 2) {}

Retainer Retainer::create(std::filesystem::path path, std::string label, std::uint64_t limit) {
  Retainer out(std::move(path), std::move(label), limit);
  // Uses `out.path_` because the parameter has been moved from. A failed open leaves `file_`
  // empty, which later makes `finish` return nothing.
  if (auto opened = platform::files::open_private_truncated(out.path_)) out.file_ = std::move(*opened);
  return out;
}

void Retainer::bytes(std::string_view data) {
  total_ += data.size();
  arrived_ += data.size();
  if (file_ && !write_failed_ && written_ < limit_) {
    // Only the part that still fits is written: with a limit of 100 and 90 written, a piece of 30
    // adds 10 to the file while `arrived_` grows by 30. That difference is how the end knows the
    // output was cut.
    const auto count = std::min<std::uint64_t>(data.size(), limit_ - written_);
    if (platform::files::write_all(file_.get(), data.substr(0, count))) {
      written_ += count;
    } else {
      // A file with a hole in the middle would pass for the whole stream: keep the
      // prefix that is known whole and let `finish` mark what is missing.
      write_failed_ = true;
    }
  }
  ring_.append(data);
}

void Retainer::lost(std::uint64_t offset, std::uint64_t length) {
  // Lost bytes raise `total_` but not `arrived_`, so a loss alone doesn't cause the file to be
  // rewritten; it shows up in the gaps instead.
  total_ += length;
  gaps_.push_back(LostStretch{offset, length});
  ring_.clear();
}

void Retainer::take(const supervise::live::Delivery& delivery) {
  bytes(delivery.bytes);
  // Because the losses come after the bytes, a delivery with a gap leaves the ring empty, its own
  // bytes included.
  for (const auto& gap : delivery.gaps) lost(gap.at, gap.len);
}

// The bytes the file keeps once retention is applied, written back when they
// differ from what it holds.
std::optional<std::string> Retainer::retained_bytes() {
  auto held = platform::files::read_file(path_, SIZE_MAX, platform::files::Links::refuse, platform::files::Wipe::never);
  if (!held) return std::nullopt;
  if (arrived_ <= written_ && !write_failed_) return std::move(*held);
  // Arrived bytes are missing from the file: head, marker, tail.
  std::string file = std::move(*held);
  // `written_` counts only pieces written in full, so anything beyond it came from a write that
  // failed partway.
  if (file.size() > written_) file.resize(written_);  // the rest of a failed write
  std::string_view head = std::string_view(file).substr(0, std::min<std::uint64_t>(file.size(), limit_ / 2));
  if (const auto newline = head.rfind('\n'); newline != std::string_view::npos) head = head.substr(0, newline + 1);
  const auto ring = ring_.contents();
  std::string_view tail = ring;
  // Gives the ring's first byte a position comparable with the head's length. With 130 bytes
  // arrived and 50 in the ring, the tail begins at 80.
  const auto ring_start = arrived_ - ring.size();  // in arrived bytes; the ring never spans a loss
  // Head and ring can overlap when a write failed early: with a head of 40 and a ring starting at
  // 10, the first 30 ring bytes are dropped.
  if (ring_start < head.size()) {
    tail.remove_prefix(std::min<std::size_t>(head.size() - ring_start, tail.size()));  // never a byte twice
  } else if (const auto newline = tail.find('\n'); newline != std::string_view::npos) {
    tail.remove_prefix(newline + 1);
  }
  nlohmann::ordered_json marker = {
      {"type", "velquarine_truncated"}, {"omitted_bytes", total_ - head.size() - tail.size()}, {"total_bytes", total_}};
  std::string kept;
  kept.reserve(head.size() + tail.size() + 96);
  kept.append(head);
  kept.append(marker.dump());
  kept.push_back('\n');
  kept.append(tail);
  if (!quorb_delegate::record::write_atomic(path_, kept)) return std::nullopt;
  return kept;
}

std::optional<nlohmann::ordered_json> Retainer::finish() && {
  if (!file_) return std::nullopt;
  file_.reset();
  // Decided from the counters, since the rewritten file's size no longer shows that anything was
  // cut.
  const bool cut = arrived_ > written_ || write_failed_;
  if (!retained_bytes()) return std::nullopt;
  // The file is read again after any rewrite, so the digest and `kept_bytes` describe what is on
  // disk, marker line included.
  auto kept = platform::files::read_file(path_, SIZE_MAX, platform::files::Links::refuse, platform::files::Wipe::never);
  if (!kept) return std::nullopt;
  nlohmann::ordered_json gaps = nlohmann::ordered_json::array();
  for (const auto& gap : gaps_) gaps.push_back({{"offset", gap.offset}, {"bytes", gap.length}});
  const auto digest = platform::sha256(*kept);
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["path"] = label_;
  record["bytes"] = total_;
  record["kept_bytes"] = kept->size();
  record["truncated"] = cut;
  record["sha256"] = delegate::hex(digest);
  record["gaps"] = std::move(gaps);
  record["retention"] = fmt::format("first {} bytes written as they arrive; past that, the first and last halves",
                                    limit_);
  return record;
}

std::string user_message(std::string_view text) {
  nlohmann::ordered_json content = nlohmann::ordered_json::object();
  content["type"] = "text";
  content["text"] = std::string(text);
  nlohmann::ordered_json message = nlohmann::ordered_json::object();
  message["role"] = "user";
  message["content"] = nlohmann::ordered_json::array({std::move(content)});
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["type"] = "user";
  line["message"] = std::move(message);
  // The compact dump escapes newlines inside the text, so the message stays on one line. Invalid
  // UTF-8 is replaced, where the default handler would throw.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string new_session_id() {
  std::array<std::uint8_t, 16> bytes{};
  if (!platform::random::secure_bytes(bytes)) {
    // Without random bytes the id comes from a hash of process id, time and a counter; the counter
    // separates two calls within the same millisecond.
    static std::atomic<std::uint64_t> fallbacks{0};
    const auto digest =
        platform::sha256(fmt::format("{}-{}-{}", ::getpid(), atif::document::now_ms(), fallbacks.fetch_add(1)));
    std::copy_n(digest.begin(), bytes.size(), bytes.begin());
  }
  // Sets the version and variant bits of the UUID and keeps the others: 0xAB in byte 6 becomes
  // 0x4B, and 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  const auto hex = delegate::hex(bytes);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

}  // namespace quorb_delegate::adapter
