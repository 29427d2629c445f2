#pragma once
// The kb sharing and bundle commands that the engine runs itself: publish, sync and
// publish-evidence (which talk to a relay) and the five bundle commands of
// kbnet/bundles.h (which work on files alone).
//
// `main` parses the words after the command with the kb option parser, hands a
// bundle command to `bundles::run`, and for a sharing command settles the signing
// key file (--key-file, else `default_key`) and, for sync, the cache of synced
// entries (--remote, else ~/.velquarine/knowledge/remote) before its runner. -h or
// --help prints the kb usage on the output stream with status 0. Every error is one
// text on the error stream and exit status 2; a sharing run that met refusals ends
// with 1, else 0.
//
// `entries` is the selection of local entry files that publishing and the snapshot
// and sealing commands share: each entry with the exact text of its file.
//
// `Relay` is the Nostr relay client of the sharing commands and the xp commands: one
// authenticated WebSocket connection to one relay (the URL always comes from the
// user), on which filter queries page backwards through the relay's history and
// signed events are published, each waiting for the relay's acceptance. It never
// retries or reconnects; every failure is one `pellumbrix::Error`: `Unavailable`
// when the relay cannot be reached, does not answer in time, closes or breaks the
// connection; `Refused` when it closes a query or refuses an event; `Malformed`
// when a query brought only messages that do not read. When it knows an answer is
// incomplete it writes a warning to its error stream and counts it (`warnings`), so
// that a command can tell the user or refuse to act on a partial view. Incoming
// messages may be up to 8 MiB, so that a relay's EVENT frame of an entry near the
// 1 MiB content ceiling (larger once escaped and wrapped) still reads.
//
// What a relay sends is bounded: one request may bring at most
// `request_event_limit` of its filter events (EVENT frames of its subscription, and
// texts that are no JSON), after which the client closes the subscription, warns,
// and ends the query with what it kept. A query may check each event as it arrives
// (`Keep`), so that it holds only what it keeps. A query that met messages that do
// not read as events and not one that does fails, rather than reading as an empty
// answer.
//
// A `Relay` is owned by one thread at a time and runs one operation at a time.
// Every wait reads its deadline off the connection's clock.
//
// One call per command; nothing is kept between calls. Output goes to the streams of
// the `Io` given.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "knowledge/cli.h"
#include "nostr/domain/event.h"
#include "nostr/domain/expanded.h"
#include "nostr/kb.h"
#include "pellumbrix/error.h"
#include "platform/clock.h"
#include "quorb/relay.h"
#include "xp_ledger/entry.h"

namespace pellumbrix::kbnet {

using Filter = nlohmann::ordered_json;

// The largest message the relay client reads.
inline constexpr std::size_t relay_message_limit = 8 * 1024 * 1024;
// The most pages one filter of a query runs.
inline constexpr std::uint32_t relay_page_limit = 10'000;
// The most events one request may bring before its end of stored events: twice the
// filter's "limit" (a relay may round it up), at least 1,000 and at most
// `relay_request_event_limit`, which is also the bound of a filter without one.
inline constexpr std::size_t relay_request_event_limit = 10'000;
std::size_t request_event_limit(const Filter& filter);

class Relay {
 public:
  // What an EOSE frame said about the rest of a page's filter.
  enum class Hint { None, More, Finish };
  struct Page {
    std::vector<nostr::domain::event::Event> events;
    Hint hint = Hint::None;
    // The page's messages that did not read: EVENT frames of its subscription whose
    // event does not, and texts that are no JSON; why the first of them did not.
    std::size_t unreadable = 0;
    std::string first_unreadable;
    // More than `request_event_limit` of its filter events came before the EOSE:
    // the page ended there, its subscription closed.
    bool flooded = false;
  };
  // Whether a query keeps an event that arrived (the first time its id came); one
  // it does not keep is never held, and is the caller's to count.
  using Keep = std::function<bool(const nostr::domain::event::Event&)>;

  // `open_with_wait` with a wait of 20 seconds.
  static std::expected<Relay, Error> open(std::string_view url, const quorb::relay::Identity& identity,
                                          std::FILE* err = stderr);
  // Opens the WebSocket and answers the relay's NIP-42 challenge within 15 seconds
  // ("the relay connection failed: relay: ..."). `wait` bounds every later page and
  // publish; `err` takes the warnings; `clock` every deadline.
  static std::expected<Relay, Error> open_with_wait(
      std::string_view url, const quorb::relay::Identity& identity, std::chrono::seconds wait, std::FILE* err = stderr,
      std::shared_ptr<platform::clock::Clock> clock = platform::clock::system());

  Relay(Relay&&) noexcept;
  Relay& operator=(Relay&&) noexcept;
  ~Relay();

  // Every distinct event the relay sent for `filter` (a JSON object) that `keep`
  // kept (every one without it), in order of first arrival, paging back by "until"
  // with the filter's own "limit" as the page size. An event `keep` refused still
  // counts for the paging. Incomplete answers are warned about and still returned.
  // Fails when messages came that do not read as events and no event that does:
  // "the relay sent no event that reads, only {n} messages that don't; the first:
  // {why}".
  std::expected<std::vector<nostr::domain::event::Event>, Error> query(const Filter& filter, const Keep& keep = {});
  // Sends a signed event and waits for the relay's OK for it; "duplicate:" counts
  // as accepted, any other refusal is "the relay refused it: {}".
  std::expected<void, Error> publish(const nostr::domain::event::Event& event);
  // The next JSON frame that arrives before `deadline`.
  std::expected<nlohmann::ordered_json, Error> frame(platform::clock::Time deadline);
  // One REQ-to-EOSE exchange with `filter` as given.
  std::expected<Page, Error> page(const Filter& filter);
  // Counts an incomplete answer and writes its warning to the error stream.
  void warn(const Filter& filter, std::string_view reason);

  std::uint64_t warnings() const { return warnings_; }
  // The messages of this connection's pages that did not read as events, and why
  // the first did not.
  std::uint64_t unreadable() const { return unreadable_; }
  const std::string& first_unreadable() const { return first_unreadable_; }
  std::uint32_t subscription_count() const { return subscription_count_; }
  std::chrono::seconds wait() const { return wait_; }

 private:
  struct Taking;

  Relay(quorb::relay::Connection connection, std::chrono::seconds wait, std::FILE* err);
  // `frame`, except that a text that is no JSON is counted on `page`, when given, and
  // handed back as a null value.
  std::expected<nlohmann::ordered_json, Error> next_frame(platform::clock::Time deadline, Page* page);

  quorb::relay::Connection connection_;
  std::chrono::seconds wait_;
  std::FILE* err_;
  std::uint64_t warnings_ = 0;
  std::uint32_t subscription_count_ = 0;
  std::uint64_t unreadable_ = 0;
  std::string first_unreadable_;
  Taking* taking_ = nullptr;  // the query whose pages hand it their events as they arrive
};

// What one frame does to a page waiting on subscription `id`: nothing (read the
// next), its end (EOSE: the page is complete) or its failure (CLOSED). EVENT frames
// whose event reads are added to `page`; those whose event does not are counted in
// its `unreadable`.
std::optional<std::expected<void, Error>> take_page_frame(Relay::Page& page, const nlohmann::ordered_json& frame,
                                                          std::string_view id);
// What one frame does to a publish of the event `id`: nothing, or the relay's
// answer (accepted, "duplicate:" included, or "the relay refused it: {}").
std::optional<std::expected<void, Error>> take_publish_frame(const nlohmann::ordered_json& frame, std::string_view id);

// The narrower filters of one whose page of repeats said "more": one copy per
// element of "kinds" (when it holds two or more), else of "authors"; nothing when
// neither does.
std::optional<std::vector<Filter>> split(const Filter& filter);

// The command name (one of the eight of `knowledge::cli::is_sharing_command`) and
// the words after it; the exit status.
int main(std::string_view command, std::span<const std::string> args, const knowledge::cli::Io& io = {});

// ---- sharing utilities ----

// The --relay text as typed; without it "name the relay with --relay, such as
// --relay ws://127.0.0.1:7447; publishing sends entries to other people, so there's
// no default relay".
std::expected<std::string, std::string> relay_url(const knowledge::cli::Options& options);
// The same for `kb sync`, which publishes nothing: without --relay "name the relay
// with --relay, such as --relay ws://127.0.0.1:7447; sync takes other people's
// entries from the relay you name, so there's no default relay".
std::expected<std::string, std::string> sync_relay_url(const knowledge::cli::Options& options);

// How the kb key reader treats a key file that is not there.
enum class MissingKey { make, refuse };

// The kb commands' one reader of the operator's secret key file: 64 lower-case hex
// digits of a valid secret key, white space around them aside, with the key file
// messages of `quorb::relay::Identity::load_from` ("{path} is not 64 lowercase
// hex", ...). A missing file is made with a fresh key (`make`), or refused with
// "private reader key must already exist: there's no key file {path}" (`refuse`:
// only the key a private bundle was sealed for opens it, so a new one is of no use).
std::expected<quorb::relay::Identity, std::string> read_key(const std::filesystem::path& key_file,
                                                            MissingKey missing = MissingKey::make);

// Loads the signing key with `read_key` (made when the file is absent) and prints
// "{label} {npub} (key in {path})" on `out`. Errors: the key file's messages.
std::expected<quorb::relay::Identity, std::string> load_key(const std::filesystem::path& key_file,
                                                            std::string_view label, std::FILE* out = stdout);

// The event signed at the current Unix time.
nostr::domain::event::Event sign(const nostr::domain::expanded::RelaySigner& signer, nostr::kb::Unsigned event);

// The SHA-256 of the text as 64 lower-case hex digits, without "sha256:".
std::string hex_digest(std::string_view text);

// The first 12 characters of an id or digest (a shorter text whole).
std::string_view short_id(std::string_view text);

// ---- reading from the relay ----

// The user's own published entry versions, withdrawals and heads, in the relay's order.
struct Mine {
  std::vector<std::pair<nostr::kb::EntryVersion, nostr::domain::event::Event>> entries;
  std::vector<std::string> withdrawn;                      // entry event ids withdrawn
  std::vector<std::pair<std::string, std::string>> heads;  // (entry id, entry event id)
};

// The author's (64 lower-case hex digits) events for the entry ids; events of other
// authors and events that don't read are dropped. Errors: the query's message.
std::expected<Mine, std::string> mine(Relay& relay, std::string_view author, std::span<const std::string> ids);

// kb sync: fetches, accepts and caches other authors' entries and the evidence that
// cites them, printing its report on `io.out`. Each fetched event is checked as it
// arrives (`knowledge::remote::arrival_refusal`) and only those that pass are held
// for acceptance; the refused are listed (the first 20) and counted by reason. True
// when the relay's answer was incomplete, an entry event was refused, or a message
// of the relay did not read as an event.
std::expected<bool, std::string> sync_result(const knowledge::cli::Options& options,
                                             const std::filesystem::path& key_file, const std::filesystem::path& cache,
                                             const knowledge::cli::Io& io = {});

// kb publish: publishes the user's entries, heads and withdrawals that the relay
// lacks. An entry event that every reader's sync would refuse
// (`knowledge::remote::refusal` against the --corpus folders, else the default
// corpus) is never sent: it is counted as refused, with its id and the reason.
// True when something was refused.
std::expected<bool, std::string> publish_result(const knowledge::cli::Options& options,
                                                const std::filesystem::path& key_file,
                                                const knowledge::cli::Io& io = {});

// kb publish-evidence: measures the user's published entries (or, with one
// --author, that author's synced entries) over the recorded runs and publishes
// each measurement as an evidence report citing the exact entry event. True when
// something was refused.
std::expected<bool, std::string> publish_evidence(const knowledge::cli::Options& options,
                                                  const std::filesystem::path& key_file,
                                                  const knowledge::cli::Io& io = {});
// Its --author form.
std::expected<bool, std::string> publish_transfer(const knowledge::cli::Options& options,
                                                  const std::filesystem::path& key_file,
                                                  const knowledge::cli::Io& io = {});

// ~/.velquarine/nostr/knowledge-key; "Quorb couldn't find your user folder, so there's
// no key file" without a user folder.
std::expected<std::filesystem::path, std::string> default_key();

// The current Unix time in whole seconds; 0 before 1970.
std::uint64_t now();

// The entries of the knowledge directory that the positional ids name (all without
// ids), in the directory's order, each with its file's exact text; the default
// directory is seeded first. Errors: the seeding's, "{dir}: {first problem}" for a
// problem of a file in the directory ("{dir}: can't read the directory: {why}" for the
// directory's own), "no entry {id} in {dir}", "can't read {path}: {why}".
std::expected<std::vector<std::pair<xp_ledger::entry::Entry, std::string>>, std::string> entries(
    const knowledge::cli::Options& options);

}  // namespace pellumbrix::kbnet
