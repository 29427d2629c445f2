// Fuzz target for the route contract readers, which take records from outside
// agents and other processes: the first byte picks the reader, the rest is its
// input text. Every reader must give a record or an error for any bytes, and what
// it reads must write back to text that reads as the same record.
//
//   build-fuzz/fuzz/fuzz_route_contract -max_total_time=300 fuzz/corpus-route-contract
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dispatch.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "route_contract/detail/reading.h"
#include "route_contract/digest.h"
#include "route_contract/observation.h"
#include "route_contract/pending.h"
#include "route_contract/session.h"
#include "route_contract/session/control.h"

namespace {

using fuzz::trap;
namespace rc = route_contract;

// The record's compact text reads back and writes the same bytes again.
template <class Record>
void stable_text(const Record& record) {
  const std::string text = record.compact();
  auto again = Record::parse(text);
  trap(again.has_value());
  trap(again->compact() == text);
}

void observation(std::string_view bytes) {
  auto o = rc::observation::Observation::parse(bytes);
  if (!o) return;
  trap(o->compact() == platform::json::compact(o->to_json()));
  stable_text(*o);
  auto pretty = rc::observation::Observation::parse(o->pretty());
  trap(pretty.has_value() && pretty->compact() == o->compact());
  trap(rc::observation::bounded(o->body.pretty()).size() <= rc::observation::text_bound);
}

void pending_request(std::string_view bytes) {
  auto r = rc::pending::Request::parse(bytes);
  if (!r) return;
  stable_text(*r);
  trap(r->sealed_text() == rc::digest::canonical(r->sealed_tuple()));
  const bool valid = r->valid();
  (void)r->accepts(
      rc::pending::Reply{r->id, r->scope, r->input_digest, rc::pending::Answer{rc::pending::Answer::Cancel{}}});
  r->seal();
  trap(r->id == rc::digest::digest_of(r->sealed_tuple()));
  if (valid) trap(r->valid());
}

// Whatever the checks accept reads back equal: a request built around any input
// (read without the strict reader's depth bound) that `valid` accepts reads back
// alone, and inside a snapshot that `Snapshot::valid` accepts.
void checked_request(std::string_view bytes) {
  auto input = platform::json::read_text(bytes, {.max_depth = 4096});
  if (!input) return;
  rc::pending::Request r;
  r.schema = rc::pending::request_schema;
  r.scope = rc::pending::Scope{"local", "t1", 1, 1};
  r.authority = rc::pending::Authority{"intent", "grant", "/work", "target"};
  r.native_call = "call";
  r.tool = "tool";
  r.input = std::move(*input);
  r.form = rc::pending::Form{rc::pending::Form::Approval{}};
  r.seal();
  if (!r.valid()) return;
  const std::string text = r.compact();
  auto again = rc::pending::Request::parse(text);
  trap(again.has_value() && again->compact() == text && again->valid());

  rc::pending::Snapshot s;
  s.schema = rc::pending::snapshot_schema;
  s.scope = r.scope;
  s.revision = 1;
  s.active = true;
  s.entries.push_back(rc::pending::Entry{std::move(r), std::nullopt, std::nullopt});
  trap(s.valid());
  const std::string snapshot_text = s.compact();
  auto snapshot = rc::pending::Snapshot::parse(snapshot_text);
  trap(snapshot.has_value() && snapshot->compact() == snapshot_text);
}

void pending_snapshot(std::string_view bytes) {
  auto s = rc::pending::Snapshot::parse(bytes);
  if (!s) return;
  (void)s->valid();
  const std::string text = s->compact();
  auto again = rc::pending::Snapshot::parse(text);
  trap(again.has_value() && again->compact() == text);
}

void answer_and_form(std::string_view bytes) {
  if (auto a = rc::pending::Answer::parse(bytes)) stable_text(*a);
  auto f = rc::pending::Form::parse(bytes);
  if (!f) return;
  stable_text(*f);
  if (const auto* questionnaire = f->questionnaire()) {
    (void)questionnaire->valid();
    std::vector<rc::pending::QuestionAnswer> answers;
    for (const auto& q : questionnaire->questions) {
      answers.push_back({q.id,
                         q.choices.empty() ? std::vector<std::string>{} : std::vector<std::string>{q.choices[0].id},
                         q.choices.empty() ? std::optional<std::string>("text") : std::nullopt});
    }
    (void)questionnaire->accepts(answers);
  }
}

void descriptor(std::string_view bytes) {
  auto d = rc::session::Descriptor::parse(bytes);
  if (!d) return;
  const std::string text = d->pretty();
  auto again = rc::session::Descriptor::parse(text);
  trap(again.has_value() && *again == *d && again->pretty() == text);
}

void session_start(std::string_view bytes) {
  auto s = rc::session::control::Start::parse(bytes);
  if (!s) return;
  stable_text(*s);
  (void)s->valid_for(s->selection.provider, s->selection.model, s->selection.effort);
  (void)s->mode();
  if (s->native) {
    auto again = rc::session::control::Native::parse(s->native->compact());
    trap(again.has_value() && again->id() == s->native->id());
  }
}

// The canonical text of any value reads back as a value with the same text.
void canonical_text(std::string_view bytes) {
  auto value = rc::detail::read_text(bytes);
  if (!value) return;
  if (!platform::record::distinct_keys(*value)) return;
  const std::string text = rc::digest::canonical(*value);
  auto again = rc::detail::read_text(text);
  trap(again.has_value());
  trap(rc::digest::canonical(*again) == text);
  trap(rc::digest::digest_of(*again) == rc::digest::digest_of(*value));
}

void digest_text(std::string_view bytes) {
  auto d = rc::digest::Digest::try_from(std::string(bytes));
  const bool shaped = bytes.size() == rc::digest::text_length && bytes.starts_with(rc::digest::prefix) &&
                      bytes.find_first_not_of("0123456789abcdef", rc::digest::prefix.size()) == std::string_view::npos;
  trap(d.has_value() == shaped);
  if (d) trap(d->text() == bytes);
}

using fuzz::Target;

constexpr Target targets[] = {
    observation,   pending_request, pending_snapshot, answer_and_form, descriptor,
    session_start, canonical_text,  digest_text,      checked_request,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::dispatch(targets, data, size);
}
