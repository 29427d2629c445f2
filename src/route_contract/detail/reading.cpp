/*
 * Reads JSON text under one set of strict options and supplies the codecs that record tables use
 * for digests and free JSON values. `parse_as` calls `read_and_take`, which calls `read_text`, so
 * a reading error comes back before a record is built.
 */
#include "route_contract/detail/reading.h"

#include <nlohmann/json.hpp>

#include "nostr/contracts/json.h"
#include "platform/text.h"
#include "route_contract/detail/tables.h"

namespace route_contract::detail {

Result<Json> read_text(std::string_view text, std::size_t ceiling) {
  nostr::contracts::json::StrictOptions options;
  options.ceiling = ceiling;
  options.wide_integers = true;
  options.keep_duplicates = true;
  auto value = nostr::contracts::json::parse_strict_with(text, options);
  if (!value) return std::unexpected(value.error().display());
  return std::move(*value);
}

std::optional<std::string> read_and_take(std::string_view text, std::size_t ceiling,
                                         const std::function<void(const Json&)>& take) {
  auto value = read_text(text, ceiling);
  if (!value) return std::move(value.error());
  // `value` dies when this function returns, so `take` must copy or convert what it needs and keep
  // no reference.
  take(*value);
  return std::nullopt;
}

bool fits(std::string_view text, std::size_t max_bytes) {
  // The bound counts untrimmed bytes: with `max_bytes` 3, "ab  " fails at 4 bytes although
  // trimming would leave 2.
  return text.size() <= max_bytes && !platform::text::trim_white_space(text).empty();
}

Result<std::string_view> tag_text(const Json& value) {
  if (!value.is_string()) return std::unexpected(platform::record::invalid_type(value, "a string"));
  // The view points into `value` and must not outlive it.
  return std::string_view(value.get_ref<const Json::string_t&>());
}

Result<void> DigestCodec::read(const Json& v, digest::Digest& out) {
  auto d = digest::Digest::from_json(v);
  if (!d) return std::unexpected(std::move(d.error()));
  out = std::move(*d);
  return {};
}
void DigestCodec::write(const digest::Digest& d, Json& slot) { slot = d.text(); }
void DigestCodec::text(const digest::Digest& d, std::string& out, const platform::record::Form& form) {
  platform::record::write_string_text(out, d.text(), form);
}

Result<void> FreeValueCodec::read(const Json& v, platform::json::Box& out) {
  // The strict reader keeps duplicates, so {"a":1,"a":2} gets this far and has to be refused
  // before it is stored.
  if (auto unique = platform::record::distinct_keys(v); !unique) return unique;
  out = v;
  return {};
}
void FreeValueCodec::write(const platform::json::Box& box, Json& slot) { slot = *box; }
void FreeValueCodec::text(const platform::json::Box& box, std::string& out, const platform::record::Form& form) {
  platform::record::write_json_text(out, *box, form);
}

}  // namespace route_contract::detail
