#pragma once
// One session with an agent program over the Agent Client Protocol: `open` starts
// the program and performs the opening handshake (initialize, authenticate when the
// agent offers the wanted method, a loaded or a new session, a mode), `prompt` runs
// one prompt turn, and `close` stops the program's whole process group.
//
// A session owns its agent and serves one turn at a time; it is used by one thread
// at a time. A failed turn leaves it open. Dropping a session without closing it
// kills the program itself (not its group).
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp_client/client.h"
#include "acp_client/process.h"
#include "acp_client/wire.h"
#include "platform/clock.h"

namespace acp_client::session {

using Json = nlohmann::ordered_json;

// Everything that opening needs.
struct Opening {
  process::Spec spec;
  std::optional<std::string> resume;       // a session to load instead of a new one
  std::optional<std::string> mode;         // a mode to set once the session exists
  std::optional<std::string> auth_method;  // used when the agent offers it
  std::optional<wire::Box> meta;           // "_meta" of a new session
};

// Why opening failed.
class Failure {
 public:
  enum class Kind { Start, Exchange };

  static Failure start(std::string message);
  static Failure exchange(client::ClientError error, std::vector<std::string> tail);

  Kind kind() const { return kind_; }
  const std::optional<client::ClientError>& error() const { return error_; }
  const std::vector<std::string>& tail() const { return tail_; }
  // The start message; or the error's text, then "; the agent's last standard error
  // lines: {}" with the lines joined by " | " when any were kept.
  std::string to_string() const;

 private:
  Kind kind_ = Kind::Start;
  std::string message_;
  std::optional<client::ClientError> error_;
  std::vector<std::string> tail_;
};

// The stop probe of opening and of a turn. Empty: never.
using Stop = std::function<bool()>;

class Session {
 public:
  // Deadlines are read off `clock`, which must outlive the session.
  static std::expected<Session, Failure> open(const Opening& opening, const Stop& stop,
                                              const platform::clock::Clock& clock = platform::clock::real());

  // One prompt turn: the text as a single text block; updates, permission requests
  // and other calls go to `handler`. `silence` bounds the time without a usable
  // line; once `stop` turns true the agent is asked to cancel and given `grace`.
  std::expected<wire::Prompted, client::ClientError> prompt(std::string_view text, client::Handler& handler,
                                                            platform::clock::Duration silence,
                                                            platform::clock::Duration grace, const Stop& stop);

  // Stops the agent (see `process::Agent::stop`): true when its group is gone.
  bool close(platform::clock::Duration grace) &&;

  const wire::Initialized& initialized() const { return initialized_; }
  const wire::Opened& opened() const { return opened_; }
  const std::string& id() const { return opened_.session_id; }
  // Why a requested load did not happen.
  const std::optional<std::string>& note() const { return note_; }
  bool loaded() const { return loaded_; }
  // The agent's process id, 0 when unknown.
  std::uint32_t pid() const;
  std::vector<std::string> stderr_tail() const { return agent_.stderr_tail(); }

 private:
  Session(process::Agent agent, wire::Initialized initialized, wire::Opened opened, std::optional<std::string> note,
          bool loaded);

  process::Agent agent_;
  wire::Initialized initialized_;
  wire::Opened opened_;
  std::optional<std::string> note_;
  bool loaded_ = false;
};

}  // namespace acp_client::session
