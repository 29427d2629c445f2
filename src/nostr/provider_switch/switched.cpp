/*
 * Reads a provider-switch note from JSON into a typed value and turns its enums back into text.
 * parse looks up both enum members through switch_member, whose index becomes the enumerator, and
 * to_string indexes the same tables in reverse. The text tables and the enums must therefore keep
 * the same order.
 */
#include "nostr/provider_switch/switched.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace nostr::provider_switch::switched {
namespace {

// Position is meaning: "vercel" sits at index 2 and so becomes Provider::Vercel. Inserting a text
// without its enumerator in the same place would shift the later ones.
constexpr std::array<std::string_view, 4> provider_texts{"velquarine", "openrouter", "vercel", "other"};
constexpr std::array<std::string_view, 3> why_texts{"error", "timeout", "refused"};

// 1 to 128 bytes, each from 0x21 to 0x7E.
bool visible_model(std::string_view text) {
  // Space (0x20) is excluded. Bytes from 0x80 up fail whether char is signed or not, being
  // negative in one case and above 0x7E in the other.
  return !text.empty() && text.size() <= 128 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// The index of the member's text in `texts`, when the member is one of them.
template <std::size_t N>
std::optional<std::size_t> switch_member(const nlohmann::ordered_json& note, std::string_view key,
                                         const std::array<std::string_view, N>& texts) {
  const auto it = note.find(key);
  // The type test must come first, because get_ref throws when the member is not a string.
  if (it == note.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  const auto found = std::find(texts.begin(), texts.end(), text);
  if (found == texts.end()) return std::nullopt;
  return static_cast<std::size_t>(found - texts.begin());
}

}  // namespace

std::string_view to_string(Provider provider) { return provider_texts[static_cast<std::size_t>(provider)]; }
std::string_view to_string(Why why) { return why_texts[static_cast<std::size_t>(why)]; }

std::optional<Switched> Switched::parse(const nlohmann::ordered_json& note,
                                        std::optional<std::string_view> message_model) {
  if (!note.is_object()) return std::nullopt;
  const auto provider = switch_member(note, "provider", provider_texts);
  if (!provider) return std::nullopt;
  const auto why = switch_member(note, "why", why_texts);
  if (!why) return std::nullopt;
  const auto model = note.find("model");
  if (model == note.end() || !model->is_string() || !visible_model(model->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  Switched out;
  out.provider = static_cast<Provider>(*provider);
  out.why = static_cast<Why>(*why);
  out.model = model->get<std::string>();
  // Only a leading "bank:" or "kb:" disqualifies the name: "bank:x" is dropped, "my-bank:x" is
  // kept.
  if (message_model && visible_model(*message_model) && !message_model->starts_with("bank:") &&
      !message_model->starts_with("kb:")) {
    out.message_model = std::string(*message_model);
  }
  return out;
}

}  // namespace nostr::provider_switch::switched
