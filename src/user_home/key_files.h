#pragma once
// The files in which the product keeps its keys and tokens in the user's folder: the
// one list that each writer and reader of such a file takes its name from, and that
// the run's sandbox hides from an outside agent (through
// `quorb_boundary/private_places.h`), so that a key the product begins to keep
// cannot be left within an agent's reach.
//
// Pure data; any thread may read it.
#include <array>
#include <string_view>

#include "platform/product_folder.h"

namespace user_home::key_files {

// The product's own folder in the user's folder (private, whichever command makes it).
inline constexpr std::string_view product_folder = platform::product_folder_name;

// A key file, or a folder whose every entry is a key, by its path from the user's
// folder; it lies directly in the product's folder.
struct KeyFile {
  std::string_view path;
  bool folder = false;

  // Its name inside the product's folder.
  constexpr std::string_view name() const { return path.substr(product_folder.size() + 1); }
};

inline constexpr KeyFile orwick{".velquarine/orwick.json"};
inline constexpr KeyFile decision{".velquarine/decision.key"};
inline constexpr KeyFile openai{".velquarine/openai.json"};
inline constexpr KeyFile openrouter{".velquarine/openrouter.json"};
inline constexpr KeyFile bearer{".velquarine/bearer"};
inline constexpr KeyFile vertex_token{".velquarine/vertex-token"};
inline constexpr KeyFile nostr_secret{".velquarine/nostr-secret"};
// The Nostr keys, each a file of the names below in this folder.
inline constexpr KeyFile nostr{".velquarine/nostr", true};
inline constexpr std::string_view knowledge_key = "knowledge-key";
inline constexpr std::string_view referee_key = "referee-key";
inline constexpr std::string_view playtest_referee_key = "playtest-referee-key";
inline constexpr std::string_view defaults_key = "quorb-defaults-key";
// The logins (and Claude Code's configuration) the agents keep as their own between
// their runs in the run's sandbox, each a file in this folder.
inline constexpr KeyFile agent_logins{".velquarine/agent-logins", true};

inline constexpr std::array<KeyFile, 9> all = {orwick,       decision,     openai, openrouter,  bearer,
                                               vertex_token, nostr_secret, nostr,  agent_logins};

}  // namespace user_home::key_files
