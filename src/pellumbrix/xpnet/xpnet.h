#pragma once
// The `pellumbrix xp` commands: the command line, the signing keys and the frame
// every relay command shares.
//
// `main` takes the words after `xp`; it reads every option with `parse` before it
// looks at the command word, resolves the command's key file, then runs the
// command. The result is an exit status (0 success, 1 a verdict the command reached
// and printed) or one failure message, which the engine writes to the error stream
// with status 2. Progress and result lines go to `Io::out`, one line each; event ids
// in progress lines are shown by `short_id`, keys as npub.
//
// Key texts are never printed: only public keys. `load_key` reads a 64-hex or nsec
// key file (making a missing one, mode 0600), wipes what it read and prints the
// one line that names the key. One command per call; nothing is kept between calls
// and no thread is started.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/domain/event.h"
#include "nostr/kb.h"
#include "pellumbrix/xpnet/eval/documents.h"
#include "platform/clock.h"
#include "quorb/relay.h"
#include "xp_ledger/ledger.h"

namespace pellumbrix::kbnet {
class Relay;
}  // namespace pellumbrix::kbnet

namespace pellumbrix::xpnet {

// The most a quest file may hold: quests are small JSON documents.
inline constexpr std::size_t quest_file_limit = 4 * 1024 * 1024;

// Everything the words after the command word say; every field starts empty.
struct XpOptions {
  std::vector<std::string> args;
  std::optional<std::string> relay;
  std::optional<std::filesystem::path> key;
  std::optional<std::string> quest;
  std::optional<std::string> evidence;
  std::optional<std::string> reason;
  std::optional<std::filesystem::path> record;
  std::optional<std::string> benchmark;
  std::optional<std::string> benchmark_version;
  std::optional<std::string> session;
  std::optional<std::string> triager;
  std::optional<std::string> issue;
  std::optional<std::string> severity;
  std::optional<std::string> commit;
  std::optional<std::string> script;
  std::optional<std::string> format;
  std::optional<std::string> build;
  std::optional<std::string> tester;
  std::optional<std::string> trainer;
  bool unlink = false;
  std::vector<std::string> labels;
  std::vector<std::string> referees;
  std::vector<std::string> runners;
  bool json = false;
  std::optional<std::filesystem::path> quests;
  std::optional<std::filesystem::path> documents;
  std::optional<std::filesystem::path> queue;
  std::optional<std::filesystem::path> state;
  std::optional<std::string> subject;
  std::optional<std::uint64_t> expires_days;
  std::optional<std::filesystem::path> package_dir;
  std::optional<std::string> defaults_root;
  // -h or --help stood as a word of its own: reading stopped there, and the command
  // answers with the usage.
  bool help = false;
  bool operator==(const XpOptions&) const = default;
};

// Where a command writes and whose time it signs with.
struct Io {
  std::FILE* out = stdout;
  std::FILE* err = stderr;  // the relay client's warnings
  const platform::clock::Clock* clock = &platform::clock::real();
};

using Outcome = std::expected<std::uint8_t, std::string>;

// The usage text (4,820 bytes, no final line feed).
std::string_view usage();

// The words after `xp`. `help`, -h or --help as the command word, or a help word
// among the options, prints the usage on `io.out` with status 0; no words at all
// are a usage error (the usage text as the failure).
Outcome main(std::span<const std::string> words, const Io& io = {});

// The words after the command word: the options, or "{} needs a value", "unknown
// option {}", "--expires-days needs a whole number". A help word ends reading with
// `help` set.
std::expected<XpOptions, std::string> parse(std::span<const std::string> words);

// The --relay value as typed, or the message that there is no default relay.
std::expected<std::string, std::string> relay_url(const XpOptions& options);

// Whole seconds since 1970 on `clock`; 0 before 1970.
std::uint64_t now(const platform::clock::Clock& clock = platform::clock::real());

// The template signed by the identity with created_at `now`; a text that is not
// UTF-8 is refused in the event builder's words.
std::expected<nostr::domain::event::Event, std::string> sign(
    const quorb::relay::Identity& identity, nostr::kb::Unsigned unsigned_event,
    const platform::clock::Clock& clock = platform::clock::real());

// The first 12 characters of an id (the whole text when shorter).
std::string short_id(std::string_view text);

// ---- keys ----

// The key file of each role: --key, else the role's file under the user's folder.
std::expected<std::filesystem::path, std::string> referee_key(const XpOptions& options);
std::expected<std::filesystem::path, std::string> trainer_key(const XpOptions& options);
std::expected<std::filesystem::path, std::string> defaults_key(const XpOptions& options);
// The playtest referee key, which must exist already.
std::expected<std::filesystem::path, std::string> playtest_key(const XpOptions& options);
// The playtest key when the first quest file's "/acceptance/rule" is "playtest",
// else the referee key.
std::expected<std::filesystem::path, std::string> quest_key(const XpOptions& options);

// Reads (or, when missing, makes) the key at `path` and prints "{label} {npub} (key in {path})".
std::expected<quorb::relay::Identity, std::string> load_key(const std::filesystem::path& path, std::string_view label,
                                                            const Io& io = {});

// The shared body of playtest-keygen and defaults-keygen: true when a key was there
// (it says so and never replaces it), else it makes the key and prints what
// `announce` forms of its npub, its hex key and the path.
std::expected<bool, std::string> make_key_once(const std::filesystem::path& path, const Io& io,
                                               std::string (*announce)(std::string_view, std::string_view,
                                                                       const std::filesystem::path&));

// The playtest-keygen command: true when a key was there already.
std::expected<bool, std::string> playtest_keygen(const XpOptions& options, const Io& io = {});

// ---- relay commands ----

// Each takes the options and the key file the dispatch resolved. They print their
// progress and result lines on `io.out`; 1 is a verdict printed there (a frozen
// quest version with other content, an award refused or blocked, a refused
// reproduction, a claim of a failed run, a label the relay refused).
Outcome quest(const XpOptions& options, const std::filesystem::path& key, const Io& io = {});
Outcome revoke(const XpOptions& options, const std::filesystem::path& key, const Io& io = {});
Outcome claim(const XpOptions& options, const std::filesystem::path& key, const Io& io = {});
Outcome reproduce(const XpOptions& options, const std::filesystem::path& key, const Io& io = {});
Outcome link(const XpOptions& options, const std::filesystem::path& key, const Io& io = {});
Outcome playtest_session(const XpOptions& options, const std::filesystem::path& key, const Io& io = {});
Outcome award(const XpOptions& options, const std::filesystem::path& key, const Io& io = {});

// Opens the relay with the identity and prints "connected to {url}".
std::expected<kbnet::Relay, std::string> connect(std::string_view url, const quorb::relay::Identity& identity,
                                                 const Io& io);
// The stored event with exactly this id and kind, else "the relay has no {what} {short id}".
std::expected<nostr::domain::event::Event, std::string> by_id(kbnet::Relay& relay, std::string_view id,
                                                              std::uint16_t kind, std::string_view what);
// The quest versions `author` published under the address `d` that read as quests,
// in the relay's order.
std::expected<std::vector<nostr::domain::event::Event>, std::string> my_quests(kbnet::Relay& relay,
                                                                               std::string_view author,
                                                                               std::string_view d);
// The bytes of a run's summary.json (a folder stands for its summary.json), else
// "can't read {path}: {reason}".
std::expected<std::string, std::string> record_bytes(const std::filesystem::path& path);
// Whether `bytes` are the run record the reproduction `evidence` names: the refusal
// sentence, or nothing.
std::optional<std::string> check_record(const nostr::domain::event::Event& evidence, std::string_view bytes);

// ---- ledger ----

// What the ledger is derived from: the events read from the relay and the
// adoption documents their releases pin.
struct LedgerInput {
  std::vector<nostr::domain::event::Event> events;
  nostr::ext::Documents documents;
};
// Reads the trusted referees' records and everything their awards rest on, with
// `query` (one relay filter per call): the awards' quest versions, evidence and
// entries by id in slices of 1,000, the trainer profiles and links, the adoption
// documents with the reports they cite, and the hosted requests that publications
// name without carrying them. A failed query is the failure.
std::expected<LedgerInput, std::string> read_ledger(const eval::Query& query,
                                                    const std::optional<std::filesystem::path>& documents_dir,
                                                    const xp_ledger::XpTrust& trust);
// The ledger command: 1 when the ledger holds refusals or conflicts.
Outcome ledger(const XpOptions& options, const Io& io = {});
// The trust file, the --referee and --runner keys, and the user's own referee key.
std::expected<xp_ledger::XpTrust, std::string> trust_for(const XpOptions& options);
// The text report of a derived ledger.
std::string ledger_report(std::string_view url, const xp_ledger::XpTrust& trust, const xp_ledger::Ledger& ledger);
void print_ledger(std::string_view url, const xp_ledger::XpTrust& trust, const xp_ledger::Ledger& ledger,
                  const Io& io = {});

}  // namespace pellumbrix::xpnet

namespace pellumbrix::xpnet::eval {

// The defaults-keygen command: 1 when a key was there already, else 0.
Outcome defaults_keygen(const XpOptions& options, const Io& io = {});
// The defaults package: --defaults-root's, else the built-in one.
std::expected<std::string, std::string> defaults_package(const XpOptions& options);

}  // namespace pellumbrix::xpnet::eval
