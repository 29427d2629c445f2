// Refusals read from Vertex AI's error bodies and OpenCode's recorded errors.
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "pellumbrix_loop/capacity.h"
#include "platform/json_reader.h"
#include "platform/record.h"
#include "platform/saturating.h"
#include "platform/text.h"

namespace pellumbrix_loop::capacity {
namespace reports_detail {

namespace record = platform::record;

constexpr std::string_view kQuotaFailureType = "type.googleapis.com/google.rpc.QuotaFailure";
constexpr std::string_view kRetryInfoType = "type.googleapis.com/google.rpc.RetryInfo";

// Reads one entry of the error's details. A type other than the two known ones is no error: the
// entry stays `Other` and is passed over later.
record::Result<VertexDetail> read_detail(const Json& v) {
  VertexDetail detail;
  std::optional<std::string> type;
  std::optional<std::vector<Json>> violations;
  // Missing values at the end of the array form count as absent keys, as in the
  // object form: every member is read as `defaulted`.
  auto read = record::read(v, {"VertexDetail"},
                           {record::defaulted("@type", type), record::defaulted("retryDelay", detail.retry_delay),
                            record::defaulted("violations", violations,
                                              [](const Json& list) -> record::Result<std::optional<std::vector<Json>>> {
                                                // A null list is treated like a missing key; a value
                                                // that is neither null nor a sequence fails the
                                                // whole detail.
                                                if (list.is_null()) return std::nullopt;
                                                auto items = record::sequence(list);
                                                if (!items) return std::unexpected(std::move(items.error()));
                                                return std::vector<Json>((*items)->begin(), (*items)->end());
                                              })});
  if (!read) return std::unexpected(std::move(read.error()));
  // An empty optional equals no string, so a detail without "@type" falls through both tests.
  if (type == kQuotaFailureType) {
    detail.type = DetailType::QuotaFailure;
  } else if (type == kRetryInfoType) {
    detail.type = DetailType::RetryInfo;
  }
  detail.violations = violations ? violations->size() : 0;
  return detail;
}

// One detail that doesn't read makes the whole error fail, and with it the envelope. An unknown
// status, by contrast, reads well and stays `Other`, which `Refusal::vertex` then turns down.
record::Result<VertexError> read_vertex_error(const Json& v) {
  VertexError error;
  std::optional<std::string> status;
  std::optional<std::vector<VertexDetail>> details;
  auto read = record::read(
      v, {"VertexError"},
      {record::defaulted("status", status),
       record::defaulted("details", details,
                         [](const Json& list) -> record::Result<std::optional<std::vector<VertexDetail>>> {
                           if (list.is_null()) return std::nullopt;
                           auto items = record::list<VertexDetail>(list, read_detail);
                           if (!items) return std::unexpected(std::move(items.error()));
                           return std::move(*items);
                         })});
  if (!read) return std::unexpected(std::move(read.error()));
  if (status == "RESOURCE_EXHAUSTED") error.status = Code::ResourceExhausted;
  if (details) error.details = std::move(*details);
  return error;
}

record::Result<VertexError> read_envelope(const Json& v) {
  std::optional<VertexError> error;
  auto read = record::read(
      v, {"Envelope"},
      {record::required("error", error, [](const Json& inner) -> record::Result<std::optional<VertexError>> {
        auto read_error = read_vertex_error(inner);
        if (!read_error) return std::unexpected(std::move(read_error.error()));
        return std::optional<VertexError>(std::move(*read_error));
      })});
  if (!read) return std::unexpected(std::move(read.error()));
  // The key is required and its reader hands back a value on success, so the optional is filled
  // once the read has succeeded.
  return std::move(*error);
}

// A decimal floating-point text (an optional "+" and an exponent allowed) that is
// finite and not negative.
std::optional<double> non_negative_number(std::string_view text) {
  // `from_chars` takes no leading plus, so one is removed here. The next line refuses a second
  // sign: "+5" gives 5, "++5" and "+-5" give none.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text, so "5s" is refused although it begins with a number.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  // `from_chars` also accepts "inf" and "nan", which would have no meaning as a delay.
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

// Expects a finite, non-negative number, as `non_negative_number` gives. It rounds up so that the
// wait never ends early: 1.2 becomes 2.
std::uint64_t ceil_seconds(double seconds) {
  const double rounded = std::ceil(seconds);
  // The constant is 2 to the power of 64, the first double too large for the result type.
  // Converting it or anything above would be undefined, so such values become the largest integer.
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds A to Z by hand, so the result doesn't depend on the locale and other bytes must match
    // exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The number in the first header whose name matches `wanted` without regard to
// ASCII case; none when it is absent, not a string or not a number.
std::optional<double> header_number(const std::map<std::string, Json>& headers, std::string_view wanted) {
  // The map is sorted by bytes, so "Retry-After" is met before "retry-after". The first match
  // decides: if its value is unusable, the result is none and a second spelling isn't tried.
  for (const auto& [name, value] : headers) {
    if (!same_ignoring_ascii_case(name, wanted)) continue;
    if (!value.is_string()) return std::nullopt;
    return non_negative_number(platform::text::trim_white_space(value.get_ref<const std::string&>()));
  }
  return std::nullopt;
}

// OpenCode's error record: its class name, and the status and headers of the
// provider's answer.
struct OpencodeError {
  std::string name;
  std::optional<std::uint16_t> status_code;
  std::map<std::string, Json> response_headers;
};

record::Result<std::optional<std::map<std::string, Json>>> read_headers(const Json& v) {
  if (v.is_null()) return std::nullopt;
  auto object = record::map(v);
  if (!object) return std::unexpected(std::move(object.error()));
  std::map<std::string, Json> headers;
  // If a header name occurs twice in exactly the same spelling, the later value wins.
  for (const auto& [name, value] : v.items()) headers.insert_or_assign(name, value);
  return headers;
}

// The status and the headers are written straight into `error` from inside the reader for "data";
// `has_data` only gives that reader a place for its result. With "data" null or absent the status
// stays empty, and `Refusal::opencode` then finds no refusal.
record::Result<OpencodeError> read_opencode_error(const Json& v) {
  OpencodeError error;
  std::optional<bool> has_data;
  auto read = record::read(
      v, {"Error"},
      {record::required("name", error.name), record::defaulted("data", has_data, [&error](const Json& data) {
         if (data.is_null()) return record::Result<std::optional<bool>>(std::nullopt);
         std::optional<std::map<std::string, Json>> headers;
         auto inner = record::read(data, {"Data"},
                                   {record::defaulted("statusCode", error.status_code),
                                    record::defaulted("responseHeaders", headers, read_headers)});
         if (!inner) return record::Result<std::optional<bool>>(std::unexpected(std::move(inner.error())));
         if (headers) error.response_headers = std::move(*headers);
         return record::Result<std::optional<bool>>(true);
       })});
  if (!read) return std::unexpected(std::move(read.error()));
  return error;
}

}  // namespace reports_detail

std::optional<std::uint64_t> retry_delay_seconds(std::string_view text) {
  if (text.empty() || !text.ends_with('s')) return std::nullopt;
  text.remove_suffix(1);
  const auto point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  // Digits are needed before the point but not after it: ".5s" is refused, while "1.s" reads as 1.
  if (whole.empty()) return std::nullopt;
  for (const char c : fraction) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto seconds = platform::text::ascii_digits(whole);
  if (!seconds) return std::nullopt;
  // Any digit but zero in the fraction adds one second, so "1.5s" gives 2 and "1.000s" gives 1.
  // Working on the text avoids floating-point rounding.
  const bool rounds_up = fraction.find_first_not_of('0') != std::string_view::npos;
  return platform::saturating::add(*seconds, rounds_up ? 1 : 0);
}

std::optional<VertexError> VertexError::parse(std::string_view body) {
  platform::json::TextOptions options;
  options.keep_duplicates = true;
  auto value = platform::json::read_text(body, options);
  if (!value) return std::nullopt;
  // An array counts as a list of envelopes only if each item reads as one, even though only the
  // first is used. An empty array passes that test and gives none.
  if (value->is_array()) {
    std::optional<VertexError> first;
    bool all_envelopes = true;
    for (const auto& item : *value) {
      auto envelope = reports_detail::read_envelope(item);
      if (!envelope) {
        all_envelopes = false;
        break;
      }
      if (!first) first = std::move(*envelope);
    }
    if (all_envelopes) return first;
  }
  // An array with an item that is no envelope also arrives here and is tried as a single envelope
  // in array form.
  auto envelope = reports_detail::read_envelope(*value);
  if (!envelope) return std::nullopt;
  return std::move(*envelope);
}

std::optional<Refusal> Refusal::vertex(std::uint16_t status, std::optional<std::uint64_t> retry_after,
                                       std::string_view body, std::uint64_t now) {
  auto error = VertexError::parse(body);
  // The HTTP status and the status in the body must both report exhaustion; a 429 whose body
  // doesn't parse gives none.
  if (!error || status != 429 || error->status != Code::ResourceExhausted) return std::nullopt;
  Kind kind = Kind::rate_limit;
  std::optional<std::uint64_t> delay;
  for (const auto& detail : error->details) {
    if (detail.type == DetailType::QuotaFailure && detail.violations > 0) kind = Kind::usage_limit;
    // The first retry delay that can be read wins. An unreadable one leaves `delay` empty, so a
    // later detail may still supply it.
    if (!delay && detail.type == DetailType::RetryInfo && detail.retry_delay) {
      delay = retry_delay_seconds(*detail.retry_delay);
    }
  }
  // A delay from the body goes before the caller's `retry_after`. At 1000, a "1.5s" in the body
  // sets the reset to 1002 whatever `retry_after` says. A delay of 0 puts the reset at the
  // observation itself, so the until rule falls back to 300 seconds.
  if (!delay) delay = retry_after;
  std::optional<std::uint64_t> resets_at;
  if (delay) resets_at = platform::saturating::add(now, *delay);
  return Refusal(Provider::vertex, kind, now, resets_at);
}

std::optional<Refusal> Refusal::opencode(const Json& value, std::uint64_t now) {
  auto error = reports_detail::read_opencode_error(value);
  // A record without a status is turned down too, because an empty optional differs from 429.
  if (!error || error->name != "APIError" || error->status_code != 429) return std::nullopt;
  std::optional<std::uint64_t> delay;
  // The header in milliseconds is the finer one and goes first: "1500" becomes 2 seconds. If it is
  // absent or unusable, "retry-after" is read as plain seconds. A date there is no number, so no
  // reset is set and the until rule blocks for 1,800 seconds.
  if (auto ms = reports_detail::header_number(error->response_headers, "retry-after-ms")) {
    delay = reports_detail::ceil_seconds(*ms / 1000.0);
  } else if (auto seconds = reports_detail::header_number(error->response_headers, "retry-after")) {
    delay = reports_detail::ceil_seconds(*seconds);
  }
  std::optional<std::uint64_t> resets_at;
  if (delay) resets_at = platform::saturating::add(now, *delay);
  return Refusal(Provider::opencode, Kind::rate_limit, now, resets_at);
}

}  // namespace pellumbrix_loop::capacity
