#pragma once
// plugin::engine runs one untrusted WebAssembly guest module on one request and
// returns its answer. A guest exports its memory and `vq_alloc`, `vq_free` and
// `vq_handle`, may import the one host function `vq_host.call` (served by
// `host_call` over the run's snapshot), and exchanges JSON packets with the host
// through its memory. Every run is bounded: fuel, a cap on linear memory and tables,
// budgets of bytes the guest may read and return, a cap on the module's size, and a
// cancel flag that the caller may raise at any time from any thread.
//
// `invoke` blocks its calling thread for the whole run and starts one watch thread
// that polls the cancel flag every 5 ms and, once it is raised, advances the shared
// engine's epoch, which stops the guest at its next function entry or loop
// back-edge. Runs share nothing but the module map of plugin::modules: each run
// copies the snapshot entries into its own state, and its store, instance and memory
// are dropped when it returns. Every failure is a `HostError` value; a guest cannot
// make the host fail otherwise.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/json_box.h"
#include "plugin/snapshot.h"
#include "plugin/wasm.h"

namespace plugin::engine {

inline constexpr std::string_view packet_schema = "velquarine.plugin-packet.v1";
inline constexpr std::uint64_t table_elements = 10000;
inline constexpr std::size_t response_ceiling = 1'048'576;

// Why a run failed. The display text is "cancelled" for Cancelled and the message
// alone for every other kind; callers show only the display text.
class HostError {
 public:
  enum class Kind { Invalid, Import, Limit, Runtime, Cancelled, Refused };

  static HostError invalid(std::string message) { return HostError(Kind::Invalid, std::move(message)); }
  static HostError import(std::string message) { return HostError(Kind::Import, std::move(message)); }
  static HostError limit(std::string message) { return HostError(Kind::Limit, std::move(message)); }
  static HostError runtime(std::string message) { return HostError(Kind::Runtime, std::move(message)); }
  static HostError cancelled() { return HostError(Kind::Cancelled, {}); }
  static HostError refused(std::string status) { return HostError(Kind::Refused, std::move(status)); }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::string display() const { return kind_ == Kind::Cancelled ? std::string("cancelled") : message_; }
  bool operator==(const HostError&) const = default;

 private:
  HostError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// One run's request; the caller owns everything in it, the engine borrows it for the
// call.
struct GuestRequest {
  std::span<const std::uint8_t> module;  // binary or text form
  std::string invocation;
  std::string operation;
  std::uint64_t fuel = 0;
  std::uint64_t memory_bytes = 0;
  std::uint64_t output_bytes = 0;
  std::uint64_t read_bytes = 0;
  std::uint64_t module_bytes = 0;
  platform::json::Box input;
  const snapshot::Entries* snapshot = nullptr;              // none reads as an empty store
  std::map<std::string, std::string, std::less<>> handles;  // entry name to handle
  std::shared_ptr<std::atomic<bool>> cancel;                // none reads as never raised
  bool host_calls = true;
  bool strict = true;
};

// The answer of a successful run.
struct GuestValue {
  std::string status = "ok";
  platform::json::Box value;
  std::string_view fallback = "not_run";
};

// Answers host-call requests that carry `capability`: a JSON value, or a code.
using CapabilityHandler = std::function<std::variant<platform::json::Box, std::int32_t>(const nlohmann::ordered_json&)>;

// The host data of one run's store.
struct GuestState {
  wasm::Limits limits;
  std::shared_ptr<std::atomic<bool>> cancel;
  snapshot::Entries snapshot;
  std::map<std::string, std::string, std::less<>> handles;  // handle to entry name
  std::optional<wasm::Memory> memory;                       // set once instantiated
  std::uint64_t read_left = 0;
  std::uint64_t output_left = 0;
  std::uint64_t minted = 0;
  std::shared_ptr<const CapabilityHandler> handler;

  bool cancelled() const { return cancel && cancel->load(); }
  // Mints a fresh handle ("child-" and a number) for a snapshot entry name.
  std::string mint(const std::string& name);
};

std::expected<GuestValue, HostError> invoke(const GuestRequest& request);
// The run's result and the fuel the guest used (0 when it failed before its store).
std::pair<std::expected<GuestValue, HostError>, std::uint64_t> metered_with(
    const GuestRequest& request, std::shared_ptr<const CapabilityHandler> handler);

// The host function `vq_host.call` over the calling store's GuestState: n >= 0 bytes
// of JSON written at the output pointer, a negative code, or the failure that ends
// the guest's call (an `interrupt` trap once the run is cancelled).
std::expected<std::int32_t, wasm::Error> host_call(wasm::Store& caller, std::uint32_t request_ptr,
                                                   std::uint32_t request_len, std::uint32_t output_ptr,
                                                   std::uint32_t output_cap);
// The guest return code of a snapshot failure.
std::int32_t import_code(const snapshot::Failure& failure);

std::expected<nlohmann::ordered_json, HostError> parse_response(std::string_view bytes, std::string_view invocation);
std::expected<GuestValue, HostError> finish(const nlohmann::ordered_json& response, bool strict);
HostError map_trap(const wasm::Error& error);
// Each entry name mapped to its handle, in key order.
nlohmann::ordered_json handles_object(const std::map<std::string, std::string, std::less<>>& handles);
// "sha256:" and the 64 lower-case hex digits of the bytes' SHA-256.
std::string digest(std::span<const std::uint8_t> bytes);
std::string digest(std::string_view bytes);

}  // namespace plugin::engine
