// Fuzz target for the readers of extension-evaluation credit: the first byte picks
// a route, the rest is its input. No reader may crash, hang or let an exception
// escape, and every refusal carries a message.
//
// Routes: 0 an event as JSON text, read as a publication as it is; 1 the same event
// signed again with a fixed key (the key of the seeds' evaluator and defaults root),
// so that the reader gets past the signature; 2 a report text; 3 a profile (strict
// JSON); 4 an admission document; 5 a release event (signed again) and its manifest
// bytes, split at the first NUL byte; 6 a bag of events (a JSON array), each signed
// again with one of four fixed keys picked by its created_at, given to the trainer
// map, the publication index, the validations and the candidate list.
//
// Seeds: PELLUMBRIX_FUZZ_SEEDS=fuzz/corpus-eval-credit build-fuzz/fuzz/fuzz_eval_credit
//   build-fuzz/fuzz/fuzz_eval_credit -max_total_time=600 fuzz/corpus-eval-credit
#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/nostr/eval_builders.h"
#include "dispatch.h"
#include "nostr/contracts/json.h"
#include "nostr/domain/event.h"
#include "nostr/domain/expanded.h"
#include "nostr/eval_ext.h"
#include "platform/json_reader.h"
#include "xp_ledger/eval.h"
#include "xp_ledger/trainers.h"

namespace {

using Json = nlohmann::ordered_json;
using nostr::domain::event::Event;
using nostr::domain::expanded::RelaySigner;
namespace ee = nostr::eval_ext;

// The evaluator and root of the seeds, then three more keys for the bag.
const std::array<std::string, 4> kFuzzSecrets{eval_test::kEvaluator, eval_test::kCheckers[0], eval_test::kCheckers[1],
                                              eval_test::kCheckers[2]};

const RelaySigner& fuzz_signer(std::size_t n) {
  static const std::array<RelaySigner, 4> signers{
      *RelaySigner::from_secret_hex(kFuzzSecrets[0]), *RelaySigner::from_secret_hex(kFuzzSecrets[1]),
      *RelaySigner::from_secret_hex(kFuzzSecrets[2]), *RelaySigner::from_secret_hex(kFuzzSecrets[3])};
  return signers[n % signers.size()];
}

template <class T>
void check(const std::expected<T, nostr::contracts::error::ContractError>& result) {
  using Code = nostr::contracts::error::RefusalCode;
  if (!result) {
    const auto& error = result.error();
    fuzz::trap(!error.message.empty() || error.code == Code::UnsupportedFeature);
  }
}

std::optional<Event> signed_again(const Event& event, std::size_t key) {
  auto out = fuzz_signer(key).sign(event.created_at, event.kind, event.tags, event.content);
  if (!out) return std::nullopt;
  return std::move(*out);
}

void publication_reader(const Event& event) {
  const auto read = ee::parse_publication(event);
  check(read);
  if (!read) return;
  fuzz::trap(read->pubkey == read->report.evaluator && read->id == event.id);
  const std::vector<Event> none;
  check(ee::verified_trainer(*read, none));
  (void)ee::linkage(*read, *read);
  (void)xp_ledger::eval::cited(event);
}

void event_as_is(std::string_view bytes) {
  if (auto event = Event::from_text(bytes)) publication_reader(*event);
}

void event_signed_again(std::string_view bytes) {
  auto event = Event::from_text(bytes);
  if (!event) return;
  if (auto again = signed_again(*event, 0)) publication_reader(*again);
}

void report(std::string_view bytes) { check(ee::parse_report(bytes)); }

void profile(std::string_view bytes) {
  if (auto value = nostr::contracts::json::parse_strict(bytes)) check(ee::parse_profile(*value));
}

void admission(std::string_view bytes) {
  const auto read = ee::parse_admission(bytes);
  check(read);
  if (read) fuzz::trap(read->decision != "admit" || !read->validation.empty());
}

void release(std::string_view bytes) {
  const std::size_t nul = bytes.find('\0');
  auto event = Event::from_text(bytes.substr(0, nul));
  if (!event) return;
  auto again = signed_again(*event, 0);
  if (!again) return;
  const std::string_view manifest = nul == std::string_view::npos ? std::string_view() : bytes.substr(nul + 1);
  check(ee::parse_release(*again, manifest));
}

void bag(std::string_view bytes) {
  auto value = platform::json::read_text(bytes, platform::json::general_options());
  if (!value || !value->is_array() || value->size() > 64) return;
  std::vector<Event> events;
  for (const Json& element : *value) {
    auto event = Event::from_json(element);
    if (!event) continue;
    events.push_back(*event);
    if (auto again = signed_again(*event, event->created_at)) events.push_back(std::move(*again));
  }
  const auto map = xp_ledger::trainers::Trainers::read(events);
  for (const Event& event : events) (void)map.trainer_of(event.pubkey);
  const auto index = xp_ledger::eval::publications(events);
  (void)xp_ledger::eval::validations(events, index);
  const auto list = xp_ledger::eval::candidates(events, map, {});
  for (const auto& candidate : list) {
    for (const auto& row : candidate.results) fuzz::trap(row.checks.size() >= 3 && !row.validations.empty());
  }
  (void)xp_ledger::eval::candidates_text(list);
}

const fuzz::Target targets[] = {event_as_is, event_signed_again, report, profile, admission, release, bag};

// Inputs of every route from the test builders (the route byte first).
std::vector<std::string> seed_inputs() {
  const auto routed = [](char route, const std::string& text) { return std::string(1, route) + text; };
  std::vector<std::string> out;
  eval_test::World w;
  const Event result = w.result();
  const Event check0 = w.check(result, eval_test::kCheckers[0]);
  const Event validation = w.validation(result);
  const Event request = eval_test::request_event(eval_test::kRequester, eval_test::pub(eval_test::kEvaluator));
  eval_test::ReportSpec hosted = w.spec(eval_test::kEvaluator);
  hosted.requester = eval_test::pointer(request);
  const Event hosted_result = eval_test::publish(eval_test::kEvaluator,
                                                 {eval_test::report_json(hosted), "", "", &request, true}, 1100);
  for (const Event* e : {&result, &check0, &validation, &hosted_result}) {
    out.push_back(routed(0, e->to_compact()));
    out.push_back(routed(1, e->to_compact()));
  }
  const Json report_value = eval_test::report_json(w.spec(eval_test::kEvaluator));
  out.push_back(routed(2, platform::json::compact(report_value)));
  out.push_back(routed(3, platform::json::compact(report_value["meta"]["ext_eval"])));
  const std::string admission_bytes =
      eval_test::canonical(eval_test::admission_json(w.tool.event, {result}, {validation}));
  out.push_back(routed(4, admission_bytes));
  const auto defaults = eval_test::release(eval_test::kEvaluator, "quorb-defaults", 1500, {w.tool.event.id},
                                           Json::array({eval_test::receipt_json(admission_bytes)}));
  out.push_back(routed(5, defaults.event.to_compact() + std::string(1, '\0') + defaults.manifest));
  Json events = Json::array();
  for (const Event& e : {w.tool.event, w.suite.event, w.suite2.event, result, check0, validation,
                         w.check(result, eval_test::kCheckers[1], 1201), w.check(result, eval_test::kCheckers[2], 1202),
                         eval_test::profile_event(eval_test::kCheckers[3], {eval_test::pub(eval_test::kCheckers[0])}),
                         eval_test::link_event(eval_test::kCheckers[0], eval_test::pub(eval_test::kCheckers[3]))}) {
    events.push_back(e.to_json());
  }
  out.push_back(routed(6, events.dump()));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::write_seeds_if_asked(seed_inputs);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::dispatch(targets, data, size);
}
