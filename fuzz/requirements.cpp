// Fuzz target for the evidence judge's rules over task text: the requirement spans,
// what a span names, the decisions from arbitrary Orwick answers, the task keywords
// and the setup lines a task quotes. The first byte picks the reader; for the
// decision reader the text is "answers JSON", a NUL byte, then the task text. None
// may crash, and each keeps its promises for any bytes.
//
//   build-fuzz/fuzz/fuzz_requirements -max_total_time=300 fuzz/corpus-requirements
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch.h"
#include "platform/text.h"
#include "quorb_delegate/judge.h"
#include "quorb_delegate/requirements.h"

namespace {

using fuzz::trap;
namespace rq = quorb_delegate::requirements;
namespace judge = quorb_delegate::judge;

// Spans must be exact, non-blank slices of the text in order. For the text "ab cd", a span with
// start 3 and end 5 must hold "cd".
void check_spans(std::string_view text, const std::vector<rq::Span>& spans) {
  std::size_t last_start = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const rq::Span& span = spans[i];
    // Comes first because substr below throws when the start lies past the end of the text.
    trap(span.start < span.end && span.end <= text.size());
    trap(text.substr(span.start, span.end - span.start) == span.text);
    trap(!platform::text::trim_white_space(span.text).empty());
    // Starts must rise strictly, which also rules out the same span twice. Ends of neighbouring
    // spans are not compared.
    trap(i == 0 || span.start > last_start);
    // Ids count from 1, so the span at index 0 is "s1"; answer keys such as "kind_s1" use the same
    // id.
    trap(span.id == "s" + std::to_string(i + 1));
    last_start = span.start;
  }
}

void spans(std::string_view text) {
  const std::vector<rq::Span> found = rq::split(text);
  check_spans(text, found);
  // The map made without model answers: its requirements must have certainty 2 and no probability,
  // and context must not be listed among them.
  const rq::RequirementMap map = rq::mechanical(text);
  trap(map.placed.size() == found.size());
  trap(map.coverage.covered <= map.coverage.chars);
  trap(map.coverage.fraction >= 0.0 && map.coverage.fraction <= 1.0);
  trap(map.criteria(12).size() <= 12);
  for (const rq::Requirement& r : map.requirements) trap(r.certainty == 2 && !r.p && r.kind != rq::Kind::context);
}

void extracted(std::string_view text) {
  const rq::Extracted e = rq::extract(text);
  // No list may hold an empty or repeated item, but the same text may stand in two different
  // lists.
  for (const auto* list : {&e.paths, &e.commands, &e.formats, &e.literals}) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      trap(!(*list)[i].empty());
      for (std::size_t j = 0; j < i; ++j) trap((*list)[i] != (*list)[j]);
    }
  }
}

void decided(std::string_view bytes) {
  // Valid JSON holds no raw NUL byte, so the first one ends the answers. Without one, the whole
  // input is answers and the task text is empty.
  const std::size_t nul = bytes.find('\0');
  const std::string_view answers_text = bytes.substr(0, nul);
  const std::string_view text = nul == std::string_view::npos ? std::string_view() : bytes.substr(nul + 1);
  nlohmann::ordered_json answers = nlohmann::ordered_json::parse(answers_text, nullptr, false);
  // A failed parse gives a discarded value, which is not JSON; null replaces it, so decide() also
  // runs with no usable answers.
  if (answers.is_discarded()) answers = nullptr;
  const std::vector<rq::Span> found = rq::split(text);
  const rq::RequirementMap map = rq::decide(text, found, answers, rq::Params{});
  trap(map.placed.size() == found.size());
  // Each span counts once, as requirement or as context: with 5 spans, 3 and 2 pass, 3 and 1 do
  // not.
  trap(map.coverage.requirement_spans + map.coverage.context_spans == found.size());
  trap(map.method == "rule" || map.method == "orwick");
  for (const rq::Requirement& r : map.requirements) {
    trap(r.kind != rq::Kind::context);
    // A requirement may lack a probability; if it has one, the floor is 0.2, with 1e-9 allowed for
    // rounding.
    if (r.p) trap(*r.p >= 0.2 - 1e-9);
  }
  (void)rq::to_json(map.coverage).dump();
}

void task_keywords(std::string_view text) {
  // The first line is the issue's first field and the rest its second, empty when there is no
  // newline.
  const std::size_t cut = text.find('\n');
  const quorb_delegate::state::Issue issue{std::string(text.substr(0, cut)), cut == std::string_view::npos
                                                                                 ? std::string()
                                                                                 : std::string(text.substr(cut + 1))};
  const std::vector<std::string> words = judge::keywords(issue);
  trap(words.size() <= 12);
  // The length is in bytes, so a word of two two-byte characters passes.
  for (const std::string& w : words) trap(w.size() >= 4);
}

void setup_lines(std::string_view text) {
  const std::vector<std::string> commands = judge::setup_commands(text);
  trap(commands.size() <= 3);
  // A newline or backtick would mean that a command ran past its line or its quotes.
  for (const std::string& c : commands) trap(c.find('\n') == std::string::npos && c.find('`') == std::string::npos);
}

// The order fixes the first byte of the seeds below.
const fuzz::Target targets[] = {spans, extracted, decided, task_keywords, setup_lines};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The explicit length 1 in the seeds keeps the NUL bytes, both as reader 0 and as the separator
  // in the decision seed.
  fuzz::write_seeds_if_asked([] {
    return std::vector<std::string>{
        std::string("\0", 1) +
            "# Task\nInstall numpy. Then run the tests.\n- [ ] write out.csv\n```sh\n$ make\n```\nid,name\n1,a",
        std::string("\1", 1) + "Run `pytest -q` on `config.yaml`; YYYY-MM-DD, 2024-05-01, 1.2.3, MAX_SIZE [{\"a\":1}]",
        std::string("\2", 1) +
            R"({"kind_s1":{"probabilities":{"context":0.7,"check":0.3}},"exhaustive_s1":{"noul":0.5}})" +
            std::string("\0", 1) + "Fix it. For example id,name.",
        std::string("\3", 1) + "Fix parse_config in ConfigLoader\nCall `load_file` first.",
        std::string("\4", 1) + "Run `git clone ../m/r.git` into `/app/repo` and `pip install requests`.",
    };
  });
  return fuzz::dispatch(targets, data, size);
}
