// `kb workbench`: each subcommand reads a session file or a selection, calls one
// operation of the workbench or of the study records, and gives one JSON value.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "knowledge/cli.h"
#include "knowledge/harvest_proposers.h"
#include "knowledge/prospective.h"
#include "knowledge/study.h"
#include "knowledge/workbench/session.h"
#include "platform/files.h"
#include "platform/text.h"

namespace knowledge::cli {

namespace {

using Json = nlohmann::ordered_json;
using Value = std::expected<Json, std::string>;
using workbench::Session;

// The closing sentence of a usage error, printed by workbench_misread after the full command list.
constexpr std::string_view workbench_usage_text =
    "Use kb workbench inspect SESSION; lint SESSION; review-draft SESSION EVIDENCE; review-records SESSION EVIDENCE "
    "OPERATOR EVALUATOR; harvest SELECTION STAGING OUTPUT; edit SESSION DOCUMENT OUTPUT; or draft-study SESSION PLAN";

// Each command, the words it takes and how many.
struct WorkbenchCommand {
  std::string_view name;
  std::string_view words;
  // Counts the words after the command name, so `review-records` with 4 means five words in all.
  std::size_t count;
};
// workbench_misread checks against these counts, and workbench then indexes the words with no
// further test: `edit` reads words[3] because its row says 3. A new command needs a row, its own
// branch in workbench and an entry in both usage texts; without a branch it would fall through to
// workbench_review.
constexpr std::array<WorkbenchCommand, 7> workbench_commands = {{
    {"inspect", "SESSION", 1},
    {"lint", "SESSION", 1},
    {"review-draft", "SESSION EVIDENCE", 2},
    {"review-records", "SESSION EVIDENCE OPERATOR EVALUATOR", 4},
    {"harvest", "SELECTION STAGING OUTPUT", 3},
    {"edit", "SESSION DOCUMENT OUTPUT", 3},
    {"draft-study", "SESSION PLAN", 2},
}};
// Every command with its words; a wrong form prints it before the sentence above.
constexpr std::string_view workbench_commands_text =
    "usage: kb workbench <command> FILE...\n"
    "\n"
    "  inspect SESSION   print the session: its selection, candidates and attempts\n"
    "  lint SESSION      the lint problems of the session's last candidate\n"
    "  review-draft SESSION EVIDENCE\n"
    "                    draft a review of the last candidate from a study bundle\n"
    "  review-records SESSION EVIDENCE OPERATOR EVALUATOR\n"
    "                    the study state of the last candidate under that bundle\n"
    "  harvest SELECTION STAGING OUTPUT\n"
    "                    start a session from a selection, propose candidates from\n"
    "                    its disclosed texts (the Codex login) into the empty\n"
    "                    folder STAGING, and save the session to the new file OUTPUT\n"
    "  edit SESSION DOCUMENT OUTPUT\n"
    "                    append DOCUMENT as the next candidate and save the session\n"
    "                    to the new file OUTPUT\n"
    "  draft-study SESSION PLAN\n"
    "                    the study plan PLAN, pinned to the last candidate\n"
    "\n"
    "The words are file paths, taken as they are (no options); each command prints\n"
    "one JSON value. Candidates are retained and cited; nothing is activated or\n"
    "published.";
// 4 × 1024 × 1024 bytes. The message in workbench_input spells the limit out as 4 MiB, so a new
// value has to be changed there too.
constexpr std::size_t workbench_input_limit = 4'194'304;
// Fixed, since these commands take no options; workbench_harvest passes it to the proposer maker.
constexpr std::string_view workbench_model = "openai/gpt-6-luna";

// Why an input file of `command` did not do: "kb workbench {command}: can't read
// the {role} {path}: {why}", as for the session, so that the file is named.
std::string workbench_unread(std::string_view command, std::string_view role, const std::string& path,
                             std::string_view why) {
  // For example, `edit` with an unreadable `d.json` gives `kb workbench edit: can't read the
  // document d.json: ` and then the reason.
  return fmt::format("kb workbench {}: can't read the {} {}: {}", command, role, path, why);
}

// A selection, document or plan: UTF-8 text of at most 4 MiB; a failure names the
// file by its role in the command.
std::expected<std::string, std::string> workbench_input(std::string_view command, std::string_view role,
                                                        const std::string& path) {
  namespace files = platform::files;
  // The limit is given to the read itself, so an oversized file comes back as an error, which is
  // told apart below to get its own sentence.
  auto bytes = files::read_file(path, workbench_input_limit, files::Links::follow, files::Wipe::never);
  if (!bytes) {
    const std::string why = bytes.error() == std::errc::file_too_large ? std::string("Knowledge input exceeds 4 MiB")
                                                                       : files::io_error_text(bytes.error());
    return std::unexpected(workbench_unread(command, role, path, why));
  }
  // Checked before the text is returned, so the selection, plan and edit steps get valid UTF-8 and
  // a bad file is still reported by its path.
  if (!platform::text::is_utf8(*bytes)) {
    return std::unexpected(workbench_unread(command, role, path, "stream did not contain valid UTF-8"));
  }
  return std::move(*bytes);
}

// Whole seconds since the Unix epoch. The sign is tested before the cast because a negative count
// would wrap: -1 would become 18446744073709551615.
std::expected<std::uint64_t, std::string> workbench_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  if (seconds < 0) return std::unexpected(std::string("system time is before the Unix epoch"));
  return static_cast<std::uint64_t>(seconds);
}

// The pointer refers into session.candidates, so it holds only while the session lives and its
// candidates are not changed. An empty session gives an error, because back() on an empty vector
// is undefined.
std::expected<const workbench::Candidate*, std::string> workbench_last(const Session& session) {
  if (session.candidates.empty()) return std::unexpected(std::string(workbench::no_candidate));
  return &session.candidates.back();
}

// Lints against an empty corpus, so no corpus folder takes part.
Value workbench_lint(const Session& session) {
  auto problems = session.lint(lint::Corpus{});
  if (!problems) return std::unexpected(std::move(problems.error()));
  // Started as an array so that a candidate without problems prints `[]`; a default Json value
  // would print `null`.
  Json out = Json::array();
  for (const Problem& p : *problems) out.push_back(to_json(p));
  return out;
}

// Reads and parses the plan, then has the session draft from it; nothing is saved. Read and parse
// failures name the plan file through workbench_unread, while later ones pass on their own
// message.
Value workbench_draft_study(const Session& session, const std::string& plan_path) {
  auto text = workbench_input("draft-study", "plan", plan_path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto plan = study::Plan::from_text(*text);
  if (!plan) return std::unexpected(workbench_unread("draft-study", "plan", plan_path, plan.error().message()));
  auto drafted = session.draft_study(std::move(*plan));
  if (!drafted) return std::unexpected(std::move(drafted.error()));
  auto value = drafted->to_json();
  if (!value) return std::unexpected(value.error().message());
  // The move is needed to avoid a copy: `*value` is not a plain local name, so the return would
  // not move it by itself.
  return std::move(*value);
}

// Serves both review commands. `words` starts at EVIDENCE, after the command and the session;
// `command` is used only in the error text.
Value workbench_review(const Session& session, std::string_view command, std::span<const std::string> words) {
  // Done before the bundle is read, so a session without candidates fails whatever the evidence
  // path holds.
  auto last = workbench_last(session);
  if (!last) return std::unexpected(std::move(last.error()));
  auto bundle = prospective::Bundle::read(words[0]);
  if (!bundle) return std::unexpected(workbench_unread(command, "evidence", words[0], bundle.error()));
  auto now = workbench_now();
  if (!now) return std::unexpected(std::move(now.error()));
  const std::string& bytes = (*last)->bytes;
  // The count tells the two commands apart: review-draft leaves one word here, review-records
  // three. Past this branch words[1] is OPERATOR and words[2] is EVALUATOR.
  if (words.size() == 1) {
    auto review = prospective::review_draft(bundle->plan, bundle->report, bytes, *now);
    if (!review) return std::unexpected(std::move(review.error()));
    return review->to_json();
  }
  // A missing state is a result, not a failure of the command: its reason goes to `inconclusive`
  // with `state` null, and the evidence is printed either way.
  auto state = bundle->state(bytes, *now, words[1], words[2]);
  Json out = Json::object();
  out["state"] = state ? prospective::to_json(*state) : Json(nullptr);
  out["inconclusive"] = state ? Json(nullptr) : Json(state.error());
  out["evidence"] = bundle->to_json();
  return out;
}

// A session that could not be saved to OUTPUT, which names that file.
std::string workbench_unsaved(std::string_view command, const std::string& output, std::string_view why) {
  return fmt::format("kb workbench {}: can't write the session OUTPUT {}: {}", command, output, why);
}

// Takes the session by value because edit changes it. The change reaches the disk only through
// save, so a refused document or edit leaves OUTPUT unwritten.
Value workbench_edit(Session session, const std::string& document_path, const std::string& output) {
  auto document = workbench_input("edit", "document", document_path);
  if (!document) return std::unexpected(std::move(document.error()));
  auto edited = session.edit(*document, lint::Corpus{});
  if (!edited) return std::unexpected(std::move(edited.error()));
  if (auto saved = session.save(output); !saved)
    return std::unexpected(workbench_unsaved("edit", output, saved.error()));
  Json out = Json::object();
  out["session"] = output;
  out["candidate"] = session.candidates.empty() ? Json(nullptr) : session.candidates.back().to_json();
  return out;
}

// The words are SELECTION, STAGING and OUTPUT in that order. The selection is read, parsed and
// turned into a session before `make` is called, so a bad selection is reported without a proposer
// being set up.
Value workbench_harvest(std::span<const std::string> words, const MakeProposer& make) {
  auto text = workbench_input("harvest", "selection", words[0]);
  if (!text) return std::unexpected(std::move(text.error()));
  auto selection = workbench::Selection::from_text(*text);
  if (!selection) return std::unexpected(workbench_unread("harvest", "selection", words[0], selection.error()));
  auto session = Session::start(std::move(*selection));
  if (!session) return std::unexpected(std::move(session.error()));
  auto proposer = make(workbench_model);
  if (!proposer) return std::unexpected(std::move(proposer.error()));
  // A harvest that stops early does not return here: the session is saved as it then stands, and
  // the reason goes out as `harvest_error` beside the candidate count. Returning at once would
  // lose the candidates it already holds.
  const std::optional<std::string> stopped = session->harvest(words[1], **proposer, lint::Corpus{});
  if (auto saved = session->save(words[2]); !saved) {
    return std::unexpected(workbench_unsaved("harvest", words[2], saved.error()));
  }
  Json out = Json::object();
  out["session"] = words[2];
  out["harvest_error"] = stopped ? Json(*stopped) : Json(nullptr);
  out["candidates"] = session->candidates.size();
  return out;
}

}  // namespace

// Makes the proposer from the Codex login and hands its ownership to the caller behind the Propose
// interface. Null endpoints leave the choice of endpoints to from_login.
std::expected<std::unique_ptr<harvest::Propose>, std::string> codex_proposer(std::string_view model,
                                                                             const harvest::Endpoints* endpoints) {
  auto made = endpoints != nullptr ? harvest::CodexProposer::from_login(model, *endpoints)
                                   : harvest::CodexProposer::from_login(model);
  if (!made) return std::unexpected(std::move(made.error()));
  return std::make_unique<harvest::CodexProposer>(std::move(*made));
}

std::string_view workbench_usage() { return workbench_commands_text; }

namespace {

// Why the words name no command as given, none when they do: the commands, then the
// sentence as the last line.
std::optional<std::string> workbench_misread(std::span<const std::string> words) {
  // Puts the full command list first, then a blank line, so the reason and the short usage
  // sentence end up last on the screen.
  const auto refused = [](std::string_view why) {
    return fmt::format("{}\n\npellumbrix kb workbench: {}. {}", workbench_commands_text, why, workbench_usage_text);
  };
  // Has to come first, since the loop reads words[0].
  if (words.empty()) return refused("a command is missing");
  for (const WorkbenchCommand& command : workbench_commands) {
    if (words[0] != command.name) continue;
    // The command name itself is not counted: `edit a b` gives 2 against a count of 3, so the
    // reason reads `edit takes SESSION DOCUMENT OUTPUT, not 2 words`.
    const std::size_t given = words.size() - 1;
    if (given == command.count) return std::nullopt;
    return refused(
        fmt::format("{} takes {}, not {} {}", command.name, command.words, given, given == 1 ? "word" : "words"));
  }
  return refused(fmt::format("unknown command {}", words[0]));
}

}  // namespace

// Entry point for the subcommands. The misread check must stay first: it proves that there is a
// known command with its exact number of words, which each index below relies on.
std::expected<Json, std::string> workbench(std::span<const std::string> words, const MakeProposer& make) {
  if (auto misread = workbench_misread(words)) return std::unexpected(std::move(*misread));
  // Branches off before the session is read, because its first file is a selection and the session
  // does not exist yet.
  if (words[0] == "harvest") return workbench_harvest(words.subspan(1), make);
  auto session = Session::read(words[1]);
  if (!session) return std::unexpected(workbench_unread(words[0], "session", words[1], session.error()));
  if (words[0] == "inspect") return session->to_json();
  if (words[0] == "lint") return workbench_lint(*session);
  if (words[0] == "draft-study") return workbench_draft_study(*session, words[2]);
  // The session may be moved away here because this branch returns and nothing reads it
  // afterwards.
  if (words[0] == "edit") return workbench_edit(std::move(*session), words[2], words[3]);
  // Both review commands end here. Dropping two words turns `review-records S E O V` into E, O and
  // V, the positions workbench_review expects.
  return workbench_review(*session, words[0], words.subspan(2));
}

}  // namespace knowledge::cli
