#pragma once
// Entry lint: whether entries are fit to be shown to a model. An entry must cite a
// source, carry no "TODO:" template text, keep its summary under 600 characters,
// and neither name nor quote (40 characters in a row) a benchmark task of the lint
// corpus, so that no entry can carry a task's answer into a run.
//
// A `Corpus` is a plain value: the task names and test-file paths of one or more
// benchmark-task folders, read when it is built; the files themselves are read one
// at a time while `lint` runs, and none over 2,000,000 bytes is read at all.
//
// No state; any thread may call these.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knowledge/knowledge.h"
#include "xp_ledger/entry.h"

namespace knowledge::lint {

inline constexpr std::string_view template_marker = "TODO:";
inline constexpr std::size_t summary_limit = 600;
inline constexpr std::size_t quote_window = 40;
inline constexpr std::size_t largest_corpus_file = 2'000'000;

struct Corpus {
  std::vector<std::string> tasks;                                    // task folder names, in reading order
  std::vector<std::pair<std::string, std::filesystem::path>> files;  // (task, file under its tests folder)
  std::vector<std::filesystem::path> missing;                        // corpus folders that could not be listed

  // Never fails: a folder that cannot be listed lands in `missing`.
  static Corpus read(std::span<const std::filesystem::path> dirs);
};

// The variable that names the benchmark's tasks folder, and where that folder lies
// in the user's folder without it.
inline constexpr std::string_view tasks_variable = "PELLUMBRIX_TASKS";
inline constexpr std::string_view home_tasks = ".velquarine/terminal-bench/upstream/terminal-bench-v4.0.0/tasks";

// The Terminal-Bench 4 tasks folder the benchmark run takes its tasks from:
// PELLUMBRIX_TASKS when set and not empty, else `home_tasks` in the user's folder;
// nothing without either. The one reader of that variable: the benchmark run, the
// kb commands' default corpus and the studies' runs all take the folder from here.
std::optional<std::filesystem::path> benchmark_tasks();
// The same folder with where it was taken from, for a message that names both.
struct TasksFolder {
  std::filesystem::path path;
  bool from_variable = false;  // PELLUMBRIX_TASKS named it; else the user's folder's default
};
std::optional<TasksFolder> benchmark_tasks_folder();

// `benchmark_tasks` as the one default corpus, or none.
std::vector<std::filesystem::path> default_corpora();

// The problems of `entries` against `corpus`, `at` being the entry id: rules 1 to 4
// entry by entry, then every quote problem.
std::vector<Problem> lint(std::span<const xp_ledger::entry::Entry> entries, const Corpus& corpus);

// Appends every non-folder path under `dir`, in path order, descending into folders
// (following links, each folder once).
void walk(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);

// Every run of Unicode white space replaced by one blank, none at either end.
std::string collapse(std::string_view text);

// The id, title, summary, tags, applies_when, cites and body, one per line.
std::string full_text(const xp_ledger::entry::Entry& entry);

// The byte offset of each character of `text`, and the text's length at the end.
std::vector<std::size_t> windows(std::string_view text);

}  // namespace knowledge::lint
