// The code search guest (operation "search"): looks for the task's terms, line by
// line, in the text files of the granted workspace and reports which files hold
// them, with a few matching lines each. A pattern's "*" stands for any run of
// characters within one line.
//
// Each pattern's first piece is looked for over a file's whole search copy with one
// fast scan; only the lines it occurs in are then checked in full, so a file costs
// one pass per pattern however many lines it has.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../plugin_pdk/pdk.h"

namespace {

using pdk::Value;

// Finds one piece with a bad-character skip table made once (Horspool): the scans
// run over every byte of every file, so they must not rebuild anything per call.
class Finder {
 public:
  // Fills the table with how far the window may move for the byte under its last position. The
  // piece must not be empty, since find reads its last byte; read_input drops empty pieces for
  // this reason.
  explicit Finder(std::string needle) : needle_(std::move(needle)) {
    const std::size_t m = needle_.size();
    // A byte that does not occur in the piece lets the window jump past it whole.
    for (std::uint32_t& s : skip_) s = static_cast<std::uint32_t>(m);
    // The last byte is left out, or its own skip would be 0 and find would never advance. For
    // "abca" the table holds a=3, b=2, c=1 and 4 for every other byte.
    for (std::size_t i = 0; i + 1 < m; ++i) skip_[static_cast<unsigned char>(needle_[i])] = static_cast<std::uint32_t>(m - 1 - i);
  }
  std::size_t size() const { return needle_.size(); }
  // The first position in [from, end) where the piece starts and ends, or npos.
  std::size_t find(const std::string& s, std::size_t from, std::size_t end) const {
    const std::size_t m = needle_.size();
    // Testing from > end first keeps the unsigned subtraction from wrapping round.
    if (from > end || end - from < m) return std::string::npos;
    const char* text = s.data();
    // Bytes are handled as unsigned so that those above 0x7f give a valid index into skip_.
    const auto last = static_cast<unsigned char>(needle_[m - 1]);
    for (std::size_t i = from; i + m <= end;) {
      const auto c = static_cast<unsigned char>(text[i + m - 1]);
      // The cheap test of the last byte comes first, then the other m - 1 bytes. For a piece of
      // one byte memcmp compares nothing and returns 0, so the last byte decides alone.
      if (c == last && std::memcmp(text + i, needle_.data(), m - 1) == 0) return i;
      // With "abc" over "xxaabc", the window at 0 sees 'a' and moves 2, at 2 sees 'b' and moves 1,
      // and at 3 it matches.
      i += skip_[c];
    }
    return std::string::npos;
  }

 private:
  std::string needle_;
  std::uint32_t skip_[256];
};

struct Pattern {
  std::string text;            // as given
  std::vector<Finder> pieces;  // between the wildcards, lowered unless case-sensitive
  bool never = false;          // a piece spans a line feed: no line can hold it
};

// One line to report: its number counts from 1, and pattern is an index into patterns_, the lowest
// one that matched the line.
struct KeptLine {
  std::uint64_t number = 0;
  std::size_t pattern = 0;
  std::string text;
};

// The result for one file. A line counts once in matches however many patterns it holds, but once
// in counts for each of them, so the counts can add up to more than matches. kept stops at
// per_file_ while the other numbers go on.
struct Matched {
  std::string path;
  std::uint64_t distinct = 0;
  std::uint64_t matches = 0;
  std::vector<KeptLine> kept;
  std::vector<std::uint64_t> counts;  // matching lines per pattern
};

// Only ASCII letters, digits and the underscore count; the bytes of a multi-byte UTF-8 character
// do not. A position past the end is no word byte, which lets boundary ask about the end of the
// text.
bool word_byte(const std::string& s, std::size_t at) {
  if (at >= s.size()) return false;
  const char c = s[at];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// True when exactly one side of the position is a word byte. In "foo bar" position 3 is a
// boundary, between 'o' and the space. It may look outside the line being checked, but the
// neighbour there is a line feed, which acts like the edge of the text.
bool boundary(const std::string& s, std::size_t at) {
  const bool before = at > 0 && word_byte(s, at - 1);
  return before != word_byte(s, at);
}

// Whether the line [begin, end) of the search copy matches the pattern.
bool line_matches(const std::string& s, std::size_t begin, std::size_t end, const Pattern& p, bool whole_word) {
  // The pattern needs at least one piece, because front() is used unchecked; search makes sure of
  // that. Every find is bounded by end, so no piece is taken from a following line.
  std::size_t from = begin;
  while (true) {
    const std::size_t start = p.pieces.front().find(s, from, end);
    if (start == std::string::npos) return false;
    std::size_t pos = start + p.pieces.front().size();
    bool all = true;
    for (std::size_t i = 1; i < p.pieces.size(); ++i) {
      // Each further piece is looked for only after the end of the one before, so pieces cannot
      // share bytes: "ab*ba" does not match "aba", as nothing is left after "ab" but "a".
      const std::size_t at = p.pieces[i].find(s, pos, end);
      if (at == std::string::npos) {
        all = false;
        break;
      }
      pos = at + p.pieces[i].size();
    }
    if (all && (!whole_word || (boundary(s, start) && boundary(s, pos)))) return true;
    // Moves on by one byte, not by the piece's length, so that overlapping occurrences of the
    // first piece are tried too.
    from = start + 1;
  }
}

bool skipped_name(std::string_view base) {
  if (base == "package-lock.json" || base == "yarn.lock" || base == "pnpm-lock.yaml") return true;
  // Looked for anywhere in the name, so "app.min.js.map" is skipped as well.
  if (base.find(".min.js") != std::string_view::npos || base.find(".min.css") != std::string_view::npos) return true;
  // Only the part after the last dot counts, in any case: "LOGO.PNG" is skipped, "lib.so.1" is
  // not, and a name without a dot is always searched.
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = pdk::lower_ascii(base.substr(dot + 1));
  static constexpr const char* skipped[] = {
      "png", "jpg", "jpeg", "gif", "ico", "bmp", "webp", "pdf",   "zip", "gz",  "tgz",    "xz",
      "bz2", "tar", "jar",  "wasm", "so", "dylib", "dll", "exe", "bin", "o",   "a",      "class",
      "pyc", "lock", "woff", "woff2", "ttf", "otf", "mp3", "mp4", "mov", "sqlite", "db",
  };
  for (const char* e : skipped) {
    if (ext == e) return true;
  }
  return false;
}

class CodeSearch : public pdk::Guest {
 public:
  std::string_view operation() const override { return "search"; }

  // Returns a message when the input is refused and nothing when it is accepted. All patterns are
  // checked before any member is changed, so refused input leaves the earlier settings as they
  // were.
  std::optional<std::string> read_input(const Value& input) override {
    const Value* patterns = input.get("patterns");
    if (patterns == nullptr || !patterns->is_array()) return std::string("patterns is a list of strings");
    for (const Value& p : patterns->items()) {
      if (!p.is_string()) return std::string("patterns is a list of strings");
    }
    // The upper limit also keeps the patterns within the 32 bits search has for each line; raising
    // it past 32 needs a wider type there.
    if (patterns->items().empty() || patterns->items().size() > 16) return std::string("patterns holds one to 16 strings");
    for (const Value& p : patterns->items()) {
      const std::string& text = p.text();
      const std::size_t chars = pdk::char_count(text);
      const std::size_t stars = static_cast<std::size_t>(std::count(text.begin(), text.end(), '*'));
      // "a*b" passes with 3 - 1 = 2, "**a" fails with 3 - 2 = 1. A pattern made of wildcards alone
      // comes to 0, so it never gets through without a piece.
      if (chars - stars < 2 || chars > 200) return std::string("each pattern has 2 to 200 characters besides its wildcards");
    }
    const Value* cs = input.get("case_sensitive");
    // A missing value, or one that is not a boolean, counts as false and is no error.
    case_sensitive_ = cs != nullptr && cs->is_bool() && cs->as_bool();
    const Value* ww = input.get("whole_word");
    whole_word_ = ww != nullptr && ww->is_bool() && ww->as_bool();
    max_files_ = pdk::bounded(input, "max_files", 5000, 20000);
    max_file_bytes_ = pdk::bounded(input, "max_file_bytes", 262144, 1048576);
    max_matches_ = pdk::bounded(input, "max_matches", 60, 400);
    per_file_ = pdk::bounded(input, "per_file", 5, 40);
    max_result_files_ = pdk::bounded(input, "max_result_files", 20, 20000);
    // The guest is one object that lives on between calls, so patterns of an earlier call have to
    // go first.
    patterns_.clear();
    for (const Value& p : patterns->items()) {
      Pattern pattern;
      pattern.text = p.text();
      for (std::string_view piece : pdk::split(p.text(), '*')) {
        // Wildcards at either end or side by side give empty pieces, which match anywhere and
        // which Finder cannot take. "*foo**bar*" therefore acts as "foo*bar".
        if (piece.empty()) continue;
        // Lowered just as prepare lowers the file's text; if the two differed, a piece with
        // capitals would never be found.
        pattern.pieces.emplace_back(case_sensitive_ ? std::string(piece) : pdk::lower_ascii(piece));
        if (piece.find('\n') != std::string_view::npos) pattern.never = true;
      }
      patterns_.push_back(std::move(pattern));
    }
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
      const std::string path(pdk::relative(entry.name));
      // Decided by name before the file is read, so skipped files cost no read.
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
      // A file cut off at the byte limit is still searched, but the answer is marked as
      // incomplete.
      if (!read.whole) truncated = true;
      // A zero byte among the first 1024 marks the file as binary. An empty file has none and
      // counts as scanned.
      if (std::memchr(read.bytes.data(), 0, std::min<std::size_t>(read.bytes.size(), 1024)) != nullptr) {
        ++skipped;
        continue;
      }
      ++scanned;
      if (std::optional<Matched> m = search(path, read.bytes)) {
        total += m->matches;
        matched.push_back(std::move(*m));
      }
    }

    // Files holding more different patterns come first, then those with more matching lines: 2
    // patterns on 3 lines beat 1 pattern on 50. The path settles ties, so the order does not
    // depend on the listing.
    std::stable_sort(matched.begin(), matched.end(), [](const Matched& a, const Matched& b) {
      if (a.distinct != b.distinct) return a.distinct > b.distinct;
      if (a.matches != b.matches) return a.matches > b.matches;
      return a.path < b.path;
    });

    Value out = Value::object();
    out.set("kind", Value::string("code-search"));
    // Each reference that set or push returns here is last used before its container gets another
    // entry; keep to that when adding fields.
    Value& pattern_list = out.set("patterns", Value::array());
    for (const Pattern& p : patterns_) pattern_list.push(Value::string(p.text));
    out.set("case_sensitive", Value::boolean(case_sensitive_));
    out.set("whole_word", Value::boolean(whole_word_));
    // Counts every listed entry, including those that are not files, so it can exceed scanned,
    // skipped and unread together.
    out.set("files_listed", Value::integer(static_cast<std::int64_t>(listed.listing.entries.size())));
    out.set("files_scanned", Value::integer(static_cast<std::int64_t>(scanned)));
    out.set("files_skipped", Value::integer(static_cast<std::int64_t>(skipped)));
    out.set("files_unread", Value::integer(static_cast<std::int64_t>(unread)));
    out.set("files_matched", Value::integer(static_cast<std::int64_t>(matched.size())));
    out.set("matches_total", Value::integer(static_cast<std::int64_t>(total)));

    Value files = Value::array();
    // One allowance of lines shared by all files in sorted order. With 60 lines and 5 kept per
    // file, twelve full files use it up and the loop ends there.
    std::uint64_t budget = max_matches_;
    std::uint64_t returned = 0;
    for (std::size_t i = 0; i < matched.size() && i < max_result_files_ && budget > 0; ++i) {
      const Matched& m = matched[i];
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
    // Catches all the limits at once: lines beyond per_file_, files beyond max_result_files_ and a
    // spent budget. A file with 7 matching lines of which 5 were kept is enough.
    if (returned < total) truncated = true;
    out.set("matches_returned", Value::integer(static_cast<std::int64_t>(returned)));
    out.set("truncated", Value::boolean(truncated));
    Value& per_pattern = out.set("per_pattern", Value::array());
    for (std::size_t p = 0; p < patterns_.size(); ++p) {
      std::uint64_t lines = 0, in_files = 0;
      // Sums over every matched file, not just the returned ones, so these rows stay complete when
      // the list of files is cut.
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
  // The search copy (ASCII letters lowered unless case-sensitive) and the line starts,
  // in one pass of eight bytes at a time.
  void prepare(const std::string& bytes, std::string& copy, std::vector<std::size_t>& starts) const {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    // The copy keeps the length of the original, so an offset found in one is valid in the other;
    // search relies on this to quote the original line.
    copy.resize(bytes.size());
    starts.clear();
    starts.push_back(0);
    const char* in = bytes.data();
    char* out = copy.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t x;
      std::memcpy(&x, in + i, 8);
      if (!case_sensitive_) {
        // With the top bit cleared, the additions below reach at most 0x7f + 0x3f = 0xbe, so no
        // byte carries into its neighbour.
        const std::uint64_t low7 = x & ~highs;
        // Sets a byte's top bit when it is greater than 'Z'; the next line does so when it is 'A'
        // or greater. The two differ only from 'A' to 'Z'.
        const std::uint64_t above_z = low7 + ones * (0x7f - 'Z');
        const std::uint64_t from_a = low7 + ones * (0x80 - 'A');
        // Bytes that had their top bit set are left alone. The remaining 0x80 moves down to 0x20,
        // the bit that separates the cases: 'Z' is 0x5a, gives 0x7f and 0x99 above, and becomes
        // 0x7a, 'z'.
        x |= ((from_a ^ above_z) & ~x & highs) >> 2;
      }
      std::memcpy(out + i, &x, 8);
      // Turns each line feed into a zero byte; the test below is non-zero exactly when one of the
      // eight is zero. It may flag a neighbour too, so the loop looks at the bytes themselves.
      const std::uint64_t feed = x ^ (ones * '\n');
      if ((((feed - ones) & ~feed) & highs) != 0) {
        for (std::size_t k = i; k < i + 8; ++k) {
          if (in[k] == '\n') starts.push_back(k + 1);
        }
      }
    }
    // The last bytes, at most seven, get the same treatment one at a time.
    for (; i < n; ++i) {
      char c = in[i];
      if (!case_sensitive_ && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      out[i] = c;
      if (c == '\n') starts.push_back(i + 1);
    }
    // A line feed at the very end opens no further line: "a\nb\n" gives starts 0, 2, 4 and keeps
    // 0, 2. An empty file ends up with no lines at all.
    if (starts.back() == n) starts.pop_back();
  }

  std::optional<Matched> search(const std::string& path, const std::string& bytes) {
    prepare(bytes, copy_, starts_);
    const std::string& s = copy_;
    const std::vector<std::size_t>& starts = starts_;
    // The end leaves out the line feed, except on the last line, where it is the end of the text
    // and may take in a closing one. No piece searched for holds a line feed, so that byte cannot
    // match.
    const auto line_end = [&](std::size_t line) {
      const std::size_t next = line + 1 < starts.size() ? starts[line + 1] - 1 : s.size();
      return next;
    };
    // Matching patterns of each line with a first-piece hit, as a bit set.
    std::vector<std::uint32_t> hits(starts.size(), 0);
    for (std::size_t p = 0; p < patterns_.size(); ++p) {
      const Pattern& pattern = patterns_[p];
      // Both cases would break what follows: a piece with a line feed could be found across two
      // lines, and without pieces front() has nothing to return.
      if (pattern.never || pattern.pieces.empty()) continue;
      std::size_t from = 0;
      // Only moves forward, as each hit lies after the one before; the lines are walked once per
      // pattern.
      std::size_t line = 0;
      while (from < s.size()) {
        const std::size_t at = pattern.pieces.front().find(s, from, s.size());
        if (at == std::string::npos) break;
        while (line + 1 < starts.size() && starts[line + 1] <= at) ++line;
        const std::size_t end = line_end(line);
        // The check restarts at the beginning of the line and sets this pattern's bit when the
        // whole pattern fits.
        if (line_matches(s, starts[line], end, pattern, whole_word_)) hits[line] |= 1u << p;
        // Goes on with the next line, so a line is checked once however often the first piece
        // occurs in it.
        from = end + 1;
      }
    }
    Matched m;
    m.path = path;
    m.counts.assign(patterns_.size(), 0);
    for (std::size_t line = 0; line < starts.size(); ++line) {
      if (hits[line] == 0) continue;
      m.matches += 1;
      // The number of patterns stands for "none yet"; the loop replaces it with the lowest
      // matching index.
      std::size_t first = patterns_.size();
      for (std::size_t p = 0; p < patterns_.size(); ++p) {
        if ((hits[line] >> p) & 1u) {
          // Has to come before the count goes up, since a count of 0 is what marks the pattern's
          // first line in this file.
          if (m.counts[p] == 0) ++m.distinct;
          m.counts[p] += 1;
          if (first == patterns_.size()) first = p;
        }
      }
      if (m.kept.size() < per_file_) {
        // Taken from the original bytes, so the reported line keeps its capitals.
        const std::string_view original(bytes.data() + starts[line], line_end(line) - starts[line]);
        const std::string text = pdk::lossy(original);
        m.kept.push_back(KeptLine{line + 1, first, std::string(pdk::first_chars(pdk::trim(text), 160))});
      }
    }
    if (m.matches == 0) return std::nullopt;
    return m;
  }

  std::vector<Pattern> patterns_;
  std::string copy_;                 // reused between files
  std::vector<std::size_t> starts_;  // reused between files
  bool case_sensitive_ = false;
  bool whole_word_ = false;
  std::uint64_t max_files_ = 5000;
  std::uint64_t max_file_bytes_ = 262144;
  std::uint64_t max_matches_ = 60;
  std::uint64_t per_file_ = 5;
  std::uint64_t max_result_files_ = 20;
};

}  // namespace

// The object is made on the first call and kept, so its buffers and settings last from one task to
// the next.
pdk::Guest& pdk::guest() {
  static CodeSearch search;
  return search;
}
