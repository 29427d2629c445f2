#pragma once
// The provider-switch note that a remote worker's result may carry under
// "switched": to which model provider the work went, why, and the model it names.
// `Switched::parse` never fails: a note that breaks any rule is simply absent, and
// a message model that breaks its rule is dropped while the note stays. Pure; any
// thread may call it.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nostr::provider_switch::switched {

enum class Provider : std::uint8_t { Velquarine, Openrouter, Vercel, Other };
enum class Why : std::uint8_t { Error, Timeout, Refused };

std::string_view to_string(Provider provider);  // "velquarine", "openrouter", "vercel", "other"
std::string_view to_string(Why why);            // "error", "timeout", "refused"

struct Switched {
  Provider provider = Provider::Other;
  Why why = Why::Error;
  std::string model;  // 1 to 128 visible ASCII bytes
  // The enclosing message's model, kept when it is 1 to 128 visible ASCII bytes
  // and names no bank or kb entry ("bank:", "kb:").
  std::optional<std::string> message_model;

  bool operator==(const Switched&) const = default;

  static std::optional<Switched> parse(const nlohmann::ordered_json& note,
                                       std::optional<std::string_view> message_model);
};

}  // namespace nostr::provider_switch::switched
