#pragma once
// An agent's standard output turned into lines and numbered session events.
//
// `Reader` cuts chunks of output (each tagged with its stream offset) into whole
// lines, numbering every line from 1 and keeping the offset of its first byte. A
// line longer than 4 MiB, or one that lost bytes, is dropped from its first byte to
// its line feed and logged as a `Gap`; bytes that arrive twice are taken once.
// Memory stays at one partial line, however long a line the agent prints.
//
// `Normalizer` holds a reader, the stream's event counter and its dialect: it hands
// every line to an observer, recognises the dialect when it is not known yet, and
// normalises each line into events stamped with the line's offset.
//
// One normaliser serves one agent process and is used from one thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_delegate/stream.h"

namespace supervise::live {
struct Delivery;
}  // namespace supervise::live

namespace quorb_delegate::tail {

// The longest line passed on, its line feed not counted.
inline constexpr std::uint64_t line_limit = 4'194'304;

// One complete line.
struct Record {
  std::string text;  // without its line feed; invalid UTF-8 replaced
  std::uint64_t line = 0;
  std::uint64_t offset = 0;
  bool operator==(const Record&) const = default;
};

// One stretch the reader dropped.
struct Gap {
  enum class Reason { TooLong, Missing, StreamEnded };
  std::uint64_t start = 0;
  std::uint64_t length = 0;  // its line feed included
  std::uint64_t line = 0;
  Reason reason = Reason::Missing;
  bool operator==(const Gap&) const = default;
};

class Reader {
 public:
  // The lines the chunk at stream offset `offset` completes, in order.
  std::vector<Record> feed(std::uint64_t offset, std::string_view bytes);
  // The stretch [offset, offset + length) of the stream was lost.
  void lost(std::uint64_t offset, std::uint64_t length);
  // The last line when the stream ended without a line feed after it.
  std::optional<Record> finish();

  const std::vector<Gap>& gaps() const { return gaps_; }
  std::uint64_t end() const { return end_; }
  std::uint64_t lines() const { return line_count_; }

 private:
  struct Drop {
    std::uint64_t start = 0;
    Gap::Reason reason = Gap::Reason::Missing;
  };
  void start_missing(std::uint64_t fallback_start);
  Record make_record(bool strip_carriage_return);

  std::string partial_;
  std::vector<Gap> gaps_;
  std::optional<Drop> drop_;
  std::uint64_t line_start_ = 0;
  std::uint64_t end_ = 0;
  std::uint64_t line_count_ = 0;
};

// Receives the text of each line, before it is parsed.
using LineObserver = std::function<void(std::string_view)>;

class Normalizer {
 public:
  // A fresh reader and counter, with the dialect when it is known.
  static Normalizer of(std::optional<stream::Format> format);

  // The events of the records, in order; every record's text goes to `observer`.
  std::vector<stream::Event> events(std::vector<Record> records, const LineObserver& observer);

  // One delivery of the supervisor in stream order: its bytes from their offset,
  // then the losses that followed them; the events of the lines it completes.
  std::vector<stream::Event> take(const supervise::live::Delivery& delivery, const LineObserver& observer);

  Reader& reader() { return reader_; }
  const Reader& reader() const { return reader_; }
  std::uint64_t counter() const { return counter_; }
  std::optional<stream::Format> format() const { return format_; }

 private:
  Reader reader_;
  std::uint64_t counter_ = 0;
  std::optional<stream::Format> format_;
};

}  // namespace quorb_delegate::tail
