#pragma once
// NIP-51 lists and sets: events whose tags enumerate public items (keys, events,
// addresses, hashtags, words, relays, emojis, groups, servers, URLs) and whose
// content may hold more items encrypted. Nothing is decrypted: the reader only
// notes which encryption the content's shape shows. Items are copied as written
// and never refused; only the kind and the set's d tag are checked.
//
// Refusals are DomainError::InvalidEvent with a fixed sentence. Pure functions;
// any thread may call them.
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

namespace nostr::domain::lists {

// The set kinds: 30000, 30002 to 30008, 30015, 30030, 30063, 30267, 39089 and
// 39092 (not 30001). Each must name itself in a non-empty d tag.
bool is_set_kind(std::uint16_t kind);
// The list kinds: 3, 10000 to 10020, 10030, 10050, 10054, 10063, 10064, 10101, 10102.
bool is_list_kind(std::uint16_t kind);

enum class PrivateContent : std::uint8_t {
  Absent,  // empty content
  Nip04,   // the content holds "?iv="
  Nip44,   // any other content
};

// One list item, chosen by the exact tag name. Item n is element n of the tag; a
// missing item 1 gives an empty text, a missing optional item none.
struct ListItem {
  struct Pubkey {  // p
    std::string pubkey;
    std::optional<std::string> relay, petname;
    bool operator==(const Pubkey&) const = default;
  };
  struct EventId {  // e
    std::string id;
    bool operator==(const EventId&) const = default;
  };
  struct Address {  // a
    std::string address;
    bool operator==(const Address&) const = default;
  };
  struct Hashtag {  // t
    std::string hashtag;
    bool operator==(const Hashtag&) const = default;
  };
  struct Word {  // word
    std::string word;
    bool operator==(const Word&) const = default;
  };
  struct Relay {  // relay
    std::string url;
    bool operator==(const Relay&) const = default;
  };
  struct Emoji {  // emoji
    std::string shortcode;
    std::optional<std::string> url;
    bool operator==(const Emoji&) const = default;
  };
  struct Group {  // group
    std::string id;
    std::optional<std::string> relay, name;
    bool operator==(const Group&) const = default;
  };
  struct Server {  // server
    std::string url;
    bool operator==(const Server&) const = default;
  };
  struct Url {  // url
    std::string url;
    bool operator==(const Url&) const = default;
  };
  struct Reference {  // r
    std::string url;
    bool operator==(const Reference&) const = default;
  };
  struct Other {  // any other name
    std::string name;
    std::optional<std::string> value;
    bool operator==(const Other&) const = default;
  };
  using Case =
      std::variant<Pubkey, EventId, Address, Hashtag, Word, Relay, Emoji, Group, Server, Url, Reference, Other>;

  Case value;

  // The item of one tag's elements; none for a tag without elements. Never refuses.
  static std::optional<ListItem> from_fields(std::span<const std::string> fields);

  bool operator==(const ListItem&) const = default;
};

struct List {
  std::optional<std::string> identifier;  // the first d tag with a value (possibly empty)
  std::optional<std::string> title, image, description;
  std::vector<ListItem> items;  // every other non-empty tag, in order
  PrivateContent private_content = PrivateContent::Absent;
  bool operator==(const List&) const = default;
};

// A list or set kind; a set names itself in a non-empty d tag, and a kind-mute set
// (30007) in the kind number it mutes.
std::expected<List, error::DomainError> open_list(const event::Event& event);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::lists
