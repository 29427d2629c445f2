/*
 * Checks entries for a missing source, leftover template text, a long summary, a benchmark task's
 * name and text shared with a task's test files. Corpus::read gathers task names and file paths
 * first; lint then compares every entry with them and opens the files itself. Both sides of the
 * quote comparison pass through collapse and windows, so line breaks and indentation do not hide a
 * match, while a difference in letter case does. Nothing here returns an error: a corpus file that
 * cannot be read is passed over.
 */
#include "knowledge/lint.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "user_home/user_home.h"

namespace knowledge::lint {
namespace lint_detail {

using xp_ledger::entry::Entry;

std::string join_words(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(items[i]);
  }
  return out;
}

// The hyphen and underscore count as parts of a word, so the name "sort" is not found in "re-sort"
// or "sort_all", but is found in "sort, then".
bool is_word_character(char32_t c) { return c == '-' || c == '_' || platform::unicode::is_alphanumeric(c); }

// The character that ends just before `at` in `text`.
char32_t character_before(std::string_view text, std::size_t at) {
  // Needs `at` above 0. Steps back over UTF-8 continuation bytes to the lead byte: with a two-byte
  // character ending at 2, start goes from 1 to 0 and both bytes are decoded.
  std::size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return platform::text::decode(text.substr(start, at - start)).first;
}

// Whether `name` (lower case) stands as a whole word somewhere in `text` (lower case).
bool names_word(std::string_view text, std::string_view name) {
  // The search resumes one byte after a rejected hit, not after its end, so an overlapping later
  // occurrence is still tried.
  for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    const bool left_ok = at == 0 || !is_word_character(character_before(text, at));
    const bool right_ok = end >= text.size() || !is_word_character(platform::text::decode(text.substr(end)).first);
    if (left_ok && right_ok) return true;
  }
  return false;
}

// Counts the bytes that are not UTF-8 continuation bytes, so a two-byte letter counts once.
std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// The error_code overload turns a failed lookup into false instead of an exception. Links are
// followed, so a link to a folder counts as a folder.
bool is_folder(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

void walk_once(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out,
               std::set<std::pair<dev_t, ino_t>>& visited) {
  struct stat st {};
  // Device and inode identify a folder whatever path led to it. It is marked before its items are
  // visited, so a link back to a parent ends here instead of recursing forever.
  if (::stat(dir.c_str(), &st) != 0 || !visited.emplace(st.st_dev, st.st_ino).second) return;
  // A folder that cannot be listed adds no paths, and the walk goes on with the others.
  for (const auto& path : knowledge::sorted_listing(dir).value_or(std::vector<std::filesystem::path>{})) {
    if (is_folder(path)) {
      walk_once(path, out, visited);
    } else {
      out.push_back(path);
    }
  }
}

}  // namespace lint_detail

Corpus Corpus::read(std::span<const std::filesystem::path> dirs) {
  Corpus corpus;
  for (const auto& dir : dirs) {
    auto tasks = knowledge::sorted_listing(dir);
    if (!tasks) {
      corpus.missing.push_back(dir);
      continue;
    }
    for (const auto& task : *tasks) {
      // Loose files beside the task folders are not tasks.
      if (!lint_detail::is_folder(task)) continue;
      const std::string name = platform::text::utf8_lossy(task.filename().string());
      std::vector<std::filesystem::path> files;
      walk(task / "tests", files);
      for (auto& file : files) corpus.files.emplace_back(name, std::move(file));
      // The name is kept even when the task has no tests folder, so an entry that names the task
      // is still reported.
      corpus.tasks.push_back(name);
    }
  }
  return corpus;
}

std::optional<TasksFolder> benchmark_tasks_folder() {
  // An empty PELLUMBRIX_TASKS= names no folder: it counts as unset.
  if (const char* tasks = std::getenv(std::string(tasks_variable).c_str()); tasks != nullptr && *tasks != '\0') {
    return TasksFolder{std::filesystem::path(tasks), true};
  }
  auto home = user_home::home_dir();
  if (!home) return std::nullopt;
  return TasksFolder{*home / home_tasks, false};
}

std::optional<std::filesystem::path> benchmark_tasks() {
  auto folder = benchmark_tasks_folder();
  if (!folder) return std::nullopt;
  return std::move(folder->path);
}

std::vector<std::filesystem::path> default_corpora() {
  if (auto tasks = benchmark_tasks()) return {std::move(*tasks)};
  return {};
}

// The visited set lasts for one call, so separate walks do not affect each other.
void walk(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out) {
  std::set<std::pair<dev_t, ino_t>> visited;
  lint_detail::walk_once(dir, out, visited);
}

std::string collapse(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  while (!text.empty()) {
    if (const std::size_t n = platform::text::white_space_length(text); n > 0) {
      // A blank is owed only once something has been written, and is paid only before the next
      // character. That trims both ends: "  a \n b " becomes "a b".
      pending_blank = !out.empty();
      text.remove_prefix(n);
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    // Advances by at least one byte, so the loop ends even if the sequence length comes back as 0.
    const std::size_t n = std::max<std::size_t>(1, platform::text::utf8_sequence_length(text));
    out.append(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

std::string full_text(const xp_ledger::entry::Entry& entry) {
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}", entry.id, entry.title, entry.summary,
                     lint_detail::join_words(entry.tags), entry.applies_when,
                     lint_detail::join_words(entry.provenance.cites), entry.body);
}

std::vector<std::size_t> windows(std::string_view text) {
  std::vector<std::size_t> offsets;
  offsets.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) offsets.push_back(i);
  }
  // The closing offset lets the end of any window be read as offsets[j + length], also for the
  // last one; the number of characters is the vector's size less one.
  offsets.push_back(text.size());
  return offsets;
}

std::vector<Problem> lint(std::span<const xp_ledger::entry::Entry> entries, const Corpus& corpus) {
  std::vector<Problem> problems;
  std::vector<std::string> texts;
  texts.reserve(entries.size());
  // All texts are built before any is compared, and the vector must not change afterwards: the
  // quote index below holds views into these strings.
  for (const auto& entry : entries) texts.push_back(collapse(full_text(entry)));

  std::vector<std::string> task_names;
  for (const auto& task : corpus.tasks) task_names.push_back(platform::unicode::to_lower(task));

  for (std::size_t e = 0; e < entries.size(); ++e) {
    const auto& entry = entries[e];
    if (entry.provenance.cites.empty()) {
      problems.push_back({entry.id, "it cites no source; add one under provenance.cites"});
    }
    // The marker is sought in the whole collapsed text, so one left in the title or a tag counts
    // as well as one in the body. The message drops the marker's colon.
    if (texts[e].find(template_marker) != std::string::npos) {
      problems.push_back({entry.id, fmt::format("it still has template text marked {}; replace it",
                                                template_marker.substr(0, template_marker.size() - 1))});
    }
    if (const std::size_t n = lint_detail::characters(entry.summary); n > summary_limit) {
      problems.push_back({entry.id, fmt::format("its summary has {} characters; keep it under 600", n)});
    }
    if (task_names.empty()) continue;
    const std::string lowered = platform::unicode::to_lower(texts[e]);
    for (std::size_t t = 0; t < task_names.size(); ++t) {
      // An empty name would match at any spot with no word character on either side.
      if (task_names[t].empty()) continue;
      if (lint_detail::names_word(lowered, task_names[t])) {
        problems.push_back({entry.id, fmt::format("it names the benchmark task {}", corpus.tasks[t])});
      }
    }
  }
  if (corpus.files.empty()) return problems;

  // Every 40-character window of every entry text, kept by the first entry that has it.
  std::unordered_map<std::string_view, std::size_t> owner;
  for (std::size_t e = 0; e < texts.size(); ++e) {
    const std::vector<std::size_t> offsets = windows(texts[e]);
    const std::size_t n = offsets.size() - 1;
    // A text of 41 characters gives two windows (j = 0 and 1), one of 40 gives one, and a shorter
    // one gives none.
    for (std::size_t j = 0; j + quote_window <= n; ++j) {
      const std::string_view window(texts[e].data() + offsets[j], offsets[j + quote_window] - offsets[j]);
      // emplace leaves an existing key alone, so a passage that two entries share is charged to
      // the earlier one.
      owner.emplace(window, e);
    }
  }
  std::vector<std::pair<std::size_t, std::string>> reported;
  for (const auto& [task, path] : corpus.files) {
    auto bytes = platform::files::read_file(path, largest_corpus_file, platform::files::Links::follow);
    if (!bytes || !platform::text::is_utf8(*bytes)) continue;
    const std::string text = collapse(*bytes);
    const std::vector<std::size_t> offsets = windows(text);
    const std::size_t n = offsets.size() - 1;
    for (std::size_t j = 0; j + quote_window <= n; ++j) {
      const std::string_view window(text.data() + offsets[j], offsets[j + quote_window] - offsets[j]);
      const auto hit = owner.find(window);
      if (hit == owner.end()) continue;
      const std::pair<std::size_t, std::string> pair(hit->second, task);
      // One problem per entry and task: the first shared window is reported, and later ones, also
      // from other files of that task, are dropped. Without this a quote of 60 characters would
      // give 21 problems.
      if (std::find(reported.begin(), reported.end(), pair) != reported.end()) continue;
      reported.push_back(pair);
      problems.push_back(
          {entries[hit->second].id, fmt::format("it shares \"{}\" with {}; reword it", window, path.string())});
    }
  }
  return problems;
}

}  // namespace knowledge::lint
