// The run-evidence commands: claim publishes a graded run, reproduce publishes a
// rerun of a reproduce quest's claim; and the run record reader they share with award.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "nostr/xp.h"
#include "nostr/xp/reproduce.h"
#include "pellumbrix/kbnet.h"
#include "pellumbrix/xpnet/xpnet.h"
#include "platform/files.h"
#include "platform/text.h"
#include "xp_ledger/xp_ledger.h"

namespace pellumbrix::xpnet {
namespace evidence_detail {

// A summary.json is far below this; the run record reader refuses what is above 1 MiB.
constexpr std::size_t summary_limit = 16 * 1024 * 1024;

}  // namespace evidence_detail

// A run directory stands for the summary.json inside it, so "runs/a" reads "runs/a/summary.json".
// Any other path is taken as the file itself.
std::expected<std::string, std::string> record_bytes(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code overload keeps a path that can't be examined from throwing. It counts as a file
  // instead, and the read below reports the failure with the path.
  const std::filesystem::path file = std::filesystem::is_directory(path, error) ? path / "summary.json" : path;
  auto bytes = platform::files::read_file(file, evidence_detail::summary_limit, platform::files::Links::follow,
                                          platform::files::Wipe::never);
  if (!bytes) return std::unexpected(fmt::format("can't read {}: {}", file.string(), bytes.error().message()));
  return std::move(*bytes);
}

// The result is the objection: nullopt means the bytes are the run record the evidence names, and
// text says why they aren't. The evidence has to parse first, because the record to compare
// against comes out of it.
std::optional<std::string> check_record(const nostr::domain::event::Event& evidence, std::string_view bytes) {
  auto read = nostr::xp::reproduce::parse_run_evidence(evidence);
  if (!read) return fmt::format("the reproduction: {}", read.error().display());
  if (auto r = nostr::xp::reproduce::check_run_record(read->record, bytes); !r) {
    return fmt::format("the run record isn't the one the reproduction names: {}", r.error().display());
  }
  return std::nullopt;
}

// The options, the file, the key and the event itself are all settled before the relay is opened,
// so a run that can't be claimed never causes a connection.
Outcome claim(const XpOptions& options, const std::filesystem::path& key, const Io& io) {
  auto url = relay_url(options);
  if (!url) return std::unexpected(std::move(url.error()));
  if (!options.record) {
    return std::unexpected(std::string("name the run with --record RUN (its directory or summary.json)"));
  }
  auto bytes = record_bytes(*options.record);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The two defaults apply separately, so a version given without a benchmark is paired with
  // terminal-bench. The recipe here and the record below come from the same bytes and so describe
  // the same run.
  auto recipe = nostr::xp::reproduce::recipe_from_summary(*bytes, options.benchmark.value_or("terminal-bench"),
                                                          options.benchmark_version.value_or("2.1"));
  if (!recipe) return std::unexpected(fmt::format("{}: {}", options.record->string(), recipe.error().display()));
  auto record = nostr::xp::reproduce::record_from_summary(*bytes);
  if (!record) return std::unexpected(record.error().display());
  auto identity = load_key(key, "signing as", io);
  if (!identity) return std::unexpected(std::move(identity.error()));
  // The signer fills both key arguments and nothing is cited, since a claim stands on its own.
  // reproduce passes the claim's author as the second key and cites the claim's id.
  auto built = nostr::xp::reproduce::run_evidence(identity->pubkey(), identity->pubkey(), *recipe, *record, {});
  if (!built) return std::unexpected(built.error().display());
  auto event = sign(*identity, std::move(*built), *io.clock);
  if (!event) return std::unexpected(std::move(event.error()));
  // The signed event is read back with the parser that reproduce and check_record use, so one they
  // couldn't read is never published. The line printed below also takes its values from this
  // reading.
  auto read = nostr::xp::reproduce::parse_run_evidence(*event);
  if (!read) return std::unexpected(read.error().display());
  auto relay = connect(*url, *identity, io);
  if (!relay) return std::unexpected(std::move(relay.error()));
  if (auto published = relay->publish(*event); !published) return std::unexpected(published.error().message());
  fmt::print(io.out, "claim {} published: {} on {} ({}), reward {}; recipe {}\n", event->id, read->recipe.task,
             read->recipe.model, read->verdict, platform::text::positional_float(read->record.reward),
             read->recipe_digest);
  // A failed run is published like a passed one; the status only mirrors the verdict. 1 here means
  // a published claim whose verdict isn't "pass", while a command that couldn't finish returns
  // error text instead.
  return static_cast<std::uint8_t>(read->verdict == "pass" ? 0 : 1);
}

// Walks from the quest to the claim it names, then builds evidence from the claim's recipe and the
// user's own run record. Error text means the command couldn't get that far, 1 means the run isn't
// an accepted reproduction, and 0 means it was published.
Outcome reproduce(const XpOptions& options, const std::filesystem::path& key, const Io& io) {
  auto url = relay_url(options);
  if (!url) return std::unexpected(std::move(url.error()));
  if (!options.quest) return std::unexpected(std::string("name the quest version with --quest ID@VERSION"));
  // Only the first referee given is used. An empty list and a key that doesn't parse both end in
  // the message below.
  const auto referee = options.referees.empty() ? std::nullopt : xp_ledger::parse_key(options.referees.front());
  if (!referee) return std::unexpected(std::string("name the quest's referee with --referee KEY (an npub or hex key)"));
  if (!options.record) {
    return std::unexpected(std::string("name your run with --record RUN (its directory or summary.json)"));
  }
  const std::string& wanted = *options.quest;
  auto bytes = record_bytes(*options.record);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto identity = load_key(key, "signing as", io);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto relay = connect(*url, *identity, io);
  if (!relay) return std::unexpected(std::move(relay.error()));
  auto versions = my_quests(*relay, *referee, wanted);
  if (!versions) return std::unexpected(std::move(versions.error()));
  if (versions->empty()) {
    return std::unexpected(fmt::format("{} has no quest {} on this relay", xp_ledger::npub(*referee), wanted));
  }
  // my_quests keeps only this referee's events at this address, so several results are rival texts
  // of one version. There is no ground for choosing between them, and the command stops.
  if (versions->size() > 1) return std::unexpected(fmt::format("{} has conflicting versions on this relay", wanted));
  auto quest = nostr::xp::parse_quest(versions->front());
  if (!quest) return std::unexpected(quest.error().display());
  // The rule and the presence of a claim are tested together because the lookup below dereferences
  // the claim.
  if (quest->acceptance.rule != "reproduce" || !quest->acceptance.claim) {
    return std::unexpected(fmt::format("{} isn't a reproduce quest", wanted));
  }
  auto claim_event = by_id(*relay, quest->acceptance.claim->id, nostr::xp::run_kind, "claim");
  if (!claim_event) return std::unexpected(std::move(claim_event.error()));
  auto claimed = nostr::xp::reproduce::parse_run_evidence(*claim_event);
  if (!claimed) return std::unexpected(fmt::format("the claim: {}", claimed.error().display()));
  auto record = nostr::xp::reproduce::record_from_summary(*bytes);
  if (!record) return std::unexpected(fmt::format("{}: {}", options.record->string(), record.error().display()));
  const std::vector<std::string> cites{claim_event->id};
  // The recipe is the claim's and only the record comes from the user's summary, so the evidence
  // states what the quest's claim ran and how this run of it went.
  auto built = nostr::xp::reproduce::run_evidence(identity->pubkey(), claim_event->pubkey, claimed->recipe.to_value(),
                                                  *record, cites);
  // A refusal here is an answer about the run, so it is printed and gives status 1 rather than
  // error text.
  if (!built) {
    fmt::print(io.out, "{}: not a reproduction: {}\n", wanted, built.error().display());
    return std::uint8_t{1};
  }
  auto event = sign(*identity, std::move(*built), *io.clock);
  if (!event) return std::unexpected(std::move(event.error()));
  // Holds the signed event against the quest and the claim before it is sent, so a run the quest
  // wouldn't accept leaves nothing on the relay.
  if (auto accepted = nostr::xp::reproduce::check_reproduce(*quest, *claim_event, *event); !accepted) {
    fmt::print(io.out, "{}: not a reproduction the quest accepts: {}\n", wanted, accepted.error().display());
    return std::uint8_t{1};
  }
  if (auto published = relay->publish(*event); !published) return std::unexpected(published.error().message());
  fmt::print(io.out,
             "{}: reproduction {} published. Send {} to the referee, {}, with this event ID; it checks the file "
             "before it awards the quest.\n",
             wanted, event->id, options.record->string(), xp_ledger::npub(*referee));
  return std::uint8_t{0};
}

}  // namespace pellumbrix::xpnet
