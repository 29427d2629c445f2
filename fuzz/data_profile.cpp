// Fuzz target for the data profiler: the first byte picks a route, the rest is its
// input. Classification and every profile by kind must give a value for any bytes,
// never crash, hang, recurse without bound or read outside the bytes; the .npy
// header and the ZIP member reader must return members whose ranges lie inside
// the bytes.
//
//   build-fuzz/fuzz/fuzz_data_profile -max_total_time=300 fuzz/corpus-data_profile
//
// Seeds: PELLUMBRIX_FUZZ_SEEDS=fuzz/corpus-data_profile build-fuzz/fuzz/fuzz_data_profile
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch.h"
#include "quorb_delegate/data_profile.h"
#include "quorb_delegate/data_profile/npy.h"
#include "quorb_delegate/data_profile/shared.h"

namespace {

namespace dp = quorb_delegate::data_profile;
using fuzz::trap;

// The names classification sees: the extension decides first, content after.
void classify_any(std::string_view bytes) {
  static const char* const names[] = {"x.csv", "x.dat", "x.out", "x.tbl", "data", "x.npy", "x.json", "x.bin"};
  for (const char* name : names) {
    const auto kind = dp::classify(name, bytes.substr(0, 4096));
    if (kind && std::string_view(name) == "x.bin") trap(*kind == dp::Kind::Npy || *kind == dp::Kind::Parquet);
  }
}

template <dp::Kind kind>
void profile_kind(std::string_view bytes) {
  const dp::Outline out = dp::profile_bytes(kind, bytes, 3, 8);
  trap(!out.summary.empty());
}

void npy_header(std::string_view bytes) {
  auto header = dp::npy::header(bytes);
  if (!header) return;
  trap(header->data_offset <= bytes.size());
  auto values = dp::npy::values(bytes, *header);
  if (!values) return;
  trap(values->numbers.size() / 8 <= bytes.size());
}

void npy_members(std::string_view bytes) {
  auto members = dp::npy::members(bytes);
  if (!members) return;
  for (const auto& member : *members) {
    if (member.readable) trap(member.start <= member.end && member.end <= bytes.size());
  }
}

void key_columns(std::string_view bytes) {
  (void)dp::shared::columns(bytes, ',');
  (void)dp::shared::columns(bytes, '\t');
}

void table_rows(std::string_view bytes) {
  const auto fields = dp::split_row(bytes.substr(0, 4096), ',');
  trap(!fields.empty());
  (void)dp::delimited(bytes, ',');
}

using fuzz::Target;

constexpr Target targets[] = {
    classify_any,
    profile_kind<dp::Kind::Npy>,
    profile_kind<dp::Kind::Npz>,
    profile_kind<dp::Kind::Csv>,
    profile_kind<dp::Kind::Tsv>,
    profile_kind<dp::Kind::Json>,
    profile_kind<dp::Kind::Jsonl>,
    profile_kind<dp::Kind::Parquet>,
    profile_kind<dp::Kind::Text>,
    npy_header,
    npy_members,
    key_columns,
    table_rows,
};

std::vector<std::string> seed_inputs() {
  const std::string npy = std::string("\x93NUMPY\x01\x00\x46\x00", 10) +
                          "{'descr': '<f8', 'fortran_order': False, 'shape': (2, 2), }         \n" +
                          std::string(32, '\x01');
  return {
      std::string(1, '\x00') + "a,b\n1,2\n3,4\n",
      std::string(1, '\x01') + npy,
      std::string(1, '\x02') + "PK\x03\x04" + std::string(26, '\0') + "PK\x05\x06" + std::string(18, '\0'),
      std::string(1, '\x03') + "id,name\n1,x\n2,y\n2,y\n,\n",
      std::string(1, '\x05') + R"({"rows": [{"a": 1}, {"a": null}], "k": [1, 2]})",
      std::string(1, '\x06') + "{\"a\":1}\n{\"b\":[1,2]}\nnot json\n",
      std::string(1, '\x08') + "2024-01-02 INFO start\nWARNING x\n",
      std::string(1, '\x09') + npy,
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::write_seeds_if_asked(seed_inputs);
  return fuzz::dispatch(targets, data, size);
}
