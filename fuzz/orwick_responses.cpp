// Fuzz target for what the decision-service client reads from outside: response
// bodies (decoding, the wire readers, the blame of a bad answer), failed-response
// bodies, question sets and decision requests from peers, retry-after headers and
// HTTP dates, and base URLs. The first byte picks the reader. No input may crash,
// hang or break the invariants checked here.
//
//   build-fuzz/fuzz/fuzz_orwick_responses -max_total_time=300 fuzz/corpus-orwick
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dispatch.h"
#include "orwick/answers.h"
#include "orwick/error.h"
#include "orwick/nip_dec.h"
#include "orwick/questions.h"
#include "orwick/retry.h"
#include "orwick/transport.h"
#include "platform/http_date.h"
#include "platform/json_text.h"
#include "platform/url.h"

namespace {

using fuzz::trap;
namespace ans = orwick::answers;
using Json = nlohmann::ordered_json;

bool unit_range(double x) { return std::isfinite(x) && x >= 0 && x <= 1; }

// A body that decodes gives answers that keep the value rules, and decoding the
// same bytes again gives the same answers.
void decode_response(std::string_view bytes) {
  ans::RawResponse raw;
  raw.status = 200;
  raw.body = std::string(bytes);
  auto decoded = ans::KelthorneResponse::decode(raw);
  if (!decoded) {
    trap(decoded.error().kind() == orwick::error::Error::Kind::Decode);
    (void)decoded.error().message();
    return;
  }
  for (const auto& [name, answer] : decoded->answers) {
    if (const auto* noul = std::get_if<ans::NoulAnswer>(&answer.form)) {
      trap(unit_range(noul->noul));
    } else if (const auto* choice = std::get_if<ans::ChoiceAnswer>(&answer.form)) {
      trap(unit_range(choice->confidence) && choice->probabilities.contains(choice->choice));
    } else {
      const auto& score = std::get<ans::ScoreAnswer>(answer.form);
      trap(unit_range(score.confidence) && std::isfinite(score.score));
      trap(!score.legend.empty() || !score.probabilities.empty());
    }
  }
  (void)decoded->answers_value();
  (void)decoded->service();
  (void)decoded->usage.cost_usd();
  auto again = ans::KelthorneResponse::decode(raw);
  trap(again.has_value() && again->answers == decoded->answers && again->model == decoded->model);
  (void)decoded->check_against(orwick::questions::Questions().with("x", orwick::questions::Noul{}));
}

// One answer text through the type, the three typed readers and the blame.
void answer_readers(std::string_view bytes) {
  (void)ans::read_wire(bytes);
  (void)ans::read_tag(bytes);
  const bool noul = ans::read_noul(bytes).has_value();
  const bool choice = ans::read_choice(bytes).has_value();
  const bool score = ans::read_score(bytes).has_value();
  const auto noul_blame = ans::blame_field(bytes, ans::noul_fields);
  const auto choice_blame = ans::blame_field(bytes, ans::choice_fields);
  const auto score_blame = ans::blame_field(bytes, ans::score_fields);
  // A record that reads has nothing to blame.
  if (noul) trap(!noul_blame.has_value());
  if (choice) trap(!choice_blame.has_value());
  if (score) trap(!score_blame.has_value());
}

// A failed response's body: the API error's text never fails, and only the
// fallback is cut (to 200 characters and an ellipsis).
void failed_body(std::string_view bytes) {
  auto body = orwick::transport::parse_body(bytes);
  orwick::error::ApiError api("POST http://h/v1/kelthorne", 500, {}, body);
  (void)api.text();
  (void)orwick::error::Error(api).message();
}

// Questions read from a peer: reading never fails, and what was read writes back
// to a value that reads as the same question.
void question_set(std::string_view bytes) {
  auto value = orwick::transport::read_json(bytes);
  if (!value) return;
  (void)orwick::nip_dec::DecisionRequest::from_value(*value);
  auto set = orwick::questions::Questions::from_map(*value);
  (void)set.validate();
  const Json written = set.to_value();
  auto reread = orwick::questions::Questions::from_map(written);
  trap(reread.to_value() == written);
  std::string direct;
  trap(set.append_compact(direct) && direct == platform::json::compact(written));
  (void)orwick::questions::read_legend(bytes);
  (void)orwick::questions::read_noul_criteria(bytes);
}

// Retry-after values and HTTP dates: a wait is never negative (it cannot be) and
// never panics; the first line is "retry-after-ms", the rest "retry-after".
void retry_after(std::string_view bytes) {
  const auto newline = bytes.find('\n');
  platform::http::HeaderMap headers;
  if (newline != std::string_view::npos) {
    headers.append("retry-after-ms", std::string(bytes.substr(0, newline)));
    headers.append("retry-after", std::string(bytes.substr(newline + 1)));
  } else {
    headers.append("retry-after", std::string(bytes));
  }
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  (void)orwick::retry::parse_retry_after_at(headers, now);
  (void)orwick::retry::parse_seconds(bytes, 0.001);
  if (auto date = platform::http_date::parse(bytes, now)) {
    trap(platform::http_date::parse(platform::http_date::format(*date), now) == date ||
         date->time_since_epoch().count() < -62167219200);  // before year 0: not writable in four digits
  }
}

// A URL that parses serialises to a text that parses to the same serialisation.
void base_url(std::string_view bytes) {
  auto url = platform::url::parse(bytes);
  if (!url) return;
  const std::string text = url->serialize();
  auto again = platform::url::parse(text);
  trap(again.has_value() && again->serialize() == text);
}

const fuzz::Target targets[] = {decode_response, answer_readers, failed_body, question_set, retry_after, base_url};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::dispatch(targets, data, size);
}
