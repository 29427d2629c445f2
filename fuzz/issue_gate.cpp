// Fuzz target for the issue gate's readers of a model's change: the string
// literals of a source line, the prose of a Markdown line, heading anchors, the
// name a line defines, the fixed-offset reading of an excerpt, the lines a diff's
// hunks cover, and the failing test names in cargo's output. The first byte picks
// the reader, the rest is its text. None may crash, and each keeps its promises
// for any bytes.
//
//   build-fuzz/fuzz/fuzz_issue_gate -max_total_time=300 fuzz/corpus-issue_gate
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch.h"
#include "quorb_delegate/issue.h"
#include "quorb_delegate/issue/confined.h"

namespace {

using fuzz::trap;
namespace issue = quorb_delegate::issue;

void literals(std::string_view bytes) {
  std::size_t total = 0;
  for (const std::string& literal : issue::string_literals(bytes)) total += literal.size();
  trap(total <= bytes.size());
}

void prose(std::string_view bytes) {
  const std::string kept = issue::strip_code(bytes);
  trap(kept.find('`') == std::string::npos);
  trap(kept.find("://") == std::string::npos && kept.find("](") == std::string::npos);
  trap(kept.size() <= bytes.size() + 1);
}

void anchor(std::string_view bytes) {
  const std::string made = issue::slug(bytes);
  trap(made.find(' ') == std::string::npos);
  trap(issue::slug(made) == made);
}

void defined(std::string_view bytes) {
  if (const auto name = issue::defined_name(bytes)) {
    trap(!name->empty() && bytes.find(*name) != std::string_view::npos);
  }
  (void)issue::fixed_offset(bytes);
}

void covered(std::string_view bytes) {
  // A hunk covers at most the lines that follow it, and one at least.
  std::size_t lines = 1;
  for (const char c : bytes) lines += c == '\n' ? 1 : 0;
  const auto pairs = issue::edited_lines(bytes);
  trap(pairs.size() <= lines);
  issue::DiffWalk walk(bytes);
  while (auto line = walk.next()) trap(line->text.size() <= bytes.size());
}

void failing(std::string_view bytes) {
  supervise::Ended ended;
  ended.ending = supervise::Ending::exited(101);
  ended.out.text = std::string(bytes);
  const auto names = quorb_delegate::issue::confined::failing_names(ended);
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) trap(names[i] != names[j]);
  }
  (void)quorb_delegate::issue::confined::ran_test(ended);
}

const fuzz::Target targets[] = {literals, prose, anchor, defined, covered, failing};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::write_seeds_if_asked([] {
    return std::vector<std::string>{
        std::string("\0", 1) + R"(println!("total {} is \"8.25\"", 4.5); "open)",
        std::string("\1", 1) + "Costs rose to $12 and `3.5` (see [a](http://x/1.2)).",
        std::string("\2", 1) + "What's new? (été) a_b",
        std::string("\3", 1) + "   42     pub const fn parse(x) { lines[2 + i]; it.skip(1) }",
        std::string("\4", 1) + "+++ b/a.rs\n@@ -10,2 +10,0 @@\n@@ -3 +4,3 @@\n+x\n+y\n+z\n",
        std::string("\5", 1) + "test a::one ... FAILED\na::one --- FAILED\ntest result: ok. 1 passed\n",
    };
  });
  return fuzz::dispatch(targets, data, size);
}
