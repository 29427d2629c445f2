#pragma once
// The expanded event layer: the signer of relay events (RelaySigner, in
// nostr/domain/expanded_signer.h), and the judgement of a signed event under the
// standard NIPs that the system reads.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"
#include "nostr/domain/expanded_signer.h"
#include "platform/variant.h"

namespace nostr::domain::expanded {

// ---- the kind dispatcher ----
// validate_expanded_event says whether one signed event is acceptable under the
// standard NIPs read here. It runs, in a fixed order, the checks that every event
// meets whatever its kind (hashtags, media tags, goal references, zap splits,
// NIP-51 sets, NIP-29 groups, NIP-32 labels, the NIP-89 client tag) and, at fixed
// steps among them, the reader or readers of the event's kind from the kind table.
// The readers' records are dropped; the result is success or the first refusal,
// unchanged. It checks neither the id, nor the signature, nor any time: callers run
// the structure check before it and `Event::validate_crypto` after it.
//
// The steps: 1 hashtags, 2 media tags, 3 table A, 4 goal references, 5 zap split,
// 6 table B, 7 NIP-51 sets, 8 table C, 9 NIP-29 groups, 10 long-form, comments
// and labels, 11 table D, 12 client tag, 13 table E.
//
// A pure function; any thread may call it. It allocates nothing of its own.
std::expected<void, error::DomainError> validate_expanded_event(const event::Event& event);

// The step of the dispatcher at which a row of the kind table runs.
enum class Step : std::uint8_t {
  A = 3,
  B = 6,
  C = 8,
  LongForm = 10,
  D = 11,
  E = 13,
};

// One row of the kind table: the kinds `first` to `last` (inclusive) meet
// `operation` at `step`, when `when` (if any) holds for the event. Rows of one
// kind are adjacent, all in one step, and run in table order; the first refusal
// ends the dispatcher. A row whose reader is not built yet has no `reader`: its
// kinds meet only the checks on every kind until it is wired.
struct KindRow {
  using Reader = std::expected<void, error::DomainError> (*)(const event::Event&);
  using Condition = bool (*)(const event::Event&);

  std::uint16_t first = 0;
  std::uint16_t last = 0;
  Step step = Step::A;
  std::string_view operation;  // the reader's name under nostr::domain ("badge::open_badge_award")
  Reader reader = nullptr;
  Condition when = nullptr;
};

// The whole kind table, in step order.
std::span<const KindRow> kind_table();
// The rows of `kind` (adjacent in the table), possibly none.
std::span<const KindRow> rows_of(std::uint16_t kind);

// ---- NIP-29 group actions and metadata (kinds 9000 to 9022) ----
// The metadata that an edit-metadata event (kind 9002) carries.
struct GroupMetadata {
  std::string name, about, picture, banner, livekit;  // the first tag's value, or empty
  std::optional<std::string> parent;                  // the one parent, 1 to 128 bytes
  std::vector<std::string> children;                  // 1 to 128 bytes each, all different
  std::optional<std::vector<std::uint16_t>> supported_kinds;
  bool closed = false, is_private = false, hidden = false, restricted = false;  // tags exactly ["closed"], ...

  // Distinct children are found through a set, so thousands of them read in
  // O(n log n).
  static std::expected<GroupMetadata, error::DomainError> from_tags(std::span<const event::Tag> tags);
  bool operator==(const GroupMetadata&) const = default;
};

struct GroupAction {
  struct PutUser {  // 9000
    std::string pubkey;
    std::vector<std::string> roles;
    bool operator==(const PutUser&) const = default;
  };
  struct RemoveUser {  // 9001
    std::string pubkey;
    bool operator==(const RemoveUser&) const = default;
  };
  struct EditMetadata {  // 9002
    GroupMetadata metadata;
    bool operator==(const EditMetadata&) const = default;
  };
  struct DeleteEvent {  // 9005
    std::string event_id;
    bool operator==(const DeleteEvent&) const = default;
  };
  struct CreateGroup {  // 9007
    bool operator==(const CreateGroup&) const = default;
  };
  struct DeleteGroup {  // 9008
    bool operator==(const DeleteGroup&) const = default;
  };
  struct CreateInvite {  // 9009
    std::string code;
    bool operator==(const CreateInvite&) const = default;
  };
  struct ReferenceTags {  // 9010: copies of the a and e tags
    std::vector<event::Tag> tags;
    bool operator==(const ReferenceTags&) const = default;
  };
  struct JoinRequest {  // 9021
    std::optional<std::string> code;
    bool operator==(const JoinRequest&) const = default;
  };
  struct LeaveRequest {  // 9022
    bool operator==(const LeaveRequest&) const = default;
  };
  // Copied, moved and compared by code compiled once, in expanded_groups.cpp.
  using Case = platform::Variant<PutUser, RemoveUser, EditMetadata, DeleteEvent, CreateGroup, DeleteGroup, CreateInvite,
                                 ReferenceTags, JoinRequest, LeaveRequest>;

  Case value;

  // The action of a kind 9000 to 9022 event; none for every other kind. Kinds
  // 9003, 9004, 9006 and 9011 to 9020 are refused ("the pinned NIP-29 moderation
  // table does not define this kind"). The member key and event id refusals are
  // InvalidHex for "group member pubkey" and "group event id".
  static std::expected<std::optional<GroupAction>, error::DomainError> from_event(const event::Event& event);
  bool operator==(const GroupAction&) const = default;
};

// The one tag named `name` with a non-empty value; else "event requires exactly
// one {name} tag".
std::expected<const event::Tag*, error::DomainError> exactly_one(std::span<const event::Tag> tags,
                                                                 std::string_view name);

// ---- NIP-98 HTTP authorization (kind 27235) ----
// One absolute http(s) URL in a u tag, one method of 1 to 16 ASCII letters, at
// most one payload of 64 lower-case hex characters. The event is not compared
// with any request, nor with the clock.
std::expected<void, error::DomainError> validate_http_auth_event(const event::Event& event);

}  // namespace nostr::domain::expanded
