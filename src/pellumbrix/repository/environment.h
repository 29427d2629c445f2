#pragma once
// The native stage's world: `Repository`, the step loop's environment, runs every
// command and file read as an admitted effect of the host; `RecordedEvents`, the
// loop's observer, writes every loop event into the trace; `Replies`, shared by
// the stage's generators and its recorded events, copies the model's reply text
// into the trace while it streams, one settled stretch at a time.
//
// All three belong to the thread that runs the native stage. `Replies` is fed
// from a generator's stream callback between loop events, never during one.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellumbrix/repository/host.h"
#include "pellumbrix_loop/env.h"
#include "pellumbrix_loop/reply.h"
#include "pellumbrix_loop/run.h"

namespace pellumbrix::repository {

// The state of one streamed reply: the tap over the next-action record's text and
// how many bytes of its reply text the trace already holds.
struct Streaming {
  pellumbrix_loop::reply::Tap tap;
  pellumbrix_loop::reply::Settler settler;
  std::size_t written = 0;
};

class Replies {
 public:
  explicit Replies(Host& host) : host_(host) {}

  // Starts a new reply.
  void begin() { state_ = Streaming{}; }
  // Takes one streamed piece of the model's output text; writes the reply text
  // that has settled since the last step, when it is not all white space.
  void feed(std::string_view delta);
  // The state so far, leaving a fresh one.
  Streaming take();

 private:
  Host& host_;
  Streaming state_;
};

class Repository final : public pellumbrix_loop::env::Env {
 public:
  explicit Repository(Host& host) : host_(host) {}

  pellumbrix_loop::state::CommandResult run(std::string_view command, std::chrono::seconds timeout) override;
  std::optional<std::string> read(std::string_view path) override;
  std::vector<std::string> steering() override { return host_.steering(); }
  bool stopped() override { return host_.cancelled(); }

 private:
  Host& host_;
};

class RecordedEvents final : public pellumbrix_loop::run::Observer {
 public:
  RecordedEvents(Host& host, Replies& replies) : host_(host), replies_(replies) {}

  void event(const pellumbrix_loop::run::Event& event, double seconds) override;

 private:
  Host& host_;
  Replies& replies_;
};

}  // namespace pellumbrix::repository
