/*
 * Runs guest modules over a bounded in-memory copy of a workspace and turns their JSON answers
 * into evidence text. `run` loads the steps through the caller's loop, builds one grant of files
 * per distinct read scope, picks each step's input and hands the step to `invoke` with the time
 * that is left. The grant is filled in rank order from a sorted walk, so the same tree and terms
 * lead to the same choice of files. Steps run one after another on one shared budget, and a step
 * that cannot run ends as a skipped or refused entry instead of stopping the others.
 */
#include "quorb_delegate/guests.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/files.h"
#include "platform/text.h"

namespace quorb_delegate::guests {
namespace {

using Json = nlohmann::ordered_json;

// Matched exactly and at any depth, but only against folders; the walk's root is exempt.
constexpr const char* kSkipDirs[] = {".git", "node_modules", "__pycache__", "target",       ".venv",
                                     "venv", ".tox",         ".mypy_cache", ".pytest_cache"};
// Lower case and without the dot, as `rank` looks them up. A file with another extension can still
// be granted; it is only marked `foreign` in its rank.
constexpr const char* kSources[] = {"rs", "py",  "js", "mjs", "ts",  "tsx", "jsx", "go",  "java",  "kt",
                                    "c",  "h",   "cc", "cpp", "hpp", "cs",  "rb",  "php", "swift", "scala",
                                    "sh", "lua", "ex", "exs", "hs",  "ml",  "zig", "toml"};
// Limits the patterns `choose` passes to the search step; ranking uses all prepared terms.
constexpr std::size_t kMaxTerms = 8;
constexpr std::size_t kMaxReports = 20;

// The pointer leads into `object` and is good only while that lives unchanged. Anything but an
// object gives null, so lookups can be chained without checking the type first.
const Json* guests_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The library keeps signed and unsigned integers as separate kinds, so both are tried. A negative
// number, a fraction such as 3.0 or a string gives none.
std::optional<std::uint64_t> guests_non_negative(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// ---- rendering helpers ----

// A member as JSON text: digits, a quoted string, "null" when missing.
std::string guests_as_json(const Json& object, std::string_view key) {
  const Json* v = guests_member(object, key);
  // The replace handler matters: by default `dump` throws on ill-formed UTF-8, and these values
  // come from a guest.
  return v == nullptr ? "null" : v->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A member as text: a string's characters, the empty text otherwise.
std::string guests_as_text(const Json& object, std::string_view key) {
  const Json* v = guests_member(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Gives a reference in both cases so that callers can loop without a copy. The static empty array
// stands in for a missing or mistyped member.
const Json& guests_list(const Json& object, std::string_view key) {
  static const Json empty = Json::array();
  const Json* v = guests_member(object, key);
  return v != nullptr && v->is_array() ? *v : empty;
}

// The gate `render` uses: a missing, mistyped, negative or zero count is false.
bool guests_positive(const Json& object, std::string_view key) {
  const Json* v = guests_member(object, key);
  if (v == nullptr) return false;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>() > 0;
  return v->is_number_integer() && v->get<std::int64_t>() > 0;
}

template <class Each>
std::string guests_joined(const Json& list, std::size_t limit, Each each) {
  std::string out;
  std::size_t n = 0;
  for (const Json& item : list) {
    // Items past the limit are dropped without a mark in the text; callers pass SIZE_MAX for no
    // limit.
    if (n == limit) break;
    if (n > 0) out += ", ";
    out += each(item);
    ++n;
  }
  return out;
}

std::string guests_grant_note(const Grant& grant) {
  if (grant.left_out == 0 && grant.cut == 0) return "";
  // The size in this text is a literal and does not follow `file_bytes` if that changes.
  return " (the grant left out " + std::to_string(grant.left_out) + " files and cut " + std::to_string(grant.cut) +
         " to 64 KiB)";
}

// Built to survive an answer of the wrong shape: a missing count prints as "null" and a missing
// list as nothing. The languages, top level and largest files lines appear even when empty, while
// directories and manifests are left out.
std::string guests_render_map(const Json& v, const Grant& grant) {
  std::string out;
  const Json* complete = guests_member(v, "complete");
  // Only a real `true` drops the warning, so an answer without `complete` is reported as
  // incomplete.
  out += guests_as_json(v, "files") + " files, " + guests_as_json(v, "bytes") + " bytes" +
         (complete != nullptr && complete->is_boolean() && complete->get<bool>() ? "" : ", listing incomplete") +
         guests_grant_note(grant) + "\n";
  out += "languages: " +
         guests_joined(guests_list(v, "languages"), SIZE_MAX,
                       [](const Json& l) {
                         return guests_as_text(l, "language") + " " + guests_as_json(l, "files") + " files (" +
                                guests_as_json(l, "bytes") + " bytes)";
                       }) +
         "\n";
  out += "top level: " +
         guests_joined(guests_list(v, "top"), SIZE_MAX,
                       [](const Json& t) {
                         const Json* kind = guests_member(t, "kind");
                         if (kind != nullptr && kind->is_string() && kind->get<std::string>() == "dir")
                           return guests_as_text(t, "path") + "/ (" + guests_as_json(t, "files") + " files)";
                         return guests_as_text(t, "path");
                       }) +
         "\n";
  if (!guests_list(v, "dirs").empty()) {
    out += "largest directories: " +
           guests_joined(guests_list(v, "dirs"), 15,
                         [](const Json& d) {
                           return guests_as_text(d, "path") + "/ (" + guests_as_json(d, "files") + " files)";
                         }) +
           "\n";
  }
  if (!guests_list(v, "manifests").empty()) {
    out += "build manifests: " +
           guests_joined(guests_list(v, "manifests"), SIZE_MAX,
                         [](const Json& m) { return m.is_string() ? m.get<std::string>() : std::string(); }) +
           "\n";
  }
  // Static, so that `t` can refer to it without copying the guest's object.
  static const Json no_tests = Json::object();
  const Json* tests = guests_member(v, "tests");
  const Json& t = tests != nullptr ? *tests : no_tests;
  out += "test files: " + guests_as_json(t, "files");
  if (!guests_list(t, "dirs").empty()) {
    out += " in " + guests_joined(guests_list(t, "dirs"), SIZE_MAX, [](const Json& d) {
             return guests_as_text(d, "path") + " (" + guests_as_json(d, "files") + ")";
           });
  }
  out += "\n";
  out += "largest files: " +
         guests_joined(
             guests_list(v, "largest"), 5,
             [](const Json& f) { return guests_as_text(f, "path") + " (" + guests_as_json(f, "bytes") + " bytes)"; }) +
         "\n";
  return out;
}

// Here a missing `truncated` adds no warning, the reverse of how the map treats `complete`.
std::string guests_render_search(const Json& v, const Grant& grant) {
  const Json* truncated = guests_member(v, "truncated");
  std::string out =
      guests_as_json(v, "files_matched") + " files matched, " + guests_as_json(v, "matches_total") + " lines" +
      (truncated != nullptr && truncated->is_boolean() && truncated->get<bool>() ? "; some left out" : "") +
      guests_grant_note(grant) + "\n";
  for (const Json& f : guests_list(v, "files")) {
    out += guests_as_text(f, "path") + " (" + guests_as_json(f, "patterns") + " terms, " +
           guests_as_json(f, "matches") + " lines)\n";
    std::size_t shown = 0;
    for (const Json& line : guests_list(f, "lines")) {
      // The count is compared before it grows, so five lines are printed and the sixth ends the
      // loop.
      if (shown++ == 5) break;
      out += "  " + guests_as_json(line, "line") + ": " + guests_as_text(line, "text") + "\n";
    }
  }
  return out;
}

std::string guests_render_report(const Json& v) {
  std::string out;
  for (const Json& r : guests_list(v, "reports")) {
    std::string counts;
    for (const char* name : {"tests", "passed", "failed", "errors", "skipped"}) {
      // A count the guest did not give is left out, while a given zero is printed: tests 12,
      // failed 0 becomes "12 tests, 0 failed".
      const std::optional<std::uint64_t> n = guests_non_negative(guests_member(r, name));
      if (!n) continue;
      if (!counts.empty()) counts += ", ";
      counts += std::to_string(*n) + " " + name;
    }
    out += guests_as_text(r, "path") + " (" + guests_as_text(r, "format") + "): " + counts + "\n";
    for (const Json& f : guests_list(r, "failures")) {
      const Json* kind = guests_member(f, "kind");
      // Any other kind, or none, is shown as FAILED.
      const bool error = kind != nullptr && kind->is_string() && kind->get<std::string>() == "error";
      std::string place;
      const Json* file = guests_member(f, "file");
      if (file != nullptr && file->is_string()) {
        const std::optional<std::uint64_t> line = guests_non_negative(guests_member(f, "line"));
        place = line ? " at " + file->get<std::string>() + ":" + std::to_string(*line)
                     : " in " + file->get<std::string>();
      }
      const Json* message = guests_member(f, "message");
      out += std::string("  ") + (error ? "ERROR" : "FAILED") + " " + guests_as_text(f, "test") + place +
             (message != nullptr && message->is_string() ? ": " + message->get<std::string>() : "") + "\n";
    }
  }
  return out;
}

// ---- the grant ----

bool guests_skipped_dir(const std::string& name) {
  return std::any_of(std::begin(kSkipDirs), std::end(kSkipDirs), [&](const char* d) { return name == d; });
}

bool guests_source_extension(std::string_view ext) {
  return std::any_of(std::begin(kSources), std::end(kSources), [&](const char* e) { return ext == e; });
}

// The relative path of `path` under `root` joined with "/", or none when a segment
// is not valid UTF-8 or the path is not under the root.
std::optional<std::string> guests_relative(const std::filesystem::path& root, const std::filesystem::path& path) {
  // Compared component by component, because a plain text prefix would take "/a/bc" to lie under
  // "/a/b".
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return std::nullopt;
  }
  std::string out;
  for (; p != path.end(); ++p) {
    const std::string segment = p->native();
    if (segment.empty()) continue;
    if (!platform::text::is_utf8(segment)) return std::nullopt;
    if (!out.empty()) out.push_back('/');
    out += segment;
  }
  // The path was the root itself, which has no relative name.
  if (out.empty()) return std::nullopt;
  return out;
}

std::uint64_t guests_elapsed_ms(const platform::clock::Clock& clock, platform::clock::Time start) {
  return platform::clock::whole_ms_since(clock, start);
}

}  // namespace

// ---- the program ----

std::vector<std::string> all_steps() { return {"repo_map", "code_search", "test_report"}; }

// Judges the text alone and never touches the file system. "." passes only as the whole path; "",
// "/src", "src/" and "src//lib" fail on an empty segment, and "src/../lib" fails on "..".
bool plain(std::string_view path) {
  if (path == ".") return true;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
  for (std::string_view rest = path;;) {
    const std::size_t slash = rest.find('/');
    // Without a slash the count is npos, which takes the whole rest as the last segment.
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

std::expected<std::vector<Step>, std::string> program() { return program_from(program_text()); }

// Joins two halves of the document by step name: the definition gives the order and the pinned
// digest, the binding gives the module, read scope and bounds. The first bad step fails the whole
// load, so callers never get a partial list.
std::expected<std::vector<Step>, std::string> program_from(std::string_view text) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  const Json* definition = guests_member(doc, "definition");
  const Json* steps = definition != nullptr ? guests_member(*definition, "steps") : nullptr;
  if (steps == nullptr || !steps->is_array()) return std::unexpected(std::string("the program has no steps"));
  const Json* binding = guests_member(doc, "binding");
  const Json* bound = binding != nullptr ? guests_member(*binding, "steps") : nullptr;
  if (bound == nullptr || !bound->is_object()) return std::unexpected(std::string("the program has no host binding"));

  std::vector<Step> out;
  for (const Json& s : *steps) {
    const Json* name_v = guests_member(s, "name");
    if (name_v == nullptr || !name_v->is_string()) return std::unexpected(std::string("a step has no name"));
    const std::string name = name_v->get<std::string>();
    const Json* kind = guests_member(s, "kind");
    if (kind == nullptr || !kind->is_string() || kind->get<std::string>() != "module")
      return std::unexpected("step " + name + " isn't a module step");
    const Json* host = guests_member(*bound, name);
    if (host == nullptr) return std::unexpected("step " + name + " has no host binding");
    static const Json nothing = Json::object();
    const Json* module_v = guests_member(*host, "module");
    const Json& module = module_v != nullptr ? *module_v : nothing;
    const Json* profile = guests_member(module, "profile");
    if (profile == nullptr || !profile->is_string() || profile->get<std::string>() != "snapshot-read")
      return std::unexpected("step " + name + " isn't a snapshot-read guest");
    const Json* encoded = guests_member(module, "bytes_base64");
    std::optional<std::string> bytes;
    // Missing, mistyped and undecodable bytes all leave `bytes` empty and share the refusal below.
    if (encoded != nullptr && encoded->is_string()) {
      auto decoded = plugin::snapshot::decode_base64(encoded->get<std::string>());
      if (decoded) bytes = std::move(*decoded);
    }
    if (!bytes) return std::unexpected("step " + name + " carries no guest bytes");
    Step step;
    step.name = name;
    step.module.assign(bytes->begin(), bytes->end());
    // Computed from the decoded bytes, so that the pin is compared with what will run and not with
    // a claim in the document.
    step.digest = plugin::engine::digest(*bytes);
    const Json* target = guests_member(s, "target");
    const Json* artifact = target != nullptr ? guests_member(*target, "artifact") : nullptr;
    const Json* pinned = artifact != nullptr ? guests_member(*artifact, "digest") : nullptr;
    const std::optional<std::uint64_t> size =
        artifact != nullptr ? guests_non_negative(guests_member(*artifact, "size")) : std::nullopt;
    // `size` is an optional, and an empty one is unequal to any number, so a target without a size
    // is refused as well.
    if (pinned == nullptr || !pinned->is_string() || pinned->get<std::string>() != step.digest || size != bytes->size())
      return std::unexpected("step " + name + "'s bytes are " + step.digest + ", not the digest its target pins");
    const Json* read = guests_member(module, "read");
    // A missing list is refused, but an empty one passes and leads to a grant without files.
    if (read == nullptr || !read->is_array()) return std::unexpected("step " + name + " names no read scope");
    for (const Json& r : *read) {
      // Scopes are later joined to the workspace root, so a ".." or a leading "/" has to be
      // stopped here.
      if (!r.is_string() || !plain(r.get<std::string>()))
        return std::unexpected("step " + name + "'s read scope names " +
                               r.dump(-1, ' ', false, Json::error_handler_t::replace));
      step.read.push_back(r.get<std::string>());
    }
    const Json* operation = guests_member(module, "operation");
    step.operation = operation != nullptr && operation->is_string() ? operation->get<std::string>() : "";
    const Json* input = guests_member(module, "input");
    // JSON null marks an absent input; `choose` turns anything but an object into an empty object.
    step.input = input != nullptr ? *input : Json(nullptr);
    const Json* bounds_v = guests_member(*host, "bounds");
    const Json& bounds = bounds_v != nullptr ? *bounds_v : nothing;
    // The pointers lead into the local `step`, which is why they are written through before it is
    // moved into the list.
    const std::pair<const char*, std::uint64_t*> fields[] = {{"fuel", &step.fuel},
                                                             {"memory_bytes", &step.memory_bytes},
                                                             {"output_bytes", &step.output_bytes},
                                                             {"read_bytes", &step.read_bytes},
                                                             {"module_bytes", &step.module_bytes}};
    // Paired with `fields` by index: a bound added or moved in one array must be added or moved in
    // the other.
    const std::uint64_t ceilings[] = {fuel_ceiling, memory_ceiling, output_ceiling, read_ceiling, module_ceiling};
    for (std::size_t i = 0; i < 5; ++i) {
      const std::optional<std::uint64_t> v = guests_non_negative(guests_member(bounds, fields[i].first));
      // A binding can lower a ceiling but not raise it. With a ceiling of 100, 100 passes while
      // 101 and 0 are refused; an absent, negative or non-integer bound falls back to the ceiling
      // itself.
      if (v && (*v == 0 || *v > ceilings[i]))
        return std::unexpected("step " + name + "'s " + fields[i].first + " " + std::to_string(*v) +
                               " is wider than this host's ceiling of " + std::to_string(ceilings[i]));
      *fields[i].second = v.value_or(ceilings[i]);
    }
    out.push_back(std::move(step));
  }
  return out;
}

nlohmann::ordered_json to_json(const Policy& policy) {
  Json out = Json::object();
  out["steps"] = policy.steps;
  out["seconds"] = policy.seconds;
  return out;
}

// Gathers the policy, the guests' digests and the limits of the grant, so that a change to one of
// these, such as a new skipped folder, shows up in the parameters.
nlohmann::ordered_json implementation_parameters(const Policy& policy) {
  Json out = Json::object();
  out["policy"] = to_json(policy);
  Json steps = Json::array();
  // A program that does not load leaves `guests` an empty array, since this function has no way to
  // return an error.
  if (auto loaded = program()) {
    // A braced list of pairs that each start with a string becomes a JSON object, not an array of
    // arrays.
    for (const Step& s : *loaded) steps.push_back(Json{{"step", s.name}, {"digest", s.digest}});
  }
  out["guests"] = std::move(steps);
  Json constants = Json::object();
  constants["skip_dirs"] = Json(std::vector<std::string>(std::begin(kSkipDirs), std::end(kSkipDirs)));
  constants["walk"] = walk_limit;
  constants["files"] = file_limit;
  constants["file_bytes"] = file_bytes;
  constants["bytes"] = byte_budget;
  constants["sources"] = Json(std::vector<std::string>(std::begin(kSources), std::end(kSources)));
  constants["shallow_segments"] = shallow_segments;
  out["grant"] = std::move(constants);
  out["max_terms"] = kMaxTerms;
  return out;
}

record::Implementation implementation(const Policy& policy) {
  return record::Implementation::make("evidence.guests", "evidence-guests v1", implementation_parameters(policy));
}

// ---- the grant ----

void walk(const std::filesystem::path& root, const std::filesystem::path& path, Found& found) {
  // An explicit stack instead of recursion, so deep trees cannot exhaust the call stack.
  std::vector<std::filesystem::path> pending{path};
  while (!pending.empty()) {
    const std::filesystem::path at = std::move(pending.back());
    pending.pop_back();
    // Counts what `found` already holds. `grant` passes the same map for each scope, so later
    // scopes get only the room that earlier ones left.
    if (found.size() >= walk_limit) return;
    std::error_code ec;
    // Asks about the entry itself and not a link's target; links are then passed over, even when
    // the starting path is one.
    const std::filesystem::file_status status = std::filesystem::symlink_status(at, ec);
    if (ec) continue;
    const bool is_root = at == root;
    const std::string name = at.filename().native();
    if (std::filesystem::is_symlink(status)) continue;
    // Tested before the type, because in a linked worktree ".git" is a regular file, which the
    // folder list would not catch.
    if (!is_root && name == ".git") continue;
    if (std::filesystem::is_regular_file(status)) {
      const std::optional<std::string> relative = guests_relative(root, at);
      if (!relative) continue;
      const std::uint64_t size = std::filesystem::file_size(at, ec);
      if (ec) continue;
      // Scopes may overlap, as "." and "src" do; a path seen again keeps its first entry.
      found.try_emplace(*relative, at, size);
    } else if (std::filesystem::is_directory(status)) {
      // The exemption lets a workspace that is itself called "target" be walked. A scope that
      // names such a folder below the root is not exempt.
      if (!is_root && guests_skipped_dir(name)) continue;
      std::vector<std::filesystem::path> children;
      std::filesystem::directory_iterator it(at, ec);
      if (ec) continue;
      for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        children.push_back(it->path());
      }
      std::sort(children.begin(), children.end());
      // Pushed in reverse so that the stack gives them back in order: a, b, c go on as c, b, a,
      // and a's whole subtree is done before b. This keeps the files that fit under `walk_limit`
      // independent of the order the system lists them in.
      for (auto child = children.rbegin(); child != children.rend(); ++child) pending.push_back(std::move(*child));
    }
  }
}

// Prepares terms for ranking only: lower-cased to suit the lower-cased path in `rank`, and without
// short ones such as "id", which would match too many paths. `choose` trims the original terms
// itself and keeps their case.
std::vector<std::string> prepared_terms(const std::vector<std::string>& terms) {
  std::vector<std::string> out;
  for (const std::string& term : terms) {
    std::string t = platform::text::ascii_lower(platform::text::trim_white_space(term));
    if (platform::text::char_count(t) > 2) out.push_back(std::move(t));
  }
  return out;
}

// Sets three flags and leaves their weight to the comparison of `Rank`.
Rank rank(std::string_view path, const std::vector<std::string>& prepared) {
  const std::string lower = platform::text::ascii_lower(path);
  Rank r;
  // Segments are slashes plus one: "a/b/c.rs" has two slashes, so three segments are compared with
  // the limit.
  r.deep = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1 > shallow_segments;
  // Without prepared terms this is true for every path, so the flag then favours none.
  r.unmatched = std::none_of(prepared.begin(), prepared.end(),
                             [&](const std::string& term) { return lower.find(term) != std::string::npos; });
  const std::size_t dot = lower.rfind('.');
  // The last dot is sought in the whole path, so "v1.2/notes" yields "2/notes". No listed
  // extension holds a slash, so a dot in a folder's name cannot make a file count as source.
  r.foreign = dot == std::string::npos || !guests_source_extension(std::string_view(lower).substr(dot + 1));
  return r;
}

// Works in three passes: collect the files of all scopes, order them by rank, then read them in
// that order until the limits are met. Only the last pass opens files.
Grant grant(const std::filesystem::path& root, const std::vector<std::string>& read,
            const std::vector<std::string>& terms) {
  Found found;
  for (const std::string& scope : read) walk(root, scope == "." ? root : root / scope, found);
  const std::vector<std::string> prepared = prepared_terms(terms);
  // Holds pointers into `found`, so that map must stay alive and unchanged while the candidates
  // are in use.
  struct Candidate {
    Rank rank;
    const std::string* path;
    const std::filesystem::path* absolute;
    std::uint64_t size;
  };
  std::vector<Candidate> ranked;
  ranked.reserve(found.size());
  for (const auto& [relative, where] : found)
    ranked.push_back({rank(relative, prepared), &relative, &where.first, where.second});
  std::stable_sort(ranked.begin(), ranked.end(), [](const Candidate& a, const Candidate& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    // Paths are unique keys of `found`, so this tie-break leaves no two candidates equal.
    return *a.path < *b.path;
  });

  Grant out;
  std::vector<std::string> listing;
  std::uint64_t total = 0;
  for (const Candidate& c : ranked) {
    // A file costs at most `file_bytes`, since reading stops there.
    const std::uint64_t want = std::min(c.size, file_bytes);
    // Goes on instead of stopping, so that a smaller file further down can still fit: with 10
    // bytes left, a file of 20 is left out and a following one of 5 is taken.
    if (out.files.size() >= file_limit || total + want > byte_budget) {
      ++out.left_out;
      continue;
    }
    // Opened without following a link or blocking, and only while still a regular
    // file: an entry swapped for a link or a FIFO since the walk is left out.
    auto bytes = platform::files::read_file(*c.absolute, file_bytes, platform::files::Links::refuse,
                                            platform::files::Wipe::never, platform::files::Beyond::cut);
    if (!bytes) continue;
    // `c.size` is the size the walk saw, so a file that has changed its size since then is counted
    // here too.
    if (bytes->size() != c.size) ++out.cut;
    // The prefix has to agree with the "workspace" directory entry below and with the lookup in
    // `reports`.
    const std::string name = "workspace/" + *c.path;
    // The size, completeness and digest are all taken before the bytes are moved into the
    // snapshot, after which they are gone.
    const std::uint64_t taken = bytes->size();
    const bool complete = taken == c.size;
    std::string version = plugin::engine::digest(*bytes);
    if (out.snapshot.insert(name, plugin::snapshot::File{std::move(*bytes), std::move(version), complete})) {
      // Listed only once the insert succeeded, so the directory names no file that the snapshot
      // lacks.
      listing.push_back(name);
      out.files.emplace_back(*c.path, taken);
    }
    // Charges what was really read, which may differ from `want` if the file changed after the
    // walk.
    total += taken;
  }
  (void)out.snapshot.insert("workspace", plugin::snapshot::Directory{std::move(listing)});
  // Gives the guest its handle "root" on the directory entry just inserted.
  out.snapshot.handles = {{"workspace", "root"}};
  return out;
}

// Searches only granted files, in grant order, and reads their bytes from the snapshot, not from
// disk. What the grant left out or cut off therefore cannot be found here.
std::vector<std::string> reports(const Grant& grant) {
  std::vector<std::string> out;
  for (const auto& [path, size] : grant.files) {
    if (out.size() == kMaxReports) break;
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string_view ext = std::string_view(path).substr(dot + 1);
    // Case counts here: "out.xml" is looked into and "out.XML" is not.
    if (ext != "xml" && ext != "txt" && ext != "log" && ext != "out") continue;
    // `get_if` gives null both for a null pointer and for an entry of another kind, so one test
    // below covers both.
    const auto* file = std::get_if<plugin::snapshot::File>(grant.snapshot.get("workspace/" + path));
    if (file == nullptr) continue;
    const std::string text = platform::text::utf8_lossy(file->bytes);
    for (const char* marker : {"<testsuite", "<testcase", "test result:", "short test summary info", "= FAILURES ="}) {
      if (text.find(marker) != std::string::npos) {
        out.push_back(path);
        // Leaves only the marker loop, so a file with several markers is added once.
        break;
      }
    }
  }
  return out;
}

// ---- inputs, labels and evidence ----

std::expected<nlohmann::ordered_json, std::string> choose(const Step& step, const std::vector<std::string>& terms,
                                                          const Grant& grant) {
  // Starts from the input bound in the program; the branches below overwrite only their own
  // member, and repo_map uses it as it is.
  Json input = step.input->is_object() ? *step.input : Json::object();
  if (step.name == "code_search") {
    Json patterns = Json::array();
    for (const std::string& term : terms) {
      const std::string_view t = platform::text::trim_white_space(term);
      const std::size_t chars = platform::text::char_count(t);
      // Terms outside 3 to 200 characters are passed over, not shortened.
      if (chars < 3 || chars > 200) continue;
      patterns.push_back(std::string(t));
      // Counts accepted patterns only: of ten terms with three too short, seven are still passed
      // on.
      if (patterns.size() == kMaxTerms) break;
    }
    // An error here is no failure of the guest: `run` records the step as skipped with this text.
    if (patterns.empty()) return std::unexpected(std::string("the issue names no search terms"));
    input["patterns"] = std::move(patterns);
  } else if (step.name == "test_report") {
    const std::vector<std::string> found = reports(grant);
    if (found.empty()) return std::unexpected(std::string("the workspace holds no test report"));
    input["paths"] = found;
  }
  return input;
}

// Builds the label a probe is filed under. Any step other than the two named here is labelled as
// the repository map.
std::string command(std::string_view step, const nlohmann::ordered_json& input) {
  if (step == "code_search") {
    std::string out = "guest code-search: ";
    bool first = true;
    for (const Json& p : guests_list(input, "patterns")) {
      if (!p.is_string()) continue;
      if (!first) out += ", ";
      out += p.get<std::string>();
      // Cleared only after a pattern was written, so a non-string at the front leaves no stray
      // comma.
      first = false;
    }
    return out;
  }
  if (step == "test_report") return "guest test-report";
  return "guest repo-map";
}

// None means there is nothing worth showing, and the run then stays "ok" without a probe. A test
// report whose failure count is zero is such a case, however many tests passed.
std::optional<std::string> render(std::string_view step, const nlohmann::ordered_json& value, const Grant& grant) {
  if (step == "repo_map") {
    if (!guests_positive(value, "files")) return std::nullopt;
    return guests_render_map(value, grant);
  }
  if (step == "code_search") {
    if (!guests_positive(value, "files_matched")) return std::nullopt;
    return guests_render_search(value, grant);
  }
  if (step == "test_report") {
    if (!guests_positive(value, "failures_total")) return std::nullopt;
    return guests_render_report(value);
  }
  return std::nullopt;
}

// ---- the step loop ----

namespace {

Run guests_run_with(std::string step, std::string status, std::string reason) {
  Run r;
  r.step = std::move(step);
  r.status = std::move(status);
  r.reason = std::move(reason);
  return r;
}

}  // namespace

// Used for a step that was not invoked: missing from the program, without a usable input, or out
// of time before it began.
Run Run::skipped(std::string step, std::string reason) {
  return guests_run_with(std::move(step), "skipped", std::move(reason));
}

// Used when the program did not load, or when the guest's worker failed to start, failed, or ran
// past its time.
Run Run::refused(std::string step, std::string reason) {
  return guests_run_with(std::move(step), "refused", std::move(reason));
}

plugin::engine::GuestRequest request_for(const Step& step, const nlohmann::ordered_json& input,
                                         const plugin::snapshot::Snapshot& snapshot,
                                         std::shared_ptr<std::atomic<bool>> cancel) {
  plugin::engine::GuestRequest request;
  request.module = step.module;
  request.invocation = "evidence-guests/" + step.name;
  request.operation = step.operation;
  request.fuel = step.fuel;
  request.memory_bytes = step.memory_bytes;
  request.output_bytes = step.output_bytes;
  request.read_bytes = step.read_bytes;
  request.module_bytes = step.module_bytes;
  request.input = input;
  // A plain pointer into the caller's snapshot, which must outlive the request; `invoke` ensures
  // this by holding the grant.
  request.snapshot = &snapshot.entries;
  request.handles = snapshot.handles;
  // The same flag `invoke` keeps, so that setting it there is visible through the request while
  // the call runs.
  request.cancel = std::move(cancel);
  request.host_calls = true;
  request.strict = true;
  return request;
}

// Absent members are left out and not written as null, so a refused run has no "value".
nlohmann::ordered_json to_json(const Run& run) {
  Json out = Json::object();
  out["step"] = run.step;
  out["status"] = run.status;
  if (run.reason) out["reason"] = *run.reason;
  out["elapsed_ms"] = run.elapsed_ms;
  if (run.input) out["input"] = **run.input;
  if (run.value) out["value"] = **run.value;
  if (run.probe) out["probe"] = component::evidence::to_json(*run.probe);
  return out;
}

// Runs the call on a worker thread while this one waits for its end or the deadline. Once started,
// the worker is joined before the outcome is read, so the outcome needs no lock of its own.
Run invoke(const Step& step, const nlohmann::ordered_json& input, std::shared_ptr<const Grant> grant,
           std::chrono::milliseconds timeout, const Loop& loop) {
  const platform::clock::Clock& clock = *loop.clock;
  const platform::clock::Time start = clock.now();
  // The wait's end is fixed before the worker starts, so that time the worker takes
  // before the wait begins counts against it.
  const bool bounded = timeout.count() >= 0 && timeout <= std::chrono::duration_cast<std::chrono::milliseconds>(
                                                              platform::clock::Time::max() - start);
  // Adding a huge time-out to `start` would overflow the clock's range, so such a value, like a
  // negative one, waits without a deadline.
  const platform::clock::Time deadline = bounded ? start + timeout : platform::clock::Time::max();
  // Holds one of three endings: a value, a host error inside `result`, or an empty `result` with
  // the text of an exception in `failure`.
  struct Outcome {
    std::optional<std::expected<plugin::engine::GuestValue, plugin::engine::HostError>> result;
    std::string failure;
  };
  auto outcome = std::make_shared<Outcome>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Serves as a wake-up signal: the worker requests the stop when it is done, which ends the sleep
  // below early. Copies share one state, so the lambda can hold its own.
  std::stop_source finished;

  // Declared before the worker, which uses it by reference: locals are destroyed in reverse order,
  // so the thread is joined before the request goes away.
  const plugin::engine::GuestRequest request = request_for(step, input, grant->snapshot, cancel);

  std::jthread worker;
  try {
    worker = std::jthread([&request, &loop, outcome, finished]() mutable {
      // An exception that escapes a thread's function ends the process, so both kinds are caught
      // and kept as text.
      try {
        outcome->result = loop.call(request);
      } catch (const std::exception& e) {
        outcome->failure = e.what();
      } catch (...) {
        outcome->failure = "the guest worker failed";
      }
      finished.request_stop();
    });
  } catch (const std::system_error& e) {
    Run r = Run::refused(step.name, std::string("the guest worker failed to start: ") + e.what());
    r.input = input;
    return r;
  }
  // The second test settles a close race: a worker that finished just as the sleep ended counts as
  // done, not as timed out.
  const bool timed_out = clock.sleep_until(deadline, finished.get_token()) && !finished.stop_requested();
  if (timed_out) cancel->store(true);
  // The worker still uses `request`, so returning earlier is not possible. After a time-out this
  // waits until the call comes back, which can take the total past the deadline.
  worker.join();

  const std::uint64_t elapsed = guests_elapsed_ms(clock, start);
  // Looked at before the outcome, so an answer that arrives after the deadline is dropped.
  if (timed_out) {
    Run r = Run::refused(step.name, "the guests' time ran out");
    r.elapsed_ms = elapsed;
    r.input = input;
    return r;
  }
  // The outer optional must be tested before the expected inside it is reached.
  if (!outcome->result) {
    Run r = Run::refused(step.name, outcome->failure);
    r.elapsed_ms = elapsed;
    r.input = input;
    return r;
  }
  if (!*outcome->result) {
    Run r = Run::refused(step.name, outcome->result->error().display());
    r.elapsed_ms = elapsed;
    r.input = input;
    return r;
  }
  const nlohmann::ordered_json& value = *(*outcome->result)->value;
  Run r;
  r.step = step.name;
  r.status = "ok";
  r.elapsed_ms = elapsed;
  r.input = input;
  r.value = value;
  // The grant goes along so that the text can tell how many files were left out or cut.
  if (std::optional<std::string> text = render(step.name, value, *grant))
    r.probe = component::evidence::Probe::of(command(step.name, input), *text);
  return r;
}

std::vector<Run> run(const std::filesystem::path& workdir, const std::vector<std::string>& keywords,
                     const Policy& policy, std::chrono::milliseconds budget, const Loop& loop) {
  std::vector<Run> runs;
  auto loaded = loop.load();
  if (!loaded) {
    // One refused entry for each requested name, so that the caller sees the reason for all of
    // them.
    for (const std::string& name : policy.steps) runs.push_back(Run::refused(name, loaded.error()));
    return runs;
  }
  const platform::clock::Clock& clock = *loop.clock;
  const platform::clock::Time start = clock.now();
  std::map<std::vector<std::string>, std::shared_ptr<const Grant>> grants;
  // The order comes from `all_steps`, not from the policy. A name repeated in the policy runs
  // once, and one that `all_steps` lacks is passed over.
  for (const std::string& name : all_steps()) {
    if (std::find(policy.steps.begin(), policy.steps.end(), name) == policy.steps.end()) continue;
    const auto step = std::find_if(loaded->begin(), loaded->end(), [&](const Step& s) { return s.name == name; });
    if (step == loaded->end()) {
      runs.push_back(Run::skipped(name, "the program has no such step"));
      continue;
    }
    // A reference to the map's slot, so the grant stored below is there for later steps. The key
    // is the list as written: two steps with "a", "b" share a grant, while one with "b", "a" gets
    // its own.
    std::shared_ptr<const Grant>& shared = grants[step->read];
    if (!shared) shared = std::make_shared<const Grant>(grant(workdir, step->read, keywords));
    auto input = choose(*step, keywords, *shared);
    if (!input) {
      runs.push_back(Run::skipped(name, input.error()));
      continue;
    }
    // Measured after the grant and the input are ready, so their cost counts too: with a budget of
    // 10000 ms and 4000 spent, the guest gets 6000.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
    // Equality also skips, so `invoke` is given a time-out above zero and never a negative one,
    // which it would take as no deadline.
    if (spent >= budget) {
      runs.push_back(Run::skipped(name, "the guests' time ran out"));
      continue;
    }
    runs.push_back(invoke(*step, *input, shared, budget - spent, loop));
  }
  return runs;
}

}  // namespace quorb_delegate::guests
