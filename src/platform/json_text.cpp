#include "platform/json_text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/text.h"

namespace platform::json {
namespace {

using Json = nlohmann::ordered_json;

bool byte_needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void append_escaped_valid(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  const char* p = text.data();
  const char* const end = p + text.size();
  // Room for the text and a few escapes up front, so a long text grows the string at
  // most once; growth stays geometric when many short texts are appended.
  const std::size_t room = out.size() + text.size() + text.size() / 16 + 2;
  if (room > out.capacity()) out.reserve(std::max(room, 2 * out.capacity()));
  while (p != end) {
    // Copy the plain run up to the next byte that needs an escape, a word at a time.
    const char* run = p;
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (word_needs_escape(w)) break;
      p += 8;
    }
    while (p != end && !byte_needs_escape(static_cast<unsigned char>(*p))) ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      default: {
        const char u[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
        out.append(u, sizeof u);
      }
    }
  }
}

// True when every byte of `text` is ASCII that a JSON string holds as it is: the
// text is copied whole, without a pass that validates it and one that escapes it.
bool plain_ascii(std::string_view text) {
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const char* p = text.data();
  const char* const end = p + text.size();
  for (; end - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if ((w & highs) != 0 || word_needs_escape(w)) return false;
  }
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80 || byte_needs_escape(c)) return false;
  }
  return true;
}

// The first eight bytes of a key as one number whose order is the keys' byte
// order, a shorter key padded with zero bytes. Two keys whose numbers differ are in
// that order; keys whose numbers are equal are compared whole.
std::uint64_t key_order_prefix(std::string_view key) {
  unsigned char bytes[8] = {};
  std::memcpy(bytes, key.data(), std::min<std::size_t>(key.size(), 8));
  std::uint64_t prefix = 0;
  for (unsigned char b : bytes) prefix = (prefix << 8) | b;
  return prefix;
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
    case Json::value_t::discarded: out += "null"; return;
    case Json::value_t::boolean: out += v.get_ref<const Json::boolean_t&>() ? "true" : "false"; return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: append_number(out, v, form); return;
    case Json::value_t::string:
      if (form.keep_bytes) {
        append_string_bytes(out, v.get_ref<const Json::string_t&>());
      } else {
        append_string(out, v.get_ref<const Json::string_t&>());
      }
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
          out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth + 1), ' ');
        }
        write(out, e, indent, depth + 1, form);
      }
      if (indent > 0) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth), ' ');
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
      out.push_back('{');
      bool first = true;
      const auto write_member = [&](const Json::object_t::value_type& member) {
        if (!first) out.push_back(',');
        first = false;
        if (indent > 0) {
          out.push_back('\n');
          out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth + 1), ' ');
        }
        if (form.keep_bytes) {
          append_string_bytes(out, member.first);
        } else {
          append_string(out, member.first);
        }
        if (indent > 0) {
          out.append(": ", 2);
        } else {
          out.push_back(':');
        }
        write(out, member.second, indent, depth + 1, form);
      };
      if (!form.sort_keys) {
        for (const auto& member : o) write_member(member);
      } else {
        // The members in key order, listed on the stack for an object of a few
        // members, each with its key's first bytes as a number so that most
        // comparisons look at no text. std::string compares bytes as unsigned
        // values: code point order.
        struct Member {
          std::uint64_t prefix;
          const Json::object_t::value_type* member;
        };
        constexpr std::size_t few = 32;
        std::array<Member, few> on_stack;
        std::vector<Member> on_heap;
        Member* order = on_stack.data();
        if (o.size() > few) {
          on_heap.resize(o.size());
          order = on_heap.data();
        }
        std::size_t n = 0;
        for (const auto& member : o) {
          order[n++] = Member{key_order_prefix(member.first), &member};
          // The members are written out of their stored order, and a text member's
          // bytes live elsewhere: ask for them now, all at once, rather than wait on
          // each in turn while writing.
          if (member.second.is_string()) __builtin_prefetch(member.second.get_ref<const Json::string_t&>().data());
        }
        std::sort(order, order + n, [](const Member& a, const Member& b) {
          if (a.prefix != b.prefix) return a.prefix < b.prefix;
          return a.member->first < b.member->first;
        });
        for (std::size_t i = 0; i < n; ++i) write_member(*order[i].member);
      }
      if (indent > 0) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth), ' ');
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  if (plain_ascii(text)) {
    out.append(text);
  } else if (text::is_utf8(text)) {
    append_escaped_valid(out, text);
  } else {
    append_escaped_valid(out, text::utf8_lossy(text));
  }
  out.push_back('"');
}

void append_string_bytes(std::string& out, std::string_view text) {
  out.push_back('"');
  append_escaped_valid(out, text);
  out.push_back('"');
}

void append_compact(std::string& out, const Json& value) { write(out, value, 0, 0, Form{}); }
void append_compact(std::string& out, const Json& value, Form form) { write(out, value, 0, 0, form); }
void append_pretty(std::string& out, const Json& value) { write(out, value, 2, 0, Form{}); }
void append_pretty(std::string& out, const Json& value, Form form) { write(out, value, 2, 0, form); }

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
