#pragma once
// The native stage's judges. `native::NativeJudge` asks the decision service the
// loop's questions under the admitted decision model, one attempt per decision,
// and keeps the call, its answer or failure in the trace; once the hosted service
// refuses for a reason that will not pass, it switches itself off for the run.
// `RecordedJudge` wraps it as the "decision" effect of the host, set against the
// run's cancellation (which wins a tie).
//
// Judgments never fail: a failure travels in the judgment's `error`. A judge
// belongs to the thread that runs the native stage; a 25 ms watcher thread only
// requests the stop of the decision request in flight.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "orwick/client.h"
#include "pellumbrix/repository/host.h"
#include "pellumbrix_loop/models.h"

namespace pellumbrix::repository::native {

// The model's name as the door names it: OpenRouter's naming at the OpenRouter API
// base, the gateway's at the gateway's base, unchanged elsewhere.
std::string served_name(std::string_view model, const std::optional<std::string>& door);

class NativeJudge final : public pellumbrix_loop::models::Judge {
 public:
  // A ready client, or why there is none.
  using Decisions = std::variant<orwick::client::Client, std::string>;

  NativeJudge(Decisions decisions, Host& host) : decisions_(std::move(decisions)), host_(host) {}

  pellumbrix_loop::models::Judgment judge(const pellumbrix_loop::models::QuestionSet& set, const Json& state) override;
  void set_stop(std::stop_token stop) { stop_ = std::move(stop); }

 private:
  pellumbrix_loop::models::Judgment answered(const pellumbrix_loop::models::QuestionSet& set,
                                             const orwick::client::Client& client,
                                             const orwick::answers::KelthorneResponse& response,
                                             std::uint64_t milliseconds);

  Decisions decisions_;
  Host& host_;
  std::optional<std::string> switched_off_;
  std::stop_token stop_;
};

}  // namespace pellumbrix::repository::native

namespace pellumbrix::repository {

class RecordedJudge final : public pellumbrix_loop::models::Judge {
 public:
  RecordedJudge(native::NativeJudge& inner, Host& host) : inner_(inner), host_(host) {}

  pellumbrix_loop::models::Judgment judge(const pellumbrix_loop::models::QuestionSet& set, const Json& state) override;

 private:
  native::NativeJudge& inner_;
  Host& host_;
};

}  // namespace pellumbrix::repository
