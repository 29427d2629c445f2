// The harvest driver on a knowledge folder, with a proposer that gives a fixed reply:
// new candidates, new versions, waiting versions, refusals, and files never torn,
// replaced unread or written twice by one reply.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bundle_fixtures.h"
#include "knowledge/harvest.h"
#include "knowledge/knowledge.h"
#include "support/temp_dir.h"
#include "xp_ledger/entry.h"

namespace harvest_driver_tests {

namespace fs = std::filesystem;
namespace harvest = knowledge::harvest;
using test_support::TempDir;

// Stands in for the model. It keeps the two prompts it was given so a test can read them
// afterwards; they are mutable because propose is const in the interface.
class FixedProposer final : public harvest::Propose {
 public:
  explicit FixedProposer(std::expected<harvest::Proposals, std::string> reply) : reply_(std::move(reply)) {}
  std::expected<harvest::Proposed, std::string> propose(std::string_view system, std::string_view user) const override {
    seen_system = std::string(system);
    seen_user = std::string(user);
    // Runs after the prompts are built and before the reply is handed back, the window in which a
    // real model would be thinking. A test that sets no hook skips it.
    if (meanwhile) meanwhile();
    if (!reply_) return std::unexpected(reply_.error());
    harvest::Cost cost;
    // A set usd means the cost is known, and the lower bound then equals it. The basis stays at
    // its default, which the first test sees printed as list_price.
    cost.usd = 0.01;
    cost.lower_bound_usd = 0.01;
    return harvest::Proposed{*reply_, cost};
  }
  std::string model() const override { return "gpt-test"; }
  mutable std::string seen_system, seen_user;
  // What another command does while the model is answering.
  std::function<void()> meanwhile;

 private:
  std::expected<harvest::Proposals, std::string> reply_;
};

// A proposal that passes as it stands, so a test changes just the part it is about. A filled
// `updates` names the entry to rewrite in place of the proposal's own id.
harvest::Proposal proposal_of(std::string id, std::string kind = "method", std::string updates = "") {
  return {std::move(id),
          std::move(kind),
          "Check the units first",
          "Convert every quantity to one unit before comparing.",
          {"Unit Checks", "the-task"},
          "Numeric comparisons across inputs.",
          "## Details\n\nConvert first.\n\n## How to check\n\nAssert the unit.",
          {"Bureau International des Poids et Mesures, The International System of Units, section 2"},
          std::move(updates)};
}

// The run name ends up in the new entry's provenance as written_from, so the first test looks for
// this exact string.
harvest::Record record_of() {
  harvest::Record record;
  record.run = "the-task-1736500000000";
  record.task = "the-task";
  record.text = "evidence";
  return record;
}

// The expected result for a file written under a new id: not waiting under versions, and with no
// message.
harvest::Written written_new(const fs::path& path) { return {harvest::Written::Kind::New, path, false, {}}; }

// The limit of three counts proposals taken from the reply, not files written: two of the first
// three are refused here, and the fourth is still left out.
TEST(HarvestDriver, NewCandidatesRefusalsAndTheFirstThreeOnly) {
  TempDir dir;
  // The first id has spaces around it, and both the result and the file name are expected without
  // them.
  FixedProposer proposer(harvest::Proposals{{proposal_of(" units.check-first "), proposal_of("x.y", "recipe"),
                                             proposal_of("Bad Id"), proposal_of("never.seen")}});
  const auto result = harvest::harvest_record(record_of(), dir.path(), proposer, {}, nullptr);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(proposer.seen_system, harvest::run_prompt());
  ASSERT_EQ(result->written.size(), 3u);
  EXPECT_EQ(result->written[0].first, "units.check-first");
  EXPECT_EQ(result->written[0].second, written_new(dir / "units.check-first.md"));
  // A refusal is reported in the proposal's own place in the list and does not stop the ones after
  // it.
  EXPECT_EQ(result->written[1].second.message, "unknown kind recipe");
  EXPECT_EQ(result->written[2].second.message, "the id `Bad Id` isn't valid");
  EXPECT_EQ(result->cost.describe(), "$0.01000 (list_price)");
  auto entry = xp_ledger::entry::Entry::parse(test_support::read_text(dir / "units.check-first.md"));
  ASSERT_TRUE(entry) << entry.error().message();
  // The file is parsed back rather than compared as text, which also shows that what the harvest
  // writes is a readable entry.
  EXPECT_EQ(entry->status, xp_ledger::entry::Status::Candidate);
  EXPECT_EQ(entry->author, "pellumbrix kb harvest (gpt-test)");
  EXPECT_EQ(entry->provenance.written_from, std::vector<std::string>{"the-task-1736500000000"});
  // The proposal gave `Unit Checks` and `the-task`. The file holds the first in lower case with a
  // hyphen, then `the` and `task` as separate tags.
  EXPECT_EQ(entry->tags, (std::vector<std::string>{"unit-checks", "the", "task"}));
  EXPECT_FALSE(fs::exists(dir / "never.seen.md"));
}

// The status of the existing entry decides where a rewrite goes: a candidate is replaced in its
// own file after the old text is archived, while an admitted entry stays as it is and the new
// version waits under versions.
TEST(HarvestDriver, RewritesBecomeNextVersionsOrWaitUnderVersions) {
  TempDir dir;
  bundle_fixtures::EntrySpec spec;
  spec.id = "units.check-first";
  spec.status = "candidate";
  spec.kind = "method";
  spec.body = "## Details\n\nOld text.";
  const std::string old_candidate = bundle_fixtures::entry_text(spec);
  dir.write("units.check-first.md", old_candidate);
  spec.id = "units.admitted";
  spec.status = "admitted";
  const std::string admitted = bundle_fixtures::entry_text(spec);
  dir.write("units.admitted.md", admitted);
  // Three ways to reach an existing entry: by the same id, by `updates` from another id, and by
  // `updates` to a file that this same reply has already rewritten.
  FixedProposer proposer(
      harvest::Proposals{{proposal_of("units.check-first"), proposal_of("units.other", "method", "units.admitted"),
                          proposal_of("units.again", "method", "units.check-first")}});
  const auto result = harvest::harvest_record(record_of(), dir.path(), proposer, {}, nullptr);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->written.size(), 3u);
  EXPECT_EQ(result->written[0].second,
            (harvest::Written{harvest::Written::Kind::Version, dir / "units.check-first.md", false, {}}));
  // The result carries the id of the entry that was rewritten, not `units.other`, which the
  // proposal called itself.
  EXPECT_EQ(result->written[1].first, "units.admitted");
  EXPECT_EQ(result->written[1].second,
            (harvest::Written{harvest::Written::Kind::Version, dir / "versions/units.admitted.v2.md", true, {}}));
  // The third targets the file the first wrote: refused, naming the first.
  EXPECT_EQ(result->written[2].second.kind, harvest::Written::Kind::NotWritten);
  EXPECT_EQ(result->written[2].second.message,
            (dir / "units.check-first.md").string() + " was already written for units.check-first from this reply");

  // The archive takes the number of the version it holds, v1, and must match the old file byte for
  // byte. The admitted entry has no such copy because its file was not touched.
  EXPECT_EQ(test_support::read_text(dir / "versions/units.check-first.v1.md"), old_candidate);
  EXPECT_EQ(test_support::read_text(dir / "units.admitted.md"), admitted);
  auto next = xp_ledger::entry::Entry::parse(test_support::read_text(dir / "units.check-first.md"));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->version, 2u);
  // The old summary stays, although the proposal brought its own; the proposal's text is added to
  // the body instead.
  EXPECT_EQ(next->summary, "A summary.");
  // The added text goes under a level-two heading for the version, so its own headings move down
  // one level, from `## Details` to `### Details`, and stay inside that section.
  EXPECT_EQ(next->body, "## Details\n\nOld text.\n\n## Added in version 2\n\n### Details\n\nConvert first.\n\n### How "
                        "to check\n\nAssert the unit.");
  // The proposal's citation joins the one the entry already had, so a rewrite loses no source.
  EXPECT_EQ(next->provenance.cites,
            (std::vector<std::string>{
                "Bureau International des Poids et Mesures, The International System of Units, section 2",
                "https://example.com"}));
}

// An entry that another command changed while the model was answering keeps that
// change: the version built on what was read before is not written over it.
TEST(HarvestDriver, AnEntryChangedDuringTheModelCallIsNotWrittenOver) {
  TempDir dir;
  bundle_fixtures::EntrySpec spec;
  spec.id = "units.check-first";
  spec.status = "candidate";
  spec.kind = "method";
  dir.write("units.check-first.md", bundle_fixtures::entry_text(spec));
  spec.status = "withdrawn";
  const std::string withdrawn = bundle_fixtures::entry_text(spec);
  FixedProposer proposer(harvest::Proposals{{proposal_of("units.check-first"), proposal_of("units.fresh")}});
  // The hook captures by reference, so `dir` and `withdrawn` must outlive the harvest call, as
  // they do here.
  proposer.meanwhile = [&] { dir.write("units.check-first.md", withdrawn); };
  const auto result = harvest::harvest_record(record_of(), dir.path(), proposer, {}, nullptr);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->written.size(), 2u);
  // The file now differs from what the proposal was built on. Writing version 2 over it would undo
  // the withdrawal, so this proposal is refused.
  EXPECT_EQ(result->written[0].second.message,
            (dir / "units.check-first.md").string() +
                " changed while the model was answering, so this version was not written over it; harvest again to "
                "build on what is there now");
  EXPECT_EQ(test_support::read_text(dir / "units.check-first.md"), withdrawn);
  // The change is noticed before anything is archived; otherwise a versions folder would be left
  // behind by a write that did not happen.
  EXPECT_FALSE(fs::exists(dir / "versions"));
  // The refusal concerns one entry, so the next proposal in the reply is still written.
  EXPECT_EQ(result->written[1].second, written_new(dir / "units.fresh.md"));
}

// Two writes that cannot succeed, each checked for what it leaves behind: the existing files must
// keep their bytes, and no extra file may remain in the folder.
TEST(HarvestDriver, FilesAreNeverTornOrReplacedUnread) {
  TempDir dir;
  // An entry file the store cannot read is never replaced by a new candidate.
  dir.write("units.broken.md", "not an entry");
  // A current version whose archive cannot be made stays in place, with no staged file left.
  bundle_fixtures::EntrySpec spec;
  spec.id = "units.check-first";
  spec.status = "candidate";
  spec.kind = "method";
  const std::string current = bundle_fixtures::entry_text(spec);
  dir.write("units.check-first.md", current);
  // A plain file with this name keeps the folder from being created, so the archive step fails
  // before the current version is replaced.
  dir.write("versions", "a file where the versions folder belongs");
  FixedProposer proposer(harvest::Proposals{{proposal_of("units.broken"), proposal_of("units.check-first")}});
  const auto result = harvest::harvest_record(record_of(), dir.path(), proposer, {}, nullptr);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->written.size(), 2u);
  // The unreadable file is not known as an entry, so the proposal counts as new. Creating the file
  // then fails because the name is taken, which is what keeps the old bytes.
  EXPECT_EQ(result->written[0].second.message,
            "can't write " + (dir / "units.broken.md").string() + ": File exists (os error 17)");
  EXPECT_TRUE(result->written[1].second.message.starts_with("can't make " + (dir / "versions").string()))
      << result->written[1].second.message;
  EXPECT_EQ(test_support::read_text(dir / "units.broken.md"), "not an entry");
  EXPECT_EQ(test_support::read_text(dir / "units.check-first.md"), current);
  // Directory iteration has no fixed order, hence the sort. Comparing the whole list would also
  // catch a leftover staged file under a name the test cannot predict.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"units.broken.md", "units.check-first.md", "versions"}));

  // A proposer's error is passed on word for word, including what it says about the cost.
  FixedProposer failing(std::unexpected(std::string("no reply (the call cost unknown)")));
  EXPECT_EQ(harvest::harvest_record(record_of(), dir.path(), failing, {}, nullptr).error(),
            "no reply (the call cost unknown)");
}

// A proposal whose entry file the knowledge base would refuse to read (bytes that
// are not UTF-8, a file over the entry limit) is refused, and no file is written.
TEST(HarvestDriver, AnEntryTheBaseWouldRefuseIsNeverWritten) {
  TempDir dir;
  harvest::Proposal bad_text = proposal_of("units.bad-text");
  // The byte 0xff cannot occur in valid UTF-8, so the title spoils the whole file.
  bad_text.title = "Check \xff the units";
  harvest::Proposal too_large = proposal_of("units.too-large");
  // The filler alone is as long as the limit, so the file is over it whatever number the limit is
  // set to.
  too_large.body += "\n\n" + std::string(knowledge::entry_file_limit, 'a');
  FixedProposer proposer(harvest::Proposals{{bad_text, too_large}});
  const auto result = harvest::harvest_record(record_of(), dir.path(), proposer, {}, nullptr);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->written.size(), 2u);
  EXPECT_EQ(result->written[0].second.message,
            "the knowledge base would refuse " + (dir / "units.bad-text.md").string() +
                " (can't read the file: it is not valid UTF-8), so nothing was written");
  EXPECT_EQ(result->written[1].second.message,
            "the knowledge base would refuse " + (dir / "units.too-large.md").string() +
                " (can't read the file: it is larger than " + std::to_string(knowledge::entry_file_limit) +
                " bytes), so nothing was written");
  // Not even a partial or staged file may remain, so the check has to come before the first write.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(HarvestDriver, MergedBodyAndCostDescriptions) {
  // The old body loses its trailing blank lines and the new text its outer spaces and carriage
  // returns. Headings gain one `#`: `## A` becomes `### A`, and `# B` becomes `## B`.
  EXPECT_EQ(harvest::merged_body("Old.\n\n", "  ## A\r\ntext\n# B  \n", 3),
            "Old.\n\n## Added in version 3\n\n### A\ntext\n## B");
  // With usd unset the cost is unknown, and the description falls back to the lower bound and the
  // basis. A missing reason is said openly rather than left blank.
  harvest::Cost cost;
  cost.lower_bound_usd = 0.001;
  cost.basis = codex_transport::price::Basis::Billed;
  EXPECT_EQ(cost.describe(), "unknown (at least $0.00100, billed): no reason recorded");
  cost.reason = "OpenRouter reported no cost for the call";
  EXPECT_EQ(cost.describe(), "unknown (at least $0.00100, billed): OpenRouter reported no cost for the call");
}

}  // namespace harvest_driver_tests
