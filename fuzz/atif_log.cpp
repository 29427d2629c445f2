// Fuzz target for the trajectory log reader: any bytes read as a log give a
// recording or the no-session error, never a crash, a hang or runaway memory.
// What was read must survive being written again: the steps of a recording, written
// as a log and read back, are the same steps, and their texts are fixed points.
//
//   build-fuzz/fuzz/fuzz_atif_log -max_total_time=300 -rss_limit_mb=2048 /tmp/corpus-atif
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "atif/document.h"
#include "atif/log.h"
#include "dispatch.h"
#include "platform/files.h"
#include "platform/json_reader.h"

namespace {

using fuzz::trap;

void read_log(std::string_view bytes) {
  namespace log = atif::log;
  auto rec = log::read_bytes("fuzz.atif.jsonl", bytes);
  if (!rec) {
    trap(rec.error().kind() == log::Error::Kind::InvalidData);
    return;
  }
  trap(rec->unreadable_lines == rec->faults.size());
  std::uint64_t previous = 0;
  for (const auto& f : rec->faults) {
    trap(f.line > previous);
    previous = f.line;
  }

  // Write the recording again as a log: it reads back without a fault, step for step.
  std::string again = R"({"record":"session","schema_version":"ATIF-v1.8","at":0,"session":)";
  atif::document::append_compact(again, rec->session.to_json());
  again += "}\n";
  for (const auto& step : rec->steps) {
    again += R"({"record":"step","step":)";
    step.append_compact(again);
    again += "}\n";
  }
  auto reread = log::read_bytes("fuzz.atif.jsonl", again);
  trap(reread.has_value() && reread->faults.empty() && reread->steps.size() == rec->steps.size());
  for (std::size_t i = 0; i < rec->steps.size(); ++i) {
    trap(reread->steps[i].compact() == rec->steps[i].compact());
    trap(rec->steps[i].compact() == atif::document::compact(rec->steps[i].to_json()));
  }
  (void)rec->document_at(0);
}

// One step read from text: its compact text reads back to the same text, and its
// canonical form is a fixed point of reading and writing.
void read_step(std::string_view bytes) {
  auto step = atif::document::Step::from_text(bytes);
  if (!step) return;
  const std::string text = step->compact();
  auto again = atif::document::Step::from_text(text);
  trap(again.has_value() && again->compact() == text);
  const auto value = step->to_json();
  const std::string canonical = atif::document::canonical(value);
  auto reread = atif::document::Step::from_text(canonical);
  trap(reread.has_value() && atif::document::canonical(reread->to_json()) == canonical);
  (void)step->value(1, "m");
}

// Writes without syncing: the fuzz runs care what is written, not that it lasts.
class UnsyncedWriter final : public platform::files::Writer {
 public:
  std::expected<std::size_t, std::error_code> write(int fd, std::string_view bytes) override {
    return platform::files::system_writer().write(fd, bytes);
  }
  platform::files::Result sync(int) override { return {}; }
};

// Whatever the log takes reads back equal: a step whose call carries any value
// (read without the log reader's depth bound) either is refused or reads back as
// the same step.
void written_step(std::string_view bytes) {
  namespace log = atif::log;
  auto value = platform::json::read_text(bytes, {.max_depth = 4096});
  if (!value) return;
  // A private folder for the run, removed at exit.
  static const struct Folder {
    std::filesystem::path path;
    Folder() {
      char pattern[] = "/tmp/fuzz-atif-XXXXXX";
      if (const char* made = mkdtemp(pattern)) path = made;
    }
    ~Folder() {
      std::error_code ignored;
      if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
  } folder;
  if (folder.path.empty()) return;
  const std::filesystem::path path = folder.path / "step.atif.jsonl";
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  auto written = log::Log::create_at(path, atif::document::Session::opening("s", "m", "d", "r", "v"),
                                     std::make_shared<UnsyncedWriter>());
  trap(written.has_value());
  atif::document::Call call;
  call.id = "c";
  call.name = "tool";
  call.arguments = std::move(*value);
  const auto step = atif::document::Step::called(std::move(call));
  if (!written->append(step)) return;
  auto reread = log::read(path);
  trap(reread.has_value() && reread->faults.empty() && reread->steps.size() == 1);
  trap(reread->steps[0].compact() == step.compact());
}

using fuzz::Target;

constexpr Target targets[] = {
    read_log,
    read_step,
    written_step,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::dispatch(targets, data, size);
}
