#pragma once
// The session records: how the agent session of one task turn is chosen and
// described.
//
// `Selection` is the provider, model and optional effort of a session; the
// records that carry one apply its rule (`valid`) in their own checks. `Backend`
// describes one way of running a turn (adapter, selection, version, the twelve
// `NativeSupport` abilities and the hook support per hook event); `Controls` says
// which session controls the person may be offered; `Descriptor` records how one
// turn's session was set up. None of these has a check of its own.
//
// Writing: every member, in declaration order; absent optional members as null,
// except a descriptor's absent start mode, which is left out. Reading (from JSON
// text, or from a JSON value such as the buffered content of a tagged event):
// keys match exactly and unknown ones are skipped; a member given twice fails
// with "duplicate field `KEY`"; a missing member takes its default (empty text,
// 0, false, none); each record may also be an array of its members in
// declaration order, missing trailing members taking their defaults; a value of
// the wrong JSON type fails with the record reader's type error ("struct
// Backend", "struct NativeSupport", "struct Controls", ...). In `hooks` a name
// given twice keeps its last value, and a hook value that is not "native",
// "command" or "emulated" reads as unsupported.
//
// Plain values owning their parts; copies are deep. Every function is pure and
// any thread may call it.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "route_contract/digest.h"

namespace route_contract::session {

namespace control {
// Defined, with its wire texts, in route_contract/session/control.h.
enum class Mode : std::uint8_t;
}  // namespace control

inline constexpr std::string_view descriptor_schema = "velquarine.quorb.session.v1";

struct Selection {
  std::string provider;
  std::string model;
  std::optional<std::string> effort;

  // Provider at most 128 bytes, model at most 256, a present effort at most 64,
  // none blank.
  bool valid() const;

  // Texts byte for byte; an absent effort equals only an absent one.
  friend bool operator==(const Selection&, const Selection&) = default;
  Json to_json() const;
  std::string compact() const;
  static Result<Selection> from_json(const Json& value);
  static Result<Selection> parse(std::string_view text);
};

struct NativeSupport {
  bool start = false;
  bool observe = false;
  bool stop = false;
  bool resume = false;
  bool steer = false;
  bool fork = false;
  bool images = false;
  bool questions = false;
  bool approvals = false;
  bool plans = false;
  bool children = false;
  bool context_usage = false;

  friend bool operator==(const NativeSupport&, const NativeSupport&) = default;
  Json to_json() const;
  static Result<NativeSupport> from_json(const Json& value);
};

enum class HookSupport { Native, Command, Emulated, Unsupported };
std::string_view to_string(HookSupport support);  // "native", "command", "emulated", "unsupported"

struct Controls {
  bool stop = false;
  bool continue_task = false;
  bool queue = false;
  bool stop_and_send = false;
  bool answer = false;

  friend bool operator==(const Controls&, const Controls&) = default;
  Json to_json() const;
  static Result<Controls> from_json(const Json& value);
};

struct Backend {
  Selection selection;
  std::string adapter;  // such as "claude-sdk" or "acp"
  std::optional<std::string> version;
  NativeSupport native;
  // Hook event name to support, in byte order of the names.
  std::map<std::string, HookSupport> hooks;

  friend bool operator==(const Backend&, const Backend&) = default;
  Json to_json() const;
  // The reader of JSON values also takes a hook value given as a one-member
  // object whose value is an empty object; text reading takes only null there.
  static Result<Backend> from_json(const Json& value);
  static Result<Backend> parse(std::string_view text);
};

struct Descriptor {
  std::string schema;  // "velquarine.quorb.session.v1"; never compared
  std::string task;
  std::uint64_t turn = 0;
  std::string owner;  // "local" for the local runner
  std::string checkout;
  std::optional<Selection> requested;
  Backend resolved;
  std::optional<std::string> native_session;
  std::optional<control::Mode> start;  // left out when absent
  Controls controls;
  std::vector<Backend> alternatives;

  friend bool operator==(const Descriptor&, const Descriptor&) = default;
  Json to_json() const;
  std::string pretty() const;
  static Result<Descriptor> from_json(const Json& value);
  static Result<Descriptor> parse(std::string_view text);
};

}  // namespace route_contract::session
