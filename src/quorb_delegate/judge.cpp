#include "quorb_delegate/judge.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "quorb_delegate/files.h"
#include "quorb_delegate/ops.h"
#include "supervise/job.h"

namespace quorb_delegate::judge {

namespace {

constexpr std::string_view keyword_stop_words[] = {
    "this",  "that",  "with",  "from",  "have",  "should", "would", "when",  "then",    "there",
    "their", "which", "into",  "only",  "also",  "about",  "what",  "does",  "each",    "make",
    "more",  "some",  "than",  "they",  "will",  "work",   "just",  "like",  "need",    "needs",
    "issue", "using", "used",  "same",  "other", "after",  "before", "where", "these",  "those",
    "being", "been",  "were",  "them",  "such",  "while",  "because", "https", "github", "com"};

constexpr std::size_t keywords_kept = 12;
constexpr std::size_t keyword_min_bytes = 4;
constexpr std::size_t keyword_code_span_bytes = 61;  // code spans this long or longer are not searched

bool keyword_char(char32_t cp) {
  if (cp < 0x80)
    return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9') || cp == U'_';
  return platform::unicode::is_alphanumeric(cp);
}

// The pieces of `text` between characters that are neither alphanumeric nor "_";
// empty pieces never pass the keyword tests, so they are dropped here.
std::vector<std::string_view> keyword_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto [cp, len] = platform::text::decode(text.substr(at));
    if (!keyword_char(cp)) {
      if (at > start) words.push_back(text.substr(start, at - start));
      start = at + len;
    }
    at += len;
  }
  if (at > start) words.push_back(text.substr(start, at - start));
  return words;
}

void offer_keyword(std::vector<std::string>& list, std::string_view word) {
  if (list.size() >= keywords_kept) return;
  std::string lower = platform::unicode::to_lower(word);
  if (lower.size() < keyword_min_bytes) return;
  if (std::find(std::begin(keyword_stop_words), std::end(keyword_stop_words), lower) != std::end(keyword_stop_words)) return;
  if (std::find(list.begin(), list.end(), lower) != list.end()) return;
  list.push_back(std::move(lower));
}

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

}  // namespace

std::optional<WorkspaceText> read_workspace_text(const std::filesystem::path& workdir, std::string_view path) {
  const std::optional<std::filesystem::path> resolved = files::resolve_inside(workdir, path);
  if (!resolved) return std::nullopt;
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
  out.cut = out.cut || head->size > bytes.size();
  out.bytes = std::string(bytes);
  return out;
}

std::string clip(std::string_view text, std::size_t max_chars) { return platform::text::excerpt(text, max_chars); }

std::string clip_tail(std::string_view text, std::size_t max_chars) {
  const std::size_t chars = platform::text::char_count(text);
  if (chars <= max_chars) return std::string(text);
  const std::size_t skip = platform::text::first_chars(text, chars - max_chars).size();
  return "\xE2\x80\xA6" + std::string(text.substr(skip));
}

std::vector<std::string> keywords(const state::Issue& issue) {
  const std::string task = issue.title + "\n" + issue.body;
  std::vector<std::string> list;
  std::size_t index = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t tick = task.find('`', at);
    const std::string_view piece =
        std::string_view(task).substr(at, tick == std::string::npos ? std::string::npos : tick - at);
    if (index % 2 == 1 && piece.size() < keyword_code_span_bytes)
      for (std::string_view word : keyword_words(piece)) offer_keyword(list, word);
    if (tick == std::string::npos) break;
    at = tick + 1;
    ++index;
  }
  for (std::string_view word : keyword_words(task))
    if (identifier_like(word)) offer_keyword(list, word);
  for (std::string_view word : keyword_words(issue.title)) offer_keyword(list, word);
  return list;
}

std::string git(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  platform::process::Command command("git");
  command.args(std::vector<std::string>{"--no-optional-locks", "-c", "diff.autoRefreshIndex=false", "-c", "gc.auto=0"});
  command.args(args);
  command.current_dir(folder);
  ops::quiet_environment(command);
  supervise::job::Job job = supervise::job::Job::from_command(std::move(command));
  job.limits = supervise::Limits::within(std::chrono::seconds(60));
  job.limits.output = 64U << 20U;
  const supervise::Ended ended = job.run();
  if (ended.ending.kind() == supervise::Ending::Kind::Failed) return "";
  return ended.out.text;
}

std::uint64_t clamp_survey_files(std::uint64_t wanted) { return std::clamp<std::uint64_t>(wanted, 1, max_survey_files); }

OrwickJudge::OrwickJudge(std::optional<orwick::client::Client> client_in, std::filesystem::path workdir_in,
                         const state::Issue& issue, record::Recorder recorder_in)
    : client(std::move(client_in)), workdir(std::move(workdir_in)), recorder(std::move(recorder_in)) {
  in_work_tree =
      platform::text::trim_white_space(git(workdir, {"rev-parse", "--is-inside-work-tree"})) == "true";
  requirements = requirements::mechanical(issue.body);
  criteria = requirements.criteria(12);
  for (const std::string& criterion : criteria) evidence.requirements.emplace_back(criterion, std::nullopt);
  keywords = judge::keywords(issue);
}

std::string OrwickJudge::excerpt(std::string_view path) const {
  const std::optional<WorkspaceText> read = read_workspace_text(workdir, path);
  if (!read) return "";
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

void OrwickJudge::survey(state::State& state) {
  (void)state;
  if (!client || !deep) return;
}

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
