#pragma once
// The contract between the generation lanes and the code that uses them. A door
// takes a system text and a short conversation and answers with the reply text and
// its token usage, reporting progress while it works; it fails with one error
// type whose display texts are the sentences that users and run records see.
//
// A door's callbacks run on the caller's thread, inside `generate`, and never after
// it has returned. Whether one door may serve several threads at once is the
// door's own promise (the relay door serialises its jobs).
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "nostr/provider_switch/switched.h"

namespace quorb::generate {

enum class Role : std::uint8_t { User, Assistant };
// "user" or "assistant".
std::string_view to_string(Role role);

struct Message {
  std::string content;
  Role role = Role::User;
};

struct Usage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  bool operator==(const Usage&) const = default;
};

// Progress, handed to the caller the moment it is known.
namespace meta {
struct Judgment {
  std::string text;
};
struct Model {
  std::string name;
};
struct RetryAfter {
  std::uint64_t ms = 0;
};
}  // namespace meta
using Meta = std::variant<meta::Judgment, meta::Model, meta::RetryAfter, nostr::provider_switch::switched::Switched>;

// The failure of one generation. `message()` is the display text.
class GenerateError {
 public:
  enum class Kind : std::uint8_t { Config, Transport, Http, Stream, Unanswered, Relay, Silent, Declined, Other };

  static GenerateError config(std::string text) { return {Kind::Config, std::move(text)}; }
  static GenerateError transport(std::string text) { return {Kind::Transport, std::move(text)}; }
  static GenerateError http(std::uint16_t status, std::string body);
  static GenerateError stream(std::string text) { return {Kind::Stream, std::move(text)}; }
  static GenerateError unanswered(std::string text, bool partway);
  static GenerateError relay(std::string text) { return {Kind::Relay, std::move(text)}; }
  static GenerateError silent(std::string text, bool started);
  static GenerateError declined(std::string code, std::string message);
  static GenerateError other(std::string text) { return {Kind::Other, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The payload text: the message of every case but `Http` (its body) and
  // `Declined` (its message; the code is `code()`).
  const std::string& text() const { return text_; }
  // `Declined`'s machine-readable code; empty for every other case.
  const std::string& code() const { return code_; }
  std::uint16_t status() const { return status_; }
  // `Unanswered`'s partway flag, `Silent`'s started flag.
  bool flag() const { return flag_; }

  std::string message() const;
  bool operator==(const GenerateError&) const = default;

 private:
  GenerateError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::string code_;
  std::uint16_t status_ = 0;
  bool flag_ = false;
};

struct Reply {
  std::string text;
  std::optional<Usage> usage;
};

using OnDelta = std::function<void(std::string_view)>;
using OnMeta = std::function<void(Meta)>;

class Generate {
 public:
  virtual ~Generate() = default;
  // `messages` oldest first.
  virtual std::expected<Reply, GenerateError> generate(std::string_view instructions, std::span<const Message> messages,
                                                       const OnDelta& on_delta, const OnMeta& on_meta) = 0;
};

}  // namespace quorb::generate
