#pragma once
// Whose keys pay for model calls, and the small records other components store
// about it: the providers of the user's own keys, the payer mode of the task
// settings, who paid for a run, and the short print that names a key without
// showing it.
//
// `ApiKey` owns the text of one user key and overwrites it with zeros when it is
// released (copies and moved-from objects included). It has no printed form; only
// `text()` gives the key out, and only `fingerprint()` names it.
//
// The JSON readers refuse unknown provider, mode and payer strings and malformed
// key prints with the record reader's messages. Everything here is a value type;
// any thread may use its own objects.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/record.h"

#include "platform/secret_text.h"

namespace model_access {

using Json = nlohmann::ordered_json;
template <class T>
using Result = std::expected<T, std::string>;

// The providers of the user's own keys, in this order.
enum class Provider { openrouter, vercel, vantelby };
inline constexpr Provider kProviders[] = {Provider::openrouter, Provider::vercel, Provider::vantelby};

std::string_view to_string(Provider provider);     // "openrouter", "vercel", "vantelby"
std::string_view display_name(Provider provider);  // "OpenRouter", "Vercel AI Gateway", "Vantelby"

// Whose keys pay: the maker's ("ours") or the user's own ("mine").
enum class Mode { ours, mine };
std::string_view to_string(Mode mode);

// Who paid for a run's model calls.
enum class Paid { ours, theirs };
std::string_view to_string(Paid paid);

// The print of a key: SHA-256 of the key text without the white space at its ends,
// first four bytes as eight lower-case hex digits.
std::string fingerprint(std::string_view key);

class ApiKey {
 public:
  explicit ApiKey(std::string text) : text_(std::move(text)) {}

  std::string_view text() const { return text_.expose(); }
  std::string fingerprint() const;

 private:
  platform::SecretText text_;
};

// The user's keys in order. A provider may appear more than once; every operation
// uses only its first key.
class Keys {
 public:
  Keys() = default;
  explicit Keys(std::vector<std::pair<Provider, ApiKey>> entries) : entries_(std::move(entries)) {}

  void add(Provider provider, ApiKey key) { entries_.emplace_back(provider, std::move(key)); }
  // The first key of the provider, or null.
  const ApiKey* get(Provider provider) const;
  const std::vector<std::pair<Provider, ApiKey>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<Provider, ApiKey>> entries_;
};

struct KeyPrint {
  Provider provider = Provider::openrouter;
  std::string fingerprint;
  bool operator==(const KeyPrint&) const = default;
};

// ---- JSON ----
Json to_json(Provider provider);
Json to_json(Mode mode);
Json to_json(Paid paid);
Json to_json(const KeyPrint& print);  // {"provider": ..., "fingerprint": ...}
Json to_json(const std::vector<KeyPrint>& prints);

Result<Provider> provider_from_json(const Json& value);
Result<Mode> mode_from_json(const Json& value);
Result<Paid> paid_from_json(const Json& value);
// Both members, each once, and no other.
Result<KeyPrint> key_print_from_json(const Json& value);
Result<std::vector<KeyPrint>> key_prints_from_json(const Json& value);

// How a record that carries who paid (an execution result) writes and reads the
// pair: "payer" is left out when there is no payer, "payer_keys" when the list is
// empty. Reading, an absent or null "payer" is no payer and an absent
// "payer_keys" an empty list.
void put_payment(Json& object, const std::optional<Paid>& payer, const std::vector<KeyPrint>& prints);
platform::record::Field payer_field(std::optional<Paid>& out);
platform::record::Field payer_keys_field(std::vector<KeyPrint>& out);

}  // namespace model_access
