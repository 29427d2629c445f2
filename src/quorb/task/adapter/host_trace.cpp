// The run's stop answers, the trace gate and the recorded effects, reads and
// steering.
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <thread>

#include "fmt/format.h"
#include "nostr/contracts/json.h"
#include "platform/text.h"
#include "quorb/task/adapter/host.h"
#include "quorb/task/artifact.h"
#include "quorb/task/store.h"
#include "quorb_boundary/boundary.h"

namespace quorb::task::adapter {

namespace fs = std::filesystem;
using atif::document::Source;
using atif::document::Step;

namespace {

// A step is measured by its charge, the trace by the sum of charges. Up to the free zone a step
// may be as large as the ceiling; from there to the hard stop just small steps are accepted.
constexpr std::uint64_t trace_step_ceiling = 8'388'608;
constexpr std::uint64_t trace_free_zone = 50'331'648;
constexpr std::uint64_t trace_small_step = 65'536;
constexpr std::uint64_t trace_hard_stop = 58'720'256;
// Added to the text length of each step, so a long run of tiny steps also uses up the budget.
constexpr std::uint64_t trace_overhead = 256;
constexpr std::uint64_t read_cap_limit = 1'048'576;

// Stops at UINT64_MAX instead of wrapping, since a wrapped total would look small and pass the
// limits in append.
std::uint64_t trace_saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// File content need not be valid UTF-8, which a JSON string requires, so bytes are kept as
// numbers: "A" and a newline become [65, 10]. Going through unsigned char keeps bytes from 128 up
// from turning negative.
nlohmann::ordered_json trace_byte_array(std::string_view bytes) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (unsigned char c : bytes) out.push_back(static_cast<unsigned>(c));
  return out;
}

}  // namespace

// ---- stop ----

bool Host::cancelled() {
  // The answer is sticky: after a seen stop or a fault it stays true without another read of the
  // task.
  if (marks_.stop_seen || fault_) return true;
  auto task = read_task(interactive_wait);
  if (task) {
    // Any status other than running ends the run, not just a cancel request, and the mark also
    // makes later stop_asked calls answer true.
    if (task->status == Status::running) return false;
    marks_.stop_seen = true;
    return true;
  }
  // A busy store says nothing about the task, so the run goes on and the next call asks again. Any
  // other read error becomes the run's fault.
  if (task.error().kind() == Error::Kind::Busy) return false;
  fail(task.error().message());
  return true;
}

// Polls until the token is stopped or cancelled() says yes. The caller is not told which of the
// two happened. The sleep is given the token as well.
void Host::wait_cancelled(std::stop_token stop) {
  const auto& clock = settings_.clock ? *settings_.clock : platform::clock::real();
  while (!stop.stop_requested() && !cancelled()) clock.sleep_for(std::chrono::milliseconds(25), stop);
}

// Narrower than cancelled(): a fault does not count as a stop, and an unreadable task answers
// false without raising one. That lets finish tell a requested stop from a failure of the host.
bool Host::stop_asked() {
  if (marks_.stop_seen) return true;
  auto task = read_task(interactive_wait);
  return task && task->status == Status::cancel_requested;
}

// ---- trace ----

void Host::evidence_failed(const Error& error) {
  // Marks the evidence incomplete and faults the run in both cases. The extra disk_full mark is
  // what lets finish choose the "disk_full" ending.
  marks_.evidence_incomplete = true;
  if (owner::full_disk(error)) {
    marks_.disk_full = true;
    fail(fmt::format("the disk is full, so task evidence could not be retained: {}", error.message()));
  } else {
    fail(fmt::format("task evidence could not be retained: {}", error.message()));
  }
}

// The common way into the log for steps and for its finish. The writer is called inside the
// attempt handed to the full-disk wait, so it must leave its captured step intact for another try.
Result<void> Host::keep_evidence(const std::function<atif::log::Result<void>(atif::log::Log&)>& write) {
  const std::function<Result<void>()> attempt = [&]() -> Result<void> {
    if (!trace_) return std::unexpected(Error::io(std::make_error_code(std::errc::bad_file_descriptor)));
    auto written = write(*trace_);
    if (written) return {};
    // The log's own code is passed on when it has one, so the cause survives the change of error
    // type; otherwise a general I/O error stands in.
    if (written.error().code()) return std::unexpected(Error::io(written.error().code()));
    return std::unexpected(Error::io(std::make_error_code(std::errc::io_error)));
  };
  const auto& clock = settings_.clock ? *settings_.clock : platform::clock::real();
  return owner::wait_out_full_disk<void>(settings_.evidence_limit, settings_.evidence_pause, attempt, clock);
}

// Success does not prove that the step was written: once the trace is capped, a step that does not
// fit is dropped and still returns success. The marks carry that loss.
Result<void> Host::append(const Step& original) {
  Step step = original;
  // Ties each decision reading to its run: task "t7" in run 2 gives "t7-2". The key is set on a
  // copy, so the caller's step is unchanged.
  const std::string outcome_key = fmt::format("{}-{}", task_id(), run_number());
  {
    auto& extra = step.extensions.get();
    if (extra.is_object() && extra.contains("decision_readings") && extra["decision_readings"].is_array()) {
      for (auto& reading : extra["decision_readings"]) {
        if (reading.is_object()) reading["outcome_key"] = outcome_key;
      }
    }
  }
  std::string text;
  try {
    // Serialized before anything is charged or written, so a step that cannot be serialized leaves
    // the trace and its count alone.
    text = step.compact();
  } catch (const std::exception&) {
    return std::unexpected(Error::unsupported_schema());
  }
  const std::uint64_t charge = text.size() + trace_overhead;
  const std::uint64_t total = trace_saturating_add(trace_bytes_, charge);
  // With 50,331,000 bytes used, a step of 1,000 characters charges 1,256 and is kept, although the
  // total passes the free zone. One of 100,000 charges 100,256 and is left out, because it is over
  // the small-step size.
  if (charge <= trace_step_ceiling && total <= trace_hard_stop &&
      (total <= trace_free_zone || charge <= trace_small_step)) {
    auto kept = keep_evidence([&](atif::log::Log& log) { return log.append(step); });
    if (!kept) {
      evidence_failed(kept.error());
      return kept;
    }
    // Counted after the write succeeded, so a failed step uses none of the budget.
    trace_bytes_ = total;
    return {};
  }
  marks_.evidence_incomplete = true;
  if (marks_.capped) return {};
  // Set before the note is written, so at most one note is attempted even if that write fails.
  // Small steps that still fit are accepted afterwards.
  marks_.capped = true;
  nlohmann::ordered_json note = nlohmann::ordered_json::object();
  note["omitted_bytes"] = charge;
  note["trace_limit"] = trace_free_zone;
  const Step capped = Step::said(Source::System,
                                 "The transcript reached its size bound, so bulky records are left out from here; "
                                 "the run goes on.")
                          .noting("evidence_capped", std::move(note));
  // Goes straight to the log and not through append, where the size limits could drop the note
  // itself.
  auto kept = keep_evidence([&](atif::log::Log& log) { return log.append(capped); });
  if (!kept) evidence_failed(kept.error());
  return kept;
}

// Callers record the intent here before they act, then pass the returned number to result(), which
// pairs the two records.
Result<std::uint64_t> Host::effect(std::string_view kind, Json arguments) {
  if (cancelled()) return std::unexpected(Error::invalid_transition());
  const std::uint64_t sequence = effect_sequence_ + 1;
  nlohmann::ordered_json effect = nlohmann::ordered_json::object();
  effect["sequence"] = sequence;
  effect["kind"] = kind;
  // Must come before the arguments are moved on the next line.
  effect["arguments_digest"] = atif::document::digest(arguments);
  effect["arguments"] = std::move(arguments);
  // Keys in their written order: sequence, kind, arguments, arguments_digest.
  nlohmann::ordered_json ordered = nlohmann::ordered_json::object();
  ordered["sequence"] = effect["sequence"];
  ordered["kind"] = effect["kind"];
  ordered["arguments"] = std::move(effect["arguments"]);
  ordered["arguments_digest"] = effect["arguments_digest"];
  const Step step = Step::said(Source::System, "Adapter effect intent retained before dispatch.")
                        .noting("effect", std::move(ordered));
  if (auto written = append(step); !written) return std::unexpected(std::move(written.error()));
  // Advanced after append returns success, so an intent that failed to be written does not use up
  // a number.
  effect_sequence_ = sequence;
  return sequence;
}

// Unlike effect(), there is no check for cancellation here: an effect that has already begun can
// still have its outcome recorded after a stop.
Result<void> Host::result(std::uint64_t sequence, std::string_view kind, Json result) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["sequence"] = sequence;
  value["kind"] = kind;
  value["result"] = std::move(result);
  return append(
      Step::said(Source::System, "Adapter effect observation retained.").noting("effect_result", std::move(value)));
}

Result<void> Host::observe(const route_contract::observation::Observation& observation) {
  const auto& scope = observation.scope;
  // The observation must name this task, run and generation, and zero is refused for its
  // generation and sequence. With generation_ at 3, a late observation from generation 2 is turned
  // away before it reaches the trace.
  const bool fits = observation.schema == route_contract::observation::schema && scope.host == "local" &&
                    !scope.task.empty() && scope.task == task_id() && scope.turn == run_number() &&
                    scope.generation != 0 && observation.seq != 0 && scope.generation == generation_;
  if (!fits) return std::unexpected(Error::invalid_command("this run has already moved on"));
  nlohmann::ordered_json value;
  try {
    value = observation.to_json();
  } catch (const std::exception&) {
    return std::unexpected(Error::unsupported_schema());
  }
  return append(Step::said(Source::System, "").noting("quorb_observation", std::move(value)));
}

Result<route_contract::pending::Authority> Host::pending_authority(
    const route_contract::observation::Scope& scope) const {
  // The same scope rule as in observe, so a request from an earlier run or generation gets no
  // authority.
  if (scope.host != "local" || scope.task != task_id() || scope.turn != run_number() || scope.generation == 0 ||
      scope.generation != generation_) {
    return std::unexpected(Error::invalid_command("this request is for another run"));
  }
  // Asked for on each call, so the authority carries the workspace's identity at this moment
  // beside the digests of the intent and the grant.
  auto target = workspace_identity();
  if (!target) return std::unexpected(std::move(target.error()));
  return route_contract::pending::Authority{task_.intent_digest, admission_.grant_digest,
                                            platform::text::utf8_lossy(admission_.workspace.text()),
                                            std::move(*target)};
}

// ---- reads and steering ----

Result<std::optional<std::string>> Host::read(std::string_view path, std::uint64_t max_bytes) {
  // Refused before an effect is recorded, so a bad limit leaves no trace entry. The upper bound
  // also keeps max_bytes + 1 from overflowing below.
  if (max_bytes == 0 || max_bytes > read_cap_limit) return std::unexpected(Error::limit_exceeded());
  fs::path relative(path);
  if (relative.is_absolute()) {
    // An absolute path is accepted inside the workspace and then made relative, so the trace holds
    // the short form: in /w, /w/src/a.txt becomes src/a.txt.
    if (!quorb_boundary::boundary::within(relative, workspace())) return std::unexpected(Error::unsafe_path());
    relative = relative.lexically_relative(workspace());
    if (relative == ".") relative.clear();
  }
  nlohmann::ordered_json arguments = nlohmann::ordered_json::object();
  arguments["path"] = relative.string();
  arguments["max_bytes"] = max_bytes;
  // From here on each way out first tries to write a result under this sequence, so the intent
  // does not stay unanswered.
  auto sequence = effect("read", std::move(arguments));
  if (!sequence) return std::unexpected(std::move(sequence.error()));

  auto file = artifact::confined_file(workspace(), relative);
  // A missing file is an answer, not an error: the trace gets a null observation and the caller an
  // empty optional. An empty file gives an empty string instead.
  if (!file && file.error().not_found()) {
    nlohmann::ordered_json observed = nlohmann::ordered_json::object();
    observed["observation"] = nullptr;
    if (auto written = result(*sequence, "read", std::move(observed)); !written) {
      return std::unexpected(std::move(written.error()));
    }
    return std::optional<std::string>();
  }
  if (!file) {
    nlohmann::ordered_json refused = nlohmann::ordered_json::object();
    // The trace keeps the detailed reason, while the caller gets the general unsafe path error.
    refused["refused"] = file.error().message();
    if (auto written = result(*sequence, "read", std::move(refused)); !written) {
      return std::unexpected(std::move(written.error()));
    }
    return std::unexpected(Error::unsafe_path());
  }
  std::string bytes;
  char buffer[65'536];
  // Reads one byte past the limit to tell a full file from a cut one. With max_bytes 10, a 25-byte
  // file yields 11 bytes and is trimmed to 10 as truncated; a 10-byte file ends at 10 and is not.
  while (bytes.size() < max_bytes + 1) {
    const ssize_t got = ::read(file->get(), buffer, std::min<std::size_t>(sizeof buffer, max_bytes + 1 - bytes.size()));
    // An interrupted read delivered nothing and is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // errno is saved first, because the calls that follow may overwrite it.
      const std::error_code code(errno, std::generic_category());
      marks_.evidence_incomplete = true;
      fail("an admitted file read failed before a complete observation");
      const Error error = Error::io(code);
      nlohmann::ordered_json failed = nlohmann::ordered_json::object();
      failed["status"] = "read_error";
      failed["error"] = error.message();
      // What was read before the error is still evidence, so it is kept with its own digest and
      // marked as not complete.
      failed["partial_bytes"] = trace_byte_array(bytes);
      failed["partial_digest"] = nostr::contracts::json::digest_bytes(bytes);
      failed["observation_complete"] = false;
      if (auto written = result(*sequence, "read", std::move(failed)); !written) {
        return std::unexpected(std::move(written.error()));
      }
      return std::unexpected(Error::io(code));
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  const bool truncated = bytes.size() > max_bytes;
  if (truncated) bytes.resize(max_bytes);
  nlohmann::ordered_json observation = nlohmann::ordered_json::object();
  observation["bytes"] = trace_byte_array(bytes);
  // Covers the bytes returned to the caller, after trimming, and not the rest of a truncated file.
  observation["digest"] = nostr::contracts::json::digest_bytes(bytes);
  observation["truncated"] = truncated;
  nlohmann::ordered_json observed = nlohmann::ordered_json::object();
  observed["observation"] = std::move(observation);
  if (auto written = result(*sequence, "read", std::move(observed)); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return std::optional<std::string>(std::move(bytes));
}

std::vector<std::string> Host::steering() {
  auto taken = settings_.services.take_steers(store(), task_id());
  if (!taken) return {};
  if (taken->set_aside > 0) {
    // Lines the chat side wrote that are no message: the run says where they went.
    nlohmann::ordered_json aside = nlohmann::ordered_json::object();
    aside["lines"] = taken->set_aside;
    aside["file"] = platform::text::path_text(steer::unread_path(store(), task_id()));
    if (taken->aside_error) aside["error"] = *taken->aside_error;
    // Built before the step is made, because it reads the file name from aside, which is then
    // moved into the step.
    const std::string text =
        taken->aside_error
            ? fmt::format("{} could not be read and could not be set aside: {}",
                          platform::text::counted(taken->set_aside, "steering line"), *taken->aside_error)
            : fmt::format("{} could not be read; set aside in {}",
                          platform::text::counted(taken->set_aside, "steering line"), aside["file"].get<std::string>());
    (void)append(Step::said(Source::System, text).noting("steer_set_aside", std::move(aside)));
  }
  // Messages enter the trace in the order taken, as the user's words. The result of append is
  // ignored, so a message still reaches the caller when its record could not be written; append
  // reports that failure itself.
  for (const auto& message : taken->messages) {
    nlohmann::ordered_json read = nlohmann::ordered_json::object();
    read["read"] = true;
    (void)append(Step::said(Source::User, message).noting("steer", std::move(read)));
  }
  return std::move(taken->messages);
}

}  // namespace quorb::task::adapter
