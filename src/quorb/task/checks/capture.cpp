// Freezing a run's check context at admission.
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <set>

#include "nostr/contracts/json.h"
#include "platform/text.h"
#include "quorb/task/artifact.h"
#include "quorb/task/checks.h"
#include "quorb/task/record.h"

namespace quorb::task::checks {

namespace fs = std::filesystem;

namespace {

// A file of exactly 65,536 bytes is accepted. Both callers ask capture_read for one byte more, so
// a result of 65,537 bytes shows that the file is too long without reading the rest of it.
constexpr std::size_t capture_file_limit = 65'536;
// Instructions and knowledge are counted apart: Context::capture and lineage::capture each keep
// their own running total against this ceiling.
constexpr std::size_t capture_total_limit = 262'144;

// An open error that carries no system code is reported as permission denied, so the Io error does
// not hold a code that means success.
Error capture_io(const artifact::OpenError& error) {
  return Error::io(error.code ? error.code : std::make_error_code(std::errc::permission_denied));
}

// Reads at most `limit` bytes of the file opened below the workspace; none when it
// does not exist.
Result<std::optional<std::string>> capture_read(const fs::path& workspace, const fs::path& relative,
                                                std::size_t limit) {
  auto fd = artifact::confined_file(workspace, relative);
  if (!fd) {
    // A missing file gives an empty optional, while an existing empty file gives an empty string;
    // the callers treat the two differently.
    if (fd.error().not_found()) return std::optional<std::string>();
    return std::unexpected(capture_io(fd.error()));
  }
  std::string out;
  char buffer[16'384];
  // Reaching the limit is not an error here, since the caller judges the size. With a limit of
  // 65,537, four full reads of 16,384 bytes leave room for a last read of one byte.
  while (out.size() < limit) {
    const ssize_t got = ::read(fd->get(), buffer, std::min(sizeof buffer, limit - out.size()));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::io(std::error_code(errno, std::generic_category())));
    }
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return std::optional<std::string>(std::move(out));
}

// The folders whose "AGENTS.md" is read: the root, then each instruction target
// and its parents, each once, shallow first.
std::vector<fs::path> capture_instruction_folders(const Requirements* requirements) {
  // The empty path stands for the workspace root. It is put in both the list and the set, so the
  // root comes first even when there are no requirements.
  std::vector<fs::path> out{fs::path()};
  std::set<std::string> seen{""};
  if (!requirements) return out;
  for (const auto& target : requirements->instruction_targets) {
    std::vector<fs::path> chain;
    // Collects deepest first: "a/b/c" gives a/b/c, a/b, a, and stops because the parent of a
    // single relative name is empty. The reverse walk below then puts parents before children.
    for (fs::path folder = target.path(); !folder.empty(); folder = folder.parent_path()) chain.push_back(folder);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      // Targets "a/b" and "a/c" share the parent "a", which is added once: the result is root, a,
      // a/b, a/c.
      if (seen.insert(it->string()).second) out.push_back(*it);
    }
  }
  return out;
}

}  // namespace

Result<Context> Context::capture(const Task& task, const fs::path& workspace, const Requirements* requirements,
                                 const SuiteSource& suites) {
  if (requirements && requirements->schema != requirements_schema) {
    return std::unexpected(
        Error::invalid_command("new execution requires v2 requirements with explicit source lineage"));
  }
  Context out;
  out.schema = std::string(context_schema);
  out.task_revision = task.revision;
  out.prompt = std::string(task.effective_prompt());

  std::size_t total = 0;
  for (const fs::path& folder : capture_instruction_folders(requirements)) {
    const fs::path file = folder / "AGENTS.md";
    auto text = capture_read(workspace, file, capture_file_limit + 1);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) continue;
    // The size test must precede the UTF-8 test, because a read cut at the limit may end inside a
    // character and would be reported as bad text. The sum may equal the ceiling: 200,000 bytes
    // plus 62,144 passes, one more is refused.
    if ((*text)->size() > capture_file_limit || total + (*text)->size() > capture_total_limit) {
      return std::unexpected(Error::limit_exceeded());
    }
    if (!platform::text::is_utf8(**text)) return std::unexpected(Error::invalid_command("instructions must be UTF-8"));
    total += (*text)->size();
    auto path = PathText::from(file);
    auto scope = PathText::from(folder);
    if (!path || !scope) return std::unexpected(Error::invalid_command("instructions must be UTF-8"));
    // Members in a braced list are evaluated left to right, so the digest is taken before the last
    // member moves the text away.
    out.instructions.push_back(
        ContextFile{*path, *scope, nostr::contracts::json::digest_bytes(**text), std::move(**text)});
  }

  if (requirements) {
    auto plan = requirements->validate();
    if (!plan) return std::unexpected(std::move(plan.error()));
    // A plan without checks leaves the suites empty and does not consult the suite source, so that
    // source may then be unset.
    if (!plan->checks.empty()) {
      if (!suites) return std::unexpected(Error::invalid_command("the protected suite manifest is unreadable"));
      auto pinned = suites(*requirements, workspace);
      if (!pinned) return std::unexpected(std::move(pinned.error()));
      out.suites = std::move(*pinned);
    }
  }

  auto frozen = lineage::capture(requirements, workspace, task.task_id);
  if (!frozen) return std::unexpected(std::move(frozen.error()));
  out.lineage = std::move(frozen->lineage);
  out.knowledge = std::move(frozen->knowledge);
  // Has to stay last: the digest covers the fields filled in above, and Context::valid recomputes
  // it from them.
  out.digest = out.expected_digest();
  return out;
}

namespace lineage {

Result<Captured> capture(const Requirements* requirements, const fs::path& root, std::string_view current) {
  Captured out;
  out.lineage = Lineage::of(requirements);
  std::size_t knowledge_total = 0;
  if (requirements) {
    for (const auto& input : requirements->knowledge) {
      auto text = capture_read(root, input.path.path(), capture_file_limit + 1);
      if (!text) return std::unexpected(std::move(text.error()));
      // Unlike a missing "AGENTS.md", which is skipped, a missing knowledge document fails the
      // capture, since it was granted by name.
      if (!*text) return std::unexpected(Error::io(std::make_error_code(std::errc::no_such_file_or_directory)));
      knowledge_total += (*text)->size();
      if (knowledge_total > capture_total_limit) return std::unexpected(Error::limit_exceeded());
      if (!platform::text::is_utf8(**text)) return std::unexpected(Error::invalid_command("knowledge must be UTF-8"));
      FrozenKnowledge frozen{input, std::move(**text)};
      // Ties the bytes just read to the grant; this also refuses a text of 65,537 bytes, which the
      // total above would let through.
      if (!frozen.valid()) {
        return std::unexpected(Error::invalid_command("knowledge document differs from its exact grant"));
      }
      out.knowledge.push_back(std::move(frozen));
    }
  }
  // Runs even without knowledge, because the sources of the checks are tested against the current
  // task too.
  if (!out.lineage.excludes_current(out.knowledge, current)) {
    return std::unexpected(Error::invalid_command("knowledge or checks derive from the current task"));
  }
  return out;
}

}  // namespace lineage

}  // namespace quorb::task::checks
