/*
 * Picks the files of a work folder that matter to an issue and keeps the running state of judging
 * it. The constructor draws keywords and criteria from the issue; the survey then lists files
 * through git or a folder walk, counts keyword lines in each readable text, and ranks paths named
 * in the issue, changed files and hits into a bounded pool with short excerpts. Git calls made for
 * the judge share one latch, `changed`: once it is set, later calls return nothing and the survey
 * comes back empty. File lists must be sorted before candidates are looked up in them. The
 * remaining methods apply settings, put questions to the client, count the outcomes and write
 * records.
 */
#include "quorb_delegate/judge.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <utility>

#include "atif/document.h"
#include "quorb_delegate/say.h"

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "quorb_delegate/files.h"
#include "quorb_delegate/host_git.h"
#include "quorb_delegate/ops.h"
#include "supervise/job.h"

namespace quorb_delegate::judge {

namespace {

// Compared with words already in lower case, so entries must be lower case to have an effect.
constexpr std::string_view keyword_stop_words[] = {
    "this",  "that",  "with", "from", "have",  "should", "would",   "when",  "then",   "there",
    "their", "which", "into", "only", "also",  "about",  "what",    "does",  "each",   "make",
    "more",  "some",  "than", "they", "will",  "work",   "just",    "like",  "need",   "needs",
    "issue", "using", "used", "same", "other", "after",  "before",  "where", "these",  "those",
    "being", "been",  "were", "them", "such",  "while",  "because", "https", "github", "com"};

constexpr std::size_t keywords_kept = 12;
constexpr std::size_t keyword_min_bytes = 4;
constexpr std::size_t keyword_code_span_bytes = 61;  // code spans this long or longer are not searched

bool keyword_char(char32_t cp) {
  if (cp < 0x80)
    return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9') || cp == U'_';
  return platform::unicode::is_alphanumeric(cp);
}

// Hands `take` each piece of `text` between characters that are neither
// alphanumeric nor "_", in order, until `take` answers false; empty pieces never
// pass the keyword tests, so they are not handed over. ASCII bytes are tested as
// they are; other characters are decoded first.
template <class Take>
void keyword_each_word(std::string_view text, Take take) {
  // `start` is the first byte of the current word; each separator moves it past itself, by its
  // full encoded length.
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    std::size_t len = 1;
    bool inside = false;
    if (byte < 0x80) {
      inside = keyword_char(byte);
    } else {
      const auto [cp, decoded] = platform::text::decode(text.substr(at));
      len = decoded;
      inside = keyword_char(cp);
    }
    if (!inside) {
      if (at > start && !take(text.substr(start, at - start))) return;
      start = at + len;
    }
    at += len;
  }
  // A word that touches the end of the text has no separator after it and is handed over here.
  if (at > start) take(text.substr(start, at - start));
}

// Offers the word; false once the list is full, when no later word can enter.
bool offer_keyword(std::vector<std::string>& list, std::string_view word) {
  // The answer tells the caller whether to go on, not whether the word was taken: short, common
  // and repeated words return true, while the twelfth stored word returns false.
  if (list.size() >= keywords_kept) return false;
  std::string lower = platform::unicode::to_lower(word);
  // Length is counted in bytes after lower-casing, so two characters of two bytes each already
  // reach the minimum of four.
  if (lower.size() < keyword_min_bytes) return true;
  if (std::find(std::begin(keyword_stop_words), std::end(keyword_stop_words), lower) != std::end(keyword_stop_words))
    return true;
  if (std::find(list.begin(), list.end(), lower) != list.end()) return true;
  list.push_back(std::move(lower));
  return list.size() < keywords_kept;
}

// An underscore is enough; otherwise a capital after the first character and some lower-case
// letter are both needed. "parseUrl" passes, while "Parse" and "HTTP" do not.
bool identifier_like(std::string_view word) {
  if (word.find('_') != std::string_view::npos) return true;
  bool upper_after_first = false;
  bool lower = false;
  std::size_t at = 0;
  while (at < word.size()) {
    const auto [cp, len] = platform::text::decode(word.substr(at));
    if (at > 0 && platform::unicode::is_uppercase(cp)) upper_after_first = true;
    if (platform::unicode::is_lowercase(cp)) lower = true;
    at += len;
  }
  return upper_after_first && lower;
}

constexpr std::size_t walk_max_files = 5000;
constexpr std::size_t walk_max_depth = 7;  // folders at this depth are still read
constexpr std::uint64_t walk_max_bytes = 262'144;
constexpr std::size_t candidates_kept = 20;
constexpr std::string_view walk_never_entered[] = {"venv",        "dist",         "build",        "target",
                                                   "__pycache__", "node_modules", "site-packages"};
constexpr std::string_view marker_files[] = {"README",         "go.mod",          "setup.py",   "Makefile",
                                             "README.md",      "setup.cfg",       "Cargo.toml", "package.json",
                                             "pyproject.toml", "requirements.txt"};

// The lines of `text` that hold a keyword. The text is lower-cased once, as the
// keywords are (line breaks keep their place), and searched line by line.
std::uint64_t keyword_lines(std::string_view text, const std::vector<std::string>& words) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const std::string lower = ascii ? platform::text::ascii_lower(text) : platform::unicode::to_lower(text);
  std::uint64_t count = 0;
  platform::text::LineReader reader(lower);
  std::string_view line;
  while (reader.next(line)) {
    for (const std::string& word : words) {
      // Matches inside longer words count too, so "test" is found in "latest". The break makes a
      // line count once, however many keywords it holds.
      if (line.find(word) != std::string_view::npos) {
        ++count;
        break;
      }
    }
  }
  return count;
}

// Copies the lines into strings of their own, because callers pass the temporary result of a git
// call.
std::vector<std::string> git_lines(std::string_view output) {
  std::vector<std::string> lines;
  for (std::string_view line : platform::text::split_lines(output))
    if (!line.empty()) lines.emplace_back(line);
  return lines;
}

// The hit paths, most hits first, equal counts by path.
std::vector<std::string> ranked_hits(const SearchResult& found) {
  std::vector<std::pair<std::string, std::uint64_t>> hits(found.hits.begin(), found.hits.end());
  // Only counts are compared, so the sort must be stable for equal counts to keep the order of
  // `found.hits`.
  std::stable_sort(hits.begin(), hits.end(), [](const auto& l, const auto& r) { return l.second > r.second; });
  std::vector<std::string> out;
  out.reserve(hits.size());
  for (auto& [path, count] : hits) out.push_back(std::move(path));
  return out;
}

// The first position of a path stands, so the order in which sources are added is their priority.
void add_path_once(std::vector<std::string>& list, const std::string& path) {
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
}

}  // namespace

// Depth-first walk with a stack of its own, returning paths relative to `workdir`. Folders and
// entries that cannot be read are passed over, and the walk stops at 5000 files. Names are sorted
// within a folder, but the list as a whole is not in path order, so callers that need that must
// sort it.
std::vector<std::string> walk(const std::filesystem::path& workdir) {
  std::vector<std::string> out;
  std::vector<std::pair<std::filesystem::path, std::size_t>> stack{{workdir, 0}};
  while (!stack.empty()) {
    // Copied, not referenced: the pop below destroys the element, and later pushes may move the
    // stack's storage.
    const auto [folder, depth] = stack.back();
    stack.pop_back();
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) continue;
    std::vector<std::filesystem::path> names;
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
      if (error) break;
      names.push_back(it->path());
    }
    std::sort(names.begin(), names.end(),
              [](const auto& l, const auto& r) { return l.filename().native() < r.filename().native(); });
    for (const std::filesystem::path& entry : names) {
      const std::string name = platform::text::path_text(entry.filename());
      if (name.starts_with('.')) continue;
      // Does not follow links, so a symbolic link is neither a regular file nor a directory here
      // and is skipped; this also keeps link cycles out of the walk.
      const std::filesystem::file_status status = std::filesystem::symlink_status(entry, error);
      if (error) continue;
      if (std::filesystem::is_regular_file(status)) {
        const std::uintmax_t size = std::filesystem::file_size(entry, error);
        if (error || size > walk_max_bytes) continue;
        out.push_back(platform::text::path_text(entry.lexically_relative(workdir)));
        if (out.size() >= walk_max_files) return out;
      } else if (std::filesystem::is_directory(status)) {
        // `depth` belongs to the containing folder, with `workdir` at 0. A folder at depth 7 still
        // pushes its subfolders at depth 8, and theirs are not entered.
        if (depth <= walk_max_depth && std::find(std::begin(walk_never_entered), std::end(walk_never_entered), name) ==
                                           std::end(walk_never_entered))
          stack.emplace_back(entry, depth + 1);
      }
    }
  }
  return out;
}

// Resolves the base on each call; a loop over many files does that once and calls
// read_resolved_text directly.
std::optional<WorkspaceText> read_workspace_text(const std::filesystem::path& workdir, std::string_view path) {
  const auto base = platform::files::real_path(workdir);
  if (!base) return std::nullopt;
  return read_resolved_text(*base, path);
}

std::optional<WorkspaceText> read_resolved_text(const std::filesystem::path& base, std::string_view path) {
  const std::optional<std::filesystem::path> resolved = files::resolve_under(base, path);
  if (!resolved) return std::nullopt;
  // The four bytes beyond the bound show that the text goes on and let the cut below see whether a
  // character straddles the bound.
  auto head = platform::files::read_head(*resolved, workspace_read_bytes + 4, platform::files::Links::refuse);
  if (!head) return std::nullopt;
  WorkspaceText out;
  out.size = head->size;
  std::string_view bytes = head->bytes;
  if (bytes.size() > workspace_read_bytes) {
    // Cut at the last character boundary within the bound; the bytes past it
    // only tell whether a character was cut.
    bytes = platform::text::first_bytes(bytes, workspace_read_bytes);
    out.cut = true;
  }
  // A file whose reported size exceeds the bytes kept also counts as cut, even when the branch
  // above was not taken.
  out.cut = out.cut || head->size > bytes.size();
  out.bytes = std::string(bytes);
  return out;
}

std::string clip(std::string_view text, std::size_t max_chars) { return platform::text::excerpt(text, max_chars); }

// Keeps the last `max_chars` characters and puts an ellipsis in front, so a shortened result is
// one character longer than the limit: "abcdef" with 4 skips two characters and gives "…cdef".
std::string clip_tail(std::string_view text, std::size_t max_chars) {
  const std::size_t chars = platform::text::char_count(text);
  if (chars <= max_chars) return std::string(text);
  const std::size_t skip = platform::text::first_chars(text, chars - max_chars).size();
  return "\xE2\x80\xA6" + std::string(text.substr(skip));
}

// Fills one list in three passes, strongest source first: words in short code spans,
// identifier-like words of the whole task, then any title word. Repeats are refused by
// offer_keyword, so a later pass only adds new words.
std::vector<std::string> keywords(const state::Issue& issue) {
  const std::string task = issue.title + "\n" + issue.body;
  std::vector<std::string> list;
  const auto offer = [&list](std::string_view word) { return offer_keyword(list, word); };
  // Only the first 12 are kept: once the list is full, the rest of the text is not read.
  const std::vector<std::string_view> pieces = requirements::backtick_pieces(task);
  // Odd pieces are the ones between backticks.
  for (std::size_t index = 1; index < pieces.size() && list.size() < keywords_kept; index += 2)
    if (pieces[index].size() < keyword_code_span_bytes) keyword_each_word(pieces[index], offer);
  // Words that do not look like identifiers answer true, which passes them over without ending the
  // walk.
  if (list.size() < keywords_kept)
    keyword_each_word(task, [&](std::string_view word) { return !identifier_like(word) || offer(word); });
  if (list.size() < keywords_kept) keyword_each_word(issue.title, offer);
  return list;
}

std::expected<std::string, host_git::Failure> git(const std::filesystem::path& folder,
                                                  const std::vector<std::string>& args) {
  // These options keep a read from touching the repository: no optional locks, no index refresh by
  // diff and no automatic garbage collection. They are global options, so they must stand before
  // the subcommand in `args`.
  std::vector<std::string> quiet{"--no-optional-locks", "-c", "diff.autoRefreshIndex=false", "-c", "gc.auto=0"};
  quiet.insert(quiet.end(), args.begin(), args.end());
  // A result from host_git is returned as it is; without one, a git child process runs with the
  // same arguments.
  if (auto ran = host_git::run(folder, quiet)) return std::move(*ran);
  platform::process::Command command("git");
  command.args(quiet);
  command.current_dir(folder);
  ops::quiet_environment(command);
  supervise::job::Job job = supervise::job::Job::from_command(std::move(command));
  job.limits = supervise::Limits::within(std::chrono::seconds(60));
  // 64 << 20 is 67,108,864.
  job.limits.output = 64U << 20U;
  const supervise::Ended ended = job.run();
  if (ended.ending.kind() == supervise::Ending::Kind::Failed) {
    return std::unexpected(host_git::Failure{host_git::Failure::Kind::failed, ended.err.text});
  }
  return ended.out.text;
}

// Failures of other kinds also give an empty string, so a caller cannot tell them from empty
// output. Where the difference matters, it has to look at `changed` after the call.
std::string OrwickJudge::workdir_git(const std::vector<std::string>& args) {
  if (changed) return "";
  auto ran = git(workdir, args);
  if (ran) return std::move(*ran);
  if (ran.error().kind == host_git::Failure::Kind::changed) changed = std::move(ran.error().text);
  return "";
}

// A wish of 0 becomes 1, so a survey always has room for at least one file.
std::uint64_t clamp_survey_files(std::uint64_t wanted) {
  return std::clamp<std::uint64_t>(wanted, 1, max_survey_files);
}

OrwickJudge::OrwickJudge(std::optional<orwick::client::Client> client_in, std::filesystem::path workdir_in,
                         const state::Issue& issue, record::Recorder recorder_in)
    : client(std::move(client_in)), workdir(std::move(workdir_in)), recorder(std::move(recorder_in)) {
  // Git ends its answer with a line break, hence the trim. Outside a repository the call fails,
  // the text is empty and the flag is false.
  in_work_tree = platform::text::trim_white_space(workdir_git({"rev-parse", "--is-inside-work-tree"})) == "true";
  requirements = requirements::mechanical(issue.body);
  criteria = requirements.criteria(12);
  // Each criterion starts with no finding attached, in the same order as `criteria`.
  for (const std::string& criterion : criteria) evidence.requirements.emplace_back(criterion, std::nullopt);
  // The namespace is needed because the member `keywords` hides the function of that name.
  keywords = judge::keywords(issue);
}

// Returns up to three lines that hold a keyword, each as "number: text" counted from 1, or the
// first three lines when none does. It is empty when the file cannot be read or has no lines.
std::string OrwickJudge::excerpt(std::string_view path) const {
  if (changed) return "";
  const std::optional<WorkspaceText> read = read_workspace_text(workdir, path);
  if (!read) return "";
  // The bytes may not be valid UTF-8, and lower-casing and clipping work on characters. `first`
  // keeps views of lines, so this string has to outlive it.
  const std::string text = platform::text::utf8_lossy(read->bytes);
  std::vector<std::string> lines;
  std::size_t number = 0;
  std::vector<std::string_view> first;
  platform::text::LineReader reader(text);
  std::string_view line;
  while (lines.size() < 3 && reader.next(line)) {
    ++number;
    if (first.size() < 3) first.push_back(line);
    if (keywords.empty()) {
      // Without keywords no line can hit, so reading stops once the fallback lines are there.
      if (first.size() >= 3) break;
      continue;
    }
    const std::string lower = platform::unicode::to_lower(line);
    const bool hit = std::any_of(keywords.begin(), keywords.end(),
                                 [&](const std::string& k) { return lower.find(k) != std::string::npos; });
    if (hit) lines.push_back(fmt::format("{}: {}", number, clip(platform::text::trim_white_space(line), 160)));
  }
  if (lines.empty())
    for (std::size_t i = 0; i < first.size(); ++i)
      lines.push_back(fmt::format("{}: {}", i + 1, clip(platform::text::trim_white_space(first[i]), 160)));
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

SearchResult OrwickJudge::search() {
  if (changed) return {};
  if (in_work_tree) {
    // The set removes repeats, which git prints for unmerged paths, and leaves the paths sorted as
    // the binary search in candidates() requires.
    std::set<std::string> listed;
    for (std::string& line : git_lines(workdir_git({"ls-files"}))) listed.insert(std::move(line));
    // A changed repository also yields an empty listing, which must not be taken for a repository
    // without files.
    if (changed) return {};
    std::vector<std::string> files(listed.begin(), listed.end());
    if (!keywords.empty())
      say::line(say::step_line(
          "survey", fmt::format("searching up to {} tracked files under {} KB for the request's keywords", files.size(),
                                workspace_read_bytes / 1024)));
    return search_in(std::move(files));
  }
  std::vector<std::string> files = walk(workdir);
  std::sort(files.begin(), files.end());
  return search_in(std::move(files));
}

// Every path stays in `files`, but `hits` holds only those with at least one matching line. The
// base is resolved once for the whole loop.
SearchResult OrwickJudge::search_in(std::vector<std::string> files) const {
  SearchResult found;
  found.files = std::move(files);
  if (keywords.empty()) return found;
  const auto base = platform::files::real_path(workdir);
  if (!base) return found;
  for (const std::string& path : found.files) {
    // Only regular files inside the workdir, read up to the bound: a larger file
    // (or one that is not UTF-8 text) is passed over.
    const std::optional<WorkspaceText> read = read_resolved_text(*base, path);
    if (!read || read->cut || !platform::text::is_utf8(read->bytes)) continue;
    if (const std::uint64_t count = keyword_lines(read->bytes, keywords); count > 0) found.hits[path] = count;
  }
  return found;
}

// Gathers paths in order of priority: those the issue names, those git status reports, then
// keyword hits by rank. The cut to 20 therefore drops the weakest. `found.files` must be sorted.
std::vector<std::string> OrwickJudge::candidates(const state::Issue& issue, const SearchResult& found) {
  std::vector<std::string> kept;
  const std::string task = issue.title + "\n" + issue.body;
  const std::string prefix = platform::text::path_text(workdir) + "/";
  for (std::string_view token : platform::text::split_words(task, "`'\"(),[]")) {
    // Colons and sentence dots come off the ends; a leading dot stays, so that
    // "./lib/util.py" and ".env" keep their meaning.
    while (!token.empty() && token.front() == ':') token.remove_prefix(1);
    while (!token.empty() && (token.back() == ':' || token.back() == '.')) token.remove_suffix(1);
    // A token with neither a slash nor a dot is taken as a plain word, not a path.
    if (token.find('/') == std::string_view::npos && token.find('.') == std::string_view::npos) continue;
    // Brings absolute and "./" forms to the relative form of the list: "./lib/util.py." has lost
    // its final dot above and ends as "lib/util.py".
    if (token.starts_with(prefix)) token.remove_prefix(prefix.size());
    while (token.starts_with("./")) token.remove_prefix(2);
    const std::string path(token);
    if (std::binary_search(found.files.begin(), found.files.end(), path)) add_path_once(kept, path);
  }
  if (in_work_tree) {
    for (const std::string& line : git_lines(workdir_git({"status", "--porcelain"})))
      if (line.size() >= 4) add_path_once(kept, line.substr(3));
  }
  for (const std::string& path : ranked_hits(found)) add_path_once(kept, path);
  if (kept.size() > candidates_kept) kept.resize(candidates_kept);
  return kept;
}

// Starts from the candidates and fills up to `survey_files` with further hits, then marker files,
// then the shallowest paths. Each step runs only while there is room.
std::vector<Candidate> OrwickJudge::survey_pool(const state::Issue& issue) {
  const SearchResult found = search();
  std::vector<std::string> pool = candidates(issue, found);
  // Checked after candidates(), because its git status call can be the one that sets `changed`.
  if (changed) return {};
  const auto full = [&] { return pool.size() >= survey_files; };
  for (const std::string& path : ranked_hits(found)) {
    if (full()) break;
    add_path_once(pool, path);
  }
  for (const std::string& path : found.files) {
    if (full()) break;
    // At most one folder deep: "docs/README.md" is considered, "a/b/README.md" is not.
    if (std::count(path.begin(), path.end(), '/') > 1) continue;
    const std::string_view last =
        std::string_view(path).substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (std::find(std::begin(marker_files), std::end(marker_files), last) != std::end(marker_files))
      add_path_once(pool, path);
  }
  if (!full()) {
    std::vector<std::string> shallow = found.files;
    // Fewer slashes first, then shorter paths; the stable sort leaves full ties in the order of
    // `found.files`.
    std::stable_sort(shallow.begin(), shallow.end(), [](const std::string& l, const std::string& r) {
      const auto ld = std::count(l.begin(), l.end(), '/');
      const auto rd = std::count(r.begin(), r.end(), '/');
      if (ld != rd) return ld < rd;
      return l.size() < r.size();
    });
    for (const std::string& path : shallow) {
      if (full()) break;
      add_path_once(pool, path);
    }
  }
  // The candidates are added without regard to the limit: with `survey_files` at 5 they may still
  // bring 20.
  if (pool.size() > survey_files) pool.resize(survey_files);
  std::vector<Candidate> out;
  out.reserve(pool.size());
  for (std::string& path : pool) {
    // Read before the next line moves `path` away.
    std::string text = excerpt(path);
    out.push_back(Candidate{std::move(path), std::move(text)});
  }
  return out;
}

void OrwickJudge::environment_line(const environment::Params& params,
                                   const std::vector<environment::Presence>& presences, state::State& state) const {
  nlohmann::ordered_json shown = nlohmann::ordered_json::array();
  for (const environment::Presence& presence : presences) shown.push_back(presence.to_json());
  // Begun before the empty check, so that a run without probes also leaves a record, ended as
  // skipped.
  const std::string id = recorder.begin(record::Start::make("evidence.environment", environment::implementation(params))
                                            .named("presence line")
                                            .effect("observe")
                                            .reading_digest(atif::document::digest(shown)));
  if (presences.empty()) {
    recorder.end(id, record::Finish::make(record::Outcome::skipped).output({{"probes", 0}}));
    return;
  }
  std::string text = environment::line(presences, params);
  say::line(say::step_line("environment", text));
  // Drops an earlier presence entry before inserting the new one at the front, so that repeated
  // calls do not pile them up.
  std::erase_if(state.surveyed, [](const state::Surveyed& s) { return s.path == state::presence_path; });
  state.surveyed.insert(state.surveyed.begin(), state::Surveyed{std::string(state::presence_path), text, 1.0, 0.0});
  nlohmann::ordered_json output = nlohmann::ordered_json::object();
  output["line"] = std::move(text);
  output["presence"] = std::move(shown);
  recorder.end(id,
               record::Finish::make(record::Outcome::completed).output(std::move(output)).cost(record::Cost::none()));
}

component::orwick::Asked OrwickJudge::ask_orwick(const orwick::client::Client& with, std::string_view component,
                                                 std::string_view set, orwick::questions::Questions questions,
                                                 const nlohmann::ordered_json& state) {
  // The set name and a fresh number form the identifier of the question round. The reply is
  // tallied before it is returned, so callers must not count it again.
  component::orwick::Asked asked = component::orwick::ask(fmt::format("{}-{}", set, ask_number()), std::move(questions),
                                                          std::nullopt, state, component, set, deadline,
                                                          component::orwick::OrwickMode::live(with), recorder);
  tally(asked);
  return asked;
}

// Answers win over `how`, and a missing token count adds 0. Without answers, only "failed" and
// "skipped" are counted.
void OrwickJudge::tally(const component::orwick::Asked& asked) {
  if (asked.answers) {
    ++answered;
    input_tokens += asked.input_tokens.value_or(0);
  } else if (asked.how == "failed") {
    ++failed;
  } else if (asked.how == "skipped") {
    ++skipped;
  }
}

// A refusal is tested first, so it is recorded as skipped whatever the exit code; an exit other
// than 0 stays failed.
void OrwickJudge::finish_operation(const std::string& id, const ops::Capture& capture) const {
  record::Outcome outcome = record::Outcome::failed;
  if (capture.refused) {
    outcome = record::Outcome::skipped;
  } else if (capture.exit == 0) {
    outcome = record::Outcome::completed;
  }
  recorder.end(id, record::Finish::make(outcome).output(capture.record()).cost(record::Cost::none()));
}

// The order matters: `probes` needs `deep`, and the environment and data profile need `probes`.
// Outside deep mode both are cleared even if the settings carry them, and mode off drops the
// client.
void OrwickJudge::settle(const Settings& settings) {
  if (settings.mode == Settings::Mode::off) client.reset();
  deep = settings.mode == Settings::Mode::deep;
  probes = deep && settings.probes != Settings::Probes::off;
  probes_v2 = deep && settings.probes == Settings::Probes::v2;
  environment = probes ? settings.environment : std::nullopt;
  data_profile = probes ? settings.data_profile : std::nullopt;
  guests = settings.guests;
  survey_files = clamp_survey_files(settings.survey_files);
}

}  // namespace quorb_delegate::judge
