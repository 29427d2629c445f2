/*
 * Turns the bytes of a .npy array into numbers and a short text outline, and lists the entries of
 * a ZIP archive. For an array, the header is parsed first; its element description and shape then
 * decide how the data after it are cut into elements, decoded one by one to double and put in row
 * order. The outline function runs that chain and passes the numbers on to the matrix profiler.
 * The archive listing is a separate path that shares only the little-endian reader. Malformed
 * input comes back as an error text, and an array cut short still yields its leading whole rows
 * unless it is in Fortran order.
 */
#include "quorb_delegate/data_profile/npy.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/text.h"
#include "quorb_delegate/data_profile.h"
#include "quorb_delegate/data_profile/detail.h"
#include "quorb_delegate/say.h"

namespace quorb_delegate::data_profile::npy {

namespace {

struct DtypeInfo {
  Dtype type;
  // A set of alternatives, not one string: "lq" means that either 'l' or 'q' names the type.
  std::string_view one;  // codes of one character
  std::string_view two;  // the code of two characters
  std::string_view name;
  std::size_t size;
};

// Rows must stand in the order of the Dtype enumerators, because npy_info uses the enumerator's
// value as the index: Int64 is 6 and so picks the seventh row. A new type needs its row at the
// same position, or names, sizes and decoding go wrong together.
constexpr std::array<DtypeInfo, 12> dtype_table = {{
    {Dtype::Float16, "e", "f2", "float16", 2},
    {Dtype::Float32, "f", "f4", "float32", 4},
    {Dtype::Float64, "d", "f8", "float64", 8},
    {Dtype::Int8, "b", "i1", "int8", 1},
    {Dtype::Int16, "h", "i2", "int16", 2},
    {Dtype::Int32, "i", "i4", "int32", 4},
    {Dtype::Int64, "lq", "i8", "int64", 8},
    {Dtype::UInt8, "B", "u1", "uint8", 1},
    {Dtype::UInt16, "H", "u2", "uint16", 2},
    {Dtype::UInt32, "I", "u4", "uint32", 4},
    {Dtype::UInt64, "LQ", "u8", "uint64", 8},
    {Dtype::Bool, "?", "b1", "bool", 1},
}};

const DtypeInfo& npy_info(Dtype type) { return dtype_table[static_cast<std::size_t>(type)]; }

// The three header expressions, with the Unicode white space that RE2's "\s" lacks.
std::string npy_pattern(std::string_view key, std::string_view rest) {
  const std::string_view ws = detail::white_space_class;
  return fmt::format("['\"]{}['\"]{}*:{}*{}", key, ws, ws, rest);
}

const RE2& npy_descr_pattern() {
  // Compiled on the first call and then shared; C++ makes this initialisation safe between
  // threads, and matching leaves the pattern unchanged.
  static const RE2 pattern(npy_pattern("descr", "['\"]([^'\"]+)['\"]"));
  return pattern;
}
const RE2& npy_order_pattern() {
  // There is no capture group: the match itself is the answer, so "False" and an absent key both
  // read as not Fortran order.
  static const RE2 pattern(npy_pattern("fortran_order", "True"));
  return pattern;
}
const RE2& npy_shape_pattern() {
  // The group takes everything up to the first closing parenthesis: "(3, 4)" gives "3, 4" and "()"
  // gives an empty text.
  static const RE2 pattern(npy_pattern("shape", "\\(([^)]*)\\)"));
  return pattern;
}

// The caller must have checked that at + width lies within the bytes, and width may be at most 8.
// The cast to unsigned char keeps bytes from 0x80 up from being sign-extended over the higher
// ones. Bytes 0x02 0x01 give 0x0102, which is 258.
std::uint64_t npy_le(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return v;
}

// One dimension of the shape, as an unsigned integer parser reads it, with its
// reasons: digits are taken from the left, so an overflow found before a stray
// character is the overflow.
std::expected<std::uint64_t, std::string> npy_dimension(std::string_view piece) {
  if (piece.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = piece;
  // A single plus sign is accepted, so "+5" is 5. A lone "+" or "-3" leaves a run of no digits and
  // is rejected below as an invalid digit.
  if (digits.front() == '+') digits.remove_prefix(1);
  std::size_t run = 0;
  while (run < digits.size() && digits[run] >= '0' && digits[run] <= '9') ++run;
  if (run > 0 && !platform::text::ascii_digits(digits.substr(0, run))) {
    return std::unexpected("number too large to fit in target type");
  }
  if (run == 0 || run != digits.size()) return std::unexpected("invalid digit found in string");
  return *platform::text::ascii_digits(digits);
}

// The product of the dimensions, or none when it overflows 64 bits; a zero
// dimension makes it zero whatever the others are.
std::optional<std::uint64_t> npy_product(const std::vector<std::uint64_t>& dims, std::size_t from) {
  // Zeros are looked for first, for two reasons: the overflow test below divides by each
  // dimension, and a zero after two huge dimensions must still give 0 rather than an overflow.
  // When `from` is at or past the end, the product is the empty one, 1.
  for (std::size_t i = from; i < dims.size(); ++i) {
    if (dims[i] == 0) return 0;
  }
  std::uint64_t product = 1;
  for (std::size_t i = from; i < dims.size(); ++i) {
    // Tested before multiplying, since an unsigned product would wrap silently.
    if (product > std::numeric_limits<std::uint64_t>::max() / dims[i]) return std::nullopt;
    product *= dims[i];
  }
  return product;
}

// Widens an IEEE half, which has 1 sign bit, 5 exponent bits and 10 fraction bits. A normal number
// gets its implicit leading bit back as 0x400: 0x3E00 has exponent 15 and fraction 512, so it is
// 1536 * 2^-10 = 1.5. Exponent 0 has no such bit and scales by the fixed 2^-24.
double npy_half(std::uint16_t bits) {
  const bool negative = (bits & 0x8000) != 0;
  const int exponent = (bits >> 10) & 0x1F;
  const int fraction = bits & 0x3FF;
  double value;
  if (exponent == 0) {
    value = std::ldexp(static_cast<double>(fraction), -24);
  } else if (exponent == 31) {
    value = fraction == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
  } else {
    value = std::ldexp(static_cast<double>(fraction | 0x400), exponent - 25);
  }
  return negative ? -value : value;
}

}  // namespace

std::string_view name(Dtype type) { return npy_info(type).name; }
std::size_t size(Dtype type) { return npy_info(type).size; }

std::string Header::shape_text() const {
  // A single dimension keeps its trailing comma, as Python writes a tuple of one.
  if (shape.size() == 1) return fmt::format("({},)", shape[0]);
  return fmt::format("({})", fmt::join(shape, ", "));
}

std::expected<Header, std::string> header(std::string_view bytes) {
  if (bytes.size() < 10 || !bytes.starts_with("\x93NUMPY")) {
    return std::unexpected("not an .npy file: no NumPy magic string");
  }
  // Only the major version decides the layout: the length field has two bytes in version 1 and
  // four in versions 2 and 3, which moves the start of the text from 10 to 12.
  const unsigned major = static_cast<unsigned char>(bytes[6]);
  std::uint64_t length = 0;
  std::uint64_t start = 0;
  if (major == 1) {
    length = npy_le(bytes, 8, 2);
    start = 10;
  } else if ((major == 2 || major == 3) && bytes.size() >= 12) {
    length = npy_le(bytes, 8, 4);
    start = 12;
  } else {
    return std::unexpected(fmt::format("an .npy version this reader doesn't know: {}", major));
  }
  // Both terms are 64-bit and the length came from at most four bytes, so the sum cannot wrap.
  if (start + length > bytes.size()) return std::unexpected("the .npy header is cut short");
  const std::string text = platform::text::utf8_lossy(bytes.substr(start, length));
  Header out;
  out.data_offset = start + length;
  std::string descr;
  // The pattern wants a quote right after the colon, so a list of fields doesn't match. The
  // fallback text is no code that dtype() knows, so values() later refuses it while the header
  // still reads.
  out.descr = RE2::PartialMatch(text, npy_descr_pattern(), &descr) ? descr : "a structured dtype";
  out.fortran_order = RE2::PartialMatch(text, npy_order_pattern());
  std::string group;
  if (!RE2::PartialMatch(text, npy_shape_pattern(), &group)) return std::unexpected("the .npy header has no shape");
  std::string_view rest = group;
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string_view piece = platform::text::trim_white_space(rest.substr(0, comma));
    // Empty pieces are skipped, which lets "5," give one dimension and "" give none, the shape of
    // a scalar. A trailing 'L', the suffix of a Python 2 long, is dropped: "5L" reads as 5.
    if (!piece.empty()) {
      while (piece.ends_with('L')) piece.remove_suffix(1);
      auto dimension = npy_dimension(piece);
      if (!dimension) return std::unexpected(fmt::format("the .npy shape doesn't read: {}", dimension.error()));
      out.shape.push_back(*dimension);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<Element> dtype(std::string_view description) {
  Element out{Dtype::Float64, false};
  // Only '>' means big-endian; the other marks, or no mark, read as little-endian. For ">i4" the
  // mark is removed and "i4" is looked up.
  if (!description.empty() && std::string_view("<=>|").find(description.front()) != std::string_view::npos) {
    out.big_endian = description.front() == '>';
    description.remove_prefix(1);
  }
  if (description.empty()) return std::nullopt;
  for (const DtypeInfo& info : dtype_table) {
    // The length test matters: without it any text starting with 'f', such as "f8", would match
    // the float32 row first.
    const bool one = description.size() == 1 && info.one.find(description.front()) != std::string_view::npos;
    if (one || description == info.two) {
      out.type = info.type;
      return out;
    }
  }
  return std::nullopt;
}

double element(std::string_view bytes, Element type) {
  const std::size_t width = size(type.type);
  std::array<unsigned char, 8> raw{};
  std::memcpy(raw.data(), bytes.data(), width);
  // Only the first `width` bytes are reversed, so the value stays at the low end and the padding
  // zeros stay above it. From here on the bytes are little-endian, and the shifts below give the
  // same bits on any host.
  if (type.big_endian) std::reverse(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(width));
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < width; ++i) bits |= std::uint64_t{raw[i]} << (8 * i);
  switch (type.type) {
    case Dtype::Float16: return npy_half(static_cast<std::uint16_t>(bits));
    case Dtype::Float32: return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
    case Dtype::Float64: return std::bit_cast<double>(bits);
    // Narrowing to the signed type of the same width restores the sign: the byte 0xFF becomes -1.
    // A 64-bit integer beyond 2^53 may be rounded in a double.
    case Dtype::Int8: return static_cast<double>(static_cast<std::int8_t>(bits));
    case Dtype::Int16: return static_cast<double>(static_cast<std::int16_t>(bits));
    case Dtype::Int32: return static_cast<double>(static_cast<std::int32_t>(bits));
    case Dtype::Int64: return static_cast<double>(static_cast<std::int64_t>(bits));
    case Dtype::UInt8:
    case Dtype::UInt16:
    case Dtype::UInt32:
    case Dtype::UInt64: return static_cast<double>(bits);
    case Dtype::Bool: return bits != 0 ? 1.0 : 0.0;
  }
  return 0;
}

std::expected<Values, std::string> values(std::string_view bytes, const Header& header) {
  const std::optional<Element> type = dtype(header.descr);
  if (!type) return std::unexpected(fmt::format("the dtype {} isn't numeric", header.descr));
  const std::size_t width = size(type->type);
  const std::string_view data = header.data_offset < bytes.size() ? bytes.substr(header.data_offset)
                                                                  : std::string_view();
  // Counts whole elements; a partial one at the end is dropped.
  const std::uint64_t available = data.size() / width;
  const std::uint64_t rows = header.shape.empty() ? 1 : header.shape[0];
  const std::optional<std::uint64_t> row_length = npy_product(header.shape, 1);
  const std::optional<std::uint64_t> total = npy_product(header.shape, 0);
  if (!row_length || !total) return std::unexpected("the .npy shape overflows 64 bits");
  // Fortran order stores the first axis fastest, so the numbers of one row are spread over the
  // whole data and a prefix may hold no complete row.
  if (header.fortran_order && available < *total) {
    return std::unexpected("a Fortran-order array larger than the read bound");
  }
  Values out;
  out.row_length = *row_length;
  // With 13 numbers available and a row length of 4, 3 rows are kept and the last number is left
  // out. A row length of 0 keeps the header's row count, as there is nothing to divide by or
  // decode.
  out.rows = *row_length == 0 ? rows : std::min(rows, available / *row_length);
  const std::uint64_t count = out.rows * *row_length;  // at most `available`
  std::vector<double> decoded(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < decoded.size(); ++i) decoded[i] = element(data.substr(i * width, width), *type);
  if (header.fortran_order && header.shape.size() > 1 && out.rows > 0) {
    out.numbers.resize(decoded.size());
    const std::size_t length = static_cast<std::size_t>(*row_length);
    const std::size_t n_rows = static_cast<std::size_t>(out.rows);
    // Stored column by column, number i belongs to row i % n_rows at place i / n_rows. For shape
    // (2, 3), i = 3 is row 1, place 1, and goes to slot 1 * 3 + 1 = 4. This needs n_rows to be the
    // full first dimension, which the check on `total` above ensures.
    for (std::size_t i = 0; i < decoded.size(); ++i) out.numbers[(i % n_rows) * length + i / n_rows] = decoded[i];
  } else {
    out.numbers = std::move(decoded);
  }
  return out;
}

namespace {

// Little-endian fields of a ZIP record, 0 where they would lie beyond the bytes.
std::uint64_t zip_field(std::string_view bytes, std::uint64_t at, std::size_t width) {
  // The position is compared first so that the subtraction cannot wrap.
  if (at > bytes.size() || bytes.size() - at < width) return 0;
  return npy_le(bytes, static_cast<std::size_t>(at), width);
}

}  // namespace

std::expected<std::vector<Member>, std::string> members(std::string_view bytes) {
  constexpr std::string_view end_signature = "PK\x05\x06";
  constexpr std::string_view entry_signature = "PK\x01\x02";
  std::optional<std::size_t> end;
  // Searches backwards because the end record comes last but may be followed by a comment of
  // varying length. The first position tried is size - 4; fewer than four bytes try none.
  for (std::size_t at = bytes.size() >= 4 ? bytes.size() - 4 + 1 : 0; at-- > 0;) {
    if (bytes.substr(at, 4) == end_signature) {
      end = at;
      break;
    }
  }
  if (!end) return std::unexpected("not a ZIP archive: no end of central directory");
  // npy_le doesn't check bounds, so this must come before the two reads below; the later one ends
  // at byte 20 of the record.
  if (*end + 20 > bytes.size()) return std::unexpected("a cut-short ZIP directory");
  const std::uint64_t entries = npy_le(bytes, *end + 10, 2);
  std::uint64_t at = npy_le(bytes, *end + 16, 4);
  std::vector<Member> out;
  for (std::uint64_t i = 0; i < entries; ++i) {
    if (at > bytes.size() || bytes.size() - at < 4 ||
        bytes.substr(static_cast<std::size_t>(at), 4) != entry_signature) {
      return std::unexpected("a ZIP directory entry doesn't read");
    }
    const std::uint64_t method = zip_field(bytes, at + 10, 2);
    const std::uint64_t compressed = zip_field(bytes, at + 20, 4);
    Member member;
    member.size = zip_field(bytes, at + 24, 4);
    const std::uint64_t name_length = zip_field(bytes, at + 28, 2);
    const std::uint64_t extra_length = zip_field(bytes, at + 30, 2);
    const std::uint64_t comment_length = zip_field(bytes, at + 32, 2);
    const std::uint64_t local = zip_field(bytes, at + 42, 4);
    if (at + 46 + name_length <= bytes.size()) {
      member.name = platform::text::utf8_lossy(bytes.substr(static_cast<std::size_t>(at + 46), name_length));
    }
    // Method 0 is stored data. A size of 0xFFFFFFFF is the ZIP64 sign that the real size is
    // elsewhere, so such a member is listed but not readable.
    if (method == 0 && compressed != 0xFFFF'FFFF && local + 30 <= bytes.size()) {
      // The name and extra lengths are taken from the local header, as its extra field can differ
      // in length from the directory's. With a 7-byte name and no extra field, the data begin 37
      // bytes after the local header.
      const std::uint64_t start = local + 30 + zip_field(bytes, local + 26, 2) + zip_field(bytes, local + 28, 2);
      if (start + compressed <= bytes.size()) {
        member.readable = true;
        member.start = start;
        member.end = start + compressed;
      }
    }
    out.push_back(std::move(member));
    // Steps over the fixed 46 bytes and the three variable fields; if that leads past the end, the
    // signature check of the next round reports it.
    at += 46 + name_length + extra_length + comment_length;
  }
  return out;
}

}  // namespace quorb_delegate::data_profile::npy

namespace quorb_delegate::data_profile {

Outline profile_npy(std::string_view bytes, std::uint64_t head_rows, std::uint64_t columns) {
  Outline out;
  auto parsed = npy::header(bytes);
  if (!parsed) {
    out.summary = "not read: " + parsed.error();
    return out;
  }
  const npy::Header& head = *parsed;
  const std::optional<npy::Element> type = npy::dtype(head.descr);
  out.summary = fmt::format("dtype {}, shape {}{}", type ? npy::name(type->type) : std::string_view(head.descr),
                            head.shape_text(), head.fortran_order ? ", Fortran order" : "");
  auto decoded = npy::values(bytes, head);
  // The summary is already set, so an array whose values can't be decoded still shows its type and
  // shape.
  if (!decoded) {
    out.lines.push_back(fmt::format("Values not read: {}.", decoded.error()));
    return out;
  }
  // Must follow the same rule as values(), where a scalar is one row, or the comparison below
  // would report a wrong row count.
  const std::uint64_t rows = head.shape.empty() ? 1 : head.shape[0];
  const std::uint64_t row_length = decoded->row_length;
  Findings found = matrix(decoded->numbers, decoded->rows, row_length, head_rows, columns);
  if (decoded->rows < rows) {
    out.lines.push_back(
        fmt::format("Read the first {} of {} rows (the read bound).", say::count(decoded->rows), say::count(rows)));
  }
  if (head.shape.size() > 2) {
    out.lines.push_back(
        fmt::format("Each row is the {} values after the first axis, flattened.", say::count(row_length)));
  }
  for (std::string& line : found.lines) out.lines.push_back(std::move(line));
  out.notables = std::move(found.notables);
  return out;
}

}  // namespace quorb_delegate::data_profile
