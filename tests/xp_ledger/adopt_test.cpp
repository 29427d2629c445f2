// Adoption into the defaults package: the admission, manifest, release and locator
// builders, the published releases and the documents they pin, and the whole road
// from candidate to verified awards.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "nostr/eval_ext.h"
#include "nostr/eval_fixtures.h"
#include "nostr/nip19.h"
#include "nostr/node_peer.h"
#include "nostr/xp/eval_adopt.h"
#include "nostr/xp/eval_check.h"
#include "xp_ledger/adopt.h"
#include "xp_ledger/defaults.h"
#include "xp_ledger/deployment.h"
#include "xp_ledger/eval.h"
#include "xp_ledger/ledger.h"
#include "xp_ledger/trainers.h"
#include "xp_ledger/xp_ledger.h"

namespace adopt_test {

namespace adopt = xp_ledger::adopt;
namespace ev = xp_ledger::eval;
using eval_test::Event;
using eval_test::Json;
using eval_test::pub;
using own_test::verdict;

// The package name is built from the kRoot key, the same key that Adopted::release signs with. A
// release signed by another key therefore belongs to another package, which the kToolAuthor
// release below relies on.
const std::string kPackage = adopt::package_of(pub(eval_test::kRoot));

// The id of the check an unsigned eval-adopt award cites.
std::string adoption_pair_check(const nostr::kb::Unsigned& award) {
  // Evidence is positional: entry 0 is the release, 1 the result and 2 the check that confirms it.
  // The hand-built evidence in TheLedgerTriesEachHeldAdmission keeps the same order, so a
  // reordering would make this return the wrong event's id.
  return own_test::parse(award.content)["evidence"][2]["id"].get<std::string>();
}

// A candidate: a result on the tool, three confirming checks, a validation.
struct Adopted {
  // Members are initialised in declaration order, and result, validation and checks are all made
  // from w. The validation and the checks also take result, so w has to stay first and result
  // second.
  eval_test::World w;
  Event result = w.result();
  Event validation = w.validation(result);
  // Three different checkers confirm the same result, at 1200, 1201 and 1202. The adoption test
  // later expects exactly three adoption awards from this set-up.
  std::vector<Event> checks{w.check(result, eval_test::kCheckers[0], 1200),
                            w.check(result, eval_test::kCheckers[1], 1201),
                            w.check(result, eval_test::kCheckers[2], 1202)};
  std::vector<Event> events() const {
    std::vector<Event> out{w.tool.event, w.suite.event, w.suite2.event, result, validation};
    out.insert(out.end(), checks.begin(), checks.end());
    return out;
  }
  std::string admission(std::uint64_t expires_at = 5000) const {
    // The dereference presumes that the builder accepts this result and validation, so refusals
    // are tested by calling adopt::admission directly. The default expiry of 5000 lies after the
    // release times used below (1300 to 1500), while a caller passing 1000 gets an admission that
    // has already lapsed when its release appears at 1500.
    return *adopt::admission(pub(eval_test::kRoot), std::vector<Event>{result}, std::vector<Event>{validation},
                             expires_at);
  }
  // The defaults release of `version` depending on `dependencies` and citing `receipts`.
  std::pair<Event, std::string> release(const std::vector<std::string>& dependencies, const std::vector<Json>& receipts,
                                        std::uint64_t at, const std::string& version = "1") const {
    // The release event carries only the digest and size of its manifest, not the text. The
    // manifest bytes are returned next to the signed event because a reader needs them in a
    // Documents store before it can follow the release.
    const std::string manifest = *adopt::manifest(kPackage, version, dependencies, receipts);
    return {own_test::sign(eval_test::kRoot, *adopt::release(manifest), at), manifest};
  }
};

TEST(DefaultsRecords, ThePackageRecordNamesItsRoot) {
  const auto record = nostr::contracts::json::parse_strict(adopt::package_record());
  ASSERT_TRUE(record.has_value());
  // Reprinting the parsed record must give back the same text, so the record has to be kept in
  // exactly the layout that pretty() writes. An edit that changes only whitespace fails here.
  EXPECT_EQ(platform::json::pretty(*record), adopt::package_record());
  EXPECT_EQ(adopt::root(), (*record)["root"].get<std::string>());
  // The root appears both in the package record and as a deployment constant. These lines tie the
  // two together, along with the npub and package forms derived from the root, so changing one
  // alone is caught.
  EXPECT_EQ(adopt::root(), xp_ledger::deployment::defaults_root);
  EXPECT_EQ(xp_ledger::npub(adopt::root()), (*record)["npub"].get<std::string>());
  EXPECT_EQ(adopt::package(), adopt::root() + ":quorb-defaults");
  EXPECT_EQ((*record)["package"], adopt::package());
  EXPECT_EQ(xp_ledger::deployment::eval_runner_key.size(), 64U);
  // document_url joins this base and the document path by plain concatenation, so the slash
  // between them has to come from the base.
  EXPECT_TRUE(xp_ledger::deployment::documents_base.ends_with("/"));
  EXPECT_EQ(adopt::scope_document().size(), 56U);
  EXPECT_TRUE(adopt::policy_text().starts_with("# Quorb defaults adoption policy\n"));
  EXPECT_NE(adopt::policy_text().find("\n## How a release reaches runtimes\n"), std::string_view::npos);
  // A short form is the first 12 characters, so 64 letters become 12, and a text that is already
  // shorter comes back whole.
  EXPECT_EQ(xp_ledger::short_form(own_test::hex64('a')), std::string(12, 'a'));
  EXPECT_EQ(xp_ledger::short_form("abcde"), "abcde");
}

TEST(DefaultsRecords, AdmissionsAreCanonicalAndRefuseWhatTheyCannotRestOn) {
  Adopted a;
  const std::string admission = a.admission();
  // Two builds from the same inputs must agree byte for byte. A document is named by the digest of
  // its bytes, so any variation would give it a new digest, path and receipt.
  EXPECT_EQ(admission, a.admission());
  const auto read = nostr::eval_ext::parse_admission(admission);
  ASSERT_TRUE(read.has_value()) << verdict(read);
  EXPECT_EQ(read->decision, "admit");
  EXPECT_EQ(read->issuer, pub(eval_test::kRoot));
  // The admission cites results by the digest of their report, not by event id. That is why
  // cited_report_hexes can later list the reports to fetch from the admissions alone.
  EXPECT_EQ(read->reports, std::vector<std::string>{eval_test::report_member(a.result)["digest"].get<std::string>()});
  EXPECT_EQ(read->validation,
            std::vector<std::string>{eval_test::report_member(a.validation)["digest"].get<std::string>()});
  // Canonicalising the parsed admission again must change nothing, which shows that the builder
  // already writes canonical JSON. The sorted keys are visible in the next check: decision,
  // expires_at, issuer.
  EXPECT_EQ(*nostr::contracts::json::jcs(own_test::parse(admission)), admission);
  EXPECT_TRUE(admission.starts_with("{\"decision\":\"admit\",\"expires_at\":5000,\"issuer\":"));
  // The same bytes, the same digest, path and receipt.
  EXPECT_EQ(adopt::document_path(admission), adopt::document_path(a.admission()));
  EXPECT_EQ(adopt::receipt(admission), adopt::receipt(a.admission()));
  EXPECT_EQ(adopt::receipt(admission)["schema"], "velquarine.eval-admission.v1");

  // This result names a.result as the one it validates, so the link itself is right, but its suite
  // and definition are different. The admission has to compare what was tested and can't rely on
  // the "validates" reference.
  eval_test::ReportSpec elsewhere = a.w.spec(eval_test::kValidator);
  elsewhere.suite = &a.w.suite2.event;
  elsewhere.definition = "other";
  const Event other_subject = eval_test::publish(eval_test::kValidator,
                                                 {eval_test::report_json(elsewhere), "validates", a.result.id}, 1300);
  const std::string issuer = pub(eval_test::kRoot);
  // The helper gives back an empty string when the admission is accepted. An unexpected success
  // then fails the comparison with the wanted message instead of reading an error that isn't
  // there.
  const auto refusal = [&](const std::vector<Event>& confirmed, const std::vector<Event>& validating) {
    const auto r = adopt::admission(issuer, confirmed, validating, 5000);
    return r ? std::string() : r.error().message();
  };
  EXPECT_EQ(refusal({a.result}, {other_subject}), "the cited results tested different subjects");
  // With both lists empty the complaint is about the missing result, so confirmed results are
  // checked before validating ones. The last case passes a tool event where a result belongs and
  // is turned away by its kind.
  EXPECT_EQ(refusal({}, {}), "an admission cites at least one result");
  EXPECT_EQ(refusal({a.result}, {}), "an admission cites at least one externally validating result");
  EXPECT_EQ(refusal({a.w.tool.event}, {a.validation}), "identity_mismatch: kind");
}

TEST(DefaultsRecords, ManifestsReleasesPathsAndLocators) {
  Adopted a;
  const std::string admission = a.admission();
  const auto [release, manifest] = a.release({a.w.tool.event.id}, {adopt::receipt(admission)}, 1500);
  EXPECT_EQ(*nostr::contracts::json::jcs(own_test::parse(manifest)), manifest);
  // The builder is given nothing but the manifest bytes. It reads the package and version from
  // them and computes the digest and size itself, so a release can't disagree with the manifest it
  // pins.
  const auto unsigned_release = adopt::release(manifest);
  ASSERT_TRUE(unsigned_release.has_value());
  EXPECT_EQ(unsigned_release->kind, 3184);
  EXPECT_EQ(unsigned_release->tags, (std::vector<eval_test::Tag>{{"t", "vq:ext:release:v1"}}));
  // The content is compared as an exact string, with members in a fixed order (v, requires, type,
  // package and so on) rather than the sorted order of the canonical documents. Moving a member
  // would change the signed content and so the event id.
  EXPECT_EQ(unsigned_release->content,
            "{\"v\":1,\"requires\":[],\"type\":\"release\",\"package\":\"" + kPackage +
                "\",\"version\":\"1\",\"manifest\":{\"digest\":\"" + nostr::contracts::json::digest_bytes(manifest) +
                "\",\"size\":" + std::to_string(manifest.size()) +
                ",\"media_type\":\"application/json\",\"schema\":\"velquarine.package.v1\"}}");
  const auto read = nostr::eval_ext::parse_release(release, manifest);
  ASSERT_TRUE(read.has_value()) << verdict(read);
  EXPECT_EQ(read->manifest.dependencies, std::vector<std::string>{a.w.tool.event.id});
  EXPECT_EQ(read->receipts.size(), 1U);
  // Refusals name the place that failed. Text that isn't JSON fails as the manifest itself, and an
  // empty object fails at its first missing member, v.
  EXPECT_EQ(verdict(adopt::release("not json")), "malformed: manifest");
  EXPECT_EQ(verdict(adopt::release("{}")), "malformed: manifest.v");
  EXPECT_EQ(adopt::manifest("no package", "1", {}, {}).error().message(), "malformed: package");

  // receipts_of is lenient about shape: a manifest without provenance, or with receipts that
  // aren't a list, simply has no receipts. Only text that can't be parsed is an error, so callers
  // must tell an empty list from a failure.
  EXPECT_EQ(adopt::receipts_of(manifest)->size(), 1U);
  EXPECT_TRUE(adopt::receipts_of("{\"v\":1}")->empty());
  EXPECT_TRUE(adopt::receipts_of("{\"provenance\":{\"receipts\":3}}")->empty());
  EXPECT_FALSE(adopt::receipts_of("{").has_value());

  // Dropping the first seven characters removes the digest's algorithm prefix and leaves bare hex.
  // The document path and the locator's x tag both use this bare form, while receipts and store
  // keys keep the prefix.
  const std::string hex = nostr::contracts::json::digest_bytes(admission).substr(7);
  EXPECT_EQ(adopt::document_path(admission), "packages/quorb-defaults/documents/" + hex + ".json");
  EXPECT_EQ(adopt::document_url(admission),
            std::string(xp_ledger::deployment::documents_base) + adopt::document_path(admission));
  // The url is passed in, but x and size are computed from the document's own bytes, so whoever
  // downloads the file can check it against the locator wherever it is hosted.
  const auto locator = adopt::locator(admission, "https://files.example/x.json");
  EXPECT_EQ(locator.kind, 1063);
  EXPECT_EQ(locator.tags, (std::vector<eval_test::Tag>{{"url", "https://files.example/x.json"},
                                                       {"x", hex},
                                                       {"m", "application/json"},
                                                       {"size", std::to_string(admission.size())}}));
  EXPECT_EQ(locator.content, "A quorb-defaults document, pinned by its digest.");
  EXPECT_EQ(adopt::artifact("ab", "text/plain"),
            (Json{{"digest", nostr::contracts::json::digest_bytes("ab")}, {"size", 2}, {"media_type", "text/plain"}}));
}

TEST(DefaultsReleases, PublishedReleasesAndTheDocumentsTheyPin) {
  Adopted a;
  const std::string admission = a.admission();
  const auto [first, first_manifest] = a.release({a.w.tool.event.id}, {adopt::receipt(admission)}, 1500);
  // The second release shares the time 1500 with the first, to force a tie in the ordering. The
  // next one, at 1400, never gets its manifest into the store, and the fourth belongs to another
  // author's package.
  const auto [second, second_manifest] = a.release({a.w.suite.event.id}, {}, 1500, "2");
  const auto [unheld, unheld_manifest] = a.release({a.w.suite2.event.id}, {}, 1400, "0");
  const std::string other_manifest = *adopt::manifest(adopt::package_of(pub(eval_test::kToolAuthor)), "1",
                                                      std::vector<std::string>{a.w.suite2.event.id}, {});
  const Event other = own_test::sign(eval_test::kToolAuthor, *adopt::release(other_manifest), 1300);
  ev::Documents store{{nostr::contracts::json::digest_bytes(first_manifest), first_manifest},
                      {nostr::contracts::json::digest_bytes(second_manifest), second_manifest},
                      {nostr::contracts::json::digest_bytes(other_manifest), other_manifest}};
  // Six events go in and two releases come out. The repeated first counts once, unheld is left out
  // because its manifest isn't in the store, other names a different package, and a.result isn't a
  // release at all.
  const std::vector<Event> events{second, first, first, unheld, other, a.result};
  const auto releases = ev::defaults_releases(events, kPackage, store);
  ASSERT_EQ(releases.size(), 2U);
  // Equal times go by id.
  EXPECT_LT(releases[0].event.id, releases[1].event.id);
  // The adopted set is the union of the dependencies of the releases found: the tool from the
  // first and the suite from the second. suite2 is pinned only by the unheld release and the other
  // package, so it must not appear. The package name has to match exactly, as the next check shows
  // with one added letter.
  EXPECT_EQ(ev::adopted(events, kPackage, store), (ev::IdSet{a.w.tool.event.id, a.w.suite.event.id}));
  EXPECT_TRUE(ev::adopted(events, adopt::package_of(pub(eval_test::kRoot)) + "x", store).empty());

  EXPECT_EQ(ev::manifest_ref(a.result).error().message(), xp_ledger::short_form(a.result.id) + " isn't a release");
  EXPECT_EQ(ev::manifest_ref(first)->digest, nostr::contracts::json::digest_bytes(first_manifest));
  // A missing manifest is an error, because nothing more can be learned about the release. A
  // missing admission is not: the first release's manifest is held, and the result just has an
  // empty admissions list.
  EXPECT_EQ(ev::adoption_documents(unheld, store).error().message(),
            "the release " + xp_ledger::short_form(unheld.id) + "'s manifest isn't available");
  EXPECT_TRUE(ev::adoption_documents(first, store)->admissions.empty());

  // The documents a release pins: its manifest, then the admissions once it is held.
  using Digests = std::vector<std::string>;
  const std::string manifest_digest = nostr::contracts::json::digest_bytes(first_manifest);
  // Receipts sit inside the manifest, so the admissions' digests are unknown until it is held.
  // Fetching therefore takes two passes: the first call yields one digest and the second two. The
  // manifest's digest stays in the list even when it is held, so the list says what is pinned, not
  // what is still lacking.
  EXPECT_EQ(xp_ledger::defaults::wanted_digests(first, {}), Digests{manifest_digest});
  EXPECT_EQ(xp_ledger::defaults::wanted_digests(first, store),
            (Digests{manifest_digest, nostr::contracts::json::digest_bytes(admission)}));
  EXPECT_TRUE(xp_ledger::defaults::wanted_digests(a.result, store).empty());

  // Reports cited by the held admissions, once each, as bare hex.
  store.emplace(nostr::contracts::json::digest_bytes(admission), admission);
  // The two admissions overlap on purpose. The first cites the result and the validation; the
  // second cites the result, the validation as a confirmed result, and the validation again as
  // validating. That makes five citations of two reports, and the expected list holds two.
  const std::string second_admission = *adopt::admission(
      pub(eval_test::kRoot), std::vector<Event>{a.result, a.validation}, std::vector<Event>{a.validation}, 6000);
  store.emplace(nostr::contracts::json::digest_bytes(second_admission), second_admission);
  Digests want{eval_test::report_member(a.result)["digest"].get<std::string>().substr(7),
               eval_test::report_member(a.validation)["digest"].get<std::string>().substr(7)};
  // cited_report_hexes returns its list in sorted order, so the expected one is sorted too.
  // Digests vary with the signed content, so their order can't be written down beforehand.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ev::cited_report_hexes(store), want);
  // The second admission is in the store as well, but this release has no receipt for it. Being
  // held isn't enough; an admission counts for a release only when its manifest cites it.
  EXPECT_EQ(ev::adoption_documents(first, store)->admissions, std::vector<std::string>{admission});
}

// The road from a candidate to paid and verified awards: the candidate list, the
// admission, the manifest and the release; the referee's awards for the checks and
// the adoption; and the ledger's verification of exactly those awards.
TEST(DefaultsAdoption, ACandidateAdoptedPaysItsContributorsAndTheLedgerAgrees) {
  Adopted a;
  const std::vector<Event> events = a.events();
  // The empty set stands for nothing adopted yet, which leaves the tool as the one candidate. The
  // same question is put again after the release, with the adopted set filled in, and then gives
  // no candidates.
  const auto list = ev::candidates(events, xp_ledger::trainers::Trainers::read(events), {});
  ASSERT_EQ(list.size(), 1U);
  // The index keeps each event beside its parsed publication, under the event id. It serves as a
  // lookup here and is later handed to the verifiers so that they needn't parse the same events
  // again.
  const auto index = ev::publications(events);
  std::vector<nostr::eval_ext::Publication> cited;
  std::vector<Event> confirmed;
  for (const auto& row : list[0].results) {
    cited.push_back(index.at(row.result).publication);
    confirmed.push_back(index.at(row.result).event);
  }
  const auto days = ev::expiry_days_for(cited);
  ASSERT_EQ(days, 365U);
  std::vector<Event> validating;
  for (const auto& id : list[0].results[0].validations) validating.push_back(index.at(id).event);
  const std::uint64_t now = 1450;
  // The expiry is counted in seconds from now: 1450 + 365 * 86400 = 31537450, far beyond the
  // release time of 1500. The ASSERT above guarantees that days holds a value before it is
  // dereferenced.
  const auto admission = adopt::admission(pub(eval_test::kRoot), confirmed, validating, now + *days * 86400);
  ASSERT_TRUE(admission.has_value()) << admission.error().message();

  const ev::Documents none;
  // The next version is one more than the number of releases already published. Here there are
  // none, so the version is "1".
  const std::size_t published = ev::defaults_releases(events, kPackage, none).size();
  const auto [release, manifest] = a.release({list[0].subject}, {adopt::receipt(*admission)}, 1500,
                                             std::to_string(published + 1));
  ev::Documents store{{nostr::contracts::json::digest_bytes(manifest), manifest},
                      {nostr::contracts::json::digest_bytes(*admission), *admission}};
  EXPECT_EQ(xp_ledger::defaults::wanted_digests(release, store),
            (std::vector<std::string>{nostr::contracts::json::digest_bytes(manifest),
                                      nostr::contracts::json::digest_bytes(*admission)}));
  std::vector<Event> after = events;
  after.push_back(release);
  EXPECT_EQ(ev::adopted(after, kPackage, store), ev::IdSet{a.w.tool.event.id});
  EXPECT_TRUE(ev::candidates(after, {}, ev::adopted(after, kPackage, store)).empty());

  // The referee's awards.
  const Event adopt_quest = xp_test::quest_event(eval_test::adopt_quest_body(a.w, kPackage));
  const Event check_quest = xp_test::quest_event(eval_test::check_quest_body(a.w));
  std::vector<Event> publications;
  for (const auto& [id, entry] : index) publications.push_back(entry.event);
  const std::vector<Event> requests = ev::requests(events);
  // The struct takes the signed release together with the exact manifest and admission bytes,
  // since both are pinned by digest. The index goes in by address and has to outlive the adoption.
  const nostr::xp::eval_adopt::Adoption adoption{release,      manifest, *admission, publications,
                                                 publications, requests, &index};
  const auto adopt_awards = nostr::xp::eval_adopt::eval_adopt_awards(adopt_quest, adoption, 1600);
  ASSERT_TRUE(adopt_awards.has_value()) << verdict(adopt_awards);
  ASSERT_EQ(adopt_awards->size(), 3U);
  std::vector<Event> signed_awards;
  for (const auto& unsigned_award : *adopt_awards) {
    const Event award = own_test::sign(xp_test::kReferee, unsigned_award, 1700);
    signed_awards.push_back(award);
    const auto verified = ev::verify_eval_adopt(award, adopt_quest, release, publications, requests, store, &index);
    ASSERT_TRUE(verified.has_value()) << verified.error().message();
    // Leaving out the index must not change the verdict; it only saves work. The same holds for
    // check awards further down.
    EXPECT_EQ(ev::verify_eval_adopt(award, adopt_quest, release, publications, requests, store), verified);
    // Documents the reader lacks are unavailable; an award the rules refuse is refused.
    using xp_ledger::Error;
    // Whole Error values are compared, so the sort of error counts as well as its text. A lacking
    // document must come back as unavailable, never as refused, because it says nothing against
    // the award.
    EXPECT_EQ(ev::verify_eval_adopt(award, adopt_quest, release, publications, requests, none).error(),
              Error::unavailable("the release " + xp_ledger::short_form(release.id) + "'s manifest isn't available"));
    // With the manifest held but not the admission, verification gets one step further and stops
    // at the next missing document. The two messages tell a reader which fetch is still
    // outstanding.
    const ev::Documents manifest_only{{nostr::contracts::json::digest_bytes(manifest), manifest}};
    EXPECT_EQ(ev::verify_eval_adopt(award, adopt_quest, release, publications, requests, manifest_only).error(),
              Error::unavailable("the release " + xp_ledger::short_form(release.id) +
                                 " cites no admission this reader holds"));
    // An award of the adoption is no award of the check quest.
    EXPECT_EQ(ev::verify_eval_adopt(award, check_quest, release, publications, requests, store).error(),
              Error::refused("identity_mismatch: quest"));
  }
  for (const Event& check : a.checks) {
    const auto check_awards = nostr::xp::eval_check::eval_check_awards(check_quest, a.result, check, requests, 1600);
    ASSERT_TRUE(check_awards.has_value()) << verdict(check_awards);
    for (const auto& unsigned_award : *check_awards) {
      const Event award = own_test::sign(xp_test::kReferee, unsigned_award, 1700);
      signed_awards.push_back(award);
      const auto verified = ev::verify_eval_check(award, check_quest, a.result, check, requests);
      ASSERT_TRUE(verified.has_value()) << verified.error().message();
      EXPECT_EQ(verified->quest.address, "check-finder@1");
      // The result and the check are swapped here. Both events are genuine and both are named by
      // the award, but each has its own role, so the exchange is refused.
      EXPECT_EQ(ev::verify_eval_check(award, check_quest, check, a.result, requests).error().message(),
                "identity_mismatch: the award names other events");
      // With the index handed over: the same verdicts, and no publication read.
      const auto reads = nostr::eval_ext::publication_reads();
      EXPECT_EQ(ev::verify_eval_check(award, check_quest, a.result, check, requests, &index), verified);
      EXPECT_EQ(ev::verify_eval_check(award, check_quest, check, a.result, requests, &index).error().message(),
                "identity_mismatch: the award names other events");
      EXPECT_EQ(nostr::eval_ext::publication_reads(), reads);
    }
  }

  // The ledger reads each publication once, however many awards cite it, and
  // accepts every award the referee signed.
  std::vector<Event> heap = after;
  // The ledger gets one flat list of events, with the release and both quests among them, and has
  // to find for itself the events each award cites. The documents come separately in the store.
  heap.insert(heap.end(), {adopt_quest, check_quest});
  heap.insert(heap.end(), signed_awards.begin(), signed_awards.end());
  xp_ledger::XpTrust trust;
  trust.referees.insert(pub(xp_test::kReferee));
  const auto reads = nostr::eval_ext::publication_reads();
  const xp_ledger::Ledger ledger = xp_ledger::derive_with(heap, store, trust);
  // The counter keeps running across calls, so only the difference from the snapshot is
  // meaningful. A second parse of any publication would push it above index.size().
  EXPECT_EQ(nostr::eval_ext::publication_reads() - reads, index.size());
  // GoogleTest evaluates the streamed text only when the check fails, so front() is never called
  // on an empty list.
  EXPECT_TRUE(ledger.refused.empty()) << ledger.refused.front();
  EXPECT_FALSE(ledger.credits.empty());
}

// A release that cites two admissions, of which only the second is held and binds.
TEST(DefaultsAdoption, TheLedgerTriesEachHeldAdmission) {
  Adopted a;
  const std::string kept = a.admission();
  // The two admissions differ only in their expiry, 4000 against 5000, which is enough to give
  // them different bytes and digests. The missing one is cited first, so a verifier that gave up
  // at the first receipt would fail.
  const std::string missing = a.admission(4000);
  const auto [release, manifest] = a.release({a.w.tool.event.id}, {adopt::receipt(missing), adopt::receipt(kept)},
                                             1500);
  const ev::Documents store{{nostr::contracts::json::digest_bytes(manifest), manifest},
                            {nostr::contracts::json::digest_bytes(kept), kept}};
  const std::vector<Event> publications = a.events();
  const Event quest = xp_test::quest_event(eval_test::adopt_quest_body(a.w, kPackage));
  const std::vector<Event> none;
  const nostr::xp::eval_adopt::Adoption adoption{release, manifest, kept, publications, publications, none};
  const auto awards = nostr::xp::eval_adopt::eval_adopt_awards(quest, adoption, 1600);
  ASSERT_TRUE(awards.has_value()) << verdict(awards);
  const Event award = own_test::sign(xp_test::kReferee, awards->front(), 1700);
  EXPECT_TRUE(ev::verify_eval_adopt(award, quest, release, publications, none, store).has_value());
  // Held but refused: the last refusal is the answer.
  const std::string expired = a.admission(1000);
  const auto [late, late_manifest] = a.release({a.w.tool.event.id}, {adopt::receipt(expired)}, 1500);
  const ev::Documents late_store{{nostr::contracts::json::digest_bytes(late_manifest), late_manifest},
                                 {nostr::contracts::json::digest_bytes(expired), expired}};
  // The award's own evidence says which of the three checks it was paid for. The late award has to
  // cite that same check, so that the expired admission is the only thing wrong with it.
  const auto& check = *std::find_if(publications.begin(), publications.end(),
                                    [&](const Event& e) { return e.id == adoption_pair_check(awards->front()); });
  const nostr::xp::eval_check::EvidenceEntry evidence[] = {{late, 3184}, {a.result, 3189}, {check, 3189}};
  // award_parts assembles an award from a quest, a recipient and evidence without being shown an
  // admission. That allows an award to be signed for a release whose admission expired at 1000,
  // before its publication at 1500, and leaves the refusal to the verifier.
  const auto late_award = nostr::xp::eval_check::award_parts(
      quest, *nostr::xp::parse_quest(quest), {pub(eval_test::kToolAuthor), "extension-author"}, evidence, 1600);
  EXPECT_EQ(ev::verify_eval_adopt(own_test::sign(xp_test::kReferee, *late_award, 1700), quest, late, publications, none,
                                  late_store)
                .error()
                .message(),
            "not_admitted: the admission had expired when the release was published");
}

// A second opinion from the nostr-tools peer: the admission and manifest bytes are
// its canonical JSON of them, with the same digests and document paths.
TEST(DefaultsInterop, NostrToolsWritesTheSameCanonicalDocuments) {
  Adopted a;
  const std::string admission = a.admission();
  const auto [release, manifest] = a.release({a.w.tool.event.id, a.w.suite.event.id}, {adopt::receipt(admission)},
                                             1500);
  const Json request = {{"documents", {{"admission", admission}, {"manifest", manifest}}},
                        {"signed", {{"release", release.to_json()}}}};
  const Json answer = node_peer::run("eval.mjs", "the nostr-tools peer", request);
  // answer is const, so indexing can't create missing members. The test has to end here if the
  // peer gave no object to index.
  ASSERT_FALSE(answer.is_null());
  EXPECT_EQ(answer["verified"]["release"], true);
  // The first element spells out its type so that the list's type can be deduced; the braced
  // second element is then converted to the same pair.
  for (const auto& [name, bytes] :
       {std::pair<std::string, std::string>{"admission", admission}, {"manifest", manifest}}) {
    EXPECT_EQ(answer["documents"][name]["canonical"], bytes) << name;
    EXPECT_EQ(answer["documents"][name]["digest"], nostr::contracts::json::digest_bytes(bytes)) << name;
    EXPECT_EQ(answer["documents"][name]["path"], adopt::document_path(bytes)) << name;
  }
}

}  // namespace adopt_test
