// The reader of a Responses event stream: server-sent events, one JSON object per
// event, framed by a blank line.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "codex_transport/codex.h"
#include "nostr/contracts/json.h"
#include "platform/json_reader.h"
#include "platform/text.h"

namespace codex_transport::codex {

using transport::Result;
using transport::TransportError;

namespace {

// The members of an event that any handled type reads; the rest of an event (the
// sequence numbers, item ids, logprobs) is checked for syntax and never built.
constexpr std::array<std::string_view, 6> kEventMembers = {"type", "delta", "item", "response", "message", "error"};

const Json& event_member(const Json& value, const char* name) {
  static const Json absent_member;
  if (!value.is_object()) return absent_member;
  const auto found = value.find(name);
  return found == value.end() ? absent_member : *found;
}

// The first of `sources` that is a string, else "no reason given".
std::string first_reason(std::initializer_list<const Json*> sources) {
  for (const Json* source : sources) {
    if (source->is_string()) return source->get<std::string>();
  }
  return "no reason given";
}

// The first CR or LF of `text` at or after `from`, or npos.
std::size_t line_end_from(std::string_view text, std::size_t from) {
  for (std::size_t at = from; at < text.size(); ++at) {
    if (text[at] == '\r' || text[at] == '\n') return at;
  }
  return std::string_view::npos;
}

std::string_view without_leading_white_space(std::string_view text) {
  while (std::size_t n = platform::text::white_space_length(text)) text.remove_prefix(n);
  return text;
}

// The data of one event: the "data:" lines' values joined with line feeds. False
// when the event has no data line.
bool event_data(std::string_view event, std::string& joined, std::string_view& data) {
  std::size_t lines = 0;
  while (!event.empty()) {
    const auto end = event.find('\n');
    std::string_view line = event.substr(0, end);
    event = end == std::string_view::npos ? std::string_view() : event.substr(end + 1);
    if (!line.starts_with("data:")) continue;
    const std::string_view piece = without_leading_white_space(line.substr(5));
    if (lines == 0) {
      data = piece;
    } else {
      if (lines == 1) joined.assign(data);
      joined += '\n';
      joined += piece;
    }
    ++lines;
  }
  if (lines > 1) data = joined;
  return lines > 0;
}

// The event's data as one JSON value, read as the lenient reader reads it (a key
// given twice keeps its last value). The strict reader goes first: it is several
// times faster on the many small events of a stream, and whenever it accepts a text
// its value is the lenient one. What it refuses (a repeated key, an integer beyond
// 2^53, deep nesting, a byte-order mark) the lenient reader decides.
std::optional<Json> event_value(std::string_view data) {
  if (auto strict = nostr::contracts::json::parse_strict_bounded(data, data.size())) return std::move(*strict);
  platform::json::TextOptions options;
  options.only_members = kEventMembers;
  auto lenient = platform::json::read_text(data, options);
  if (!lenient) return std::nullopt;
  return std::move(*lenient);
}

}  // namespace

bool Events::past_mark() {
  if (started_) return true;
  constexpr std::string_view mark = "\xEF\xBB\xBF";
  const std::string_view head(buffer.data(), std::min(buffer.size(), mark.size()));
  if (head.size() < mark.size() && mark.starts_with(head)) return false;
  if (head == mark) consumed_ = mark.size();
  started_ = true;
  return true;
}

// The first blank line decides: when either of its two line ends holds a LF, lines
// end at LF; when both are lone CRs, at every CR too. Until then `searched_` stays
// at the start of the first line not yet ended, and `scanned_` past the bytes of
// that line already known to hold no line end, so that no byte is looked at twice
// however the stream is cut.
bool Events::knows_line_ends(std::string_view pending) {
  if (line_ends_ != LineEnds::Unknown) return true;
  std::size_t line = searched_;
  std::size_t from = std::max(scanned_, line);
  for (;;) {
    const auto end = line_end_from(pending, from);
    if (end == std::string_view::npos) {
      from = pending.size();
      break;
    }
    if (pending[end] == '\r' && end + 1 == pending.size()) {
      // A CR LF may be cut after its CR; but a CR that opens a blank line after a
      // lone CR ends an event however it goes on.
      if (end == line && line > 0 && !after_line_feed_) {
        line_ends_ = LineEnds::CarriageReturn;
        searched_ = 0;
        scanned_ = 0;
        return true;
      }
      from = end;
      break;
    }
    const bool line_feed = pending[end] == '\n' || pending[end + 1] == '\n';
    if (end == line) {
      line_ends_ = line_feed || after_line_feed_ ? LineEnds::LineFeed : LineEnds::CarriageReturn;
      searched_ = 0;
      scanned_ = 0;
      return true;
    }
    after_line_feed_ = line_feed;
    line = end + (pending[end] == '\r' && line_feed ? 2 : 1);
    from = line;
  }
  searched_ = line;
  scanned_ = from;
  return false;
}

std::optional<Events::Framed> Events::next_event(std::string_view pending) {
  if (!knows_line_ends(pending)) return std::nullopt;
  return line_ends_ == LineEnds::LineFeed ? next_event_at_line_feeds(pending) : next_event_at_any_line_end(pending);
}

// A blank line is two line feeds with nothing but carriage returns between them.
// `searched_` stays on a line feed that may begin one.
std::optional<Events::Framed> Events::next_event_at_line_feeds(std::string_view pending) {
  std::size_t at = searched_;
  while ((at = pending.find('\n', at)) != std::string_view::npos) {
    std::size_t next = at + 1;
    while (next < pending.size() && pending[next] == '\r') ++next;
    if (next == pending.size()) break;
    if (pending[next] == '\n') {
      searched_ = 0;
      return Framed{next + 1, next + 1};
    }
    at = next;
  }
  searched_ = at == std::string_view::npos ? pending.size() : at;
  return std::nullopt;
}

// Lines end at CR, LF or CR LF; an empty line ends the event. `searched_` stays at
// the start of the first line not yet ended.
std::optional<Events::Framed> Events::next_event_at_any_line_end(std::string_view pending) {
  std::size_t line = searched_;
  if (swallow_line_feed_ && line < pending.size()) {
    swallow_line_feed_ = false;
    if (pending[line] == '\n') ++line;
  }
  for (;;) {
    const auto end = line_end_from(pending, line);
    if (end == std::string_view::npos) break;
    std::size_t next = end + 1;
    if (pending[end] == '\r') {
      if (next == pending.size()) {
        swallow_line_feed_ = true;
      } else if (pending[next] == '\n') {
        ++next;
      }
    }
    if (end == line) {
      searched_ = 0;
      return Framed{line, next};
    }
    line = next;
  }
  searched_ = line;
  return std::nullopt;
}

Result<void> Events::push(std::string_view chunk) {
  return push_streaming(chunk, [](std::string_view) {});
}

Result<void> Events::push_streaming(std::string_view chunk, const transport::OnDelta& on_delta) {
  buffer.append(chunk);
  Result<void> result;
  std::string text;    // the event as valid UTF-8 with line feeds alone, when it needed repair
  std::string joined;  // the data of an event with several data lines
  while (past_mark()) {
    std::string_view pending(buffer.data() + consumed_, buffer.size() - consumed_);
    if (swallow_line_feed_ && searched_ == 0 && !pending.empty()) {
      // The LF of a CR LF that ended the last event.
      swallow_line_feed_ = false;
      if (pending.front() == '\n') {
        ++consumed_;
        pending.remove_prefix(1);
      }
    }
    const auto framed = next_event(pending);
    if (!framed) {
      if (pending.size() > event_limit) {
        result = std::unexpected(TransportError::Stream{fmt::format("an event is larger than {} bytes", event_limit)});
      }
      break;
    }
    std::string_view event = pending.substr(0, framed->text);
    consumed_ += framed->used;

    if (!platform::text::is_utf8(event) || event.find('\r') != std::string_view::npos) {
      text = platform::text::is_utf8(event) ? std::string(event) : platform::text::utf8_lossy(event);
      if (line_ends_ == LineEnds::CarriageReturn) {
        // Every CR ends a line: a CR LF becomes one LF, a lone CR a LF.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
          if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
          text[kept++] = text[i] == '\r' ? '\n' : text[i];
        }
        text.resize(kept);
      } else {
        std::erase(text, '\r');
      }
      event = text;
    }
    std::string_view data;
    if (!event_data(event, joined, data)) continue;

    const auto value = event_value(data);
    if (!value) continue;  // not one JSON value: dropped, like any unknown event
    const Json& type_member = event_member(*value, "type");
    if (!type_member.is_string()) continue;
    const std::string& type = type_member.get_ref<const std::string&>();

    if (type == "response.output_text.delta" || type == "response.function_call_arguments.delta") {
      const Json& delta = event_member(*value, "delta");
      if (delta.is_string() && on_delta) on_delta(delta.get_ref<const std::string&>());
    } else if (type == "response.output_item.done") {
      output_bytes_ += data.size();
      if (output_bytes_ > output_limit) {
        result = std::unexpected(
            TransportError::Stream{fmt::format("the reply's output items are larger than {} bytes", output_limit)});
        break;
      }
      reply.output.push_back(event_member(*value, "item"));
    } else if (type == "response.completed") {
      const Json& response = event_member(*value, "response");
      const Json& id = event_member(response, "id");
      const Json& model = event_member(response, "model");
      reply.id = id.is_string() ? std::optional<std::string>(id.get<std::string>()) : std::nullopt;
      reply.model = model.is_string() ? model.get<std::string>() : std::string();
      reply.usage = usage(event_member(response, "usage"));
      completed = true;
    } else if (type == "response.incomplete") {
      const Json& response = event_member(*value, "response");
      const Json& reason = event_member(event_member(response, "incomplete_details"), "reason");
      result = std::unexpected(
          reported(TransportError::Incomplete{first_reason({&reason})}, event_member(response, "usage")));
      break;
    } else if (type == "response.failed") {
      const Json& response = event_member(*value, "response");
      const Json& error = event_member(response, "error");
      result = std::unexpected(reported(
          TransportError::Failed{first_reason({&event_member(error, "message"), &event_member(error, "code")})},
          event_member(response, "usage")));
      break;
    } else if (type == "error") {
      const Json& own = event_member(*value, "message");
      const Json& nested = event_member(event_member(*value, "error"), "message");
      result = std::unexpected(TransportError::Failed{first_reason({&own, &nested})});
      break;
    }
  }
  // Handled events leave the buffer once per chunk, not once per event.
  if (consumed_ > 0) {
    buffer.erase(0, consumed_);
    consumed_ = 0;
  }
  return result;
}

Result<transport::Reply> Events::finish() && {
  if (!completed) return std::unexpected(TransportError::Stream{"the stream ended without response.completed"});
  buffer.clear();
  return std::move(reply);
}

}  // namespace codex_transport::codex
