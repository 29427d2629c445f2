// Fuzz target for the delegate's readers of outside text: a task's setup lines,
// the paths a task names, the plain-argument and branch rules, and the
// calibration file. The first byte picks the reader, the rest is its text. None
// may crash, and each keeps its promises for any bytes.
//
//   build-fuzz/fuzz/fuzz_quorb_delegate -max_total_time=300 fuzz/corpus-quorb-delegate
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch.h"
#include "quorb_delegate/calibration.h"
#include "quorb_delegate/ops.h"

namespace {

using fuzz::trap;
namespace ops = quorb_delegate::ops;

void setup_line(std::string_view bytes) {
  const ops::SetupLine parsed = ops::parse_setup(bytes, "/w");
  trap(parsed.line == bytes);
  if (const ops::Operation* op = parsed.operation()) {
    trap(op->kind() == ops::Operation::Kind::clone || op->kind() == ops::Operation::Kind::install);
    // Nothing a shell would read reaches an operation.
    for (const char c : bytes) trap(std::string_view("|&;<>$`\\\"'(){}*?").find(c) == std::string_view::npos);
    (void)op->to_json().dump();
    (void)op->label();
  } else {
    trap(!parsed.reason()->empty());
  }
}

void paths(std::string_view bytes) {
  const std::vector<std::string> found = ops::named_paths(bytes, 6);
  trap(found.size() <= 6);
  for (std::size_t i = 0; i < found.size(); ++i) {
    trap(found[i].size() >= 2 && found[i].front() == '/');
    trap(bytes.find(found[i]) != std::string_view::npos);
    for (std::size_t j = 0; j < i; ++j) trap(found[i] != found[j]);
  }
}

void arguments(std::string_view bytes) {
  const auto plain = ops::plain(bytes);
  if (plain) trap(!bytes.empty() && bytes.size() <= 1024 && bytes.front() != '-');
  const auto reference = ops::reference(bytes);
  if (reference) {
    trap(plain.has_value());
    trap(bytes.find("..") == std::string_view::npos);
  }
  if (!plain) trap(plain.error().argument.size() <= bytes.size());
}

void calibration(std::string_view bytes) {
  const quorb_delegate::calibration::File file = quorb_delegate::calibration::parse(bytes);
  for (const auto& [name, entry] : file.settings) {
    if (const auto adopted = file.adopted(name)) trap(*adopted > 0.0 && *adopted < 1.0);
  }
  if (!file.settings.empty() || !file.schema.empty()) trap(bytes.find('{') != std::string_view::npos);
}

const fuzz::Target targets[] = {setup_line, paths, arguments, calibration};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::write_seeds_if_asked([] {
    return std::vector<std::string>{
        std::string("\0", 1) + "git clone --depth 1 -b main https://example.org/o/r.git",
        std::string("\0", 1) + "python3 -m pip install -U -e . -r requirements.txt numpy>=1.26",
        std::string("\1", 1) + "Read /srv/app/main.py, then `/etc/hosts`; and (/opt/x).",
        std::string("\2", 1) + "release/v1.2",
        std::string("\3", 1) +
            R"({"schema":"velquarine.calibration.settings.v1","version":1,"fitted_at":"t","settings":{"evidence.yes":)"
            R"({"threshold":0.6,"default":0.5,"fit_n":1,"held_out_n":1,"held_out_accuracy_default":0.5,)"
            R"("held_out_accuracy":0.6,"label":"x"}}})",
    };
  });
  return fuzz::dispatch(targets, data, size);
}
