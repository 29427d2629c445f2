#include "quorb_boundary/step.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/files.h"
#include "platform/text.h"
#include "quorb_boundary/plan.h"
#include "quorb_boundary/wall_git.h"

namespace quorb_boundary::step {

namespace fs = std::filesystem;

// A record's file and lead, and whether the lead was written, under its lock.
struct Record::Kept {
  std::filesystem::path file;
  std::string lead;
  std::mutex mutex;
  bool led = false;
};

Record Record::none() { return Record(nullptr); }

Record Record::in(fs::path file, std::string lead) {
  auto kept = std::make_shared<Kept>();
  kept->file = std::move(file);
  kept->lead = std::move(lead);
  kept->led = kept->lead.empty();
  return Record(std::move(kept));
}

Record Record::of(const std::optional<fs::path>& file) { return file ? in(*file) : none(); }

std::optional<fs::path> Record::file() const {
  if (!kept_) return std::nullopt;
  return kept_->file;
}

std::expected<void, boundary::Error> Record::add(std::string_view plan) const {
  if (!kept_ || plan.empty()) return {};
  const std::lock_guard lock(kept_->mutex);
  std::string lines = kept_->led ? std::string() : kept_->lead;
  lines.append(plan);
  lines.push_back('\n');
  if (auto added = wall::add_to_record(kept_->file, lines); !added) return added;
  kept_->led = true;
  return {};
}

fs::path caches_of(const fs::path& checkout) {
  if (const auto folders = wall::checkout_git_folders(checkout)) return folders->common;
  std::error_code error;
  const fs::path at = fs::canonical(checkout, error);
  return error ? checkout.lexically_normal() : at;
}

wall::Reach reach(const Step& step, const fs::path& own, wall::Reach base) {
  wall::Reach out = std::move(base);
  // What a step is given of its checkout is decided with the rest of what a run is
  // given (`wall::given`).
  switch (step.kind) {
    case Checkout::checked: out.checkout = step.checkout; break;
    case Checkout::copy: out.output.push_back(step.checkout); break;
    case Checkout::work:
      out.workspace = step.checkout;
      out.allowed.push_back({step.checkout, true});
      break;
  }
  out.output.insert(out.output.end(), step.output.begin(), step.output.end());
  // The checkout (and the one it is a copy of) is the agent's work: a folder inside
  // it is one the agent wrote.
  if (step.workspace) out.written.push_back(*step.workspace);
  out.allowed.insert(out.allowed.end(), step.given.begin(), step.given.end());
  for (const fs::path& path : step.readable) out.allowed.push_back({path, false});
  out.settings.insert(out.settings.end(), step.settings.begin(), step.settings.end());
  if (out.environment.empty()) out.environment = step.environment;
  out.hidden.insert(out.hidden.end(), step.hidden.begin(), step.hidden.end());
  out.sealed.insert(out.sealed.end(), step.sealed.begin(), step.sealed.end());
  out.git_configs.insert(out.git_configs.end(), step.git_configs.begin(), step.git_configs.end());
  out.network = out.network && step.network;
  if (step.pinned) out.pinned = step.pinned->path;
  // The caches of a step on the agent's work are its repository's (the checkout
  // the copy is made from, where the step runs on a copy of the agent's).
  if (out.agent == privacy::Agent::none && out.caches_of.empty() && !step.checkout.empty()) {
    out.caches_of = caches_of(step.workspace ? *step.workspace : step.checkout);
  }
  out.own = own;
  return out;
}

std::expected<Walled, boundary::Error> command(const Step& step, const fs::path& program,
                                               std::span<const std::string> arguments, const privacy::System& system) {
  if (!program.is_absolute()) return std::unexpected(boundary::Error::not_absolute(program));
  std::shared_ptr<const platform::Fd> pinned;
  if (step.pinned) {
    if (!step.pinned->bytes || !*step.pinned->bytes || step.pinned->path != program) {
      return std::unexpected(boundary::Error::io(std::make_error_code(std::errc::bad_file_descriptor)));
    }
    // A descriptor of its own, read from the start, for the sandbox program to copy.
    auto fresh = platform::files::reopen_sealed(*step.pinned->bytes);
    if (!fresh) return std::unexpected(boundary::Error::io(fresh.error()));
    pinned = std::make_shared<const platform::Fd>(std::move(*fresh));
  }
  const fs::path parent = step.own_parent.empty() ? platform::files::temporary_folder() : step.own_parent;
  auto made = wall::Folder::make(parent);
  if (!made) return std::unexpected(std::move(made.error()));
  auto folder = std::make_shared<const wall::Folder>(std::move(*made));
  auto wrapped = wall::wrap(program, reach(step, folder->path()), step.guard, system);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  if (!wrapped->guarded || !wrapped->plan || !wrapped->plan->entry) {
    return std::unexpected(boundary::Error::missing(program, "the sandbox program cannot be a step of its own"));
  }
  // The places the entry's rules let the program write.
  const plan::Entry& entry = *wrapped->plan->entry;
  std::vector<fs::path> writes = entry.write_beneath;
  writes.insert(writes.end(), entry.write_files.begin(), entry.write_files.end());
  Walled out{platform::process::Command(wrapped->program.string()), std::move(writes), std::move(folder),
             std::move(wrapped->record)};
  if (auto added = step.record.add(out.record); !added) out.unrecorded = std::move(added.error());
  out.command.args(wrapped->leading).args(arguments).new_session();
  if (wrapped->notice) out.command.confirm_start(*wrapped->notice);
  if (pinned) out.command.pass_descriptor(std::move(pinned), plan::pinned_descriptor);
  return out;
}

std::optional<std::string> unstarted(std::string_view what, const supervise::Ended& ended) {
  if (!ended.start_untold) return std::nullopt;
  const std::string said(platform::text::trim_white_space(ended.err.text));
  return fmt::format("the run's sandbox could not start {}: {}", what,
                     said.empty() ? std::string("its set-up failed") : said);
}

}  // namespace quorb_boundary::step
