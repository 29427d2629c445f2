// The repository map guest (operation "map"): summarises the granted workspace from
// its listing and each file's size, without reading any contents: files and bytes,
// languages, the top level, the largest directories, build manifests, test files and
// the largest files.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "../pdk/pdk.h"

namespace {

using pdk::Value;

// One running sum, kept per language, per top-level name and per directory. The test directory
// tallies raise only `files`, so their `bytes` stays 0 and is not written out.
struct Tally {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// A first path segment and everything below it. `dir` is settled by the first file seen under that
// segment and is not looked at again.
struct TopEntry {
  bool dir = false;
  Tally tally;
};

struct MappedFile {
  std::string path;
  std::uint64_t size = 0;
};

// Exact names are tried before the extension: "Makefile" has no dot to go by, and "CMakeLists.txt"
// would otherwise read as Text. The extension is what follows the last dot, so "a.test.TS" gives
// "ts" and TypeScript. No dot, or an extension without a row, gives "Other". The returned view
// points at a string literal, so it outlives `base`.
std::string_view language_of(std::string_view base) {
  if (base == "Makefile" || base == "makefile" || base == "GNUmakefile") return "Make";
  if (base == "Dockerfile") return "Docker";
  if (base == "CMakeLists.txt") return "CMake";
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "Other";
  const std::string ext = pdk::lower_ascii(base.substr(dot + 1));
  struct Row {
    const char* ext;
    const char* language;
  };
  // The keys must be lower case, because the extension is lowered before the comparison. No key
  // occurs twice, so the order of the rows does not matter.
  static constexpr Row rows[] = {
      {"rs", "Rust"},
      {"py", "Python"},
      {"pyi", "Python"},
      {"js", "JavaScript"},
      {"mjs", "JavaScript"},
      {"cjs", "JavaScript"},
      {"jsx", "JavaScript"},
      {"ts", "TypeScript"},
      {"tsx", "TypeScript"},
      {"mts", "TypeScript"},
      {"cts", "TypeScript"},
      {"go", "Go"},
      {"java", "Java"},
      {"kt", "Kotlin"},
      {"kts", "Kotlin"},
      {"c", "C"},
      {"h", "C"},
      {"cc", "C++"},
      {"cpp", "C++"},
      {"cxx", "C++"},
      {"hpp", "C++"},
      {"hh", "C++"},
      {"hxx", "C++"},
      {"cs", "C#"},
      {"rb", "Ruby"},
      {"php", "PHP"},
      {"swift", "Swift"},
      {"scala", "Scala"},
      {"sh", "Shell"},
      {"bash", "Shell"},
      {"zsh", "Shell"},
      {"md", "Markdown"},
      {"markdown", "Markdown"},
      {"rst", "reStructuredText"},
      {"json", "JSON"},
      {"jsonl", "JSON"},
      {"toml", "TOML"},
      {"yaml", "YAML"},
      {"yml", "YAML"},
      {"html", "HTML"},
      {"htm", "HTML"},
      {"css", "CSS"},
      {"scss", "CSS"},
      {"sql", "SQL"},
      {"lua", "Lua"},
      {"ex", "Elixir"},
      {"exs", "Elixir"},
      {"hs", "Haskell"},
      {"ml", "OCaml"},
      {"mli", "OCaml"},
      {"r", "R"},
      {"jl", "Julia"},
      {"zig", "Zig"},
      {"nix", "Nix"},
      {"xml", "XML"},
      {"txt", "Text"},
      {"wasm", "WebAssembly"},
  };
  for (const Row& row : rows) {
    if (ext == row.ext) return row.language;
  }
  return "Other";
}

// Takes the bare file name and compares it exactly, case included: "makefile" is Make to
// `language_of` but no manifest here.
bool is_manifest(std::string_view base) {
  static constexpr const char* names[] = {
      "Cargo.toml", "package.json",  "pyproject.toml", "setup.py",     "setup.cfg", "requirements.txt",
      "go.mod",     "Makefile",      "CMakeLists.txt", "build.gradle", "pom.xml",   "Gemfile",
      "mix.exs",    "composer.json", "Dockerfile",     "flake.nix",    "tox.ini",   "pytest.ini",
  };
  for (const char* name : names) {
    if (base == name) return true;
  }
  return false;
}

// Needs at least one segment, since it reads the last one. The loop stops before the file name, so
// "tests/a.c" is a test file by its directory, while a plain file called "test" is not.
bool is_test_file(const std::vector<std::string_view>& segments) {
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    const std::string_view s = segments[i];
    if (s == "tests" || s == "test" || s == "__tests__" || s == "spec" || s == "testdata") return true;
  }
  const std::string_view base = segments.back();
  // The stem ends at the first dot: "util_test.go" gives "util_test" and matches by suffix.
  // "app.test.js" gives only "app", which is why the infixes are searched for in the whole name
  // below.
  const std::string_view stem = base.substr(0, base.find('.'));
  if (stem.starts_with("test_") || stem.ends_with("_test") || stem.ends_with("_spec")) return true;
  return base.find(".test.") != std::string_view::npos || base.find(".spec.") != std::string_view::npos;
}

// Joins the first `count` segments, which must not exceed the number present, as the index is not
// checked. For src, net, tcp.c and a count of 2 the result is "src/net"; a count of 0 gives the
// empty text.
std::string join(const std::vector<std::string_view>& segments, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back('/');
    out.append(segments[i]);
  }
  return out;
}

// Entries of a tally map ranked by a key, best first, ties by name.
template <class Less>
std::vector<std::pair<std::string, Tally>> ranked(const std::map<std::string, Tally>& tallies, Less less) {
  std::vector<std::pair<std::string, Tally>> out(tallies.begin(), tallies.end());
  // `less` must be a strict ordering that puts the better entry first. The copy starts in the
  // map's name order, and the stable sort keeps that order between entries `less` holds equal.
  std::stable_sort(out.begin(), out.end(), less);
  return out;
}

// The only state is the entry limit, which `read_input` stores and `run` reads; every tally is
// local to one `run`.
class RepoMap : public pdk::Guest {
 public:
  std::string_view operation() const override { return "map"; }

  // Never refuses. `bounded` settles odd values: an absent limit becomes 5000, 0 becomes 1 and
  // 50000 becomes 20000.
  std::optional<std::string> read_input(const Value& input) override {
    max_files_ = pdk::bounded(input, "max_files", 5000, 20000);
    return std::nullopt;
  }

  // Makes one pass over the listing to fill all tallies, asking the host for the size of each
  // file, and then writes the sections out. Only a failing listing refuses the request.
  pdk::Answer run(const std::string& handle) override {
    // The limit counts entries of every type, because directories are dropped only in the loop
    // below. The map can therefore hold fewer files than `max_files_`.
    pdk::ListResult listed = pdk::list_all(handle, max_files_);
    if (listed.code < 0) return pdk::refused("list " + std::to_string(listed.code));
    bool complete = listed.listing.complete;

    std::map<std::string, Tally> languages;
    std::map<std::string, TopEntry> top;
    std::map<std::string, Tally> dirs;
    std::map<std::string, Tally> test_dirs;
    std::vector<std::string> manifests;
    std::vector<MappedFile> files;
    std::uint64_t test_files = 0;
    std::uint64_t total = 0;

    for (const pdk::Entry& entry : listed.listing.entries) {
      if (entry.type != "file") continue;
      std::optional<std::uint64_t> size = pdk::size_of(entry.handle);
      // A file without a usable size still counts as a file, with 0 bytes. Clearing `complete`
      // tells the reader that the byte sums may be too low, so the flag covers sizes as well as
      // the listing.
      if (!size) {
        complete = false;
        size = 0;
      }
      // The segments and `base` are views into this string, so it has to stay alive and unchanged
      // for the rest of the iteration.
      const std::string path(pdk::relative(entry.name));
      const std::vector<std::string_view> segments = pdk::split(path, '/');
      const std::string_view base = segments.back();

      Tally& language = languages[std::string(language_of(base))];
      language.files += 1;
      language.bytes += *size;

      // "src/a.c" creates the entry "src" as a directory, and "README.md" creates itself as a
      // file. Later files under the same segment only add to the tally.
      auto [it, fresh] = top.try_emplace(std::string(segments.front()));
      if (fresh) it->second.dir = segments.size() > 1;
      it->second.tally.files += 1;
      it->second.tally.bytes += *size;

      // Directories are tallied two levels deep, with all that lies below them: "src/net/tcp.c"
      // and "src/net/v6/addr.c" both count for "src/net". A file directly in "src" shows up only
      // in the top level.
      if (segments.size() > 2) {
        Tally& dir = dirs[join(segments, 2)];
        dir.files += 1;
        dir.bytes += *size;
      }
      // Keeps the first 30 in listing order.
      if (is_manifest(base) && manifests.size() < 30) manifests.push_back(path);
      if (is_test_file(segments)) {
        test_files += 1;
        // Unlike `dirs`, this uses the file's full parent directory, so "tests/unit/io/a.py"
        // counts for "tests/unit/io". A test file at the root is put under ".".
        test_dirs[segments.size() > 1 ? join(segments, segments.size() - 1) : std::string(".")].files += 1;
      }
      total += *size;
      files.push_back(MappedFile{path, *size});
    }

    Value out = Value::object();
    out.set("kind", Value::string("repo-map"));
    out.set("files", Value::integer(static_cast<std::int64_t>(files.size())));
    out.set("bytes", Value::integer(static_cast<std::int64_t>(total)));
    out.set("complete", Value::boolean(complete));

    // `set` appends to a vector of members, so a later `set` on `out` can move the ones before it.
    // Each list must be filled through its reference before the next member is added to `out`.
    Value& language_list = out.set("languages", Value::array());
    const auto by_bytes = ranked(languages, [](const auto& a, const auto& b) {
      return a.second.bytes != b.second.bytes ? a.second.bytes > b.second.bytes : a.first < b.first;
    });
    for (std::size_t i = 0; i < by_bytes.size() && i < 12; ++i) {
      Value& l = language_list.push(Value::object());
      l.set("language", Value::string(by_bytes[i].first));
      l.set("files", Value::integer(static_cast<std::int64_t>(by_bytes[i].second.files)));
      l.set("bytes", Value::integer(static_cast<std::int64_t>(by_bytes[i].second.bytes)));
    }

    // Shown in name order, as the map yields it, and not by size.
    Value& top_list = out.set("top", Value::array());
    std::size_t shown = 0;
    for (const auto& [name, entry] : top) {
      if (shown == 40) break;
      Value& t = top_list.push(Value::object());
      t.set("path", Value::string(name));
      t.set("kind", Value::string(entry.dir ? "dir" : "file"));
      t.set("files", Value::integer(static_cast<std::int64_t>(entry.tally.files)));
      t.set("bytes", Value::integer(static_cast<std::int64_t>(entry.tally.bytes)));
      ++shown;
    }
    // The comparison comes first because the sizes are unsigned: 45 names give 5 omitted, and 12
    // names give 0 instead of a wrapped difference.
    out.set("top_omitted", Value::integer(static_cast<std::int64_t>(top.size() > 40 ? top.size() - 40 : 0)));

    // Shared by the directories and the test directories: more files first, then by name.
    const auto by_files = [](const auto& a, const auto& b) {
      return a.second.files != b.second.files ? a.second.files > b.second.files : a.first < b.first;
    };
    Value& dir_list = out.set("dirs", Value::array());
    const auto ranked_dirs = ranked(dirs, by_files);
    for (std::size_t i = 0; i < ranked_dirs.size() && i < 30; ++i) {
      Value& d = dir_list.push(Value::object());
      d.set("path", Value::string(ranked_dirs[i].first));
      d.set("files", Value::integer(static_cast<std::int64_t>(ranked_dirs[i].second.files)));
      d.set("bytes", Value::integer(static_cast<std::int64_t>(ranked_dirs[i].second.bytes)));
    }

    // Sorts in place, so the listing order of `files` is gone from here on. The path breaks ties,
    // which keeps the ten largest the same whatever order the host lists in.
    std::stable_sort(files.begin(), files.end(), [](const MappedFile& a, const MappedFile& b) {
      return a.size != b.size ? a.size > b.size : a.path < b.path;
    });
    Value& largest = out.set("largest", Value::array());
    for (std::size_t i = 0; i < files.size() && i < 10; ++i) {
      Value& f = largest.push(Value::object());
      f.set("path", Value::string(files[i].path));
      f.set("bytes", Value::integer(static_cast<std::int64_t>(files[i].size)));
    }

    Value& manifest_list = out.set("manifests", Value::array());
    for (const std::string& m : manifests) manifest_list.push(Value::string(m));

    // `test_files` counts every test file, including those in directories that the ten rows below
    // leave out.
    Value& tests = out.set("tests", Value::object());
    tests.set("files", Value::integer(static_cast<std::int64_t>(test_files)));
    Value& test_list = tests.set("dirs", Value::array());
    const auto ranked_tests = ranked(test_dirs, by_files);
    for (std::size_t i = 0; i < ranked_tests.size() && i < 10; ++i) {
      Value& d = test_list.push(Value::object());
      d.set("path", Value::string(ranked_tests[i].first));
      d.set("files", Value::integer(static_cast<std::int64_t>(ranked_tests[i].second.files)));
    }
    return pdk::ok(std::move(out));
  }

 private:
  std::uint64_t max_files_ = 5000;
};

}  // namespace

// The guest is built at the first call, as the modules have no global constructors. Later calls
// return the same object, so `max_files_` lasts until the next `read_input`.
pdk::Guest& pdk::guest() {
  static RepoMap map;
  return map;
}
