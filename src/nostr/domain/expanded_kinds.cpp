// The kind dispatcher and its kind table.
//
// The table is data: one row per kind or range of kinds, the step at which its
// reader runs, and the reader. Readers that are not built yet stand in the table
// without a function, so that their kinds meet only the checks on every kind. To
// wire one, give its row the reader through `drop<reader>` (a reader that takes
// more than the event, such as the follow list's tags or a snapshot flag, gets a
// small adapter like `read_follow_list`), then take its name out of the pending
// list in tests/nostr/kind_dispatch_test.cpp and add an event it refuses to the
// wired-row test there.
#include <algorithm>

#include "nostr/domain/badge.h"
#include "nostr/domain/bookmark.h"
#include "nostr/domain/comment.h"
#include "nostr/domain/draft.h"
#include "nostr/domain/expanded.h"
#include "nostr/domain/extras.h"
#include "nostr/domain/file.h"
#include "nostr/domain/follow.h"
#include "nostr/domain/gift_wrap.h"
#include "nostr/domain/goal.h"
#include "nostr/domain/handler.h"
#include "nostr/domain/imeta.h"
#include "nostr/domain/label.h"
#include "nostr/domain/lists.h"
#include "nostr/domain/profile_link.h"
#include "nostr/domain/remote_sign.h"
#include "nostr/domain/report.h"
#include "nostr/domain/tags.h"
#include "nostr/domain/thread.h"
#include "nostr/domain/voice.h"
#include "nostr/domain/zap.h"
// The payment, market and service readers.
#include "nostr/domain/assertion.h"
#include "nostr/domain/ecash.h"
#include "nostr/domain/geocache.h"
#include "nostr/domain/listing.h"
#include "nostr/domain/market.h"
#include "nostr/domain/mls.h"
#include "nostr/domain/monitor.h"
#include "nostr/domain/nsite.h"
#include "nostr/domain/nutzap.h"
#include "nostr/domain/ots.h"
#include "nostr/domain/payment_target.h"
#include "nostr/domain/peer_order.h"
#include "nostr/domain/vending.h"
#include "nostr/domain/wallet.h"
#include "nostr/domain/wallet_connect.h"
// The social, content and media readers.
#include "nostr/domain/app_data.h"
#include "nostr/domain/article.h"
#include "nostr/domain/blossom.h"
#include "nostr/domain/calendar.h"
#include "nostr/domain/channel.h"
#include "nostr/domain/chat.h"
#include "nostr/domain/community.h"
#include "nostr/domain/git.h"
#include "nostr/domain/highlight.h"
#include "nostr/domain/live.h"
#include "nostr/domain/note.h"
#include "nostr/domain/picture.h"
#include "nostr/domain/podcast.h"
#include "nostr/domain/poll.h"
#include "nostr/domain/public_message.h"
#include "nostr/domain/reaction.h"
#include "nostr/domain/relay_list.h"
#include "nostr/domain/repost.h"
#include "nostr/domain/snippet.h"
#include "nostr/domain/status.h"
#include "nostr/domain/storage.h"
#include "nostr/domain/torrent.h"
#include "nostr/domain/video.h"
#include "nostr/domain/wiki.h"
#include "nostr/nip04.h"
#include "nostr/nip17.h"

namespace nostr::domain::expanded {
namespace {

using Verdict = std::expected<void, error::DomainError>;
using event::Event;

// Runs a reader and keeps only its verdict.
template <auto Open>
Verdict drop(const Event& event) {
  // The reader is a template argument, so each instance is a plain function whose address fits
  // KindRow::Reader. Readers that already return a Verdict stand in the table without this
  // wrapper.
  auto result = Open(event);
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

// The parser takes tags rather than an event, so `drop` cannot wrap it. Nothing but the tags of a
// follow list is judged here.
Verdict read_follow_list(const Event& event) {
  auto follows = follow::parse_follow_list(event.tags);
  if (!follows) return std::unexpected(std::move(follows.error()));
  return {};
}

// ---- adapters of the payment, market and service readers ----
template <class Result>
Verdict verdict_of(const Result& result) {
  // The result arrives by const reference, so its error is copied, where `drop` moves it.
  if (!result) return std::unexpected(result.error());
  return {};
}
// Kind 5128 uses this adapter with the flag set; kinds 15128 and 35128 share the next one with the
// flag clear. The flag is chosen by the table row, so a new site kind must be given the right
// adapter.
Verdict read_site_snapshot(const Event& event) { return verdict_of(nsite::open(event, true)); }
Verdict read_site(const Event& event) { return verdict_of(nsite::open(event, false)); }
Verdict read_cashu_mint(const Event& event) {
  // One announcement reader serves two kinds, and the table decides which sort it is told to
  // expect: 38172 comes here and 38173 goes to the adapter below.
  return verdict_of(ecash::open_announcement(event, ecash::EcashKind::Cashu));
}
Verdict read_fedimint(const Event& event) {
  return verdict_of(ecash::open_announcement(event, ecash::EcashKind::Fedimint));
}

// ---- conditions of rows ----
bool names_token_kind(const Event& event) { return tags::any_value(event.tags, "k", "7375"); }
// Looks at every a tag, not just the first, because a repost may point at several addresses. One
// that starts with the community kind is enough to add the community reader to the plain repost
// reader.
bool reposts_into_community(const Event& event) {
  for (std::string_view value : tags::values(event.tags, "a")) {
    // The colon belongs to the prefix: "34550:key:name" matches, while "345501:key:name" does not,
    // as its kind merely begins with the same digits.
    if (value.starts_with("34550:")) return true;
  }
  return false;
}
// Here the upper-case K tag is matched against the bare kind number, whereas reposts are
// recognised by the start of a lower-case a tag. A comment without such a K tag meets only the
// general comment reader.
bool posts_in_community(const Event& event) { return tags::any_value(event.tags, "K", "34550"); }
// Kind 30008 has two readers, and this parameter picks between them.
bool is_profile_badges(const Event& event) { return event.distinct_parameter() == "profile_badges"; }
// Defined as the exact opposite of the condition above, so each kind 30008 event meets one of the
// two readers and never both or neither.
bool is_badge_set(const Event& event) { return !is_profile_badges(event); }

using enum Step;

// In step order; rows of one kind adjacent. Tables A to E of the dispatcher, with
// the long-form and comment readers of step 10 between C and D.
constexpr KindRow kind_rows[] = {
    // Table A (step 3).
    {0, 0, A, "extras::open_profile_extras", drop<extras::open_profile_extras>},
    {1, 1, A, "note::open_note", drop<note::open_note>},
    {3, 3, A, "follow::parse_follow_list", read_follow_list},
    {5, 5, A, "wallet::open_token_deletion", drop<wallet::open_token_deletion>, names_token_kind},
    {6, 6, A, "repost::open_repost", drop<repost::open_repost>},
    {6, 6, A, "community::open_community_repost", drop<community::open_community_repost>, reposts_into_community},
    {16, 16, A, "repost::open_repost", drop<repost::open_repost>},
    {16, 16, A, "community::open_community_repost", drop<community::open_community_repost>, reposts_into_community},
    {20, 20, A, "picture::open_picture", drop<picture::open_picture>},
    {21, 22, A, "video::open_video", drop<video::open_video>},
    {54, 54, A, "podcast::open_podcast_episode", drop<podcast::open_podcast_episode>},
    {818, 818, A, "wiki::open_wiki_merge", drop<wiki::open_wiki_merge>},
    {1311, 1311, A, "live::open_live_chat", drop<live::open_live_chat>},
    {4550, 4550, A, "community::open_community_approval", drop<community::open_community_approval>},
    {5128, 5128, A, "nsite::open", read_site_snapshot},
    {7374, 7374, A, "wallet::open_quote_event", drop<wallet::open_quote_event>},
    {7375, 7375, A, "wallet::open_token_event", wallet::open_token_event},
    {7376, 7376, A, "wallet::open_history_event", drop<wallet::open_history_event>},
    {9041, 9041, A, "goal::open_zap_goal", drop<goal::open_zap_goal>},
    {9321, 9321, A, "nutzap::open_nutzap", drop<nutzap::open_nutzap>},
    {9734, 9734, A, "zap::open_zap_request", drop<zap::open_zap_request>},
    {9735, 9735, A, "zap::open_zap_receipt", drop<zap::open_zap_receipt>},
    {10019, 10019, A, "nutzap::open_nutzap_info", drop<nutzap::open_nutzap_info>},
    {10040, 10040, A, "assertion::open_trusted_providers", drop<assertion::open_trusted_providers>},
    {10064, 10064, A, "podcast::open_authored_podcasts", drop<podcast::open_authored_podcasts>},
    {10133, 10133, A, "payment_target::open_payment_targets", drop<payment_target::open_payment_targets>},
    {10154, 10154, A, "podcast::open_podcast_show", drop<podcast::open_podcast_show>},
    {10166, 10166, A, "monitor::open_monitor_announcement", drop<monitor::open_monitor_announcement>},
    {10312, 10312, A, "live::open_presence", drop<live::open_presence>},
    {13194, 13194, A, "wallet_connect::open_wallet_info", drop<wallet_connect::open_wallet_info>},
    {15128, 15128, A, "nsite::open", read_site},
    {17375, 17375, A, "wallet::open_wallet", drop<wallet::open_wallet>},
    {23194, 23194, A, "wallet_connect::open_wallet_request", drop<wallet_connect::open_wallet_request>},
    {23195, 23195, A, "wallet_connect::open_wallet_response", drop<wallet_connect::open_wallet_response>},
    {30166, 30166, A, "monitor::open_relay_discovery", drop<monitor::open_relay_discovery>},
    {30311, 30311, A, "live::open_live_stream", drop<live::open_live_stream>},
    {30312, 30312, A, "live::open_meeting_room", drop<live::open_meeting_room>},
    {30313, 30313, A, "live::open_meeting", drop<live::open_meeting>},
    {30382, 30385, A, "assertion::open_trusted_assertion", drop<assertion::open_trusted_assertion>},
    {30818, 30818, A, "wiki::open_wiki_article", drop<wiki::open_wiki_article>},
    {30819, 30819, A, "wiki::open_wiki_redirect", drop<wiki::open_wiki_redirect>},
    {31922, 31923, A, "calendar::open_calendar_event", drop<calendar::open_calendar_event>},
    {31924, 31924, A, "calendar::open_calendar", drop<calendar::open_calendar>},
    {31925, 31925, A, "calendar::open_rsvp", drop<calendar::open_rsvp>},
    {34235, 34236, A, "video::open_video", drop<video::open_video>},
    {34550, 34550, A, "community::open_community", drop<community::open_community>},
    {35128, 35128, A, "nsite::open", read_site},
    {38383, 38383, A, "peer_order::open_peer_order", drop<peer_order::open_peer_order>},
    // Table B (step 6).
    {24, 24, B, "public_message::open_public_message", drop<public_message::open_public_message>},
    {443, 443, B, "mls::open_key_package", drop<mls::open_key_package>},
    {445, 445, B, "mls::open_group_message", mls::open_group_message},
    {1040, 1040, B, "ots::open_attestation", drop<ots::open_attestation>},
    {1617, 1617, B, "git::open_patch", drop<git::open_patch>},
    {1618, 1619, B, "git::open_pull_request", drop<git::open_pull_request>},
    {1621, 1621, B, "git::open_issue", drop<git::open_issue>},
    {1630, 1633, B, "git::open_patch_status", drop<git::open_patch_status>},
    {10051, 10051, B, "mls::open_key_package_relays", drop<mls::open_key_package_relays>},
    {30617, 30617, B, "git::open_repository", drop<git::open_repository>},
    {30618, 30618, B, "git::open_repository_state", drop<git::open_repository_state>},
    // Table C (step 8).
    {4, 4, C, "nostr::nip04::direct_message", nip04::direct_message},
    {7, 7, C, "reaction::open_reaction", drop<reaction::open_reaction>},
    {9, 9, C, "chat::open_chat", drop<chat::open_chat>},
    {11, 11, C, "thread::open_thread", drop<thread::open_thread>},
    {17, 17, C, "reaction::open_external_reaction", drop<reaction::open_external_reaction>},
    {40, 40, C, "channel::open_channel", drop<channel::open_channel>},
    {41, 41, C, "channel::open_channel_metadata", drop<channel::open_channel_metadata>},
    {42, 42, C, "channel::open_channel_message", drop<channel::open_channel_message>},
    {43, 43, C, "channel::open_hide_message", drop<channel::open_hide_message>},
    {44, 44, C, "channel::open_mute_user", drop<channel::open_mute_user>},
    {1021, 1022, C, "market::validate_marketplace", market::validate_marketplace},
    {30017, 30020, C, "market::validate_marketplace", market::validate_marketplace},
    {30315, 30315, C, "status::open_user_status", drop<status::open_user_status>},
    // Step 10: long-form articles and comments (the labels follow in the dispatcher).
    {1111, 1111, LongForm, "comment::open_comment", drop<comment::open_comment>},
    {1111, 1111, LongForm, "community::open_community_post", drop<community::open_community_post>, posts_in_community},
    {30023, 30024, LongForm, "article::open_article", drop<article::open_article>},
    // Table D (step 11).
    {8, 8, D, "badge::open_badge_award", drop<badge::open_badge_award>},
    {13, 13, D, "gift_wrap::validate_seal", gift_wrap::validate_seal},
    {1059, 1059, D, "nostr::nip17::validate_gift_wrap", nip17::validate_gift_wrap},
    {1059, 1059, D, "gift_wrap::validate_wrap", gift_wrap::validate_wrap},
    {1234, 1234, D, "draft::validate_checkpoint", draft::validate_checkpoint},
    {1337, 1337, D, "snippet::open_snippet", drop<snippet::open_snippet>},
    {1984, 1984, D, "report::open_report", drop<report::open_report>},
    {2003, 2003, D, "torrent::open_torrent", drop<torrent::open_torrent>},
    {2004, 2004, D, "torrent::open_torrent_comment", drop<torrent::open_torrent_comment>},
    {7516, 7516, D, "geocache::open_found_log", drop<geocache::open_found_log>},
    {7517, 7517, D, "geocache::open_verification", drop<geocache::open_verification>},
    {9802, 9802, D, "highlight::open_highlight", drop<highlight::open_highlight>},
    {10002, 10002, D, "relay_list::open_relay_list", drop<relay_list::open_relay_list>},
    {10008, 10008, D, "badge::open_profile_badges", drop<badge::open_profile_badges>},
    {10011, 10011, D, "profile_link::open_profile_links", drop<profile_link::open_profile_links>},
    {10013, 10013, D, "draft::validate_private_relays", draft::validate_private_relays},
    {10050, 10050, D, "nostr::nip17::validate_inbox", nip17::validate_inbox},
    {21059, 21059, D, "gift_wrap::validate_wrap", gift_wrap::validate_wrap},
    {24133, 24133, D, "remote_sign::validate_remote_signing", remote_sign::validate_remote_signing},
    {30008, 30008, D, "badge::open_profile_badges", drop<badge::open_profile_badges>, is_profile_badges},
    {30008, 30008, D, "badge::open_badge_set", drop<badge::open_badge_set>, is_badge_set},
    {30009, 30009, D, "badge::open_badge_definition", drop<badge::open_badge_definition>},
    {30402, 30403, D, "listing::open_listing", drop<listing::open_listing>},
    {31234, 31234, D, "draft::validate_draft_wrap", draft::validate_draft_wrap},
    {31989, 31989, D, "handler::open_recommendation", drop<handler::open_recommendation>},
    {31990, 31990, D, "handler::open_handler", drop<handler::open_handler>},
    {37516, 37516, D, "geocache::open_geocache", drop<geocache::open_geocache>},
    {37517, 37517, D, "geocache::open_curation", drop<geocache::open_curation>},
    {39701, 39701, D, "bookmark::open_bookmark", drop<bookmark::open_bookmark>},
    // Table E (step 13).
    {78, 78, E, "app_data::open_app_data", drop<app_data::open_app_data>},
    {30078, 30078, E, "app_data::open_app_data", drop<app_data::open_app_data>},
    {1018, 1018, E, "poll::open_poll_response", drop<poll::open_poll_response>},
    {1063, 1063, E, "file::open_file_metadata", drop<file::open_file_metadata>},
    {1068, 1068, E, "poll::open_poll", drop<poll::open_poll>},
    {1222, 1222, E, "voice::open_voice_message", drop<voice::open_voice_message>},
    {1244, 1244, E, "voice::open_voice_reply", drop<voice::open_voice_reply>},
    {5000, 5127, E, "vending::open_job_request", drop<vending::open_job_request>},
    {5129, 5999, E, "vending::open_job_request", drop<vending::open_job_request>},
    {6000, 6999, E, "vending::open_job_result", drop<vending::open_job_result>},
    {7000, 7000, E, "vending::open_job_feedback", drop<vending::open_job_feedback>},
    {10063, 10063, E, "blossom::open_server_list", drop<blossom::open_server_list>},
    {10096, 10096, E, "storage::open_file_servers", drop<storage::open_file_servers>},
    {27235, 27235, E, "validate_http_auth_event", validate_http_auth_event},
    {38000, 38000, E, "ecash::open_mint_recommendation", drop<ecash::open_mint_recommendation>},
    {38172, 38172, E, "ecash::open_announcement", read_cashu_mint},
    {38173, 38173, E, "ecash::open_announcement", read_fedimint},
};

// ---- the steps ----

Verdict run_rows(std::span<const KindRow> rows, Step step, const Event& event) {
  // Takes the whole slice of the kind's rows and picks out those of the given step, so the
  // dispatcher can pass the same slice each time. For kind 1059 the calls for A, B, C and LongForm
  // do nothing, and the call for D runs both of its readers in table order. An empty slice
  // succeeds.
  for (const KindRow& row : rows) {
    if (row.step != step || row.reader == nullptr) continue;
    // A condition that fails skips the row and refuses nothing. A kind 6 event with no community
    // address therefore meets open_repost alone.
    if (row.when != nullptr && !row.when(event)) continue;
    // The reader's error is returned as it stands, and later rows of the kind do not run. This
    // makes table order visible in the refusal when two readers would both object.
    if (auto verdict = row.reader(event); !verdict) return verdict;
  }
  return {};
}

// Applies to events of every kind, since media tags may accompany any content. Each imeta tag is
// parsed separately and the first bad one refuses the whole event; an event without them passes.
Verdict media_tags(const Event& event) {
  for (const auto& tag : tags::with_name(event.tags, "imeta")) {
    if (auto media = imeta::parse_imeta(tag); !media) return std::unexpected(std::move(media.error()));
  }
  return {};
}

// The guard is needed because the reader should meet only events that have a goal tag; the rest
// pass untouched.
Verdict goal_references(const Event& event) {
  if (!tags::any(event.tags, "goal")) return {};
  return drop<goal::open_goal_references>(event);
}

// The split is computed only to learn whether it can be read, and the shares are then dropped.
// Events without a zap tag skip the work.
Verdict zap_tags(const Event& event) {
  if (!tags::any(event.tags, "zap")) return {};
  auto shares = zap::zap_split(event, 0);
  if (!shares) return std::unexpected(std::move(shares.error()));
  return {};
}

// The kind alone decides here, not the tags: a set is opened in full, and any other kind passes.
// These kinds need no row of their own in the table for this check.
Verdict nip51_set(const Event& event) {
  if (!lists::is_set_kind(event.kind)) return {};
  return drop<lists::open_list>(event);
}

// The kinds whose h tags are not NIP-29 group ids.
bool h_tags_exempt(std::uint16_t kind) {
  // For these kinds group_rules acts as if there were no h tag, so two h tags, or one longer than
  // 128 bytes, are not refused, and previous tags go unread. A new kind that uses h for something
  // else must be added here.
  switch (kind) {
    case 78:
    case 3187:
    case 3188:
    case 30078:
    case 30174:
    case 30175:
    case 30178:
    case 30186:
    case 30300:
    case 30350:
    case 30621: return true;
    default: return false;
  }
}

// Eight lower-case hex characters, such as "00ab12cd". Upper case is refused, so "00AB12CD" fails
// at its third character.
bool previous_reference(std::string_view text) {
  if (text.size() != 8) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Judges the h tag first, then any previous tags, then the group action. An event without an h tag
// is normal outside the management kinds, so most of the rules apply only once one is present.
Verdict group_rules(const Event& event) {
  const auto refuse = [](std::string_view message) -> Verdict {
    return std::unexpected(error::InvalidEvent{std::string(message)});
  };
  // The h tags are counted, not collected: the first one and whether another follows.
  const tags::Single h = h_tags_exempt(event.kind) ? tags::Single{} : tags::single(event.tags, "h");
  // Exempt kinds come through here too, by way of the empty Single. None of them lies between 9000
  // and 9022, so the exemption cannot free a management event from its h tag.
  if (h.tag == nullptr) {
    if (event.kind >= 9000 && event.kind <= 9022) return refuse("NIP-29 management events require an h tag");
  } else if (h.repeated) {
    return refuse("NIP-29 events require exactly one h tag");
  } else {
    // The size test guards the index. The limit counts bytes and not characters, so 64 two-byte
    // characters just fit and a 65th does not.
    if (h.tag->size() < 2 || (*h.tag)[1].empty() || (*h.tag)[1].size() > 128) {
      return refuse("group id must contain 1 to 128 bytes");
    }
    // Reached only with one valid h tag: a previous tag in an event that names no group is left
    // alone.
    for (const auto& previous : tags::with_name(event.tags, "previous")) {
      // The size test is what refuses a bare ["previous"], because all_of succeeds on an empty
      // range. Every item after the name is checked, so one bad reference among several refuses
      // the event.
      const bool ok = previous.size() >= 2 && std::all_of(previous.begin() + 1, previous.end(),
                                                          [](const std::string& v) { return previous_reference(v); });
      if (!ok) return refuse("NIP-29 previous references must be 8 lowercase hexadecimal characters");
    }
  }
  // Runs whether or not an h tag was found, so it also refuses the undefined kinds. A kind 9003
  // event with a valid h tag is refused here; without one it has already been refused above.
  auto action = GroupAction::from_event(event);
  if (!action) return std::unexpected(std::move(action.error()));
  // There are two layers: the outer one held a refusal, tested above, and the inner one is empty
  // for kinds that are no group action.
  if (*action) {
    const auto* invite = std::get_if<GroupAction::CreateInvite>(&(*action)->value);
    // The invite limit lives here and not in GroupAction::from_event, so a caller that uses that
    // function directly can receive a longer code.
    if (invite != nullptr && invite->code.size() > 256)
      return refuse("group invite code must contain at most 256 bytes");
  }
  return {};
}

// Either case counts: a lone l tag or a lone L tag is enough to send the event to the label
// reader, which then judges how they fit together.
bool has_label_tags(const Event& event) {
  for (const auto& tag : event.tags) {
    if (tags::named(tag, "L") || tags::named(tag, "l")) return true;
  }
  return false;
}

Verdict labels(const Event& event) {
  // Kind 1985 is always opened, even with no label tags at all, so that the reader can judge their
  // absence. Other kinds are opened only when they carry some.
  if (event.kind != 1985 && !has_label_tags(event)) return {};
  return drop<label::open_labeling>(event);
}

Verdict client_tag(const Event& event) {
  // The client tag is optional on every kind, so its absence passes; once present, it must satisfy
  // the handler reader.
  if (!tags::any(event.tags, "client")) return {};
  return drop<handler::open_client_tag>(event);
}

}  // namespace

// The span views a constant array that lives as long as the program, so callers may keep it.
std::span<const KindRow> kind_table() { return kind_rows; }

// Finds the first row that covers the kind and extends the slice while the following rows cover it
// too. Kind 30008 gives two rows, kind 5500 one. The scan is linear because the table is ordered
// by step and not by kind, which rules out a binary search.
std::span<const KindRow> rows_of(std::uint16_t kind) {
  const std::span<const KindRow> all = kind_rows;
  // Both ends are inclusive. This is why the job request range is split around 5128: a single row
  // from 5000 to 5999 would also cover that kind, far from its own row in table A.
  const auto holds = [kind](const KindRow& row) { return row.first <= kind && kind <= row.last; };
  const auto begin = std::find_if(all.begin(), all.end(), holds);
  // The slice stops at the first row that does not cover the kind, so a row placed apart from its
  // fellows would silently never run. When nothing matched, `begin` is already the end and the
  // slice is empty.
  const auto end = std::find_if_not(begin, all.end(), holds);
  return {begin, end};
}

// Each step either returns its refusal at once or lets the next one run, so the order decides
// which refusal an event with several faults shows. Moving a step changes those answers even
// though the set of accepted events stays the same.
Verdict validate_expanded_event(const Event& event) {
  // Looked up once and shared by the six run_rows calls below; a kind with no rows still meets all
  // the general checks.
  const std::span<const KindRow> rows = rows_of(event.kind);
  if (auto v = extras::lowercase_hashtags(event); !v) return v;  // 1
  if (auto v = media_tags(event); !v) return v;                  // 2
  if (auto v = run_rows(rows, A, event); !v) return v;           // 3
  if (auto v = goal_references(event); !v) return v;             // 4
  if (auto v = zap_tags(event); !v) return v;                    // 5
  if (auto v = run_rows(rows, B, event); !v) return v;           // 6
  if (auto v = nip51_set(event); !v) return v;                   // 7
  if (auto v = run_rows(rows, C, event); !v) return v;           // 8
  // Comes after table C, so a kind 9 chat event with both bad content and a bad h tag shows the
  // chat reader's refusal.
  if (auto v = group_rules(event); !v) return v;                 // 9
  if (auto v = run_rows(rows, LongForm, event); !v) return v;    // 10
  // The second half of step 10: a comment that also carries labels must first pass its own
  // readers, then the label reader.
  if (auto v = labels(event); !v) return v;
  if (auto v = run_rows(rows, D, event); !v) return v;  // 11
  if (auto v = client_tag(event); !v) return v;         // 12
  // The last step's verdict is the whole result, since everything before it has succeeded.
  return run_rows(rows, E, event);                      // 13
}

}  // namespace nostr::domain::expanded
