// NumPy arrays and archives: headers, element types, values and the ZIP member
// directory, from bytes built here and from files NumPy itself wrote
// (tests/quorb_delegate/npy/make_fixtures.py, each checked against numpy.load).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "platform/files.h"
#include "quorb_delegate/data_profile.h"
#include "quorb_delegate/data_profile/npy.h"
#include "support/paths.h"

namespace {

namespace dp = quorb_delegate::data_profile;
namespace npy = quorb_delegate::data_profile::npy;

// Writes the low `width` bytes of v, lowest first: 0x0102 with width 2 gives 02 01, and higher
// bytes are dropped. The width must not pass 8, since a shift by 64 bits or more is undefined.
void npy_test_put(std::string& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A .npy file as NumPy writes one: the header padded with blanks and a line feed.
std::string npy_test_file(std::string_view dict, std::string_view data, int version = 1) {
  std::string header(dict);
  // Six bytes of magic string, two of version, then the header length in two bytes for version 1
  // or four for the later ones: 10 or 12.
  const std::size_t prefix = version == 1 ? 10 : 12;
  // Pads until prefix, header and the line feed together fill a multiple of 64. With version 1 and
  // 50 characters, 10 + 50 + 1 = 61, so 3 blanks follow. The outer remainder keeps an aligned
  // header from getting 64 more.
  header.append((64 - (prefix + header.size() + 1) % 64) % 64, ' ');
  header += '\n';
  std::string out("\x93NUMPY", 6);
  out.push_back(static_cast<char>(version));
  out.push_back('\0');
  // The length covers the blanks and the line feed, so it can be written only after both are in
  // place. A reader finds the data at prefix + length.
  npy_test_put(out, header.size(), version == 1 ? 2 : 4);
  return out + header + std::string(data);
}

// The bits are copied rather than converted, so a NaN survives, and the bytes go out lowest first
// on any host, as '<f8' says.
std::string npy_test_doubles(const std::vector<double>& values) {
  std::string out;
  for (const double v : values) npy_test_put(out, std::bit_cast<std::uint64_t>(v), 8);
  return out;
}

// A missing fixture is recorded as a failure and the caller goes on with an empty string. ASSERT
// can't be used here, because it returns from the function without a value.
std::string npy_test_fixture(std::string_view name) {
  const auto path = std::filesystem::path(test_support::source_dir) / "tests/quorb_delegate/npy" / name;
  auto bytes = platform::files::read_file(path);
  EXPECT_TRUE(bytes) << path;
  return bytes ? *bytes : std::string();
}

// Each line gets a line feed, the last one too, so the expected texts end with one.
std::string npy_test_joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

struct ZipTestEntry {
  std::string name;
  std::string data;
  std::uint16_t method = 0;
  // Only the directory uses this number; the local header keeps the data's size. That lets a test
  // make the two disagree and see which one members() goes by.
  std::uint32_t directory_size = 0;  // the compressed size the directory names; 0: the data's
};

// Lays out an archive in the order of the format: each local header with its data, then the
// directory, then the end record and its comment. The checksums are left at zero.
std::string npy_test_zip(const std::vector<ZipTestEntry>& entries, std::string_view comment = {}) {
  std::string out;
  std::vector<std::uint64_t> offsets;
  for (const ZipTestEntry& e : entries) {
    // Taken before the signature is written, since the directory entry has to point at the start
    // of the local header.
    offsets.push_back(out.size());
    out += "PK\x03\x04";
    npy_test_put(out, 20, 2);
    npy_test_put(out, 0, 2);
    npy_test_put(out, e.method, 2);
    npy_test_put(out, 0, 8);  // time, date, crc
    npy_test_put(out, e.data.size(), 4);
    npy_test_put(out, e.data.size(), 4);
    npy_test_put(out, e.name.size(), 2);
    npy_test_put(out, 0, 2);
    out += e.name + e.data;
  }
  const std::uint64_t directory = out.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipTestEntry& e = entries[i];
    out += "PK\x01\x02";
    npy_test_put(out, 20, 2);
    npy_test_put(out, 20, 2);
    npy_test_put(out, 0, 2);
    npy_test_put(out, e.method, 2);
    npy_test_put(out, 0, 8);
    npy_test_put(out, e.directory_size != 0 ? e.directory_size : e.data.size(), 4);
    npy_test_put(out, e.data.size(), 4);
    npy_test_put(out, e.name.size(), 2);
    npy_test_put(out, 0, 2);
    npy_test_put(out, 0, 2);
    npy_test_put(out, 0, 8);  // disk, attributes
    npy_test_put(out, offsets[i], 4);
    out += e.name;
  }
  // Measured before the end record is appended; otherwise the size of the directory would include
  // the signature that follows it.
  const std::uint64_t size = out.size() - directory;
  out += "PK\x05\x06";
  // Two disk numbers of two bytes each, both zero for an archive in one piece.
  npy_test_put(out, 0, 4);
  npy_test_put(out, entries.size(), 2);
  npy_test_put(out, entries.size(), 2);
  npy_test_put(out, size, 4);
  npy_test_put(out, directory, 4);
  npy_test_put(out, comment.size(), 2);
  return out + std::string(comment);
}

TEST(DataProfileNpy, HeaderErrors) {
  struct Case {
    std::string bytes;
    std::string_view error;
  };
  const std::string v1 = npy_test_file("{'descr': '<f8', 'fortran_order': False, 'shape': (3, 4), }", "");
  // Nine bytes are one short of the smallest prefix, so the first case counts as having no magic
  // string. Version 2 needs a prefix of 12 bytes; with 11 it is reported as an unknown version. In
  // a shape, digits are read from the left: twenty nines overflow before the 'x' after them is
  // reached. The suffix L is taken off first, which leaves "LL" empty.
  const Case cases[] = {
      {std::string("\x93NUMPY\x01\x00\x00", 9), "not an .npy file: no NumPy magic string"},
      {"PK\x03\x04 not numpy at all", "not an .npy file: no NumPy magic string"},
      {v1.substr(0, 40), "the .npy header is cut short"},
      {std::string("\x93NUMPY\x04\x00\x10\x00\x00\x00", 12), "an .npy version this reader doesn't know: 4"},
      {std::string("\x93NUMPY\x02\x00\x10\x00\x00", 11), "an .npy version this reader doesn't know: 2"},
      {npy_test_file("{'descr': '<f8'}", ""), "the .npy header has no shape"},
      {npy_test_file("{'shape': (3, x)}", ""), "the .npy shape doesn't read: invalid digit found in string"},
      {npy_test_file("{'shape': (-3,)}", ""), "the .npy shape doesn't read: invalid digit found in string"},
      {npy_test_file("{'shape': (+,)}", ""), "the .npy shape doesn't read: invalid digit found in string"},
      {npy_test_file("{'shape': (99999999999999999999,)}", ""),
       "the .npy shape doesn't read: number too large to fit in target type"},
      {npy_test_file("{'shape': (99999999999999999999x,)}", ""),
       "the .npy shape doesn't read: number too large to fit in target type"},
      {npy_test_file("{'shape': (LL,)}", ""), "the .npy shape doesn't read: cannot parse integer from empty string"},
  };
  for (const Case& c : cases) {
    auto read = npy::header(c.bytes);
    ASSERT_FALSE(read) << c.error;
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST(DataProfileNpy, HeaderFields) {
  struct Case {
    std::string_view dict;
    std::string_view descr;
    std::vector<std::uint64_t> shape;
    bool fortran;
    std::string_view shape_text;
  };
  // Both kinds of quotes are read, and a tab or a no-break space may stand before a value. A
  // missing fortran_order means false. The suffix L of 3L is dropped. A structured dtype is
  // replaced by a fixed phrase, and shape_text() writes the shape anew, so "( 7 , )" becomes
  // "(7,)".
  const Case cases[] = {
      {"{'descr': '<f8', 'fortran_order': False, 'shape': (3, 4), }", "<f8", {3, 4}, false, "(3, 4)"},
      {"{\"descr\" :\t\">i4\", \"fortran_order\":True, \"shape\": (5,)}", ">i4", {5}, true, "(5,)"},
      {"{'descr': '|b1', 'shape': ()}", "|b1", {}, false, "()"},
      {"{'descr': '<i8', 'shape': (3L, 4L)}", "<i8", {3, 4}, false, "(3, 4)"},
      {"{'descr': [('a', '<i4')], 'shape': (2,)}", "a structured dtype", {2}, false, "(2,)"},
      {"{'descr':\u00a0'<f2', 'shape': ( 7 , )}", "<f2", {7}, false, "(7,)"},
  };
  for (const Case& c : cases) {
    const std::string bytes = npy_test_file(c.dict, "data");
    auto read = npy::header(bytes);
    ASSERT_TRUE(read) << c.dict << ": " << read.error();
    EXPECT_EQ(read->descr, c.descr);
    EXPECT_EQ(read->shape, c.shape);
    EXPECT_EQ(read->fortran_order, c.fortran);
    EXPECT_EQ(read->shape_text(), c.shape_text);
    // The data is the four bytes of "data", so the offset must be four before the end. This holds
    // only if the reader counts the padding as header.
    EXPECT_EQ(read->data_offset, bytes.size() - 4);
  }
}

TEST(DataProfileNpy, ElementTypes) {
  struct Case {
    std::string_view descr;
    std::optional<npy::Dtype> type;
    bool big = false;
  };
  // A type may be given with a byte-order mark or without, as a letter with a size or as a single
  // letter. Only '>' sets big_endian. A mark alone, an empty text, two letters in a row and types
  // that aren't plain real numbers give no type.
  const Case cases[] = {{"<f8", npy::Dtype::Float64}, {">i4", npy::Dtype::Int32, true},
                        {"|b1", npy::Dtype::Bool},    {"?", npy::Dtype::Bool},
                        {"=e", npy::Dtype::Float16},  {"<f2", npy::Dtype::Float16},
                        {"l", npy::Dtype::Int64},     {"Q", npy::Dtype::UInt64},
                        {"B", npy::Dtype::UInt8},     {"<U10", std::nullopt},
                        {"<c16", std::nullopt},       {"|O", std::nullopt},
                        {"<M8[ns]", std::nullopt},    {"", std::nullopt},
                        {"<", std::nullopt},          {"a structured dtype", std::nullopt},
                        {"ff", std::nullopt}};
  for (const Case& c : cases) {
    const auto element = npy::dtype(c.descr);
    // Reduced to an optional type, so that a missing element and a wrong type are caught by one
    // comparison.
    EXPECT_EQ(element ? std::optional(element->type) : std::nullopt, c.type) << c.descr;
    if (element) {
      EXPECT_EQ(element->big_endian, c.big) << c.descr;
    }
  }
  EXPECT_EQ(npy::name(npy::Dtype::UInt16), "uint16");

  // The low byte goes first, to agree with the false given for big_endian.
  auto half = [](std::uint16_t bits) {
    const char bytes[2] = {static_cast<char>(bits & 0xFF), static_cast<char>(bits >> 8)};
    return npy::element(std::string_view(bytes, 2), {npy::Dtype::Float16, false});
  };
  // A half has one sign bit, five exponent bits and ten fraction bits. 0x0001 is the smallest
  // subnormal, 2^-24; 0x0400 is the smallest normal number, 2^-14; 0x7BFF is the largest finite
  // one. With all exponent bits set, an empty fraction is an infinity and any other fraction is
  // NaN.
  EXPECT_EQ(half(0x7C00), std::numeric_limits<double>::infinity());
  EXPECT_EQ(half(0xFC00), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(half(0x0001), std::ldexp(1.0, -24));
  EXPECT_EQ(half(0x3C00), 1.0);
  EXPECT_EQ(half(0xC000), -2.0);
  EXPECT_EQ(half(0x0400), std::ldexp(1.0, -14));
  EXPECT_EQ(half(0x7BFF), 65504.0);
  EXPECT_TRUE(std::isnan(half(0x7E00)));
  // Read from the high byte down this is 0xFFFFFFFE, which is -2. In the other byte order it would
  // be -16777217.
  EXPECT_EQ(npy::element(std::string_view("\xff\xff\xff\xfe", 4), {npy::Dtype::Int32, true}), -2.0);
  // 2^64 - 1 has no exact double. The literal and the converted value both round to 2^64, which is
  // why they compare equal.
  EXPECT_EQ(npy::element(std::string_view("\xff\xff\xff\xff\xff\xff\xff\xff", 8), {npy::Dtype::UInt64, false}),
            18446744073709551615.0);
  // A nonzero byte counts as true and gives 1, not its own value of 2.
  EXPECT_EQ(npy::element(std::string_view("\x02", 1), {npy::Dtype::Bool, false}), 1.0);
  EXPECT_EQ(npy::element(std::string_view("\x80", 1), {npy::Dtype::Int8, false}), -128.0);
}

TEST(DataProfileNpy, ShapesAndTheReadBound) {
  const std::string scalar = npy_test_file("{'descr': '<f8', 'fortran_order': False, 'shape': (), }",
                                           npy_test_doubles({2.5}));
  // The 3 and the 8 bound the head: at most three rows, and eight values of a row. An array
  // without dimensions is treated as one row with one column.
  const auto zero_d = dp::profile_npy(scalar, 3, 8);
  EXPECT_EQ(zero_d.summary, "dtype float64, shape ()");
  EXPECT_EQ(npy_test_joined(zero_d.lines),
            "Values: 1 (1 rows × 1 columns); NaN 0; infinite 0; min 2.5, max 2.5, mean 2.5, standard deviation 0\n"
            "Head (first 1 rows):\n  [2.5]\n");

  for (const char* shape : {"(0, 5)", "(5, 0)"}) {
    const auto empty = dp::profile_npy(npy_test_file(fmt::format("{{'descr': '<f8', 'shape': {}}}", shape), ""), 3, 8);
    // With no values there is only the count: no head and no line on rows or columns.
    ASSERT_EQ(empty.lines.size(), 1u) << shape;
    EXPECT_TRUE(empty.lines[0].starts_with("Values: 0 (")) << empty.lines[0];
  }

  // 1,000 rows of two numbers, of which the bytes read hold 400 rows and a half.
  std::vector<double> values(2000);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i % 7);
  // A row is 16 bytes, so 401 * 16 - 8 = 6,408 bytes hold 400 whole rows and 8 bytes of the next,
  // which must not be counted.
  const std::string data = npy_test_doubles(values).substr(0, 401 * 16 - 8);
  const auto cut = dp::profile_npy(
      npy_test_file("{'descr': '<f8', 'fortran_order': False, 'shape': (1000, 2), }", data), 3, 8);
  EXPECT_EQ(cut.lines.at(0), "Read the first 400 of 1,000 rows (the read bound).");
  EXPECT_TRUE(cut.lines.at(1).starts_with("Values: 800 (400 rows × 2 columns)")) << cut.lines.at(1);
  // In Fortran order the file holds one column after the other. The same 6,408 bytes are then 801
  // values of the first column, with no complete row among them, so nothing is read.
  const auto fortran = dp::profile_npy(
      npy_test_file("{'descr': '<f8', 'fortran_order': True, 'shape': (1000, 2), }", data), 3, 8);
  EXPECT_EQ(fortran.summary, "dtype float64, shape (1000, 2), Fortran order");
  EXPECT_EQ(fortran.lines,
            (std::vector<std::string>{"Values not read: a Fortran-order array larger than the read bound."}));

  std::vector<double> cube(24);
  for (std::size_t i = 0; i < cube.size(); ++i) cube[i] = static_cast<double>(i);
  // The axes after the first are multiplied into one row: 3 * 4 = 12 values. The second row
  // therefore starts at 12, and the head cuts each row after eight.
  const auto three = dp::profile_npy(npy_test_file("{'descr': '<f8', 'shape': (2, 3, 4)}", npy_test_doubles(cube)), 3,
                                     8);
  EXPECT_EQ(three.lines.at(0), "Each row is the 12 values after the first axis, flattened.");
  EXPECT_TRUE(three.lines.at(1).starts_with("Values: 24 (2 rows × 12 columns)")) << three.lines.at(1);
  EXPECT_EQ(
      three.lines.back(),
      "Head (first 2 rows, first 8 of 12 values):\n  [0, 1, 2, 3, 4, 5, 6, 7, …]\n  [12, 13, 14, 15, 16, 17, 18, 19, …]");

  // 2^32 * 2^32 is 2^64, one more than 64 bits can hold. The summary still gives the shape,
  // because only the product fails.
  const auto overflow = dp::profile_npy(
      npy_test_file("{'descr': '<f8', 'shape': (4294967296, 4294967296)}", npy_test_doubles({1})), 3, 8);
  EXPECT_EQ(overflow.summary, "dtype float64, shape (4294967296, 4294967296)");
  EXPECT_EQ(overflow.lines, (std::vector<std::string>{"Values not read: the .npy shape overflows 64 bits."}));
  // Here the product is 2^64 - 1 and just fits. Two bytes of data are two rows of one byte, so two
  // rows are read whatever the header claims.
  const auto huge_rows = dp::profile_npy(
      npy_test_file("{'descr': '|b1', 'shape': (18446744073709551615, 1)}", std::string("\x01\x00", 2)), 1, 8);
  EXPECT_EQ(huge_rows.lines.at(0), "Read the first 2 of 18,446,744,073,709,551,615 rows (the read bound).");
  // A zero dimension makes the product zero, however large the others are.
  EXPECT_EQ(
      dp::profile_npy(npy_test_file("{'descr': '<f8', 'shape': (3, 0, 18446744073709551615, 2)}", ""), 3, 8).lines,
      (std::vector<std::string>{"Each row is the 0 values after the first axis, flattened.",
                                "Values: 0 (3 rows × 0 columns); NaN 0; infinite 0; no finite value"}));
  // The zero is the number of rows here, not part of the row. The width is worked out from the
  // later axes alone, and (2^64 - 1) * 2 overflows. In the case above, the zero is among those
  // axes.
  EXPECT_EQ(dp::profile_npy(npy_test_file("{'descr': '<f8', 'shape': (0, 18446744073709551615, 2)}", ""), 3, 8).lines,
            (std::vector<std::string>{"Values not read: the .npy shape overflows 64 bits."}));

  // Each <U10 element takes 40 bytes, so 80 bytes are the whole array, and the dtype alone is the
  // reason for not reading it.
  const auto text = dp::profile_npy(npy_test_file("{'descr': '<U10', 'shape': (2,)}", std::string(80, 'a')), 3, 8);
  EXPECT_EQ(text.summary, "dtype <U10, shape (2,)");
  EXPECT_EQ(text.lines, (std::vector<std::string>{"Values not read: the dtype <U10 isn't numeric."}));
}

TEST(DataProfileNpy, FilesNumPyWrote) {
  const auto f8 = dp::profile_npy(npy_test_fixture("f8_3x4.npy"), 3, 8);
  EXPECT_EQ(f8.summary, "dtype float64, shape (3, 4)");
  // The mean is over the eleven finite values: 10.5 / 11 = 0.9545. The row norms cover row 0 only,
  // the square root of 31.25 = 5.59; the row of zeros and the row with NaN are left out, so
  // minimum, median, mean and maximum agree.
  EXPECT_EQ(npy_test_joined(f8.lines),
            "Values: 12 (3 rows × 4 columns); NaN 1; infinite 0; min -3, max 4, mean 0.9545, standard deviation 1.79\n"
            "Rows: 1 all zero (rows 1); 1 with NaN; 0 with an infinite value; 0 duplicate an earlier row\n"
            "Row L2 norms: min 5.59, median 5.59, mean 5.59, max 5.59\n"
            "Columns: means from -0.3333 to 2.333; standard deviations from 0.75 to 2.055; 0 constant\n"
            "Column 0: min 0, max 1.5, mean 0.75, standard deviation 0.75\n"
            "Column 1: min 0, max 2, mean 1, standard deviation 0.8165\n"
            "Column 2: min -3, max 2, mean -0.3333, standard deviation 2.055\n"
            "Column 3: min 0, max 4, mean 2.333, standard deviation 1.7\n"
            "Head (first 3 rows):\n  [1.5, 2, -3, 4]\n  [0, 0, 0, 0]\n  [NaN, 1, 2, 3]\n");
  EXPECT_EQ(f8.notables, (std::vector<std::string>{"1 NaN values", "1 all-zero rows (rows 1)"}));

  // The summary doesn't mention the byte order. 70000 needs more than 16 bits and -2 needs the
  // sign, so a wrong order or width would show in the head.
  const auto big = dp::profile_npy(npy_test_fixture("i4_big_v2.npy"), 3, 8);
  EXPECT_EQ(big.summary, "dtype int32, shape (2, 3)");
  EXPECT_EQ(big.lines.back(), "Head (first 2 rows):\n  [1, -2, 3]\n  [70000, 5, -6]");

  // The array is complete, so its columns can be turned back into rows: the head shows 0, 1, 2
  // although the file stores 0, 3, 1, 4, 2, 5.
  const auto fortran = dp::profile_npy(npy_test_fixture("i8_fortran.npy"), 3, 8);
  EXPECT_EQ(fortran.summary, "dtype int64, shape (2, 3), Fortran order");
  EXPECT_EQ(fortran.lines.back(), "Head (first 2 rows):\n  [0, 1, 2]\n  [3, 4, 5]");

  EXPECT_EQ(dp::profile_npy(npy_test_fixture("u10.npy"), 3, 8).lines,
            (std::vector<std::string>{"Values not read: the dtype <U10 isn't numeric."}));

  const auto mixed = dp::profile_archive(npy_test_fixture("mixed.npz"), 3, 8);
  EXPECT_EQ(mixed.summary, "2 members");
  // A stored member is profiled as a file of its own would be. A compressed one is only listed
  // with its size, and it doesn't make the archive fail.
  EXPECT_EQ(npy_test_joined(mixed.lines),
            "Member stored.npy: dtype float32, shape (4,)\n"
            "Values: 4 (4 rows × 1 columns); NaN 0; infinite 0; min 0, max 3, mean 1.5, standard deviation 1.118\n"
            "Zeros: 1\n"
            "Head (first 3 rows):\n  [0]\n  [1]\n  [2]\n"
            "Member deflated.npy: 132 bytes, compressed, not read (no decompressor in this build)\n");

  const auto saved = dp::profile_archive(npy_test_fixture("savez.npz"), 1, 8);
  EXPECT_EQ(saved.summary, "2 members");
  EXPECT_EQ(saved.lines.at(0), "Member x.npy: dtype float64, shape (3,)");
  // Member x.npy takes three entries: its title, its values and its head. The rows of a head are
  // line breaks inside one entry, so y.npy starts at index 3.
  EXPECT_EQ(saved.lines.at(3), "Member y.npy: dtype int16, shape (2, 2)");
  EXPECT_EQ(saved.lines.back(), "Head (first 1 rows):\n  [1, 2]");
}

TEST(DataProfileNpy, ArchiveMembers) {
  const std::string array = npy_test_file("{'descr': '<f8', 'shape': (2,)}", npy_test_doubles({0, std::nan("")}));
  const std::string archive = npy_test_zip({{"a.npy", array}, {"b.npy", "zzzz", 8}}, "PK\x05\x06 in a comment");
  // The signature inside the comment is the last one, but its record is cut short.
  auto with_comment = npy::members(archive);
  ASSERT_FALSE(with_comment);
  EXPECT_EQ(with_comment.error(), "a cut-short ZIP directory");

  const std::string plain = npy_test_zip({{"a.npy", array}, {"b.npy", "zzzz", 8}}, "a comment");
  auto listed = npy::members(plain);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_TRUE((*listed)[0].readable);
  // The data follows a local header of 30 bytes and the five characters of "a.npy". The end is one
  // past the last byte.
  EXPECT_EQ((*listed)[0].start, 35u);
  EXPECT_EQ((*listed)[0].end, 35u + array.size());
  EXPECT_EQ((*listed)[0].name, "a.npy");
  // Method 8 is compression, so the member can't be read, yet it stays in the list with its size.
  EXPECT_FALSE((*listed)[1].readable);
  EXPECT_EQ((*listed)[1].size, 4u);
  const auto profiled = dp::profile_archive(plain, 3, 8);
  EXPECT_EQ(profiled.notables, (std::vector<std::string>{"1 NaN values in a.npy"}));
  EXPECT_EQ(profiled.lines.back(), "Member b.npy: 4 bytes, compressed, not read (no decompressor in this build)");

  // A ZIP64 size marker, and stored data that would run past the end, are not readable.
  auto zip64 = npy::members(npy_test_zip({{"big.npy", array, 0, 0xFFFF'FFFF}}));
  ASSERT_TRUE(zip64);
  EXPECT_FALSE((*zip64)[0].readable);
  auto past_end = npy::members(npy_test_zip({{"long.npy", array, 0, 1'000'000}}));
  ASSERT_TRUE(past_end);
  EXPECT_FALSE((*past_end)[0].readable);

  struct Broken {
    std::string bytes;
    std::string_view error;
  };
  std::string bad_entry = plain;
  // Damages the first directory entry and leaves the end record whole, so the reader gets as far
  // as the entry before it fails.
  bad_entry[plain.find("PK\x01\x02")] = 'X';
  // The third case has the signature and 15 more bytes, 19 in all and three short of a full end
  // record.
  const Broken broken[] = {
      {"", "not a ZIP archive: no end of central directory"},
      {"PK\x05", "not a ZIP archive: no end of central directory"},
      {std::string("PK\x05\x06", 4) + std::string(15, '\0'), "a cut-short ZIP directory"},
      {bad_entry, "a ZIP directory entry doesn't read"},
  };
  for (const Broken& b : broken) {
    auto read = npy::members(b.bytes);
    ASSERT_FALSE(read) << b.error;
    EXPECT_EQ(read.error(), b.error);
  }
  // An empty archive has no members.
  auto none = npy::members(npy_test_zip({}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Every cut of a good archive reads or fails without reading outside the bytes.
  for (std::size_t n = 0; n <= plain.size(); ++n) (void)dp::profile_archive(std::string_view(plain).substr(0, n), 3, 8);
}

}  // namespace
