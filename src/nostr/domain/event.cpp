#include "nostr/domain/event.h"

#include <nlohmann/json.hpp>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include "nostr/contracts/json.h"
#include "nostr/detail/secp.h"
#include "nostr/domain/hex.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/record.h"
#include "platform/sha256.h"
#include "platform/text.h"

namespace nostr::domain::event {
namespace {

using Json = nlohmann::ordered_json;
namespace record = platform::record;

constexpr std::string_view field_names[] = {"id", "pubkey", "created_at", "kind", "tags", "content", "sig"};

record::Result<Tag> read_tag(const Json& v) {
  auto items = record::Reader<std::vector<std::string>>::read(v);
  if (!items) return std::unexpected(std::move(items.error()));
  return Tag(std::move(*items));
}

// Reads the seven members. With `partial`, absent members are no error: the caller
// only wants to know whether the members read so far are sound.
record::Result<Event> read_event(const Json& value, bool partial) {
  Event e;
  auto tags = [](const Json& v) { return record::list<Tag>(v, read_tag); };
  const record::Shape shape{"Event", true, false};
  record::Result<void> r;
  if (partial) {
    r = record::read(value, shape,
                     {record::defaulted("id", e.id), record::defaulted("pubkey", e.pubkey),
                      record::defaulted("created_at", e.created_at), record::defaulted("kind", e.kind),
                      record::defaulted("tags", e.tags, tags), record::defaulted("content", e.content),
                      record::defaulted("sig", e.sig)});
  } else {
    r = record::read(value, shape,
                     {record::required("id", e.id), record::required("pubkey", e.pubkey),
                      record::required("created_at", e.created_at), record::required("kind", e.kind),
                      record::required("tags", e.tags, tags), record::required("content", e.content),
                      record::required("sig", e.sig)});
  }
  if (!r) return std::unexpected(std::move(r.error()));
  return e;
}

// The event of a strictly read value in the plain object form, every field once
// and of its own type (unknown members are passed over, as the record reader does);
// none for anything else, which the record reader then decides. Takes the texts
// out of `value`.
std::optional<Event> plain_event(Json& value) {
  if (!value.is_object()) return std::nullopt;
  std::array<Json*, std::size(field_names)> fields{};
  for (auto& member : value.get_ref<Json::object_t&>()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (member.first == field_names[i]) fields[i] = &member.second;
    }
  }
  for (const Json* field : fields) {
    if (field == nullptr) return std::nullopt;
  }
  Json& id = *fields[0];
  Json& pubkey = *fields[1];
  Json& created_at = *fields[2];
  Json& kind = *fields[3];
  Json& tags = *fields[4];
  Json& content = *fields[5];
  Json& sig = *fields[6];
  if (!id.is_string() || !pubkey.is_string() || !content.is_string() || !sig.is_string()) return std::nullopt;
  if (!created_at.is_number_unsigned() || !kind.is_number_unsigned()) return std::nullopt;
  if (kind.get_ref<const Json::number_unsigned_t&>() > 0xFFFF || !tags.is_array()) return std::nullopt;
  for (const Json& tag : tags.get_ref<const Json::array_t&>()) {
    if (!tag.is_array()) return std::nullopt;
    for (const Json& item : tag.get_ref<const Json::array_t&>()) {
      if (!item.is_string()) return std::nullopt;
    }
  }
  Event e;
  e.id = std::move(id.get_ref<std::string&>());
  e.pubkey = std::move(pubkey.get_ref<std::string&>());
  e.created_at = created_at.get_ref<const Json::number_unsigned_t&>();
  e.kind = static_cast<std::uint16_t>(kind.get_ref<const Json::number_unsigned_t&>());
  auto& tag_values = tags.get_ref<Json::array_t&>();
  e.tags.reserve(tag_values.size());
  for (Json& tag : tag_values) {
    auto& items = tag.get_ref<Json::array_t&>();
    std::vector<std::string> texts;
    texts.reserve(items.size());
    for (Json& item : items) texts.push_back(std::move(item.get_ref<std::string&>()));
    e.tags.emplace_back(std::move(texts));
  }
  e.content = std::move(content.get_ref<std::string&>());
  e.sig = std::move(sig.get_ref<std::string&>());
  return e;
}

// Reads the most common event text straight into an Event, with no JSON value
// between: one object holding each of the seven members once and nothing else,
// texts and tags of their own types, the two numbers plain unsigned integers
// within the strict reader's safe range (and the kind within 16 bits). Each
// text it accepts is one the strict reader accepts and reads to the same event;
// anything else (an error, another shape, a rarer form such as "-0" or an
// escaped key) gives nothing, and the general path below decides.
class DirectEventReader {
 public:
  explicit DirectEventReader(std::string_view text)
      : p_(reinterpret_cast<const std::uint8_t*>(text.data())), end_(p_ + text.size()) {}

  std::optional<Event> read() {
    Event e;
    std::array<bool, std::size(field_names)> seen{};
    blanks();
    if (!take('{')) return std::nullopt;
    for (std::size_t count = 0;; ++count) {
      blanks();
      if (count > 0) {
        if (take('}')) break;
        if (!take(',')) return std::nullopt;
        blanks();
      }
      std::string_view key;
      if (!plain_key(key)) return std::nullopt;
      std::size_t field = 0;
      while (field < std::size(field_names) && field_names[field] != key) ++field;
      if (field == std::size(field_names) || seen[field]) return std::nullopt;
      seen[field] = true;
      blanks();
      if (!take(':')) return std::nullopt;
      blanks();
      bool ok = false;
      switch (field) {
        case 0: ok = text(e.id); break;
        case 1: ok = text(e.pubkey); break;
        case 2: ok = number(e.created_at); break;
        case 3: {
          std::uint64_t kind = 0;
          ok = number(kind) && kind <= 0xFFFF;
          e.kind = static_cast<std::uint16_t>(kind);
          break;
        }
        case 4: ok = tags(e.tags); break;
        case 5: ok = text(e.content); break;
        default: ok = text(e.sig); break;
      }
      if (!ok) return std::nullopt;
      if (count + 1 == std::size(field_names)) {
        blanks();
        if (!take('}')) return std::nullopt;
        break;
      }
    }
    for (bool s : seen) {
      if (!s) return std::nullopt;
    }
    blanks();
    if (p_ != end_) return std::nullopt;
    return e;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;

  void blanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool take(std::uint8_t c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // The end of the run of bytes that need no decoding (no quote, backslash or
  // control character) starting at `at`; `high` collects the bits of its bytes.
  const std::uint8_t* run_end(const std::uint8_t* at, std::uint8_t& high) const {
    while (end_ - at >= 8) {
      std::uint64_t w;
      std::memcpy(&w, at, 8);
      if (platform::json::word_needs_escape(w)) break;
      high |= static_cast<std::uint8_t>(((w & 0x8080808080808080ULL) != 0) << 7);
      at += 8;
    }
    while (at != end_ && *at >= 0x20 && *at != '"' && *at != '\\') high |= *at++;
    return at;
  }

  // A key of plain ASCII bytes only.
  bool plain_key(std::string_view& key) {
    if (!take('"')) return false;
    std::uint8_t high = 0;
    const std::uint8_t* run = run_end(p_, high);
    if (run == end_ || *run != '"' || high >= 0x80) return false;
    key = std::string_view(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(run - p_));
    p_ = run + 1;
    return true;
  }

  // A text, its escapes decoded; its bytes must be well-formed UTF-8 (escapes
  // only ever add whole characters, so the decoded text is checked at once).
  bool text(std::string& out) {
    if (!take('"')) return false;
    std::uint8_t high = 0;
    const std::uint8_t* run = run_end(p_, high);
    out.assign(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(run - p_));
    p_ = run;
    for (;;) {
      if (p_ == end_) return false;
      if (*p_ == '"') {
        ++p_;
        break;
      }
      // A control character, or a bad escape.
      if (*p_ != '\\' || !contracts::json::append_escape(p_, end_, out).empty()) return false;
      run = run_end(p_, high);
      out.append(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(run - p_));
      p_ = run;
    }
    return high < 0x80 || platform::text::is_utf8(out);
  }

  // An unsigned integer without fraction or exponent, at most 2^53 - 1.
  bool number(std::uint64_t& out) {
    const std::uint8_t* digits = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    const std::size_t n = static_cast<std::size_t>(p_ - digits);
    if (n == 0 || n > 16 || (n > 1 && *digits == '0')) return false;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    out = 0;
    for (const std::uint8_t* d = digits; d != p_; ++d) out = out * 10 + (*d - '0');
    return out <= 9'007'199'254'740'991ULL;
  }

  bool tags(std::vector<Tag>& out) {
    if (!take('[')) return false;
    blanks();
    if (take(']')) return true;
    for (;;) {
      blanks();
      if (!take('[')) return false;
      Tag& tag = out.emplace_back();
      blanks();
      if (!take(']')) {
        for (;;) {
          blanks();
          if (!text(tag.items.emplace_back())) return false;
          blanks();
          if (take(']')) break;
          if (!take(',')) return false;
        }
      }
      blanks();
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }
};

// Builds the value of an event text for the record reader, with two differences
// from a plain parse: members of the outer object that are not event fields are
// read past without being kept, as are the members of nested objects (no event
// field holds an object, so only their kind matters); and a repeated event field
// stops reading at once, the way a member-by-member reader meets it.
class TextReader final : public nlohmann::json_sax<Json> {
 public:
  Json root;
  std::optional<std::string> duplicate;
  std::optional<std::string> syntax_error;
  std::string_view text;  // what is being read, for the place of an error

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return put(Json(nullptr)); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (skip_depth_ > 0) return true;
    if (stack_.size() != 1) {
      skip_next_ = true;
      return true;
    }
    std::size_t index = 0;
    while (index < std::size(field_names) && field_names[index] != k) ++index;
    if (index == std::size(field_names)) {
      skip_next_ = true;
      return true;
    }
    if (seen_[index]) {
      duplicate = k;
      return false;
    }
    seen_[index] = true;
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    syntax_error = platform::json::syntax_message(ex, text, position);
    return false;
  }

 private:
  std::vector<Json*> stack_;
  std::string key_;
  std::size_t skip_depth_ = 0;
  bool skip_next_ = false;
  std::array<bool, std::size(field_names)> seen_{};

  bool put(Json v) {
    if (skip_depth_ > 0) return true;
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    if (stack_.empty()) {
      root = std::move(v);
    } else if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(v));
    } else {
      (*stack_.back())[key_] = std::move(v);
    }
    return true;
  }

  bool open(Json container) {
    if (skip_depth_ > 0 || skip_next_) {
      skip_next_ = false;
      ++skip_depth_;
      return true;
    }
    if (stack_.empty()) {
      root = std::move(container);
      stack_.push_back(&root);
    } else if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(container));
      stack_.push_back(&stack_.back()->back());
    } else {
      Json& slot = (*stack_.back())[key_];
      slot = std::move(container);
      stack_.push_back(&slot);
    }
    return true;
  }

  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    stack_.pop_back();
    return true;
  }
};

void append_tags(std::string& out, const std::vector<Tag>& tags) {
  out.push_back('[');
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('[');
    for (std::size_t j = 0; j < tags[i].size(); ++j) {
      if (j > 0) out.push_back(',');
      platform::json::append_string(out, tags[i][j]);
    }
    out.push_back(']');
  }
  out.push_back(']');
}

void append_uint(std::string& out, std::uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

}  // namespace

std::expected<Event, std::string> Event::from_json(const nlohmann::ordered_json& value) {
  return read_event(value, false);
}

std::expected<Event, std::string> Event::from_text(std::string_view text) {
  if (auto event = DirectEventReader(text).read()) return std::move(*event);
  // Most other texts are well-formed events too: the strict reader reads them, and
  // whatever it reads its value is the one read below. Anything it refuses, and any
  // value that is not an event, is read again below for the exact message.
  contracts::json::StrictOptions strict;
  strict.ceiling = text.size();
  strict.keep_depth = 3;  // the event, its tags, a tag: nothing deeper is an event field
  if (auto value = contracts::json::parse_strict_with(text, strict)) {
    if (auto event = plain_event(*value)) return std::move(*event);
    if (auto event = read_event(*value, false)) return event;
  }
  TextReader reader;
  reader.text = text;
  // Read by the strict reader's rules for what surrounds the value: no byte-order
  // mark before it, nothing but white space after it (a NUL byte included).
  platform::json::sax_read(text, reader, true);
  if (reader.syntax_error) return std::unexpected(std::move(*reader.syntax_error));
  if (reader.duplicate) {
    // Members before the repeated one are read first, as a member-by-member
    // reader would have met their faults earlier.
    if (auto r = read_event(reader.root, true); !r) return std::unexpected(std::move(r.error()));
    return std::unexpected(record::duplicate_field(*reader.duplicate));
  }
  return read_event(reader.root, false);
}

std::string Event::to_compact() const {
  std::string out;
  out.reserve(96 + id.size() + pubkey.size() + content.size() + sig.size());
  out += "{\"id\":";
  platform::json::append_string(out, id);
  out += ",\"pubkey\":";
  platform::json::append_string(out, pubkey);
  out += ",\"created_at\":";
  append_uint(out, created_at);
  out += ",\"kind\":";
  append_uint(out, kind);
  out += ",\"tags\":";
  append_tags(out, tags);
  out += ",\"content\":";
  platform::json::append_string(out, content);
  out += ",\"sig\":";
  platform::json::append_string(out, sig);
  out.push_back('}');
  return out;
}

nlohmann::ordered_json Event::to_json() const {
  Json tag_list = Json::array();
  for (const auto& tag : tags) {
    Json items = Json::array();
    for (const auto& item : tag) items.push_back(item);
    tag_list.push_back(std::move(items));
  }
  Json out = Json::object();
  out["id"] = id;
  out["pubkey"] = pubkey;
  out["created_at"] = static_cast<Json::number_unsigned_t>(created_at);
  out["kind"] = static_cast<Json::number_unsigned_t>(kind);
  out["tags"] = std::move(tag_list);
  out["content"] = content;
  out["sig"] = sig;
  return out;
}

std::string Event::to_pretty() const { return platform::json::pretty(to_json()); }

std::expected<std::string, DomainError> Event::canonical_bytes() const {
  // The id must cover exactly these texts; a text that cannot be written as it is
  // (ill-formed UTF-8) would be hashed as something else, so it is refused.
  if (!platform::text::is_utf8(pubkey)) return std::unexpected(error::Serialization{"pubkey is not valid UTF-8"});
  if (!platform::text::is_utf8(content)) return std::unexpected(error::Serialization{"content is not valid UTF-8"});
  for (const auto& tag : tags) {
    for (const auto& item : tag) {
      if (!platform::text::is_utf8(item)) return std::unexpected(error::Serialization{"a tag is not valid UTF-8"});
    }
  }
  std::string out;
  out.reserve(128);
  out += "[0,";
  platform::json::append_string(out, pubkey);
  out.push_back(',');
  append_uint(out, created_at);
  out.push_back(',');
  append_uint(out, kind);
  out.push_back(',');
  append_tags(out, tags);
  out.push_back(',');
  platform::json::append_string(out, content);
  out.push_back(']');
  return out;
}

std::expected<IdBytes, DomainError> Event::computed_id_bytes() const {
  auto bytes = canonical_bytes();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return platform::sha256(*bytes);
}

std::expected<void, DomainError> Event::validate_id() const {
  auto computed = computed_id_bytes();
  if (!computed) return std::unexpected(std::move(computed.error()));
  std::string expected = hex::encode_lower_hex(*computed);
  if (expected != id) return std::unexpected(error::EventIdMismatch{std::move(expected), id});
  return {};
}

std::expected<void, DomainError> Event::validate_crypto() const {
  if (auto r = validate_id(); !r) return r;
  return verify_signature(pubkey, id, sig);
}

std::expected<void, DomainError> verify_signature(std::string_view pubkey, std::string_view id, std::string_view sig) {
  auto key_bytes = hex::decode_lower_hex<32>(pubkey, "pubkey");
  if (!key_bytes) return std::unexpected(std::move(key_bytes.error()));
  const secp256k1_context* ctx = detail::secp::context();
  secp256k1_xonly_pubkey key;
  if (secp256k1_xonly_pubkey_parse(ctx, &key, key_bytes->data()) != 1) {
    return std::unexpected(error::InvalidPublicKey{});
  }
  auto sig_bytes = hex::decode_lower_hex<64>(sig, "sig");
  if (!sig_bytes) return std::unexpected(std::move(sig_bytes.error()));
  auto id_bytes = hex::decode_lower_hex<32>(id, "id");
  if (!id_bytes) return std::unexpected(std::move(id_bytes.error()));
  if (secp256k1_schnorrsig_verify(ctx, sig_bytes->data(), id_bytes->data(), id_bytes->size(), &key) != 1) {
    return std::unexpected(error::InvalidSignature{});
  }
  return {};
}

std::expected<void, DomainError> Event::validate_nip01_structure() const {
  if (!hex::is_lower_hex(id, 32)) return std::unexpected(error::InvalidHex{"id", 32});
  if (!hex::is_lower_hex(pubkey, 32)) return std::unexpected(error::InvalidHex{"pubkey", 32});
  if (!hex::is_lower_hex(sig, 64)) return std::unexpected(error::InvalidHex{"sig", 64});
  for (const auto& tag : tags) {
    if (tag.empty()) return std::unexpected(error::EmptyTag{});
  }
  return {};
}

std::optional<std::uint64_t> Event::expiration() const {
  for (const auto& tag : tags) {
    if (tag.empty() || tag[0] != "expiration") continue;
    auto value = tag.value();
    if (!value) return std::nullopt;
    return platform::text::unsigned_decimal(*value);
  }
  return std::nullopt;
}

bool Event::is_protected() const {
  for (const auto& tag : tags) {
    if (tag.size() == 1 && tag[0] == "-") return true;
  }
  return false;
}

std::optional<std::string_view> Event::distinct_parameter() const {
  if (kind < 30000 || kind > 39999) return std::nullopt;
  for (const auto& tag : tags) {
    if (!tag.empty() && tag[0] == "d") return tag.value().value_or(std::string_view{});
  }
  return std::string_view{};
}

}  // namespace nostr::domain::event
