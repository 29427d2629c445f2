// The harvest driver: proposals of one model reply become candidate entry files.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "knowledge/harvest.h"
#include "knowledge/knowledge.h"
#include "knowledge/search.h"
#include "knowledge/write.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/unicode.h"

namespace knowledge::harvest {

namespace {

using xp_ledger::entry::Entry;

std::string driver_error(const std::error_code& code) { return platform::files::io_error_text(code); }

// Tags are trimmed, lowercased and hyphenated, and one equal to a task's name is split into its
// words so that the name itself doesn't become a tag. With a task `fix-git_repo`, the tag `Fix
// git_repo` gives `fix`, `git` and `repo`.
std::vector<std::string> driver_tags(const std::vector<std::string>& tags, const std::vector<std::string>& tasks) {
  std::vector<std::string> out;
  for (const auto& tag : tags) {
    std::string t = platform::unicode::to_lower(platform::text::trim_white_space(tag));
    std::replace(t.begin(), t.end(), ' ', '-');
    if (std::find(tasks.begin(), tasks.end(), t) != tasks.end()) {
      std::string piece;
      for (const char c : t) {
        if (c == '-' || c == '_') {
          if (!piece.empty()) out.push_back(std::move(piece));
          // A moved-from string has an unspecified value, so it is cleared before the next word is
          // collected.
          piece.clear();
        } else {
          piece.push_back(c);
        }
      }
      if (!piece.empty()) out.push_back(std::move(piece));
    } else if (!t.empty()) {
      out.push_back(std::move(t));
    }
  }
  return out;
}

// Builds each proposal as a new entry at version 1, before it is known whether it rewrites an
// existing one; driver_rewrite then changes the fields that differ. The id and kind are passed in
// already checked.
Entry driver_candidate(const Proposal& p, xp_ledger::entry::Kind kind, const std::string& id, const Record& record,
                       const std::string& model, const std::vector<std::string>& tasks) {
  Entry e;
  e.id = id;
  e.version = 1;
  e.kind = kind;
  e.title = platform::text::trim_white_space(p.title);
  e.summary = platform::text::trim_white_space(p.summary);
  e.tags = driver_tags(p.tags, tasks);
  e.applies_when = platform::text::trim_white_space(p.applies_when);
  // driver_rewrite leaves the status alone, so a new version of an admitted entry is a candidate
  // as well.
  e.status = xp_ledger::entry::Status::Candidate;
  e.author = fmt::format("pellumbrix kb harvest ({})", model);
  e.provenance.written_from = {record.run};
  for (const auto& cite : p.cites) e.provenance.cites.emplace_back(platform::text::trim_white_space(cite));
  e.body = platform::text::trim_white_space(p.body);
  return e;
}

// The candidate turned into the next version of `current`.
void driver_rewrite(Entry& e, const Entry& current, std::uint32_t base_version) {
  // The existing entry's id replaces the proposed one, which may differ when the match came from
  // updates or from similarity.
  e.id = current.id;
  // The base can be above the current version when a later one is already waiting: with 3 current
  // and 4 waiting this becomes 5. It has to be set before the merge below, which writes the number
  // into its heading.
  e.version = base_version + 1;
  e.body = merged_body(current.body, e.body, e.version);
  // The summary stays that of the existing entry, while the title, tags and applies_when are the
  // proposal's.
  e.summary = current.summary;
  std::vector<std::string> cites = e.provenance.cites;
  cites.insert(cites.end(), current.provenance.cites.begin(), current.provenance.cites.end());
  e.provenance.cites.clear();
  for (auto& cite : cites) {
    if (!e.provenance.cites.empty() && e.provenance.cites.back() == cite) continue;
    e.provenance.cites.push_back(std::move(cite));
  }
  auto& from = e.provenance.written_from;
  for (const auto& item : current.provenance.written_from) {
    // A run already listed isn't added again, so harvesting the same run twice names it once. The
    // `reference` marker is not carried over to the new version.
    if (item == "reference" || std::find(from.begin(), from.end(), item) != from.end()) continue;
    from.insert(from.begin(), item);
  }
}

// The text of a new current version staged beside the current file, the current
// file moved to versions/, then the staged file renamed into place; the current
// file comes back when the rename fails, and the staged file never stays.
std::expected<void, std::string> driver_replace_current(const std::filesystem::path& dir, const std::string& id,
                                                        const std::filesystem::path& path, std::string_view text) {
  // The temporary file lies in the same directory as the target, so the later rename stays within
  // one file system and swaps the name in one step.
  auto staged = platform::files::make_temporary_file(dir, "." + id + ".harvest-");
  if (!staged) return std::unexpected(fmt::format("can't write {}: {}", path.string(), driver_error(staged.error())));
  auto& [fd, temporary] = *staged;
  // A failure to remove the file is ignored, since the caller is about to report the error that
  // led here.
  const auto drop = [&temporary] {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
  };
  if (auto r = platform::files::write_all(fd.get(), text); !r) {
    drop();
    return std::unexpected(fmt::format("can't write {}: {}", path.string(), driver_error(r.error())));
  }
  // The new text has to be on disk before the current file is moved away, so a failure up to this
  // point leaves the current entry where it was.
  if (auto r = platform::files::full_sync(fd.get()); !r) {
    drop();
    return std::unexpected(fmt::format("can't write {}: {}", path.string(), driver_error(r.error())));
  }
  (void)platform::files::system_writer().set_mode(fd.get(), platform::files::creation_mode(0666));
  // From here until the rename there is no file at path. The returned location is kept because the
  // restore below needs it.
  auto archived = write::archive(dir, id);
  if (!archived) {
    drop();
    return std::unexpected(std::move(archived.error()));
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::error_code restore;
    // Puts the old version back under its own name so that the entry doesn't vanish from the
    // folder. The error reported is that of the first rename, whether or not this one works.
    std::filesystem::rename(*archived, path, restore);
    drop();
    return std::unexpected(fmt::format("can't write {}: {}", path.string(), driver_error(error)));
  }
  (void)platform::files::sync_dir(dir);
  return {};
}

// Why the entry read before the model call must not be rewritten now: its file
// changed since (another command wrote it), or is gone. None when it is as read.
std::optional<std::string> driver_changed(const std::filesystem::path& dir, const Entry& read) {
  const std::filesystem::path path = dir / (read.id + ".md");
  if (auto text = read_text(path)) {
    auto now = entry_of(*text);
    // Only a file that can be read, parses and has the same digest counts as unchanged. Each other
    // case falls through to the message.
    if (now && now->digest == read.digest) return std::nullopt;
  }
  return fmt::format("{} changed while the model was answering, so this version was not written over it; harvest "
                     "again to build on what is there now",
                     path.string());
}

// A new entry's file, created where no file is: a current file the store could not
// read is never replaced.
std::expected<void, std::string> driver_create(const std::filesystem::path& path, std::string_view text) {
  if (auto made = platform::files::ensure_dir(path.parent_path(), 0777, platform::files::Links::follow); !made) {
    return std::unexpected(fmt::format("can't make {}: {}", path.parent_path().string(), driver_error(made.error())));
  }
  if (auto r = platform::files::write_new(path, text, platform::files::creation_mode(0666)); !r) {
    return std::unexpected(fmt::format("can't write {}: {}", path.string(), driver_error(r.error())));
  }
  return {};
}

}  // namespace

std::string Cost::describe() const {
  // When the cost is known, the reason and the lower bound are not looked at.
  if (usd) return fmt::format("${:.5f} ({})", *usd, codex_transport::price::to_string(basis));
  return fmt::format("unknown (at least ${:.5f}, {}): {}", lower_bound_usd, codex_transport::price::to_string(basis),
                     reason.value_or("no reason recorded"));
}

std::string merged_body(std::string_view current, std::string_view added, std::uint32_t version) {
  std::string shifted;
  for (std::string_view line : platform::text::split_lines(platform::text::trim_white_space(added))) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    // One more `#` puts the added headings below the version heading. A current body `A` with `##
    // Details` added for version 3 gives `A`, `## Added in version 3` and `### Details`.
    if (line.starts_with('#')) shifted += "#";
    shifted += line;
    shifted += "\n";
  }
  return fmt::format("{}\n\n## Added in version {}\n\n{}", platform::text::trim_end_white_space(current), version,
                     platform::text::trim_end_white_space(shifted));
}

std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view text) {
  if (auto made = platform::files::ensure_dir(path.parent_path(), 0777, platform::files::Links::follow); !made) {
    return std::unexpected(fmt::format("can't make {}: {}", path.parent_path().string(), driver_error(made.error())));
  }
  // Replaces a file that is already there, unlike driver_create. The driver uses it for versions
  // that wait beside an admitted entry.
  if (auto r = platform::files::write_atomic(path, text, platform::files::creation_mode(0666)); !r) {
    return std::unexpected(fmt::format("can't write {}: {}", path.string(), driver_error(r.error())));
  }
  return {};
}

// Tries the proposal's own id first, then a semantic search. The model's updates field decides
// only when there is no retriever or the search fell back to words. The cost and notes of the
// search are added to the harvest.
Original original(const Proposal& proposal, const Entry& candidate, const std::vector<Entry>& entries, Harvest& harvest,
                  const search::Retriever* retriever) {
  const auto holds = [&entries](std::string_view id) {
    return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id; });
  };
  const std::string id(platform::text::trim_white_space(proposal.id));
  // An exact id settles the question before the search, so no embedding is paid for.
  if (holds(id)) return {Original::Kind::ByName, id, 0};
  const std::string updates(platform::text::trim_white_space(proposal.updates));
  const auto by_updates = [&]() -> Original {
    // An updates value that names no existing entry is ignored, and the proposal counts as new.
    if (!updates.empty() && holds(updates)) return {Original::Kind::ByName, updates, 0};
    return {};
  };
  if (retriever == nullptr) return by_updates();
  const search::Search found = retriever->search(candidate.search_text(), 1);
  // One search of unknown cost makes the total unknown for good, while the known amounts are still
  // summed.
  harvest.embedding_known = harvest.embedding_known && found.cost_known;
  harvest.embedding_usd += found.embedding_usd;
  if (found.lexical_reason) {
    harvest.notes.push_back(*found.lexical_reason);
    return by_updates();
  }
  // Only the best hit was asked for, and it needs a similarity of at least 0.9: 0.93 makes the
  // proposal a new version of that entry, 0.89 leaves it a new entry.
  if (!found.hits.empty() && found.hits[0].semantic && *found.hits[0].semantic >= 0.9) {
    return {Original::Kind::BySimilarity, found.hits[0].id, *found.hits[0].semantic};
  }
  return {};
}

std::expected<Harvest, std::string> harvest_record(const Record& record, const std::filesystem::path& dir,
                                                   const Propose& proposer, const lint::Corpus& corpus,
                                                   const search::Retriever* retriever) {
  // Read once, before the model call. The current pointers below refer into this vector, and the
  // digests in it are what driver_changed compares with the files.
  const std::vector<Entry> entries = Base::read(dir).base.entries;
  auto proposed = proposer.propose(system_prompt(record), prompt(record, entries));
  if (!proposed) return std::unexpected(std::move(proposed.error()));
  // A copy, so that the record's own task can be added for tag splitting and lint without changing
  // the caller's corpus.
  lint::Corpus tasks = corpus;
  if (!record.task.empty() && std::find(tasks.tasks.begin(), tasks.tasks.end(), record.task) == tasks.tasks.end()) {
    tasks.tasks.push_back(record.task);
  }
  Harvest out;
  out.cost = proposed->cost;
  const std::string model = proposer.model();
  // The entries were read before the model answered: the folder is held from here
  // on, and a proposal whose entry changed meanwhile is not written over it.
  auto held = write::hold(dir);
  std::map<std::filesystem::path, std::string> targets;  // files written by this reply, and for which id
  const auto& proposals = proposed->proposals.entries;
  // The limit counts proposals looked at and not files written: a refused one uses up its place,
  // and a fourth is not considered.
  for (std::size_t i = 0; i < proposals.size() && i < 3; ++i) {
    const Proposal& p = proposals[i];
    const std::string id(platform::text::trim_white_space(p.id));
    const auto refuse = [&](std::string message) {
      out.written.emplace_back(id, Written{Written::Kind::NotWritten, {}, false, std::move(message)});
    };
    // A folder that can't be held is reported for each proposal and not as a failure of the call,
    // so the cost already paid still reaches the caller.
    if (!held) {
      refuse(held.error().message());
      continue;
    }
    const auto kind = xp_ledger::entry::parse_kind(platform::text::trim_white_space(p.kind));
    if (!kind) {
      refuse(fmt::format("unknown kind {}", p.kind));
      continue;
    }
    // Checked before the id becomes part of a file path.
    if (!xp_ledger::entry::valid_id(id)) {
      refuse(fmt::format("the id `{}` isn't valid", id));
      continue;
    }
    Entry e = driver_candidate(p, *kind, id, record, model, tasks.tasks);
    const Original found = original(p, e, entries, out, retriever);
    const Entry* current = nullptr;
    if (found.kind != Original::Kind::None) {
      const auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& x) { return x.id == found.id; });
      // A match that is not among the entries read above leaves current null, and the proposal is
      // then handled as a new entry.
      if (it != entries.end()) current = &*it;
    }
    if (current != nullptr) {
      const auto waiting = write::pending(dir, current->id, current->version);
      driver_rewrite(e, *current, waiting ? waiting->second.version : current->version);
    }
    const std::string text = e.render();
    // The rendered text is parsed back, so lint sees the entry as a later reader of the file will,
    // and the text checked is the text written.
    auto parsed = Entry::parse(text);
    if (!parsed) {
      refuse(parsed.error().message());
      continue;
    }
    const auto problems = lint::lint(std::span<const Entry>(&*parsed, 1), tasks);
    if (!problems.empty()) {
      refuse(fmt::format("{} lint problems; the first: {}", problems.size(), problems.front().message));
      continue;
    }
    // An admitted entry stays in use: its new version goes to a separate version path. A current
    // entry of another status is replaced in place, and a new one gets its own file.
    const bool waiting = current != nullptr && current->status == xp_ledger::entry::Status::Admitted;
    const std::filesystem::path path = waiting ? write::version_path(dir, e.id, e.version) : dir / (e.id + ".md");
    // Two proposals can lead to the same entry, both built on the version read at the start, so
    // the second would overwrite the first. The message names the proposal that got there first.
    if (const auto earlier = targets.find(path); earlier != targets.end()) {
      refuse(fmt::format("{} was already written for {} from this reply", path.string(), earlier->second));
      continue;
    }
    if (auto refused = write::refusal(path, text)) {
      refuse(std::move(*refused));
      continue;
    }
    // Checked with the folder held and just before writing. A new entry needs no such check, since
    // driver_create doesn't replace a file.
    if (current != nullptr) {
      if (auto changed = driver_changed(dir, *current)) {
        refuse(std::move(*changed));
        continue;
      }
    }
    std::expected<void, std::string> written;
    if (current == nullptr) written = driver_create(path, text);
    else if (waiting) written = write_file(path, text);
    else written = driver_replace_current(dir, e.id, path, text);
    if (!written) {
      refuse(std::move(written.error()));
      continue;
    }
    // Entered only after a successful write, so a proposal that failed doesn't block a later one
    // for the same file.
    targets.emplace(path, id);
    // Successes are listed under the entry's final id, refusals under the id the model proposed;
    // the two differ when a proposal became a version of another entry.
    out.written.emplace_back(
        e.id, Written{current == nullptr ? Written::Kind::New : Written::Kind::Version, path, waiting, {}});
  }
  return out;
}

}  // namespace knowledge::harvest
