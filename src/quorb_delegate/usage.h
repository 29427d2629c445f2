#pragma once
// The usage block of one delegated turn: token counts, dollar costs with their
// provenance, call counts, one component per kind of paid work (the host's own
// generations, the decision calls to Orwick, the outside-agent dispatches) and a
// ledger with one entry per call, all read from the turn's trajectory steps.
//
// A cost is never guessed: a call of unknown cost makes every total it is part of
// null and is counted under "unknown_calls", while the lower bound adds up what is
// known. Counts add up saturating at 2^64 - 1, so that steps read from a file can
// never wrap a sum round to a small number. Pure functions of the steps: no input
// or output, no state, no failure; any thread.
//
// `usage` writes the block's compact JSON text straight from the steps, without a
// JSON value per step (a turn of 100,000 steps has as many ledger entries); the
// records that callers take as values (`Dispatch::record`, `DelegateUsage::record`,
// `usage_value`) are built by the same code through a value writer, so the text
// and the values never say different things.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "atif/document.h"
#include "platform/json_box.h"

namespace quorb_delegate::usage {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view orwick_model = "orwick-1.13.0";
inline constexpr std::string_view orwick_rate = "$0.042 per million input tokens, retrieved 2026-09-22";
inline constexpr std::string_view delegate_schema = "velquarine.delegate-call.v1";

// How the recorded basis of a decision call that was never sent begins (the
// delegate writes "not sent: the episode deadline left no time").
inline constexpr std::string_view not_sent_basis = "not sent";

// The charge of one decision call.
struct OrwickCharge {
  std::optional<std::uint64_t> input_tokens;
  std::string basis;
  std::string_view charge;  // "priced", "zero" or "unknown"
  bool skipped = false;     // a "zero" charge never sent: its basis begins with `not_sent_basis`

  // From the step's "orwick_usage" extension; `failed`: the call's outcome is Failed.
  static OrwickCharge of(const atif::document::Step& step, bool failed);
};

// One outside-agent dispatch: a call named "delegate" with the delegate schema.
// Borrows its step and call.
struct Dispatch {
  bool known = false;  // the charge is "priced" or "zero"
  double cost = 0;     // the known cost; for an unknown charge the lower bound
  std::string provenance;
  const atif::document::Call* call = nullptr;
  const atif::document::Step* step = nullptr;
  std::string_view charge;  // "priced", "zero" or "unknown"
  double lower_bound = 0;
  atif::document::Outcome outcome = atif::document::Outcome::Completed;

  struct Units {
    std::optional<std::uint64_t> native_turns;
    std::optional<std::uint64_t> model_calls;
    std::optional<std::uint64_t> completed_items;
  };

  // None when the call is not a dispatch call.
  static std::optional<Dispatch> of(const atif::document::Step& step, const atif::document::Call& call);
  // A copy of the call's extra field of that name, or null.
  Json extra(std::string_view name) const;
  Units units() const;
  // The dispatch's ledger entry.
  Json record() const;
};

struct DelegateUsage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> cache_read_input_tokens;
  std::optional<std::uint64_t> cache_creation_input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::vector<Dispatch> dispatches;  // in step order
  std::vector<std::uint64_t> input_tokens_per_call;

  // The delegate component.
  Json record() const;
};

// The dispatches of the steps with their token sums; borrows the steps.
DelegateUsage delegate_usage(std::span<const atif::document::Step> steps);

// The one value the values agree on (null for none), or "mixed".
Json agreed(const std::vector<Json>& values);

// The usage block as its compact JSON text, written straight from the steps
// without a JSON value per ledger entry, with its Orwick component at hand as a
// value. It converts to the JSON value its text holds. A plain value: any thread
// may read it.
class Block {
 public:
  Block(std::string text, Json orwick);

  // The compact text: the bytes platform::json::compact writes for `usage_value`.
  const std::string& text() const { return text_; }
  // The value at "/components/orwick".
  const Json& orwick() const { return *orwick_; }
  // The block as a JSON value, read back from its text.
  operator Json() const;

 private:
  std::string text_;
  platform::json::Box orwick_;
};

// The usage block; `with_delegate` asks for the delegate component even without
// a dispatch.
Block usage(std::span<const atif::document::Step> steps, bool with_delegate);
// The same block built as a JSON value member by member.
Json usage_value(std::span<const atif::document::Step> steps, bool with_delegate);

}  // namespace quorb_delegate::usage
