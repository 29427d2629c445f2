// The code search guest (operation "search"): looks for the task's terms, line by
// line, in the text files of the granted workspace and reports which files hold
// them, with a few matching lines each. A pattern's "*" stands for any run of
// characters within one line.
//
// A file is searched for the first pieces of all patterns at once, in one pass
// that looks at two bytes at a time and skips ahead by a table made once per
// request (the table folds case, so the file itself is never lowered). Only where
// a first piece occurs is its line found and, for a wildcard pattern or whole
// words, checked in full; a line is never checked twice for one pattern. Under an
// interpreter every guest instruction counts, so the passes are written to run in
// few of them per byte.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "../pdk/pdk.h"

namespace {

using pdk::Value;

// Finds one piece with a bad-character skip table made once (Horspool): it checks
// the later pieces of a wildcard pattern, and whole words, within one line. The
// text is read through `fold` (ASCII letters lowered, unless the search is
// case-sensitive), so that a line is never lowered as a whole.
class Finder {
 public:
  explicit Finder(std::string needle) : needle_(std::move(needle)) {
    const std::size_t m = needle_.size();
    size_ = static_cast<std::uint32_t>(m);
    last_ = static_cast<unsigned char>(needle_[m - 1]);
    // Moves of at most 255 bytes, which are never longer than a piece allows.
    const auto move = [](std::size_t by) { return static_cast<std::uint8_t>(by < 255 ? by : 255); };
    for (std::uint8_t& s : skip_) s = move(m);
    for (std::size_t i = 0; i + 1 < m; ++i) skip_[static_cast<unsigned char>(needle_[i])] = move(m - 1 - i);
  }
  const std::string& text() const { return needle_; }
  std::size_t size() const { return size_; }
  // The first position in [from, end) where the piece starts and ends, or npos.
  std::size_t find(std::string_view s, std::size_t from, std::size_t end, const unsigned char* fold) const {
    const std::size_t m = size_;
    if (from > end || end - from < m) return std::string::npos;
    const auto* text = reinterpret_cast<const unsigned char*>(s.data());
    const auto* needle = reinterpret_cast<const unsigned char*>(needle_.data());
    const unsigned char* const tail = text + (m - 1);  // the text under the piece's last byte, from 0
    const std::size_t limit = end - m;
    const unsigned char last = last_;
    for (std::size_t i = from; i <= limit;) {
      const unsigned char c = fold[tail[i]];
      if (c == last && same_folded(text + i, needle, m - 1, fold)) return i;
      i += skip_[c];
    }
    return std::string::npos;
  }

 private:
  // Whether the `n` bytes at `needle` are those at `text`, folded.
  static bool same_folded(const unsigned char* text, const unsigned char* needle, std::size_t n,
                          const unsigned char* fold) {
    for (std::size_t i = 0; i < n; ++i) {
      if (fold[text[i]] != needle[i]) return false;
    }
    return true;
  }
  std::string needle_;
  std::uint32_t size_ = 0;
  unsigned char last_ = 0;
  std::uint8_t skip_[256];
};

struct Pattern {
  std::string text;            // as given
  std::vector<Finder> pieces;  // between the wildcards, lowered unless case-sensitive
  bool never = false;          // a piece spans a line feed: no line can hold it
};

// A kept line: its number, its first matching pattern, and its bytes trimmed, at
// most the first kKeptBytes of them, as [from, from + size) of its file's `bytes`.
// Its text is made of them only when the line is shown.
struct KeptLine {
  std::uint64_t number = 0;
  std::uint32_t pattern = 0;
  std::uint32_t from = 0;
  std::uint32_t size = 0;
};
// Enough bytes for the first 160 characters, of at most four bytes each.
constexpr std::size_t kKeptBytes = 640;

struct Matched {
  std::string_view path;  // within the listing
  std::uint64_t distinct = 0;
  std::uint64_t matches = 0;
  std::string bytes;  // of the kept lines
  std::vector<KeptLine> kept;
  std::array<std::uint32_t, 16> counts{};  // matching lines per pattern
};

bool word_byte(std::string_view s, std::size_t at) {
  if (at >= s.size()) return false;
  const char c = s[at];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool boundary(std::string_view s, std::size_t at) {
  const bool before = at > 0 && word_byte(s, at - 1);
  return before != word_byte(s, at);
}

// Whether the line ending at `end` (its line feed) matches the pattern from
// `first` on, where its first piece occurs first, its bytes read through `fold`.
// `s` is the search copy up to that line feed: the byte before a line is a line
// feed or none, and neither is a word byte, so the bytes before the line need not
// be known.
bool line_matches(std::string_view s, std::size_t first, std::size_t end, const Pattern& p, bool whole_word,
                  const unsigned char* fold) {
  std::size_t start = first;
  const auto later = p.pieces.begin() + 1;
  const auto last = p.pieces.end();
  while (true) {
    std::size_t pos = start + p.pieces.front().size();
    for (auto piece = later; piece != last; ++piece) {
      const std::size_t at = piece->find(s, pos, end, fold);
      // From a later start each piece is found where it was or later: none will do.
      if (at == std::string::npos) return false;
      pos = at + piece->size();
    }
    if (!whole_word || (boundary(s, start) && boundary(s, pos))) return true;
    start = p.pieces.front().find(s, start + 1, end, fold);
    if (start == std::string::npos) return false;
  }
}

constexpr std::uint64_t kByteOnes = 0x0101010101010101ull;
constexpr std::uint64_t kByteHighs = 0x8080808080808080ull;
constexpr std::uint64_t kByteLows = 0x7f7f7f7f7f7f7f7full;
constexpr std::size_t kNoByte = static_cast<std::size_t>(-1);

std::uint64_t load_word(const unsigned char* at) {
  std::uint64_t x;
  std::memcpy(&x, at, 8);
  return x;
}

// The high bit of each byte of `x` that equals the byte repeated in `repeated`;
// exact in every byte (the quicker test below is exact only up to the first match).
std::uint64_t bytes_equal(std::uint64_t x, std::uint64_t repeated) {
  const std::uint64_t t = x ^ repeated;
  return ~(((t & kByteLows) + kByteLows) | t | kByteLows);
}

// Nonzero when a byte of `x` equals the byte repeated in `repeated`; its lowest set
// bit marks the first such byte.
std::uint64_t first_equal(std::uint64_t x, std::uint64_t repeated) {
  const std::uint64_t t = x ^ repeated;
  return (t - kByteOnes) & ~t & kByteHighs;
}

// The first position of `c` in [from, end), or `end`. The last few bytes are read
// as one word ending at `end` when there is room for it, bytes before `from` masked.
std::size_t next_byte(const unsigned char* d, std::size_t from, std::size_t end, unsigned char c) {
  const std::uint64_t repeated = kByteOnes * c;
  std::size_t i = from;
  for (; i + 8 <= end; i += 8) {
    const std::uint64_t z = first_equal(load_word(d + i), repeated);
    if (z != 0) return i + static_cast<std::size_t>(std::countr_zero(z) >> 3);
  }
  if (i == end) return end;
  if (end >= 8) {
    const std::size_t skipped = 8 - (end - i);
    const std::uint64_t y = bytes_equal(load_word(d + end - 8), repeated) >> (8 * skipped) << (8 * skipped);
    return y == 0 ? end : end - 8 + static_cast<std::size_t>(std::countr_zero(y) >> 3);
  }
  for (; i < end; ++i) {
    if (d[i] == c) return i;
  }
  return end;
}

// Whether [0, n) holds a NUL byte; four words at a time. A word with a NUL byte has
// a byte whose high bit is set once one is taken from each byte (the lowest NUL
// becomes 0xff); so has a word with a byte of 0x81 or more, which text holds
// rarely and which the exact test then clears.
bool holds_nul(const unsigned char* d, std::size_t n) {
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const std::uint64_t w0 = load_word(d + i), w1 = load_word(d + i + 8), w2 = load_word(d + i + 16),
                        w3 = load_word(d + i + 24);
    if ((((w0 - kByteOnes) | (w1 - kByteOnes) | (w2 - kByteOnes) | (w3 - kByteOnes)) & kByteHighs) == 0) continue;
    if ((first_equal(w0, 0) | first_equal(w1, 0) | first_equal(w2, 0) | first_equal(w3, 0)) != 0) return true;
  }
  for (; i + 8 <= n; i += 8) {
    if (first_equal(load_word(d + i), 0) != 0) return true;
  }
  for (; i < n; ++i) {
    if (d[i] == 0) return true;
  }
  return false;
}

// What follows a file's bytes in its search copy: a line feed, so that a line is
// always ended by one, then bytes that stop the first-piece pass (any pair of them
// does), so that neither pass needs to look out for the end of the bytes as it
// goes. It outlasts the longest skip of the first-piece pass past the line feed.
constexpr std::size_t kPadding = 272;
constexpr unsigned char kStopByte = 0xff;  // never part of a pattern, which is UTF-8

// The tables of the first-piece pass, one entry per pair of bytes as they lie in
// memory (the first byte in the low half), made once per request at fixed
// addresses: how far the window may move when it ends with that pair, and which
// patterns' windows end with it. Filled by `CodeSearch::prepare_tables`.
constexpr std::uintptr_t kFirstPieceShift = pdk::kGuestTables;           // 65536 entries of 1 byte
constexpr std::uintptr_t kFirstPieceEnds = pdk::kGuestTables + 0x10000;  // 65536 entries of 2 bytes
static_assert(kFirstPieceEnds + 2 * 0x10000 <= pdk::kFixedEnd);

std::uint32_t pair_at(const unsigned char* at) {
  std::uint16_t pair;
  std::memcpy(&pair, at, 2);
  return pair;
}

struct FirstPieceHead {
  std::uint64_t word = 0;  // the first eight bytes (fewer for a shorter piece) as one word
  std::uint64_t mask = 0;  // the bytes of `word` that belong to the piece
  std::uint64_t fold = 0;  // 0x20 in the bytes that are letters, unless case-sensitive
  const char* bytes = nullptr;
  std::uint32_t size = 0;
};
// Per pattern, also at a fixed address.
constexpr std::uintptr_t kFirstPieceHeads = kFirstPieceEnds + 2 * 0x10000;
static_assert(kFirstPieceHeads + 16 * sizeof(FirstPieceHead) <= pdk::kFixedEnd);
inline const FirstPieceHead& first_piece_head(std::size_t q) {
  return *reinterpret_cast<const FirstPieceHead*>(kFirstPieceHeads + q * sizeof(FirstPieceHead));
}
unsigned char g_fold[256];  // ASCII capitals lowered, unless case-sensitive

// A line in which at least one pattern matched: its bytes [begin, end) (`end` its
// line feed), its number and the patterns, one bit each. Past the lines a file
// shows, the number is 0 and `begin` may be unknown (kNoByte).
struct HitLine {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::uint64_t number = 0;
  std::uint32_t patterns = 0;
};

constexpr std::uint64_t kFeeds = kByteOnes * '\n';

// The first line feed at or after `pos` in `d`, which holds one past the file's
// bytes and eight readable bytes after it.
[[gnu::always_inline]] inline std::size_t feed_at_or_after(const unsigned char* d, std::size_t pos) {
  for (const unsigned char* p = d + pos;; p += 8) {
    const std::uint64_t z = first_equal(load_word(p), kFeeds);
    if (z != 0) return static_cast<std::size_t>(p - d) + static_cast<std::size_t>(std::countr_zero(z) >> 3);
  }
}

// Finds the lines of one pass over a search copy, whose occurrences come in
// increasing order, and keeps those in which patterns matched. While the file's
// first `numbered` matching lines may still be among those to come, each line is
// found by following the line feeds forwards from the last line found, counting
// them, so that every line is located once; after that a line is found from its
// occurrence to its end, its start never (a later piece or a whole word is
// checked from the occurrence on), and the lines between are never looked at.
class LineFinder {
 public:
  // `d` holds a line feed at the end of the file's bytes and eight readable bytes
  // after it. With a `tally`, the lines past the numbered ones are only counted,
  // there per pattern and in `tallied()`, not kept.
  LineFinder(const unsigned char* d, std::uint64_t numbered, std::vector<HitLine>& out,
             std::array<std::uint32_t, 16>* tally = nullptr)
      : d_(d), numbered_(numbered), out_(out), tally_(tally) {}

  // Leaves the current line, kept when patterns matched in it, for the line
  // holding `pos`, after it (a first piece never holds a line feed, so an
  // occurrence lies within one line): the new line's end.
  [[gnu::noinline]] std::size_t next(std::size_t pos, std::uint32_t matched) {
    if (matched != 0) keep(matched);
    if (numbered_ > 0) {
      follow(pos);
    } else {
      begin_ = kNoByte;
      end_ = feed_at_or_after(d_, pos);
      number_ = 0;
    }
    cursor_ = end_ + 1;
    return end_;
  }
  // Leaves the current line at the end of the pass.
  void finish(std::uint32_t matched) {
    if (matched != 0) keep(matched);
  }
  // The current line's line feed.
  std::size_t end() const { return end_; }
  std::uint64_t tallied() const { return tallied_; }
  // Whether the lines to come are only counted: none is numbered any more and
  // there is a tally. Such a line's end can be found by the caller and passed to
  // `count`, which does what `next` would.
  bool counting() const { return numbered_ == 0 && tally_ != nullptr; }
  [[gnu::always_inline]] void count(std::size_t end, std::uint32_t matched) {
    if (matched != 0) keep(matched);
    end_ = end;
  }

 private:
  // A kept line past the numbered ones is never shown: its start is not needed.
  [[gnu::always_inline]] void keep(std::uint32_t patterns) {
    if (numbered_ == 0 && tally_ != nullptr) {
      ++tallied_;
      for (std::uint32_t bits = patterns; bits != 0; bits &= bits - 1) (*tally_)[std::countr_zero(bits)] += 1;
      return;
    }
    store(patterns);
  }
  [[gnu::noinline]] void store(std::uint32_t patterns) {
    out_.push_back(HitLine{begin_, end_, number_, patterns});
    if (numbered_ > 0) --numbered_;
  }
  // The line holding `pos`, by the line feeds from the cursor on, counted.
  void follow(std::size_t pos) {
    std::size_t begin = cursor_;
    std::uint64_t number = next_number_;
    for (const unsigned char* p = d_ + cursor_;; p += 8) {
      for (std::uint64_t z = first_equal(load_word(p), kFeeds); z != 0; z &= z - 1) {
        const std::size_t at = static_cast<std::size_t>(p - d_) + static_cast<std::size_t>(std::countr_zero(z) >> 3);
        if (d_[at] != '\n') continue;  // a mark after the first may be wrong
        if (at >= pos) {
          begin_ = begin;
          end_ = at;
          number_ = number;
          next_number_ = number + 1;
          return;
        }
        begin = at + 1;
        ++number;
      }
    }
  }
  const unsigned char* d_;
  std::uint64_t numbered_;  // matching lines still to be numbered
  std::vector<HitLine>& out_;
  std::array<std::uint32_t, 16>* tally_;
  std::uint64_t tallied_ = 0;
  std::size_t cursor_ = 0;         // the first byte after the last line found
  std::uint64_t next_number_ = 1;  // the number of the line starting there, while counted
  std::size_t begin_ = 0;          // the current line's first byte, kNoByte once no longer counted
  std::size_t end_ = 0;
  std::uint64_t number_ = 0;  // its number, 0 when no longer counted
};

bool skipped_name(std::string_view base) {
  if (base == "package-lock.json" || base == "yarn.lock" || base == "pnpm-lock.yaml") return true;
  if (base.find(".min.js") != std::string_view::npos || base.find(".min.css") != std::string_view::npos) return true;
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view raw = base.substr(dot + 1);
  if (raw.size() > 6) return false;  // longer than any skipped extension
  char lowered[6];
  for (std::size_t i = 0; i < raw.size(); ++i)
    lowered[i] = raw[i] >= 'A' && raw[i] <= 'Z' ? static_cast<char>(raw[i] - 'A' + 'a') : raw[i];
  const std::string_view ext(lowered, raw.size());
  // The skipped extensions by length (the 35 of them).
  static constexpr std::string_view one[] = {"o", "a"};
  static constexpr std::string_view two[] = {"gz", "xz", "so", "db"};
  static constexpr std::string_view three[] = {"png", "jpg", "gif", "ico", "bmp", "pdf", "zip", "tgz", "bz2", "tar",
                                               "jar", "dll", "exe", "bin", "pyc", "ttf", "otf", "mp3", "mp4", "mov"};
  static constexpr std::string_view four[] = {"jpeg", "webp", "wasm", "lock", "woff"};
  static constexpr std::string_view five[] = {"dylib", "class", "woff2"};
  static constexpr std::string_view six[] = {"sqlite"};
  const auto any_of = [ext](std::span<const std::string_view> table) {
    for (const std::string_view e : table) {
      if (ext == e) return true;
    }
    return false;
  };
  switch (ext.size()) {
    case 1: return any_of(one);
    case 2: return any_of(two);
    case 3: return any_of(three);
    case 4: return any_of(four);
    case 5: return any_of(five);
    case 6: return any_of(six);
    default: return false;
  }
}

class CodeSearch : public pdk::Guest {
 public:
  std::string_view operation() const override { return "search"; }

  std::optional<std::string> read_input(const Value& input) override {
    const Value* patterns = input.get("patterns");
    if (patterns == nullptr || !patterns->is_array()) return std::string("patterns is a list of strings");
    for (const Value& p : patterns->items()) {
      if (!p.is_string()) return std::string("patterns is a list of strings");
    }
    if (patterns->items().empty() || patterns->items().size() > 16)
      return std::string("patterns holds one to 16 strings");
    for (const Value& p : patterns->items()) {
      const std::string& text = p.text();
      const std::size_t chars = pdk::char_count(text);
      const std::size_t stars = static_cast<std::size_t>(std::count(text.begin(), text.end(), '*'));
      if (chars - stars < 2 || chars > 200)
        return std::string("each pattern has 2 to 200 characters besides its wildcards");
    }
    const Value* cs = input.get("case_sensitive");
    case_sensitive_ = cs != nullptr && cs->is_bool() && cs->as_bool();
    const Value* ww = input.get("whole_word");
    whole_word_ = ww != nullptr && ww->is_bool() && ww->as_bool();
    max_files_ = pdk::bounded(input, "max_files", 5000, 20000);
    max_file_bytes_ = pdk::bounded(input, "max_file_bytes", 262144, 1048576);
    max_matches_ = pdk::bounded(input, "max_matches", 60, 400);
    per_file_ = pdk::bounded(input, "per_file", 5, 40);
    max_result_files_ = pdk::bounded(input, "max_result_files", 20, 20000);
    patterns_.clear();
    for (const Value& p : patterns->items()) {
      Pattern pattern;
      pattern.text = p.text();
      for (std::string_view piece : pdk::split(p.text(), '*')) {
        if (piece.empty()) continue;
        pattern.pieces.emplace_back(case_sensitive_ ? std::string(piece) : pdk::lower_ascii(piece));
        if (piece.find('\n') != std::string_view::npos) pattern.never = true;
      }
      patterns_.push_back(std::move(pattern));
    }
    prepare_tables();
    return std::nullopt;
  }

  pdk::Answer run(const std::string& handle) override {
    pdk::ListResult listed = pdk::list_all(handle, max_files_);
    if (listed.code < 0) return pdk::refused("list " + std::to_string(listed.code));
    bool truncated = !listed.listing.complete;
    std::uint64_t scanned = 0, skipped = 0, unread = 0, total = 0;
    std::vector<Matched> matched;

    pdk::FileRead read;  // its bytes' room kept from file to file
    for (const pdk::Entry& entry : listed.listing.entries) {
      if (entry.type != "file") continue;
      const std::string_view path = pdk::relative(entry.name);
      if (skipped_name(pdk::base_name(path))) {
        ++skipped;
        continue;
      }
      pdk::read_file(entry.handle, max_file_bytes_, kPadding, read);
      if (read.unread) {
        ++unread;
        truncated = true;
        continue;
      }
      if (!read.whole) truncated = true;
      if (holds_nul(reinterpret_cast<const unsigned char*>(read.bytes.data()),
                    std::min<std::size_t>(read.bytes.size(), 1024))) {
        ++skipped;
        continue;
      }
      ++scanned;
      const std::size_t n = read.bytes.size();
      read.bytes.push_back('\n');
      read.bytes.append(kPadding - 1, static_cast<char>(kStopByte));
      if (std::optional<Matched> m = search(path, reinterpret_cast<const unsigned char*>(read.bytes.data()), n)) {
        total += m->matches;
        matched.push_back(std::move(*m));
      }
    }

    // The rank order, as positions (cheaper to move than the files); equal files
    // keep their listing order. Only the files shown are put in order: the order is
    // total, so they are the first of the whole order.
    std::vector<std::uint32_t> ranked(matched.size());
    for (std::size_t i = 0; i < ranked.size(); ++i) ranked[i] = static_cast<std::uint32_t>(i);
    const auto shown_files = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(ranked.size(), max_result_files_));
    const auto before = [&matched](std::uint32_t x, std::uint32_t y) {
      const Matched& a = matched[x];
      const Matched& b = matched[y];
      if (a.distinct != b.distinct) return a.distinct > b.distinct;
      if (a.matches != b.matches) return a.matches > b.matches;
      const int order = a.path.compare(b.path);
      return order != 0 ? order < 0 : x < y;
    };
    if (shown_files < static_cast<std::ptrdiff_t>(ranked.size())) {
      std::partial_sort(ranked.begin(), ranked.begin() + shown_files, ranked.end(), before);
    } else {
      std::sort(ranked.begin(), ranked.end(), before);
    }

    Value out = Value::object();
    out.set("kind", Value::string("code-search"));
    Value& pattern_list = out.set("patterns", Value::array());
    for (const Pattern& p : patterns_) pattern_list.push(Value::string(p.text));
    out.set("case_sensitive", Value::boolean(case_sensitive_));
    out.set("whole_word", Value::boolean(whole_word_));
    out.set("files_listed", Value::integer(static_cast<std::int64_t>(listed.listing.entries.size())));
    out.set("files_scanned", Value::integer(static_cast<std::int64_t>(scanned)));
    out.set("files_skipped", Value::integer(static_cast<std::int64_t>(skipped)));
    out.set("files_unread", Value::integer(static_cast<std::int64_t>(unread)));
    out.set("files_matched", Value::integer(static_cast<std::int64_t>(matched.size())));
    out.set("matches_total", Value::integer(static_cast<std::int64_t>(total)));

    Value files = Value::array();
    std::uint64_t budget = max_matches_;
    std::uint64_t returned = 0;
    for (std::size_t i = 0; i < matched.size() && i < max_result_files_ && budget > 0; ++i) {
      const Matched& m = matched[ranked[i]];
      Value& f = files.push(Value::object());
      f.set("path", Value::string(std::string(m.path)));
      f.set("patterns", Value::integer(static_cast<std::int64_t>(m.distinct)));
      f.set("matches", Value::integer(static_cast<std::int64_t>(m.matches)));
      Value& lines = f.set("lines", Value::array());
      const std::uint64_t n = std::min<std::uint64_t>(m.kept.size(), budget);
      for (std::uint64_t k = 0; k < n; ++k) {
        Value& line = lines.push(Value::object());
        line.set("line", Value::integer(static_cast<std::int64_t>(m.kept[k].number)));
        line.set("pattern", Value::string(patterns_[m.kept[k].pattern].text));
        line.set("text", Value::string(kept_text(m, m.kept[k])));
      }
      budget -= n;
      returned += n;
    }
    if (returned < total) truncated = true;
    out.set("matches_returned", Value::integer(static_cast<std::int64_t>(returned)));
    out.set("truncated", Value::boolean(truncated));
    Value& per_pattern = out.set("per_pattern", Value::array());
    for (std::size_t p = 0; p < patterns_.size(); ++p) {
      std::uint64_t lines = 0, in_files = 0;
      for (const Matched& m : matched) {
        lines += m.counts[p];
        if (m.counts[p] > 0) ++in_files;
      }
      Value& row = per_pattern.push(Value::object());
      row.set("pattern", Value::string(patterns_[p].text));
      row.set("lines", Value::integer(static_cast<std::int64_t>(lines)));
      row.set("files", Value::integer(static_cast<std::int64_t>(in_files)));
    }
    out.set("files", std::move(files));
    return pdk::ok(std::move(out));
  }

 private:
  // The tables of the first-piece pass, from the patterns just read. The window is
  // the length of the shortest first piece of two bytes or more; a pair of bytes
  // that ends no pattern's window lets it move past that pair, and a pair that ends
  // one names the patterns whose first piece may start there. The pair of stop
  // bytes moves it nowhere. Patterns whose first piece is one byte have a pass of
  // their own.
  void prepare_tables() {
    std::uint8_t* const shift = pdk::fixed_table<std::uint8_t>(kFirstPieceShift);
    std::uint16_t* const ends = pdk::fixed_table<std::uint16_t>(kFirstPieceEnds);
    FirstPieceHead* const heads = pdk::fixed_table<FirstPieceHead>(kFirstPieceHeads);
    for (int c = 0; c < 256; ++c)
      g_fold[c] = static_cast<unsigned char>(!case_sensitive_ && c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    window_ = 0;
    singles_.clear();
    checks_line_ = 0;
    for (std::size_t q = 0; q < patterns_.size(); ++q) {
      const Pattern& p = patterns_[q];
      if (p.never || p.pieces.empty()) continue;
      if (p.pieces.size() > 1 || whole_word_) checks_line_ |= 1u << q;
      const std::string& piece = p.pieces.front().text();
      const std::size_t first = piece.size();
      FirstPieceHead& head = heads[q];
      head = FirstPieceHead{0, 0, 0, piece.data(), static_cast<std::uint32_t>(first)};
      for (std::size_t i = 0; i < first && i < 8; ++i) {
        const auto c = static_cast<unsigned char>(piece[i]);
        head.word |= std::uint64_t{c} << (8 * i);
        head.mask |= std::uint64_t{0xff} << (8 * i);
        // A byte with 0x20 set is a lowered letter only as that letter or its capital.
        if (!case_sensitive_ && c >= 'a' && c <= 'z') head.fold |= std::uint64_t{0x20} << (8 * i);
      }
      if (first == 1) {
        singles_.push_back(q);
      } else if (window_ == 0 || first < window_) {
        window_ = first;
      }
    }
    if (window_ > 255) window_ = 255;
    if (window_ == 0) return;
    std::memset(shift, static_cast<int>(window_ - 1), 0x10000);
    std::memset(ends, 0, 2 * 0x10000);
    shift[kStopByte | (kStopByte << 8)] = 0;
    // Both cases of a lowered letter, once for any other byte.
    const auto variants = [this](unsigned char c, unsigned char out[2]) {
      out[0] = c;
      if (!case_sensitive_ && c >= 'a' && c <= 'z') {
        out[1] = static_cast<unsigned char>(c - 'a' + 'A');
        return 2;
      }
      return 1;
    };
    for (std::size_t q = 0; q < patterns_.size(); ++q) {
      const Pattern& p = patterns_[q];
      if (p.never || p.pieces.empty() || p.pieces.front().size() < 2) continue;
      const std::string& piece = p.pieces.front().text();
      for (std::size_t i = 1; i < window_; ++i) {
        const std::size_t step = window_ - 1 - i;
        unsigned char a[2], b[2];
        const int na = variants(static_cast<unsigned char>(piece[i - 1]), a);
        const int nb = variants(static_cast<unsigned char>(piece[i]), b);
        for (int x = 0; x < na; ++x) {
          for (int y = 0; y < nb; ++y) {
            const std::uint16_t pair = static_cast<std::uint16_t>(a[x] | (b[y] << 8));
            if (step < shift[pair]) shift[pair] = static_cast<std::uint8_t>(step);
            if (step == 0) ends[pair] = static_cast<std::uint16_t>(ends[pair] | (1u << q));
          }
        }
      }
    }
  }

  // Whether the first piece of `head` starts at `start` and ends within the file's
  // `n` bytes (case folded unless case-sensitive), given the word of the eight
  // bytes there (of the search copy, which has room for them). A piece that
  // passes the end meets the padding, whose bytes no piece holds ("*" and a line
  // feed never, 0xff never in UTF-8, and a byte of the padding with 0x20 added is
  // no letter), so the word alone decides for a piece of up to eight bytes.
  [[gnu::always_inline]] static bool first_piece_at(const unsigned char* d, std::size_t n, std::size_t start,
                                                    const FirstPieceHead& head, std::uint64_t word) {
    if ((((word | head.fold) ^ head.word) & head.mask) != 0) return false;
    return head.size <= 8 || first_piece_rest(d, n, start, head);
  }
  [[gnu::noinline]] static bool first_piece_rest(const unsigned char* d, std::size_t n, std::size_t start,
                                                 const FirstPieceHead& head) {
    if (head.size > n - start) return false;
    for (std::size_t i = 8; i < head.size; ++i) {
      if (g_fold[d[start + i]] != static_cast<unsigned char>(head.bytes[i])) return false;
    }
    return true;
  }

  // Whether the current line matches pattern q, whose first piece occurs first at
  // `pos` in it: its later pieces or whole words are checked from there.
  [[gnu::noinline]] bool line_holds(const unsigned char* d, const LineFinder& lines, std::size_t q,
                                    std::size_t pos) const {
    const std::size_t end = lines.end();
    return line_matches(std::string_view(reinterpret_cast<const char*>(d), end + 1), pos, end, patterns_[q],
                        whole_word_, g_fold);
  }

  // The pass over the first pieces of two bytes or more: a window of `window_`
  // bytes moves along the search copy by the skip table of the pair of bytes it
  // ends with, four moves between looks at where it stands (a move of 0 stays), and
  // stops at the stop bytes past the end. Where a first piece occurs, its line is
  // found, and checked for that pattern unless it was already, from that first
  // occurrence in it; a pattern of one piece matches by the occurrence alone.
  void window_pass(const unsigned char* d, std::size_t n, LineFinder& lines) {
    if (window_ == 0 || n < window_) return;
    const auto shift = [](const unsigned char* at) {
      return pdk::fixed_entry<std::uint8_t>(kFirstPieceShift, pair_at(at));
    };
    const unsigned char* at = d + (window_ - 2);
    const unsigned char* const last = d + (n - 2);
    const std::size_t back = window_ - 2;
    const std::uint32_t checks_line = checks_line_;
    std::size_t line_end = 0;   // of the current line
    std::uint32_t checked = 0;  // patterns checked in it
    std::uint32_t matched = 0;  // patterns that matched in it
    while (true) {
      std::uint32_t step = shift(at);
      at += step;
      step = shift(at);
      at += step;
      step = shift(at);
      at += step;
      step = shift(at);
      at += step;
      if (step != 0) continue;
      // Keeps the compiler from rebuilding the position from the moves.
      __asm__("" : "+r"(at));
      std::uint32_t mask = pdk::fixed_entry<std::uint16_t>(kFirstPieceEnds, pair_at(at));
      // Past the end the window stands only on the stop bytes, which end no piece.
      if (mask == 0 && at > last) break;
      if (mask != 0) {
        const std::size_t start = static_cast<std::size_t>(at - d) - back;
        const std::uint64_t word = load_word(d + start);
        do {
          const auto q = static_cast<std::size_t>(std::countr_zero(mask));
          mask &= mask - 1;
          const FirstPieceHead& head = first_piece_head(q);
          if (!first_piece_at(d, n, start, head, word)) continue;
          const std::uint32_t bit = 1u << q;
          if (start >= line_end) {
            if (lines.counting()) {
              // The piece holds no line feed: the line's is after it.
              line_end = feed_at_or_after(d, start + head.size);
              lines.count(line_end, matched);
            } else {
              line_end = lines.next(start, matched);
            }
            checked = matched = 0;
          } else if ((checked & bit) != 0) {
            continue;
          }
          checked |= bit;
          if ((checks_line & bit) == 0 || line_holds(d, lines, q, start)) matched |= bit;
        } while (mask != 0);
      }
      ++at;
    }
    lines.finish(matched);
  }

  // The pass of one pattern whose first piece is the single byte `c`: each line
  // holding it is checked once.
  void single_pass(const unsigned char* d, std::size_t n, std::size_t q, LineFinder& lines) {
    const auto c = static_cast<unsigned char>(patterns_[q].pieces.front().text()[0]);
    const unsigned char other = !case_sensitive_ && c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A')
                                                                         : c;
    const std::uint32_t bit = 1u << q;
    std::uint32_t matched = 0;  // in the current line
    std::size_t pos = 0;
    while (pos < n) {
      const std::size_t lower = next_byte(d, pos, n, c);
      const std::size_t at = other == c ? lower : std::min(lower, next_byte(d, pos, lower, other));
      if (at >= n) break;
      const std::size_t end = lines.next(at, matched);
      matched = (checks_line_ & bit) == 0 || line_holds(d, lines, q, at) ? bit : 0;
      pos = end + 1;
    }
    lines.finish(matched);
  }

  // Searches the search copy of a file: its `n` bytes, then the padding.
  std::optional<Matched> search(std::string_view path, const unsigned char* d, std::size_t n) {
    hits_.clear();
    // With one pass the lines past the numbered ones are only counted; with more,
    // a line may come from several and is kept until they are merged.
    std::array<std::uint32_t, 16> tally{};
    std::uint64_t tallied = 0;
    {
      LineFinder lines(d, per_file_, hits_, singles_.empty() ? &tally : nullptr);
      window_pass(d, n, lines);
      tallied = lines.tallied();
    }
    if (!singles_.empty()) {
      for (const std::size_t q : singles_) {
        LineFinder lines(d, per_file_, hits_);
        single_pass(d, n, q, lines);
      }
      // The passes each found their lines in order; one line may come from several,
      // which numbered it if any did.
      std::stable_sort(hits_.begin(), hits_.end(), [](const HitLine& a, const HitLine& b) { return a.end < b.end; });
      std::size_t kept = 0;
      for (std::size_t i = 0; i < hits_.size(); ++i) {
        if (kept > 0 && hits_[kept - 1].end == hits_[i].end) {
          HitLine& line = hits_[kept - 1];
          line.patterns |= hits_[i].patterns;
          if (hits_[i].number != 0) {
            line.number = hits_[i].number;
            line.begin = hits_[i].begin;
          }
        } else {
          hits_[kept++] = hits_[i];
        }
      }
      hits_.resize(kept);
    }
    if (hits_.empty()) return std::nullopt;
    Matched m;
    m.path = path;
    m.counts = tally;
    const std::size_t shown = std::min<std::size_t>(per_file_, hits_.size());
    m.kept.reserve(shown);
    // Trimming the bytes trims the text made of them: white space is ASCII, which
    // the text keeps as it is.
    std::string_view trimmed[40];
    std::size_t room = 0;
    for (std::size_t k = 0; k < shown; ++k) {
      const HitLine& hit = hits_[k];
      trimmed[k] = pdk::trim(std::string_view(reinterpret_cast<const char*>(d) + hit.begin, hit.end - hit.begin));
      trimmed[k] = trimmed[k].substr(0, kKeptBytes);
      room += trimmed[k].size();
    }
    m.bytes.reserve(room);
    for (std::size_t k = 0; k < shown; ++k) {
      const HitLine& hit = hits_[k];
      m.kept.push_back(KeptLine{hit.number, static_cast<std::uint32_t>(std::countr_zero(hit.patterns)),
                                static_cast<std::uint32_t>(m.bytes.size()),
                                static_cast<std::uint32_t>(trimmed[k].size())});
      m.bytes.append(trimmed[k]);
    }
    for (const HitLine& hit : hits_) {
      for (std::uint32_t bits = hit.patterns; bits != 0; bits &= bits - 1) m.counts[std::countr_zero(bits)] += 1;
    }
    m.matches = hits_.size() + tallied;
    for (std::size_t p = 0; p < patterns_.size(); ++p) m.distinct += m.counts[p] > 0 ? 1 : 0;
    return m;
  }

  // A kept line's text: its trimmed bytes as text, cut to their first 160 characters.
  static std::string kept_text(const Matched& m, const KeptLine& line) {
    std::string text = pdk::lossy(std::string_view(m.bytes).substr(line.from, line.size));
    text.resize(pdk::first_chars(text, 160).size());
    return text;
  }

  std::vector<Pattern> patterns_;
  std::uint32_t checks_line_ = 0;     // the patterns whose matches need their whole line checked
  std::vector<std::size_t> singles_;  // patterns whose first piece is one byte
  std::size_t window_ = 0;            // the window of the first-piece pass; 0 for none
  std::vector<HitLine> hits_;         // reused between files
  bool case_sensitive_ = false;
  bool whole_word_ = false;
  std::uint64_t max_files_ = 5000;
  std::uint64_t max_file_bytes_ = 262144;
  std::uint64_t max_matches_ = 60;
  std::uint64_t per_file_ = 5;
  std::uint64_t max_result_files_ = 20;
};

}  // namespace

pdk::Guest& pdk::guest() {
  static CodeSearch search;
  return search;
}
