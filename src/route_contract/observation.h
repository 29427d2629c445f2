#pragma once
// Observations: what a running agent turn reports to the task host, one record at
// a time, and the scope (host, task, turn, generation) that observations, pending
// requests and pending snapshots belong to.
//
// An `Observation` is an envelope (schema, scope, sequence number, optional native
// session, item and child) around one `Body`, a record tagged by its member
// "kind" with fourteen kinds and the catch-all `Unknown`.
//
// Writing: members in declaration order; the envelope leaves absent optional
// members out, a body writes them as null and always puts "kind" first. Reading
// (from a JSON value, from the parsed tree of an enclosing record, or from text):
// keys match exactly; unknown members are read past and dropped; a member given
// twice, a missing required member, null in a required member, a count that is
// not an integer from 0 to 2^64-1 and an enumeration text that is not one of its
// wire texts are refused with the record reader's message, and nothing of the
// record survives. A body of a kind the reader does not know reads as `Unknown`.
// Each record may also be given as a JSON array of its member values in
// declaration order (a body's array starting with its kind); no writer produces
// that form. The schema text is carried as read; the consumers judge it.
//
// The records check no bounds of their own: `bounded` is the text bound that
// producers and the chat side apply. Records are plain values that own their
// texts; every function is pure and any thread may call it.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/variant.h"
#include "route_contract/digest.h"

namespace route_contract::observation {

inline constexpr std::string_view schema = "velquarine.quorb.observation.v1";
// The most bytes that `bounded` keeps.
inline constexpr std::size_t text_bound = 32'768;

// `text` cut to at most 32,768 bytes on a UTF-8 character boundary, with no marker.
std::string bounded(std::string_view text);

struct Scope {
  std::string host;  // "local" for the host on this computer
  std::string task;
  std::uint64_t turn = 0;
  std::uint64_t generation = 0;

  // Texts byte for byte, numbers as numbers.
  friend bool operator==(const Scope&, const Scope&) = default;

  Json to_json() const;
  std::string compact() const;
  std::string pretty() const;
  static Result<Scope> from_json(const Json& value);
  static Result<Scope> parse(std::string_view text);
};

// ---- enumerations of the bodies, each written as its wire text ----

enum class Ending { Completed, Interrupted, Failed };      // "completed", ...
enum class RequestKind { Question, Approval };             // "question", "approval"
enum class Channel { Text, Reasoning };                    // "text", "reasoning"
enum class TextMode { Delta, Snapshot };                   // "delta", "snapshot"
enum class PlanStatus { Pending, InProgress, Completed };  // "pending", "in_progress", ...

std::string_view to_string(Ending ending);
std::string_view to_string(RequestKind kind);
std::string_view to_string(Channel channel);
std::string_view to_string(TextMode mode);
std::string_view to_string(PlanStatus status);
// The name diagnostics print, which the chat side keys its text items by: "Text",
// "Reasoning".
std::string_view debug_name(Channel channel);

// Token counts of the agent's model use.
struct Usage {
  std::optional<std::uint64_t> input;
  std::optional<std::uint64_t> output;
  std::optional<std::uint64_t> cache_read;
  std::optional<std::uint64_t> cache_write;
};

struct PlanItem {
  std::string text;
  PlanStatus status = PlanStatus::Pending;
};

struct Body {
  // In declaration order; `to_string` gives the wire text of "kind".
  enum class Kind {
    Started,
    Session,
    Text,
    ToolStarted,
    ToolResult,
    Plan,
    Request,
    Artifact,
    Context,
    Usage,
    RateLimit,
    Policy,
    Ended,
    Gap,
    Unknown,
  };

  // A turn started.
  struct Started {
    std::string provider;
    std::string model;
  };
  // The agent's native session became known.
  struct Session {
    std::optional<std::string> model;
    std::optional<std::string> version;
  };
  // A piece of the agent's answer or reasoning: `Snapshot` replaces the item's
  // text, `Delta` continues it.
  struct Text {
    Channel channel = Channel::Text;
    TextMode mode = TextMode::Snapshot;
    std::string text;
    bool complete = false;
    bool truncated = false;  // absent on reading: false
  };
  // The agent called a tool; `input` is the tool input's compact JSON text.
  struct ToolStarted {
    std::string name;
    std::string input;
  };
  struct ToolResult {
    std::string text;
    bool failed = false;
    bool truncated = false;  // absent on reading: false
  };
  // The whole current plan.
  struct Plan {
    std::vector<PlanItem> items;
  };
  // The turn waits on the person (a notice; not a pending request).
  struct Request {
    std::string id;
    RequestKind request = RequestKind::Question;
    std::string text;
    std::vector<std::string> choices;
  };
  // A file the turn changed.
  struct Artifact {
    std::string path;
    std::string change;
  };
  struct Context {
    std::optional<std::uint64_t> used;
    std::optional<std::uint64_t> capacity;
  };
  struct Usage {
    observation::Usage usage;
  };
  struct RateLimit {
    std::string status;
    std::optional<std::uint64_t> resets_at;  // Unix seconds
  };
  // One decision of the host on the agent's use of a tool.
  struct Policy {
    std::string tool;
    std::string decision;
  };
  struct Ended {
    Ending ending = Ending::Completed;
    std::optional<std::string> message;
  };
  // Observations after the one numbered `after` were lost or withheld.
  struct Gap {
    std::optional<std::uint64_t> after;
  };
  // A kind this reader does not know; written as "unknown" alone.
  struct Unknown {};

  // Copied, moved and compared by code compiled once, in observation.cpp.
  using Value = platform::Variant<Started, Session, Text, ToolStarted, ToolResult, Plan, Request, Artifact, Context,
                                  Usage, RateLimit, Policy, Ended, Gap, Unknown>;
  Value value;

  Kind kind() const { return static_cast<Kind>(value.index()); }

  Json to_json() const;
  std::string pretty() const;
  static Result<Body> from_json(const Json& value);
};

std::string_view to_string(Body::Kind kind);

struct Observation {
  std::string schema;
  Scope scope;
  std::uint64_t seq = 0;
  std::optional<std::string> native_session;
  std::optional<std::string> item;
  std::optional<std::string> child;
  Body body;

  Json to_json() const;
  std::string compact() const;
  std::string pretty() const;
  // Appends the compact text to `out`.
  void write_compact(std::string& out) const;
  static Result<Observation> from_json(const Json& value);
  static Result<Observation> parse(std::string_view text);
};

}  // namespace route_contract::observation
