#pragma once
// Pending requests: what a running agent turn waits on from the person (an
// approval, or the answers to a questionnaire), sealed so that an answer names
// exactly the request it answers; the answers; and the snapshot of every request
// of one scope.
//
// A `Request` is sealed by `seal`: `input_digest` becomes the digest of `input`
// and `id` the digest of the ten-member sealed tuple, both over the contract's
// canonical text (route_contract::digest). `valid` recomputes both, so any change
// after sealing makes the request invalid until it is sealed again. `valid`,
// `accepts`, `Questionnaire::valid`, `Questionnaire::accepts` and
// `Snapshot::valid` give only a boolean and stop at the first failing step; the
// callers word their own refusals. Text bounds count UTF-8 bytes as stored, and a
// text is blank when nothing is left after trimming Unicode white space.
//
// JSON: every record is written as compact text with its members in declaration
// order. A request leaves an absent `child` out; a snapshot entry writes an
// absent resolution or answer as null. Readers: keys match exactly, unknown
// members are read past and dropped, a member given twice, a missing required
// member and null where it is not allowed are refused with the record reader's
// message; a refused member refuses every record around it. A risk reads every
// text but "low" and "medium" as high. The array form of each record (member
// values in declaration order; a tagged record's array starting with its kind)
// is read too, but never written. The schema texts are carried as read and judged
// by the checks.
//
// Records are plain values that own their parts; copies are deep. Every function
// is pure and any thread may call it.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json_box.h"
#include "platform/variant.h"
#include "route_contract/digest.h"
#include "route_contract/observation.h"

namespace route_contract::pending {

using digest::Digest;
using observation::Scope;

inline constexpr std::string_view request_schema = "velquarine.quorb.pending.v1";
inline constexpr std::string_view snapshot_schema = "velquarine.quorb.pending-snapshot.v1";
// How long a request may wait; the pending service sets `expires_at` that far ahead.
inline constexpr std::uint64_t request_lifetime_seconds = 120;
inline constexpr std::size_t max_snapshot_entries = 32;
// The deepest a valid request's input nests (a scalar 0, `[]` 1): the strict
// reader reads 64 levels, and the deepest record that carries a request, the
// pending book, puts five around its input (book, snapshot, entries, entry,
// request). So every record a valid request is written into reads back.
inline constexpr std::size_t max_input_depth = 59;
// The byte ceiling of a snapshot read from text: a full valid snapshot of 32
// entries, written with every byte escaped, stays below it.
inline constexpr std::size_t snapshot_ceiling = 64 * 1024 * 1024;

// ---- forms and questionnaires ----

struct Choice {
  std::string id;  // unique within its question
  std::string label;

  friend bool operator==(const Choice&, const Choice&) = default;
  Json to_json() const;
  static Result<Choice> from_json(const Json& value);
};

struct Question {
  std::string id;  // unique within its questionnaire
  std::string text;
  std::vector<Choice> choices;  // absent on reading: none
  bool multiple = false;        // absent on reading: false
  bool free_text = false;       // absent on reading: false

  friend bool operator==(const Question&, const Question&) = default;
  Json to_json() const;
  static Result<Question> from_json(const Json& value);
};

struct QuestionAnswer;

struct Questionnaire {
  std::vector<Question> questions;

  // 1 to 8 questions with distinct ids; each id at most 128 bytes, text at most
  // 4,096, at most 9 choices with distinct ids (ids at most 128, labels at most
  // 800), none blank; a question without choices allows free text.
  bool valid() const;
  // `valid`, and every question answered exactly once: chosen ids distinct and
  // the question's own, at most one choice (and not with a text) unless
  // `multiple`, a text only with `free_text` and at most 8,192 bytes, and a
  // non-blank text when nothing is chosen.
  bool accepts(const std::vector<QuestionAnswer>& answers) const;

  friend bool operator==(const Questionnaire&, const Questionnaire&) = default;
  Json to_json() const;
  std::string compact() const;
  static Result<Questionnaire> from_json(const Json& value);
};

struct Form {
  enum class Kind { Approval, Questions };
  struct Approval {
    friend bool operator==(const Approval&, const Approval&) = default;
  };
  struct Questions {
    Questionnaire form;
    friend bool operator==(const Questions&, const Questions&) = default;
  };

  // Copied, moved and compared by code compiled once, in pending.cpp.
  using Value = platform::Variant<Approval, Questions>;
  Value value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  // The questionnaire of a questions form, or null.
  const Questionnaire* questionnaire() const;

  friend bool operator==(const Form&, const Form&) = default;
  Json to_json() const;
  std::string compact() const;
  static Result<Form> from_json(const Json& value);
  static Result<Form> parse(std::string_view text);
};

// ---- answers ----

struct QuestionAnswer {
  std::string question;              // the id of the question answered
  std::vector<std::string> choices;  // ids of the chosen choices; absent on reading: none
  std::optional<std::string> text;   // left out when absent

  friend bool operator==(const QuestionAnswer&, const QuestionAnswer&) = default;
  Json to_json() const;
  static Result<QuestionAnswer> from_json(const Json& value);
};

struct Answer {
  enum class Kind { AllowOnce, Deny, Questions, Cancel };
  struct AllowOnce {
    friend bool operator==(const AllowOnce&, const AllowOnce&) = default;
  };
  struct Deny {
    friend bool operator==(const Deny&, const Deny&) = default;
  };
  struct Questions {
    std::vector<QuestionAnswer> answers;
    friend bool operator==(const Questions&, const Questions&) = default;
  };
  struct Cancel {
    friend bool operator==(const Cancel&, const Cancel&) = default;
  };

  // Copied, moved and compared by code compiled once, in pending.cpp.
  using Value = platform::Variant<AllowOnce, Deny, Questions, Cancel>;
  Value value;

  friend bool operator==(const Answer&, const Answer&) = default;

  Kind kind() const { return static_cast<Kind>(value.index()); }

  Json to_json() const;
  std::string compact() const;
  static Result<Answer> from_json(const Json& value);
  static Result<Answer> parse(std::string_view text);
};

std::string_view to_string(Form::Kind kind);    // "approval", "questions"
std::string_view to_string(Answer::Kind kind);  // "allow_once", "deny", "questions", "cancel"

// ---- requests ----

enum class Risk { Low, Medium, High };
std::string_view to_string(Risk risk);  // "low", "medium", "high"
Json to_json(Risk risk);

struct Authority {
  std::string intent;
  std::string grant;
  std::string checkout;
  std::string target;

  friend bool operator==(const Authority&, const Authority&) = default;
  Json to_json() const;
  std::string compact() const;
  static Result<Authority> from_json(const Json& value);
  static Result<Authority> parse(std::string_view text);
};

struct Prompt {
  std::string command;  // may be empty
  std::string reason;   // may be empty
  Risk risk = Risk::High;

  friend bool operator==(const Prompt&, const Prompt&) = default;
  Json to_json() const;
  std::string compact() const;
  static Result<Prompt> from_json(const Json& value);
  static Result<Prompt> parse(std::string_view text);
};

// What `Request::accepts` judges; held in memory only.
struct Reply {
  Digest request;  // the id of the request answered
  Scope scope;     // where the person answered
  Digest input_digest;
  Answer answer;
};

struct Request {
  std::string schema;
  Digest id;
  Scope scope;
  Authority authority;
  std::string native_call;
  std::optional<std::string> child;
  std::string tool;
  platform::json::Box input;  // any JSON value, null included
  Digest input_digest;
  Prompt prompt;
  Form form;
  std::uint64_t expires_at = 0;  // Unix seconds

  // Field by field; the inputs compare as JSON values (an integer equals the
  // float of its value).
  friend bool operator==(const Request&, const Request&) = default;

  // Sets `input_digest`, then `id` over the sealed tuple.
  void seal();
  bool valid() const;
  bool accepts(const Reply& reply) const;

  // The tuple that `id` digests: schema, scope, authority, native call, child (or
  // null), tool, input digest, prompt, form, expiry; and its canonical text, which
  // the seal hashes.
  Json sealed_tuple() const;
  std::string sealed_text() const;

  std::string compact() const;
  void write_compact(std::string& out) const;
  static Result<Request> from_json(const Json& value);
  static Result<Request> parse(std::string_view text);
};

// ---- snapshots ----

enum class Resolution { Answered, Consumed, Cancelled, Expired };
std::string_view to_string(Resolution resolution);  // "answered", ...

struct Entry {
  Request request;
  std::optional<Resolution> resolution;  // absent while open
  std::optional<Answer> answer;

  friend bool operator==(const Entry&, const Entry&) = default;
  std::string compact() const;
  static Result<Entry> from_json(const Json& value);
};

struct Snapshot {
  std::string schema;
  Scope scope;
  std::uint64_t revision = 0;
  bool active = false;
  std::vector<Entry> entries;  // in the order the requests were opened

  friend bool operator==(const Snapshot&, const Snapshot&) = default;

  // Schema, revision not 0, a sound scope, at most 32 entries with distinct
  // request ids, every request valid and of this scope, open entries only while
  // active and without an answer, an answer where the resolution needs one, and
  // every answer accepted by its request.
  bool valid() const;

  std::string compact() const;
  static Result<Snapshot> from_json(const Json& value);
  static Result<Snapshot> parse(std::string_view text, std::size_t ceiling = snapshot_ceiling);
};

}  // namespace route_contract::pending
