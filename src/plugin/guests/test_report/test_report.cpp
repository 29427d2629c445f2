// The test report guest (operation "parse"): finds test reports in the granted
// workspace, recognises JUnit XML, cargo's test output and pytest's output, and
// returns their counts and failures: which test failed, where, and with what
// message.
#include <algorithm>
#include <string>
#include <vector>

#include "../pdk/pdk.h"

namespace {

using pdk::Value;

// The optional fields stay empty when the report does not give them, and are then left out of the
// answer. A file can be known without a line.
struct Failure {
  std::string test;
  std::string kind = "failure";
  std::optional<std::string> file;
  std::optional<std::uint64_t> line;
  std::optional<std::string> message;
};

// Becomes a member of the written report, with `name` as its key.
struct Count {
  std::string name;
  std::uint64_t value = 0;
};

struct Report {
  std::string format;
  std::vector<Count> counts;  // in the format's order
  std::vector<Failure> failures;
};

// The lines are views into `text`, which must outlive them. One empty last piece is dropped, so
// "a\nb\n" gives two lines and not three, while blank lines further up stay. A carriage return
// stays too, and callers trim it.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out = pdk::split(text, '\n');
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Accepts nothing but digits: a sign, a space or empty text gives no value. The limit of 19 digits
// rules out overflow, since 9999999999999999999 still fits in 64 unsigned bits.
std::optional<std::uint64_t> digits(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::string replace_entities(std::string text) {
  // "&amp;" must come last. "&amp;lt;" then ends as the text "&lt;"; replaced first, it would turn
  // into an entity that a later round decodes again.
  static constexpr std::pair<std::string_view, std::string_view> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&#10;", "\n"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    std::string out;
    std::size_t at = 0;
    while (true) {
      // The search goes on behind the hit in the old text, so a replacement is not scanned again
      // in the same round. What follows the last hit is appended after the loop.
      const std::size_t hit = text.find(from, at);
      if (hit == std::string::npos) break;
      out.append(text, at, hit - at);
      out.append(to);
      at = hit + from.size();
    }
    out.append(text, at, std::string::npos);
    text = std::move(out);
  }
  return text;
}

// The value of an attribute in an opening tag: the name after white space, then "="
// and a quoted value.
std::optional<std::string> attribute(std::string_view tag, std::string_view name) {
  std::size_t from = 0;
  while (true) {
    const std::size_t at = tag.find(name, from);
    if (at == std::string_view::npos) return std::nullopt;
    // Every rejected hit continues from the next character, so the loop always moves on and ends
    // when the name is found no more.
    from = at + 1;
    if (at == 0) continue;
    // The white space in front keeps "name" from matching inside "classname".
    const char before = tag[at - 1];
    if (before != ' ' && before != '\t' && before != '\n' && before != '\r') continue;
    // The "=" and the quote must follow the name directly, without spaces.
    std::size_t p = at + name.size();
    if (p >= tag.size() || tag[p] != '=') continue;
    ++p;
    if (p >= tag.size() || (tag[p] != '"' && tag[p] != '\'')) continue;
    const char quote = tag[p];
    // The value ends at the same kind of quote that opened it, so a double-quoted value may
    // contain apostrophes.
    const std::size_t end = tag.find(quote, p + 1);
    if (end == std::string_view::npos) continue;
    return replace_entities(std::string(tag.substr(p + 1, end - p - 1)));
  }
}

// Compares the ending exactly, case included. `find_location` relies on it to tell "a.py:12" from
// other text with a colon and a number, such as "localhost:80".
bool source_path(std::string_view path) {
  static constexpr const char* exts[] = {".py", ".rs", ".go", ".js", ".ts", ".java", ".rb", ".kt", ".c", ".cpp"};
  for (const char* e : exts) {
    if (path.ends_with(e)) return true;
  }
  return false;
}

// The first token "path:number" in the text whose path is a source file.
std::optional<std::pair<std::string, std::uint64_t>> find_location(std::string_view body) {
  std::size_t i = 0;
  const auto separator = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == '(' || c == ')';
  };
  while (i < body.size()) {
    while (i < body.size() && separator(body[i])) ++i;
    const std::size_t start = i;
    while (i < body.size() && !separator(body[i])) ++i;
    std::string token;
    // Quotes go wherever they stand in the token, so that "a.py":7 reads as a.py:7.
    for (const char c : body.substr(start, i - start)) {
      if (c != '"' && c != '\'') token.push_back(c);
    }
    const std::size_t colon = token.find(':');
    if (colon == std::string::npos) continue;
    const std::string path = token.substr(0, colon);
    std::string_view rest = std::string_view(token).substr(colon + 1);
    const std::size_t next = rest.find(':');
    if (next != std::string_view::npos) rest = rest.substr(0, next);
    const std::optional<std::uint64_t> line = digits(rest);
    if (line && source_path(path)) return std::make_pair(path, *line);
  }
  return std::nullopt;
}

// Scans for tags instead of building an XML tree. The counts come from the test cases found, not
// from totals the report states about itself, and a test case adds to at most one of failed,
// errors and skipped.
Report parse_junit(std::string_view text) {
  Report r;
  r.format = "junit";
  std::uint64_t tests = 0, failed = 0, errors = 0, skipped = 0;
  std::size_t at = text.find("<testcase");
  while (at != std::string_view::npos) {
    const std::size_t next = text.find("<testcase", at + 1);
    // A chunk runs from one test case to the next, or to the end of the text for the last one. All
    // searches below stay inside it, so a failure cannot be credited to a neighbour.
    const std::string_view chunk = text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    at = next;
    ++tests;
    const std::size_t close = chunk.find('>');
    const std::string_view tag = chunk.substr(0, close == std::string_view::npos ? chunk.size() : close + 1);
    std::string_view body;
    // A tag closed by "/>" has no body, so it counts as a test without a failure.
    if (close != std::string_view::npos && (close == 0 || chunk[close - 1] != '/')) {
      const std::string_view after = chunk.substr(close + 1);
      // Without a closing tag, as in a file that was cut off, `end` is npos and the body keeps the
      // rest of the chunk.
      const std::size_t end = after.find("</testcase>");
      body = after.substr(0, end);
    }
    std::string_view marker;
    // Failure is looked for before error, so a test case holding both is counted once, as failed.
    if (body.find("<failure") != std::string_view::npos) {
      marker = "<failure";
      ++failed;
    } else if (body.find("<error") != std::string_view::npos) {
      marker = "<error";
      ++errors;
    } else {
      if (body.find("<skipped") != std::string_view::npos) ++skipped;
      continue;
    }
    Failure f;
    f.kind = marker == "<failure" ? "failure" : "error";
    const std::string name = attribute(tag, "name").value_or("");
    const std::string classname = attribute(tag, "classname").value_or("");
    // "pkg.TestA" and "test_x" give "pkg.TestA::test_x"; without a class name the test name stands
    // alone.
    f.test = classname.empty() ? name : classname + "::" + name;
    // `marker` was found in the body above, so `m` is a valid position for `substr`.
    const std::size_t m = body.find(marker);
    const std::string_view from_marker = body.substr(m);
    const std::size_t tag_end = from_marker.find('>');
    const std::string_view failure_tag = from_marker.substr(
        0, tag_end == std::string_view::npos ? from_marker.size() : tag_end + 1);
    // The attribute is preferred. When it is missing or empty, the first line of the element's
    // text that is not blank serves as the message.
    std::optional<std::string> message = attribute(failure_tag, "message");
    if (message && !message->empty()) {
      f.message = *message;
    } else if (tag_end != std::string_view::npos) {
      std::string_view inner = from_marker.substr(tag_end + 1);
      inner = inner.substr(0, inner.find("</"));
      std::string cleaned(pdk::trim(inner));
      while (cleaned.starts_with("<![CDATA[")) cleaned.erase(0, 9);
      cleaned = replace_entities(cleaned);
      for (std::string_view line : pdk::split(cleaned, '\n')) {
        if (!pdk::trim(line).empty()) {
          f.message = std::string(pdk::trim(line));
          break;
        }
      }
    }
    // The test case's own file attribute wins, and its line is used only together with it; a line
    // that is not a number leaves the field empty. Only without that attribute is the body
    // searched for a path and number.
    if (std::optional<std::string> file = attribute(tag, "file")) {
      f.file = *file;
      if (std::optional<std::string> line = attribute(tag, "line")) f.line = digits(*line);
    } else if (auto found = find_location(body)) {
      f.file = found->first;
      f.line = found->second;
    }
    r.failures.push_back(std::move(f));
  }
  r.counts = {{"tests", tests}, {"failed", failed}, {"errors", errors}, {"skipped", skipped}};
  return r;
}

// Combines three kinds of lines: "... FAILED" lines name the failed tests, "stdout" sections hold
// their output, and result lines give the counts. Names and sections are joined only after the
// loop, when the whole text has been read.
Report parse_cargo(std::string_view text) {
  Report r;
  r.format = "cargo";
  std::uint64_t passed = 0, failed = 0, ignored = 0;
  std::vector<std::string> failed_tests;
  struct Section {
    std::string name;
    std::vector<std::string_view> lines;
  };
  std::vector<Section> sections;
  // The section that plain lines are added to, or null outside of one. It points into `sections`,
  // so it has to be taken anew after each `push_back`, which may move the elements.
  Section* open = nullptr;
  for (std::string_view raw : lines_of(text)) {
    const std::string_view line = pdk::trim(raw);
    if (line.starts_with("test result:")) {
      open = nullptr;
      std::string rest(line.substr(12));
      // The verdict is set off by a full stop and the counts by semicolons. With one separator for
      // both, " FAILED. 3 passed; 1 failed" splits into "FAILED", "3 passed" and "1 failed"; the
      // first has no space and is skipped.
      for (char& c : rest) {
        if (c == '.') c = ';';
      }
      for (std::string_view piece : pdk::split(rest, ';')) {
        piece = pdk::trim(piece);
        const std::size_t space = piece.find(' ');
        if (space == std::string_view::npos) continue;
        const std::optional<std::uint64_t> n = digits(piece.substr(0, space));
        std::string_view word = pdk::trim(piece.substr(space + 1));
        word = word.substr(0, word.find(' '));
        if (!n) continue;
        // The counts add up, because a log can hold several result lines, one for each test
        // binary.
        if (word == "passed") passed += *n;
        if (word == "failed") failed += *n;
        if (word == "ignored") ignored += *n;
      }
      continue;
    }
    // 17 is the length of both markers, 5 and 12. The size check matters because they can share a
    // space: "---- stdout ----" passes both tests with 16 characters, and the subtraction would
    // wrap.
    if (line.starts_with("---- ") && line.ends_with(" stdout ----") && line.size() >= 17) {
      sections.push_back(Section{std::string(line.substr(5, line.size() - 17)), {}});
      open = &sections.back();
      continue;
    }
    // Closes the section, so that a list of test names under this heading is not taken for the
    // last test's output.
    if (line == "failures:") {
      open = nullptr;
      continue;
    }
    // The markers take 5 and 11 characters: "test a::b ... FAILED" has 20, which leaves the 4 of
    // "a::b".
    if (line.starts_with("test ") && line.ends_with(" ... FAILED") && line.size() >= 16) {
      std::string name(line.substr(5, line.size() - 16));
      // A name seen twice is reported once, at its first position. The `failed` count does not
      // depend on this list.
      if (std::find(failed_tests.begin(), failed_tests.end(), name) == failed_tests.end())
        failed_tests.push_back(std::move(name));
    }
    if (open != nullptr) open->lines.push_back(raw);
  }
  // The names decide what is reported. A section only adds message and place, so a failed test
  // without one still appears, with its name alone.
  for (const std::string& name : failed_tests) {
    Failure f;
    f.test = name;
    const auto section = std::find_if(sections.begin(), sections.end(),
                                      [&](const Section& s) { return s.name == name; });
    if (section != sections.end()) {
      for (std::size_t i = 0; i < section->lines.size(); ++i) {
        const std::string_view line = section->lines[i];
        // Only the first panic line of a section is used; the `break` at the end of this block
        // leaves the rest.
        const std::size_t at = line.find("panicked at ");
        if (at == std::string_view::npos) continue;
        const std::string_view after = pdk::trim(line.substr(at + 12));
        std::string_view place;
        // There are two layouts. In "panicked at 'boom', src/lib.rs:10:5" the message stands in
        // quotes before the place. In "panicked at src/lib.rs:10:5:" the place comes first and the
        // message follows on the next lines.
        if (!after.empty() && (after.front() == '\'' || after.front() == '"')) {
          const std::size_t end = after.find("', ");
          if (end != std::string_view::npos) {
            f.message = std::string(after.substr(1, end - 1));
            place = after.substr(end + 3);
          }
        } else {
          place = after;
          std::string message;
          // Takes at most three lines, joined by spaces, and stops at a blank line or a "note:",
          // so hints such as the one about backtraces stay out of the message.
          for (std::size_t k = i + 1; k < section->lines.size() && k <= i + 3; ++k) {
            const std::string_view next = pdk::trim(section->lines[k]);
            if (next.empty() || next.starts_with("note:")) break;
            if (!message.empty()) message.push_back(' ');
            message.append(next);
          }
          if (!message.empty()) f.message = message;
        }
        if (place.ends_with(":")) place.remove_suffix(1);
        const std::vector<std::string_view> parts = pdk::split(place, ':');
        if (parts.size() >= 2 && !parts[0].empty()) {
          f.file = std::string(parts[0]);
          f.line = digits(parts[1]);
        }
        break;
      }
    }
    r.failures.push_back(std::move(f));
  }
  r.counts = {{"passed", passed}, {"failed", failed}, {"ignored", ignored}};
  return r;
}

// Gathers two views of the same failures, the underlined sections with their locations and the
// FAILED or ERROR summary lines, and joins them after the loop. Without a line of totals, `counts`
// stays empty and the report carries none.
Report parse_pytest(std::string_view text) {
  Report r;
  r.format = "pytest";
  struct Location {
    std::string file;
    std::uint64_t line = 0;
    std::string message;
  };
  struct Section {
    std::string name;
    std::optional<Location> location;
  };
  std::vector<Section> sections;
  Section* open = nullptr;
  std::vector<Failure> summary;
  bool summary_counts = false;
  for (std::string_view raw : lines_of(text)) {
    const std::string_view line = pdk::trim(raw);
    // Matches the line of totals: "== 1 failed, 2 passed in 0.12s ==" is stripped to "1 failed, 2
    // passed", which gives failed 1 and passed 2. It falls through to the checks below, where a
    // line starting with "===" also closes the open section.
    if (line.size() >= 2 && line.front() == '=' && line.back() == '=' && line.find(" in ") != std::string_view::npos) {
      std::string_view inner = line;
      while (!inner.empty() && inner.front() == '=') inner.remove_prefix(1);
      while (!inner.empty() && inner.back() == '=') inner.remove_suffix(1);
      inner = inner.substr(0, inner.find(" in "));
      // Collected apart, so that another "=" line containing " in " but no known count leaves
      // `r.counts` as it was. A later line of totals replaces the earlier one; they are not added
      // up.
      std::vector<Count> counts;
      for (std::string_view piece : pdk::split(inner, ',')) {
        piece = pdk::trim(piece);
        const std::size_t space = piece.find(' ');
        if (space == std::string_view::npos) continue;
        const std::optional<std::uint64_t> n = digits(piece.substr(0, space));
        const std::string_view word = pdk::trim(piece.substr(space + 1));
        if (!n) continue;
        // Singular and plural of error share one name, and other words, such as warnings, are
        // passed over.
        std::string_view name;
        if (word == "passed") name = "passed";
        else if (word == "failed") name = "failed";
        else if (word == "error" || word == "errors") name = "errors";
        else if (word == "skipped") name = "skipped";
        else if (word == "xfailed") name = "xfailed";
        else if (word == "xpassed") name = "xpassed";
        else continue;
        counts.push_back(Count{std::string(name), *n});
      }
      if (!counts.empty()) {
        r.counts = std::move(counts);
        summary_counts = true;
      }
    }
    if (line.starts_with("===")) {
      // Lines after this heading must not change the location of the section before it.
      open = nullptr;
    } else if (line.size() >= 6 && line.starts_with("___") && line.ends_with("___")) {
      // The length of at least 6 in the condition keeps the opening and closing underscores from
      // being the same characters. "____ test_x ____" gives "test_x".
      std::string_view name = line;
      while (!name.empty() && name.front() == '_') name.remove_prefix(1);
      while (!name.empty() && name.back() == '_') name.remove_suffix(1);
      sections.push_back(Section{std::string(pdk::trim(name)), std::nullopt});
      open = &sections.back();
      continue;
    } else if (open != nullptr) {
      const std::size_t split = line.find(": ");
      if (split != std::string_view::npos) {
        const std::string_view head = line.substr(0, split);
        const std::size_t colon = head.rfind(':');
        if (colon != std::string_view::npos && head.substr(0, colon).ends_with(".py")) {
          if (const std::optional<std::uint64_t> n = digits(head.substr(colon + 1))) {
            // Each match overwrites the one before, so the section ends up with its last location,
            // which in a traceback is the innermost frame.
            open->location = Location{std::string(head.substr(0, colon)), *n, std::string(line.substr(split + 2))};
          }
        }
      }
    }
    const bool failed = line.starts_with("FAILED ");
    if (failed || line.starts_with("ERROR ")) {
      Failure f;
      f.kind = failed ? "failure" : "error";
      // 7 and 6 are the lengths of "FAILED " and "ERROR ". "FAILED tests/test_a.py::test_x -
      // assert 1 == 2" gives the test "tests/test_a.py::test_x", the message "assert 1 == 2" and
      // the file "tests/test_a.py".
      const std::string_view rest = line.substr(failed ? 7 : 6);
      const std::size_t dash = rest.find(" - ");
      f.test = std::string(pdk::trim(dash == std::string_view::npos ? rest : rest.substr(0, dash)));
      if (dash != std::string_view::npos) f.message = std::string(pdk::trim(rest.substr(dash + 3)));
      // Without "::", as for a module that fails to load, the whole name is taken as the file.
      f.file = f.test.substr(0, f.test.find("::"));
      summary.push_back(std::move(f));
    }
  }
  (void)summary_counts;
  // Summary lines take precedence when there are any; sections alone are reported only in their
  // absence, so a failure does not appear twice.
  if (!summary.empty()) {
    for (Failure& f : summary) {
      const std::size_t last = f.test.rfind("::");
      // Sections carry the short name, so the part after the last "::" is compared. The suffix
      // test with a space also accepts "ERROR at setup of test_x" for "test_x", but not
      // "my_test_x".
      const std::string tail = last == std::string::npos ? f.test : f.test.substr(last + 2);
      for (const Section& s : sections) {
        if (!s.location) continue;
        if (s.name == tail || s.name == f.test || s.name.ends_with(" " + tail)) {
          // The section's file replaces the one from the test name, so that file and line belong
          // together even when the failure arose in a helper. The summary's message is kept if
          // there is one.
          f.line = s.location->line;
          f.file = s.location->file;
          if (!f.message) f.message = s.location->message;
          break;
        }
      }
      r.failures.push_back(std::move(f));
    }
  } else {
    // Sections without a location are left out here. The others keep the default kind "failure".
    for (const Section& s : sections) {
      if (!s.location) continue;
      Failure f;
      f.test = s.name;
      f.file = s.location->file;
      f.line = s.location->line;
      f.message = s.location->message;
      r.failures.push_back(std::move(f));
    }
  }
  return r;
}

// Judges only the file name, not its directories, and ignores case. The words match anywhere in
// the stem, so "TEST-core.xml" passes and so does "latest.log"; the markers in the content decide
// later whether it is a report.
bool candidate_by_name(std::string_view path) {
  const std::string base = pdk::lower_ascii(pdk::base_name(path));
  const std::size_t dot = base.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string_view ext = std::string_view(base).substr(dot + 1);
  if (ext != "xml" && ext != "txt" && ext != "log" && ext != "out") return false;
  const std::string_view stem = std::string_view(base).substr(0, dot);
  for (const char* word : {"test", "result", "report", "junit", "pytest", "cargo"}) {
    if (stem.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// `read_input` sets all three limits and `run` only reads them.
class TestReport : public pdk::Guest {
 public:
  std::string_view operation() const override { return "parse"; }

  std::optional<std::string> read_input(const Value& input) override {
    // The same object answers every request, so a selection from an earlier one must not remain,
    // not even when this input is refused.
    paths_.reset();
    const Value* paths = input.get("paths");
    // An absent or null `paths` means choosing by name. An empty list is a selection too, and
    // matches no file.
    if (paths != nullptr && !paths->is_null()) {
      if (!paths->is_array()) return std::string("paths is a list of strings");
      std::vector<std::string> list;
      for (const Value& p : paths->items()) {
        if (!p.is_string()) return std::string("paths is a list of strings");
        list.push_back(p.text());
      }
      paths_ = std::move(list);
    }
    max_failures_ = pdk::bounded(input, "max_failures", 50, 400);
    max_file_bytes_ = pdk::bounded(input, "max_file_bytes", 1048576, 4194304);
    return std::nullopt;
  }

  // Picks candidates from the listing, reads up to 20 of them, recognises each by its content and
  // writes its counts and failures. A file that cannot be read or recognised is listed by path and
  // does not stop the others.
  pdk::Answer run(const std::string& handle) override {
    pdk::ListResult listed = pdk::list_all(handle, 20000);
    if (listed.code < 0) return pdk::refused("list " + std::to_string(listed.code));
    // Points into the listing, which must stay unchanged while the candidates are in use.
    std::vector<const pdk::Entry*> candidates;
    for (const pdk::Entry& e : listed.listing.entries) {
      if (e.type != "file") continue;
      const std::string_view path = pdk::relative(e.name);
      // Requested paths are compared exactly with the name less its first segment, so "./a.xml"
      // does not match "a.xml".
      const bool wanted = paths_ ? std::find(paths_->begin(), paths_->end(), path) != paths_->end()
                                 : candidate_by_name(path);
      if (wanted) candidates.push_back(&e);
    }
    bool truncated = candidates.size() > 20;
    Value reports = Value::array();
    Value unrecognized = Value::array();
    Value unread = Value::array();
    // One allowance for all reports together. With 50, a first report of 40 failures and a second
    // of 30 keep 40 and 10, while `failures_total` says 70. Later reports still show their counts,
    // with an empty list.
    std::uint64_t budget = max_failures_;
    std::uint64_t failures_total = 0;
    for (std::size_t i = 0; i < candidates.size() && i < 20; ++i) {
      const std::string path(pdk::relative(candidates[i]->name));
      pdk::FileRead read = pdk::read_file(candidates[i]->handle, max_file_bytes_);
      if (read.unread) {
        unread.push(Value::string(path));
        truncated = true;
        continue;
      }
      // A file cut at the byte limit is still parsed as far as it was read.
      if (!read.whole) truncated = true;
      const std::string text = pdk::lossy(read.bytes);
      std::optional<Report> report;
      const auto has = [&text](std::string_view marker) { return text.find(marker) != std::string::npos; };
      // The XML markers come first, because a JUnit file can carry captured output that contains
      // the markers of the other formats.
      if (has("<testsuite") || has("<testcase")) report = parse_junit(text);
      else if (has("test result:") || (has("---- ") && has(" stdout ----"))) report = parse_cargo(text);
      else if (has("short test summary info") || has("= FAILURES =") || has("test session starts"))
        report = parse_pytest(text);
      if (!report) {
        unrecognized.push(Value::string(path));
        continue;
      }
      failures_total += report->failures.size();
      const std::uint64_t keep = std::min<std::uint64_t>(report->failures.size(), budget);
      // Has to be compared before `keep` is taken off, while `budget` still holds what was left
      // for this report.
      if (report->failures.size() > budget) truncated = true;
      budget -= keep;
      Value& r = reports.push(Value::object());
      r.set("path", Value::string(path));
      r.set("format", Value::string(report->format));
      // The counts become members next to `path` and `format`. They are added before `failures`,
      // because a further `set` on `r` could move the list that `failures` refers to.
      for (const Count& c : report->counts) r.set(c.name, Value::integer(static_cast<std::int64_t>(c.value)));
      Value& failures = r.set("failures", Value::array());
      for (std::uint64_t k = 0; k < keep; ++k) {
        const Failure& f = report->failures[k];
        Value& item = failures.push(Value::object());
        item.set("test", Value::string(f.test));
        item.set("kind", Value::string(f.kind));
        if (f.file) item.set("file", Value::string(*f.file));
        if (f.line) item.set("line", Value::integer(static_cast<std::int64_t>(*f.line)));
        if (f.message) item.set("message", Value::string(*f.message));
      }
    }
    Value out = Value::object();
    out.set("kind", Value::string("test-report"));
    // Counts all candidates, including those beyond the 20 that were read.
    out.set("files_considered", Value::integer(static_cast<std::int64_t>(candidates.size())));
    out.set("reports", std::move(reports));
    out.set("unrecognized", std::move(unrecognized));
    out.set("unread", std::move(unread));
    out.set("failures_total", Value::integer(static_cast<std::int64_t>(failures_total)));
    out.set("truncated", Value::boolean(truncated));
    return pdk::ok(std::move(out));
  }

 private:
  // No value means choosing by name; a list, even an empty one, means exactly those paths.
  std::optional<std::vector<std::string>> paths_;
  std::uint64_t max_failures_ = 50;
  std::uint64_t max_file_bytes_ = 1048576;
};

}  // namespace

// Built at the first call and then kept, so its settings last from one request to the next until
// `read_input` replaces them.
pdk::Guest& pdk::guest() {
  static TestReport report;
  return report;
}
