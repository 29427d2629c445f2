// The trainer map: keys bound to trainers where both sides agree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nostr/eval_fixtures.h"
#include "xp_ledger/trainers.h"

namespace trainers_test {

using eval_test::Event;
using eval_test::pub;
using eval_test::secret;
using xp_ledger::trainers::Trainers;

// Builds signed link and profile events from four fixed secrets, feeds them to Trainers::read, and
// checks who trainer_of names for a key. The first test runs a table of event sets against one key
// and one trainer. The second covers a chain of links, two profiles made at the same second, and
// how a withdrawn link is stored.
const std::string kTrainer = secret(40);
const std::string kTrainer2 = secret(41);
const std::string kKey = secret(42);
const std::string kOther = secret(43);

TEST(TrainerMap, BindsAKeyOnlyWhereLinkAndProfileAgree) {
  const std::string t = pub(kTrainer);
  const std::string k = pub(kKey);
  // of_key is the answer expected for k, of_trainer the one for t. A pubkey with a counted profile
  // and no binding resolves to itself, so t expects t in every case but the empty one.
  struct Case {
    std::string name;
    std::vector<Event> events;
    std::optional<std::string> of_key;
    std::optional<std::string> of_trainer;
  };
  Event broken_newer = eval_test::link_event(kKey, pub(kTrainer2), 950);
  // The signature is overwritten after the event is built, so its link to kTrainer2 at 950 no
  // longer verifies. Were it to replace the link to t, k would come out as nullopt, as in "link to
  // another".
  broken_newer.sig = std::string(128, '0');
  const std::vector<Case> cases = {
      {"both sides", {eval_test::profile_event(kTrainer, {k}), eval_test::link_event(kKey, t)}, t, t},
      {"link alone",
       {eval_test::link_event(kKey, t), eval_test::profile_event(kTrainer, {pub(kOther)})},
       std::nullopt,
       t},
      {"link alone, key has a profile",
       {eval_test::link_event(kKey, t), eval_test::profile_event(kTrainer, {}), eval_test::profile_event(kKey, {})},
       k,
       t},
      {"profile alone", {eval_test::profile_event(kTrainer, {k})}, std::nullopt, t},
      {"link to another",
       {eval_test::profile_event(kTrainer, {k}), eval_test::link_event(kKey, pub(kTrainer2))},
       std::nullopt,
       t},
      {"withdrawn later",
       {eval_test::profile_event(kTrainer, {k}), eval_test::link_event(kKey, t, 900),
        eval_test::link_event(kKey, std::nullopt, 950)},
       std::nullopt,
       t},
      {"broken newer link kept out",
       {eval_test::profile_event(kTrainer, {k}), eval_test::link_event(kKey, t), broken_newer},
       t,
       t},
      {"newer profile drops the key",
       {eval_test::profile_event(kTrainer, {k}, 900), eval_test::profile_event(kTrainer, {}, 950),
        eval_test::link_event(kKey, t)},
       std::nullopt,
       t},
      {"no events", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const Trainers map = Trainers::read(c.events);
    EXPECT_EQ(map.trainer_of(k), c.of_key) << c.name;
    EXPECT_EQ(map.trainer_of(t), c.of_trainer) << c.name;
  }
}

TEST(TrainerMap, BindingsNeverChainAndTiesGoToTheSmallerId) {
  const std::string t = pub(kTrainer);
  const std::string t2 = pub(kTrainer2);
  const std::string k = pub(kKey);
  // K links to T and T lists K, while T links to T2 and T2 lists T: T is bound to T2
  // and K to nobody.
  const Trainers chain =
      Trainers::read(std::vector<Event>{eval_test::profile_event(kTrainer, {k}), eval_test::link_event(kKey, t),
                                        eval_test::link_event(kTrainer, t2), eval_test::profile_event(kTrainer2, {t})});
  EXPECT_EQ(chain.trainer_of(t), t2);
  EXPECT_EQ(chain.trainer_of(k), std::nullopt);
  EXPECT_EQ(chain.trainer_of(t2), t2);
  // The single entry is t to t2. t2 answers with itself through its own profile, which adds no
  // binding.
  EXPECT_EQ(chain.bindings.size(), 1U);

  // Two profiles at one second: the smaller id counts.
  const Event a = eval_test::profile_event(kTrainer, {k}, 900);
  const Event b = eval_test::profile_event(kTrainer, {pub(kOther)}, 900);
  // Which id is smaller depends on the event contents, so the test works it out here and the
  // expectations below follow either outcome.
  const Event& smaller = a.id < b.id ? a : b;
  const Trainers tie = Trainers::read(std::vector<Event>{a, b});
  EXPECT_EQ(tie.profiles.at(t).event, smaller.id);
  EXPECT_EQ(tie.profiles.at(t).keys, (std::vector<std::string>{smaller.id == a.id ? k : pub(kOther)}));
  EXPECT_EQ(tie.profiles.at(t).created_at, 900U);
  EXPECT_TRUE(tie.profiles.at(t).shown);
  const Trainers links = Trainers::read(std::vector<Event>{eval_test::link_event(kKey, std::nullopt)});
  // A withdrawn link stays in the map as an entry holding nullopt; at() would throw if the key
  // were absent.
  EXPECT_EQ(links.links.at(k), std::nullopt);
}

}  // namespace trainers_test
