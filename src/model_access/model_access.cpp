/*
 * Gives providers, modes and payers their names, converts them and key prints to and from JSON,
 * and derives the short print that stands for a key. One name array serves both directions:
 * writing indexes it by the enum's value, and reading casts the matched index back to the enum.
 */
#include "model_access/model_access.h"

#include <nlohmann/json.hpp>


#include <array>

#include "platform/hex.h"
#include "platform/sha256.h"
#include "platform/text.h"

namespace model_access {
namespace record = platform::record;
namespace {

// The order must match the enumerators. Swapping two names would still compile but would mislabel
// values both ways.
constexpr std::array<std::string_view, 3> kProviderNames = {"openrouter", "vercel", "vantelby"};
constexpr std::array<std::string_view, 2> kModeNames = {"ours", "mine"};
constexpr std::array<std::string_view, 2> kPaidNames = {"ours", "theirs"};

template <class E, std::size_t N>
Result<E> enum_from_json(const Json& value, const std::array<std::string_view, N>& names) {
  auto index = record::variant(value, names);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

}  // namespace

std::string_view to_string(Provider provider) { return kProviderNames[static_cast<std::size_t>(provider)]; }

// With no `default`, compilers can warn when a new provider lacks a case. The last one breaks out
// so that the function ends in a return.
std::string_view display_name(Provider provider) {
  switch (provider) {
    case Provider::openrouter: return "OpenRouter";
    case Provider::vercel: return "Vercel AI Gateway";
    case Provider::vantelby: break;
  }
  return "Vantelby";
}

std::string_view to_string(Mode mode) { return kModeNames[static_cast<std::size_t>(mode)]; }
std::string_view to_string(Paid paid) { return kPaidNames[static_cast<std::size_t>(paid)]; }

// White space around the key is trimmed first, so a key pasted with a line feed has the same print
// as without.
std::string fingerprint(std::string_view key) {
  const auto digest = platform::sha256(platform::text::trim_white_space(key));
  // Four bytes give eight digits: 0a ff 10 03 becomes "0aff1003". Different keys can share so
  // short a print, so it labels a key but doesn't prove which one it is.
  return platform::hex::encode_lower(std::span<const std::uint8_t>(digest.data(), 4));
}

// ---- ApiKey ----

std::string ApiKey::fingerprint() const { return model_access::fingerprint(text_.expose()); }

// The first entry for the provider wins. The pointer leads into this `Keys`, so it must not be
// used after the object is gone or its entries change.
const ApiKey* Keys::get(Provider provider) const {
  for (const auto& [p, key] : entries_) {
    if (p == provider) return &key;
  }
  return nullptr;
}

// ---- JSON ----

Json to_json(Provider provider) { return Json(std::string(to_string(provider))); }
Json to_json(Mode mode) { return Json(std::string(to_string(mode))); }
Json to_json(Paid paid) { return Json(std::string(to_string(paid))); }

Json to_json(const KeyPrint& print) {
  Json out = Json::object();
  out["provider"] = to_json(print.provider);
  out["fingerprint"] = print.fingerprint;
  return out;
}

Json to_json(const std::vector<KeyPrint>& prints) {
  Json out = Json::array();
  for (const KeyPrint& p : prints) out.push_back(to_json(p));
  return out;
}

Result<Provider> provider_from_json(const Json& value) { return enum_from_json<Provider>(value, kProviderNames); }
Result<Mode> mode_from_json(const Json& value) { return enum_from_json<Mode>(value, kModeNames); }
Result<Paid> paid_from_json(const Json& value) { return enum_from_json<Paid>(value, kPaidNames); }

Result<KeyPrint> key_print_from_json(const Json& value) {
  KeyPrint out;
  auto r = record::read(value, {"KeyPrint", true, true},
                        {record::required("provider", out.provider, provider_from_json),
                         record::required("fingerprint", out.fingerprint)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

Result<std::vector<KeyPrint>> key_prints_from_json(const Json& value) {
  return record::list<KeyPrint>(value, key_print_from_json);
}

// Absent values write no member at all, which `payer_field` and `payer_keys_field` accept when
// reading. The member names here and there must stay the same.
void put_payment(Json& object, const std::optional<Paid>& payer, const std::vector<KeyPrint>& prints) {
  if (payer) object["payer"] = to_json(*payer);
  if (!prints.empty()) object["payer_keys"] = to_json(prints);
}

record::Field payer_field(std::optional<Paid>& out) { return record::optional("payer", out, paid_from_json); }

record::Field payer_keys_field(std::vector<KeyPrint>& out) {
  return record::defaulted("payer_keys", out, key_prints_from_json);
}

}  // namespace model_access
