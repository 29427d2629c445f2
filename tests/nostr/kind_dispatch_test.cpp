// The kind dispatcher: its kind table, the order of its steps (the first refusal
// wins), the NIP-29 group rules and actions, and NIP-98 HTTP authorization.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kind_events.h"
#include "nostr/domain/expanded.h"

namespace {

namespace ex = nostr::domain::expanded;
using ex::Step;
using kind_test::make_event;
using kind_test::Event;
using kind_test::verdict_of;
using kind_test::hex64;
using kind_test::refusal;
using kind_test::Tag;

// Runs an event through the whole dispatcher and flattens the result to text, "" for an accepted
// event and the error's message for a refused one. Comparing that text lets a test tell which
// check refused the event, where a plain pass or fail would hide a refusal by the wrong step.
std::string judge(const Event& e) { return verdict_of(ex::validate_expanded_event(e)); }

// The kind table as the dispatcher documents it: kinds, step and reader.
struct ExpectedRow {
  // Both ends are inclusive, so a row for a single kind repeats it, as in {54, 54}. A range that
  // must leave a kind out is split into two rows: job requests stand as 5000 to 5127 and 5129 to
  // 5999, which keeps 5128 for the site reader.
  std::uint16_t first, last;
  Step step;
  // The name ties three things together: this table, the dispatcher's own row and the key in the
  // refused_by map further down. Renaming an operation means changing it in each of them.
  const char* operation;
};
// Position counts, since the test compares this list with the dispatcher's table index by index.
// The rows are grouped by step, A, B, C, LongForm, D, E, and a kind with two readers has two
// neighbouring rows in the order the readers run: for 1059 the NIP-17 check precedes the wrap
// reader. A new row has to go in at the same index as in the dispatcher.
const std::vector<ExpectedRow> kExpectedTable = {
    {0, 0, Step::A, "extras::open_profile_extras"},
    {1, 1, Step::A, "note::open_note"},
    {3, 3, Step::A, "follow::parse_follow_list"},
    {5, 5, Step::A, "wallet::open_token_deletion"},
    {6, 6, Step::A, "repost::open_repost"},
    {6, 6, Step::A, "community::open_community_repost"},
    {16, 16, Step::A, "repost::open_repost"},
    {16, 16, Step::A, "community::open_community_repost"},
    {20, 20, Step::A, "picture::open_picture"},
    {21, 22, Step::A, "video::open_video"},
    {54, 54, Step::A, "podcast::open_podcast_episode"},
    {818, 818, Step::A, "wiki::open_wiki_merge"},
    {1311, 1311, Step::A, "live::open_live_chat"},
    {4550, 4550, Step::A, "community::open_community_approval"},
    {5128, 5128, Step::A, "nsite::open"},
    {7374, 7374, Step::A, "wallet::open_quote_event"},
    {7375, 7375, Step::A, "wallet::open_token_event"},
    {7376, 7376, Step::A, "wallet::open_history_event"},
    {9041, 9041, Step::A, "goal::open_zap_goal"},
    {9321, 9321, Step::A, "nutzap::open_nutzap"},
    {9734, 9734, Step::A, "zap::open_zap_request"},
    {9735, 9735, Step::A, "zap::open_zap_receipt"},
    {10019, 10019, Step::A, "nutzap::open_nutzap_info"},
    {10040, 10040, Step::A, "assertion::open_trusted_providers"},
    {10064, 10064, Step::A, "podcast::open_authored_podcasts"},
    {10133, 10133, Step::A, "payment_target::open_payment_targets"},
    {10154, 10154, Step::A, "podcast::open_podcast_show"},
    {10166, 10166, Step::A, "monitor::open_monitor_announcement"},
    {10312, 10312, Step::A, "live::open_presence"},
    {13194, 13194, Step::A, "wallet_connect::open_wallet_info"},
    {15128, 15128, Step::A, "nsite::open"},
    {17375, 17375, Step::A, "wallet::open_wallet"},
    {23194, 23194, Step::A, "wallet_connect::open_wallet_request"},
    {23195, 23195, Step::A, "wallet_connect::open_wallet_response"},
    {30166, 30166, Step::A, "monitor::open_relay_discovery"},
    {30311, 30311, Step::A, "live::open_live_stream"},
    {30312, 30312, Step::A, "live::open_meeting_room"},
    {30313, 30313, Step::A, "live::open_meeting"},
    {30382, 30385, Step::A, "assertion::open_trusted_assertion"},
    {30818, 30818, Step::A, "wiki::open_wiki_article"},
    {30819, 30819, Step::A, "wiki::open_wiki_redirect"},
    {31922, 31923, Step::A, "calendar::open_calendar_event"},
    {31924, 31924, Step::A, "calendar::open_calendar"},
    {31925, 31925, Step::A, "calendar::open_rsvp"},
    {34235, 34236, Step::A, "video::open_video"},
    {34550, 34550, Step::A, "community::open_community"},
    {35128, 35128, Step::A, "nsite::open"},
    {38383, 38383, Step::A, "peer_order::open_peer_order"},
    {24, 24, Step::B, "public_message::open_public_message"},
    {443, 443, Step::B, "mls::open_key_package"},
    {445, 445, Step::B, "mls::open_group_message"},
    {1040, 1040, Step::B, "ots::open_attestation"},
    {1617, 1617, Step::B, "git::open_patch"},
    {1618, 1619, Step::B, "git::open_pull_request"},
    {1621, 1621, Step::B, "git::open_issue"},
    {1630, 1633, Step::B, "git::open_patch_status"},
    {10051, 10051, Step::B, "mls::open_key_package_relays"},
    {30617, 30617, Step::B, "git::open_repository"},
    {30618, 30618, Step::B, "git::open_repository_state"},
    {4, 4, Step::C, "nostr::nip04::direct_message"},
    {7, 7, Step::C, "reaction::open_reaction"},
    {9, 9, Step::C, "chat::open_chat"},
    {11, 11, Step::C, "thread::open_thread"},
    {17, 17, Step::C, "reaction::open_external_reaction"},
    {40, 40, Step::C, "channel::open_channel"},
    {41, 41, Step::C, "channel::open_channel_metadata"},
    {42, 42, Step::C, "channel::open_channel_message"},
    {43, 43, Step::C, "channel::open_hide_message"},
    {44, 44, Step::C, "channel::open_mute_user"},
    {1021, 1022, Step::C, "market::validate_marketplace"},
    {30017, 30020, Step::C, "market::validate_marketplace"},
    {30315, 30315, Step::C, "status::open_user_status"},
    {1111, 1111, Step::LongForm, "comment::open_comment"},
    {1111, 1111, Step::LongForm, "community::open_community_post"},
    {30023, 30024, Step::LongForm, "article::open_article"},
    {8, 8, Step::D, "badge::open_badge_award"},
    {13, 13, Step::D, "gift_wrap::validate_seal"},
    {1059, 1059, Step::D, "nostr::nip17::validate_gift_wrap"},
    {1059, 1059, Step::D, "gift_wrap::validate_wrap"},
    {1234, 1234, Step::D, "draft::validate_checkpoint"},
    {1337, 1337, Step::D, "snippet::open_snippet"},
    {1984, 1984, Step::D, "report::open_report"},
    {2003, 2003, Step::D, "torrent::open_torrent"},
    {2004, 2004, Step::D, "torrent::open_torrent_comment"},
    {7516, 7516, Step::D, "geocache::open_found_log"},
    {7517, 7517, Step::D, "geocache::open_verification"},
    {9802, 9802, Step::D, "highlight::open_highlight"},
    {10002, 10002, Step::D, "relay_list::open_relay_list"},
    {10008, 10008, Step::D, "badge::open_profile_badges"},
    {10011, 10011, Step::D, "profile_link::open_profile_links"},
    {10013, 10013, Step::D, "draft::validate_private_relays"},
    {10050, 10050, Step::D, "nostr::nip17::validate_inbox"},
    {21059, 21059, Step::D, "gift_wrap::validate_wrap"},
    {24133, 24133, Step::D, "remote_sign::validate_remote_signing"},
    {30008, 30008, Step::D, "badge::open_profile_badges"},
    {30008, 30008, Step::D, "badge::open_badge_set"},
    {30009, 30009, Step::D, "badge::open_badge_definition"},
    {30402, 30403, Step::D, "listing::open_listing"},
    {31234, 31234, Step::D, "draft::validate_draft_wrap"},
    {31989, 31989, Step::D, "handler::open_recommendation"},
    {31990, 31990, Step::D, "handler::open_handler"},
    {37516, 37516, Step::D, "geocache::open_geocache"},
    {37517, 37517, Step::D, "geocache::open_curation"},
    {39701, 39701, Step::D, "bookmark::open_bookmark"},
    {78, 78, Step::E, "app_data::open_app_data"},
    {30078, 30078, Step::E, "app_data::open_app_data"},
    {1018, 1018, Step::E, "poll::open_poll_response"},
    {1063, 1063, Step::E, "file::open_file_metadata"},
    {1068, 1068, Step::E, "poll::open_poll"},
    {1222, 1222, Step::E, "voice::open_voice_message"},
    {1244, 1244, Step::E, "voice::open_voice_reply"},
    {5000, 5127, Step::E, "vending::open_job_request"},
    {5129, 5999, Step::E, "vending::open_job_request"},
    {6000, 6999, Step::E, "vending::open_job_result"},
    {7000, 7000, Step::E, "vending::open_job_feedback"},
    {10063, 10063, Step::E, "blossom::open_server_list"},
    {10096, 10096, Step::E, "storage::open_file_servers"},
    {27235, 27235, Step::E, "validate_http_auth_event"},
    {38000, 38000, Step::E, "ecash::open_mint_recommendation"},
    {38172, 38172, Step::E, "ecash::open_announcement"},
    {38173, 38173, Step::E, "ecash::open_announcement"},
};

// The readers not built yet (their kinds would meet only the checks on every kind):
// none, every row has its reader.
const std::set<std::string> kPendingReaders = {};

// Pins the table in two passes. The first compares it row by row with the expected list and
// gathers the rows that have no reader; the second ignores the expected list and checks the
// structure of the dispatcher's table itself.
TEST(KindDispatch, TableMatchesTheDocumentedRowsAndNamesThePendingOnes) {
  const auto table = ex::kind_table();
  // This has to stop the test, because the loop below indexes kExpectedTable with positions from
  // the dispatcher's table. With one row more there, the last round would read past the end of the
  // expected list.
  ASSERT_EQ(table.size(), kExpectedTable.size());
  std::set<std::string> pending;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& row = table[i];
    const auto& want = kExpectedTable[i];
    // The tuples compare both kinds, the step and the name at once, so a row that moved shows up
    // as a mismatch at its old index. The index and the wanted operation are printed to locate it.
    EXPECT_EQ(std::tie(row.first, row.last, row.step, row.operation),
              std::tie(want.first, want.last, want.step, want.operation))
        << "row " << i << " " << want.operation;
    // A null reader is legal in the table, but it has to be declared: its name lands in this set,
    // which must equal kPendingReaders. As that set is empty now, a row without a reader fails the
    // test until its name is listed there.
    if (row.reader == nullptr) pending.insert(std::string(row.operation));
  }
  EXPECT_EQ(pending, kPendingReaders);

  // Every kind is in at most one step, and its rows stand together.
  std::map<std::uint32_t, std::pair<Step, std::size_t>> seen;  // kind -> step, last row index
  // Walks the rows a second time, expanding each range into its kinds, and remembers for a kind
  // the step and the latest row that named it.
  for (std::size_t i = 0; i < table.size(); ++i) {
    // The counter is wider than the 16-bit kinds on purpose: for a range ending at 65535, a 16-bit
    // counter would wrap to 0 after the last kind and the loop would not end.
    for (std::uint32_t kind = table[i].first; kind <= table[i].last; ++kind) {
      // try_emplace stores the step and row index for a kind met for the first time and leaves an
      // existing entry as it is, so the checks below still see the values of the earlier row.
      auto [it, fresh] = seen.try_emplace(kind, table[i].step, i);
      if (!fresh) {
        EXPECT_EQ(it->second.first, table[i].step) << "kind " << kind;
        // Kind 6 shows the rule: it is first met at row 4, which is stored, and again at row 5,
        // where 4 + 1 equals 5. Had another kind's row come between them, the second meeting would
        // be at row 6 and the check would fail.
        EXPECT_EQ(it->second.second + 1, i) << "rows of kind " << kind << " are apart";
        // Moving the index forward lets a third row of the same kind be compared with the second
        // one and not with the first.
        it->second.second = i;
      }
    }
  }
  // rows_of is the lookup by kind. These four lines cover a kind with two rows, the hole at 5128,
  // the first kind after that hole, and a kind without a row, for which the result is empty and
  // not an error.
  EXPECT_EQ(ex::rows_of(1059).size(), 2u);
  EXPECT_EQ(ex::rows_of(5128).front().operation, "nsite::open");
  EXPECT_EQ(ex::rows_of(5129).front().operation, "vending::open_job_request");
  EXPECT_TRUE(ex::rows_of(2).empty());
}

// Each wired row is reached: an event its reader refuses is refused by the
// dispatcher with the same error.
TEST(KindDispatch, EveryWiredRowIsReached) {
  // An address of kind 30008 in a lone a tag does not form the definition and award pair that a
  // badge set needs. The event built from it below also carries a d tag, because the set check on
  // d runs earlier and would otherwise refuse the event before the badge reader sees it.
  const std::string a30008 = "30008:" + hex64() + ":set";
  // Serves two kinds of reader: as the a tag of a repost it brings in the community repost reader,
  // and in the comment below it names the community that is commented on.
  const std::string community = "34550:" + hex64('b') + ":pellets";
  // A well-formed comment on a community with no text: the comment reader takes it,
  // the community post reader does not.
  const std::vector<Tag> community_comment = {{"K", "34550"},    {"A", community},
                                              {"P", hex64('b')}, {"k", "34550"},
                                              {"a", community},  {"e", hex64('e'), "wss://r", hex64('b')},
                                              {"p", hex64('b')}};
  // Maps an operation to events that its reader refuses. An event must be clean for the steps and
  // readers that run before that reader, or the dispatcher would report their error instead. For
  // example, the second 1059 entry has its p tag so that it gets past the NIP-17 recipient check
  // and fails in the wrap reader. An operation with several rows needs an event for each row's
  // kinds, as nsite::open has for 5128, 15128 and 35128.
  const std::map<std::string, std::vector<Event>> refused_by = {
      {"extras::open_profile_extras", {make_event(0, {}, "[]")}},
      {"follow::parse_follow_list", {make_event(3, {{"p", "x"}})}},
      {"nostr::nip04::direct_message", {make_event(4)}},
      {"thread::open_thread", {make_event(11, {{"title"}})}},
      {"comment::open_comment", {make_event(1111)}},
      {"badge::open_badge_award", {make_event(8)}},
      {"gift_wrap::validate_seal", {make_event(13, {}, "x")}},
      {"nostr::nip17::validate_gift_wrap", {make_event(1059)}},
      {"gift_wrap::validate_wrap", {make_event(1059, {{"p", hex64()}}, "x"), make_event(21059, {{"p", hex64()}}, "x")}},
      {"draft::validate_checkpoint", {make_event(1234)}},
      {"report::open_report", {make_event(1984)}},
      {"badge::open_profile_badges",
       {make_event(10008, {{"e", "x"}}), make_event(30008, {{"d", "profile_badges"}, {"e", "x"}})}},
      {"profile_link::open_profile_links", {make_event(10011)}},
      {"draft::validate_private_relays", {make_event(10013)}},
      {"nostr::nip17::validate_inbox", {make_event(10050)}},
      {"remote_sign::validate_remote_signing", {make_event(24133)}},
      {"badge::open_badge_set", {make_event(30008, {{"d", "set"}, {"a", a30008}})}},
      {"badge::open_badge_definition", {make_event(30009)}},
      {"draft::validate_draft_wrap", {make_event(31234)}},
      {"bookmark::open_bookmark", {make_event(39701)}},
      {"file::open_file_metadata", {make_event(1063)}},
      {"voice::open_voice_message", {make_event(1222)}},
      {"voice::open_voice_reply", {make_event(1244)}},
      {"validate_http_auth_event", {make_event(27235)}},
      // the payment, market and service readers
      {"wallet::open_token_deletion", {make_event(5, {{"k", "7375"}})}},
      {"nsite::open", {make_event(5128), make_event(15128), make_event(35128)}},
      {"wallet::open_quote_event", {make_event(7374)}},
      {"wallet::open_token_event", {make_event(7375)}},
      {"wallet::open_history_event", {make_event(7376)}},
      {"goal::open_zap_goal", {make_event(9041)}},
      {"nutzap::open_nutzap", {make_event(9321)}},
      {"zap::open_zap_request", {make_event(9734)}},
      {"zap::open_zap_receipt", {make_event(9735)}},
      {"nutzap::open_nutzap_info", {make_event(10019)}},
      {"assertion::open_trusted_providers", {make_event(10040)}},
      {"payment_target::open_payment_targets", {make_event(10133, {{"payto"}})}},
      {"monitor::open_monitor_announcement", {make_event(10166)}},
      {"wallet_connect::open_wallet_info", {make_event(13194)}},
      {"wallet::open_wallet", {make_event(17375)}},
      {"wallet_connect::open_wallet_request", {make_event(23194)}},
      {"wallet_connect::open_wallet_response", {make_event(23195)}},
      {"monitor::open_relay_discovery", {make_event(30166)}},
      {"assertion::open_trusted_assertion", {make_event(30382), make_event(30385)}},
      {"peer_order::open_peer_order", {make_event(38383)}},
      {"mls::open_key_package", {make_event(443)}},
      {"mls::open_group_message", {make_event(445)}},
      {"ots::open_attestation", {make_event(1040)}},
      {"mls::open_key_package_relays", {make_event(10051)}},
      {"market::validate_marketplace", {make_event(1021), make_event(1022), make_event(30017), make_event(30020)}},
      {"geocache::open_found_log", {make_event(7516)}},
      {"geocache::open_verification", {make_event(7517)}},
      {"listing::open_listing", {make_event(30402), make_event(30403)}},
      {"handler::open_recommendation", {make_event(31989)}},
      {"handler::open_handler", {make_event(31990)}},
      {"geocache::open_geocache", {make_event(37516)}},
      {"geocache::open_curation", {make_event(37517)}},
      {"vending::open_job_request", {make_event(5000, {{"bid"}}), make_event(5999, {{"i"}})}},
      {"vending::open_job_result", {make_event(6000)}},
      {"vending::open_job_feedback", {make_event(7000)}},
      {"ecash::open_mint_recommendation", {make_event(38000)}},
      {"ecash::open_announcement", {make_event(38172), make_event(38173)}},
      // the social, content and media readers
      {"note::open_note", {make_event(1, {{"e"}})}},
      {"repost::open_repost", {make_event(6), make_event(16)}},
      {"community::open_community_repost",
       {make_event(6, {{"e", hex64(), "wss://r"}, {"a", community}}),
        make_event(16, {{"e", hex64(), "wss://r"}, {"a", community}})}},
      {"picture::open_picture", {make_event(20)}},
      {"video::open_video", {make_event(21), make_event(22), make_event(34235), make_event(34236)}},
      {"podcast::open_podcast_episode", {make_event(54)}},
      {"wiki::open_wiki_merge", {make_event(818)}},
      {"live::open_live_chat", {make_event(1311)}},
      {"community::open_community_approval", {make_event(4550)}},
      {"podcast::open_authored_podcasts", {make_event(10064)}},
      {"podcast::open_podcast_show", {make_event(10154)}},
      {"live::open_presence", {make_event(10312)}},
      {"live::open_live_stream", {make_event(30311)}},
      {"live::open_meeting_room", {make_event(30312)}},
      {"live::open_meeting", {make_event(30313)}},
      {"wiki::open_wiki_article", {make_event(30818)}},
      {"wiki::open_wiki_redirect", {make_event(30819)}},
      {"calendar::open_calendar_event", {make_event(31922), make_event(31923)}},
      {"calendar::open_calendar", {make_event(31924)}},
      {"calendar::open_rsvp", {make_event(31925)}},
      {"community::open_community", {make_event(34550)}},
      {"public_message::open_public_message", {make_event(24)}},
      {"git::open_patch", {make_event(1617)}},
      {"git::open_pull_request", {make_event(1618), make_event(1619)}},
      {"git::open_issue", {make_event(1621)}},
      {"git::open_patch_status", {make_event(1630), make_event(1633)}},
      {"git::open_repository", {make_event(30617)}},
      {"git::open_repository_state", {make_event(30618)}},
      {"reaction::open_reaction", {make_event(7)}},
      {"chat::open_chat", {make_event(9, {{"q"}})}},
      {"reaction::open_external_reaction", {make_event(17)}},
      {"channel::open_channel", {make_event(40)}},
      {"channel::open_channel_metadata", {make_event(41)}},
      {"channel::open_channel_message", {make_event(42)}},
      {"channel::open_hide_message", {make_event(43)}},
      {"channel::open_mute_user", {make_event(44)}},
      {"status::open_user_status", {make_event(30315)}},
      {"community::open_community_post", {make_event(1111, community_comment)}},
      {"article::open_article", {make_event(30023), make_event(30024)}},
      {"snippet::open_snippet", {make_event(1337, {{"extension", ".js"}})}},
      {"torrent::open_torrent", {make_event(2003)}},
      {"torrent::open_torrent_comment", {make_event(2004)}},
      {"highlight::open_highlight", {make_event(9802, {{"e"}})}},
      {"relay_list::open_relay_list", {make_event(10002)}},
      {"app_data::open_app_data", {make_event(78, {{"d"}}), make_event(30078)}},
      {"poll::open_poll_response", {make_event(1018)}},
      {"poll::open_poll", {make_event(1068)}},
      {"blossom::open_server_list", {make_event(10063)}},
      {"storage::open_file_servers", {make_event(10096)}},
  };
  // Collects the operations for which at least one event was really run, so that the final check
  // can find entries that were silently skipped.
  std::set<std::string> covered;
  for (const auto& row : ex::kind_table()) {
    if (row.reader == nullptr) continue;
    const auto found = refused_by.find(std::string(row.operation));
    // Stops the test before found is dereferenced below. It also means that a reader added to the
    // table needs an entry in refused_by before this test passes again.
    ASSERT_NE(found, refused_by.end()) << "no refused event for " << row.operation;
    for (const Event& e : found->second) {
      // Rows that share an operation share one list of events, so each row takes the events of its
      // own kinds. For open_job_request, the row 5000 to 5127 runs the event of kind 5000 and the
      // row 5129 to 5999 runs the one of kind 5999.
      if (e.kind < row.first || e.kind > row.last) continue;
      // A null condition means the row applies to every event of its kinds. Otherwise the row is
      // used only when the condition holds, which is how two rows of kind 30008 can send a profile
      // badge list and a named badge set to different readers.
      if (row.when != nullptr && !row.when(e)) continue;
      // Calls the reader directly, without the dispatcher, to learn its own verdict on the event.
      // That text is what the dispatcher has to reproduce.
      const std::string alone = verdict_of(row.reader(e));
      // Guards the comparison below: if the reader came to accept this event, both verdicts could
      // be "" and would agree without showing that the reader had been reached.
      EXPECT_NE(alone, "") << row.operation << " accepts its refused event";
      // Equal text shows that no earlier check refused the event and that the dispatcher passed on
      // this reader's error unchanged.
      EXPECT_EQ(judge(e), alone) << row.operation << " for kind " << e.kind;
      covered.insert(std::string(row.operation));
    }
  }
  // Names enter covered only after they were found in refused_by, so equal sizes mean equal sets.
  // A smaller count means an entry whose name is in no row, or whose events were all skipped by
  // the kind or condition tests above.
  EXPECT_EQ(covered.size(), refused_by.size());
}

// Proves the order in two ways: one event that collects a fault for each step it meets and is
// mended from the front, then separate events for steps that a badge set does not pass through.
TEST(KindDispatch, StepsRunInOrderAndTheFirstRefusalWins) {
  // A badge set with one fault for every step it meets; taking the faults away
  // one at a time shows each step's refusal in turn.
  struct Fault {
    // Empty when the fault is a missing tag, as with the d tag of the set: nothing is added while
    // the fault stands, and the tag appears once it is mended.
    std::vector<Tag> tags;   // what the fault adds
    // Empty when mending means removing the tag, as with the lone a tag that the badge set reader
    // refuses.
    std::vector<Tag> fixed;  // what takes its place once it is mended
    std::string message;
  };
  // The entries stand in the order in which the steps run, and the loop below relies on that. A
  // new check on badge sets belongs at the position where the dispatcher runs it, with a mended
  // form that the other steps accept.
  const std::vector<Fault> faults = {
      {{{"t", "Bitcoin"}}, {{"t", "bitcoin"}}, "a t tag value is a lowercase hashtag"},
      {{{"imeta", "url https://a/b.png"}},
       {{"imeta", "url https://a/b.png", "m image/png"}},
       "an imeta tag requires a field beside url"},
      {{{"goal"}}, {{"goal", hex64()}}, "a goal reference is an event id"},
      {{{"zap", hex64()}}, {{"zap", hex64(), "wss://r"}}, "a zap receiver lists a ws:// or wss:// relay"},
      {{}, {{"d", "set"}}, "a set names itself in a d tag"},
      {{{"h", "g1"}, {"h", "g2"}}, {{"h", "g1"}}, "NIP-29 events require exactly one h tag"},
      {{{"l"}}, {{"l", "spam"}}, "a label value is empty"},
      {{{"a", "30008:" + hex64() + ":other"}}, {}, "a badge set names definition and award pairs"},
      {{{"client", "app", "31989:" + hex64() + ":x"}},
       {{"client", "app", "31990:" + hex64() + ":x"}},
       "a handler address is 31990:pubkey:identifier"},
  };
  // Runs one round more than there are faults, so nine faults give ten rounds, and the last round
  // expects the fully mended event to be accepted.
  for (std::size_t mended = 0; mended <= faults.size(); ++mended) {
    std::vector<Tag> tags;
    for (std::size_t i = 0; i < faults.size(); ++i) {
      // Faults before the mended index are repaired and the rest stay broken. With 4 mended, the
      // hashtag, imeta, goal and zap tags are good while the d, h, l, a and client faults remain,
      // and the missing d tag has to be the one reported.
      const auto& add = i < mended ? faults[i].fixed : faults[i].tags;
      tags.insert(tags.end(), add.begin(), add.end());
    }
    // The first unmended fault supplies the expected message. The bound keeps the last round,
    // where mended equals the number of faults, from indexing past the end.
    const std::string want = mended < faults.size() ? refusal(faults[mended].message) : "";
    EXPECT_EQ(judge(make_event(30008, tags)), want) << "with " << mended << " faults mended";
  }

  // The other reader steps against the checks around them.
  const std::string bad_client = "31989:" + hex64() + ":x";
  struct Case {
    Event e;
    std::string message;
  };
  // Where an event breaks two steps at once, the expected message is that of the earlier step. The
  // comment with a bare l tag lacks K and k and also has an empty label: the answer about K or k
  // shows that the comment reader ran before the label check.
  const std::vector<Case> cases = {
      // step 1 before table A
      {make_event(0, {{"t", "UP"}}, "[]"), "a t tag value is a lowercase hashtag"},
      // table A before goal references
      {make_event(0, {{"goal"}}, "[]"), "kind 0 content is a JSON object"},
      // zap split before table B... and table C before the group rules
      {make_event(4, {{"h", "a"}, {"h", "b"}}), "NIP-04 direct message requires exactly one p tag"},
      // group rules before the comment reader
      {make_event(1111, {{"h", "a"}, {"h", "b"}}), "NIP-29 events require exactly one h tag"},
      // the comment reader before the labels
      {make_event(1111, {{"l"}}), "a comment is missing K or k"},
      // labels before table D
      {make_event(1984, {{"l"}}), "a label value is empty"},
      // table D before the client tag
      {make_event(1984, {{"client"}}), "a report names a p, e, or x tag"},
      // the client tag before table E
      {make_event(1063, {{"client", "app", bad_client}}), "a handler address is 31990:pubkey:identifier"},
      // a set's d check before a badge reader
      {make_event(30008, {{"d", ""}}), "a set names itself in a d tag"},
  };
  // The messages in this list are bare and are wrapped by refusal here, whereas the lists in the
  // next two tests hold the finished text.
  for (const auto& c : cases) EXPECT_EQ(judge(c.e), refusal(c.message)) << c.message;
}

// Covers the checks that do not depend on a reader, and where they stop applying. Kind 1 does have
// a reader, note::open_note, so its accepted cases also show that the tags used here do not
// trouble that reader.
TEST(KindDispatch, KindsWithoutReadersMeetOnlyTheChecksOnEveryKind) {
  struct Case {
    Event e;
    std::string message;  // "" when accepted
  };
  // Limits are tested from both sides: a group id of 128 bytes passes and 129 is refused, an
  // invite code of 256 bytes passes and 257 is refused. In the same way 9000 and 9022 need an h
  // tag while 9023 does not. The event of kind 9003 has its h tag, so what refuses it is the list
  // of defined moderation kinds.
  const std::vector<Case> cases = {
      {make_event(2), ""},
      {make_event(2, {{"x"}, {"e", "not hex"}}, "anything"), ""},     // no reader for kind 2
      {make_event(30078, {{"d", "x"}, {"h", "a"}, {"h", "b"}}), ""},  // the h rules skip this kind
      {make_event(1, {{"h", "a"}, {"h", "b"}}), refusal("NIP-29 events require exactly one h tag")},
      {make_event(9000), refusal("NIP-29 management events require an h tag")},
      {make_event(9022), refusal("NIP-29 management events require an h tag")},
      {make_event(9023), ""},
      {make_event(1, {{"h"}}), refusal("group id must contain 1 to 128 bytes")},
      {make_event(1, {{"h", ""}}), refusal("group id must contain 1 to 128 bytes")},
      {make_event(1, {{"h", std::string(129, 'g')}}), refusal("group id must contain 1 to 128 bytes")},
      {make_event(1, {{"h", std::string(128, 'g')}}), ""},
      {make_event(1, {{"h", "g"}, {"previous"}}),
       refusal("NIP-29 previous references must be 8 lowercase hexadecimal characters")},
      {make_event(1, {{"h", "g"}, {"previous", "0123abcd", "0123ABCD"}}),
       refusal("NIP-29 previous references must be 8 lowercase hexadecimal characters")},
      {make_event(1, {{"h", "g"}, {"previous", "0123abcd", "deadbeef"}}), ""},
      {make_event(1, {{"previous"}}), ""},  // without an h tag the previous tags are not read
      {make_event(9009, {{"h", "g"}, {"code", std::string(257, 'c')}}),
       refusal("group invite code must contain at most 256 bytes")},
      {make_event(9009, {{"h", "g"}, {"code", std::string(256, 'c')}}), ""},
      {make_event(9003, {{"h", "g"}}), refusal("the pinned NIP-29 moderation table does not define this kind")},
      {make_event(1985, {}), refusal("a labeling needs an l tag")},
      {make_event(1, {{"l", "spam"}}), ""},
      {make_event(1, {{"L", ""}}), refusal("a label namespace is empty")},
      {make_event(30000, {{"d", "follows"}}), ""},
      {make_event(30001), ""},  // not a set kind: no d needed
      {make_event(10000), ""},  // lists are not read as sets by the dispatcher
      {make_event(30007, {{"d", "x"}}), refusal("a kind-mute set's d tag is the muted kind number")},
  };
  for (const auto& c : cases) EXPECT_EQ(judge(c.e), c.message) << c.e.kind << " " << c.message;
}

// Looks at kinds for which the number alone does not settle the outcome: a tag value picks the
// reader, two readers run in turn, or a neighbouring kind goes elsewhere.
TEST(KindDispatch, KindSpecificBranches) {
  // Content that the gift wrap reader accepts. The same p tag with the content "x" is refused in
  // the test of the wired rows above, so the wrap cases here need this text for their recipient
  // tags to decide the outcome.
  const std::string sealed = kind_test::nip44_text();
  struct Case {
    Event e;
    std::string message;
  };
  // Expected texts are complete, because the errors do not share one form: most go through
  // refusal, while the recipient error of the wrap reader comes without that wrapping. The pairs
  // differ in one detail: the same a tag is fine in a profile badge list and refused in a set
  // called "mine", and the same content "x" is refused for 5128 and accepted for 5129.
  const std::vector<Case> cases = {
      // kind 30008: the d value picks the reader
      {make_event(30008, {{"d", "profile_badges"}, {"a", "30008:" + hex64() + ":s"}}), ""},
      {make_event(30008, {{"d", "mine"}, {"a", "30008:" + hex64() + ":s"}}),
       refusal("a badge set names definition and award pairs")},
      // kind 1059: the NIP-17 recipient check first; kind 21059 meets only the wrap reader
      {make_event(1059, {{"p", hex64()}, {"p", hex64()}}, sealed),
       refusal("gift wraps require exactly one p-tagged recipient")},
      {make_event(21059, {{"p", hex64()}, {"p", hex64()}}, sealed),
       "gift wrap recipient must be 64 lowercase hexadecimal characters"},
      {make_event(1059, {{"p", hex64()}}, sealed), ""},
      {make_event(21059, {{"p", hex64()}}, sealed), ""},
      // kind 5: the token deletion reader only with a k tag "7375"
      {make_event(5, {{"k", "7375"}}), refusal("a token deletion names the spent token")},
      {make_event(5, {{"k", "7375"}, {"e", hex64()}}), ""},
      {make_event(5, {{"k", "1"}}), ""},
      // kind 5128 is a site snapshot, never a job request; its neighbours are job requests
      {make_event(5128, {}, "x"), refusal("a site lists one path")},
      {make_event(5127, {{"output", "Text/Plain"}}), refusal("a job output is one lowercase MIME type")},
      {make_event(5129, {}, "x"), ""},
      // the mint announcement reader is told the kind of mint
      {make_event(38172, {{"d", hex64()}}), refusal("a mint lists a u endpoint")},
      {make_event(38173, {{"d", "federation"}}), refusal("a mint lists a u endpoint")},
  };
  for (const auto& c : cases) EXPECT_EQ(judge(c.e), c.message) << c.message;
}

// Calls from_event directly and not through the dispatcher. The events have no h tag and are still
// read, because requiring the group id is a separate rule of the dispatcher; a caller that uses
// from_event alone does not get that check.
TEST(GroupActions, ReadByKind) {
  using GA = ex::GroupAction;
  // Used both as a member's pubkey and as an event id, since both are checked as 64 lowercase
  // hexadecimal characters.
  const std::string key = hex64();
  struct Case {
    Event e;
    std::string message;  // "" for success
    // Tells two kinds of success apart: a filled value for an event that is a group action, and an
    // empty one for kinds such as 1 and 9023 that are none. For a refused event it stays empty and
    // is not compared.
    std::optional<GA::Case> action;
  };
  // Several cases turn on how tags are counted. A p tag with an empty value does not satisfy the
  // rule of exactly one, while one with uppercase digits does and then fails the format check with
  // a different error. A join request is looser than an invite: of its three code tags the one
  // without a value is passed over and the first with a value wins, giving "" and not "z". Kind
  // 9010 keeps its a and e tags, even an e tag without a value, and drops the p tag.
  const std::vector<Case> cases = {
      {make_event(9000, {{"p", key, "admin", "moderator"}}), "", GA::PutUser{key, {"admin", "moderator"}}},
      {make_event(9000, {{"p", key}}), "", GA::PutUser{key, {}}},
      {make_event(9000, {{"p", key}, {"p", key}}), refusal("event requires exactly one p tag"), {}},
      {make_event(9000, {{"p", ""}}), refusal("event requires exactly one p tag"), {}},
      {make_event(9000, {{"p", hex64('A')}}), "group member pubkey must be 64 lowercase hexadecimal characters", {}},
      {make_event(9001, {{"p", key}}), "", GA::RemoveUser{key}},
      {make_event(9005, {{"e", key}}), "", GA::DeleteEvent{key}},
      {make_event(9005, {{"e", "x"}}), "group event id must be 64 lowercase hexadecimal characters", {}},
      {make_event(9005), refusal("event requires exactly one e tag"), {}},
      {make_event(9007), "", GA::CreateGroup{}},
      {make_event(9008), "", GA::DeleteGroup{}},
      {make_event(9009, {{"code", "x1"}}), "", GA::CreateInvite{"x1"}},
      {make_event(9009), refusal("event requires exactly one code tag"), {}},
      {make_event(9010), "", GA::ReferenceTags{}},
      {make_event(9010, {{"a", "x"}, {"p", key}, {"e"}}), "", GA::ReferenceTags{{{"a", "x"}, {"e"}}}},
      {make_event(9021), "", GA::JoinRequest{}},
      {make_event(9021, {{"code"}, {"code", ""}, {"code", "z"}}), "", GA::JoinRequest{""}},
      {make_event(9022), "", GA::LeaveRequest{}},
      {make_event(9003), refusal("the pinned NIP-29 moderation table does not define this kind"), {}},
      {make_event(9006), refusal("the pinned NIP-29 moderation table does not define this kind"), {}},
      {make_event(9015), refusal("the pinned NIP-29 moderation table does not define this kind"), {}},
      {make_event(9020), refusal("the pinned NIP-29 moderation table does not define this kind"), {}},
      {make_event(9023), "", {}},
      {make_event(1), "", {}},
  };
  for (const auto& c : cases) {
    // The result has two layers: an error or a success, and within a success an optional action.
    // The lines below open them in that order.
    auto action = GA::from_event(c.e);
    EXPECT_EQ(verdict_of(action), c.message) << c.e.kind;
    // A refused event has no inner optional to look at, so the loop moves on once the error text
    // has been compared. If the outcome was not the expected one, the check above has already
    // recorded the failure.
    if (!action || !c.message.empty()) continue;
    // Has to stop the test on a mismatch, because the next line dereferences both optionals as
    // soon as the expected one is filled.
    ASSERT_EQ(action->has_value(), c.action.has_value()) << c.e.kind;
    if (c.action) EXPECT_TRUE((*action)->value == *c.action) << c.e.kind;
  }
}

TEST(GroupActions, MetadataOfAnEdit) {
  // Built so that each reading rule leaves a trace: a second name and a second supported_kinds to
  // show which one counts, an about tag without a value, kind numbers in unusual spelling, and a
  // flag tag that carries an extra value.
  const std::vector<Tag> full = {{"name", "Pellets"},
                                 {"about"},
                                 {"supported_kinds", "+1", "0001", "9"},
                                 {"parent", "p1"},
                                 {"child", "c1"},
                                 {"child", "c2"},
                                 {"closed"},
                                 {"private", "x"},
                                 {"hidden"},
                                 {"name", "later"},
                                 {"supported_kinds", "bad"}};
  auto metadata = ex::GroupMetadata::from_tags(full);
  // metadata is dereferenced from here on, so an error has to end the test, with its message
  // printed.
  ASSERT_TRUE(metadata) << metadata.error().message();
  // The first name tag wins and "later" is ignored. The second supported_kinds tag is not read
  // either: its value "bad" is no number and would have made the whole call fail.
  EXPECT_EQ(metadata->name, "Pellets");
  // A tag without a value reads as an empty string and not as a missing field.
  EXPECT_EQ(metadata->about, "");
  // The numbers are parsed leniently: a leading plus sign and leading zeros are accepted, so "+1"
  // and "0001" both become 1. Repeats are kept, hence two ones before the 9.
  EXPECT_EQ(metadata->supported_kinds, (std::vector<std::uint16_t>{1, 1, 9}));
  EXPECT_EQ(metadata->parent, "p1");
  // Children keep the order of their tags. Unlike name, the child tag may occur many times, as
  // long as the values differ.
  EXPECT_EQ(metadata->children, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_TRUE(metadata->closed);
  EXPECT_FALSE(metadata->is_private);  // ["private", "x"] is not the flag
  EXPECT_TRUE(metadata->hidden);
  EXPECT_FALSE(metadata->restricted);
  // Without a supported_kinds tag the field is an empty optional, so a caller can tell that the
  // edit says nothing about kinds.
  EXPECT_FALSE(ex::GroupMetadata::from_tags({})->supported_kinds.has_value());

  struct Case {
    std::vector<Tag> tags;
    std::string message;
  };
  // 70000 is all digits but does not fit the 16-bit kind, whose largest value is 65535, and "1a"
  // shows that trailing characters are not ignored. A second parent tag is an error, where a
  // second name is merely skipped. The repeated child "c" has "d" between its two uses, so
  // comparing neighbours would not be enough to find it.
  const std::vector<Case> cases = {
      {{{"supported_kinds", "70000"}}, "invalid supported group kind"},
      {{{"supported_kinds", "1a"}}, "invalid supported group kind"},
      {{{"supported_kinds", ""}}, "invalid supported group kind"},
      {{{"parent", "a"}, {"parent", "b"}}, "NIP-29 metadata has at most one parent tag"},
      {{{"parent"}}, "NIP-29 parent must contain 1 to 128 bytes"},
      {{{"parent", std::string(129, 'p')}}, "NIP-29 parent must contain 1 to 128 bytes"},
      {{{"child"}}, "NIP-29 child identifiers must be unique and 1 to 128 bytes"},
      {{{"child", ""}}, "NIP-29 child identifiers must be unique and 1 to 128 bytes"},
      {{{"child", "c"}, {"child", "d"}, {"child", "c"}}, "NIP-29 child identifiers must be unique and 1 to 128 bytes"},
      // the order of the rules: supported kinds, parent, children
      {{{"child"}, {"parent"}, {"supported_kinds", "x"}}, "invalid supported group kind"},
      {{{"child"}, {"parent"}}, "NIP-29 parent must contain 1 to 128 bytes"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verdict_of(ex::GroupMetadata::from_tags(c.tags)), refusal(c.message)) << c.message;
}

// Tests the validator on its own. It checks the form of one event and is given no request, so
// matching the URL, method or body hash with a real request is not part of what is proved here.
TEST(HttpAuthorization, Checks) {
  const std::string sha = hex64('0');
  // Fixes the kind at 27235 so that the cases vary only in their tags. The one case about a wrong
  // kind calls make_event itself.
  auto auth = [](std::vector<Tag> tags) { return make_event(27235, std::move(tags)); };
  // One message covers every fault of the u tag, whether it is missing, repeated, too long or
  // malformed, so these cases show that a URL is refused but not by which rule.
  const std::string url_message = "HTTP authorization requires one absolute http:// or https:// URL";
  const std::string method_message = "HTTP authorization requires one HTTP method";
  const std::string payload_message = "HTTP authorization payload tag must be one lowercase SHA-256";
  struct Case {
    Event e;
    std::string message;
  };
  const std::vector<Case> cases = {
      {auth({{"u", "https://a"}, {"method", "GET"}}), ""},
      {auth({{"u", "http://a/p?q#f"}, {"method", "post"}, {"payload", sha}}), ""},
      {auth({{"u"}, {"u", "https://a"}, {"method", "GET"}}), ""},
      {make_event(27234, {{"u", "https://a"}, {"method", "GET"}}), "HTTP authorization event must have kind 27235"},
      {auth({{"method", "GET"}}), url_message},
      {auth({{"u", "https://"}, {"method", "GET"}}), url_message},
      {auth({{"u", "https://?x"}, {"method", "GET"}}), url_message},
      {auth({{"u", "HTTPS://a"}, {"method", "GET"}}), url_message},
      {auth({{"u", "wss://a"}, {"method", "GET"}}), url_message},
      {auth({{"u", "ftp://a"}, {"method", "GET"}}), url_message},
      {auth({{"u", "https://a/" + std::string(2039, 'p')}, {"method", "GET"}}), url_message},
      {auth({{"u", "https://a/b c"}, {"method", "GET"}}), url_message},
      {auth({{"u", "https://a/b\tc"}, {"method", "GET"}}), url_message},
      {auth({{"u", "https://a"}, {"u", "https://a"}, {"method", "GET"}}), url_message},
      {auth({{"u", "https://a"}}), method_message},
      {auth({{"u", "https://a"}, {"method", ""}}), method_message},
      {auth({{"u", "https://a"}, {"method", "GET2"}}), method_message},
      {auth({{"u", "https://a"}, {"method", "M-SEARCH"}}), method_message},
      {auth({{"u", "https://a"}, {"method", std::string(17, 'A')}}), method_message},
      {auth({{"u", "https://a"}, {"method", std::string(16, 'A')}}), ""},
      {auth({{"u", "https://a"}, {"method", "GET"}, {"payload", hex64('A')}}), payload_message},
      {auth({{"u", "https://a"}, {"method", "GET"}, {"payload", std::string(63, '0')}}), payload_message},
      {auth({{"u", "https://a"}, {"method", "GET"}, {"payload", sha}, {"payload", sha}}), payload_message},
  };
  for (const auto& c : cases) {
    // An accepted event gives "", so an empty message is compared as it is. Passing it through
    // refusal would turn it into the text of an error.
    EXPECT_EQ(verdict_of(ex::validate_http_auth_event(c.e)), c.message.empty() ? "" : refusal(c.message)) << c.message;
  }
  // The longest URL that passes: 2,048 bytes.
  EXPECT_TRUE(ex::validate_http_auth_event(auth({{"u", "https://a/" + std::string(2038, 'p')}, {"method", "GET"}})));
}

}  // namespace
