/*
 * Starts the child between the two halves of the memory handshake. Arming changes the command and
 * serving must come before the spawn, because the child holds back its program until a verdict
 * arrives. Finishing follows whether or not the spawn worked, so a refusal can carry a placement
 * to settle.
 */
#include "supervise/spawn.h"

#include <utility>

#include "platform/files.h"

namespace supervise::spawn {

std::expected<Spawned, Refused> spawn(platform::process::Command command, std::optional<std::uint64_t> cap,
                                      platform::process::Stdio input) {
  std::optional<memory::unix::Handshake> handshake;
  if (cap) {
    auto armed = memory::unix::arm(command, *cap);
    if (!armed) return std::unexpected(Refused{armed.error(), std::nullopt});
    handshake.emplace(std::move(*armed));
  }
  command.standard_input(input)
      .standard_output(platform::process::Stdio::Pipe)
      .standard_error(platform::process::Stdio::Pipe);
  std::optional<memory::unix::Serving> serving;
  if (handshake) serving.emplace(std::move(*handshake).serve());

  auto child = platform::process::spawn(command);

  std::optional<memory::unix::Placed> placed;
  // A failed spawn has no group, so the placement gets an empty one.
  if (serving) placed.emplace(std::move(*serving).finish(child ? child->group() : platform::process::Group()));
  if (!child) {
    // A refused data limit can show up as EINVAL, which `of_system` would file under `io`; it is
    // reported as denied instead.
    const bool data_limit = placed && placed->refuses_data_limit(child.error());
    std::string message = placed ? placed->refusal(child.error()) : platform::files::io_error_text(child.error());
    Error failure = data_limit ? Error::denied(std::move(message))
                               : Error::of_system(child.error(), std::move(message));
    return std::unexpected(Refused{std::move(failure), std::move(placed), child.error()});
  }
  // Built before `*child` is moved into the result.
  group::Tree tree(child->group());
  return Spawned{std::move(*child), std::move(placed), std::move(tree)};
}

}  // namespace supervise::spawn
