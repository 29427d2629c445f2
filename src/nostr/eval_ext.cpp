// Event pointers of the evaluation records.
#include "nostr/eval_ext.h"

#include <nlohmann/json.hpp>

namespace nostr::eval_ext {

namespace body = contracts::body;

Value to_json(const EventPointer& pointer) {
  Value out = Value::object();
  out["id"] = pointer.id;
  out["pubkey"] = pointer.pubkey;
  out["kind"] = pointer.kind;
  return out;
}

Result<EventPointer> event_pointer(const Value& value, std::uint16_t kind, std::string_view name) {
  if (!value.is_object()) return std::unexpected(body::malformed(name));
  for (const auto& [key, member] : value.items()) {
    if (key != "id" && key != "pubkey" && key != "kind") return std::unexpected(body::unsupported(key));
  }
  const auto id = value.find("id");
  if (id == value.end() || !id->is_string()) return std::unexpected(body::malformed("id"));
  const auto pubkey = value.find("pubkey");
  if (pubkey == value.end() || !pubkey->is_string()) return std::unexpected(body::malformed("pubkey"));
  const std::string kind_name = std::string(name) + ".kind";
  const auto found_kind = value.find("kind");
  const auto number = found_kind == value.end() ? std::nullopt : body::unsigned_integer(*found_kind);
  if (!number || *number > 65'535) return std::unexpected(body::malformed(kind_name));
  EventPointer out{id->get<std::string>(), pubkey->get<std::string>(), static_cast<std::uint16_t>(*number)};
  if (!body::is_hex64(out.id) || !body::is_hex64(out.pubkey)) return std::unexpected(body::malformed(name));
  if (out.kind != kind) return std::unexpected(body::mismatch(kind_name));
  return out;
}

EventPointer pointer_from(const contracts::body::EventRef& ref) { return EventPointer{ref.id, ref.pubkey, ref.kind}; }

}  // namespace nostr::eval_ext
