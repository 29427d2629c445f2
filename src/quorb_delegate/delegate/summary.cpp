// A turn's usage, cost, limit and failure class, read from the agent's raw lines.
#include "quorb_delegate/delegate/summary.h"

#include "quorb_delegate/delegate/executor.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "atif/document.h"
#include "platform/json_edit.h"
#include "platform/json_reader.h"
#include "platform/saturating.h"
#include "platform/text.h"
#include "quorb_engine_status/limit.h"
#include "supervise/supervise.h"

namespace quorb_delegate::delegate {

namespace {

using Json = nlohmann::ordered_json;

// An absent member and one that is not a string both give none, so callers can compare the result
// with a literal directly: none equals no text.
std::optional<std::string> summary_text(const Json& value, std::initializer_list<std::string_view> path) {
  const auto* at = platform::json::member_at(value, path);
  if (at == nullptr || !at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

// Only a number held as an unsigned integer counts. A negative value such as -1 or a fraction such
// as 1.5 gives none instead of being converted.
std::optional<std::uint64_t> summary_count(const Json& value, std::initializer_list<std::string_view> path) {
  const auto* at = platform::json::member_at(value, path);
  if (at == nullptr || !at->is_number_unsigned()) return std::nullopt;
  return at->get<std::uint64_t>();
}

// Takes the pointer of a member lookup as it is, null included. Unlike summary_count it accepts
// integers and fractions alike, since a cost may be written either way.
std::optional<double> summary_number(const Json* at) {
  if (at == nullptr || !at->is_number()) return std::nullopt;
  return at->get<double>();
}

// Makes no check of the type: whatever value the member holds is kept for the summary as the agent
// wrote it.
std::optional<platform::json::Box> summary_copy(const Json& value, std::string_view name) {
  const auto* at = platform::json::member_at(value, {name});
  if (at == nullptr) return std::nullopt;
  return platform::json::Box(*at);
}

// Milliseconds to whole seconds, rounded down, the unit that the limit times use.
std::uint64_t summary_now() { return atif::document::now_ms() / 1000; }

// A retry delay header's seconds: a text read as a float, finite and not negative,
// divided by `per_second` and rounded up.
std::optional<std::uint64_t> retry_seconds(const Json* headers, std::string_view name, double per_second) {
  if (headers == nullptr || !headers->is_object()) return std::nullopt;
  for (const auto& [key, value] : headers->items()) {
    // Header names are matched without regard to ASCII case. The first match decides: if its value
    // is not a usable text, the result is none and later headers are not tried.
    if (!platform::text::ascii_iequals(key, name)) continue;
    if (!value.is_string()) return std::nullopt;
    const auto number =
        platform::text::parse_float_strict(platform::text::trim_white_space(value.get_ref<const std::string&>()));
    if (!number || !std::isfinite(*number) || *number < 0) return std::nullopt;
    // Rounding up keeps the wait from being shorter than asked: "1500" with per_second 1000 is 1.5
    // and becomes 2.
    const double seconds = std::ceil(*number / per_second);
    // The literal is 2^64, the first double too large for the result type. Converting it or
    // anything above would be undefined, so such delays become the largest count.
    if (seconds >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(seconds);
  }
  return std::nullopt;
}

}  // namespace

std::optional<limit::Limit> LimitEvidence::limit(std::string_view provider, std::uint64_t now) const {
  // The message is what makes a limit. A rejected event alone, even with a reset time, yields
  // none.
  if (!message) return std::nullopt;
  auto out = limit::Limit::from_message(provider, *message, at.value_or(now));
  out.status = status;
  // An event's data outranks what was derived from the message text: reset time and kind are both
  // replaced, and kind becomes none if the event named no type.
  if (event_seen) {
    out.resets_at = resets_at;
    out.source = limit::Source::rate_limit_event;
    out.kind = kind;
  }
  return out;
}

SummaryReader SummaryReader::of(Agent agent, std::string_view model) {
  SummaryReader out;
  out.agent_ = agent;
  // For Codex and dravenhal an empty model is stored as an empty string, which finish_codex then
  // uses as the key of model_usage. For Claude the field stays unset until the init record
  // arrives.
  if (agent == Agent::Codex || agent == Agent::Dravenhal || (agent == Agent::OpenCode && !model.empty())) {
    out.summary_.model = std::string(model);
  }
  return out;
}

// Called once for each output line, before finish. The agent chosen in `of` picks the dialect, and
// each dialect's reader only gathers state; limits and totals are settled in the matching finish
// method.
void SummaryReader::line(std::string_view raw) {
  const auto value = platform::json::read_text(raw);
  if (!value) return;
  switch (agent_) {
    case Agent::Claude: claude_line(*value); break;
    case Agent::Codex:
    case Agent::Dravenhal: codex_line(*value); break;
    case Agent::OpenCode: opencode_line(*value); break;
  }
}

// Sorts records by "type" and ignores the unknown ones. Rate-limit events and assistant errors
// only collect evidence; whether it counts is decided in finish_claude, once the result is known.
void SummaryReader::claude_line(const Json& value) {
  const auto type = summary_text(value, {"type"});
  if (!type) return;
  if (*type == "rate_limit_event") {
    if (summary_text(value, {"rate_limit_info", "status"}) == "rejected") {
      // A rejection without a usable reset time is passed over, so event_seen implies that
      // resets_at is set. A later rejection replaces the reset time and the kind of an earlier
      // one.
      if (auto resets = summary_count(value, {"rate_limit_info", "resetsAt"})) {
        evidence_.resets_at = resets;
        evidence_.event_seen = true;
        evidence_.kind = summary_text(value, {"rate_limit_info", "rateLimitType"});
      }
    }
  } else if (*type == "assistant") {
    if (summary_text(value, {"error"}) == "rate_limit") {
      const auto* content = platform::json::member_at(value, {"message", "content"});
      // The first rate-limit message is kept. Its text items are joined with line breaks; with no
      // text items the message is empty but still set, which is enough for LimitEvidence::limit to
      // report a limit.
      if (!evidence_.message) {
        std::string joined;
        bool first = true;
        if (content != nullptr && content->is_array()) {
          for (const auto& item : *content) {
            if (auto text = summary_text(item, {"text"})) {
              if (!first) joined.push_back('\n');
              joined += *text;
              first = false;
            }
          }
        }
        evidence_.message = std::move(joined);
      }
      if (auto stamp = summary_text(value, {"timestamp"})) {
        if (auto at = quorb_engine_status::limit::parse_iso(*stamp)) evidence_.at = at;
      }
    }
    // Several records can carry the same message id. Their token counts describe one message, so
    // the largest is kept instead of a sum: 100 and then 140 for one id leave 140.
    if (auto id = summary_text(value, {"message", "id"})) {
      std::uint64_t tokens = 0;
      // The context size is all input, cached or not: 10 input, 2000 cache-read and 300
      // cache-creation tokens make 2310. Missing counts are 0, and the sum stops at the largest
      // value instead of wrapping.
      for (const auto* name : {"input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"}) {
        tokens = platform::saturating::add(tokens, summary_count(value, {"message", "usage", name}).value_or(0));
      }
      // A linear search over a vector keeps the ids in order of first sight, the order in which
      // finish_claude lists the context sizes.
      auto found = std::find_if(message_tokens_.begin(), message_tokens_.end(),
                                [&](const auto& entry) { return entry.first == *id; });
      if (found == message_tokens_.end()) {
        message_tokens_.emplace_back(std::move(*id), tokens);
      } else {
        found->second = std::max(found->second, tokens);
      }
    }
  } else if (*type == "system") {
    if (summary_text(value, {"subtype"}) != "init") return;
    summary_.model = summary_text(value, {"model"});
    summary_.version = summary_text(value, {"claude_code_version"});
    summary_.key_source = summary_text(value, {"apiKeySource"});
  } else if (*type == "result") {
    // Each result record overwrites all these fields, so the last one wins, and a field it lacks
    // is reset to none.
    summary_.result_seen = true;
    summary_.text = summary_text(value, {"result"});
    const auto* is_error = platform::json::member_at(value, {"is_error"});
    // A missing or non-boolean flag stays none, not false. finish_claude and classify both ask for
    // an explicit false before they treat the turn as a success.
    summary_.is_error = is_error != nullptr && is_error->is_boolean() ? std::optional<bool>(is_error->get<bool>())
                                                                      : std::nullopt;
    summary_.subtype = summary_text(value, {"subtype"});
    summary_.turns = summary_count(value, {"num_turns"});
    summary_.cost_usd = summary_number(platform::json::member_at(value, {"total_cost_usd"}));
    summary_.duration_ms = summary_count(value, {"duration_ms"});
    summary_.duration_api_ms = summary_count(value, {"duration_api_ms"});
    summary_.session_id = summary_text(value, {"session_id"});
    summary_.usage = summary_copy(value, "usage");
    summary_.model_usage = summary_copy(value, "modelUsage");
    const auto* status = platform::json::member_at(value, {"api_error_status"});
    const bool status_429 = status != nullptr && status->is_number() && status->get<double>() == 429;
    const auto text = summary_.text.value_or("");
    // The wording is consulted only when the result is marked as an error, so a successful answer
    // that merely talks about limits is not mistaken for one. A 429 status needs no such wording.
    if (status_429 || (summary_.is_error == true && quorb_engine_status::limit::says_limited(text))) {
      // The range check keeps the narrowing cast exact. A status written as 429.0 still marks a
      // limit above, but leaves the stored status unset because it is not an unsigned integer.
      if (status != nullptr && status->is_number_unsigned() && status->get<std::uint64_t>() <= 0xFFFF) {
        evidence_.status = static_cast<std::uint16_t>(status->get<std::uint64_t>());
      }
      // Replaces any text taken from an earlier assistant record, while the time of that record
      // stays in evidence_.at.
      evidence_.message = text;
    }
  }
}

void SummaryReader::codex_line(const Json& value) {
  const auto type = summary_text(value, {"type"});
  if (!type) return;
  if (*type == "error") {
    if (auto message = summary_text(value, {"message"})) {
      // Among plain errors the first is kept, while a failed turn below always replaces it: errors
      // "A" and "B" followed by a failure "C" leave "C". The limit evidence is separate and keeps
      // the first message that speaks of a limit.
      if (!last_error_) last_error_ = *message;
      if (quorb_engine_status::limit::says_limited(*message) && !evidence_.message) evidence_.message = *message;
    }
  } else if (*type == "turn.failed") {
    turn_failed_ = true;
    // The default text ensures that a failed turn always leaves an error for finish_codex to put
    // in the summary.
    auto message = summary_text(value, {"error", "message"}).value_or("the turn failed");
    if (quorb_engine_status::limit::says_limited(message) && !evidence_.message) evidence_.message = message;
    last_error_ = std::move(message);
  } else if (*type == "thread.started") {
    summary_.session_id = summary_text(value, {"thread_id"});
  } else if (*type == "turn.completed") {
    ++completed_turns_;
    if (const auto* usage = platform::json::member_at(value, {"usage"}); usage != nullptr && usage->is_object()) {
      // Sums every unsigned member under its own name, so counters this code does not know still
      // reach model_usage. Turns with 50 and 70 output tokens add up to 120.
      for (const auto& [key, count] : usage->items()) {
        if (count.is_number_unsigned()) {
          usage_sums_[key] = platform::saturating::add(usage_sums_[key], count.get<std::uint64_t>());
        }
      }
    }
  } else if (*type == "item.completed") {
    const auto item_type = summary_text(value, {"item", "type"});
    // Only these kinds count as items; others, such as an unlisted or missing type, are left out
    // of the total.
    if (item_type == "web_search" || item_type == "file_change" || item_type == "agent_message" ||
        item_type == "mcp_tool_call" || item_type == "command_execution") {
      ++item_count_;
    }
    // The last agent message becomes the text. One without a text member clears what an earlier
    // message left.
    if (item_type == "agent_message") summary_.text = summary_text(value, {"item", "text"});
  }
}

void SummaryReader::opencode_line(const Json& value) {
  // Read before the type check, so a record without a type can supply the id too. The first id
  // found stays.
  if (!summary_.session_id) summary_.session_id = summary_text(value, {"sessionID"});
  const auto type = summary_text(value, {"type"});
  if (!type) return;
  // Stands in when the record has no "part", so the branches below can use a reference without a
  // null check. It must be declared here to outlive that reference.
  const Json null_part;
  const auto* found_part = platform::json::member_at(value, {"part"});
  const Json& part = found_part != nullptr ? *found_part : null_part;
  if (*type == "text") {
    summary_.text = summary_text(part, {"text"});
  } else if (*type == "error") {
    error_ = summary_copy(value, "error");
    // An error record without details must still count as an error, because finish_opencode
    // decides by whether error_ is set.
    if (!error_) error_ = platform::json::Box();
  } else if (*type == "tool_use") {
    ++item_count_;
  } else if (*type == "step_finish") {
    ++step_count_;
    cost_sum_ += summary_number(platform::json::member_at(part, {"cost"})).value_or(0);
    const auto tokens = [&](std::initializer_list<std::string_view> path) {
      return summary_count(part, path).value_or(0);
    };
    const auto input = tokens({"tokens", "input"});
    const auto read = tokens({"tokens", "cache", "read"});
    const auto write = tokens({"tokens", "cache", "write"});
    input_ = platform::saturating::add(input_, input);
    cache_read_ = platform::saturating::add(cache_read_, read);
    cache_write_ = platform::saturating::add(cache_write_, write);
    output_ = platform::saturating::add(output_, tokens({"tokens", "output"}));
    reasoning_ = platform::saturating::add(reasoning_, tokens({"tokens", "reasoning"}));
    // One entry per step, counting input and both cache figures but no output: 200 input, 1000
    // read and 50 written give 1250.
    summary_.context.push_back(platform::saturating::add(platform::saturating::add(input, read), write));
    // Each step overwrites the reason, so the summary's subtype is that of the last step.
    reason_ = summary_text(part, {"reason"});
  }
}

Summary SummaryReader::finish_claude(std::uint64_t now) {
  summary_.context.clear();
  for (const auto& [id, tokens] : message_tokens_) summary_.context.push_back(tokens);
  // Limit evidence is dropped when the turn ended in a success, for example when a rejected event
  // was followed by a retry that worked. Without a result record, or with one not marked false,
  // the evidence stands.
  if (!(summary_.result_seen && summary_.is_error == false)) summary_.limit = evidence_.limit("anthropic", now);
  return std::move(summary_);
}

Summary SummaryReader::finish_codex(std::uint64_t now) {
  const bool completed = completed_turns_ > 0;
  // One failed turn outweighs any number of completed ones, here and for result_seen and is_error.
  // With neither kind of record is_error stays unset, so classify cannot report an answer.
  if (!(completed && !turn_failed_)) summary_.limit = evidence_.limit("openai", now);
  summary_.result_seen = completed && !turn_failed_;
  if (turn_failed_) {
    summary_.is_error = true;
  } else if (completed) {
    summary_.is_error = false;
  }
  if (last_error_) {
    // The error goes in front of the agent's text, separated by a blank line. classify searches
    // the summary's text for known failures, so the error has to be part of it.
    summary_.text = summary_.text ? *last_error_ + "\n\n" + *summary_.text : *last_error_;
  }
  summary_.subtype = turn_failed_ ? "turn.failed" : "turn.completed";
  // Usage and cost are given even if another turn failed, as the completed turns did consume
  // tokens. With none completed the fields stay unset, which differs from a reported zero.
  if (completed) {
    summary_.turns = completed_turns_;
    summary_.items = item_count_;
    // Uses find, since indexing would insert missing names as zeros and they would then appear in
    // the model_usage copy below.
    const auto sum = [&](const char* key) {
      const auto found = usage_sums_.find(key);
      return found == usage_sums_.end() ? std::uint64_t{0} : found->second;
    };
    const auto cached = sum("cached_input_tokens");
    // The cached tokens are taken out of the input count so that none is counted twice: 1000 input
    // with 800 cached leaves 200. If cached is the larger, the result is 0 instead of an unsigned
    // wrap.
    const auto input = sum("input_tokens") > cached ? sum("input_tokens") - cached : 0;
    const auto write = sum("cache_write_input_tokens");
    const auto output = sum("output_tokens");
    Json usage = Json::object();
    usage["input_tokens"] = input;
    usage["cache_read_input_tokens"] = cached;
    usage["cache_creation_input_tokens"] = write;
    usage["output_tokens"] = output;
    usage["reasoning_output_tokens"] = sum("reasoning_output_tokens");
    usage["codex_turns"] = completed_turns_;
    summary_.usage = platform::json::Box(std::move(usage));
    // This copy keeps the agent's own counter names and raw sums, so its input_tokens still
    // includes the cached part, unlike the figure in usage.
    Json sums = Json::object();
    for (const auto& [key, count] : usage_sums_) sums[key] = count;  // a std::map: ascending keys
    Json model_usage = Json::object();
    const auto model = summary_.model.value_or("");
    model_usage[model] = std::move(sums);
    summary_.model_usage = platform::json::Box(std::move(model_usage));
    // Cache writes are charged at the plain input rate, as the price table has no rate of its own
    // for them. A model outside the table leaves the cost unset.
    summary_.cost_usd = codex_cost(model, platform::saturating::add(input, write), cached, output);
    summary_.cost_provenance = "price_estimate";
    summary_.cost_note = std::string(codex_cost_note);
  }
  return std::move(summary_);
}

Summary SummaryReader::finish_opencode(std::uint64_t now) {
  const bool stepped = step_count_ > 0;
  // An error record makes the turn a failure however many steps finished. With neither an error
  // nor a step, is_error stays unset.
  summary_.result_seen = stepped && !error_;
  if (error_) {
    summary_.is_error = true;
  } else if (stepped) {
    summary_.is_error = false;
  }
  summary_.subtype = reason_;
  if (error_) {
    const Json& error = **error_;
    const auto name = summary_text(error, {"name"});
    const auto status = summary_count(error, {"data", "statusCode"});
    // Falls back from the message to the error's name, then to an empty text.
    const auto message = summary_text(error, {"data", "message"}).value_or(name.value_or(""));
    if (name == "APIError" && (status == 403 || status == 404)) {
      summary_.failure = "model_unavailable";
    } else if ((name == "APIError" && status == 401) || name == "ProviderAuthError") {
      summary_.failure = "not_logged_in";
    }
    // A 429 is recorded as a limit and sets no failure class, so classify reports it as
    // "usage_limit".
    if (name == "APIError" && status == 429) {
      const auto* headers = platform::json::member_at(error, {"data", "responseHeaders"});
      // The finer header is preferred; the one in whole seconds is used when it is absent or
      // unreadable.
      auto delay = retry_seconds(headers, "retry-after-ms", 1000);
      if (!delay) delay = retry_seconds(headers, "retry-after", 1);
      auto found = limit::Limit::from_message("opencode", message, now);
      found.status = 429;
      if (delay) {
        // The header holds a delay, so it is counted from the `now` passed to finish: at 1000, a
        // "retry-after-ms" of "2500" rounds up to 3 seconds and gives 1003.
        found.resets_at = platform::saturating::add(now, *delay);
        found.source = limit::Source::retry_after;
      }
      summary_.limit = std::move(found);
    }
    summary_.text = summary_.text ? message + "\n\n" + *summary_.text : message;
  }
  // Steps that finished before an error still count, so a failed turn can carry usage and cost.
  if (stepped) {
    summary_.turns = step_count_;
    summary_.steps = step_count_;
    summary_.items = item_count_;
    Json usage = Json::object();
    usage["input_tokens"] = input_;
    usage["cache_read_input_tokens"] = cache_read_;
    usage["cache_creation_input_tokens"] = cache_write_;
    usage["output_tokens"] = output_;
    usage["reasoning_output_tokens"] = reasoning_;
    usage["opencode_steps"] = step_count_;
    summary_.usage = platform::json::Box(std::move(usage));
    summary_.cost_usd = cost_sum_;
    summary_.cost_provenance = "cli_list_price";
    summary_.cost_note = std::string(opencode_cost_note);
  }
  return std::move(summary_);
}

// Callable only on an rvalue, because the finish methods move the summary out; the reader must not
// be used afterwards.
Summary SummaryReader::finish(std::uint64_t now) && {
  switch (agent_) {
    case Agent::Claude: return finish_claude(now);
    case Agent::Codex:
    case Agent::Dravenhal: return finish_codex(now);
    case Agent::OpenCode: return finish_opencode(now);
  }
  return std::move(summary_);
}

Summary SummaryReader::finish() && { return std::move(*this).finish(summary_now()); }

std::optional<double> codex_cost(std::string_view model, std::uint64_t input, std::uint64_t cached,
                                 std::uint64_t output) {
  // Drops a provider prefix, so "openai/gpt-6-sol" is looked up as "gpt-6-sol". The rest must
  // match a table entry exactly.
  if (const auto slash = model.rfind('/'); slash != std::string_view::npos) model.remove_prefix(slash + 1);
  struct Rates {
    std::string_view model;
    double input, cached, output;
  };
  // Dollars per million tokens. For "gpt-6-sol", 200,000 input, 800,000 cached and 10,000 output
  // tokens cost 0.4 + 0.16 + 0.1 = 0.66. The input passed in must exclude the cached tokens, or
  // they are charged twice.
  static constexpr std::array<Rates, 4> rates = {{{"gpt-6-astra", 10, 1, 50},
                                                  {"gpt-6-sol", 2, 0.2, 10},
                                                  {"gpt-6.1-sol", 2, 0.2, 10},
                                                  {"gpt-6-luna", 0.1, 0.01, 0.5}}};
  for (const auto& rate : rates) {
    if (rate.model != model) continue;
    return (static_cast<double>(input) * rate.input + static_cast<double>(cached) * rate.cached +
            static_cast<double>(output) * rate.output) /
           1'000'000;
  }
  return std::nullopt;
}

Status classify(const supervise::Ending& ending, const Summary& summary, std::string_view error_text) {
  // The order of these checks is the rule. A timeout or a failure to run wins over anything the
  // stream said, even a complete result.
  if (ending.kind() == supervise::Ending::Kind::TimedOut) return Status::timed_out();
  if (ending.kind() == supervise::Ending::Kind::Failed) return Status::harness(ending.text());
  // All three must hold: a clean exit, a result, and an explicit statement that it was no error.
  if (ending.success() && summary.result_seen && summary.is_error == false) return Status::answered();
  // What the reader recognised in structured records goes before the text search below, which is
  // only a fallback.
  if (summary.limit) return Status::refused("usage_limit");
  if (summary.failure) return Status::refused(*summary.failure);
  // The first entry found wins by its place in this table, not in the text: output with both "401
  // Unauthorized" and "authentication_error" gives "authentication_error". The search is
  // case-sensitive.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> classes = {{
      {"claude_code_version_too_old", "claude_code_version_too_old"},
      {"cannot be launched inside another Claude Code session", "nested_session"},
      {"cannot be used with root", "root_bypass"},
      {"Not logged in", "not_logged_in"},
      {"Invalid API key", "not_logged_in"},
      {"authentication_error", "authentication_error"},
      {"OAuth token has expired", "authentication_error"},
      {"model_not_found", "model_unavailable"},
      {"not_found_error", "model_unavailable"},
      {"may not exist or you may not have access", "model_unavailable"},
      {"is not supported when using Codex with a ChatGPT account", "model_unavailable"},
      {"401 Unauthorized", "not_logged_in"},
      {"You've hit your usage limit", "usage_limit"},
      {"You've hit your session limit", "usage_limit"},
  }};
  std::string searched = summary.text.value_or("");
  // The line break keeps a phrase from matching across the join of the two texts.
  searched.push_back('\n');
  searched.append(error_text);
  for (const auto& [needle, failure_class] : classes) {
    if (searched.find(needle) != std::string::npos) return Status::refused(std::string(failure_class));
  }
  const auto code = ending.code();
  if (!code) return Status::failed(-1);
  // An exit code of 0 still counts as failed when a result was seen, for example one marked as an
  // error: "failed: exit 0". Only a zero exit without any result is put down to the harness.
  if (*code != 0 || summary.result_seen) return Status::failed(*code);
  return Status::harness("the stream ended without a result event");
}

}  // namespace quorb_delegate::delegate
