// The code search guest against a plain reading of its matching rule, line by line
// and pattern by pattern, over trees made to meet the guest's fast paths where they
// are easiest to get wrong: a match at every byte offset of an eight-byte word and
// at the last bytes of a file, first bytes rare and common, first pieces of one
// byte, case folding, wildcards and whole words, and pieces that a line end splits.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>

#include "plugin/engine.h"
#include "quorb_delegate/guests.h"

namespace {

using Json = nlohmann::ordered_json;

struct SearchFile {
  std::string path;
  std::string bytes;
};

plugin::snapshot::Snapshot search_workspace(const std::vector<SearchFile>& files) {
  plugin::snapshot::Snapshot s;
  std::vector<std::string> names;
  for (const SearchFile& f : files) {
    const std::string name = "workspace/" + f.path;
    EXPECT_TRUE(s.insert(name, plugin::snapshot::File{f.bytes, plugin::engine::digest(f.bytes), true}).has_value());
    names.push_back(name);
  }
  EXPECT_TRUE(s.insert("workspace", plugin::snapshot::Directory{names}).has_value());
  s.handles = {{"workspace", "root"}};
  return s;
}

Json search_guest(const plugin::snapshot::Snapshot& s, const Json& input) {
  static const std::vector<quorb_delegate::guests::Step> steps = quorb_delegate::guests::program().value();
  const auto& step = *std::find_if(steps.begin(), steps.end(), [](const auto& st) { return st.name == "code_search"; });
  auto request = quorb_delegate::guests::request_for(step, input, s, std::make_shared<std::atomic<bool>>(false));
  request.read_bytes = 16 << 20;
  auto result = plugin::engine::invoke(request);
  if (!result) return Json("error: " + result.error().display());
  return *result->value;
}

std::string search_lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

bool search_word(const std::string& s, std::size_t at) {
  if (at >= s.size()) return false;
  const char c = s[at];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool search_boundary(const std::string& s, std::size_t at) {
  return (at > 0 && search_word(s, at - 1)) != search_word(s, at);
}

// The rule as written: the first piece at some start, each later piece after the
// end of the one before (leftmost), whole words bounded at both ends; every start
// of the first piece is tried.
bool search_line_matches(const std::string& line, const std::vector<std::string>& pieces, bool whole_word) {
  for (std::size_t start = line.find(pieces[0]); start != std::string::npos; start = line.find(pieces[0], start + 1)) {
    std::size_t pos = start + pieces[0].size();
    bool all = true;
    for (std::size_t i = 1; i < pieces.size() && all; ++i) {
      const std::size_t at = line.find(pieces[i], pos);
      if (at == std::string::npos) all = false;
      else pos = at + pieces[i].size();
    }
    if (all && (!whole_word || (search_boundary(line, start) && search_boundary(line, pos)))) return true;
  }
  return false;
}

std::string search_trim(const std::string& s) {
  const char* space = " \t\n\r\f\v";
  const std::size_t b = s.find_first_not_of(space);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

// What the guest must answer for ASCII files of names it never skips, every file read
// whole: the matched files ranked, each with its lines, and the counts per pattern.
Json search_expected(const std::vector<SearchFile>& files, const std::vector<std::string>& patterns,
                     bool case_sensitive, bool whole_word, std::size_t per_file, std::size_t max_files) {
  struct Found {
    std::string path;
    std::size_t distinct = 0, matches = 0;
    std::vector<std::size_t> counts;
    Json lines = Json::array();
  };
  std::vector<std::vector<std::string>> pieces;
  for (const std::string& p : patterns) {
    std::vector<std::string> list;
    std::size_t from = 0;
    while (from <= p.size()) {
      const std::size_t star = std::min(p.find('*', from), p.size());
      if (star > from)
        list.push_back(case_sensitive ? p.substr(from, star - from) : search_lower(p.substr(from, star - from)));
      from = star + 1;
    }
    pieces.push_back(list);
  }
  std::vector<Found> found;
  for (const SearchFile& f : files) {
    Found out{f.path, 0, 0, std::vector<std::size_t>(patterns.size(), 0)};
    std::size_t number = 0;
    for (std::size_t begin = 0; begin < f.bytes.size();) {
      const std::size_t end = std::min(f.bytes.find('\n', begin), f.bytes.size());
      const std::string line = f.bytes.substr(begin, end - begin);
      const std::string copy = case_sensitive ? line : search_lower(line);
      ++number;
      std::optional<std::size_t> first;
      for (std::size_t p = 0; p < patterns.size(); ++p) {
        bool spans = false;
        for (const std::string& piece : pieces[p]) spans = spans || piece.find('\n') != std::string::npos;
        if (spans || !search_line_matches(copy, pieces[p], whole_word)) continue;
        if (out.counts[p]++ == 0) ++out.distinct;
        if (!first) first = p;
      }
      if (first) {
        ++out.matches;
        if (out.lines.size() < per_file)
          out.lines.push_back(
              {{"line", number}, {"pattern", patterns[*first]}, {"text", search_trim(line).substr(0, 160)}});
      }
      begin = end + 1;
    }
    if (out.matches > 0) found.push_back(std::move(out));
  }
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.distinct != b.distinct) return a.distinct > b.distinct;
    if (a.matches != b.matches) return a.matches > b.matches;
    return a.path < b.path;
  });
  Json out = Json::object();
  std::size_t total = 0;
  Json listed = Json::array();
  std::size_t budget = 400;
  for (const Found& f : found) {
    total += f.matches;
    if (budget == 0 || listed.size() == max_files) continue;
    Json lines = Json::array();
    for (const Json& l : f.lines) {
      if (lines.size() == budget) break;
      lines.push_back(l);
    }
    budget -= lines.size();
    listed.push_back({{"path", f.path}, {"patterns", f.distinct}, {"matches", f.matches}, {"lines", lines}});
  }
  Json per = Json::array();
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    std::size_t lines = 0, in = 0;
    for (const Found& f : found) {
      lines += f.counts[p];
      if (f.counts[p] > 0) ++in;
    }
    per.push_back({{"pattern", patterns[p]}, {"lines", lines}, {"files", in}});
  }
  out["files_matched"] = found.size();
  out["matches_total"] = total;
  out["per_pattern"] = per;
  out["files"] = listed;
  return out;
}

void search_expect_reference(const std::vector<SearchFile>& files, const std::vector<std::string>& patterns,
                             bool case_sensitive, bool whole_word, std::size_t per_file = 40,
                             std::size_t max_files = 20000) {
  Json input = {
      {"patterns", patterns}, {"case_sensitive", case_sensitive}, {"whole_word", whole_word}, {"max_matches", 400},
      {"per_file", per_file}, {"max_result_files", max_files},    {"max_file_bytes", 1048576}};
  const Json got = search_guest(search_workspace(files), input);
  ASSERT_TRUE(got.is_object()) << got.dump();
  const Json want = search_expected(files, patterns, case_sensitive, whole_word, per_file, max_files);
  for (const char* key : {"files_matched", "matches_total", "per_pattern", "files"})
    EXPECT_EQ(got[key], want[key]) << key << " for " << Json(patterns).dump() << " cs " << case_sensitive << " ww "
                                   << whole_word;
}

TEST(GuestSearch, MatchesAtEveryOffsetOfAWordAndAtTheEndOfAFile) {
  // Each pattern placed at every offset 0..15 of a line (and so of the eight-byte
  // words the guest reads), in lines of every length around it, the last files
  // ending right after the match.
  const std::vector<std::string> patterns = {"zqxj", "the", "EnD", "x*yz", "k*q*w"};
  std::vector<SearchFile> files;
  int n = 0;
  for (const std::string& word :
       {std::string("zqxj"), std::string("the"), std::string("eNd"), std::string("xayz"), std::string("kqqw")}) {
    for (std::size_t offset = 0; offset < 16; ++offset) {
      std::string text;
      for (std::size_t pad = 0; pad < 9; ++pad) {
        text += std::string(offset, '.') + word + std::string(pad, '-') + "\n";
        text += std::string(pad + offset, ' ') + "no match here\n";
      }
      files.push_back({"f" + std::to_string(n++) + ".txt", text});
      files.push_back({"g" + std::to_string(n++) + ".txt", std::string(offset, '.') + word});
    }
  }
  for (const bool cs : {false, true}) {
    for (const bool ww : {false, true}) search_expect_reference(files, patterns, cs, ww);
  }
}

TEST(GuestSearch, RandomTextsMatchThePlainRule) {
  // Small alphabets make the first bytes common and the skip table short; the words
  // of the patterns are mixed in with either case, and line ends fall anywhere.
  std::mt19937 random(42);
  const std::vector<std::string> words = {"to", "do", "todo", "tod", "ab", "b_c", "Ab", "x", "xy", "_", "9a", "odo"};
  std::vector<SearchFile> files;
  for (int f = 0; f < 60; ++f) {
    std::string text;
    const std::size_t length = random() % (f % 5 == 0 ? 3000 : 200);
    while (text.size() < length) {
      const unsigned r = random() % 20;
      if (r < 3) text += '\n';
      else if (r < 10) text += words[random() % words.size()];
      else if (r < 12) text += ' ';
      else text += static_cast<char>((random() % 2 ? 'a' : 'A') + random() % 4);
    }
    files.push_back({"r" + std::to_string(f) + ".rs", text});
  }
  const std::vector<std::vector<std::string>> pattern_sets = {
      {"todo", "ab"}, {"ToDo", "do", "b_c"}, {"t*o", "a*b*c", "x*9"}, {"odo", "a", "xy*ab"}, {"ab\ncd", "cd*ab"}};
  // The last set's first pattern holds a line end: no line can hold it. Patterns of
  // one letter are refused; the others mix long and short first pieces.
  for (auto patterns : pattern_sets) {
    patterns.erase(std::remove_if(patterns.begin(), patterns.end(),
                                  [](const std::string& p) {
                                    return std::count_if(p.begin(), p.end(), [](char c) { return c != '*'; }) < 2;
                                  }),
                   patterns.end());
    for (const bool cs : {false, true}) {
      for (const bool ww : {false, true}) search_expect_reference(files, patterns, cs, ww);
    }
  }
}

TEST(GuestSearch, LinesPastTheShownOnesAndTheEndsOfFiles) {
  // Lines are counted only up to the last one a file shows: with one or two shown,
  // later matching lines, near or far apart, are found from their occurrences, and
  // a wildcard's line is checked from a start found only then. Line ends sit right
  // before a vertical tab (a byte one above the line feed), bytes 0xff stand in
  // lines that never match, and files end inside or right after a first piece
  // longer than eight bytes.
  std::mt19937 random(7);
  const std::vector<std::string> fillers = {"\vsome text", std::string("\xff\xff\xff") + "binary", "   ", "x", ""};
  std::vector<SearchFile> files;
  for (int f = 0; f < 40; ++f) {
    std::string text;
    for (int line = 0; line < 60; ++line) {
      const unsigned r = random() % 10;
      if (r < 3) text += "call alphabetical(" + std::to_string(line) + ")";
      else if (r < 5) text += "  key and value";
      else if (r == 5) text += std::string(300 + random() % 400, '.') + "ALPHABETICAL";
      else text += fillers[random() % fillers.size()];
      text += '\n';
    }
    const std::string tails[] = {"alphabetica", "alphabetical", "ALPHABETICALLY", "key", "ke"};
    text += tails[f % 5];
    files.push_back({"t" + std::to_string(f) + ".txt", text});
  }
  const std::vector<std::string> patterns = {"alphabetical", "key*value", "call"};
  for (const std::size_t per_file : {std::size_t{1}, std::size_t{2}, std::size_t{40}}) {
    for (const bool cs : {false, true}) {
      for (const bool ww : {false, true}) search_expect_reference(files, patterns, cs, ww, per_file);
    }
  }
}

TEST(GuestSearch, ShowsTheFirstRankedFilesOfMoreThatMatch) {
  // More files match than are shown: those shown are the first of the whole rank
  // order, ties between equal files broken by path and not by listing order.
  std::mt19937 random(11);
  std::vector<SearchFile> files;
  for (int f = 0; f < 90; ++f) {
    std::string text;
    const int lines = 1 + static_cast<int>(random() % 4);
    for (int line = 0; line < lines; ++line) text += random() % 3 == 0 ? "beta and gamma\n" : "gamma only\n";
    files.push_back({"d" + std::to_string(random() % 7) + "/f" + std::to_string(89 - f) + ".txt", text});
  }
  for (const std::size_t shown : {std::size_t{1}, std::size_t{3}, std::size_t{20}, std::size_t{89}})
    search_expect_reference(files, {"gamma", "beta"}, false, false, 40, shown);
}

}  // namespace
