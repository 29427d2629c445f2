// Fuzz target for the turn recipe's readers: the first byte picks a reader, the
// rest is its input. The manifest reader, the recipe-ahead reader, the front-matter
// field reader and the check candidates must give a value or a message for any
// bytes, never crash, hang or recurse without bound; every candidate they give is
// one trimmed line of at most 200 characters, at most 8 of them, no command twice.
//
//   build-fuzz/fuzz/fuzz_turn_recipe -max_total_time=300 fuzz/corpus-turn_recipe
//
// Seeds: PELLUMBRIX_FUZZ_SEEDS=fuzz/corpus-turn_recipe build-fuzz/fuzz/fuzz_turn_recipe
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch.h"
#include "platform/text.h"
#include "quorb_delegate/briefing_orwick.h"
#include "quorb_delegate/policy.h"
#include "quorb_delegate/recipe.h"
#include "quorb_delegate/terminal.h"

namespace {

namespace recipe = quorb_delegate::recipe;
using fuzz::trap;

void manifest(std::string_view bytes) {
  auto read = quorb_delegate::policy::TurnPolicy::parse(bytes);
  if (!read) trap(read.error().starts_with("the manifest doesn't parse: "));
}

void ahead(std::string_view bytes) {
  auto read = recipe::Ahead::read(bytes);
  if (!read) return;
  (void)read->fits(read->request, read->earlier, read->knowledge_dirs);
  const recipe::Groundwork ground = read->groundwork();
  trap(ground.candidates.size() == read->candidates.size());
}

void front_matter(std::string_view bytes) {
  for (std::string_view name : {"title", "summary", "applies_when", ""}) {
    (void)quorb_delegate::briefing_orwick::front_matter_field(bytes, name);
  }
}

void candidates(std::string_view bytes) {
  // The request, then after the first NUL the surveyed paths, one per line.
  const std::size_t split = bytes.find('\0');
  const std::string_view request = bytes.substr(0, split);
  std::vector<std::string> surveyed;
  if (split != std::string_view::npos) {
    for (std::string_view line : platform::text::split_lines(bytes.substr(split + 1))) surveyed.emplace_back(line);
  }
  const auto found = recipe::check_candidates(request, surveyed, "/nonexistent-workspace");
  trap(found.size() <= 8);
  std::set<std::string> seen;
  for (const auto& candidate : found) {
    trap(!candidate.command.empty() && candidate.command.find('\n') == std::string::npos);
    trap(platform::text::char_count(candidate.command) <= 200);
    trap(seen.insert(candidate.command).second);
  }
}

using fuzz::Target;

constexpr Target targets[] = {manifest, ahead, front_matter, candidates};

std::vector<std::string> seed_inputs() {
  return {
      std::string(1, '\x00') + std::string(quorb_delegate::terminal::manifest),
      std::string(1, '\x01') +
          R"({"schema":"velquarine.quorb.delegate-recipe-ahead.v1","request":"r","earlier":"","knowledge_dirs":["/k"],)"
          R"("class":"hard","class_record":{},"knowledge":{"entries":[[["e",1,"t","ab",null],0.5]],"flagged":[["x",0.7]]},)"
          R"("knowledge_record":{},"candidates":[{"command":"make","from":"survey"}],"steps":[],"seconds":1.5})",
      std::string(1, '\x02') + "---\ntitle: \"T\"\nsummary: >\n  a\n\n  b\nk: v\n---\nbody\n",
      std::string(1, '\x03') + "Run `cargo test -p core` and `ls`" + std::string(1, '\0') +
          "tests/test_api.py\nx/tests/a.rs",
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::write_seeds_if_asked(seed_inputs);
  return fuzz::dispatch(targets, data, size);
}
