#pragma once
// The records of a trajectory and everything built from them without touching a
// file: the opening `Session`, each `Step` with its optional tool `Call`, their
// JSON form (written in declaration order, read back skipping keys they do not
// know), the trajectory canonical form and its bare digest, the records of
// decision-service exchanges, the ATIF document with its metrics, and the clock.
//
// Records are plain values that own their texts and JSON values; they are moved
// from builder to recorder to log and hold no shared state. Ordered JSON objects
// keep insertion order, and setting a key that is there replaces its value in
// place. Every function here is pure apart from reading the system clock, never
// throws, and may run on any thread.
//
// Two text forms of a JSON value live here and share their string escaping and
// number texts: `compact` keeps members in stored order (the form of log lines and
// of every size measured here); `canonical` sorts keys by their UTF-8 bytes and is
// what `digest` hashes. Neither is the RFC 8785 form of the contract records, and
// the bare 64-digit digest is never interchangeable with a "sha256:" one.
//
// The JSON values a record holds are boxed (platform/json_box.h): `*call.arguments`
// is the value, a box made by default holds null.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_box.h"

namespace atif::document {

using Json = nlohmann::ordered_json;
using platform::json::Box;
// A reading failure: the record reader's message, naming the field, the offending
// name or the kind of value expected.
template <class T>
using Result = std::expected<T, std::string>;

inline constexpr std::string_view schema_version = "ATIF-v1.8";
inline constexpr std::string_view decision_schema = "velquarine.decision-call.v1";

// ---- who produced a step, how a call ended ----

enum class Source { System, User, Agent };
enum class Outcome { Completed, Failed, Cancelled };

// "System", "User", "Agent" and "Completed", "Failed", "Cancelled": the only
// forms the records write or accept.
std::string_view to_string(Source source);
std::string_view to_string(Outcome outcome);
// The lower-case forms of the ATIF document: "agent", "completed".
std::string_view lower_name(Source source);
std::string_view lower_name(Outcome outcome);

// ---- records ----

struct Session {
  std::string id;
  std::string model;
  std::string door;
  std::string repository;
  std::string directive;
  std::string state;
  std::uint64_t seconds = 0;
  std::string version;

  // The opening record of a run: directive and state empty, seconds 0.
  static Session opening(std::string_view id, std::string_view model, std::string_view door,
                         std::string_view repository, std::string_view version);

  Json to_json() const;
  static Result<Session> from_json(const Json& value);
};

struct Call {
  std::string id;
  std::string name;
  Box arguments;  // any JSON value, null included
  std::string output;
  Outcome outcome = Outcome::Completed;
  std::uint64_t milliseconds = 0;
  std::optional<std::string> purpose;
  Box extra = Box::object();  // always an object; written only when it holds a key

  // True exactly when `extra` holds "schema" with the text "velquarine.decision-call.v1".
  bool is_decision() const;

  Json to_json() const;
  static Result<Call> from_json(const Json& value);
  static Result<Call> from_json(Json&& value);
};

struct Tokens {
  std::uint64_t prompt = 0;
  std::uint64_t completion = 0;
  bool operator==(const Tokens&) const = default;
};

struct Step {
  std::uint64_t at = 0;  // milliseconds since the Unix epoch
  Source source = Source::System;
  std::string message;
  std::optional<std::string> reasoning;
  std::optional<std::string> model;
  std::optional<Call> call;
  std::optional<Tokens> tokens;
  std::optional<std::uint64_t> milliseconds;
  Box extensions = Box::object();  // always an object; written only when it holds a key

  // A step made now by `source` saying `message`; nothing else set.
  static Step said(Source source, std::string_view message);
  // An agent step with an empty message carrying `call`.
  static Step called(Call call);
  // An agent step with an empty message and `reasoning`.
  static Step thought(std::string_view reasoning);
  // The step with `model` set, replacing any model it had.
  Step by(std::string_view model) &&;
  // The step with `value` under `key` in `extensions`: a new key goes last, a key
  // that is there keeps its position and takes the new value.
  Step noting(std::string_view key, Json value) &&;

  Json to_json() const;
  // The compact text of `to_json()`, written straight into `out`.
  void append_compact(std::string& out) const;
  std::string compact() const;
  static Result<Step> from_json(const Json& value);
  static Result<Step> from_json(Json&& value);
  // Reads a step from JSON text; a field given twice is refused as in a value.
  static Result<Step> from_text(std::string_view text);

  // The step as the ATIF document shows it, numbered `n` from 1; an agent step
  // without a model names `session_model`.
  Json value(std::uint64_t n, std::string_view session_model) const;
};

// ---- canonical form and digest; compact text ----

// Keys sorted by UTF-8 bytes, no white space, integers and floats kept apart
// ("1" and "1.0"), strings escaped minimally with raw UTF-8.
std::string canonical(const Json& value);
// The lower-case hexadecimal SHA-256 of `canonical(value)`: 64 characters.
std::string digest(const Json& value);
// The same texts with members in stored order.
std::string compact(const Json& value);
void append_compact(std::string& out, const Json& value);
// One JSON string with its quotes, escaped as in the forms above. Ill-formed
// UTF-8 (never read from text, only built by code) is written as U+FFFD.
void append_string(std::string& out, std::string_view text);

// ---- clock ----

// Milliseconds since the Unix epoch at `time`; 0 before the epoch.
std::uint64_t ms_at(std::chrono::system_clock::time_point time);
std::uint64_t now_ms();
// UTC text of a time in milliseconds: "2023-11-14T22:13:20.123Z" (at least four
// year digits).
std::string iso(std::uint64_t ms);

// ---- decision-service exchanges ----

struct Attempt {
  std::string role;
  std::string model;
  std::string outcome;  // the recorder's own word, not a call outcome
  Box answers;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::uint64_t milliseconds = 0;
};

struct Decision {
  std::string id;
  std::string name;
  std::string door;
  std::string model;
  Box request;  // normally an object with "model", "state" and "questions"
  Box answers;  // null when there are none
  std::optional<std::string> route;
  std::optional<std::string> error;  // present exactly when the exchange failed
  std::vector<Attempt> attempts;
  std::optional<Box> review;
  std::optional<std::string> via;
  std::optional<Box> service;
  std::optional<std::string> request_id;
  std::optional<Box> usage;
  std::optional<double> cost_usd;
  std::optional<std::string> payer;
  std::optional<std::string> payer_provider;
  std::optional<std::string> payer_fingerprint;
  std::uint64_t latency_ms = 0;

  // The tool call that records the exchange. A request of more than 32,768 bytes
  // of compact text is replaced by a bounded summary of digests, sizes and a
  // 2,048-byte excerpt of the state.
  static Call call(Decision decision);
};

inline constexpr std::size_t decision_request_bound = 32'768;
inline constexpr std::size_t decision_excerpt_bytes = 2'048;

// ---- metrics over a run's steps ----

// The calls of the steps that carry one, without decision calls, in step order.
std::vector<const Call*> tool_calls(const std::vector<Step>& steps);
// {"total", "by_name": [{"name", "asked", "failed", "duration_ms"}]}, names in the
// order of their first call.
Json decision_calls(const std::vector<Step>& steps);

// One piece of a shell command between ";", line feeds, "&&" and "||", and the
// program it runs, if any.
struct ShellRun {
  std::string text;
  std::optional<std::string> program;
};
std::vector<ShellRun> shell_runs(std::string_view command);
// Shell tool calls whose command runs "cat", "sed", "head", "tail", "less" or "bat".
std::uint64_t reads_total(const std::vector<Step>& steps);
// Shell tool calls whose command runs "grep", "rg", "ag", "ack", "fgrep" or "egrep".
std::uint64_t search_calls_total(const std::vector<Step>& steps);
// The most characters in the output of a tool call; 0 without tool calls.
std::uint64_t largest_tool_result_chars(const std::vector<Step>& steps);
// The median length in characters of the agent's texts between tool rounds,
// leaving out the last one.
std::uint64_t median_inter_round_text_chars(const std::vector<Step>& steps);
// The text by which repeated calls are recognised.
std::string intent(std::string_view name, const Json& arguments);
// {"repeated_calls", "wasted_ms", "repeated": [{"what", "executions", "duration_ms", "wasted_ms"}]}
Json waste(const std::vector<Step>& steps);

// ---- the ATIF document ----

// The ATIF-v1.8 document of a session and its steps, exported at `ms`. A tool call
// whose recorded arguments are not an object is exported with the arguments {}
// (none recorded) or {} and the recorded value under "arguments" in the tool call's
// `extra`. The token totals are left out when no step carries its tokens.
Json document_at(const Session& session, const std::vector<Step>& steps, std::uint64_t ms);

}  // namespace atif::document
