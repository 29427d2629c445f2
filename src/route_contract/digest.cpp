#include "route_contract/digest.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/hex.h"
#include "platform/json_text.h"
#include "platform/record.h"
#include "platform/sha256.h"
#include "platform/text.h"

namespace route_contract::digest {
namespace {

using Member = Json::object_t::value_type;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

template <class Integer>
void append_integer(std::string& out, Integer value) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

void write_canonical_members(const Json::object_t& object, std::string& out);

void write_canonical(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get_ref<const Json::boolean_t&>() ? "true" : "false";
      return;
    case Json::value_t::number_unsigned:
      append_integer(out, value.get_ref<const Json::number_unsigned_t&>());
      return;
    case Json::value_t::number_integer:
      append_integer(out, value.get_ref<const Json::number_integer_t&>());
      return;
    case Json::value_t::number_float: {
      const double d = value.get_ref<const Json::number_float_t&>();
      if (std::isfinite(d)) {
        platform::text::append_plain_float(out, d, platform::text::ExponentSign::Explicit);
      } else {
        out += "null";
      }
      return;
    }
    case Json::value_t::string:
      platform::json::append_string_bytes(out, value.get_ref<const Json::string_t&>());
      return;
    case Json::value_t::binary: {
      // Never in a contract value; written as the array of its bytes.
      out.push_back('[');
      bool first = true;
      for (const auto byte : value.get_binary()) {
        if (!first) out.push_back(',');
        first = false;
        append_integer(out, static_cast<unsigned>(byte));
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_canonical(element, out);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object:
      write_canonical_members(value.get_ref<const Json::object_t&>(), out);
      return;
  }
}

// Keys compare as byte strings, each byte unsigned, a prefix first: the order of
// std::string's comparison.
bool key_before(const Member* left, const Member* right) { return left->first < right->first; }

void write_sorted_members(std::span<const Member*> members, std::string& out) {
  std::sort(members.begin(), members.end(), key_before);
  out.push_back('{');
  bool first = true;
  for (const Member* member : members) {
    if (!first) out.push_back(',');
    first = false;
    platform::json::append_string_bytes(out, member->first);
    out.push_back(':');
    write_canonical(member->second, out);
  }
  out.push_back('}');
}

void write_canonical_members(const Json::object_t& object, std::string& out) {
  // Records are small: sort pointers on the stack unless the object is large.
  constexpr std::size_t small = 16;
  if (object.size() <= small) {
    std::array<const Member*, small> members;
    std::size_t n = 0;
    for (const auto& member : object) members[n++] = &member;
    write_sorted_members(std::span<const Member*>(members.data(), n), out);
    return;
  }
  std::vector<const Member*> members;
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  write_sorted_members(members, out);
}

const std::string& empty_value_text() {
  static const std::string text = Digest::of_bytes("null").text();
  return text;
}

}  // namespace

Digest::Digest() : text_(empty_value_text()) {}

Digest Digest::of_bytes(std::string_view bytes) {
  const auto hash = platform::sha256(bytes);
  std::string text;
  text.reserve(text_length);
  text += prefix;
  platform::hex::append_lower(text, hash);
  return Digest(std::move(text));
}

Result<Digest> Digest::try_from(std::string text) {
  if (text.size() < prefix.size() || std::string_view(text).substr(0, prefix.size()) != prefix) {
    return std::unexpected(fmt::format("digest without sha256: prefix: {}", text));
  }
  if (text.size() != text_length || !std::all_of(text.begin() + prefix.size(), text.end(), is_lower_hex)) {
    return std::unexpected(fmt::format("digest is not 64 lowercase hex digits: {}", text));
  }
  return Digest(std::move(text));
}

Json Digest::to_json() const { return Json(text_); }

Result<Digest> Digest::from_json(const Json& value) {
  auto text = platform::record::string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  return try_from(std::move(*text));
}

void write(const Json& value, std::string& buffer) { write_canonical(value, buffer); }

std::string canonical(const Json& value) {
  std::string out;
  write_canonical(value, out);
  return out;
}

Digest digest_of(const Json& value) { return Digest::of_bytes(canonical(value)); }

Digest digest_of(std::nullptr_t) { return Digest(); }

}  // namespace route_contract::digest
