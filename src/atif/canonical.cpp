// The trajectory text forms of a JSON value: compact (stored member order) and
// canonical (members sorted by the UTF-8 bytes of their keys), and the bare digest.
#include <charconv>
#include <cmath>
#include <cstring>

#include "atif/document.h"
#include "platform/hex.h"
#include "platform/sha256.h"
#include "platform/text.h"

namespace atif::document {
namespace {

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default: {
        const char u[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
        out.append(u, sizeof u);
      }
    }
  }
  out.append(text.substr(run));
}

// The shortest digits that read back as `value`, written plainly when the decimal
// exponent is from -5 to 15 and with an exponent ("1e+16", "1.5e-7") otherwise.
void append_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    // Outside the JSON value model; written the way the compact writer writes it.
    out += "null";
    return;
  }
  if (std::signbit(value)) {
    out.push_back('-');
    value = -value;
  }
  if (value == 0) {
    out += "0.0";
    return;
  }
  // Scientific form of the shortest round trip: "d.ddde+XX" or "de-XX".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  const int n = static_cast<int>(digits.size());
  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (exponent >= n - 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exponent + 1));
    }
    return;
  }
  out.push_back(digits[0]);
  if (n >= 2) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exponent >= 0 ? '+' : '-');
  out += std::to_string(exponent >= 0 ? exponent : -exponent);
}

void write(std::string& out, const Json& v, bool sorted) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get_ref<const Json::boolean_t&>() ? "true" : "false";
      return;
    case Json::value_t::number_unsigned: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_ref<const Json::number_unsigned_t&>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_ref<const Json::number_integer_t&>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_float:
      append_float(out, v.get_ref<const Json::number_float_t&>());
      return;
    case Json::value_t::string:
      append_string(out, v.get_ref<const Json::string_t&>());
      return;
    case Json::value_t::binary: {
      // Never read from text; written as the array of its bytes.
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
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.get_ref<const Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write(out, item, sorted);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      const auto& members = v.get_ref<const Json::object_t&>();
      out.push_back('{');
      if (!sorted) {
        bool first = true;
        for (const auto& [key, member] : members) {
          if (!first) out.push_back(',');
          first = false;
          append_string(out, key);
          out.push_back(':');
          write(out, member, sorted);
        }
      } else {
        // std::string compares bytes as unsigned values, so this is the order of
        // code points, a key sorting before every longer key it begins.
        std::vector<const Json::object_t::value_type*> order;
        order.reserve(members.size());
        for (const auto& member : members) order.push_back(&member);
        std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
        bool first = true;
        for (const auto* member : order) {
          if (!first) out.push_back(',');
          first = false;
          append_string(out, member->first);
          out.push_back(':');
          write(out, member->second, sorted);
        }
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  if (platform::text::is_utf8(text)) {
    append_escaped(out, text);
  } else {
    append_escaped(out, platform::text::utf8_lossy(text));
  }
  out.push_back('"');
}

void append_compact(std::string& out, const Json& value) { write(out, value, false); }

std::string compact(const Json& value) {
  std::string out;
  write(out, value, false);
  return out;
}

std::string canonical(const Json& value) {
  std::string out;
  write(out, value, true);
  return out;
}

std::string digest(const Json& value) {
  const auto hash = platform::sha256(canonical(value));
  return platform::hex::encode_lower(hash);
}

}  // namespace atif::document
