// Lines out of an agent's output chunks, and events out of the lines.
#include "quorb_delegate/tail.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "supervise/live.h"

namespace quorb_delegate::tail {

void Reader::start_missing(std::uint64_t fallback_start) {
  if (drop_) {
    drop_->reason = Gap::Reason::Missing;
  } else {
    // Losing bytes in mid-line spoils the whole line, so the gap starts where that line began and
    // not where the bytes went missing.
    drop_ = Drop{partial_.empty() ? fallback_start : line_start_, Gap::Reason::Missing};
  }
  partial_.clear();
}

Record Reader::make_record(bool strip_carriage_return) {
  std::string_view bytes = partial_;
  if (strip_carriage_return && bytes.ends_with('\r')) bytes.remove_suffix(1);
  Record record{platform::text::is_utf8(bytes) ? std::string(bytes) : platform::text::utf8_lossy(bytes), line_count_,
                line_start_};
  partial_.clear();
  return record;
}

std::vector<Record> Reader::feed(std::uint64_t offset, std::string_view bytes) {
  std::vector<Record> records;
  if (offset > end_) {
    start_missing(end_);
    end_ = offset;
  }
  // Bytes below `end_` were already read. With `end_` at 14, six bytes offered at 10 lose their
  // first four, and reading goes on at 14.
  const std::uint64_t taken = end_ - offset;
  if (taken >= bytes.size()) return records;
  bytes.remove_prefix(taken);
  std::uint64_t position = offset + taken;
  end_ = offset + taken + bytes.size();
  while (!bytes.empty()) {
    const auto feed_at = bytes.find('\n');
    const auto piece = bytes.substr(0, feed_at);
    if (!drop_) {
      if (partial_.empty()) line_start_ = position;
      // Once a line passes the limit, nothing more of it is stored, but the scan goes on to its
      // line feed, where the gap is recorded.
      if (partial_.size() + piece.size() > line_limit) {
        drop_ = Drop{line_start_, Gap::Reason::TooLong};
        partial_.clear();
      } else {
        partial_.append(piece);
      }
    }
    if (feed_at == std::string_view::npos) break;
    const std::uint64_t past_feed = position + piece.size() + 1;
    ++line_count_;
    if (drop_) {
      // The gap includes the line feed, and a dropped line still takes a line number, so later
      // records keep their true numbers.
      gaps_.push_back(Gap{drop_->start, past_feed - drop_->start, line_count_, drop_->reason});
      drop_.reset();
    } else {
      records.push_back(make_record(true));
    }
    line_start_ = past_feed;
    position = past_feed;
    bytes.remove_prefix(feed_at + 1);
  }
  return records;
}

void Reader::lost(std::uint64_t offset, std::uint64_t length) {
  start_missing(offset);
  // If the sum wraps around, the largest offset is used instead, so a huge length can't move the
  // end backwards.
  const auto past = offset + length < offset ? UINT64_MAX : offset + length;
  if (past > end_) end_ = past;
}

std::optional<Record> Reader::finish() {
  if (drop_) {
    ++line_count_;
    gaps_.push_back(Gap{drop_->start, end_ - drop_->start, line_count_, Gap::Reason::StreamEnded});
    drop_.reset();
    return std::nullopt;
  }
  if (partial_.empty()) return std::nullopt;
  ++line_count_;
  // No line feed followed this last line, so a final carriage return is kept as part of its text.
  auto record = make_record(false);
  line_start_ = end_;
  return record;
}

Normalizer Normalizer::of(std::optional<stream::Format> format) {
  Normalizer out;
  out.format_ = format;
  return out;
}

std::vector<stream::Event> Normalizer::events(std::vector<Record> records, const LineObserver& observer) {
  std::vector<stream::Event> out;
  for (auto& record : records) {
    if (observer) observer(record.text);
    if (!format_) {
      // The text of one line: what `detect` takes from its first JSON line.
      format_ = stream::detect(record.text);
      // Lines before the format is known yield no events, though the observer has seen them. Once
      // found, the format stays for later calls.
      if (!format_) continue;
    }
    for (auto& event : stream::normalize_line(*format_, record.text, record.line, counter_)) {
      event.offset = record.offset;
      out.push_back(std::move(event));
    }
  }
  return out;
}

std::vector<stream::Event> Normalizer::take(const supervise::live::Delivery& delivery, const LineObserver& observer) {
  auto out = events(reader_.feed(delivery.from, delivery.bytes), observer);
  // The bytes are fed first because `lost` can advance `end_`, and `feed` skips whatever lies
  // below it.
  for (const auto& gap : delivery.gaps) reader_.lost(gap.at, gap.len);
  return out;
}

}  // namespace quorb_delegate::tail
