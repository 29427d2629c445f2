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
    for (std::uint32_t& s : skip_) s = static_cast<std::uint32_t>(m);
    for (std::size_t i = 0; i + 1 < m; ++i) skip_[static_cast<unsigned char>(needle_[i])] = static_cast<std::uint32_t>(m - 1 - i);
  }
  const std::string& text() const { return needle_; }
  std::size_t size() const { return needle_.size(); }
  // The first position in [from, end) where the piece starts and ends, or npos.
  std::size_t find(std::string_view s, std::size_t from, std::size_t end, const unsigned char* fold) const {
    const std::size_t m = needle_.size();
    if (from > end || end - from < m) return std::string::npos;
    const auto* text = reinterpret_cast<const unsigned char*>(s.data());
    const auto last = static_cast<unsigned char>(needle_[m - 1]);
    for (std::size_t i = from; i + m <= end;) {
      const unsigned char c = fold[text[i + m - 1]];
      if (c == last && same_folded(text + i, fold)) return i;
      i += skip_[c];
    }
    return std::string::npos;
  }

 private:
  // Whether the piece's bytes before its last one are those at `text`, folded.
  bool same_folded(const unsigned char* text, const unsigned char* fold) const {
    const std::size_t m = needle_.size();
    for (std::size_t i = 0; i + 1 < m; ++i) {
      if (fold[text[i]] != static_cast<unsigned char>(needle_[i])) return false;
    }
    return true;
  }
  std::string needle_;
  std::uint32_t skip_[256];
};

struct Pattern {
  std::string text;            // as given
  std::vector<Finder> pieces;  // between the wildcards, lowered unless case-sensitive
  bool never = false;          // a piece spans a line feed: no line can hold it
};

struct KeptLine {
  std::uint64_t number = 0;
  std::size_t pattern = 0;
  std::string text;
};

struct Matched {
  std::string path;
  std::uint64_t distinct = 0;
  std::uint64_t matches = 0;
  std::vector<KeptLine> kept;
  std::vector<std::uint64_t> counts;  // matching lines per pattern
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

// Whether the line [begin, end) matches the pattern, its bytes read through `fold`
// (the search copy).
bool line_matches(std::string_view s, std::size_t begin, std::size_t end, const Pattern& p, bool whole_word,
                  const unsigned char* fold) {
  std::size_t from = begin;
  while (true) {
    const std::size_t start = p.pieces.front().find(s, from, end, fold);
    if (start == std::string::npos) return false;
    std::size_t pos = start + p.pieces.front().size();
    bool all = true;
    for (std::size_t i = 1; i < p.pieces.size(); ++i) {
      const std::size_t at = p.pieces[i].find(s, pos, end, fold);
      if (at == std::string::npos) {
        all = false;
        break;
      }
      pos = at + p.pieces[i].size();
    }
    if (all && (!whole_word || (boundary(s, start) && boundary(s, pos)))) return true;
    from = start + 1;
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

// The last position of `c` in [floor, before), or kNoByte; `before` is at most `n`,
// the length of the bytes. The first few bytes are read as one word starting at
// `floor` when there is room for it, bytes from `before` on masked.
std::size_t last_byte(const unsigned char* d, std::size_t n, std::size_t floor, std::size_t before, unsigned char c) {
  const std::uint64_t repeated = kByteOnes * c;
  std::size_t i = before;
  for (; i >= floor + 8; i -= 8) {
    const std::uint64_t y = bytes_equal(load_word(d + i - 8), repeated);
    if (y != 0) return i - 8 + static_cast<std::size_t>((63 - std::countl_zero(y)) >> 3);
  }
  if (i == floor) return kNoByte;
  if (floor + 8 <= n) {
    const std::size_t above = 8 - (i - floor);
    const std::uint64_t y = bytes_equal(load_word(d + floor), repeated) << (8 * above) >> (8 * above);
    return y == 0 ? kNoByte : floor + static_cast<std::size_t>((63 - std::countl_zero(y)) >> 3);
  }
  while (i > floor) {
    --i;
    if (d[i] == c) return i;
  }
  return kNoByte;
}

// How many bytes of [from, end) are `c`.
std::size_t count_byte(const unsigned char* d, std::size_t from, std::size_t end, unsigned char c) {
  const std::uint64_t repeated = kByteOnes * c;
  std::size_t n = 0;
  std::size_t i = from;
  for (; i + 8 <= end; i += 8) n += static_cast<std::size_t>(std::popcount(bytes_equal(load_word(d + i), repeated)));
  for (; i < end; ++i) n += d[i] == c ? 1 : 0;
  return n;
}

// Whether [0, n) holds a NUL byte; four words at a time.
bool holds_nul(const unsigned char* d, std::size_t n) {
  const auto zero_in = [](std::uint64_t x) { return (x - kByteOnes) & ~x; };
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const std::uint64_t any = zero_in(load_word(d + i)) | zero_in(load_word(d + i + 8)) |
                              zero_in(load_word(d + i + 16)) | zero_in(load_word(d + i + 24));
    if ((any & kByteHighs) != 0) return true;
  }
  for (; i + 8 <= n; i += 8) {
    if (first_equal(load_word(d + i), 0) != 0) return true;
  }
  for (; i < n; ++i) {
    if (d[i] == 0) return true;
  }
  return false;
}

// The tables of the first-piece pass, one entry per pair of bytes as they lie in
// memory (the first byte in the low half), made once per request: how far the
// window may move when it ends with that pair, and which patterns' windows end with
// it. Zero-initialised storage, filled by `CodeSearch::prepare_tables`.
struct FirstPieceHead {
  std::uint64_t word = 0;  // the first eight bytes (fewer for a shorter piece) as one word
  std::uint64_t mask = 0;  // the bytes of `word` that belong to the piece
  std::uint64_t fold = 0;  // 0x20 in the bytes that are letters, unless case-sensitive
  const char* bytes = nullptr;
  std::size_t size = 0;
};
struct FirstPieceTables {
  std::uint8_t shift[65536];
  std::uint16_t ends[65536];
  unsigned char fold[256];
  FirstPieceHead heads[16];  // per pattern
};
FirstPieceTables g_first_pieces;

// A line in which at least one pattern matched: it ends at `end` (its line feed, or
// the end of the file), it holds an occurrence at `inside`, and it starts after the
// last line feed before `inside`, at `floor` or later; the patterns, one bit each.
struct HitLine {
  std::size_t end = 0;
  std::size_t floor = 0;
  std::size_t inside = 0;
  std::uint32_t patterns = 0;
};

// The first byte of a hit line.
std::size_t line_begin(const unsigned char* d, std::size_t n, std::size_t floor, std::size_t inside) {
  const std::size_t feed = last_byte(d, n, floor, inside, '\n');
  return feed == kNoByte ? floor : feed + 1;
}

// Follows one pass over a file, whose occurrences come in increasing order: the line
// of the latest occurrence, which patterns were checked in it and which matched.
// A line is found from its first occurrence outwards, its start only when it is
// needed, so lines without any occurrence are never looked at.
class LineTracker {
 public:
  LineTracker(const unsigned char* d, std::size_t n, std::vector<HitLine>& out) : d_(d), n_(n), out_(out) {}
  ~LineTracker() { flush(); }
  LineTracker(const LineTracker&) = delete;
  LineTracker& operator=(const LineTracker&) = delete;

  // Makes the line holding `pos` current (a first piece never holds a line feed,
  // so an occurrence lies within one line).
  void reach(std::size_t pos) {
    if (pos < end_) return;
    flush();
    line_floor_ = floor_ < pos ? floor_ : pos;
    inside_ = pos;
    begin_ = kNoByte;
    end_ = next_byte(d_, pos, n_, '\n');
    floor_ = end_ + 1;
    checked = 0;
  }
  std::size_t end() const { return end_; }
  // The current line's bytes (the search reads them through its fold table).
  std::string_view line() {
    if (begin_ == kNoByte) begin_ = line_begin(d_, n_, line_floor_, inside_);
    return std::string_view(reinterpret_cast<const char*>(d_ + begin_), end_ - begin_);
  }

  std::uint32_t checked = 0;  // patterns checked in the current line
  std::uint32_t matched = 0;  // patterns that matched in it

 private:
  [[gnu::always_inline]] void flush() {
    if (matched != 0) out_.push_back(HitLine{end_, begin_ == kNoByte ? line_floor_ : begin_, inside_, matched});
    matched = 0;
  }
  const unsigned char* d_;
  std::size_t n_;
  std::vector<HitLine>& out_;
  std::size_t floor_ = 0;       // where the next line's start is looked for from
  std::size_t line_floor_ = 0;  // the same for the current line
  std::size_t inside_ = 0;      // the current line's first occurrence
  std::size_t begin_ = kNoByte;  // its first byte, once known
  std::size_t end_ = 0;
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
  static constexpr std::string_view three[] = {"png", "jpg", "gif", "ico", "bmp", "pdf", "zip", "tgz", "bz2",
                                               "tar", "jar", "dll", "exe", "bin", "pyc", "ttf", "otf", "mp3",
                                               "mp4", "mov"};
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
    if (patterns->items().empty() || patterns->items().size() > 16) return std::string("patterns holds one to 16 strings");
    for (const Value& p : patterns->items()) {
      const std::string& text = p.text();
      const std::size_t chars = pdk::char_count(text);
      const std::size_t stars = static_cast<std::size_t>(std::count(text.begin(), text.end(), '*'));
      if (chars - stars < 2 || chars > 200) return std::string("each pattern has 2 to 200 characters besides its wildcards");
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

    for (const pdk::Entry& entry : listed.listing.entries) {
      if (entry.type != "file") continue;
      const std::string_view path = pdk::relative(entry.name);
      if (skipped_name(pdk::base_name(path))) {
        ++skipped;
        continue;
      }
      pdk::FileRead read = pdk::read_file(entry.handle, max_file_bytes_);
      if (read.unread) {
        ++unread;
        truncated = true;
        continue;
      }
      if (!read.whole) truncated = true;
      if (holds_nul(reinterpret_cast<const unsigned char*>(read.bytes.data()), std::min<std::size_t>(read.bytes.size(), 1024))) {
        ++skipped;
        continue;
      }
      ++scanned;
      if (std::optional<Matched> m = search(path, read.bytes)) {
        total += m->matches;
        matched.push_back(std::move(*m));
      }
    }

    // The rank order, as positions (cheaper to move than the files); equal files
    // keep their listing order.
    std::vector<std::uint32_t> ranked(matched.size());
    for (std::size_t i = 0; i < ranked.size(); ++i) ranked[i] = static_cast<std::uint32_t>(i);
    std::sort(ranked.begin(), ranked.end(), [&matched](std::uint32_t x, std::uint32_t y) {
      const Matched& a = matched[x];
      const Matched& b = matched[y];
      if (a.distinct != b.distinct) return a.distinct > b.distinct;
      if (a.matches != b.matches) return a.matches > b.matches;
      const int order = a.path.compare(b.path);
      return order != 0 ? order < 0 : x < y;
    });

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
      f.set("path", Value::string(m.path));
      f.set("patterns", Value::integer(static_cast<std::int64_t>(m.distinct)));
      f.set("matches", Value::integer(static_cast<std::int64_t>(m.matches)));
      Value& lines = f.set("lines", Value::array());
      const std::uint64_t n = std::min<std::uint64_t>(m.kept.size(), budget);
      for (std::uint64_t k = 0; k < n; ++k) {
        Value& line = lines.push(Value::object());
        line.set("line", Value::integer(static_cast<std::int64_t>(m.kept[k].number)));
        line.set("pattern", Value::string(patterns_[m.kept[k].pattern].text));
        line.set("text", Value::string(m.kept[k].text));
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
  // one names the patterns whose first piece may start there. Patterns whose first
  // piece is one byte have a pass of their own.
  void prepare_tables() {
    FirstPieceTables& t = g_first_pieces;
    for (int c = 0; c < 256; ++c)
      t.fold[c] = static_cast<unsigned char>(!case_sensitive_ && c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    window_ = 0;
    singles_.clear();
    checks_line_ = 0;
    for (std::size_t q = 0; q < patterns_.size(); ++q) {
      const Pattern& p = patterns_[q];
      if (p.never || p.pieces.empty()) continue;
      if (p.pieces.size() > 1 || whole_word_) checks_line_ |= 1u << q;
      const std::string& piece = p.pieces.front().text();
      const std::size_t first = piece.size();
      FirstPieceHead& head = t.heads[q];
      head = FirstPieceHead{0, 0, 0, piece.data(), first};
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
    std::memset(t.shift, static_cast<int>(window_ - 1), sizeof t.shift);
    std::memset(t.ends, 0, sizeof t.ends);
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
            if (step < t.shift[pair]) t.shift[pair] = static_cast<std::uint8_t>(step);
            if (step == 0) t.ends[pair] = static_cast<std::uint16_t>(t.ends[pair] | (1u << q));
          }
        }
      }
    }
  }

  // Whether the first piece of `head` starts at `start` (case folded unless
  // case-sensitive), given the word of the eight bytes there when they fit.
  bool first_piece_at(const unsigned char* d, std::size_t n, std::size_t start, const FirstPieceHead& head,
                      std::uint64_t word, bool word_fits) const {
    std::size_t i = 0;
    if (word_fits) {
      if ((((word | head.fold) ^ head.word) & head.mask) != 0) return false;
      if (head.size <= 8) return true;
      i = 8;
    }
    if (head.size > n - start) return false;
    const unsigned char* fold = g_first_pieces.fold;
    const unsigned char* at = d + start;
    for (; i < head.size; ++i) {
      if (fold[at[i]] != static_cast<unsigned char>(head.bytes[i])) return false;
    }
    return true;
  }

  // Pattern q's first piece occurs at `pos`: the line holding it is checked for q
  // unless it was already; a pattern of one piece matches by that occurrence alone.
  [[gnu::always_inline]] void occurrence(LineTracker& lines, std::size_t q, std::size_t pos) {
    lines.reach(pos);
    const std::uint32_t bit = 1u << q;
    if ((lines.checked & bit) != 0) return;
    lines.checked |= bit;
    if ((checks_line_ & bit) == 0) {
      lines.matched |= bit;
      return;
    }
    const std::string_view line = lines.line();
    if (line_matches(line, 0, line.size(), patterns_[q], whole_word_, g_first_pieces.fold)) lines.matched |= bit;
  }

  // The pass over the first pieces of two bytes or more: a window of `window_`
  // bytes moves along the file by the skip table of the pair of bytes it ends with.
  void window_pass(const unsigned char* d, std::size_t n, std::vector<HitLine>& out) {
    if (window_ == 0 || n < window_) return;
    LineTracker lines(d, n, out);
    const std::uint8_t* const shift = g_first_pieces.shift;
    const std::uint16_t* const ends = g_first_pieces.ends;
    // Positions as plain numbers: a skip may step past the end, where nothing is read.
    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(d);
    const std::uintptr_t last = base + (n - 2);
    std::uintptr_t at = base + (window_ - 2);
    while (at <= last) {
      std::uint16_t pair;
      std::memcpy(&pair, reinterpret_cast<const unsigned char*>(at), 2);
      const std::uint8_t step = shift[pair];
      if (step != 0) {
        at += step;
        continue;
      }
      const std::size_t start = static_cast<std::size_t>(at - base) + 2 - window_;
      const bool fits = n - start >= 8;
      const std::uint64_t word = fits ? load_word(d + start) : 0;
      for (std::uint32_t mask = ends[pair]; mask != 0; mask &= mask - 1) {
        const auto q = static_cast<std::size_t>(std::countr_zero(mask));
        if (first_piece_at(d, n, start, g_first_pieces.heads[q], word, fits)) occurrence(lines, q, start);
      }
      ++at;
    }
  }

  // The pass of one pattern whose first piece is the single byte `c`: each line
  // holding it is checked once.
  void single_pass(const unsigned char* d, std::size_t n, std::size_t q, std::vector<HitLine>& out) {
    LineTracker lines(d, n, out);
    const auto c = static_cast<unsigned char>(patterns_[q].pieces.front().text()[0]);
    const unsigned char other = !case_sensitive_ && c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
    std::size_t pos = 0;
    while (pos < n) {
      const std::size_t lower = next_byte(d, pos, n, c);
      const std::size_t at = other == c ? lower : std::min(lower, next_byte(d, pos, lower, other));
      if (at >= n) break;
      occurrence(lines, q, at);
      pos = lines.end() + 1;
    }
  }

  std::optional<Matched> search(std::string_view path, const std::string& bytes) {
    const auto* d = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    hits_.clear();
    window_pass(d, n, hits_);
    if (!singles_.empty()) {
      for (const std::size_t q : singles_) single_pass(d, n, q, hits_);
      // The passes each found their lines in order; one line may come from several.
      std::stable_sort(hits_.begin(), hits_.end(), [](const HitLine& a, const HitLine& b) { return a.end < b.end; });
      std::size_t kept = 0;
      for (std::size_t i = 0; i < hits_.size(); ++i) {
        if (kept > 0 && hits_[kept - 1].end == hits_[i].end)
          hits_[kept - 1].patterns |= hits_[i].patterns;
        else
          hits_[kept++] = hits_[i];
      }
      hits_.resize(kept);
    }
    if (hits_.empty()) return std::nullopt;
    Matched m;
    m.path = path;
    m.counts.assign(patterns_.size(), 0);
    m.kept.reserve(std::min<std::size_t>(per_file_, hits_.size()));
    std::size_t counted = 0;      // line feeds are counted up to here
    std::uint64_t line_number = 1;  // of the line starting at `counted`
    for (const HitLine& hit : hits_) {
      m.matches += 1;
      const auto first = static_cast<std::size_t>(std::countr_zero(hit.patterns));
      for (std::uint32_t bits = hit.patterns; bits != 0; bits &= bits - 1) {
        const auto p = static_cast<std::size_t>(std::countr_zero(bits));
        if (m.counts[p] == 0) ++m.distinct;
        m.counts[p] += 1;
      }
      if (m.kept.size() < per_file_) {
        const std::size_t begin = line_begin(d, n, hit.floor, hit.inside);
        line_number += count_byte(d, counted, begin, '\n');
        counted = begin;
        const std::string_view original(bytes.data() + begin, hit.end - begin);
        // The kept text cut out of the line's text in place.
        std::string text = pdk::lossy(original);
        const std::string_view kept = pdk::first_chars(pdk::trim(text), 160);
        const auto from = static_cast<std::size_t>(kept.data() - text.data());
        const std::size_t size = kept.size();
        text.erase(from + size);
        text.erase(0, from);
        m.kept.push_back(KeptLine{line_number, first, std::move(text)});
      }
    }
    return m;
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
