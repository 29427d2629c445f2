// Fuzz target for what the relay client reads from a relay: a sequence of frames,
// one per line, fed to one query page and to one publish as the client's reading
// loop feeds them, and filters narrowed for the next pages; and for what a study's
// audit reads from a child's run record (its summary and event log). No input may
// crash, hang or throw; a page ends at its own EOSE or CLOSED only.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "../tests/knowledge/frozen_study.h"
#include "dispatch.h"
#include "knowledge/study.h"
#include "pellumbrix/kbnet.h"
#include "pellumbrix/kbstudy.h"
#include "platform/json_reader.h"

namespace {

using fuzz::trap;
namespace kbnet = pellumbrix::kbnet;

constexpr std::string_view kSubscription = "kb-1-1";
constexpr std::string_view kEventId = "1111111111111111111111111111111111111111111111111111111111111111";

// Each line read as a relay frame is (lines that are not JSON are skipped).
template <class Take>
void each_frame(std::string_view bytes, Take take) {
  while (!bytes.empty()) {
    const auto end = bytes.find('\n');
    const std::string_view line = bytes.substr(0, end);
    bytes = end == std::string_view::npos ? std::string_view() : bytes.substr(end + 1);
    auto value = platform::json::read_text(line, platform::json::general_options());
    if (!value) continue;
    if (!take(*value)) return;
  }
}

void page_frames(std::string_view bytes) {
  kbnet::Relay::Page page;
  each_frame(bytes, [&](const nlohmann::ordered_json& frame) {
    const std::size_t before = page.events.size();
    auto taken = kbnet::take_page_frame(page, frame, kSubscription);
    trap(page.events.size() <= before + 1);
    if (!taken) return true;
    trap(frame.is_array() && frame.size() >= 2 && frame[1] == kSubscription);
    if (!*taken) {
      trap(taken->error().kind() == pellumbrix::ErrorKind::Refused &&
           taken->error().message().starts_with("the relay closed the query: "));
    }
    return false;
  });
}

void publish_frames(std::string_view bytes) {
  each_frame(bytes, [&](const nlohmann::ordered_json& frame) {
    auto answer = kbnet::take_publish_frame(frame, kEventId);
    if (!answer) return true;
    trap(frame[0] == "OK" && frame[1] == kEventId);
    if (!*answer) {
      trap(answer->error().kind() == pellumbrix::ErrorKind::Refused &&
           answer->error().message().starts_with("the relay refused it: "));
    }
    return false;
  });
}

void split_filter(std::string_view bytes) {
  auto value = platform::json::read_text(bytes, platform::json::general_options());
  if (!value) return;
  auto pieces = kbnet::split(*value);
  if (!pieces) return;
  trap(pieces->size() >= 2);
  for (const auto& piece : *pieces) {
    const bool narrowed = (piece.contains("kinds") && piece["kinds"].size() == 1) ||
                          (piece.contains("authors") && piece["authors"].size() == 1);
    trap(narrowed);
  }
}

// A frozen one-assignment study in a private temporary folder, made once.
const knowledge::study::Store& kbnet_frames_store() {
  static const std::optional<knowledge::study::Store> store = []() -> std::optional<knowledge::study::Store> {
    char folder[] = "/tmp/fuzz-kbnet-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return std::nullopt;
    auto frozen = study_fixtures::frozen_study(std::filesystem::path(folder) / "study", 1, 1);
    if (!frozen) return std::nullopt;
    return std::move(*frozen);
  }();
  trap(store.has_value());
  return *store;
}

// The bytes up to the first NUL are the run's summary.json, the rest its events.jsonl.
void audit_inputs(std::string_view bytes) {
  const auto& store = kbnet_frames_store();
  const std::filesystem::path run = store.root().parent_path() / "run";
  std::filesystem::create_directories(run);
  const auto cut = bytes.find('\0');
  std::ofstream(run / "summary.json", std::ios::binary | std::ios::trunc) << bytes.substr(0, cut);
  std::ofstream(run / "events.jsonl", std::ios::binary | std::ios::trunc)
      << (cut == std::string_view::npos ? std::string_view() : bytes.substr(cut + 1));
  const auto& assignment = store.assignments().front();
  const auto finished = pellumbrix::kbstudy::audit(store, run, assignment);
  trap(finished.assignment == assignment.id);
}

std::vector<std::string> kbnet_frames_seeds() {
  const std::string event =
      R"({"id":"1111111111111111111111111111111111111111111111111111111111111111","pubkey":"2222222222222222222222222222222222222222222222222222222222222222","created_at":5,"kind":3190,"tags":[["d","x"]],"content":"c","sig":"33333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333"})";
  return {
      std::string("\x00", 1) + R"(["NOTICE","hi"])" + "\n" + R"(["EVENT","kb-1-1",)" + event + "]\n" +
          R"(["EVENT","other",)" + event + "]\n" + R"(["EOSE","kb-1-1",["more"]])",
      std::string("\x00", 1) + R"(["CLOSED","kb-1-1","blocked"])",
      std::string("\x01", 1) + R"(["OK","0",true,""])" + "\n" +
          R"(["OK","1111111111111111111111111111111111111111111111111111111111111111",false,"duplicate: yes"])",
      std::string("\x02", 1) + R"({"kinds":[3190,3191],"authors":["a","b"],"limit":10})",
      std::string("\x03", 1) + R"({"task":"task-0","model":"m","reward":1,"outcome":{"model_usd":0.1}})" +
          std::string("\0", 1) + R"({"event":"generated","generated":{"model":"m","usd":0.1}})" + "\n{",
  };
}

const fuzz::Target targets[] = {page_frames, publish_frames, split_filter, audit_inputs};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::write_seeds_if_asked(kbnet_frames_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::dispatch(targets, data, size);
}
