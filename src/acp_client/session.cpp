/*
 * Opens, uses and ends one conversation with an agent program. Opening starts the process and then
 * runs a fixed sequence over its client: initialize, authenticate, load or create a session, set a
 * mode. A failed step collects the standard-error tail, stops the process and returns a Failure. A
 * successful opening moves the agent and the answers into the Session, on which later turns and
 * closing work.
 */
#include "acp_client/session.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "platform/text.h"

namespace acp_client::session {

Failure Failure::start(std::string message) {
  Failure f;
  f.kind_ = Kind::Start;
  f.message_ = std::move(message);
  return f;
}

// Sets `error_` together with the Exchange kind, because `to_string` dereferences `error_` for
// that kind without a check.
Failure Failure::exchange(client::ClientError error, std::vector<std::string> tail) {
  Failure f;
  f.kind_ = Kind::Exchange;
  f.error_ = std::move(error);
  f.tail_ = std::move(tail);
  return f;
}

std::string Failure::to_string() const {
  if (kind_ == Kind::Start) return message_;
  std::string text = error_->to_string();
  if (!tail_.empty()) {
    text += fmt::format("; the agent's last standard error lines: {}", fmt::join(tail_, " | "));
  }
  return text;
}

Session::Session(process::Agent agent, wire::Initialized initialized, wire::Opened opened,
                 std::optional<std::string> note, bool loaded)
    : agent_(std::move(agent)),
      initialized_(std::move(initialized)),
      opened_(std::move(opened)),
      note_(std::move(note)),
      loaded_(loaded) {}

std::expected<Session, Failure> Session::open(const Opening& opening, const Stop& stop,
                                              const platform::clock::Clock& clock) {
  auto started = process::Agent::start(opening.spec, clock);
  if (!started) return std::unexpected(Failure::start(std::move(started.error())));
  process::Agent agent = std::move(*started);
  auto& client = agent.client();
  // Every handshake call gets this same wait of 60 s. It carries no cancel part, because no prompt
  // turn is running yet.
  const client::Wait wait{std::chrono::seconds(60), stop, std::nullopt};
  const std::string cwd = platform::text::path_text(opening.spec.cwd);

  auto fail = [&agent](client::ClientError error) {
    // The tail is read up to what the agent wrote before its last line; a program
    // that exited may still be closing its standard error after its last words.
    if (error.kind() == client::ClientError::Kind::Exited) agent.settle_tail(std::chrono::milliseconds(500));
    // The tail has to be taken before the stop, which releases the agent.
    auto tail = agent.stderr_tail();
    (void)std::move(agent).stop(std::chrono::seconds(2));
    return std::unexpected(Failure::exchange(std::move(error), std::move(tail)));
  };

  auto initialized = client.initialize(wait);
  if (!initialized) return fail(std::move(initialized.error()));
  if (opening.auth_method) {
    // A wanted method that the agent does not offer is skipped without an error, and the opening
    // goes on without authenticating.
    for (const auto& method : initialized->auth_methods) {
      if (method.id != *opening.auth_method) continue;
      if (auto done = client.authenticate(method.id, wait); !done) return fail(std::move(done.error()));
      break;
    }
  }
  std::optional<wire::Opened> opened;
  std::optional<std::string> note;
  bool loaded = false;
  if (opening.resume) {
    if (!initialized->agent_capabilities.load_session) {
      note = "the agent cannot load a session";
    } else {
      auto load = client.load_session(*opening.resume, cwd, wait);
      if (load) {
        opened = std::move(*load);
        loaded = true;
      } else if (load.error().kind() == client::ClientError::Kind::Refused) {
        // Only a refusal falls back to a new session: `opened` stays empty, so the next step
        // creates one, and the agent's message is kept as the note. A failure of another kind ends
        // the opening.
        note = load.error().error()->message;
      } else {
        return fail(std::move(load.error()));
      }
    }
  }
  if (!opened) {
    std::optional<Json> meta;
    // The extra data goes to a new session only; a loaded one is not given it.
    if (opening.meta) meta = opening.meta->get();
    auto created = client.new_session(cwd, meta, wait);
    if (!created) return fail(std::move(created.error()));
    opened = std::move(*created);
  }
  if (opening.mode) {
    // A mode that cannot be set fails the whole opening and stops the agent, even though the
    // session already exists by then.
    if (auto set = client.set_mode(opened->session_id, *opening.mode, wait); !set) return fail(std::move(set.error()));
  }
  return Session(std::move(agent), std::move(*initialized), std::move(*opened), std::move(note), loaded);
}

std::expected<wire::Prompted, client::ClientError> Session::prompt(std::string_view text, client::Handler& handler,
                                                                   platform::clock::Duration silence,
                                                                   platform::clock::Duration grace, const Stop& stop) {
  const std::string session_id = opened_.session_id;
  Json block = Json::object();
  block["type"] = "text";
  block["text"] = std::string(text);
  Json params = Json::object();
  params["sessionId"] = session_id;
  params["prompt"] = Json::array({std::move(block)});
  const client::Wait wait{silence, stop, client::Wait::Cancel{session_id, grace}};
  return agent_.client().typed("session/prompt", std::move(params), handler, wait, &wire::read_prompted);
}

bool Session::close(platform::clock::Duration grace) && { return std::move(agent_).stop(grace); }

std::uint32_t Session::pid() const {
  const auto group = agent_.group();
  // Only a positive id is converted, so a negative one gives 0 instead of wrapping to a huge
  // unsigned number.
  return group > 0 ? static_cast<std::uint32_t>(group) : 0;
}

}  // namespace acp_client::session
