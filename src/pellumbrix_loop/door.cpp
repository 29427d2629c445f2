/*
 * Sends a step's request to the door as a streamed Responses call, and turns the answer into a
 * generated action with its cost. A generator builds one request and hands it to the transport,
 * which feeds the raw body through a cost scanner while the event stream is decoded. The reported
 * cost goes into a slot keyed by the calling thread, so the generator must read it on the thread
 * that made the call, before that thread's next call. Failures come back as values, and those that
 * may have cost money are carried into the final record.
 */
#include "pellumbrix_loop/door.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "codex_transport/codex.h"
#include "codex_transport/oneshot.h"
#include "pellumbrix_loop/state.h"
#include "platform/files.h"
#include "platform/json_edit.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/text.h"
#include "platform/wipe.h"
#include "user_home/user_home.h"

namespace pellumbrix_loop::door {
namespace door_detail {

namespace transport = codex_transport::transport;
using transport::TransportError;

constexpr std::string_view kNoBearer = "no Velquarine bearer: set VELQUARINE_API_KEY or put it in ~/.velquarine/bearer";
constexpr std::string_view kUserAgent = "pellumbrix/1.0.0";

// An error body shows its first 400 characters.
constexpr std::size_t kErrorChars = 400;
// A bearer file longer than this is not a key.
constexpr std::size_t kBearerFileLimit = 64 * 1024;
constexpr std::uint32_t kMaxRetries = 3;
// The whole-request time-out of a call to the door.
constexpr std::chrono::seconds kRequestTimeout{300};

// An absent home folder, an unreadable file and bytes that aren't UTF-8 all give null, which
// from_env treats as no key. Rejected bytes are wiped first, as they may still be key material.
// Trimming is left to make.
std::optional<std::string> bearer_from_file() {
  auto home = user_home::home_dir();
  if (!home) return std::nullopt;
  auto bytes = platform::files::read_file(*home / bearer_file, kBearerFileLimit, platform::files::Links::follow);
  if (!bytes) return std::nullopt;
  if (!platform::text::is_utf8(*bytes)) {
    platform::wipe(*bytes);
    return std::nullopt;
  }
  return std::move(*bytes);
}

// Whether the failure happened after the request went out, so the provider may have
// billed it.
bool may_have_billed(const TransportError& error) {
  using Kind = TransportError::Kind;
  // Stream, Failed and Incomplete count as sent. A Status error isn't among them, so a call
  // answered with an error status adds no billing note in generate.
  return error.kind() == Kind::Stream || error.kind() == Kind::Failed || error.kind() == Kind::Incomplete;
}

// One note reads "an attempt failed", two read "2 attempts failed", with the notes joined by
// semicolons in brackets.
std::string unknown_cost_note(const std::vector<std::string>& notes) {
  const std::string count = notes.size() == 1 ? std::string("an attempt") : fmt::format("{} attempts", notes.size());
  return fmt::format("{} failed after the request was sent and may have been billed ({})", count,
                     fmt::join(notes, "; "));
}

// Books one of three outcomes. Any note makes the total unknown, even when the final reply
// reported its cost; that cost then survives in known_usd alone. Without notes, a missing cost is
// explained by no_cost_reason. Otherwise usd and usd_upper are equal, and both are 0 when nothing
// was billed and no reason was given.
models::Generated billed_record(std::string model, std::optional<double> usd_if_known,
                                const std::vector<std::string>& notes, std::string_view no_cost_reason) {
  models::Generated g;
  g.model = std::move(model);
  g.cost_basis = codex_transport::price::Basis::Billed;
  g.known_usd = usd_if_known.value_or(0.0);
  if (!notes.empty()) {
    g.cost_unknown = unknown_cost_note(notes);
  } else if (!usd_if_known && !no_cost_reason.empty()) {
    g.cost_unknown = std::string(no_cost_reason);
  } else {
    g.usd = usd_if_known.value_or(0.0);
    g.usd_upper = g.usd;
  }
  return g;
}

}  // namespace door_detail

// ---- the body and the cost ----

Json request_body(const codex_transport::transport::Request& request) {
  Json body = codex_transport::codex::body(request);
  // Replaces the value only where the member already exists, so a body without "tool_choice"
  // doesn't gain one.
  if (auto it = body.find("tool_choice"); it != body.end()) *it = "required";
  platform::json::swap_remove_member(body, "include");
  return body;
}

// Takes one line of the event stream without its newline. Lines that aren't data, don't parse or
// belong to another event type are skipped, so noise in the stream can't fail the reply.
void CostScanner::line(std::string_view text) {
  // The first cost found wins; later lines aren't even parsed.
  if (cost_) return;
  if (text.ends_with('\r')) text.remove_suffix(1);
  if (text.size() < 5 || !text.starts_with("data:")) return;
  const std::string decoded = platform::text::utf8_lossy(text.substr(5));
  auto value = platform::json::read_text(decoded);
  if (!value || !value->is_object()) return;
  const auto type = value->find("type");
  if (type == value->end() || !type->is_string() || type->get_ref<const std::string&>() != "response.completed") {
    return;
  }
  const Json* at = &*value;
  // Walks response, usage, cost_microusd one level at a time; a missing member or a non-object on
  // the way leaves the cost unset, and a later completion event may still supply it.
  for (const char* key : {"response", "usage", "cost_microusd"}) {
    if (!at->is_object()) return;
    const auto member = at->find(key);
    if (member == at->end()) return;
    at = &*member;
  }
  // A negative number, a fraction or a string isn't accepted as a cost.
  if (at->is_number_unsigned()) cost_ = at->get<std::uint64_t>();
}

// Chunks may split a line anywhere. Given "data: {" and then "}\nda", the first is held in
// partial_, the second completes the line "data: {}", and "da" waits for the next chunk. Whole
// lines are scanned in place without a copy.
void CostScanner::feed(std::string_view chunk) {
  for (std::size_t newline; (newline = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(newline + 1)) {
    if (partial_.empty()) {
      line(chunk.substr(0, newline));
    } else {
      partial_.append(chunk.substr(0, newline));
      line(partial_);
      partial_.clear();
    }
  }
  partial_.append(chunk);
}

// The body may end without a newline, so the held remainder is scanned as a last line. Clearing it
// makes a second call harmless.
std::optional<std::uint64_t> CostScanner::finish() {
  if (!partial_.empty()) line(partial_);
  partial_.clear();
  return cost_;
}

std::optional<std::uint64_t> reported_cost(std::string_view body) {
  CostScanner scanner;
  scanner.feed(body);
  return scanner.finish();
}

// ---- the transport ----

DoorTransport::DoorTransport(std::string endpoint, platform::SecretText bearer)
    : endpoint_(std::move(endpoint)),
      bearer_(std::move(bearer)),
      client_([] {
        platform::http::Options options;
        options.user_agent = std::string(door_detail::kUserAgent);
        return options;
      }()),
      last_cost_(std::make_shared<Slot>()) {}

// The environment variable wins over the file. The file is read only when the variable gives no
// key.
Result<DoorTransport> DoorTransport::from_env() {
  const std::string address = user_home::text_setting("VELQUARINE_DOOR_URL").value_or(std::string(default_door_url));
  auto key = user_home::text_setting("VELQUARINE_API_KEY");
  if (!key) key = door_detail::bearer_from_file();
  if (!key) return std::unexpected(Error::not_set_up(std::string(door_detail::kNoBearer)));
  // Wipes this copy of the key on return, after make has built its own.
  platform::WipeAtExit<std::string> wipe_key(*key);
  return make(address, *key);
}

Result<DoorTransport> DoorTransport::make(std::string_view address, std::string_view key) {
  const std::string_view trimmed = platform::text::trim_white_space(key);
  if (trimmed.empty()) return std::unexpected(Error::not_set_up("the Velquarine bearer is empty"));
  while (address.ends_with('/')) address.remove_suffix(1);
  return DoorTransport(fmt::format("{}/v1/responses", address), platform::SecretText(std::string(trimmed)));
}

// Null means the thread has made no call yet, or its latest one failed or reported no cost.
std::optional<std::uint64_t> DoorTransport::last_cost() const {
  std::lock_guard lock(last_cost_->mutex);
  const auto found = last_cost_->costs.find(std::this_thread::get_id());
  if (found == last_cost_->costs.end()) return std::nullopt;
  return found->second;
}

codex_transport::transport::Result<codex_transport::transport::Reply> DoorTransport::respond_streaming(
    const codex_transport::transport::Request& request, const codex_transport::transport::OnDelta& on_delta,
    std::stop_token stop) const {
  using door_detail::TransportError;
  {
    std::lock_guard lock(last_cost_->mutex);
    // Emptied before sending, so a call that fails or reports no cost can't leave the previous
    // reply's cost to be booked again.
    last_cost_->costs.erase(std::this_thread::get_id());
  }
  platform::http::Request post;
  post.method = "POST";
  post.url = endpoint_;
  post.total_timeout = door_detail::kRequestTimeout;
  post.stop = std::move(stop);
  post.headers = {
      {"Authorization", fmt::format("Bearer {}", bearer_.expose())},
      {"Accept", "text/event-stream"},
      {"Content-Type", "application/json"},
  };
  post.body = platform::json::compact(request_body(request));

  CostScanner cost;
  codex_transport::codex::StreamOptions options;
  // The scanner sees the raw pieces while stream_events decodes the same body. It is captured by
  // reference and so must outlive that call.
  options.on_chunk = [&cost](std::string_view piece) { cost.feed(piece); };
  options.count_error_body = true;
  codex_transport::codex::StreamEnd end = codex_transport::codex::stream_events(client_, post, on_delta, options);
  // Wipes the formatted header by index, so Authorization must stay first in the list above.
  platform::wipe(post.headers[0].value);

  if (auto* failure = std::get_if<TransportError>(&end)) return std::unexpected(std::move(*failure));
  // A send failure is a broken stream, but for a connection never made, which sent nothing.
  if (auto* error = std::get_if<platform::http::Error>(&end)) {
    if (error->kind == platform::http::ErrorKind::Unreachable)
      return std::unexpected(codex_transport::codex::sent_error(*error));
    return std::unexpected(TransportError::Stream{error->message()});
  }
  if (auto* error_body = std::get_if<codex_transport::codex::ErrorBody>(&end)) {
    const std::string text = platform::text::utf8_lossy(error_body->kept);
    // Keeps the first 400 characters and no tail; the characters that were counted but not kept
    // are passed along so the cut can account for them.
    return std::unexpected(TransportError::Status{
        error_body->status, state::cut(text, door_detail::kErrorChars, 0, error_body->unkept_chars)});
  }
  // The error alternatives have returned by now, so what is left must be the reply; std::get would
  // throw on anything else.
  auto& reply = std::get<codex_transport::transport::Reply>(end);
  // The scanner must be finished here, since the completion event may be the unfinished last line.
  if (const auto reported = cost.finish()) {
    std::lock_guard lock(last_cost_->mutex);
    last_cost_->costs[std::this_thread::get_id()] = *reported;
  }
  return std::move(reply);
}

// ---- the step ----

codex_transport::transport::Request DoorGenerator::request(std::string_view system, std::string_view prompt) const {
  codex_transport::transport::Request r;
  r.model = model;
  // The sentence goes with the "required" tool choice and the single tool below: generate looks
  // for a next_action call in the reply.
  r.instructions = fmt::format("{} Reply by calling next_action exactly once.", system);
  Json text = Json::object();
  text["type"] = "input_text";
  text["text"] = prompt;
  Json item = Json::object();
  item["type"] = "message";
  item["role"] = "user";
  item["content"] = Json::array({std::move(text)});
  r.input.push_back(std::move(item));
  r.tools.push_back(models::next_action_tool());
  r.cache_key = cache_key;
  r.effort = effort;
  r.parallel_tools = false;
  return r;
}

// Makes up to four attempts, then turns the outcome into a record. Errors end up in the action
// field, and the time covers all attempts and waits.
models::Generated DoorGenerator::generate(std::string_view system, std::string_view prompt) {
  const platform::clock::Time start = clock_->now();
  const codex_transport::transport::Request built = request(system, prompt);
  std::vector<std::string> notes;
  std::uint32_t count = 0;
  codex_transport::transport::Result<codex_transport::transport::Reply> sent = transport.respond(built, stop);
  while (!sent) {
    const auto& error = sent.error();
    // Noted before the decision to retry, so a possibly billed attempt counts even if a later one
    // succeeds. Numbers start at 1.
    if (door_detail::may_have_billed(error)) notes.push_back(fmt::format("attempt {}: {}", count + 1, error.message()));
    if (!error.transient() || count >= door_detail::kMaxRetries || stop.stop_requested()) break;
    ++count;
    // count is already raised, so the shifts give 2, 4 and 8 seconds. An interrupted wait leaves
    // the last error in sent, which is reported below.
    if (!clock_->sleep_for(std::chrono::seconds(1LL << count), stop)) break;
    sent = transport.respond(built, stop);
  }
  if (!sent) {
    models::Generated g = door_detail::billed_record(model, std::nullopt, notes, {});
    g.action = std::unexpected(sent.error().message());
    g.milliseconds = platform::clock::whole_ms_since(*clock_, start);
    return g;
  }
  const codex_transport::transport::Reply& reply = *sent;
  std::optional<double> usd;
  // A reported 2500 micro-dollars becomes 0.0025 dollars.
  if (const auto micro = transport.last_cost()) usd = static_cast<double>(*micro) / 1'000'000.0;
  models::Generated g = door_detail::billed_record(reply.model.empty() ? model : reply.model, usd, notes,
                                                   "the door reported no cost for the reply");
  g.prompt_tokens = reply.usage.input_tokens;
  g.completion_tokens = reply.usage.output_tokens;
  auto arguments = codex_transport::oneshot::call_of(reply, "next_action");
  // The tokens and cost are booked by now, so a reply without a usable call still shows what it
  // used.
  if (!arguments) {
    g.action = std::unexpected(std::move(arguments.error()));
  } else if (auto action = models::next_action_from_text(*arguments)) {
    g.action = std::move(*action);
  } else {
    g.action = std::unexpected(fmt::format("next_action's arguments didn't parse: {}", action.error()));
  }
  g.milliseconds = platform::clock::whole_ms_since(*clock_, start);
  return g;
}

}  // namespace pellumbrix_loop::door
