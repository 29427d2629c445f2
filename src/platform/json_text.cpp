#include "platform/json_text.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <vector>

#include "platform/text.h"

namespace platform::json {
namespace {

using Json = nlohmann::ordered_json;

// The escape letter of each byte that a JSON string cannot hold as it is: the short
// escapes, 'u' for the other control characters, 0 for every byte that stays.
constexpr std::array<char, 256> kEscapeLetter = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = 'u';
  table['"'] = '"';
  table['\\'] = '\\';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  return table;
}();

// True when one of the eight bytes is a control character, '"' or '\\'.
bool word_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  return (below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) != 0;
}

void append_escaped_valid(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;
  while (true) {
    // Plain runs, eight bytes at a time, then byte by byte up to the next escape.
    while (end - p >= 8) {
      std::uint64_t w;
      __builtin_memcpy(&w, p, 8);
      if (word_needs_escape(w)) break;
      p += 8;
    }
    while (p < end && kEscapeLetter[static_cast<unsigned char>(*p)] == 0) ++p;
    if (p >= end) break;
    out.append(run, static_cast<std::size_t>(p - run));
    const auto c = static_cast<unsigned char>(*p);
    const char letter = kEscapeLetter[c];
    if (letter == 'u') {
      const char u[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
      out.append(u, sizeof u);
    } else {
      const char pair[] = {'\\', letter};
      out.append(pair, sizeof pair);
    }
    run = ++p;
  }
  out.append(run, static_cast<std::size_t>(end - run));
}

void append_number(std::string& out, const Json& v, const Form& form) {
  char buf[32];
  if (v.is_number_unsigned()) {
    auto r = std::to_chars(buf, buf + sizeof buf, v.get_ref<const Json::number_unsigned_t&>());
    out.append(buf, r.ptr);
  } else if (v.is_number_integer()) {
    auto r = std::to_chars(buf, buf + sizeof buf, v.get_ref<const Json::number_integer_t&>());
    out.append(buf, r.ptr);
  } else {
    const double d = v.get_ref<const Json::number_float_t&>();
    if (!std::isfinite(d)) {
      out += "null";
    } else {
      text::append_plain_float(out, d,
                               form.explicit_exponent_sign ? text::ExponentSign::Explicit : text::ExponentSign::Bare);
    }
  }
}

void write(std::string& out, const Json& v, int indent, int depth, const Form& form) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get_ref<const Json::boolean_t&>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      append_number(out, v, form);
      return;
    case Json::value_t::string:
      append_string(out, v.get_ref<const Json::string_t&>());
      return;
    case Json::value_t::binary: {
      // Never produced by the readers; written as the array of its bytes.
      out.push_back('[');
      bool first = true;
      for (auto b : v.get_binary()) {
        if (!first) out.push_back(',');
        first = false;
        out += std::to_string(static_cast<unsigned>(b));
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::array: {
      const auto& a = v.get_ref<const Json::array_t&>();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : a) {
        if (!first) out.push_back(',');
        first = false;
        if (indent > 0) {
          out.push_back('\n');
          out.append(static_cast<std::size_t>(indent * (depth + 1)), ' ');
        }
        write(out, e, indent, depth + 1, form);
      }
      if (indent > 0) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(indent * depth), ' ');
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      const auto& o = v.get_ref<const Json::object_t&>();
      if (o.empty()) {
        out += "{}";
        return;
      }
      std::vector<const Json::object_t::value_type*> order;
      order.reserve(o.size());
      for (const auto& member : o) order.push_back(&member);
      if (form.sort_keys) {
        // std::string compares bytes as unsigned values: code point order.
        std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
      }
      out.push_back('{');
      bool first = true;
      for (const auto* member : order) {
        if (!first) out.push_back(',');
        first = false;
        if (indent > 0) {
          out.push_back('\n');
          out.append(static_cast<std::size_t>(indent * (depth + 1)), ' ');
        }
        append_string(out, member->first);
        out += indent > 0 ? ": " : ":";
        write(out, member->second, indent, depth + 1, form);
      }
      if (indent > 0) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(indent * depth), ' ');
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  if (text::is_utf8(text)) {
    append_escaped_valid(out, text);
  } else {
    append_escaped_valid(out, text::utf8_lossy(text));
  }
  out.push_back('"');
}

void append_compact(std::string& out, const Json& value) { write(out, value, 0, 0, Form{}); }
void append_compact(std::string& out, const Json& value, Form form) { write(out, value, 0, 0, form); }
void append_pretty(std::string& out, const Json& value) { write(out, value, 2, 0, Form{}); }

std::string compact(const Json& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

std::string pretty(const Json& value) {
  std::string out;
  append_pretty(out, value);
  return out;
}

}  // namespace platform::json
