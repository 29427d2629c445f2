// Claude Code's stream-JSON lines, the result report and the invocation record.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "nostr/contracts/json.h"
#include "pellumbrix_loop/claude.h"
#include "platform/json_reader.h"
#include "platform/record.h"
#include "platform/text.h"

namespace pellumbrix_loop::claude {
namespace report_detail {

namespace record = platform::record;

// Turns what claude prints into values the rest of the loop can use. StreamReader takes output in
// chunks, hands fragments of the structured output to a callback as they arrive, and captures the
// lines that aren't stream events; its calls go feed, finish, then take. Report::parse reads a
// whole output into a report with the last rate limit seen. Invocation records a report or a
// failed call, and says whether the provider refused it for capacity. Both line readers parse
// through strict_value.
constexpr std::string_view kStatusNames[] = {"allowed", "allowed_warning", "rejected"};
constexpr std::string_view kWindowNames[] = {
    "five_hour", "seven_day", "seven_day_opus", "seven_day_sonnet", "seven_day_overage_included", "overage"};

// A string enumeration whose unlisted names (and "other") read as `other`.
template <class E, std::size_t N>
record::Result<E> read_open_enum(const Json& v, const std::string_view (&names)[N], E other) {
  if (!v.is_string()) return std::unexpected(record::invalid_type(v, "a string"));
  const std::string& text = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    // The position in the table becomes the enumerator, so a table must list its names in the
    // enumeration's order from 0: "rejected" stands at 2 and yields the enumerator of value 2.
    if (names[i] == text) return static_cast<E>(i);
  }
  return other;
}

// A status or window that isn't listed reads as other, so a new name doesn't make the event
// unreadable; a status that isn't a string does.
record::Result<RateLimit> read_rate_limit(const Json& v) {
  RateLimit limit;
  auto r = record::read(
      v, {"RateLimit"},
      {record::required("status", limit.status,
                        [](const Json& s) { return read_open_enum(s, kStatusNames, LimitStatus::other); }),
       record::optional("resetsAt", limit.resets_at),
       record::optional("rateLimitType", limit.rate_limit_type,
                        [](const Json& s) { return read_open_enum(s, kWindowNames, LimitWindow::other); })});
  if (!r) return std::unexpected(std::move(r.error()));
  return limit;
}

record::Result<Usage> read_usage(const Json& v) {
  Usage usage;
  auto r = record::read(v, {"Usage"},
                        {record::defaulted("input_tokens", usage.input_tokens),
                         record::defaulted("cache_creation_input_tokens", usage.cache_creation_input_tokens),
                         record::defaulted("cache_read_input_tokens", usage.cache_read_input_tokens),
                         record::defaulted("output_tokens", usage.output_tokens)});
  if (!r) return std::unexpected(std::move(r.error()));
  return usage;
}

// Nearly every member may be absent, so a sparse object still reads as a report. A member of the
// wrong shape fails the whole report.
record::Result<Report> read_report(const Json& v) {
  Report report;
  auto r = record::read(
      v, {"Report"},
      {record::defaulted("is_error", report.is_error), record::optional("api_error_status", report.api_error_status),
       record::defaulted("result", report.result), record::optional("subtype", report.subtype),
       record::defaulted("errors", report.errors,
                         [](const Json& list) -> record::Result<std::vector<std::string>> {
                           auto items = record::sequence(list);
                           if (!items) return std::unexpected(std::move(items.error()));
                           std::vector<std::string> texts;
                           for (const auto& item : list) {
                             // Entries that aren't strings are left out without failing the
                             // report.
                             if (item.is_string()) texts.push_back(item.get<std::string>());
                           }
                           return texts;
                         }),
       record::defaulted("structured_output", report.structured_output,
                         [](const Json& value) -> record::Result<std::shared_ptr<const Json>> {
                           // Null becomes an empty pointer, which from_report treats as no
                           // structured output.
                           if (value.is_null()) return std::shared_ptr<const Json>();
                           return std::make_shared<const Json>(value);
                         }),
       record::optional("total_cost_usd", report.total_cost_usd), record::defaulted("usage", report.usage, read_usage),
       record::defaulted("modelUsage", report.model_usage,
                         [](const Json& object) -> record::Result<std::vector<std::string>> {
                           auto map = record::map(object);
                           if (!map) return std::unexpected(std::move(map.error()));
                           std::vector<std::string> keys;
                           for (const auto& [key, unused] : object.items()) {
                             (void)unused;
                             // Just the model names are kept, in the object's iteration order;
                             // served_model takes the first.
                             keys.push_back(key);
                           }
                           return keys;
                         })});
  if (!r) return std::unexpected(std::move(r.error()));
  return report;
}

// One readable stream line.
struct Line {
  // Other is a readable object with some other string "type", as opposed to a line that couldn't
  // be read at all.
  enum class Case { Result, RateLimitEvent, Other };
  Case kind = Case::Other;
  Report report;
  RateLimit rate_limit;
};

// One value read by the strict reader (no member twice, nothing after it), which
// stream lines are read with; none when it refuses the text.
std::optional<Json> strict_value(std::string_view text) {
  // The bound is the text's own length, so size alone never causes a refusal.
  auto value = nostr::contracts::json::parse_strict_bounded(text, text.size());
  if (!value) return std::nullopt;
  return std::move(*value);
}

// None means the line is no object, has no string "type", or is a result or rate limit event of
// the wrong shape. An unknown type still gives a Line, of kind Other.
std::optional<Line> read_line(std::string_view text) {
  auto value = strict_value(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto type_member = value->find("type");
  if (type_member == value->end() || !type_member->is_string()) return std::nullopt;
  const Json* type = &*type_member;
  Line line;
  const std::string& name = type->get_ref<const std::string&>();
  if (name == "result") {
    auto report = read_report(*value);
    if (!report) return std::nullopt;
    line.kind = Line::Case::Result;
    line.report = std::move(*report);
  } else if (name == "rate_limit_event") {
    std::optional<RateLimit> info;
    auto r = record::read(
        *value, {"RateLimitEvent"},
        {record::required("rate_limit_info", info, [](const Json& v) -> record::Result<std::optional<RateLimit>> {
          auto limit = read_rate_limit(v);
          if (!limit) return std::unexpected(std::move(limit.error()));
          return std::optional<RateLimit>(*limit);
        })});
    if (!r || !info) return std::nullopt;
    line.kind = Line::Case::RateLimitEvent;
    line.rate_limit = *info;
  }
  return line;
}

std::string excerpt_of(std::string_view text) {
  return std::string(platform::text::first_chars(platform::text::trim_white_space(text), 300));
}

}  // namespace report_detail

// Tries each line as an object of its own first. If none is a result, the last object that opens
// at the start of a line is read through to the end, which covers a result spread over several
// lines.
Result<Report> Report::parse(std::string_view output) {
  std::optional<Report> found;
  std::optional<RateLimit> rate_limit;
  std::string_view rest = output;
  while (!rest.empty()) {
    const auto feed = rest.find('\n');
    const std::string_view line = platform::text::trim_white_space(rest.substr(0, feed));
    rest.remove_prefix(feed == std::string_view::npos ? rest.size() : feed + 1);
    // Skips ordinary text without trying to parse it.
    if (!line.starts_with('{')) continue;
    auto read = report_detail::read_line(line);
    // A broken line is passed over, since a good result may still follow.
    if (!read) continue;
    if (read->kind == report_detail::Line::Case::Result) {
      // A later result replaces an earlier one.
      found = std::move(read->report);
    } else if (read->kind == report_detail::Line::Case::RateLimitEvent) {
      rate_limit = read->rate_limit;
    }
  }
  if (found) {
    // Set after the loop, so that an event printed after the result counts as well.
    found->rate_limit = rate_limit;
    return std::move(*found);
  }
  std::size_t start = std::string_view::npos;
  // Indented braces don't match, so nested objects aren't mistaken for the start. In "note\n{\n
  // \"a\": {}\n}" the match is at 4 and start is 5.
  if (const auto last = output.rfind("\n{"); last != std::string_view::npos) {
    start = last + 1;
  } else if (platform::text::trim_white_space(output).starts_with('{')) {
    // No line break comes before the brace, so the object opens the output; the trim below drops
    // any leading white space.
    start = 0;
  }
  if (start == std::string_view::npos) {
    return std::unexpected(
        Error::malformed(fmt::format("claude printed no JSON result: {}", report_detail::excerpt_of(output))));
  }
  // Runs to the end of the output, so anything but white space after the object makes the strict
  // reader refuse it.
  const std::string_view object = platform::text::trim_white_space(output.substr(start));
  auto value = nostr::contracts::json::parse_strict_bounded(object, object.size());
  if (!value) {
    return std::unexpected(
        Error::malformed(fmt::format("claude's result isn't the expected JSON: {}", value.error().message)));
  }
  auto report = report_detail::read_report(*value);
  if (!report) {
    return std::unexpected(
        Error::malformed(fmt::format("claude's result isn't the expected JSON: {}",
                                     platform::json::at_end_of(std::move(report.error()), object, object.size()))));
  }
  report->rate_limit = rate_limit;
  return std::move(*report);
}

// Takes the most telling text there is: the result, then the errors joined as "a; b", then the
// subtype, then a fixed phrase.
std::string Report::error() const {
  const std::string_view trimmed = platform::text::trim_white_space(result);
  if (!trimmed.empty()) return std::string(trimmed);
  if (!errors.empty()) {
    std::string joined;
    for (const auto& e : errors) {
      if (!joined.empty()) joined += "; ";
      joined += e;
    }
    return joined;
  }
  if (subtype) return *subtype;
  return "no detail";
}

std::optional<std::string> Report::served_model() const {
  if (model_usage.empty()) return std::nullopt;
  return model_usage.front();
}

Invocation Invocation::from_report(const Report& report, std::string_view model, std::uint64_t milliseconds) {
  Invocation invocation;
  models::Generated& g = invocation.generated;
  // The model named in the usage may differ from the one asked for, which is just the fallback.
  g.model = report.served_model().value_or(std::string(model));
  // An error report comes first, so nothing it carries is taken for an action. Next comes the
  // structured output, and the plain result text is parsed just when there is none.
  if (report.is_error) {
    g.action = std::unexpected(fmt::format("claude reported an error: {}", report.error()));
  } else if (report.structured_output) {
    auto action = models::next_action_from_json(*report.structured_output);
    if (action) {
      g.action = std::move(*action);
    } else {
      // A structured output of the wrong shape fails the call; the result text isn't tried
      // instead.
      g.action = std::unexpected(fmt::format("the structured output isn't a next action: {}", action.error()));
    }
  } else {
    g.action = models::parse_action(report.result);
  }
  g.usd = report.total_cost_usd;
  // The reported cost is a single figure, so it is its own upper bound.
  g.usd_upper = report.total_cost_usd;
  g.known_usd = report.total_cost_usd.value_or(0.0);
  // known_usd is 0 in this case, and this text is what tells an unknown cost from a free call.
  if (!report.total_cost_usd) g.cost_unknown = "claude reported no cost for the call";
  g.cost_basis = codex_transport::price::Basis::ListPrice;
  // input_tokens leaves out what went through the cache, so the three are added: 10 fresh, 200
  // written and 3000 read make a prompt of 3210.
  g.prompt_tokens = report.usage.input_tokens + report.usage.cache_creation_input_tokens +
                    report.usage.cache_read_input_tokens;
  g.completion_tokens = report.usage.output_tokens;
  g.milliseconds = milliseconds;
  invocation.rate_limit = report.rate_limit;
  invocation.is_error = report.is_error;
  if (report.is_error) invocation.api_error_status = report.api_error_status;
  return invocation;
}

Invocation Invocation::failed(std::string message, std::string_view model, std::uint64_t milliseconds,
                              bool nothing_sent) {
  Invocation invocation;
  models::Generated& g = invocation.generated;
  g.model = std::string(model);
  g.known_usd = 0.0;
  // With nothing sent, the cost is known to be zero. Otherwise the call may have been charged, so
  // usd and usd_upper are left alone and the reason is recorded.
  if (nothing_sent) {
    g.usd = 0.0;
    g.usd_upper = 0.0;
  } else {
    // Copied here because the message is moved into the action below; the two can't change places.
    g.cost_unknown = message;
  }
  g.action = std::unexpected(std::move(message));
  g.cost_basis = codex_transport::price::Basis::ListPrice;
  g.milliseconds = milliseconds;
  return invocation;
}

bool Invocation::refused_mark() const {
  // The action has to be an error before error() may be read from it.
  if (!is_error || generated.action) return false;
  const std::string& error = generated.action.error();
  // Matches on the wording of the message, in either spelling, as no separate code for this is
  // kept.
  return error.find("cache_control") != std::string::npos || error.find("cache control") != std::string::npos;
}

// A rejected rate limit event is preferred to a bare 429, since it can name the window and the
// reset time. Other failures aren't refusals, and neither is a warning event on its own.
std::optional<capacity::Refusal> Invocation::refusal(std::uint64_t now) const {
  if (!is_error) return std::nullopt;
  if (rate_limit && rate_limit->status == LimitStatus::rejected) {
    // Stands for an overage window, an unlisted one, or none given; those leave window_minutes
    // empty.
    capacity::Kind kind = capacity::Kind::rate_limit;
    std::optional<std::uint64_t> window_minutes;
    if (rate_limit->rate_limit_type) {
      switch (*rate_limit->rate_limit_type) {
        case LimitWindow::five_hour:
          kind = capacity::Kind::usage_limit;
          // 5 hours of 60 minutes.
          window_minutes = 300;
          break;
        case LimitWindow::seven_day:
        case LimitWindow::seven_day_opus:
        case LimitWindow::seven_day_sonnet:
        case LimitWindow::seven_day_overage_included:
          kind = capacity::Kind::usage_limit;
          // 7 days of 24 hours of 60 minutes.
          window_minutes = 10'080;
          break;
        case LimitWindow::overage:
        case LimitWindow::other: break;
      }
    }
    capacity::Refusal refusal(capacity::Provider::claude, kind, now, rate_limit->resets_at);
    refusal.window_minutes = window_minutes;
    return refusal;
  }
  // An absent status compares unequal to 429. The empty last argument is the reset time, which
  // this path doesn't have.
  if (api_error_status == 429)
    return capacity::Refusal(capacity::Provider::claude, capacity::Kind::rate_limit, now, {});
  return std::nullopt;
}

// The capture limit is raised to at least line_limit + 1, so that a line of the full length fits
// along with its newline: limits of 100 and 50 give a capture limit of 101. The SIZE_MAX test
// keeps the addition from wrapping to 0.
StreamReader::StreamReader(Fragment on_fragment, std::size_t line_limit, std::size_t capture_limit)
    : on_fragment_(std::move(on_fragment)),
      line_limit_(line_limit),
      capture_limit_(std::max(capture_limit, line_limit < SIZE_MAX ? line_limit + 1 : line_limit)) {}

// The last trim brings the capture within its limit, which line() lets it exceed for a while. The
// state is moved out, so this is the reader's final call.
StreamRead StreamReader::take() {
  trim_captured();
  return std::move(read_);
}

void StreamReader::trim_captured() {
  std::string& captured = read_.captured;
  if (captured.size() <= capture_limit_) return;
  // Whole lines go from the front until the rest fits; the newest line always fits.
  const std::size_t excess = captured.size() - capture_limit_;
  // With "aa\nbbb\ncc\n" and a limit of 5, excess is 5, the search from 4 finds the newline at 6,
  // and 7 bytes go, leaving "cc\n". Starting at excess - 1 allows a cut of exactly the excess; the
  // early return above keeps excess at 1 or more.
  const std::size_t end = captured.find('\n', excess - 1);
  const std::size_t cut = end == std::string::npos ? captured.size() : end + 1;
  // Each captured line ends in one newline, so counting those in the cut part counts the lines.
  read_.dropped_lines += static_cast<std::uint64_t>(
      std::count(captured.begin(), captured.begin() + static_cast<std::ptrdiff_t>(cut), '\n'));
  captured.erase(0, cut);
}

// Chunks may break anywhere in a line: "ab" and then "c\nd" give the line "abc" and hold "d" back.
// False means reading has stopped and the rest of the chunk was ignored.
bool StreamReader::feed(std::string_view chunk) {
  while (!read_.stopped && !chunk.empty()) {
    const void* found = std::memchr(chunk.data(), '\n', chunk.size());
    if (found == nullptr) {
      if (!skipping_) {
        if (partial_.size() + chunk.size() > line_limit_) {
          // From here the line's bytes are thrown away until its newline, so a line without end
          // can't fill the memory. It is counted when it ends, not here, and so just once.
          skipping_ = true;
          partial_.clear();
          partial_.shrink_to_fit();
        } else {
          partial_.append(chunk);
        }
      }
      return true;
    }
    const std::size_t feed_at = static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data());
    if (skipping_) {
      // This newline ends the skipped line; the next byte begins a fresh one.
      skipping_ = false;
      ++read_.overlong_lines;
    } else if (partial_.empty()) {
      // Nothing is held over, so the line is read straight out of the chunk without a copy.
      line(chunk.substr(0, feed_at));
    } else if (partial_.size() + feed_at > line_limit_) {
      partial_.clear();
      ++read_.overlong_lines;
    } else {
      partial_.append(chunk.substr(0, feed_at));
      line(partial_);
      partial_.clear();
    }
    chunk.remove_prefix(feed_at + 1);
  }
  return !read_.stopped;
}

// The last line may lack its newline; it is still read, or counted if it was being skipped. After
// a stop there is nothing to do.
void StreamReader::finish() {
  if (read_.stopped) return;
  if (skipping_) {
    skipping_ = false;
    ++read_.overlong_lines;
  } else if (!partial_.empty()) {
    line(partial_);
    partial_.clear();
  }
}

// Stream events go to stream_event and aren't captured. Other lines are captured as they are,
// plain text included, up to and including the result line, which ends the reading.
void StreamReader::line(std::string_view text) {
  if (text.ends_with('\r')) text.remove_suffix(1);
  std::optional<Json> value;
  if (platform::text::trim_white_space(text).starts_with('{')) value = report_detail::strict_value(text);
  // A line the strict reader took is UTF-8 already; any other is checked here.
  if (!value && !platform::text::is_utf8(text)) {
    // Stops with at_result untouched, which tells this end from a normal one; the bad line isn't
    // captured.
    read_.stopped = true;
    return;
  }
  // Points into value, so it is good just as long as value is.
  const Json* type = nullptr;
  if (value && value->is_object()) {
    if (auto it = value->find("type"); it != value->end() && it->is_string()) type = &*it;
  }
  if (type != nullptr && *type == "stream_event") {
    ++read_.stream_events;
    stream_event(*value);
    return;
  }
  read_.captured.append(text);
  read_.captured.push_back('\n');
  // Waits until the buffer passes twice the limit, so that the cost of moving its tail is spread
  // over many lines: a limit of 100 trims from 202 bytes. Halving the size avoids an overflow that
  // doubling the limit could cause.
  if (read_.captured.size() / 2 > capture_limit_) trim_captured();
  if (type != nullptr && *type == "result") {
    read_.at_result = true;
    read_.stopped = true;
  }
}

// An event with a missing or odd member is dropped without an error, as the fragments are only a
// preview of lines still to come.
void StreamReader::stream_event(const Json& line) {
  auto event = line.find("event");
  if (event == line.end() || !event->is_object()) return;
  auto type = event->find("type");
  if (type == event->end() || !type->is_string()) return;
  const std::string& name = type->get_ref<const std::string&>();
  if (name == "content_block_start") {
    auto block = event->find("content_block");
    if (block == event->end() || !block->is_object()) return;
    auto block_type = block->find("type");
    auto block_name = block->find("name");
    // Comparing JSON values with text is false for non-strings, so neither member needs a type
    // check. The start of another block leaves the tracked index as it was.
    if (block_type == block->end() || *block_type != "tool_use" || block_name == block->end() ||
        *block_name != "StructuredOutput") {
      return;
    }
    auto index = event->find("index");
    if (index != event->end() && index->is_number_unsigned()) {
      tracked_index_ = index->get<std::uint64_t>();
    } else {
      // Without a usable index the block's deltas can't be recognised, and the old index would let
      // another block's through.
      tracked_index_.reset();
    }
    return;
  }
  if (name != "content_block_delta" || !tracked_index_ || !on_fragment_) return;
  auto index = event->find("index");
  // Blocks are told apart by index: with text at 0 and the structured output at 1, just the deltas
  // marked 1 pass.
  if (index == event->end() || !index->is_number_unsigned() || index->get<std::uint64_t>() != *tracked_index_) return;
  auto delta = event->find("delta");
  if (delta == event->end() || !delta->is_object()) return;
  auto delta_type = delta->find("type");
  auto partial = delta->find("partial_json");
  if (delta_type == delta->end() || *delta_type != "input_json_delta" || partial == delta->end() ||
      !partial->is_string()) {
    return;
  }
  // A fragment is a piece of JSON text, seldom a whole value. The string belongs to the parsed
  // line, so a callback that wants it later has to copy it.
  on_fragment_(partial->get_ref<const std::string&>());
}

// Reads a complete output as one chunk. The result of feed can be ignored, because finish does
// nothing once reading has stopped.
StreamRead read_stream(std::string_view output, const StreamReader::Fragment& on_fragment) {
  StreamReader reader(on_fragment);
  reader.feed(output);
  reader.finish();
  return reader.take();
}

}  // namespace pellumbrix_loop::claude
