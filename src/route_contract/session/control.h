#pragma once
// Session control: how the agent session of a task turn starts.
//
// The host builds an `Offer` of what it can start now (up to 32 `Model` choices
// with their start modes and efforts, and the native session that may be
// resumed), seals it with the digest of its ten-member tuple and tests each
// `Request` (one choice made against that digest) with `Offer::accepts`. An
// accepted request travels in a `Start`, with the selection, the account, the
// task's own model, a `Context` transfer ("context_transfer") or the `Native`
// session record to resume ("native_resume"); `Start::valid_for` tells whether
// all of that is consistent with the provider, model and effort the caller is
// about to run. A `Native` record's identity is the digest of its canonical text
// (`Native::id`), so any change to any member makes it another session.
//
// The checks (`valid`, `accepts`, `valid_for`) give only a boolean and carry no
// message; text bounds count UTF-8 bytes as stored, and a text is blank when
// nothing is left after trimming Unicode white space. Seals and ids are never
// cached: every check recomputes them.
//
// JSON: writers put every member in declaration order, absent optional members as
// null. Readers (from JSON text or a JSON value) match keys exactly and skip
// unknown ones; a member given twice fails with "duplicate field `KEY`", a
// missing required one with "missing field `KEY`"; the array form must hold every
// member ("invalid length N, expected struct Request with 8 elements", or
// "... fewer elements in array" when too long); digests go through their check;
// a mode must be one of its four wire texts. Reading applies no check. The offer
// has no JSON form of its own.
//
// Plain values owning their parts; copies are deep. Every function is pure and
// any thread may call it.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "route_contract/digest.h"
#include "route_contract/session.h"

namespace route_contract::session::control {

using digest::Digest;

inline constexpr std::string_view request_schema = "velquarine.quorb.session-control.v1";
inline constexpr std::string_view native_schema = "velquarine.quorb.native-session.v1";
// The adapter of the Claude agent SDK, the only one that starts afresh within a
// task, resumes its own session or takes a context transfer.
inline constexpr std::string_view sdk_adapter = "claude-sdk";

enum class Mode : std::uint8_t {
  New,              // the agent session starts fresh
  Continue,         // the session continues the task the usual way
  NativeResume,     // the adapter resumes its own saved session
  ContextTransfer,  // a fresh session that receives the earlier conversation
};
std::string_view to_string(Mode mode);  // "new", "continue", "native_resume", "context_transfer"
Json to_json(Mode mode);
Result<Mode> mode_from_json(const Json& value);

struct Request {
  std::string schema;
  Digest offer;  // the seal of the offer the choice was made against
  std::string adapter;
  std::string checkout;
  std::string target;
  Selection selection;
  Mode mode = Mode::Continue;
  std::optional<Digest> resume;  // the id of the native-session record to resume

  // The schema, the selection rule, adapter (128 bytes), checkout (4,096) and
  // target (256) not blank, and `resume` present exactly in "native_resume".
  bool valid() const;

  friend bool operator==(const Request&, const Request&) = default;
  Json to_json() const;
  std::string compact() const;
  static Result<Request> from_json(const Json& value);
  static Result<Request> parse(std::string_view text);
};

// One choice of an offer.
struct Model {
  Selection selection;  // with the choice's default effort
  std::string adapter;
  std::vector<std::string> efforts;  // efforts a request may pick besides the default
  bool available = false;
  std::vector<Mode> modes;
  std::optional<std::string> account;
  std::optional<std::string> reason;  // why the choice is not available

  Json to_json() const;
};

// The native session an offer allows to resume (see `Native::reference`).
struct Resume {
  Digest id;
  std::uint64_t turn = 0;
  std::string provider;
  std::string model;

  Json to_json() const;
};

struct Offer {
  std::string schema;
  Digest digest;  // the seal
  std::optional<std::string> task;
  std::uint64_t revision = 0;
  std::uint64_t turn = 0;
  Digest policy;
  std::string checkout;
  std::string target;
  std::string base;
  std::vector<Model> models;
  std::optional<Resume> resume;

  // The tuple the seal digests: schema, task (or null), revision, turn, policy,
  // checkout, target, base, models, resume (or null).
  Json sealed_tuple() const;
  void seal();
  bool valid() const;
  // Both valid; the request names this seal, checkout and target; the first
  // available choice of its adapter, provider and model allows its mode and
  // effort; and the mode fits the offer.
  bool accepts(const Request& request) const;
};

struct Native {
  std::string schema;
  std::string host;
  std::string task;
  std::uint64_t turn = 0;
  std::string session;  // the agent's own session id
  std::string provider;
  std::string model;
  std::string adapter;
  std::string checkout;
  std::string target;
  std::optional<std::string> account;

  bool valid() const;
  // The digest of the record's canonical text; computed afresh on every call.
  Digest id() const;
  Resume reference() const;

  friend bool operator==(const Native&, const Native&) = default;
  Json to_json() const;
  std::string compact() const;
  static Result<Native> from_json(const Json& value);
  static Result<Native> parse(std::string_view text);
};

// The earlier conversation handed to a new session.
struct Context {
  std::string task;
  std::uint64_t turn = 0;
  std::string text;

  // Task at most 256 bytes and not blank, turn not 0, text not blank and at most
  // 14,336 bytes.
  bool valid() const;

  friend bool operator==(const Context&, const Context&) = default;
  Json to_json() const;
  static Result<Context> from_json(const Json& value);
};

struct Start {
  std::optional<Request> request;
  Selection selection;
  std::optional<std::string> account;
  std::optional<std::string> task_model;
  std::optional<Context> context;
  std::optional<Native> native;

  // Consistent on its own and with the session the caller is about to run.
  bool valid_for(std::string_view provider, std::string_view model, std::optional<std::string_view> effort) const;
  // The request's mode, "continue" without a request.
  Mode mode() const;
  // A request in mode "new" or "context_transfer".
  bool fresh() const;
  // A request in mode "native_resume".
  bool strict_resume() const;

  friend bool operator==(const Start&, const Start&) = default;
  Json to_json() const;
  std::string compact() const;
  std::string pretty() const;
  static Result<Start> from_json(const Json& value);
  static Result<Start> parse(std::string_view text);
};

}  // namespace route_contract::session::control
