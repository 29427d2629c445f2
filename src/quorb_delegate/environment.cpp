/*
 * Works out which programs to probe from a task's text and a workspace's files, and turns the
 * captured answers into one briefing line. On the way in, implied gathers names through
 * named_files and a bounded folder walk, implied_by matches them against the table, and programs
 * puts the fixed programs in front. On the way back, presence reads the captures and takes
 * versions from their output, and line fills the templates of Params. The exact text of
 * absent_output links the two halves, since presence compares against it to recognise a missing
 * program.
 */
#include "quorb_delegate/environment.h"

#include <dirent.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "platform/program_search.h"
#include "platform/record.h"
#include "platform/text.h"

namespace quorb_delegate::environment {

// Keys that begin with a dot must be in lower case, since they are compared with the lowered file
// name. The array size must equal the number of rows: spare rows would have an empty key, which
// every word ends with, so named_files would keep every word. Row order is the order in which
// implied_by returns programs. Several rows may name the same program, as repeats are dropped
// there.
const std::array<Implied, 44> implied_table = {{
    {".v", {"coqc", ""}},
    {".rs", {"rustc", ""}},
    {"Cargo.toml", {"rustc", ""}},
    {".go", {"go", ""}},
    {"go.mod", {"go", ""}},
    {".js", {"npm", ""}},
    {".mjs", {"npm", ""}},
    {".ts", {"npm", "tsc"}},
    {"package.json", {"npm", ""}},
    {".c", {"gcc", "cc"}},
    {".h", {"gcc", "cc"}},
    {".cpp", {"g++", ""}},
    {".cc", {"g++", ""}},
    {".cxx", {"g++", ""}},
    {".hpp", {"g++", ""}},
    {"CMakeLists.txt", {"cmake", ""}},
    {".java", {"javac", "java"}},
    {"pom.xml", {"mvn", ""}},
    {"build.gradle", {"gradle", ""}},
    {".rb", {"ruby", ""}},
    {"Gemfile", {"ruby", "bundle"}},
    {".pl", {"perl", ""}},
    {".r", {"Rscript", ""}},
    {".jl", {"julia", ""}},
    {".hs", {"ghc", ""}},
    {".ml", {"ocaml", ""}},
    {".lean", {"lean", ""}},
    {".lua", {"lua", ""}},
    {".php", {"php", ""}},
    {".sh", {"bash", ""}},
    {".tex", {"pdflatex", ""}},
    {".sql", {"sqlite3", ""}},
    {".db", {"sqlite3", ""}},
    {".sqlite", {"sqlite3", ""}},
    {".swift", {"swift", ""}},
    {".kt", {"kotlinc", ""}},
    {".scala", {"scala", ""}},
    {".f90", {"gfortran", ""}},
    {".zig", {"zig", ""}},
    {".ex", {"elixir", ""}},
    {".exs", {"elixir", ""}},
    {".cs", {"dotnet", ""}},
    {".proto", {"protoc", ""}},
    {".ipynb", {"jupyter", ""}},
}};

// Looked up by exact program name, and a program without a row gets the default argument. The
// argument is passed as it stands, so go is asked with the plain word "version".
const std::array<VersionArgs, 7> version_table = {{
    {"go", "version"},
    {"java", "-version"},
    {"javac", "-version"},
    {"ocaml", "-version"},
    {"lua", "-v"},
    {"kotlinc", "-version"},
    {"scala", "-version"},
}};

namespace {

namespace fs = std::filesystem;

bool is_fixed(std::string_view program) { return std::find(fixed.begin(), fixed.end(), program) != fixed.end(); }

const re2::RE2& version_expression() {
  static const re2::RE2 expression{std::string(version_pattern)};
  return expression;
}

// A suffix key ignores case and needs at least one character before it: "Main.RS" matches ".rs",
// but a file called just ".rs" does not. Any other key must equal the whole name, case included,
// so "cargo.toml" does not match "Cargo.toml".
bool matches_key(std::string_view name, std::string_view lowered, std::string_view key) {
  if (key.starts_with('.')) return lowered.size() > key.size() && lowered.ends_with(key);
  return name == key;
}

template <class Add>
void for_each_program(const Implied& row, Add&& add) {
  // A row with one program has an empty second slot, which must not reach the callback as a
  // program name.
  for (const std::string_view program : row.programs) {
    if (!program.empty()) add(program);
  }
}

// The entries of one folder in the order it lists them: (name, is a folder not
// reached through a link). A folder that cannot be read gives nothing.
std::vector<std::pair<std::string, bool>> folder_entries(const fs::path& dir) {
  std::vector<std::pair<std::string, bool>> entries;
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return entries;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool folder = entry->d_type == DT_DIR;
    // Some file systems don't report the entry type, so it is looked up here. lstat doesn't follow
    // links, so a link to a folder counts as a file and the walk can't be led round in a circle.
    // If lstat fails, the entry also counts as a file.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder = ::lstat((dir / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    // The name is copied because the next readdir may overwrite the entry it points into.
    entries.emplace_back(std::string(name), folder);
  }
  ::closedir(stream);
  return entries;
}

}  // namespace

Json Presence::to_json() const {
  Json value = Json::object();
  value["program"] = program;
  value["present"] = present;
  if (version) value["version"] = *version;
  return value;
}

std::string default_line() { return "Available: {available}. Absent: {absent}."; }
std::string default_versioned() { return "{program} {version}"; }
std::string default_none() { return "none"; }
std::string default_separator() { return ", "; }

std::expected<Params, std::string> Params::from_json(const Json& value) {
  namespace rec = platform::record;
  Params params;
  // Each field already holds its default and is registered with the reader by name, so the member
  // names here must match those that to_json writes.
  auto read = rec::read(value, rec::Shape{"Params", false, true},
                        {rec::defaulted("line", params.line), rec::defaulted("versioned", params.versioned),
                         rec::defaulted("none", params.none), rec::defaulted("separator", params.separator)});
  if (!read) return std::unexpected(std::move(read.error()));
  return params;
}

Json Params::to_json() const {
  Json value = Json::object();
  value["line"] = line;
  value["versioned"] = versioned;
  value["none"] = none;
  value["separator"] = separator;
  return value;
}

bool known(std::string_view program) {
  if (is_fixed(program)) return true;
  return std::any_of(implied_table.begin(), implied_table.end(), [&](const Implied& row) {
    // The check for an empty name is needed because the unused second slots are empty strings;
    // without it an empty program name would count as known.
    return std::find(row.programs.begin(), row.programs.end(), program) != row.programs.end() && !program.empty();
  });
}

std::vector<std::string> version_args(std::string_view program) {
  for (const VersionArgs& row : version_table) {
    if (row.program == program) return {std::string(row.argument)};
  }
  return {"--version"};
}

std::optional<fs::path> find_on(std::string_view program, std::string_view search_path) {
  return platform::program_search::find(program, search_path);
}

std::optional<fs::path> find(std::string_view program) {
  const char* path = std::getenv("PATH");
  // getenv gives null when PATH is unset, and a string_view must not be built from null, so an
  // empty search path is used instead.
  return find_on(program, path == nullptr ? std::string_view() : std::string_view(path));
}

std::optional<fs::path> passed_over(std::string_view program) {
  const char* path = std::getenv("PATH");
  return platform::program_search::passed_over(program, path == nullptr ? std::string_view() : std::string_view(path));
}

std::string absent_output(std::string_view program) { return std::string(program) + ": not on PATH"; }

// Only the captured group is returned, without the character before it. "go version go1.22.3"
// gives "1.22.3", and "v20" gives nothing because at least one dot between digits is required.
std::optional<std::string> version(std::string_view output) {
  std::string found;
  if (!re2::RE2::PartialMatch(re2::StringPiece(output.data(), output.size()), version_expression(), &found)) {
    return std::nullopt;
  }
  return found;
}

// Keeps words loosely and leaves the real matching to implied_by. A word such as "e.g" passes
// because it holds a dot, but it matches no row later.
std::vector<std::string> named_files(std::string_view text) {
  constexpr std::string_view breaks = "`'\"(),[]{}<>";
  std::vector<std::string> names;
  for (std::string_view piece : platform::text::split_words(text, breaks)) {
    // Takes off sentence punctuation, however much there is: "main.rs." becomes "main.rs", and a
    // piece of nothing but dots becomes empty and is dropped below.
    while (!piece.empty() && std::string_view(".:;!?").find(piece.back()) != std::string_view::npos) {
      piece.remove_suffix(1);
    }
    if (piece.empty()) continue;
    // Lets through marker names without a dot, such as "Gemfile" or "src/Gemfile". "MyGemfile"
    // passes here too, but implied_by rejects it because it wants the exact base name.
    const bool keyed = std::any_of(implied_table.begin(), implied_table.end(),
                                   [&](const Implied& row) { return piece.ends_with(row.key); });
    if (piece.find('.') != std::string_view::npos || keyed) names.emplace_back(piece);
  }
  return names;
}

std::vector<std::string> implied_by(const std::vector<std::string>& names) {
  // The views point into the strings of names, which must stay unchanged while this list is in
  // use.
  std::vector<std::pair<std::string_view, std::string>> reduced;  // (name, lowered)
  reduced.reserve(names.size());
  for (const std::string& name : names) {
    std::string_view base = name;
    // Only the part after the last slash is matched. A name that ends in a slash leaves an empty
    // base, which matches no row.
    if (const auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
    reduced.emplace_back(base, platform::text::lower_for_ascii_search(base));
  }
  std::vector<std::string> result;
  // Looping over rows on the outside gives table order whatever the order of the names:
  // "src/app.ts" and "Cargo.toml" give rustc, npm, tsc.
  for (const Implied& row : implied_table) {
    const bool matched = std::any_of(reduced.begin(), reduced.end(), [&](const auto& entry) {
      return matches_key(entry.first, entry.second, row.key);
    });
    if (!matched) continue;
    for_each_program(row, [&](std::string_view program) {
      if (is_fixed(program) || std::find(result.begin(), result.end(), program) != result.end()) return;
      result.emplace_back(program);
    });
  }
  return result;
}

std::vector<std::string> implied(const fs::path& workdir, std::string_view text) {
  std::vector<std::string> names = named_files(text);
  // The workspace itself is level 1. With a depth of 3, the entries of a/b are still listed, but a
  // folder c inside it is not entered.
  std::vector<std::pair<fs::path, std::size_t>> pending = {{workdir, 1}};
  std::size_t examined = 0;
  while (!pending.empty() && examined < walk_max) {
    // The entry is moved out before pop_back destroys it. Holding it by value also matters later,
    // since adding subfolders can reallocate the vector. Taking from the back makes the walk go
    // deep first, which decides what is seen when the limit cuts it short.
    auto [dir, level] = std::move(pending.back());
    pending.pop_back();
    for (auto& [name, folder] : folder_entries(dir)) {
      if (examined >= walk_max) break;
      if (folder) {
        // Hidden folders are not entered, but hidden files still add their names.
        const bool skipped = name.starts_with('.') ||
                             std::find(walk_skip.begin(), walk_skip.end(), name) != walk_skip.end();
        if (level < walk_depth && !skipped) pending.emplace_back(dir / name, level + 1);
      } else {
        names.push_back(platform::text::utf8_lossy(name));
      }
      // Files and folders both count, including folders that are skipped, so the limit bounds the
      // entries looked at and not the names collected. Names from the text are not counted.
      ++examined;
    }
  }
  return implied_by(names);
}

std::vector<std::string> programs(const std::vector<std::string>& implied) {
  std::vector<std::string> list(fixed.begin(), fixed.end());
  for (const std::string& program : implied) {
    // Unknown names are dropped without a message, and a repeat is added once. Given rustc, git
    // and an unknown name, the result is the nine fixed programs followed by rustc.
    if (known(program) && std::find(list.begin(), list.end(), program) == list.end()) list.push_back(program);
  }
  return list;
}

std::vector<Presence> presence(const std::vector<ops::Capture>& captures) {
  std::vector<Presence> found;
  for (const ops::Capture& capture : captures) {
    if (capture.refused) continue;
    const auto* probe = capture.operation.get_if<ops::op::Presence>();
    if (probe == nullptr) continue;
    Presence one{probe->program, false, std::nullopt};
    // A capture with an argv counts as present whatever its exit, so a program that answers its
    // version request with an error is still listed.
    if (capture.argv) {
      one.present = true;
    } else {
      // Without an argv, presence needs both exit 0 and an output that differs from the absent
      // text. The comparison is exact, so even an added line break would make the program count as
      // present.
      one.present = capture.exit == 0 && capture.output != absent_output(probe->program);
    }
    // The version is read only for a present program and stays unset when the output has no dotted
    // number.
    if (one.present) one.version = version(capture.output);
    found.push_back(std::move(one));
  }
  return found;
}

// With the default wording, python at 3.12.1 and a missing docker give "Available: python 3.12.1.
// Absent: docker." A present program without a version is listed by its bare name, bypassing the
// versioned template.
std::string line(const std::vector<Presence>& presences, const Params& params) {
  std::vector<std::string> available;
  std::vector<std::string> absent;
  for (const Presence& one : presences) {
    if (!one.present) {
      absent.push_back(one.program);
    } else if (one.version) {
      available.push_back(platform::text::replace_all(
          platform::text::replace_all(params.versioned, "{program}", one.program), "{version}", *one.version));
    } else {
      available.push_back(one.program);
    }
  }
  auto joined = [&](const std::vector<std::string>& list) {
    // An empty list still fills its place in the sentence, by default as "Absent: none."
    if (list.empty()) return params.none;
    std::string text;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) text += params.separator;
      text += list[i];
    }
    return text;
  };
  // The second replacement also scans the text put in by the first, so an "{absent}" inside the
  // versioned template would be filled in as well.
  return platform::text::replace_all(platform::text::replace_all(params.line, "{available}", joined(available)),
                                     "{absent}", joined(absent));
}

Json fixed_json() {
  Json list = Json::array();
  for (const std::string_view program : fixed) list.push_back(program);
  return list;
}

Json implied_json() {
  Json rows = Json::array();
  for (const Implied& row : implied_table) {
    Json programs = Json::array();
    for_each_program(row, [&](std::string_view program) { programs.push_back(program); });
    rows.push_back(Json::array({row.key, std::move(programs)}));
  }
  return rows;
}

// Puts the wording, both tables and the walk limits into the record's parameters, so a change to
// any of them shows there. The JSON type keeps insertion order, so moving these assignments
// changes the order of the members.
record::Implementation implementation(const Params& params) {
  Json version_rows = Json::array();
  for (const VersionArgs& row : version_table)
    version_rows.push_back(Json::array({row.program, Json::array({row.argument})}));
  Json skip = Json::array();
  for (const std::string_view name : walk_skip) skip.push_back(name);
  Json walk = Json::object();
  walk["depth"] = walk_depth;
  walk["max"] = walk_max;
  walk["skip"] = std::move(skip);
  Json parameters = Json::object();
  parameters["template"] = params.to_json();
  parameters["fixed"] = fixed_json();
  parameters["implied"] = implied_json();
  parameters["version_args"] = std::move(version_rows);
  parameters["version_sec"] = 5;
  parameters["walk"] = std::move(walk);
  return record::Implementation::make("evidence.environment", "presence probes v1", parameters);
}

}  // namespace quorb_delegate::environment
