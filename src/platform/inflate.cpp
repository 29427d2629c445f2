// DEFLATE and gzip, decoded as RFC 1951 and RFC 1952 describe them: stored,
// fixed and dynamic blocks, canonical Huffman codes decoded a bit at a time.
#include "platform/inflate.h"

#include <array>
#include <cstdint>

namespace platform::inflate {
namespace {

constexpr int max_bits = 15;       // the longest code
constexpr int max_literals = 288;  // literal and length codes
constexpr int max_distances = 30;

// Indexed by the symbol minus 257; the extra bits are added to the base. Symbol 266 is index 9:
// base 13 and one extra bit, so a length of 13 or 14.
constexpr std::array<std::uint16_t, 29> length_base = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> length_extra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Works like the length tables, indexed by the distance symbol itself: symbol 10 has base 33 and
// four extra bits, so it covers 33 to 48, and symbol 11 goes on from 49.
constexpr std::array<std::uint16_t, 30> distance_base = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                                         33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                                         1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> distance_extra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block gives the lengths of its code-length code.
constexpr std::array<std::uint8_t, 19> length_order = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                       11, 4,  12, 3, 13, 2, 14, 1, 15};

// A canonical Huffman code: how many codes each length has, and the symbols
// in the order of their codes.
struct Huffman {
  // Indexed by code length. Entry 0 counts the symbols that have no code, and decode does not look
  // at it.
  std::array<std::uint16_t, max_bits + 1> count{};
  std::array<std::uint16_t, max_literals> symbol{};
};

// Builds the code of `lengths`; false where the lengths over-subscribe it. An
// incomplete code is allowed (a stream with one distance code has one).
bool build(Huffman& code, const std::uint8_t* lengths, int n) {
  code.count.fill(0);
  for (int k = 0; k < n; ++k) ++code.count[lengths[k]];
  if (code.count[0] == n) return true;  // no codes: a block that uses none may still be read
  // `left` is the number of codes still free at this length; each further bit doubles it. Lengths
  // 1, 2, 2 leave 1 and then 0, a complete code, while 1, 1, 1 gives 2 - 3 = -1 and is refused.
  int left = 1;
  for (int len = 1; len <= max_bits; ++len) {
    left <<= 1;
    left -= code.count[len];
    if (left < 0) return false;
  }
  std::array<std::uint16_t, max_bits + 1> offsets{};
  // Each length's symbols start where those of the shorter lengths end, and the loop below fills
  // them in symbol order. Lengths {2, 1, 2} give offsets 0 and 1 for lengths 1 and 2, and the
  // symbols come out as {1, 0, 2}.
  for (int len = 1; len < max_bits; ++len) offsets[len + 1] = offsets[len] + code.count[len];
  for (int k = 0; k < n; ++k) {
    if (lengths[k] != 0) code.symbol[offsets[lengths[k]]++] = static_cast<std::uint16_t>(k);
  }
  return true;
}

// Reads one DEFLATE stream. `in_` is a view, so the input must outlive the object. `out_` is both
// the result and the history that matches copy from, so it must not be emptied or moved away
// before stream() is done.
class Inflater {
 public:
  Inflater(std::string_view in, std::size_t limit) : in_(in), limit_(limit) {}

  // Inflates one stream from the current place; the place is then past it.
  std::expected<void, Fault> stream() {
    bool last = false;
    while (!last) {
      auto final_bit = bits(1);
      // A failed first read is passed along in `type`, so one test covers both reads.
      auto type = final_bit ? bits(2) : final_bit;
      if (!type) return std::unexpected(type.error());
      last = *final_bit == 1;
      std::expected<void, Fault> block;
      switch (*type) {
        case 0: block = stored(); break;
        case 1: block = fixed(); break;
        case 2: block = dynamic(); break;
        default: return std::unexpected(Fault::invalid);
      }
      // What earlier blocks, and this one before its fault, appended stays in out_; gzip_unpacked
      // hands it on.
      if (!block) return block;
    }
    return {};
  }

  // Where the stream ended, to the byte after its last bit.
  std::size_t consumed() const { return at_; }
  std::string& out() { return out_; }

 private:
  // Takes bits from the low end of each byte. Bytes are fetched just when needed, so fewer than 8
  // bits are left over after a successful call, and stored() and consumed() depend on that. With
  // nothing buffered, need 3 and a byte of 0xb5 return 5 and keep 22 as the remaining five bits. A
  // need of 0 returns 0 without touching the input. After a failed read buffer_ may no longer
  // match at_ and count_, so a fault has to end the stream.
  std::expected<int, Fault> bits(int need) {
    std::uint32_t value = buffer_;
    while (count_ < need) {
      if (at_ >= in_.size()) return std::unexpected(Fault::truncated);
      value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in_[at_++])) << count_;
      count_ += 8;
    }
    buffer_ = value >> need;
    count_ -= need;
    return static_cast<int>(value & ((1U << need) - 1));
  }

  std::expected<void, Fault> stored() {
    // A stored block starts on a byte boundary. The leftover bits belong to the byte before at_,
    // so dropping them is enough to get there.
    buffer_ = 0;
    count_ = 0;
    if (at_ + 4 > in_.size()) return std::unexpected(Fault::truncated);
    const auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(in_[k])); };
    const unsigned length = byte(at_) | (byte(at_ + 1) << 8);
    const unsigned complement = byte(at_ + 2) | (byte(at_ + 3) << 8);
    // The length is followed by its complement, low byte first in both: a length of 5 reads 05 00
    // fa ff.
    if (length != (~complement & 0xffffU)) return std::unexpected(Fault::invalid);
    at_ += 4;
    // Both tests come before the append, so the block is added whole or not at all.
    if (at_ + length > in_.size()) return std::unexpected(Fault::truncated);
    if (out_.size() + length > limit_) return std::unexpected(Fault::too_large);
    out_.append(in_.substr(at_, length));
    at_ += length;
    return {};
  }

  // Huffman codes arrive high bit first, so each new bit goes in at the low end of `value`. At
  // each length the codes run from `first` to first + count - 1. With lengths {2, 1, 2}, the bits
  // 1, 1 miss at length 1, which moves index to 1 and first to 2; at length 2 value is 3, and
  // symbol[1 + (3 - 2)] is 2.
  std::expected<int, Fault> decode(const Huffman& code) {
    int value = 0;  // the bits read so far
    int first = 0;  // the first code of the length
    int index = 0;  // where the length's symbols begin
    for (int len = 1; len <= max_bits; ++len) {
      auto bit = bits(1);
      if (!bit) return std::unexpected(bit.error());
      value |= *bit;
      const int count = code.count[len];
      if (value - count < first) return code.symbol[index + (value - first)];
      index += count;
      first += count;
      first <<= 1;
      value <<= 1;
    }
    // Reached when an incomplete or empty code has no entry for the bits read.
    return std::unexpected(Fault::invalid);
  }

  std::expected<void, Fault> codes(const Huffman& literals, const Huffman& distances) {
    for (;;) {
      auto symbol = decode(literals);
      if (!symbol) return std::unexpected(symbol.error());
      if (*symbol < 256) {
        if (out_.size() >= limit_) return std::unexpected(Fault::too_large);
        out_ += static_cast<char>(*symbol);
        continue;
      }
      if (*symbol == 256) return {};
      const int length_code = *symbol - 257;
      // The fixed code also assigns 286 and 287, which have no entry in the length tables.
      if (length_code >= static_cast<int>(length_base.size())) return std::unexpected(Fault::invalid);
      // The order of reads is set by the format: length symbol, its extra bits, distance symbol,
      // its extra bits.
      auto length_more = bits(length_extra[length_code]);
      if (!length_more) return std::unexpected(length_more.error());
      const std::size_t length = length_base[length_code] + static_cast<std::size_t>(*length_more);
      auto distance_code = decode(distances);
      if (!distance_code) return std::unexpected(distance_code.error());
      if (*distance_code >= max_distances) return std::unexpected(Fault::invalid);
      auto distance_more = bits(distance_extra[*distance_code]);
      if (!distance_more) return std::unexpected(distance_more.error());
      const std::size_t distance = distance_base[*distance_code] + static_cast<std::size_t>(*distance_more);
      // Without this test the subtraction for `from` would wrap around when a match points before
      // the start of the output.
      if (distance > out_.size()) return std::unexpected(Fault::invalid);
      if (out_.size() + length > limit_) return std::unexpected(Fault::too_large);
      const std::size_t from = out_.size() - distance;
      // Copied a byte at a time because a match may overlap its own output: after "ab", distance 2
      // and length 5 append "ababa". The index also stays valid when out_ reallocates.
      for (std::size_t k = 0; k < length; ++k) out_ += out_[from + k];
    }
  }

  std::expected<void, Fault> fixed() {
    // The fixed codes do not depend on the input, so they are built at the first fixed block and
    // kept for later ones.
    if (!fixed_built_) {
      std::array<std::uint8_t, max_literals> lengths{};
      for (int k = 0; k < 144; ++k) lengths[k] = 8;
      for (int k = 144; k < 256; ++k) lengths[k] = 9;
      for (int k = 256; k < 280; ++k) lengths[k] = 7;
      for (int k = 280; k < max_literals; ++k) lengths[k] = 8;
      // The result can be ignored: 24 codes of 7 bits, 152 of 8 and 112 of 9 fill the code
      // exactly, and 30 distance codes of 5 bits leave two of the 32 unused, which decode reports
      // as invalid.
      build(fixed_literals_, lengths.data(), max_literals);
      lengths.fill(5);
      build(fixed_distances_, lengths.data(), max_distances);
      fixed_built_ = true;
    }
    return codes(fixed_literals_, fixed_distances_);
  }

  std::expected<void, Fault> dynamic() {
    auto literal_count = bits(5);
    auto distance_count = literal_count ? bits(5) : literal_count;
    auto length_count = distance_count ? bits(4) : distance_count;
    if (!length_count) return std::unexpected(length_count.error());
    const int nlen = *literal_count + 257;
    const int ndist = *distance_count + 1;
    const int ncode = *length_count + 4;
    // Keeps nlen + ndist within the array below. Five bits can ask for up to 32 distance codes.
    if (nlen > max_literals || ndist > max_distances) return std::unexpected(Fault::invalid);
    std::array<std::uint8_t, max_literals + max_distances> lengths{};
    for (int k = 0; k < ncode; ++k) {
      auto length = bits(3);
      if (!length) return std::unexpected(length.error());
      // Lengths the block leaves out stay 0, which means the symbol has no code.
      lengths[length_order[k]] = static_cast<std::uint8_t>(*length);
    }
    Huffman length_code;
    if (!build(length_code, lengths.data(), 19)) return std::unexpected(Fault::invalid);
    lengths.fill(0);
    // The literal and distance lengths form one run, so a repeat may start in the first set and
    // end in the second. Symbol 16 repeats the previous length 3 to 6 times, 17 writes 3 to 10
    // zeros and 18 writes 11 to 138.
    for (int k = 0; k < nlen + ndist;) {
      auto symbol = decode(length_code);
      if (!symbol) return std::unexpected(symbol.error());
      if (*symbol < 16) {
        lengths[k++] = static_cast<std::uint8_t>(*symbol);
        continue;
      }
      std::uint8_t value = 0;
      std::expected<int, Fault> repeat = 0;
      if (*symbol == 16) {
        if (k == 0) return std::unexpected(Fault::invalid);
        value = lengths[k - 1];
        repeat = bits(2);
        if (repeat) *repeat += 3;
      } else if (*symbol == 17) {
        repeat = bits(3);
        if (repeat) *repeat += 3;
      } else {
        repeat = bits(7);
        if (repeat) *repeat += 11;
      }
      if (!repeat) return std::unexpected(repeat.error());
      // Checked before writing, since a repeat could otherwise run past the end of the array.
      if (k + *repeat > nlen + ndist) return std::unexpected(Fault::invalid);
      for (int n = 0; n < *repeat; ++n) lengths[k++] = value;
    }
    if (lengths[256] == 0) return std::unexpected(Fault::invalid);  // no end of the block
    Huffman literals;
    Huffman distances;
    // A distance set of zeros alone passes build, so a block of pure literals is accepted; a match
    // in it then fails in decode.
    if (!build(literals, lengths.data(), nlen) || !build(distances, lengths.data() + nlen, ndist)) {
      return std::unexpected(Fault::invalid);
    }
    return codes(literals, distances);
  }

  std::string_view in_;
  std::size_t limit_;
  std::size_t at_ = 0;
  // The low count_ bits are input already taken from in_ but not yet used; at_ is the next byte to
  // fetch.
  std::uint32_t buffer_ = 0;
  int count_ = 0;
  std::string out_;
  bool fixed_built_ = false;
  Huffman fixed_literals_;
  Huffman fixed_distances_;
};

// Past a gzip member's header; none where the bytes are no gzip member. The
// name of the file it was made of, where the header keeps one, goes to
// `name_kept` once read, though the header end early after it.
std::expected<std::size_t, Fault> past_gzip_header(std::string_view file,
                                                   std::optional<std::string_view>* name_kept = nullptr) {
  constexpr unsigned extra = 4, name = 8, comment = 16, header_crc = 2;
  // The fixed part of the header is ten bytes. Shorter input counts as truncated even if it
  // doesn't start with the gzip magic.
  if (file.size() < 10) return std::unexpected(Fault::truncated);
  if (!gzip_magic(file) || file[2] != 8) return std::unexpected(Fault::invalid);
  const auto flags = static_cast<unsigned char>(file[3]);
  std::size_t at = 10;
  if ((flags & extra) != 0) {
    if (at + 2 > file.size()) return std::unexpected(Fault::truncated);
    // This may put `at` past the end. The find below then gives npos, and the last size test
    // catches the case with no text fields.
    at += 2 + (static_cast<unsigned char>(file[at]) |
               (static_cast<std::size_t>(static_cast<unsigned char>(file[at + 1])) << 8));
  }
  // The name precedes the comment in the header, so it is already stored if the comment turns out
  // to be cut off. Each text ends with a zero byte.
  for (unsigned text : {name, comment}) {
    if ((flags & text) == 0) continue;
    const std::size_t end = file.find('\0', at);
    if (end == std::string_view::npos) return std::unexpected(Fault::truncated);
    if (text == name && name_kept != nullptr) *name_kept = file.substr(at, end - at);
    at = end + 1;
  }
  if ((flags & header_crc) != 0) at += 2;
  if (at > file.size()) return std::unexpected(Fault::truncated);
  return at;
}

}  // namespace

// Bytes after the end of the stream are ignored, and on a fault the partial output is dropped.
std::expected<std::string, Fault> raw(std::string_view deflated, std::size_t limit) {
  Inflater inflater(deflated, limit);
  if (auto done = inflater.stream(); !done) return std::unexpected(done.error());
  return std::move(inflater.out());
}

bool gzip_magic(std::string_view bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
         static_cast<unsigned char>(bytes[1]) == 0x8b;
}

std::optional<std::string> gzip_name(std::string_view file) {
  std::optional<std::string_view> name;
  (void)past_gzip_header(file, &name);
  // The name decides, not the header's result, so a header cut off after its name still yields it.
  // An empty name is returned as an empty string, not as nullopt.
  if (!name) return std::nullopt;
  return std::string(*name);
}

Unpacked gzip_unpacked(std::string_view file, std::size_t limit) {
  Unpacked unpacked;
  // The body runs at least once, so empty input is reported as truncated. Later rounds need the
  // gzip magic, so other bytes after a complete member end the loop without a fault.
  do {
    auto header = past_gzip_header(file);
    if (!header) {
      unpacked.fault = header.error();
      return unpacked;
    }
    // Each member gets what is left of the limit. No inflater exceeds its share, so the
    // subtraction can't wrap. A new inflater also keeps matches from reaching into an earlier
    // member's output.
    Inflater inflater(file.substr(*header), limit - unpacked.bytes.size());
    const auto done = inflater.stream();
    // Appended before the fault is looked at, so the bytes inflated up to the fault are kept.
    unpacked.bytes += inflater.out();
    if (!done) {
      unpacked.fault = done.error();
      return unpacked;
    }
    // The member's checksum and size follow it.
    const std::size_t end = *header + inflater.consumed() + 8;
    if (end > file.size()) {
      unpacked.fault = Fault::truncated;
      return unpacked;
    }
    file.remove_prefix(end);
  } while (gzip_magic(file));
  return unpacked;
}

std::expected<std::string, Fault> gzip(std::string_view file, std::size_t limit) {
  Unpacked unpacked = gzip_unpacked(file, limit);
  // Unlike gzip_unpacked, a fault in a later member discards the output of the earlier ones too.
  if (unpacked.fault) return std::unexpected(*unpacked.fault);
  return std::move(unpacked.bytes);
}

}  // namespace platform::inflate
