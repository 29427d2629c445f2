#pragma once
// The step loop's own memory and phases, shared by its two sources (run.cpp: the
// start, the step and the end; run_finish.cpp: the test and finish phase). Not for
// other callers: `run::run` is the interface.
//
// One `Loop` per run, used by the run's thread alone (the first step's judgment
// runs on a second thread but touches none of it).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pellumbrix_loop/run.h"
#include "pellumbrix_loop/transcript.h"

namespace pellumbrix_loop::run::detail {

class Loop {
 public:
  Loop(state::State state, std::string_view instruction, const env::Hooked& env, const Crew& crew, const Limits& limits,
       Observer& observer, const platform::clock::Clock& clock);

  Finished go();

 private:
  using Step = std::optional<Ending>;  // an ending, or none to go on with the next step

  // run.cpp
  void start_up();
  Step one_step();
  void retrieve_step();
  Step judged(const models::Judgment& judgment);
  Step generated_reply(models::Generated& generated, models::Generate& used, std::uint64_t prompt_bytes);
  Step reply(const models::NextAction& action);
  Step commands(const models::NextAction& action);
  Step finish_without_tests();
  void record(const models::NextAction& action, std::vector<state::CommandResult> results,
              std::vector<std::string> skipped);
  void note(std::string text) { state_.notes.push_back(std::move(text)); }
  models::Generate& generator_for_step();
  Finished end(Ending ending);
  double seconds() const;
  void emit(Event::Value value);
  double spent() const { return model_.known + orwick_.known + embeddings_.known; }

  // run_finish.cpp
  Step finish_phase(const models::NextAction& action);
  Step with_acceptance(const models::NextAction& action);
  Step without_acceptance(const models::NextAction& action);
  void freeze(bool& froze, bool& added);
  void count_streaks();
  void streak_dispute();
  // The coverage check; true when it found something uncovered and the step ends.
  bool coverage();
  Step finish_check(const models::NextAction& action);
  Step stop_hook();

  const env::Hooked& env_;
  const Crew& crew_;
  const Limits& limits_;
  Observer& observer_;
  const platform::clock::Clock& clock_;
  std::string instruction_;
  state::State state_;
  state::Summaries summaries_;  // of state_'s actions, for the decision service's state

  platform::clock::Time start_{};
  std::uint64_t step_ = 0;
  Spend orwick_;
  Spend model_;
  Spend embeddings_;
  bool strong_ = false;
  std::uint64_t strong_used_ = 0;
  std::uint64_t bad_ = 0;
  std::uint64_t idle_ = 0;
  std::uint64_t stuck_ = 0;
  bool halt_ = false;
  bool stop_hook_active_ = false;
  std::uint64_t compactions_ = 0;
  std::string system_;
  transcript::Transcript transcript_;
  std::unordered_map<std::string, Retrieval> cache_;
  Searches searches_;
  std::vector<Used> used_;

  // This step's.
  std::optional<std::string> knowledge_text_;
  std::optional<double> progress_;
  std::string rendered_;
  bool failed_ = false;

  // The test and finish phase's.
  std::uint64_t green_ = 0;
  bool green_flag_ = false;
  std::uint64_t refused_ = 0;
  std::map<std::string, std::uint64_t> streaks_;
  std::vector<std::string> streak_disputed_;
  std::uint64_t coverage_count_ = 0;
  bool uncovered_ = false;
  pellumbrix_loop::gate::GateState gates_;
  std::vector<std::string> asked_;
};

}  // namespace pellumbrix_loop::run::detail
