// The terminal printer of the loop's events.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pellumbrix/show.h"
#include "pellumbrix_loop/capacity.h"
#include "platform/stream.h"
#include "platform/text.h"

namespace pellumbrix::show {
namespace {

namespace run = pellumbrix_loop::run;
namespace models = pellumbrix_loop::models;

// Outside text as the terminal may show it.
std::string shown(std::string_view text) { return terminal_text(text); }

// "name 0.87 · name 0.12".
std::string terminal_answers(const models::Answers& answers) {
  std::string out;
  for (const auto& [name, value] : answers) {
    // The separator goes before each entry but the first, so no answers give an empty string.
    if (!out.empty()) out += " · ";
    out += fmt::format("{} {:.2f}", shown(name), value);
  }
  return out;
}

// Items are escaped here, so callers pass them raw; `none` is printed as given when the list is
// empty.
std::string terminal_join(const std::vector<std::string>& items, std::string_view none = {}) {
  if (items.empty()) return std::string(none);
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += shown(item);
  }
  return out;
}

// An empty line counts as blank too, since nothing is found in it.
bool blank_line(std::string_view line) { return line.find_first_not_of(" \t\r\f\v") == std::string_view::npos; }

// The terminal's text of each kind of event: one overload per kind.
struct TerminalEventText {
  // Borrowed from `render`, which builds this visitor for a single event, so the reference is not
  // kept past the call.
  const Terminal& terminal;
  double seconds;

  // A line under the event's own, indented.
  static std::string detail(std::string_view text) { return fmt::format("        {}\n", text); }
  // Only the event's own line carries the time stamp; `detail` lines go without it.
  std::string line(std::string_view text) const { return terminal.line(text, seconds); }
  // Outside text must pass through `shown` before it is painted. The other way round, the escape
  // character that starts the colour would itself be written out as "\x1b" and the colour lost.
  std::string paint(std::string_view code, std::string_view text) const { return terminal.paint(code, text); }

  // `std::visit` needs a call that fits each kind the event's variant can hold, so a new kind
  // without a fitting overload fails to compile.
  std::string operator()(const run::Event::Judged& e) const;
  std::string operator()(const run::Event::Generated& e) const;
  std::string operator()(const run::Event::Ran& e) const;
  std::string operator()(const run::Event::Assessed& e) const;
  std::string operator()(const run::Event::Retrieved& e) const;
  std::string operator()(const run::Event::Disputed& e) const;
  std::string operator()(const run::Event::Covered& e) const;
  std::string operator()(const run::Event::Conformed& e) const;
  std::string operator()(const run::Event::Tested& e) const;
  std::string operator()(const run::Event::Gated& e) const;
  std::string operator()(const run::Event::OracleStep& e) const;
  std::string operator()(const run::Event::Oracle& e) const;
  std::string operator()(const run::Event::Ended& e) const;
};

std::string TerminalEventText::operator()(const run::Event::Judged& e) const {
  // An error takes the place of the answers, while the time and the cost are printed either way:
  // 1500 milliseconds read "1.5 s", and a missing amount reads "cost unknown".
  const auto& j = e.judgment;
  const std::string answers = j.error ? fmt::format("no answers: {}", shown(*j.error)) : terminal_answers(j.answers);
  return line(fmt::format("{} {} · {:.1f} s · {}", paint("1;33", fmt::format("step {} · orwick", e.step)), answers,
                          static_cast<double>(j.milliseconds) / 1000.0, dollars(j.usd, 5)));
}

std::string TerminalEventText::operator()(const run::Event::Generated& e) const {
  const auto& g = e.generated;
  std::string summary = fmt::format("{} prompt {} chars · {} in, {} out · {:.1f} s · {}",
                                    paint("1;34", fmt::format("step {} · {}", e.step, shown(g.model))), e.prompt_chars,
                                    g.prompt_tokens, g.completion_tokens, static_cast<double>(g.milliseconds) / 1000.0,
                                    dollars(g.usd, 5));
  // `action` holds either the action or the reason the reply was unusable. Returning here keeps
  // the dereferences below from running on a reply without an action; the model, tokens and cost
  // are still shown.
  if (!g.action) {
    return line(summary + " · " + paint("1;31", fmt::format("unusable reply: {}", shown(g.action.error()))));
  }
  std::string out = line(summary);
  out += detail(paint("1;97", fmt::format("why: {}", shown(g.action->rationale))));
  // The view and "finished" lines appear only when there is something to say, so a plain step
  // takes two lines.
  if (!g.action->view.empty()) out += detail(paint("36", "view: " + terminal_join(g.action->view)));
  if (g.action->finished) out += detail(paint("1;32", "finished"));
  return out;
}

std::string TerminalEventText::operator()(const run::Event::Ran& e) const {
  const auto& r = e.result;
  // The order decides the word. A timeout comes first, so a timed-out command reads "timed out"
  // whatever `exit` holds. An empty `exit` doesn't equal 0 and has no value, so it falls through
  // to "killed".
  std::string status = r.timed_out          ? paint("1;31", "timed out")
                       : r.exit == 0        ? paint("32", "exit 0")
                       : r.exit.has_value() ? paint("1;31", fmt::format("exit {}", *r.exit))
                                            : paint("1;31", "killed");
  // The command is cut first and escaped after, so the 160 characters count the original text and
  // no escape is cut in half; the printed form can be longer.
  std::string out = line(
      fmt::format("{} {} · {} · {:.1f} s", paint("1;32", "$"), shown(one_line(r.command, 160)), status, r.seconds));
  // Only lines with something besides white space count; the first few are shown.
  const std::size_t lines = terminal.lines;
  std::string head;
  std::size_t counted = 0;
  // `rest` and `piece` are views into the event's output, so long output is walked without being
  // copied.
  std::string_view rest = r.output;
  while (!rest.empty()) {
    const auto feed = rest.find('\n');
    std::string_view piece = rest.substr(0, feed);
    // A last line without a feed empties `rest`, which ends the loop after that line is handled.
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    if (blank_line(piece)) continue;
    // Counting goes on past the limit because the closing note needs the total. With a limit of 4,
    // six lines of text and two blank ones show four lines and "… 2 more lines".
    if (counted < lines) {
      if (counted > 0) head += '\n';
      // The piece has no line feed left, so `one_line` only shortens it here and never adds its
      // own count of lines.
      head += shown(one_line(piece, 200));
    }
    ++counted;
  }
  if (counted > 0) {
    out += paint("2", indent(head)) + "\n";
    // The test also keeps the unsigned subtraction below from wrapping round.
    if (counted > lines) {
      out += paint("2", fmt::format("        … {} more lines", counted - lines)) + "\n";
    }
  }
  return out;
}

std::string TerminalEventText::operator()(const run::Event::Assessed& e) const {
  const auto& j = e.judgment;
  const std::string answers = j.error ? fmt::format("no answer: {}", shown(*j.error)) : terminal_answers(j.answers);
  // The closing words follow `e.strong` as the event carries it; they are not worked out from the
  // answers shown beside them.
  return line(
      fmt::format("{} {} · {} · {}", paint("1;35", "orwick task check"), answers, dollars(j.usd, 5),
                  e.strong ? "the stronger model writes the acceptance tests" : "the default model does every step"));
}

std::string TerminalEventText::operator()(const run::Event::Retrieved& e) const {
  // `retrieval_line` escapes the ids and the error itself, so its result goes in as it is.
  return line(fmt::format("{} {}", paint("1;36", fmt::format("step {} · kb", e.step)), retrieval_line(e.retrieval)));
}

std::string TerminalEventText::operator()(const run::Event::Disputed& e) const {
  const auto& j = e.judgment;
  const std::string answers = j.error ? fmt::format("no answers: {}", shown(*j.error)) : terminal_answers(j.answers);
  // The dropped tests come from the event's own list and are reported whether or not the judgment
  // failed.
  const std::string dropped = e.dropped.empty() ? std::string("no test dropped")
                                                : "dropped as wrong: " + terminal_join(e.dropped);
  return line(fmt::format("{} {} · {} · {}",
                          paint("1;35", fmt::format("step {} · orwick checks the failing tests", e.step)), answers,
                          dollars(j.usd, 5), dropped));
}

std::string TerminalEventText::operator()(const run::Event::Covered& e) const {
  const auto& j = e.judgment;
  // The error stands alone here, without the "no answers" lead of the judged line.
  const std::string answers = j.error ? shown(*j.error) : terminal_answers(j.answers);
  return line(fmt::format(
      "{} {} · {} · {}", paint("1;35", fmt::format("step {} · orwick checks test coverage", e.step)), answers,
      dollars(j.usd, 5), e.uncovered ? "some requirement has no test: add tests" : "the tests cover the task"));
}

std::string TerminalEventText::operator()(const run::Event::Conformed& e) const {
  const auto& j = e.judgment;
  const std::string answers = j.error ? shown(*j.error) : terminal_answers(j.answers);
  // The flagged names pass through `terminal_join`, which escapes them and puts commas between
  // them.
  const std::string flagged = e.flagged.empty() ? std::string("no contradiction")
                                                : "sent back: the code contradicts " + terminal_join(e.flagged);
  return line(
      fmt::format("{} {} · {} · {}",
                  paint("1;35", fmt::format("step {} · orwick checks the code against the knowledge base", e.step)),
                  answers, dollars(j.usd, 5), flagged));
}

std::string TerminalEventText::operator()(const run::Event::Tested& e) const {
  // Both headings are followed by the same pass count; only the one for freezing also names how
  // many tests there are.
  const std::string head = e.froze ? fmt::format("step {} · froze {} acceptance tests", e.step, e.results.size())
                                   : fmt::format("step {} · acceptance tests", e.step);
  std::size_t passing = 0;
  std::vector<std::string> failing;
  for (const auto& result : e.results) {
    if (result.passed()) {
      ++passing;
    } else {
      // The command is kept raw, since `terminal_join` escapes it below. Each result lands on one
      // side or the other: three passes among five results read "3 of 5 pass" and list two
      // commands.
      failing.push_back(result.command);
    }
  }
  std::string text = fmt::format("{} {} of {} pass", paint("1;35", head), passing, e.results.size());
  if (!failing.empty()) text += " · failing: " + terminal_join(failing);
  return line(text);
}

std::string TerminalEventText::operator()(const run::Event::Gated& e) const {
  const auto& c = e.checked;
  std::vector<std::string> high;
  for (const auto& judgment : c.judgments) {
    for (const auto& [name, value] : judgment.answers) {
      // Only answers of at least 0.5 are listed, gathered from all the judgments of the check:
      // 0.87 is shown, 0.49 is left out. Names are escaped here because the loop below appends the
      // items unchanged.
      if (value >= 0.5) high.push_back(fmt::format("{} {:.2f}", shown(name), value));
    }
  }
  std::string strong;
  // Each item brings its own separator, so with no high answer the line simply ends after the
  // verdict.
  for (const auto& item : high) strong += " · " + item;
  std::string out =
      line(fmt::format("{} {}{}", paint("1;35", fmt::format("step {} · {} check before ending", e.step, c.check)),
                       c.refused ? "sent back" : "passed", strong));
  // Each detail is cut to its first line, so a long one can't break the indentation.
  for (const auto& item : c.detail) out += detail(shown(one_line(item, 160)));
  return out;
}

std::string TerminalEventText::operator()(const run::Event::OracleStep& e) const {
  const auto& g = e.record.generated;
  // The "unusable reply" lead is added before the cut and so counts towards the 200 characters.
  const std::string text = g.action ? shown(one_line(g.action->rationale, 200))
                                    : shown(one_line(fmt::format("unusable reply: {}", g.action.error()), 200));
  std::string out = line(
      fmt::format("{} {} · {}", paint("1;36", fmt::format("oracle step {}", e.record.step)), text, dollars(g.usd, 5)));
  for (const auto& result : e.record.results) {
    // The command is cut to 100 characters and stays on one line, with the verdict after it.
    out += fmt::format("        $ {} → {}\n", shown(one_line(result.command, 100)), result.passed() ? "ok" : "failed");
  }
  return out;
}

std::string TerminalEventText::operator()(const run::Event::Oracle& e) const {
  const auto& r = e.report;
  // An empty list reads "none", so both lists are always named; the reason for a stop is added
  // only if there was one.
  return line(fmt::format("{} {} · kept {} · dropped as already passing {}{}", paint("1;36", "oracle"),
                          platform::text::counted(r.steps, "step"), terminal_join(r.kept, "none"),
                          terminal_join(r.trivial, "none"),
                          r.stopped ? " · stopped by " + shown(*r.stopped) : std::string()));
}

std::string TerminalEventText::operator()(const run::Event::Ended& e) const {
  const auto& o = e.outcome;
  // `ending_text` has already escaped its outside text. The model's cost gets four decimals and
  // the orwick cost five, each with its own "cost unknown".
  std::string text = fmt::format("loop ended: {} · {} · model {} · orwick {}", ending_text(o.ending),
                                 platform::text::counted(o.steps, "step"), dollars(o.model_usd, 4),
                                 dollars(o.orwick_usd, 5));
  // Left out only when the cost is known to be exactly zero; an unknown cost is still printed, as
  // "embeddings cost unknown".
  if (!(o.embedding_usd && *o.embedding_usd == 0)) text += " · embeddings " + dollars(o.embedding_usd, 6);
  if (!o.cost_unknown.empty()) {
    const std::string calls = platform::text::counted(o.cost_unknown.size(), "call");
    // With an upper bound the total is given as a range, so 0.1 known and 0.25 at most read
    // "between $0.1000 and $0.2500". Without one, only the known part can be stated, as a lower
    // bound.
    text += o.usd_upper
                ? fmt::format(" · {} of unknown cost, between ${:.4f} and ${:.4f}", calls, o.known_usd, *o.usd_upper)
                : fmt::format(" · {} of unknown cost, at least ${:.4f} known", calls, o.known_usd);
  }
  if (o.knowledge_assisted) text += " · knowledge-assisted";
  return line(paint("1;36", text));
}

}  // namespace

std::string ending_text(const pellumbrix_loop::run::Ending& ending) {
  namespace run = pellumbrix_loop::run;
  namespace models = pellumbrix_loop::models;
  using Kind = run::Ending::Kind;
  // There is no `default`, so a compiler that warns about unhandled enumerators can point to a
  // kind added later.
  switch (ending.kind) {
    case Kind::Finished: return "the model finished";
    case Kind::StepLimit: return "the step limit";
    case Kind::TimeLimit: return "the time limit";
    case Kind::SpendLimit: return "the spend limit";
    // `ending.text` may carry outside words, so it is escaped here and callers can print the
    // result directly.
    case Kind::BadReplies: return fmt::format("unusable replies ({})", shown(ending.text));
    case Kind::Idle: return "replies that ran nothing";
    case Kind::Unaccepted: return "finished replies refused while acceptance tests failed";
    case Kind::TestsHeld: return "every acceptance test passing for several steps in a row";
    case Kind::ChecksPassed: return "every check the host froze passing (an early stop on success)";
    case Kind::NoCapacity:
      // The reset time is optional; without it the same sentence is given with no time in it.
      if (ending.resets_at) {
        return fmt::format("no admitted provider had capacity (the earliest resets at {})",
                           pellumbrix_loop::capacity::utc(*ending.resets_at));
      }
      return "no admitted provider had capacity";
    case Kind::Asked:
      // Any request other than one for approval reads as a question.
      return ending.ask == models::Ask::Approval ? "a request for the user's approval" : "a question for the user";
    case Kind::Stuck: return fmt::format("the stuck guard ({})", shown(ending.text));
    case Kind::Stopped: return "a stop from outside (cancelled, or the host's deadline)";
  }
  // Reached only by a kind that no case names; the ending is then empty text.
  return {};
}

std::string retrieval_line(const pellumbrix_loop::run::Retrieval& retrieval) {
  // Reuse is tested first, so a reused result says so even when it was found by words alone.
  std::string how = retrieval.cached         ? " (unchanged query, reused)"
                    : retrieval.lexical_only ? " by words alone"
                                             : " by words and embeddings";
  std::string out = platform::text::counted(retrieval.candidates.size(), "candidate") + how;
  // An error wins over the kept entries: when it is set, neither they nor "none kept" are
  // mentioned, though the candidates, full entries and cost still are.
  if (retrieval.error) {
    out += fmt::format(" · no Orwick answers: {}", shown(*retrieval.error));
  } else if (!retrieval.kept.empty()) {
    std::string kept;
    for (const auto& entry : retrieval.kept) {
      if (!kept.empty()) kept += ", ";
      kept += fmt::format("{} {:.2f}", shown(entry.id), entry.relevance);
    }
    out += " · kept " + kept;
  } else {
    out += " · none kept";
  }
  if (!retrieval.expanded.empty()) {
    std::string ids;
    // Only the id is shown; the digest paired with it is not used here.
    for (const auto& [id, digest] : retrieval.expanded) {
      if (!ids.empty()) ids += ", ";
      ids += shown(id);
    }
    out += " · in full: " + ids;
  }
  std::optional<double> cost;
  // The sum needs both parts. If either is missing the whole cost reads "cost unknown", not an
  // amount that is too low; 0.00012 and 0.00003 give "$0.00015".
  if (retrieval.orwick_usd && retrieval.embedding_usd) cost = *retrieval.orwick_usd + *retrieval.embedding_usd;
  out += " · " + dollars(cost, 5);
  return out;
}

Terminal Terminal::standard() {
  Terminal terminal;
  // Descriptor 1 is standard output, which matches the default `out`. Pointing `out` elsewhere
  // later leaves `color` as it was decided here, so the caller must set both.
  terminal.color = ::isatty(1) == 1 && std::getenv("NO_COLOR") == nullptr;
  return terminal;
}

std::string Terminal::paint(std::string_view code, std::string_view text) const {
  if (!color) return std::string(text);
  // The reset ends every attribute, so painted text inside other painted text would switch off the
  // outer colour for the rest. Callers therefore paint pieces side by side. The code "1;33" gives
  // "\x1b[1;33m" before the text.
  return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
}

std::string Terminal::line(std::string_view text, double seconds) const {
  // The stamp is painted on its own, so its reset comes before the text and leaves the text's
  // colours alone. 75 seconds give "[01:15] ".
  return fmt::format("{} {}\n", paint("2", fmt::format("[{}]", clock(seconds))), text);
}

// The whole event is rendered before the one write, so its summary and detail lines go out
// together.
void Terminal::event(const pellumbrix_loop::run::Event& event, double seconds) {
  (void)platform::stream::write(out, render(event, seconds));
}

std::string Terminal::render(const pellumbrix_loop::run::Event& event, double seconds) const {
  // The visitor is a temporary that lives until the visit has returned its string, so its
  // reference to this terminal stays valid throughout.
  return std::visit(TerminalEventText{*this, seconds}, event.value);
}

}  // namespace pellumbrix::show
