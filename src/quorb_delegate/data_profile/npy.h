#pragma once
// NumPy's file formats as the data profiler reads them: the .npy header (magic
// string, version, header dictionary: element type, Fortran order, shape), the
// numbers of its element data, and the member directory of a .npz archive read
// from its ZIP central directory. Only members stored without compression can be
// read: this program carries no decompressor.
//
// Every function works on bytes already in memory and returns an error text rather
// than failing: no input makes them read outside the bytes, overflow a size or
// allocate beyond what the bytes can hold. Pure; any thread may call them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorb_delegate::data_profile::npy {

enum class Dtype { Float16, Float32, Float64, Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64, Bool };

// The type's name in profiles ("float64", "int32", "bool", ...).
std::string_view name(Dtype type);
// The size of one element in bytes.
std::size_t size(Dtype type);

// The parsed header of a .npy file.
struct Header {
  std::string descr;  // as written, or "a structured dtype" without a quoted one
  std::vector<std::uint64_t> shape;
  bool fortran_order = false;
  std::uint64_t data_offset = 0;  // where the element data begin

  // "(5,)", "(3, 4)", "()".
  std::string shape_text() const;
};

// The header of the .npy bytes, or why it cannot be read: "not an .npy file: no
// NumPy magic string", "an .npy version this reader doesn't know: {}", "the .npy
// header is cut short", "the .npy header has no shape", "the .npy shape doesn't
// read: {}".
std::expected<Header, std::string> header(std::string_view bytes);

// An element type and whether its bytes are big-endian.
struct Element {
  Dtype type;
  bool big_endian = false;
};

// The element type a description names ("<f8", ">i4", "|b1", "?"), or none for any
// type this reader cannot decode (strings, complex, objects, dates, structures).
std::optional<Element> dtype(std::string_view description);

// One element's bytes (at least `size(type)` of them) as a float.
double element(std::string_view bytes, Element type);

// The numbers of the whole rows that the bytes hold, in row order, how many rows
// they are, and how many numbers make a row.
struct Values {
  std::vector<double> numbers;
  std::uint64_t rows = 0;
  std::uint64_t row_length = 1;  // the product of the dimensions after the first
};

// The element data decoded, or why not: "the dtype {} isn't numeric", "the .npy
// shape overflows 64 bits", "a Fortran-order array larger than the read bound".
std::expected<Values, std::string> values(std::string_view bytes, const Header& header);

// One entry of a .npz archive's central directory.
struct Member {
  bool readable = false;  // stored uncompressed, its data wholly inside the bytes
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string name;        // UTF-8, ill-formed bytes replaced
  std::uint64_t size = 0;  // the uncompressed size the directory records
};

// The members of a whole ZIP archive in directory order, or "not a ZIP archive: no
// end of central directory", "a cut-short ZIP directory", "a ZIP directory entry
// doesn't read".
std::expected<std::vector<Member>, std::string> members(std::string_view bytes);

}  // namespace quorb_delegate::data_profile::npy
