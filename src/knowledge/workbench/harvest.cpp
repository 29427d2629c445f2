// The workbench harvest: the shared harvest driver run on the selection's
// disclosed texts alone, into an empty private staging folder, through the `Gate`.
#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "knowledge/workbench/session.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/text.h"

namespace knowledge::workbench {

namespace {

std::string gate_error_text(int number) {
  return platform::files::io_error_text(std::error_code(number, std::system_category()));
}

// Stage 2 to 5 of a harvest: the staging path is a folder (not a link), made 0700,
// and empty.
std::optional<std::string> gate_prepare_staging(const std::filesystem::path& staging) {
  struct stat seen {};
  // lstat examines the name itself, so a link to a folder is seen as a link and refused below.
  if (::lstat(staging.c_str(), &seen) != 0) return gate_error_text(errno);
  if (!S_ISDIR(seen.st_mode)) return std::string("Harvest staging must be a regular private directory");
  // Opened without following a link, so that the folder made private and listed is
  // the one just examined, even if the name was swapped in between.
  platform::Fd folder(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    if (errno == ELOOP || errno == ENOTDIR) return std::string("Harvest staging must be a regular private directory");
    return gate_error_text(errno);
  }
  if (::fchmod(folder.get(), 0700) != 0) return gate_error_text(errno);
  // On failure `folder` still owns the descriptor and closes it; on success the listing does. So
  // the release below has to follow the null check.
  DIR* listing = ::fdopendir(folder.get());
  if (listing == nullptr) return gate_error_text(errno);
  folder.release();  // the listing owns the descriptor now
  bool empty = true;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared first.
  errno = 0;
  while (const dirent* item = ::readdir(listing)) {
    if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0) continue;
    empty = false;
    break;
  }
  // Saved before closedir, which may set errno itself.
  const int listed = errno;
  ::closedir(listing);
  // A read error matters only while nothing was found: one real item already proves the folder is
  // not empty.
  if (empty && listed != 0) return gate_error_text(listed);
  if (!empty) return std::string("Harvest staging directory must be empty");
  return std::nullopt;
}

// A written entry file as text for `Session::edit`: a file longer than the edit
// takes is read only that far (plus one byte), so that the edit refuses it by size.
std::expected<std::string, std::string> gate_read_written(const std::filesystem::path& path) {
  namespace files = platform::files;
  auto bytes = files::read_file(path, document_limit + 1, files::Links::refuse, files::Wipe::never, files::Beyond::cut);
  if (!bytes) return std::unexpected(files::io_error_text(bytes.error()));
  // Only whole files are tested: a cut may split a multi-byte character, and an overlong file is
  // left for the size check in `edit`.
  if (bytes->size() <= document_limit && !platform::text::is_utf8(*bytes)) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return std::move(*bytes);
}

}  // namespace

std::string Gate::model() const { return inner_.model(); }

std::expected<harvest::Proposed, std::string> Gate::propose(std::string_view system, std::string_view user) const {
  if (auto passed = selection_.disclosure(user); !passed) return std::unexpected(std::move(passed.error()));
  auto proposed = inner_.propose(system, user);
  if (!proposed) return proposed;
  // Stored before the reply is screened, so a reply refused below still has its cost in the failed
  // attempt that `Session::harvest` records.
  cost_ = proposed->cost;
  for (const harvest::Proposal& p : proposed->proposals.entries) {
    bool clean = true;
    // One forbidden string in any of these texts refuses the whole reply, not just the entry that
    // holds it.
    for (const std::string* field : {&p.id, &p.kind, &p.title, &p.summary, &p.applies_when, &p.body, &p.updates}) {
      clean = clean && selection_.disclosure(*field).has_value();
    }
    for (const auto* list : {&p.tags, &p.cites}) {
      for (const std::string& text : *list) clean = clean && selection_.disclosure(text).has_value();
    }
    if (!clean) return std::unexpected(std::string(forbidden_message));
    // The emptiness test is needed because all_of holds for an empty list. With c1 and c2
    // selected, cites {c1} passes, while {} and {c1, c9} refuse the reply.
    const bool selected = !p.cites.empty() && std::all_of(p.cites.begin(), p.cites.end(), [&](const std::string& cite) {
      return std::any_of(selection_.sources.begin(), selection_.sources.end(),
                         [&](const Source& s) { return s.citation == cite; });
    });
    if (!selected) return std::unexpected(std::string("Proposer returned a citation outside the selected sources"));
  }
  return proposed;
}

std::optional<std::string> Session::harvest(const std::filesystem::path& staging, const harvest::Propose& proposer,
                                            const lint::Corpus& corpus) {
  // Refusals up to the record bound return before the driver starts and append no attempt. The
  // selection is checked first, so a bad one leaves the staging folder's mode alone.
  if (auto checked = selection.check(); !checked) return std::move(checked.error());
  if (auto refused = gate_prepare_staging(staging)) return refused;
  const harvest::Record record = selection.record();
  // The citation lines count too: one source with 60,000 disclosed bytes and the citation "c1"
  // passes `check`, but makes a record of 17 + 2 + 1 + 60,000 + 1 = 60,021 bytes and is refused
  // here.
  if (record.text.size() > record_text_limit)
    return std::string("Selected disclosures exceed the harvest record bound");

  // Filled by the gate through a reference; still empty after a failure when the proposer never
  // returned a reply.
  std::optional<harvest::Cost> cost;
  const Gate gate(proposer, selection, cost);
  auto driven = harvest::harvest_record(record, staging, gate, corpus, nullptr);
  if (!driven) {
    Attempt failed;
    failed.model_basis = cost ? std::string(codex_transport::price::to_string(cost->basis)) : std::string("unknown");
    failed.unknown_cost_reason = cost && cost->reason ? *cost->reason : driven.error();
    failed.model_usd = cost ? cost->usd : std::nullopt;
    failed.embedding_usd = 0.0;
    failed.known_lower_bound_usd = cost ? cost->lower_bound_usd : 0.0;
    // Copies the error, which is moved out only at the return below.
    failed.outcomes = {driven.error()};
    attempts.push_back(std::move(failed));
    return std::move(driven.error());
  }

  Attempt done;
  for (const auto& [id, written] : driven->written) {
    if (written.kind == harvest::Written::Kind::NotWritten) {
      done.outcomes.push_back(fmt::format("{}: refused: {}", id, written.message));
      continue;
    }
    // The file is read back and put through `edit`, so a harvested entry meets the same rules as a
    // hand-written one. A failure here skips this entry and the loop goes on.
    auto text = gate_read_written(written.path);
    if (!text) {
      done.outcomes.push_back(fmt::format("{}: unknown: {}", id, text.error()));
      continue;
    }
    auto kept = edit(*text, corpus);
    done.outcomes.push_back(kept ? fmt::format("{}: candidate retained", id)
                                 : fmt::format("{}: refused: {}", id, kept.error()));
  }
  const harvest::Cost& spent = driven->cost;
  done.model_basis = std::string(codex_transport::price::to_string(spent.basis));
  done.unknown_cost_reason = spent.reason;
  done.model_usd = spent.usd;
  done.embedding_usd = driven->embedding_known ? std::optional<double>(driven->embedding_usd) : std::nullopt;
  // With a model bound of 0.02 and a known embedding cost of 0.001 this is 0.021; with the
  // embedding cost unknown it stays 0.02 and `embedding_usd` is null.
  done.known_lower_bound_usd = spent.lower_bound_usd + (driven->embedding_known ? driven->embedding_usd : 0.0);
  // Appended even when no entry was kept; the outcomes then say why.
  attempts.push_back(std::move(done));
  return std::nullopt;
}

}  // namespace knowledge::workbench
