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

namespace {

// The places the entry's rules let the program write, as its leading words name them.
std::vector<fs::path> step_entry_writes(std::span<const std::string> leading) {
  std::vector<fs::path> out;
  const auto entry = std::find(leading.begin(), leading.end(), plan::entry_word);
  if (entry == leading.end()) return out;
  for (auto it = entry + 1; it != leading.end() && *it != "--"; ++it) {
    if ((*it == plan::write_beneath_word || *it == plan::write_file_word) && it + 1 != leading.end()) {
      out.emplace_back(*++it);
    }
  }
  return out;
}

}  // namespace

wall::Reach check_reach(const Step& step, const fs::path& own) {
  wall::Reach reach;
  // What a check is given of its checkout is decided with the rest of what a run is
  // given (`wall::given`).
  if (step.own_checkout) {
    reach.allowed.push_back({step.checkout, true});
  } else {
    reach.checkout = step.checkout;
  }
  for (const fs::path& path : step.output) reach.allowed.push_back({path, true});
  for (const fs::path& path : step.readable) reach.allowed.push_back({path, false});
  reach.own = own;
  return reach;
}

std::expected<Walled, boundary::Error> command(const Step& step, const fs::path& program,
                                               std::span<const std::string> arguments, const privacy::System& system) {
  if (!program.is_absolute()) return std::unexpected(boundary::Error::not_absolute(program));
  fs::path parent = step.own_parent;
  if (parent.empty()) {
    std::error_code error;
    parent = fs::temp_directory_path(error);
    if (error || !parent.is_absolute()) parent = "/tmp";
  }
  auto made = wall::Folder::make(parent);
  if (!made) return std::unexpected(std::move(made.error()));
  auto folder = std::make_shared<const wall::Folder>(std::move(*made));
  auto wrapped = wall::wrap(program, check_reach(step, folder->path()), nullptr, system);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  if (!wrapped->guarded) {
    return std::unexpected(boundary::Error::missing(program, "the sandbox program cannot be a step of its own"));
  }
  std::vector<std::string> leading = std::move(wrapped->leading);
  std::vector<std::string> more;
  if (!step.network) {
    // The entry makes the step's network namespace, once it has read this
    // computer's socket listing for the sockets it hides, and brings up its loopback.
    const auto entry = std::find(leading.begin(), leading.end(), plan::entry_word);
    if (entry == leading.end()) return std::unexpected(boundary::Error::unsupported("this operating system"));
    leading.insert(entry + 1, std::string(plan::own_network_word));
    more.insert(more.end(), {"--cap-add", "CAP_NET_ADMIN"});
  }
  std::shared_ptr<const platform::Fd> pinned;
  if (step.pinned) {
    if (!step.pinned->bytes || !*step.pinned->bytes || step.pinned->path != program) {
      return std::unexpected(boundary::Error::io(std::make_error_code(std::errc::bad_file_descriptor)));
    }
    // A descriptor of its own, read from the start, for the sandbox program to copy.
    auto fresh = platform::files::reopen_sealed(*step.pinned->bytes);
    if (!fresh) return std::unexpected(boundary::Error::io(fresh.error()));
    pinned = std::make_shared<const platform::Fd>(std::move(*fresh));
    more.insert(more.end(), {"--perms", "0555", "--ro-bind-data", std::to_string(plan::pinned_descriptor),
                             step.pinned->path.string()});
  }
  if (!more.empty()) {
    // The sandbox program's own words end at its first "--".
    const auto end = std::find(leading.begin(), leading.end(), "--");
    if (end == leading.end()) return std::unexpected(boundary::Error::unsupported("this operating system"));
    leading.insert(end, more.begin(), more.end());
  }
  Walled out{platform::process::Command(wrapped->program.string()), step_entry_writes(leading), std::move(folder)};
  out.command.args(leading).args(arguments).new_session();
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
