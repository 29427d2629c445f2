// The referee pass: reading the relay, the refusal state and the adoption queue,
// quest versions, award signing and refusals, and the check and adopt stages.
#include "pellumbrix/xpnet/eval/referee.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fmt/format.h>
#include <system_error>

#include "nostr/ext.h"
#include "nostr/xp/eval_adopt.h"
#include "nostr/xp/eval_check.h"
#include "pellumbrix/kbnet.h"
#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/locked_file.h"
#include "platform/text.h"
#include "user_home/user_home.h"
#include "xp_ledger/xp_ledger.h"

namespace pellumbrix::xpnet::eval {
namespace referee_detail {

// The refusal state only grows by a line per refusal; anything larger is not ours.
constexpr std::size_t state_file_limit = 64 * 1024 * 1024;

// A path given as an option is taken as it stands, and the home folder isn't even looked up.
// Without an option the relative path is joined to the home folder, and without a home folder the
// result is none. `read_state`, `write_state` and `write_queue` accept that none, so a pass can
// still run without these files.
std::optional<std::filesystem::path> under_home(const std::optional<std::filesystem::path>& option,
                                                std::string_view relative) {
  if (option) return option;
  auto home = user_home::home_dir();
  if (!home) return std::nullopt;
  return *home / relative;
}

// "{code}: {message}" with the code's case name, as refusal reasons show it.
std::string reason_of(const nostr::contracts::error::ContractError& error) {
  return fmt::format("{}: {}", nostr::contracts::error::debug_text(error.code), error.message);
}

// A version's number after the last at sign of its d; none when not a number.
std::optional<std::uint64_t> version_number(std::string_view d) {
  // The last at sign counts, so "a@b@12" gives 12, while "quest" without one gives none.
  const std::size_t at = d.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return platform::text::unsigned_decimal(d.substr(at + 1));
}

// Copies the answer onto the end of `into` and also hands it back. A failed query leaves `into` as
// it was and comes back as the relay's message.
std::expected<std::vector<Event>, std::string> append_query(const Query& query, const Json& filter,
                                                            std::vector<Event>& into) {
  auto answer = query(filter);
  if (!answer) return std::unexpected(answer.error().message());
  into.insert(into.end(), answer->begin(), answer->end());
  return std::move(*answer);
}

// Publishes the next version of quest `id` with this acceptance, numbered past
// every numbered version the referee holds.
std::expected<Event, std::string> new_version(Pass& pass, const std::string& id, std::string_view season,
                                              const std::string& title, const std::string& objective,
                                              const Json& acceptance, std::string_view award) {
  // Starting from 0 makes the first version number 1. With "q@1" and "q@3" held, the maximum is 3
  // and the next version is 4, so a gap isn't filled.
  std::uint64_t version = 0;
  for (const auto& [event, quest] : pass.mine.quests) {
    // The at sign is part of the prefix, so the id "check" doesn't match the address
    // "check-long@2".
    if (!quest.address.starts_with(id + "@")) continue;
    if (const auto number = version_number(quest.address)) version = std::max(version, *number);
  }
  // `season` and `award` arrive as JSON text and are parsed here so that the body holds them as
  // objects rather than quoted strings. Both are dereferenced without a test, so callers must pass
  // valid JSON.
  const Json body = {{"id", id},
                     {"version", version + 1},
                     {"season", *platform::json::read_text(season)},
                     {"title", title},
                     {"objective", objective},
                     {"acceptance", acceptance},
                     {"reference", nullptr},
                     {"award", *platform::json::read_text(award)}};
  auto unsigned_event = nostr::xp::quest(body);
  if (!unsigned_event) return std::unexpected(fmt::format("{}: {}", id, unsigned_event.error().display()));
  auto event = sign(pass.identity, std::move(*unsigned_event), *pass.io.clock);
  if (!event) return std::unexpected(std::move(event.error()));
  // The signed event is parsed back before it goes out. That confirms it reads as a quest, and it
  // yields the parsed form that `mine.quests` keeps beside the event.
  auto quest = nostr::xp::parse_quest(*event);
  if (!quest) return std::unexpected(quest.error().display());
  if (auto published = pass.publish(*event); !published) return std::unexpected(std::move(published.error()));
  fmt::print(pass.io.out, "{}: quest {} published ({} XP, season {})\n", quest->address, short_id(event->id),
             quest->total(), quest->season.id);
  // The tally and `mine.quests` change only after the relay took the event. Adding the version
  // here lets a later `ensure_quest` in the same pass find it instead of publishing another one
  // for the same releases.
  pass.tally.published += 1;
  pass.mine.quests.emplace_back(*event, std::move(*quest));
  return std::move(*event);
}

// The check stage for one publication.
std::expected<void, std::string> check_one(Pass& pass, const Seen& seen, const Templates& set,
                                           const nostr::eval_ext::Indexed& check) {
  const auto& publication = check.publication;
  // A publication that checks nothing isn't this stage's business and passes without a refusal.
  // Throughout this function an empty success means "go on with the next publication", also after
  // a refusal; an error ends the whole pass.
  if (!publication.check) return {};
  const auto result = seen.publications.find(*publication.check);
  if (result == seen.publications.end()) {
    pass.refuse("check", check.event.id, "the result it checks isn't on the relay");
    return {};
  }
  // The template is chosen by the checked result, not by the check itself. A result no template
  // covers, or one whose season is closed, is skipped silently: it isn't counted as refused and
  // leaves no refusal key. The null test must come first because the season is read through the
  // pointer.
  const CheckTemplate* chosen = template_for(set.checks, seen.releases, result->second.publication);
  if (chosen == nullptr || !season_text_open(chosen->season, pass.now)) return {};
  const auto& subject = result->second.publication.subject;
  // A result that names no subject and a subject whose release wasn't fetched both end up at
  // `end()`, so one test and one refusal cover the two cases.
  const auto subject_release = subject ? seen.releases.find(subject->id) : seen.releases.end();
  if (subject_release == seen.releases.end()) {
    pass.refuse("check", check.event.id, "the tool's release isn't on the relay");
    return {};
  }
  const auto checker = nostr::eval_ext::verified_trainer(publication, seen.requests);
  const auto evaluator = nostr::eval_ext::verified_trainer(result->second.publication, seen.requests);
  if (!checker || !evaluator) {
    pass.refuse("check", check.event.id, "a hosted run's signed request isn't available");
    return {};
  }
  // Three parties are compared here: who made the check, who made the result, and the key that
  // published the suite. This runs before `ensure_quest`, so a check refused here causes no quest
  // version to be published.
  if (auto distinct = xp_ledger::eval::distinct_trainers(seen.trainers, *checker, *evaluator,
                                                         result->second.publication.suite.pubkey);
      !distinct) {
    pass.refuse("check", check.event.id, distinct.error().message());
    return {};
  }
  // The lookup isn't tested, so it relies on `template_for` returning a template only when the
  // suite's release is in this same map. Keep that condition if template selection changes.
  const Event& suite_release = seen.releases.find(result->second.publication.suite.id)->second;
  // The awards are computed from the quest event, so the version has to exist first. It therefore
  // stays published even when the award rules then refuse the check.
  auto quest = pass.ensure_quest(*chosen, suite_release, subject_release->second);
  if (!quest) return std::unexpected(std::move(quest.error()));
  auto awards = nostr::xp::eval_check::eval_check_awards(*quest, result->second.event, check.event, seen.requests,
                                                         pass.now);
  if (!awards) {
    pass.refuse("check", check.event.id, reason_of(awards.error()));
    return {};
  }
  return pass.publish_awards(*awards, *quest);
}

// The adopt stage for one published release of the defaults package.
std::expected<void, std::string> adopt_one(Pass& pass, const Seen& seen, const AdoptTemplate& adopt,
                                           std::string_view package, const xp_ledger::eval::ReleasePair& release,
                                           std::span<const Event> publication_events) {
  const auto documents = xp_ledger::eval::adoption_documents(release.event, seen.documents);
  // When the release's documents can't be had, it is passed over without a refusal. The next pass
  // reads the documents again and may then get further.
  if (!documents) return {};
  const auto& adopts = release.release.manifest.dependencies;
  for (const std::string& document : documents->admissions) {
    const auto admission = nostr::eval_ext::parse_admission(document);
    if (!admission || !admission->subject.event) continue;
    const auto& subject_ref = *admission->subject.event;
    // An admission counts only if the release it admits is among this release's dependencies. One
    // release can carry several admissions, and each that qualifies gets its own quest lookup and
    // awards.
    if (std::find(adopts.begin(), adopts.end(), subject_ref.id) == adopts.end()) continue;
    // Only the admission's reference is at hand here, not the subject's event, so the pointer is
    // built by hand with the same three keys that `pointer` gives.
    const Json subject = {{"id", subject_ref.id}, {"pubkey", subject_ref.pubkey}, {"kind", nostr::xp::release_kind}};
    auto quest = pass.ensure_quest(adopt, subject, package);
    if (!quest) return std::unexpected(std::move(quest.error()));
    const nostr::xp::eval_adopt::Adoption adoption{release.event,      documents->manifest, document,
                                                   publication_events, publication_events,  seen.requests,
                                                   &seen.publications};
    auto awards = nostr::xp::eval_adopt::eval_adopt_awards(*quest, adoption, pass.now);
    if (!awards) {
      pass.refuse("adoption", release.event.id, reason_of(awards.error()));
      // A refusal concerns this admission alone, so the loop goes on with the next. A quest or
      // publishing error instead returns and ends the pass.
      continue;
    }
    if (auto published = pass.publish_awards(*awards, *quest); !published) return published;
  }
  return {};
}

}  // namespace referee_detail

// ---- reading ----

std::expected<Seen, std::string> read(const Query& query, std::string_view package,
                                      const std::optional<std::filesystem::path>& documents_dir) {
  using referee_detail::append_query;
  // The part before the colon is the author's key: "k:defaults" gives "k". Without a colon `find`
  // returns npos and the whole text is taken.
  const std::string author(package.substr(0, package.find(':')));
  Seen seen;
  // Separate queries give each filter its own limit of 1,000 events, so many requests can't push
  // publications out of the answer. The answers are gathered in `seen.events`, and the first
  // failure ends the read.
  const Json filters[] = {
      Json{{"kinds", {nostr::eval_ext::publication_kind}},
           {"#t", {nostr::eval_ext::ext_eval_marker}},
           {"limit", filter_limit}},
      Json{{"kinds", {13193, 13195}}, {"limit", filter_limit}},
      Json{{"kinds", {nostr::eval_ext::request_kind}}, {"limit", filter_limit}},
  };
  for (const Json& filter : filters) {
    if (auto read = append_query(query, filter, seen.events); !read) return std::unexpected(std::move(read.error()));
  }
  // The defaults author's releases go to a list of their own because `documents_for`,
  // `defaults_releases` and `adopted` work on that list alone.
  auto releases = append_query(
      query, Json{{"kinds", {nostr::xp::release_kind}}, {"authors", {author}}, {"limit", filter_limit}},
      seen.author_releases);
  if (!releases) return std::unexpected(std::move(releases.error()));
  seen.publications = xp_ledger::eval::publications(seen.events);

  // The set removes repeats: ten results on one suite ask for its release once. It also serves
  // below to turn away events that were not asked for.
  TextSet cited;
  for (const auto& [id, indexed] : seen.publications) {
    cited.insert(indexed.publication.suite.id);
    if (indexed.publication.subject) cited.insert(indexed.publication.subject->id);
  }
  const std::vector<std::string> ids(cited.begin(), cited.end());
  auto fetched = query_by_ids(query, ids, [&](Event event) {
    // Only the cited releases that read as package records; nothing else is kept.
    if (event.kind != nostr::xp::release_kind || !cited.contains(event.id) || !nostr::ext::parse_record(event)) return;
    seen.releases.insert_or_assign(event.id, std::move(event));
  });
  if (!fetched) return std::unexpected(fetched.error().message());
  // This has to follow the author's releases, since they are what pins the documents.
  seen.documents = documents_for(query, documents_dir, seen.author_releases);
  seen.requests = xp_ledger::eval::requests(seen.events);
  seen.trainers = xp_ledger::trainers::Trainers::read(seen.events);
  // Releases join `seen.events` only now, after the publications, requests and trainers were drawn
  // from it. The candidate search at the end of a pass is given the full list.
  seen.events.insert(seen.events.end(), seen.author_releases.begin(), seen.author_releases.end());
  for (const auto& [id, event] : seen.releases) seen.events.push_back(event);
  return seen;
}

// Rebuilds from the relay what this key has already done, which is what keeps a repeated pass from
// signing the same award again. Events that don't parse are left out rather than failing the read.
std::expected<Mine, std::string> mine(const Query& query, std::string_view referee) {
  auto answer = query(Json{{"kinds", {nostr::xp::quest_kind, nostr::xp::award_kind, nostr::xp::revocation_kind}},
                           {"authors", {std::string(referee)}},
                           {"limit", filter_limit}});
  if (!answer) return std::unexpected(answer.error().message());
  // Revocations are collected in a first pass over the answer because one may stand before or
  // after the award it names.
  TextSet revoked;
  for (const Event& event : *answer) {
    if (event.kind != nostr::xp::revocation_kind) continue;
    if (auto revocation = nostr::xp::parse_revocation(event)) revoked.insert(revocation->award.id);
  }
  Mine out;
  for (const Event& event : *answer) {
    if (event.kind == nostr::xp::award_kind) {
      // A revoked award adds neither its key nor a payment. Its key can thus be signed again, and
      // its place under the version's limit is free.
      if (revoked.contains(event.id)) continue;
      auto award = nostr::xp::parse_award(event);
      if (!award) continue;
      out.awarded.insert(award->key);
      // The counter starts at zero on first use. Its key must have the same form as the address
      // `publish_awards` builds with `nostr::xp::coordinate`, or the limit would be tested against
      // the wrong count.
      out.paid[award->coordinate] += 1;
    } else if (event.kind == nostr::xp::quest_kind) {
      if (auto quest = nostr::xp::parse_quest(event)) out.quests.emplace_back(event, std::move(*quest));
    }
  }
  return out;
}

// ---- the refusal state and the adoption queue ----

std::optional<std::filesystem::path> state_file(const XpOptions& options) {
  return referee_detail::under_home(options.state, ".velquarine/referee/eval-refusals.json");
}

std::optional<std::filesystem::path> queue_file(const XpOptions& options) {
  return referee_detail::under_home(options.queue, ".velquarine/quorb-defaults/candidates.json");
}

// All or nothing: a single element that isn't a string discards the whole list. The price of an
// empty result is only that known refusals are printed once more.
TextSet read_state(const std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  const auto text = platform::files::read_file(*path, referee_detail::state_file_limit, platform::files::Links::follow,
                                               platform::files::Wipe::never);
  if (!text || !platform::text::is_utf8(*text)) return {};
  const auto value = platform::json::read_text(*text);
  if (!value || !value->is_array()) return {};
  TextSet out;
  for (const Json& element : *value) {
    if (!element.is_string()) return {};
    out.insert(element.get<std::string>());
  }
  return out;
}

// The set holds the keys read at the start plus those added during the pass, so the rewrite keeps
// old refusals. If the old file couldn't be read, its content is replaced by this pass's keys
// alone.
void write_state(const std::optional<std::filesystem::path>& path, const TextSet& refusals) {
  if (!path) return;
  if (path->has_parent_path()) {
    (void)platform::files::ensure_dir(path->parent_path(), 0777, platform::files::Links::follow);
  }
  Json list = Json::array();
  for (const std::string& key : refusals) list.push_back(key);
  // By default `dump` throws on bytes that aren't UTF-8. With `replace` they become the
  // replacement character, so an odd refusal reason can't break the pass here, and `read_state`
  // finds valid UTF-8 next time.
  const std::string text = list.dump(-1, ' ', false, Json::error_handler_t::replace);
  // A plain rewrite: the state only decides which refusal lines are shown again.
  auto file = platform::locked_file::open_shared_file(*path, 0666);
  if (file) (void)platform::locked_file::rewrite(file->get(), text);
}

std::expected<void, std::string> write_queue(const std::optional<std::filesystem::path>& path,
                                             std::span<const xp_ledger::eval::Candidate> candidates) {
  // Without a path there is nowhere to write, and that counts as success. Failures beyond this
  // point are reported, unlike those in `write_state`.
  if (!path) return {};
  if (path->has_parent_path()) {
    if (auto made = platform::files::ensure_dir(path->parent_path(), 0777, platform::files::Links::follow); !made) {
      return std::unexpected(
          fmt::format("{}: {}", path->parent_path().string(), platform::files::io_error_text(made.error())));
    }
  }
  const std::string text = xp_ledger::eval::candidates_text(candidates);
  // Whole or not at all: a reader never finds a torn queue.
  if (auto written = platform::files::write_atomic(*path, text, platform::files::creation_mode(0666)); !written) {
    return std::unexpected(fmt::format("{}: {}", path->string(), platform::files::io_error_text(written.error())));
  }
  return {};
}

// ---- the pass's operations ----

std::expected<Event, std::string> Pass::ensure_quest(const CheckTemplate& check, const Event& suite,
                                                     const Event& subject) {
  // Only the suite and subject ids are compared. Changing a template's title, award or
  // `max_awards` therefore doesn't produce a new version while one for the same two releases is
  // held.
  for (const auto& [event, quest] : mine.quests) {
    if (!quest.address.starts_with(check.id + "@") || !quest.acceptance.eval) continue;
    const auto& eval = *quest.acceptance.eval;
    if (eval.suite && eval.suite->id == suite.id && eval.subject.id == subject.id) return event;
  }
  const Json acceptance = {{"rule", "eval-check"},
                           {"suite", pointer(suite)},
                           {"subject", pointer(subject)},
                           {"max_awards", check.max_awards}};
  return referee_detail::new_version(*this, check.id, check.season, check.title, check.objective, acceptance,
                                     check.award);
}

std::expected<Event, std::string> Pass::ensure_quest(const AdoptTemplate& adopt, const Json& subject,
                                                     std::string_view defaults) {
  const std::string subject_id = subject.value("id", std::string());
  for (const auto& [event, quest] : mine.quests) {
    if (!quest.address.starts_with(adopt.id + "@") || !quest.acceptance.eval) continue;
    // The subject's id alone decides, so a later defaults release that still depends on the same
    // tool release reuses this version.
    if (quest.acceptance.eval->subject.id == subject_id) return event;
  }
  const Json acceptance = {{"rule", "eval-adopt"}, {"defaults", defaults}, {"subject", subject}};
  return referee_detail::new_version(*this, adopt.id, adopt.season, adopt.title, adopt.objective, acceptance,
                                     adopt.award);
}

// Awards go out one at a time, not as a unit. If the third of four fails, the first two stay on
// the relay and the next pass finds their keys through `mine`.
std::expected<void, std::string> Pass::publish_awards(std::span<const nostr::kb::Unsigned> awards,
                                                      const Event& quest_event) {
  auto quest = nostr::xp::parse_quest(quest_event);
  if (!quest) return std::unexpected(quest.error().display());
  const std::string address = nostr::xp::coordinate(quest_event.pubkey, quest->address);
  for (const nostr::kb::Unsigned& award : awards) {
    const auto content = platform::json::read_text(award.content);
    // The placeholder iterator is never compared: the test below checks for an object first and
    // stops there otherwise.
    const auto key = content && content->is_object() ? content->find("key") : Json::const_iterator();
    if (!content || !content->is_object() || key == content->end() || !key->is_string()) {
      return std::unexpected(std::string("an award without a key"));
    }
    const std::string& award_key = key->get_ref<const std::string&>();
    // The key is tested before the limit, so an award signed earlier counts as already given even
    // when the version is full, not as a refusal.
    if (mine.awarded.contains(award_key)) {
      tally.already += 1;
      continue;
    }
    // The count is looked up afresh for each award because the loop raises it. With a limit of 2
    // and 1 paid, the first of three new awards is signed and the other two are refused. A version
    // without a limit skips the test.
    const auto paid = mine.paid.find(address);
    const std::uint64_t count = paid == mine.paid.end() ? 0 : paid->second;
    if (const auto limit = quest->award_limit(); limit && count >= *limit) {
      refuse("award", quest_event.id, "the quest version paid its max_awards");
      continue;
    }
    auto event = identity.signer().sign(now, award.kind, award.tags, award.content);
    if (!event) return std::unexpected(event.error().message());
    // Parsing comes before publishing because `mine` drops awards it can't parse. Such an award on
    // the relay would be overlooked by the next pass and its key taken as new.
    auto read = nostr::xp::parse_award(*event);
    if (!read) return std::unexpected(read.error().display());
    if (auto published = publish(*event); !published) return std::unexpected(std::move(published.error()));
    // The line shows the first awardee only; the fallbacks keep an award without awardees from
    // dereferencing null.
    const nostr::xp::Awardee* first = read->awardees.empty() ? nullptr : &read->awardees.front();
    fmt::print(io.out, "{}: award {} signed: {} {} XP to {}\n", quest->address, short_id(event->id),
               first ? first->role : std::string(), first ? first->xp : 0,
               xp_ledger::npub(first ? first->pubkey : std::string()));
    // Recorded only once the relay has accepted the award, so a failed publish doesn't use up the
    // key or a place under the limit.
    mine.awarded.insert(award_key);
    mine.paid[address] += 1;
    tally.awards_signed += 1;
  }
  return {};
}

// The tally rises on each call, but the line is printed only when the key is new to the set, which
// starts with the stored keys. The key includes the reason: the same event refused for a different
// reason is shown again.
void Pass::refuse(std::string_view kind, std::string_view id, std::string_view reason) {
  tally.refused += 1;
  if (refusals.insert(fmt::format("{}:{}:{}", kind, id, reason)).second) {
    fmt::print(io.out, "refused {} {}: {}\n", kind, short_id(id), reason);
  }
}

// ---- the pass and the command ----

std::expected<Tally, std::string> referee_pass(const XpOptions& options, const quorb::relay::Identity& identity,
                                               const Io& io) {
  // The URL, templates and package are settled before the relay is opened, so a wrong setting
  // fails without any connection.
  auto url = relay_url(options);
  if (!url) return std::unexpected(std::move(url.error()));
  auto set = templates(options.quests);
  if (!set) return std::unexpected(std::move(set.error()));
  auto package = defaults_package(options);
  if (!package) return std::unexpected(std::move(package.error()));
  const auto documents = documents_path(options);
  const auto state = state_file(options);
  auto relay = kbnet::Relay::open(*url, identity, io.err);
  if (!relay) return std::unexpected(relay.error().message());
  const Query query = [&relay](const Json& filter) { return relay->query(filter); };
  auto seen = read(query, *package, documents);
  if (!seen) return std::unexpected(std::move(seen.error()));
  auto own = mine(query, identity.pubkey());
  if (!own) return std::unexpected(std::move(own.error()));
  const Publish publish = [&relay](const Event& event) -> std::expected<void, std::string> {
    if (auto published = relay->publish(event); !published) return std::unexpected(published.error().message());
    return {};
  };
  // The values are given by position and must follow the order of `Pass`'s fields. `now` is read
  // once, so season tests and award times agree throughout the pass. `publish` and `query` refer
  // to the local `relay`, which has to outlive their use.
  Pass pass{std::move(*own), {}, publish, identity, read_state(state), now(*io.clock), io};

  for (const auto& [id, indexed] : seen->publications) {
    if (auto done = referee_detail::check_one(pass, *seen, *set, indexed); !done) {
      // Leaving here skips both files written below. What was already published stays on the
      // relay, and refusal lines new in this pass will be printed again next time.
      return std::unexpected(std::move(done.error()));
    }
  }
  if (set->adopt && season_text_open(set->adopt->season, pass.now)) {
    // One flat list is built up front and shared by all releases, since the adoption rules take
    // the events without their index.
    std::vector<Event> publication_events;
    publication_events.reserve(seen->publications.size());
    for (const auto& [id, indexed] : seen->publications) publication_events.push_back(indexed.event);
    for (const auto& release : xp_ledger::eval::defaults_releases(seen->author_releases, *package, seen->documents)) {
      if (auto done = referee_detail::adopt_one(pass, *seen, *set->adopt, *package, release, publication_events);
          !done) {
        return std::unexpected(std::move(done.error()));
      }
    }
  }
  // The candidate search runs even when there is no adopt template or its season is closed; only
  // the awards depend on those.
  const auto adopted = xp_ledger::eval::adopted(seen->author_releases, *package, seen->documents);
  pass.tally.candidates = xp_ledger::eval::candidates(seen->events, seen->trainers, adopted);
  // The refusal state goes first, so it is kept even if writing the queue then fails the pass.
  write_state(state, pass.refusals);
  if (auto written = write_queue(queue_file(options), pass.tally.candidates); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // A member isn't moved implicitly on return; without `std::move` the candidate list would be
  // copied.
  return std::move(pass.tally);
}

Outcome referee(const XpOptions& options, const std::filesystem::path& key, const Io& io) {
  auto identity = quorb::relay::Identity::load_from(key);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto tally = referee_pass(options, *identity, io);
  if (!tally) return std::unexpected(std::move(tally.error()));
  // Candidates are only announced here. Adopting one is a separate command, and the printed line
  // carries the full subject id that command needs beside the short one.
  for (const auto& candidate : tally->candidates) {
    fmt::print(io.out,
               "candidate for Quorb's defaults: tool release {} ({}), {}; an operator decides with `pellumbrix xp "
               "adopt --subject {}`\n",
               short_id(candidate.subject), candidate.definition,
               platform::text::counted(candidate.results.size(), "confirmed Better result"), candidate.subject);
  }
  fmt::print(io.out, "referee pass as {}: {} signed, {} published, {} already awarded, {} refused, {}\n",
             xp_ledger::npub(identity->pubkey()), platform::text::counted(tally->awards_signed, "award"),
             platform::text::counted(tally->published, "quest version"), tally->already, tally->refused,
             platform::text::counted(tally->candidates.size(), "candidate"));
  // Refusals and waiting candidates don't affect the result: a pass that ran to its end returns 0.
  return static_cast<std::uint8_t>(0);
}

}  // namespace pellumbrix::xpnet::eval
