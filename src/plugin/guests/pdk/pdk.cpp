#include "pdk.h"

#include <cstdlib>
#include <cstring>

extern "C" {
__attribute__((import_module("vq_host"), import_name("call"))) int vq_host_call(int request, int request_len,
                                                                                int output, int output_cap);
// Where the linker put the module's data: above the tables at fixed addresses.
extern unsigned char __global_base;  // NOLINT(bugprone-reserved-identifier): the linker's name
}

namespace pdk {

// ---- JSON values ----

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::boolean;
  v.boolean_ = b;
  return v;
}
Value Value::integer(std::int64_t i) {
  Value v;
  v.kind_ = Kind::integer;
  v.integer_ = i;
  return v;
}
Value Value::number(double d) {
  Value v;
  v.kind_ = Kind::number;
  v.number_ = d;
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::string;
  v.text_ = std::move(s);
  return v;
}
Value Value::array() {
  Value v;
  v.kind_ = Kind::array;
  return v;
}
Value Value::object() {
  Value v;
  v.kind_ = Kind::object;
  return v;
}

std::optional<std::uint64_t> Value::non_negative() const {
  if (kind_ != Kind::integer) return std::nullopt;
  if (unsigned_) return static_cast<std::uint64_t>(integer_);
  if (integer_ < 0) return std::nullopt;
  return static_cast<std::uint64_t>(integer_);
}

const Value* Value::get(std::string_view key) const {
  if (kind_ != Kind::object) return nullptr;
  for (const auto& [k, v] : members_) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string_view Value::text_of(std::string_view key) const {
  const Value* v = get(key);
  return v != nullptr && v->is_string() ? std::string_view(v->text_) : std::string_view();
}

Value& Value::push(Value v) {
  items_.push_back(std::move(v));
  return items_.back();
}

Value& Value::set(std::string key, Value v) {
  members_.emplace_back(std::move(key), std::move(v));
  return members_.back().second;
}

namespace {

// Whether a byte is written as an escape.
bool needs_escape(unsigned char c) { return c < 0x20 || c == 0x7f || c == '"' || c == '\\'; }

void write_string(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // The run of bytes written as they are goes out in one append.
    std::size_t run = i;
    while (run < s.size() && !needs_escape(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) out.append(s.data() + i, run - i);
    if (run == s.size()) break;
    const auto c = static_cast<unsigned char>(s[run]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(escape, 6);
      }
    }
    i = run + 1;
  }
  out.push_back('"');
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_length(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t n = 0;
  std::uint32_t min = 0;
  if ((b0 & 0xe0) == 0xc0) {
    n = 2;
    min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    n = 3;
    min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  std::uint32_t cp = b0 & (0x7f >> n);
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

void write_integer(std::string& out, std::int64_t value, bool as_unsigned) {
  // The digits from the last, then the sign, then appended at once.
  char buf[24];
  std::size_t at = sizeof buf;
  std::uint64_t magnitude = as_unsigned || value >= 0 ? static_cast<std::uint64_t>(value)
                                                      : ~static_cast<std::uint64_t>(value) + 1;
  do {
    buf[--at] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude > 0);
  if (!as_unsigned && value < 0) buf[--at] = '-';
  out.append(buf + at, sizeof buf - at);
}

}  // namespace

void Value::write(std::string& out) const {
  switch (kind_) {
    case Kind::null: out += "null"; break;
    case Kind::boolean: out += boolean_ ? "true" : "false"; break;
    case Kind::integer: write_integer(out, integer_, unsigned_); break;
    case Kind::number: {
      // Guests write only integers; a float that holds one is written as such.
      if (number_ == number_ && number_ >= -9.0e15 && number_ <= 9.0e15 &&
          number_ == static_cast<double>(static_cast<std::int64_t>(number_)))
        write_integer(out, static_cast<std::int64_t>(number_), false);
      else out += "null";
      break;
    }
    case Kind::string: write_string(out, text_); break;
    case Kind::array: {
      out.push_back('[');
      for (std::size_t i = 0; i < items_.size(); ++i) {
        if (i > 0) out.push_back(',');
        items_[i].write(out);
      }
      out.push_back(']');
      break;
    }
    case Kind::object: {
      out.push_back('{');
      for (std::size_t i = 0; i < members_.size(); ++i) {
        if (i > 0) out.push_back(',');
        write_string(out, members_[i].first);
        out.push_back(':');
        members_[i].second.write(out);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string Value::dump() const {
  std::string out;
  write(out);
  return out;
}

namespace {
// Decodes base64 text onto the end of `out`; on failure `out` is left as it was.
bool decode_base64_onto(std::string_view text, std::string& out);
// Decodes the JSON string that opens at `open` onto `out` when it holds base64 text
// alone (no escapes); the position after its closing quote, or npos with `out` as
// it was.
std::size_t decode_base64_string(std::string_view text, std::size_t open, std::string& out);
}  // namespace

// What `Reader::skim` keeps of an answer.
struct Skimmed {
  bool eof_seen = false;
  bool eof_false = false;  // the first "eof" member is false
  bool size_seen = false;
  std::optional<std::uint64_t> size;  // the first "size" member as `Value::non_negative` reads it
};

// A recursive-descent reader with a nesting bound. Besides whole values it reads
// the host's answers the kit uses, accepting and refusing exactly the texts a whole
// value would, but keeping only the members the kit looks at: `skim` for "read"
// and "metadata" (decoding the first "bytes_base64" member of a read straight onto
// a string as it reads it) and `skim_listing` for "list".
class Reader {
 public:
  explicit Reader(std::string_view text, std::string* decode_into = nullptr) : s_(text), decode_into_(decode_into) {}
  // Whether the member was there, a string, and base64 that decoded onto the
  // string given (which is otherwise left as it was).
  bool decoded() const { return decoded_; }

  std::optional<Value> document() {
    skip();
    std::optional<Value> v = value(0);
    if (!v) return std::nullopt;
    skip();
    if (at_ != s_.size()) return std::nullopt;
    return v;
  }

  // The "read" answer in the form the host writes it, {"offset":…,"bytes_base64":
  // "…","eof":…,"version":"…"} without white space and with plain base64 and a
  // version without escapes, read as `skim` reads it (which it is quicker to
  // recognise than to read member by member): true when the text has that form,
  // with `out` and the decoded bytes as `skim` leaves them; false, with the string
  // given as it was, when it has not, for `skim` to read it on a fresh reader.
  bool skim_read_form(Skimmed& out) {
    const std::size_t kept = decode_into_->size();
    std::uint64_t offset = 0;
    if (!words("{\"offset\":") || !integer(offset) || !words(",\"bytes_base64\":") || at_ >= s_.size() ||
        s_[at_] != '"')
      return false;
    const std::size_t end = decode_base64_string(s_, at_, *decode_into_);
    if (end == std::string_view::npos) return false;
    at_ = end;
    bool eof = true;
    if (!words(",\"eof\":true,\"version\":\"")) {
      eof = false;
      if (!words(",\"eof\":false,\"version\":\"")) {
        decode_into_->resize(kept);
        return false;
      }
    }
    if (!closes_plain_object()) {
      decode_into_->resize(kept);
      return false;
    }
    out.eof_seen = true;
    out.eof_false = !eof;
    decode_seen_ = decoded_ = true;
    return true;
  }

  // The "metadata" answer in the form the host writes it, {"type":"…","size":…,
  // "version":"…"}, read as `skim` reads it: true when the text has that form, with
  // `out` as `skim` leaves it.
  bool skim_metadata_form(Skimmed& out) {
    std::uint64_t size = 0;
    if (!words("{\"type\":\"")) return false;
    at_ = plain_run(at_);
    if (!words("\",\"size\":") || !integer(size) || !words(",\"version\":\"") || !closes_plain_object()) return false;
    out.size_seen = true;
    out.size = size;
    return true;
  }

  // Reads the whole text as `document` would, accepting and refusing the same
  // texts, but keeps of a top-level object only the first "eof" and "size" members
  // (and decodes its first "bytes_base64" member as `document` does); every other
  // member is read and checked, not kept. False when the text is not JSON or not an
  // object.
  bool skim(Skimmed& out) {
    skip();
    if (at_ >= s_.size() || s_[at_] != '{') return false;
    ++at_;
    skip();
    if (at_ < s_.size() && s_[at_] == '}') {
      ++at_;
      return finished();
    }
    std::string escaped;  // a key written with escapes, decoded
    while (true) {
      skip();
      if (at_ >= s_.size() || s_[at_] != '"') return false;
      std::string_view key;
      const std::size_t raw = plain_run(at_ + 1);
      if (raw < s_.size() && s_[raw] == '"') {
        key = s_.substr(at_ + 1, raw - at_ - 1);
        at_ = raw + 1;
      } else {
        escaped.clear();
        if (!string(escaped)) return false;
        key = escaped;
      }
      skip();
      if (at_ >= s_.size() || s_[at_] != ':') return false;
      ++at_;
      skip();
      bool read = false;
      if (decode_into_ != nullptr && !decode_seen_ && key == "bytes_base64") {
        decode_seen_ = true;
        if (at_ < s_.size() && s_[at_] == '"') {
          if (!base64_member()) return false;
          read = true;
        }
      } else if (!out.eof_seen && key == "eof") {
        out.eof_seen = true;
        std::optional<Value> eof = value(1);
        if (!eof) return false;
        out.eof_false = eof->is_bool() && !eof->as_bool();
        read = true;
      } else if (!out.size_seen && key == "size") {
        out.size_seen = true;
        std::optional<Value> size = value(1);
        if (!size) return false;
        out.size = size->non_negative();
        read = true;
      }
      if (!read && !skip_value(1)) return false;
      skip();
      if (at_ < s_.size() && s_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < s_.size() && s_[at_] == '}') {
        ++at_;
        return finished();
      }
      return false;
    }
  }

  // Reads a "list" answer as `document` would, accepting and refusing the same
  // texts, keeping only what the listing uses: the entries of the first "entries"
  // member (when an array) that are objects whose first "handle" and "name" members
  // are strings, onto `entries` until it holds `wanted`, with the first "type"
  // member ("file" unless a string); and the first "next_cursor" member when a
  // string. False when the text is not JSON, `entries` then left as it was.
  bool skim_listing(std::vector<Entry>& entries, std::uint64_t wanted, std::optional<std::string>& next) {
    const std::size_t kept = entries.size();
    next.reset();
    if (listing_form(entries, wanted, next)) return true;
    entries.resize(kept);
    next.reset();
    at_ = 0;
    if (!listing_object(entries, wanted, next)) {
      entries.resize(kept);
      next.reset();
      return false;
    }
    return true;
  }

 private:
  // The key at `at_` (a string), its text in `escaped` when it is written with
  // escapes; false when it is not a JSON string.
  bool key(std::string_view& out, std::string& escaped) {
    if (at_ >= s_.size() || s_[at_] != '"') return false;
    const std::size_t raw = plain_run(at_ + 1);
    if (raw < s_.size() && s_[raw] == '"') {
      out = s_.substr(at_ + 1, raw - at_ - 1);
      at_ = raw + 1;
      return true;
    }
    escaped.clear();
    if (!string(escaped)) return false;
    out = escaped;
    return true;
  }
  // After a member or an item: true with `more` at a comma, true at the closing
  // bracket, false otherwise.
  bool next_or_close(char close, bool& more) {
    skip();
    if (at_ < s_.size() && s_[at_] == ',') {
      ++at_;
      more = true;
      return true;
    }
    if (at_ < s_.size() && s_[at_] == close) {
      ++at_;
      more = false;
      return true;
    }
    return false;
  }
  bool listing_object(std::vector<Entry>& entries, std::uint64_t wanted, std::optional<std::string>& next) {
    skip();
    // Any other JSON value is a listing of nothing.
    if (at_ >= s_.size() || s_[at_] != '{') return document().has_value();
    ++at_;
    skip();
    if (at_ < s_.size() && s_[at_] == '}') {
      ++at_;
      return finished();
    }
    std::string escaped;
    bool entries_seen = false, next_seen = false;
    for (bool more = true; more;) {
      skip();
      std::string_view k;
      if (!key(k, escaped)) return false;
      skip();
      if (at_ >= s_.size() || s_[at_] != ':') return false;
      ++at_;
      skip();
      if (!entries_seen && k == "entries") {
        entries_seen = true;
        if (at_ < s_.size() && s_[at_] == '[') {
          if (!entry_array(entries, wanted)) return false;
        } else if (!skip_value(1)) {
          return false;
        }
      } else if (!next_seen && k == "next_cursor") {
        next_seen = true;
        if (at_ < s_.size() && s_[at_] == '"') {
          std::string text;
          if (!string(text)) return false;
          next = std::move(text);
        } else if (!skip_value(1)) {
          return false;
        }
      } else if (!skip_value(1)) {
        return false;
      }
      if (!next_or_close('}', more)) return false;
    }
    return finished();
  }
  // The "list" answer in the form the host writes it, {"entries":[{"handle":"…",
  // "name":"…","type":"…","version":"…"},…],"next_cursor":…,"complete":…} without
  // white space or escapes, read as `listing_object` reads it (quicker to
  // recognise than to read member by member); false when the text has another
  // form, with `entries` and `next` to be reset by the caller.
  bool listing_form(std::vector<Entry>& entries, std::uint64_t wanted, std::optional<std::string>& next) {
    if (!words("{\"entries\":[")) return false;
    // The text of a string without escapes from `at_` to its closing quote.
    const auto plain_text = [this](std::string_view& out) {
      const std::size_t from = at_;
      at_ = plain_run(at_);
      if (at_ >= s_.size() || s_[at_] != '"') return false;
      out = s_.substr(from, at_ - from);
      return true;
    };
    if (at_ < s_.size() && s_[at_] == ']') {
      ++at_;
    } else {
      while (true) {
        std::string_view handle, name, type, version;
        if (!words("{\"handle\":\"") || !plain_text(handle) || !words("\",\"name\":\"") || !plain_text(name) ||
            !words("\",\"type\":\"") || !plain_text(type) || !words("\",\"version\":\"") || !plain_text(version) ||
            s_.size() - at_ < 3 || s_[at_ + 1] != '}')
          return false;
        at_ += 2;
        if (entries.size() < wanted)
          entries.push_back(Entry{std::string(handle), std::string(name), std::string(type)});
        if (s_[at_] == ']') {
          ++at_;
          break;
        }
        if (s_[at_] != ',') return false;
        ++at_;
      }
    }
    if (!words(",\"next_cursor\":")) return false;
    if (at_ < s_.size() && s_[at_] == '"') {
      ++at_;
      std::string_view cursor;
      if (!plain_text(cursor)) return false;
      ++at_;
      next = std::string(cursor);
    } else if (!literal("null")) {
      return false;
    }
    return (words(",\"complete\":true}") || words(",\"complete\":false}")) && at_ == s_.size();
  }
  // The array at `at_` (depth 1) of listing entries.
  bool entry_array(std::vector<Entry>& entries, std::uint64_t wanted) {
    ++at_;
    skip();
    if (at_ < s_.size() && s_[at_] == ']') {
      ++at_;
      return true;
    }
    std::string escaped;
    for (bool more = true; more;) {
      skip();
      if (at_ < s_.size() && s_[at_] == '{') {
        if (!entry_object(entries, wanted, escaped)) return false;
      } else if (!skip_value(2)) {
        return false;
      }
      if (!next_or_close(']', more)) return false;
    }
    return true;
  }
  // One entry object at `at_` (depth 2).
  bool entry_object(std::vector<Entry>& entries, std::uint64_t wanted, std::string& escaped) {
    ++at_;
    skip();
    if (at_ < s_.size() && s_[at_] == '}') {
      ++at_;
      return true;
    }
    Entry entry;
    // Per member: 0 not seen, 1 a string, 2 something else.
    int handle = 0, name = 0, type = 0;
    for (bool more = true; more;) {
      skip();
      std::string_view k;
      if (!key(k, escaped)) return false;
      skip();
      if (at_ >= s_.size() || s_[at_] != ':') return false;
      ++at_;
      skip();
      std::string* text = nullptr;
      int* state = nullptr;
      if (handle == 0 && k == "handle") {
        text = &entry.handle;
        state = &handle;
      } else if (name == 0 && k == "name") {
        text = &entry.name;
        state = &name;
      } else if (type == 0 && k == "type") {
        text = &entry.type;
        state = &type;
      }
      if (state != nullptr && at_ < s_.size() && s_[at_] == '"') {
        if (!string(*text)) return false;
        *state = 1;
      } else {
        if (state != nullptr) *state = 2;
        if (!skip_value(3)) return false;
      }
      if (!next_or_close('}', more)) return false;
    }
    if (handle == 1 && name == 1 && entries.size() < wanted) {
      if (type != 1) entry.type = "file";
      entries.push_back(std::move(entry));
    }
    return true;
  }

  bool finished() {
    skip();
    return at_ == s_.size();
  }
  // Whether the text at `at_` is `word` (a literal of eight bytes or more), compared
  // eight bytes at a time, the last eight overlapping the ones before; moves past it.
  template <std::size_t N>
  bool words(const char (&literal)[N]) {
    static_assert(N > 8, "words compares whole words: eight bytes or more");
    const std::string_view word(literal, N - 1);
    const std::size_t n = word.size();
    if (s_.size() - at_ < n) return false;
    const char* p = s_.data() + at_;
    const auto word_at = [](const char* at) {
      std::uint64_t x;
      std::memcpy(&x, at, 8);
      return x;
    };
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (word_at(p + i) != word_at(word.data() + i)) return false;
    }
    if (word_at(p + n - 8) != word_at(word.data() + n - 8)) return false;
    at_ += n;
    return true;
  }
  // A JSON integer of 1 to 19 digits at `at_` (no sign, fraction or exponent, no
  // leading zero), which the value reader reads as that non-negative integer.
  bool integer(std::uint64_t& value) {
    std::size_t i = at_;
    value = 0;
    while (i < s_.size() && i - at_ < 19 && s_[i] >= '0' && s_[i] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(s_[i] - '0');
      ++i;
    }
    if (i == at_ || (s_[at_] == '0' && i - at_ > 1)) return false;
    if (i < s_.size() && ((s_[i] >= '0' && s_[i] <= '9') || s_[i] == '.' || s_[i] == 'e' || s_[i] == 'E')) return false;
    at_ = i;
    return true;
  }
  // Whether the text from `at_` is the rest of a string without escapes, then "}"
  // and the end.
  bool closes_plain_object() {
    const std::size_t end = plain_run(at_);
    return end + 2 == s_.size() && s_[end] == '"' && s_[end + 1] == '}';
  }

  void skip() {
    // Compact text has no white space: one look settles it.
    while (at_ < s_.size() && static_cast<unsigned char>(s_[at_]) <= ' ' &&
           (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t'))
      ++at_;
  }
  bool literal(std::string_view word) {
    if (s_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  std::optional<Value> value(int depth) {
    if (depth > 64 || at_ >= s_.size()) return std::nullopt;
    const char c = s_[at_];
    if (c == 'n') return literal("null") ? std::optional<Value>(Value()) : std::nullopt;
    if (c == 't') return literal("true") ? std::optional<Value>(Value::boolean(true)) : std::nullopt;
    if (c == 'f') return literal("false") ? std::optional<Value>(Value::boolean(false)) : std::nullopt;
    if (c == '"') {
      std::string text;
      if (!string(text)) return std::nullopt;
      return Value::string(std::move(text));
    }
    if (c == '[') {
      ++at_;
      Value out = Value::array();
      skip();
      if (at_ < s_.size() && s_[at_] == ']') {
        ++at_;
        return out;
      }
      while (true) {
        skip();
        std::optional<Value> item = value(depth + 1);
        if (!item) return std::nullopt;
        out.items_.push_back(std::move(*item));
        skip();
        if (at_ < s_.size() && s_[at_] == ',') {
          ++at_;
          continue;
        }
        if (at_ < s_.size() && s_[at_] == ']') {
          ++at_;
          return out;
        }
        return std::nullopt;
      }
    }
    if (c == '{') {
      ++at_;
      Value out = Value::object();
      skip();
      if (at_ < s_.size() && s_[at_] == '}') {
        ++at_;
        return out;
      }
      while (true) {
        skip();
        std::string key;
        if (at_ >= s_.size() || s_[at_] != '"' || !string(key)) return std::nullopt;
        skip();
        if (at_ >= s_.size() || s_[at_] != ':') return std::nullopt;
        ++at_;
        skip();
        std::optional<Value> member = value(depth + 1);
        if (!member) return std::nullopt;
        if (out.members_.empty()) out.members_.reserve(8);
        out.members_.emplace_back(std::move(key), std::move(*member));
        skip();
        if (at_ < s_.size() && s_[at_] == ',') {
          ++at_;
          continue;
        }
        if (at_ < s_.size() && s_[at_] == '}') {
          ++at_;
          return out;
        }
        return std::nullopt;
      }
    }
    return number();
  }
  // Reads the number at `at_` as far as its syntax goes: false when it is not one;
  // `integral` when it has neither fraction nor exponent.
  bool number_text(bool& integral) {
    if (at_ < s_.size() && s_[at_] == '-') ++at_;
    const std::size_t digits = at_;
    while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
    if (at_ == digits) return false;
    if (s_[digits] == '0' && at_ - digits > 1) return false;
    integral = true;
    if (at_ < s_.size() && s_[at_] == '.') {
      integral = false;
      ++at_;
      const std::size_t frac = at_;
      while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
      if (at_ == frac) return false;
    }
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      integral = false;
      ++at_;
      if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
      const std::size_t exp = at_;
      while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
      if (at_ == exp) return false;
    }
    return true;
  }
  std::optional<Value> number() {
    const std::size_t start = at_;
    bool integral = true;
    if (!number_text(integral)) return std::nullopt;
    const std::string text(s_.substr(start, at_ - start));
    if (integral) {
      const bool negative = text[0] == '-';
      std::uint64_t magnitude = 0;
      bool overflow = false;
      for (std::size_t i = negative ? 1 : 0; i < text.size(); ++i) {
        const std::uint64_t d = static_cast<std::uint64_t>(text[i] - '0');
        if (magnitude > (UINT64_MAX - d) / 10) {
          overflow = true;
          break;
        }
        magnitude = magnitude * 10 + d;
      }
      if (!overflow) {
        Value v;
        v.kind_ = Value::Kind::integer;
        if (negative) {
          if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1)
            return Value::number(std::strtod(text.c_str(), nullptr));
          v.integer_ = magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                              : -static_cast<std::int64_t>(magnitude);
        } else {
          v.integer_ = static_cast<std::int64_t>(magnitude);
          v.unsigned_ = magnitude > static_cast<std::uint64_t>(INT64_MAX);
        }
        return v;
      }
    }
    return Value::number(std::strtod(text.c_str(), nullptr));
  }
  int hex4() {
    if (at_ + 4 > s_.size()) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[at_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return -1;
    }
    return v;
  }
  // The end of the run of string bytes from `at` that need no attention: no quote,
  // no backslash, no control character. Eight bytes at a time while it can.
  std::size_t plain_run(std::size_t at) const {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const char* text = s_.data();
    const std::size_t size = s_.size();
    while (at + 8 <= size) {
      std::uint64_t x;
      std::memcpy(&x, text + at, 8);
      const std::uint64_t slash = x ^ (ones * '\\');
      // The bytes below 0x23 (the control bytes, the quote, and the space and "!"
      // that need no attention) and the backslashes. Each test is exact in its
      // lowest marked byte, so the lowest mark is the first byte that may need it.
      const std::uint64_t special = (((x - ones * 0x23) & ~x) | ((slash - ones) & ~slash)) & highs;
      if (special != 0) {
        const std::size_t first = at + static_cast<std::size_t>(__builtin_ctzll(special) >> 3);
        if (text[first] != ' ' && text[first] != '!') return first;
        at = first + 1;
        continue;
      }
      at += 8;
    }
    while (at < size) {
      const auto c = static_cast<unsigned char>(text[at]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++at;
    }
    return at;
  }

  bool string(std::string& out) {
    ++at_;  // the opening quote
    while (at_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        const std::size_t start = at_;
        at_ = plain_run(at_);
        out.append(s_.substr(start, at_ - start));
        continue;
      }
      ++at_;
      if (at_ >= s_.size()) return false;
      const char e = s_[at_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          int cp = hex4();
          if (cp < 0) return false;
          if (cp >= 0xd800 && cp <= 0xdbff && at_ + 1 < s_.size() && s_[at_] == '\\' && s_[at_ + 1] == 'u') {
            const std::size_t back = at_;
            at_ += 2;
            const int low = hex4();
            if (low >= 0xdc00 && low <= 0xdfff) {
              append_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(cp) - 0xd800) << 10) + (low - 0xdc00));
              break;
            }
            at_ = back;
          }
          append_utf8(out, (cp >= 0xd800 && cp <= 0xdfff) ? 0xfffd : static_cast<std::uint32_t>(cp));
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  // Reads the value at `at_` exactly as `value` would, keeping nothing of a string.
  bool skip_value(int depth) {
    if (depth > 64 || at_ >= s_.size()) return false;
    const char c = s_[at_];
    if (c == '"') return skip_string();
    if (c == '-' || (c >= '0' && c <= '9')) {
      bool integral = true;
      return number_text(integral);
    }
    return value(depth).has_value();
  }
  // Reads the string at `at_` as `string` would (the same texts accepted), keeping
  // none of it.
  bool skip_string() {
    ++at_;  // the opening quote
    while (at_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        at_ = plain_run(at_);
        continue;
      }
      ++at_;
      if (at_ >= s_.size()) return false;
      switch (s_[at_++]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': break;
        // Each escape of a surrogate pair is four hex digits too.
        case 'u':
          if (hex4() < 0) return false;
          break;
        default: return false;
      }
    }
    return false;
  }

  // The string value of the base64 member at `at_`: decoded as it is read when it
  // holds base64 text alone, else read as any string and then decoded. False when
  // it is not a JSON string.
  bool base64_member() {
    const std::size_t end = decode_base64_string(s_, at_, *decode_into_);
    if (end != std::string_view::npos) {
      at_ = end;
      decoded_ = true;
      return true;
    }
    std::string text;
    if (!string(text)) return false;
    decoded_ = decode_base64_onto(text, *decode_into_);
    return true;
  }

  std::string_view s_;
  std::size_t at_ = 0;
  std::string* decode_into_ = nullptr;
  bool decode_seen_ = false;
  bool decoded_ = false;
};

std::optional<Value> parse(std::string_view text) { return Reader(text).document(); }

// ---- text ----

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // A run of ASCII goes out in one append, found eight bytes at a time.
    std::size_t run = i;
    for (; run + 8 <= n; run += 8) {
      std::uint64_t x;
      std::memcpy(&x, bytes.data() + run, 8);
      if ((x & 0x8080808080808080ull) != 0) break;
    }
    while (run < n && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
    if (run > i) out.append(bytes.data() + i, run - i);
    i = run;
    if (i == n) break;
    const std::size_t length = utf8_length(bytes.substr(i));
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  if (text.size() <= count) return text;  // no more characters than bytes
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  }
  return n;
}

std::string_view trim(std::string_view text) {
  // Space, and \t \n \v \f \r (9 to 13), as bits of one mask.
  const auto space = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= ' ' && ((0x100003e00ull >> b) & 1) != 0;
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view relative(std::string_view name) {
  const std::size_t slash = name.find('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

namespace {

// The value of each base64 character placed where it goes in a group of four, or
// the high bit for a character outside the alphabet ("=" included).
struct Base64Tables {
  std::uint32_t t[4][256];
};

constexpr Base64Tables make_base64_tables() {
  Base64Tables out{};
  const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int k = 0; k < 4; ++k) {
    for (int c = 0; c < 256; ++c) out.t[k][c] = 0x80000000u;
    for (int v = 0; v < 64; ++v)
      out.t[k][static_cast<unsigned char>(alphabet[v])] = static_cast<std::uint32_t>(v) << (18 - 6 * k);
  }
  return out;
}

constexpr Base64Tables kBase64 = make_base64_tables();

// The same decoding a half group at a time: the two characters of each half, as
// they lie in memory (the first in the low byte), give their bits of the group's
// three bytes already in memory order, or the high bit for a character outside the
// alphabet. The tables (at fixed addresses) are made once per run, when a run
// decodes enough to repay them (one entry per pair of characters); before that
// the per-character tables decode alone.
inline std::uint32_t* base64_first() { return fixed_table<std::uint32_t>(kBase64First); }
inline std::uint32_t* base64_second() { return fixed_table<std::uint32_t>(kBase64Second); }
bool g_base64_pairs_ready = false;
std::size_t g_base64_decoded = 0;
constexpr std::size_t kBase64PairsAfter = 16384;

void make_base64_pairs() {
  // Every entry first marks a pair outside the alphabet (0x80 in each byte: the
  // high bit set), then the 64 x 64 pairs of the alphabet get their bits.
  std::memset(base64_first(), 0x80, 0x10000 * sizeof(std::uint32_t));
  std::memset(base64_second(), 0x80, 0x10000 * sizeof(std::uint32_t));
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::uint32_t vb = 0; vb < 64; ++vb) {
    const auto b = static_cast<std::size_t>(static_cast<unsigned char>(alphabet[vb]));
    for (std::uint32_t va = 0; va < 64; ++va) {
      const std::size_t pair = static_cast<unsigned char>(alphabet[va]) | (b << 8);
      // Characters 1 and 2 of a group give byte 0 and the high half of byte 1;
      // characters 3 and 4 the low half of byte 1 and byte 2.
      base64_first()[pair] = (va << 2 | vb >> 4) | ((vb & 15u) << 12);
      base64_second()[pair] = ((va >> 2) << 8) | (((va & 3u) << 6 | vb) << 16);
    }
  }
  g_base64_pairs_ready = true;
}

inline std::uint32_t base64_half(const unsigned char* at) {
  std::uint16_t h;
  std::memcpy(&h, at, 2);
  return h;
}

// The bits a half group gives its group, by the first or the second table.
inline std::uint32_t base64_first_half(const unsigned char* at) {
  return fixed_entry<std::uint32_t>(kBase64First, base64_half(at));
}
inline std::uint32_t base64_second_half(const unsigned char* at) {
  return fixed_entry<std::uint32_t>(kBase64Second, base64_half(at));
}

// Decodes whole groups from `from` on by the pair tables while they are plain
// base64, eight groups at a time while there are eight, then four, then one; `from` and `to`
// end past the last group decoded. Each group is stored as four bytes, the last of
// which the next group overwrites: `to` needs one byte to spare.
void base64_pairs(const unsigned char*& from, const unsigned char* stop, char*& to) {
  const unsigned char* p = from;
  char* o = to;
  if (stop - p >= 32) {
    const unsigned char* const last = stop - 32;
    do {
      const std::uint32_t v0 = base64_first_half(p) | base64_second_half(p + 2);
      const std::uint32_t v1 = base64_first_half(p + 4) | base64_second_half(p + 6);
      const std::uint32_t v2 = base64_first_half(p + 8) | base64_second_half(p + 10);
      const std::uint32_t v3 = base64_first_half(p + 12) | base64_second_half(p + 14);
      const std::uint32_t v4 = base64_first_half(p + 16) | base64_second_half(p + 18);
      const std::uint32_t v5 = base64_first_half(p + 20) | base64_second_half(p + 22);
      const std::uint32_t v6 = base64_first_half(p + 24) | base64_second_half(p + 26);
      const std::uint32_t v7 = base64_first_half(p + 28) | base64_second_half(p + 30);
      if (((v0 | v1 | v2 | v3 | v4 | v5 | v6 | v7) & 0x80000000u) != 0) break;
      std::memcpy(o, &v0, 4);
      std::memcpy(o + 3, &v1, 4);
      std::memcpy(o + 6, &v2, 4);
      std::memcpy(o + 9, &v3, 4);
      std::memcpy(o + 12, &v4, 4);
      std::memcpy(o + 15, &v5, 4);
      std::memcpy(o + 18, &v6, 4);
      std::memcpy(o + 21, &v7, 4);
      o += 24;
      p += 32;
    } while (p <= last);
  }
  if (stop - p >= 16) {
    const unsigned char* const last = stop - 16;
    do {
      const std::uint32_t v0 = base64_first_half(p) | base64_second_half(p + 2);
      const std::uint32_t v1 = base64_first_half(p + 4) | base64_second_half(p + 6);
      const std::uint32_t v2 = base64_first_half(p + 8) | base64_second_half(p + 10);
      const std::uint32_t v3 = base64_first_half(p + 12) | base64_second_half(p + 14);
      if (((v0 | v1 | v2 | v3) & 0x80000000u) != 0) break;
      std::memcpy(o, &v0, 4);
      std::memcpy(o + 3, &v1, 4);
      std::memcpy(o + 6, &v2, 4);
      std::memcpy(o + 9, &v3, 4);
      o += 12;
      p += 16;
    } while (p <= last);
  }
  while (stop - p >= 4) {
    const std::uint32_t v = base64_first_half(p) | base64_second_half(p + 2);
    if ((v & 0x80000000u) != 0) break;
    std::memcpy(o, &v, 4);
    o += 3;
    p += 4;
  }
  from = p;
  to = o;
}

bool decode_base64_onto(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) return false;
  const std::size_t kept = out.size();
  const std::size_t n = text.size();
  g_base64_decoded += n;
  if (!g_base64_pairs_ready && g_base64_decoded >= kBase64PairsAfter) make_base64_pairs();
  // One spare byte: a group is stored as four bytes, of which three are kept.
  out.resize(kept + n / 4 * 3 + 1);
  char* o = out.data() + kept;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t g = 0;
  if (g_base64_pairs_ready) {
    const unsigned char* p = s;
    base64_pairs(p, s + n, o);
    g = static_cast<std::size_t>(p - s);
  }
  for (; g < n; g += 4) {
    const std::uint32_t v = kBase64.t[0][s[g]] | kBase64.t[1][s[g + 1]] | kBase64.t[2][s[g + 2]] |
                            kBase64.t[3][s[g + 3]];
    if ((v & 0x80000000u) == 0) {
      o[0] = static_cast<char>(v >> 16);
      o[1] = static_cast<char>(v >> 8);
      o[2] = static_cast<char>(v);
      o += 3;
      continue;
    }
    // Padding closes the last group only: "xy==" gives one byte, "xyz=" two.
    if (g + 4 != n || s[g + 3] != '=') {
      out.resize(kept);
      return false;
    }
    const std::uint32_t a = kBase64.t[0][s[g]], b = kBase64.t[1][s[g + 1]];
    if (((a | b) & 0x80000000u) != 0) {
      out.resize(kept);
      return false;
    }
    if (s[g + 2] == '=') {
      *o++ = static_cast<char>((a | b) >> 16);
    } else {
      const std::uint32_t c = kBase64.t[2][s[g + 2]];
      if ((c & 0x80000000u) != 0) {
        out.resize(kept);
        return false;
      }
      *o++ = static_cast<char>((a | b | c) >> 16);
      *o++ = static_cast<char>((a | b | c) >> 8);
    }
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return true;
}

std::size_t decode_base64_string(std::string_view text, std::size_t open, std::string& out) {
  const std::size_t kept = out.size();
  const std::size_t n = text.size();
  const std::size_t from = open + 1;
  if (!g_base64_pairs_ready) return std::string_view::npos;  // the caller decodes, counting
  // Room for every group the rest of the text could hold, and a spare byte.
  out.resize(kept + (n - from) / 4 * 3 + 1);
  char* o = out.data() + kept;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* p = s + from;
  base64_pairs(p, s + n, o);
  std::size_t g = static_cast<std::size_t>(p - s);
  std::size_t end = std::string_view::npos;
  if (g < n && s[g] == '"') {
    end = g + 1;
  } else if (g + 5 <= n && s[g + 4] == '"' && s[g + 3] == '=') {
    // A last group with padding: "xy==" gives one byte, "xyz=" two.
    const std::uint32_t a = kBase64.t[0][s[g]], b = kBase64.t[1][s[g + 1]];
    if (s[g + 2] == '=') {
      if (((a | b) & 0x80000000u) == 0) {
        *o++ = static_cast<char>((a | b) >> 16);
        end = g + 5;
      }
    } else {
      const std::uint32_t c = kBase64.t[2][s[g + 2]];
      if (((a | b | c) & 0x80000000u) == 0) {
        *o++ = static_cast<char>((a | b | c) >> 16);
        *o++ = static_cast<char>((a | b | c) >> 8);
        end = g + 5;
      }
    }
  }
  if (end == std::string_view::npos) {
    out.resize(kept);
    return end;
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return end;
}

}  // namespace

bool decode_base64(std::string_view text, std::string& out) {
  out.clear();
  return decode_base64_onto(text, out);
}

// ---- host operations ----

namespace {

constexpr int kOutputCapacity = 262144;
// The host writes its answers here (zero-initialised: no constructor runs).
char g_host_output[kOutputCapacity];

}  // namespace

namespace {

// Sends one host call with the arguments as JSON text: the length of its answer in
// `g_host_output`, or the host's (negative) code.
int call_host(std::string_view handle, std::string_view operation, std::string_view args) {
  // {"v":1,"handle":…,"operation":…,"args":…}, written as the value writer would,
  // into one buffer kept from call to call (a guest serves one request at a time);
  // texts that need no escapes copied in whole.
  static std::string bytes;
  // Eight bytes at a time (the last eight overlapping the ones before), each test
  // exact for the lowest byte it marks: a word passes when no byte is a control
  // byte, DEL, a quote or a backslash.
  const auto plain = [](std::string_view text) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const auto marks = [](std::uint64_t x) {
      const std::uint64_t quote = x ^ (ones * '"'), slash = x ^ (ones * '\\'), del = x ^ (ones * 0x7f);
      return (((quote - ones) & ~quote) | ((slash - ones) & ~slash) | ((del - ones) & ~del) |
              ((x - ones * 0x20) & ~x)) &
             highs;
    };
    const std::size_t n = text.size();
    if (n < 8) {
      for (const char c : text) {
        if (needs_escape(static_cast<unsigned char>(c))) return false;
      }
      return true;
    }
    std::uint64_t x;
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&x, text.data() + i, 8);
      if (marks(x) != 0) return false;
    }
    std::memcpy(&x, text.data() + n - 8, 8);
    return marks(x) == 0;
  };
  if (plain(handle) && plain(operation)) {
    constexpr std::string_view head = "{\"v\":1,\"handle\":\"", middle = "\",\"operation\":\"", tail = "\",\"args\":";
    bytes.resize(head.size() + handle.size() + middle.size() + operation.size() + tail.size() + args.size() + 1);
    char* at = bytes.data();
    for (const std::string_view piece : {head, handle, middle, operation, tail, args}) {
      std::memcpy(at, piece.data(), piece.size());
      at += piece.size();
    }
    *at = '}';
  } else {
    bytes.assign("{\"v\":1,\"handle\":");
    write_string(bytes, handle);
    bytes += ",\"operation\":";
    write_string(bytes, operation);
    bytes += ",\"args\":";
    bytes += args;
    bytes.push_back('}');
  }
  return vq_host_call(static_cast<int>(reinterpret_cast<std::uintptr_t>(bytes.data())), static_cast<int>(bytes.size()),
                      static_cast<int>(reinterpret_cast<std::uintptr_t>(g_host_output)), kOutputCapacity);
}

// The host's answer read as a JSON value.
HostAnswer host_answer(int n) {
  HostAnswer answer;
  if (n < 0) {
    answer.code = n;
    return answer;
  }
  std::optional<Value> parsed = Reader(std::string_view(g_host_output, static_cast<std::size_t>(n))).document();
  if (!parsed) {
    answer.code = -1;
    return answer;
  }
  answer.value = std::move(*parsed);
  return answer;
}

}  // namespace

HostAnswer host(std::string_view handle, std::string_view operation, Value args) {
  return host_answer(call_host(handle, operation, args.dump()));
}

ListResult list_all(const std::string& handle, std::uint64_t wanted) {
  ListResult out;
  std::optional<std::string> cursor;
  bool first = true;
  while (true) {
    Value args = Value::object();
    args.set("cursor", cursor ? Value::string(*cursor) : Value());
    const std::uint64_t left = wanted - out.listing.entries.size();
    args.set("max_entries", Value::integer(static_cast<std::int64_t>(left < 256 ? left : 256)));
    const int n = call_host(handle, "list", args.dump());
    std::optional<std::string> next;
    if (n < 0 || !Reader(std::string_view(g_host_output, static_cast<std::size_t>(n)))
                      .skim_listing(out.listing.entries, wanted, next)) {
      if (first) out.code = n < 0 ? n : -1;
      return out;
    }
    first = false;
    if (!next) {
      out.listing.complete = true;
      return out;
    }
    if (out.listing.entries.size() >= wanted) return out;
    cursor = std::move(next);
  }
}

std::optional<std::uint64_t> size_of(const std::string& handle) {
  const int n = call_host(handle, "metadata", "{}");
  if (n < 0) return std::nullopt;
  const std::string_view answer(g_host_output, static_cast<std::size_t>(n));
  Skimmed meta;
  if (!Reader(answer).skim_metadata_form(meta) && !Reader(answer).skim(meta)) return std::nullopt;
  return meta.size;
}

FileRead read_file(const std::string& handle, std::uint64_t limit, std::size_t slack) {
  FileRead out;
  read_file(handle, limit, slack, out);
  return out;
}

void read_file(const std::string& handle, std::uint64_t limit, std::size_t slack, FileRead& out) {
  out.bytes.clear();
  out.whole = false;
  out.unread = false;
  std::uint64_t size = size_of(handle).value_or(4294967295ull);
  if (size > 4294967295ull) size = 4294967295ull;
  if (size == 0) {
    out.whole = true;
    out.bytes.reserve(slack);
    return;
  }
  const std::uint64_t goal = limit < size ? limit : size;
  // The decoding of a chunk also needs a byte to spare.
  out.bytes.reserve(static_cast<std::size_t>(goal) + 1 + slack);
  while (true) {
    const std::uint64_t have = out.bytes.size();
    if (have >= goal) {
      out.whole = have >= size;
      return;
    }
    const std::uint64_t remaining = goal - have;
    // {"offset":…,"max_bytes":…}, in a buffer kept from read to read.
    static std::string args;
    args.assign("{\"offset\":");
    write_integer(args, static_cast<std::int64_t>(have), false);
    args += ",\"max_bytes\":";
    write_integer(args, static_cast<std::int64_t>(remaining < 65536 ? remaining : 65536), false);
    args.push_back('}');
    // The chunk is decoded onto the bytes as the answer is read.
    const int n = call_host(handle, "read", args);
    Skimmed read;
    bool decoded = false;
    if (n >= 0) {
      const std::string_view answer(g_host_output, static_cast<std::size_t>(n));
      if (Reader(answer, &out.bytes).skim_read_form(read)) {
        decoded = true;
      } else {
        Reader reader(answer, &out.bytes);
        decoded = reader.skim(read) && reader.decoded();
      }
    }
    if (!decoded) {
      out.bytes.resize(have);
      out.unread = have == 0;
      out.whole = false;
      return;
    }
    if (out.bytes.size() == have) {
      out.whole = false;
      return;
    }
    if (!read.eof_false) {
      out.whole = true;
      return;
    }
  }
}

// ---- answering ----

Answer ok(Value value) { return Answer{"ok", std::move(value), {}}; }
Answer refused(std::string reason) { return Answer{"refused", Value(), std::move(reason)}; }
Answer unsupported(std::string reason) { return Answer{"unsupported_input", Value(), std::move(reason)}; }

std::uint64_t bounded(const Value& input, std::string_view key, std::uint64_t fallback, std::uint64_t top) {
  const Value* v = input.get(key);
  const std::optional<std::uint64_t> n = v != nullptr ? v->non_negative() : std::nullopt;
  if (!n) return fallback;
  if (*n == 0) return 1;
  return *n > top ? top : *n;
}

namespace {

std::string packet(std::string_view invocation, const Answer& answer) {
  Value out = Value::object();
  out.set("v", Value::string("velquarine.plugin-packet.v1"));
  out.set("requires", Value::array());
  out.set("invocation", Value::string(std::string(invocation)));
  out.set("status", Value::string(answer.status));
  out.set("value", answer.status == "ok" ? answer.value : Value());
  out.set("reason", answer.status == "ok" ? Value() : Value::string(std::string(first_chars(answer.reason, 200))));
  return out.dump();
}

Answer answer_request(const Value& request) {
  Guest& g = guest();
  if (request.text_of("operation") != g.operation()) return unsupported("operation");
  const Value* input = request.get("input");
  if (std::optional<std::string> refusal = g.read_input(input != nullptr ? *input : Value::object()))
    return unsupported(std::move(*refusal));
  const Value* handles = request.get("handles");
  const Value* chosen = handles->get("workspace");
  if (chosen == nullptr && !handles->members().empty()) {
    const std::pair<std::string, Value>* first = &handles->members().front();
    for (const auto& member : handles->members()) {
      if (member.first < first->first) first = &member;
    }
    chosen = &first->second;
  }
  if (chosen == nullptr || !chosen->is_string()) return refused("no granted snapshot");
  return g.run(chosen->text());
}

}  // namespace

std::string respond(std::string_view bytes) {
  std::optional<Value> request = parse(bytes);
  const Value* v = request ? request->get("v") : nullptr;
  const Value* requires_ = request ? request->get("requires") : nullptr;
  const Value* invocation = request ? request->get("invocation") : nullptr;
  const Value* operation = request ? request->get("operation") : nullptr;
  const Value* handles = request ? request->get("handles") : nullptr;
  const std::string echoed = invocation != nullptr && invocation->is_string() ? invocation->text() : std::string();
  const bool shaped = request && request->is_object() && v != nullptr && v->is_string() && requires_ != nullptr &&
                      requires_->is_array() && invocation != nullptr && invocation->is_string() &&
                      operation != nullptr && operation->is_string() && request->get("input") != nullptr &&
                      handles != nullptr && handles->is_object();
  if (!shaped) return packet(echoed, unsupported("request"));
  if (v->text() != "velquarine.plugin-packet.v1" || !requires_->items().empty())
    return packet(echoed, unsupported("version"));
  return packet(echoed, answer_request(*request));
}

}  // namespace pdk

// ---- memory functions ----

// The C library's copy and fill functions as the bulk memory instructions (one
// guest instruction for any length, where the library runs a loop), and a
// comparison eight bytes at a time. Every copy, fill and comparison of the kit, of
// the guests and of the C++ library inside the module runs through these.
extern "C" {

void* memcpy(void* to, const void* from, std::size_t n) { return __builtin_memcpy(to, from, n); }
void* memmove(void* to, const void* from, std::size_t n) { return __builtin_memmove(to, from, n); }
void* memset(void* to, int value, std::size_t n) { return __builtin_memset(to, value, n); }

__attribute__((no_builtin("memcmp"))) int memcmp(const void* left, const void* right, std::size_t n) {
  const auto* a = static_cast<const unsigned char*>(left);
  const auto* b = static_cast<const unsigned char*>(right);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    __builtin_memcpy(&x, a + i, 8);
    __builtin_memcpy(&y, b + i, 8);
    if (x != y) {
      const auto at = i + static_cast<std::size_t>(__builtin_ctzll(x ^ y) >> 3);
      return a[at] - b[at];
    }
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) return a[i] - b[i];
  }
  return 0;
}
}

// ---- the module surface ----

extern "C" {

__attribute__((export_name("vq_alloc"))) int vq_alloc(int length) {
  void* p = std::malloc(length > 0 ? static_cast<std::size_t>(length) : 1);
  return p == nullptr ? -1 : static_cast<int>(reinterpret_cast<std::uintptr_t>(p));
}

__attribute__((export_name("vq_free"))) void vq_free(int pointer, int) {
  std::free(reinterpret_cast<void*>(static_cast<std::uintptr_t>(static_cast<unsigned>(pointer))));
}

__attribute__((export_name("vq_handle"))) long long vq_handle(int pointer, int length) {
  // A module linked without room for the fixed tables would write over its data.
  if (reinterpret_cast<std::uintptr_t>(&__global_base) < pdk::kFixedEnd) __builtin_trap();
  if (length < 0) return 0;
  const std::string response = pdk::respond(
      std::string_view(reinterpret_cast<const char*>(static_cast<std::uintptr_t>(static_cast<unsigned>(pointer))),
                       static_cast<std::size_t>(length)));
  void* out = std::malloc(response.size());
  if (out == nullptr) return 0;
  std::memcpy(out, response.data(), response.size());
  return static_cast<long long>((static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(out)) << 32) |
                                response.size());
}
}
