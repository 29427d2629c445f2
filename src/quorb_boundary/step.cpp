#include "quorb_boundary/step.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/files.h"
#include "platform/text.h"
#include "quorb_boundary/plan.h"

namespace quorb_boundary::step {

namespace fs = std::filesystem;

wall::Reach check_reach(const Step& step, const fs::path& own) {
  wall::Reach reach;
  // What a check is given of its checkout is decided with the rest of what a run is
  // given (`wall::given`).
  if (step.own_checkout) {
    reach.output.push_back(step.checkout);
  } else {
    reach.checkout = step.checkout;
  }
  reach.output.insert(reach.output.end(), step.output.begin(), step.output.end());
  // The checkout (and the one it is a copy of) is the agent's work: a folder inside
  // it is one the agent wrote.
  if (step.workspace) reach.written.push_back(*step.workspace);
  for (const fs::path& path : step.readable) reach.allowed.push_back({path, false});
  reach.settings = step.settings;
  reach.environment = step.environment;
  reach.network = step.network;
  if (step.pinned) reach.pinned = step.pinned->path;
  reach.own = own;
  return reach;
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
  auto wrapped = wall::wrap(program, check_reach(step, folder->path()), nullptr, system);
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
