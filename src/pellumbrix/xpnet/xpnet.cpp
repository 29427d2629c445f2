// The xp command line: options, usage, dispatch, the signing keys of each role,
// the two key-making commands and the ledger's trust and text report.
#include "pellumbrix/xpnet/xpnet.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "nostr/nip19.h"
#include "pellumbrix/xpnet/eval/referee.h"
#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/text.h"
#include "platform/wipe.h"
#include "user_home/key_files.h"
#include "user_home/user_home.h"
#include "xp_ledger/adopt.h"
#include "xp_ledger/xp_ledger.h"

namespace pellumbrix::xpnet {
namespace xpnet_detail {

// The raw string ends without a line break, so callers add their own. Its xp-trust.json sample
// contains braces: pass the text to fmt as an argument, as main does, because as a format string
// those braces would be read as replacement fields.
constexpr std::string_view usage_text = R"XPUSAGE(usage: pellumbrix xp <command> --relay URL [options]

Refereeing (signed with the referee key):
  quest <file.json>        publish a frozen quest version (NIP-XP kind 30193);
                           a version is never rewritten, so raise it to change one
  award --quest ID@VERSION --evidence EVENT-ID [--record summary.json]
        [--label VALUE]...
                           check a completion against the quest's rule, then
                           publish its award (kind 3193) and any achievement
                           labels (NIP-32); a quest version pays once, or
                           each reproducer once under per-awardee. A
                           reproduce quest needs the reproducer's run record
                           (--record), which must match the digest the
                           reproduction names
  revoke <award-event-id> --reason TEXT
                           revoke one of your awards (kind 3194)

Playtesting (signed with the playtest referee key; see
docs/game/playtesting.md):
  playtest-keygen          create the playtest referee key, once, at --key or
                           ~/.velquarine/nostr/playtest-referee-key (mode
                           0600); prints only its public key
  quest <file.json>        a quest whose rule is playtest is signed with the
                           playtest referee key
  award --quest ID@VERSION --evidence REPORT-ID --triager KEY
        [--issue OWNER/REPO#N] [--severity pN] [--commit SHA]
        [--session RECORD-ID] [--label VALUE]...
                           accept a tester's playtest report (kind 3197): the
                           issue records the acceptance; a moderated or group
                           session also names the moderator's record
  playtest-session --tester KEY --script NAME --format moderated|group
        --build BUILD
                           as a moderator (your knowledge key, or --key),
                           publish the record of a completed session (3196)

Run evidence (signed with your knowledge key, or --key):
  claim --record RUN [--benchmark NAME --benchmark-version V]
                           publish a graded run as a claim: run evidence
                           (kind 3189) whose recipe a reproduce quest can pin
  reproduce --quest ID@VERSION --referee KEY --record RUN
                           publish your rerun of a reproduce quest's claim as
                           a reproduction that cites it; then send the run's
                           summary.json to the referee
  link --trainer KEY | --unlink
                           link this key to your trainer key (NIP-XP 13195),
                           so readers sum its XP into the trainer's once the
                           trainer's profile lists it too (Velquarine app:
                           Account > Trainer > Link a key); --unlink
                           withdraws it

Extension evaluation credit (docs/extensions/evaluation.md):
  referee [--quests DIR] [--documents DIR] [--queue FILE] [--state FILE]
                           one pass of the automated referee job: publish
                           the quest versions confirmed checks and
                           quorb-defaults releases need, and sign each
                           eval-check and eval-adopt award the rules accept,
                           once per key; write the adoption queue. Signs
                           only with an existing referee key
  adopt [--subject RELEASE-ID] [--expires-days N] [--package-dir DIR]
                           list the tools that are candidates for Quorb's
                           defaults (Better, confirmed by checks from three
                           distinct trainers), or adopt one: an operator's
                           decision, signed with the quorb-defaults key
  defaults-keygen          create the quorb-defaults key, once, at --key or
                           ~/.velquarine/nostr/quorb-defaults-key (mode 0600)

Reading:
  ledger [--referee KEY]... [--runner KEY]... [--json]
                           derive XP per public key from the awards of the
                           referees you trust, re-checking every award

Options:
  --relay URL   the relay; there's no default
  --key PATH    the signing key (default ~/.velquarine/nostr/referee-key for
                refereeing, created on first use, and
                ~/.velquarine/nostr/knowledge-key for run evidence)
  --record RUN  a Pellumbrix run directory or its summary.json

The ledger trusts the referees in ~/.velquarine/knowledge/xp-trust.json
({"referees": ["npub1..."], "runners": ["npub1..."]}), those named with
--referee, and your own referee key. With runners listed, only evidence from
those runners counts. XP is never spent, transferred, or converted.)XPUSAGE";

constexpr std::string_view no_user_folder = "Quorb couldn't find your user folder, so there's no key file: pass --key";

// A key file is a key and perhaps a line break; anything much larger is not one.
constexpr std::size_t key_text_limit = 4096;

// The option that takes a value, by name, to the field it sets.
using TextField = std::optional<std::string> XpOptions::*;
using PathField = std::optional<std::filesystem::path> XpOptions::*;
using ListField = std::vector<std::string> XpOptions::*;

// The table is built on the first call and the same map is returned from then on. parse depends on
// that, since it compares an iterator from one call with end() from another. Each row pairs an
// option with a pointer to the member it sets, so a new text option needs a row here and no change
// in parse.
const std::map<std::string_view, TextField>& text_options() {
  static const std::map<std::string_view, TextField> table = {
      {"--relay", &XpOptions::relay},         {"--quest", &XpOptions::quest},
      {"--evidence", &XpOptions::evidence},   {"--reason", &XpOptions::reason},
      {"--benchmark", &XpOptions::benchmark}, {"--benchmark-version", &XpOptions::benchmark_version},
      {"--session", &XpOptions::session},     {"--triager", &XpOptions::triager},
      {"--issue", &XpOptions::issue},         {"--severity", &XpOptions::severity},
      {"--commit", &XpOptions::commit},       {"--script", &XpOptions::script},
      {"--format", &XpOptions::format},       {"--build", &XpOptions::build},
      {"--tester", &XpOptions::tester},       {"--trainer", &XpOptions::trainer},
      {"--subject", &XpOptions::subject},     {"--defaults-root", &XpOptions::defaults_root},
  };
  return table;
}

// These values become std::filesystem::path as they are typed. Nothing looks at the disk during
// parsing, so a path that doesn't exist is noticed later, by the command that uses it.
const std::map<std::string_view, PathField>& path_options() {
  static const std::map<std::string_view, PathField> table = {
      {"--key", &XpOptions::key},
      {"--record", &XpOptions::record},
      {"--quests", &XpOptions::quests},
      {"--documents", &XpOptions::documents},
      {"--queue", &XpOptions::queue},
      {"--state", &XpOptions::state},
      {"--package-dir", &XpOptions::package_dir},
  };
  return table;
}

// Options in this table may be repeated and each use adds an entry, whereas a repeated text or
// path option keeps its last value.
const std::map<std::string_view, ListField>& list_options() {
  static const std::map<std::string_view, ListField> table = {
      {"--label", &XpOptions::labels}, {"--referee", &XpOptions::referees}, {"--runner", &XpOptions::runners}};
  return table;
}

// --key wins over the role's default, even when there is no user folder to hold a default. The
// result is a path and no more: whether a file is there is left to the caller.
std::expected<std::filesystem::path, std::string> key_or(const XpOptions& options,
                                                         std::optional<std::filesystem::path> fallback) {
  if (options.key) return *options.key;
  if (fallback) return std::move(*fallback);
  return std::unexpected(std::string(no_user_folder));
}

// Whether anything is at the path (its metadata reads), a dangling link included.
bool entry_exists(const std::filesystem::path& path) {
  std::error_code error;
  // symlink_status looks at the link itself. Following it would report a dangling link as not
  // found, and make_key_once would then go on to create a key at a path that is already taken.
  const auto status = std::filesystem::symlink_status(path, error);
  return !error && status.type() != std::filesystem::file_type::not_found;
}

// Without a home folder this is empty, which key_or turns into the no_user_folder error unless
// --key was given.
std::optional<std::filesystem::path> defaults_key_file() {
  auto home = user_home::home_dir();
  if (!home) return std::nullopt;
  return *home / user_home::key_files::nostr.path / user_home::key_files::defaults_key;
}

// The signature must match the announce pointer of make_key_once, which passes in the public key
// in both spellings and the path. The mode is stated here, not set.
std::string playtest_announcement(std::string_view npub, std::string_view hex, const std::filesystem::path& path) {
  return fmt::format(
      "playtest referee {}\npublic key (hex) {}\nsecret key in {} (mode 0600); keep it there and back it up "
      "offline. Never paste it anywhere.\n",
      npub, hex, path.string());
}

}  // namespace xpnet_detail

std::string_view usage() { return xpnet_detail::usage_text; }

// True means that something was already at the path and nothing was written; false means that a
// key was made and announced. Callers must keep this apart from the error case: playtest_keygen
// passes it on, and main turns true into status 1 and false into status 0.
std::expected<bool, std::string> make_key_once(const std::filesystem::path& path, const Io& io,
                                               std::string (*announce)(std::string_view, std::string_view,
                                                                       const std::filesystem::path&)) {
  // The check has to come before load_from, which load_key also uses for keys that exist already.
  // Without it an old key would be announced as a new one.
  if (xpnet_detail::entry_exists(path)) {
    // A file from which no public key can be read still counts as existing: the npub is then made
    // from an empty string, and the file is left as it is.
    const auto key = xp_ledger::own_pubkey(path);
    fmt::print(io.out, "{} already holds a key ({}); it is never replaced here\n", path.string(),
               xp_ledger::npub(key ? *key : std::string()));
    return true;
  }
  // Making the key makes its folder as every key's is made: private (0700).
  auto identity = quorb::relay::Identity::load_from(path);
  if (!identity) return std::unexpected(std::move(identity.error()));
  const std::string text = announce(xp_ledger::npub(identity->pubkey()), identity->pubkey(), path);
  std::fwrite(text.data(), 1, text.size(), io.out);
  return false;
}

// The words are those after the command's name, which main has removed. For example, --quest a@1
// --label x --label y gives quest "a@1", labels x and y, and no args. The first bad word ends
// parsing with an error, and no partly filled options are returned.
std::expected<XpOptions, std::string> parse(std::span<const std::string> words) {
  XpOptions out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Help stops the parsing at once, so later mistakes don't hide it, but an earlier one does:
    // --help --bogus asks for help, while --bogus --help is an unknown option.
    if (word == "-h" || word == "--help") {
      out.help = true;
      return out;
    }
    const auto text = xpnet_detail::text_options().find(word);
    const auto path = xpnet_detail::path_options().find(word);
    const auto list = xpnet_detail::list_options().find(word);
    // --expires-days is tested by name because its field holds a number, which fits none of the
    // three tables.
    const bool takes_value = text != xpnet_detail::text_options().end() || path != xpnet_detail::path_options().end() ||
                             list != xpnet_detail::list_options().end() || word == "--expires-days";
    if (takes_value) {
      if (i + 1 >= words.size()) return std::unexpected(fmt::format("{} needs a value", word));
      // Advancing i here keeps the value from being read again as a word of its own. The value is
      // taken whatever it looks like, so --reason --json sets the reason to "--json" and leaves
      // the json flag off.
      const std::string& value = words[++i];
      if (text != xpnet_detail::text_options().end()) {
        out.*(text->second) = value;
      } else if (path != xpnet_detail::path_options().end()) {
        out.*(path->second) = std::filesystem::path(value);
      } else if (list != xpnet_detail::list_options().end()) {
        (out.*(list->second)).push_back(value);
      } else {
        // This is the one value checked during parsing. The others are stored as typed and left to
        // the commands.
        const auto days = platform::text::unsigned_decimal(value);
        if (!days) return std::unexpected(std::string("--expires-days needs a whole number"));
        out.expires_days = *days;
      }
      continue;
    }
    // The flags must be tested before the general "--" case below, which refuses whatever is left
    // with that prefix. A word with a single dash, such as -x, isn't refused there and lands in
    // args.
    if (word == "--unlink") {
      out.unlink = true;
    } else if (word == "--json") {
      out.json = true;
    } else if (word.starts_with("--")) {
      return std::unexpected(fmt::format("unknown option {}", word));
    } else {
      out.args.push_back(word);
    }
  }
  return out;
}

// The text isn't checked here. In the ledger command, a URL that can't be used shows up as an
// error from Relay::open.
std::expected<std::string, std::string> relay_url(const XpOptions& options) {
  if (options.relay) return *options.relay;
  return std::unexpected(
      std::string("name the relay with --relay, such as --relay ws://127.0.0.1:7447; there's no default relay"));
}

std::uint64_t now(const platform::clock::Clock& clock) { return platform::clock::unix_seconds(clock); }

// The event is taken by value so that its tags and content can be moved into the signer. Its time
// is read from the clock at this call, so a caller that needs a certain time must pass a clock
// that gives it. A signing failure comes back as its message text.
std::expected<nostr::domain::event::Event, std::string> sign(const quorb::relay::Identity& identity,
                                                             nostr::kb::Unsigned unsigned_event,
                                                             const platform::clock::Clock& clock) {
  auto event = identity.signer().sign(now(clock), unsigned_event.kind, std::move(unsigned_event.tags),
                                      std::move(unsigned_event.content));
  if (!event) return std::unexpected(event.error().message());
  return std::move(*event);
}

std::string short_id(std::string_view text) { return xp_ledger::short_form(text); }

// The path may name a file that doesn't exist yet. main adds its own check for the referee job,
// where a missing key must stop the command.
std::expected<std::filesystem::path, std::string> referee_key(const XpOptions& options) {
  return xpnet_detail::key_or(options, xp_ledger::referee_key_file());
}

// The default is the same file the ledger command authenticates with, although that command calls
// key_file directly and so doesn't take --key for it.
std::expected<std::filesystem::path, std::string> trainer_key(const XpOptions& options) {
  return xpnet_detail::key_or(options, xp_ledger::key_file());
}

std::expected<std::filesystem::path, std::string> defaults_key(const XpOptions& options) {
  return xpnet_detail::key_or(options, xpnet_detail::defaults_key_file());
}

// Unlike the other roles, this one requires the key to exist, and a path given with --key is held
// to that too. load_key would otherwise create a new key at an empty path, and the command would
// sign with a key nobody had set up as a playtest referee.
std::expected<std::filesystem::path, std::string> playtest_key(const XpOptions& options) {
  auto path = xpnet_detail::key_or(options, xp_ledger::playtest_referee_key_file());
  if (!path) return path;
  if (!xpnet_detail::entry_exists(*path)) {
    return std::unexpected(fmt::format(
        "there's no playtest referee key at {}; create it once with `pellumbrix xp playtest-keygen`", path->string()));
  }
  return path;
}

// The quest file is read ahead of the command just to choose the signer: {"acceptance": {"rule":
// "playtest"}} selects the playtest key, and another rule selects the referee key. A file that is
// missing, too large, not JSON or of another shape raises no error here and also falls through to
// the referee key.
std::expected<std::filesystem::path, std::string> quest_key(const XpOptions& options) {
  if (!options.args.empty()) {
    const auto text = platform::files::read_file(options.args.front(), quest_file_limit, platform::files::Links::follow,
                                                 platform::files::Wipe::never);
    if (text) {
      const auto value = platform::json::read_text(*text);
      if (value && value->is_object()) {
        const auto acceptance = value->find("acceptance");
        if (acceptance != value->end() && acceptance->is_object()) {
          const auto rule = acceptance->find("rule");
          // The is_string test must come before get, which throws on a JSON value of another type.
          if (rule != acceptance->end() && rule->is_string() && rule->get<std::string>() == "playtest") {
            // Returning directly passes on playtest_key's error as well, so a playtest quest with
            // no playtest key stops instead of being signed with the referee key.
            return playtest_key(options);
          }
        }
      }
    }
  }
  return referee_key(options);
}

// Two kinds of file are accepted: text that starts with nsec1 is decoded here, and the rest is
// left to Identity::load_from, which also makes the key when there is none. On success a line with
// the label, npub and path goes to io.out, so a command whose output must be pure data can't call
// this.
std::expected<quorb::relay::Identity, std::string> load_key(const std::filesystem::path& path, std::string_view label,
                                                            const Io& io) {
  // The empty error is a placeholder. Each path that reaches the check below has replaced it, so a
  // caller never sees it.
  std::expected<quorb::relay::Identity, std::string> identity = std::unexpected(std::string());
  auto text = platform::files::read_file(path, xpnet_detail::key_text_limit, platform::files::Links::follow);
  // trimmed is a view into the text, so it can't be used once that text has been wiped.
  const std::string_view trimmed = text ? platform::text::trim_white_space(*text) : std::string_view();
  if (text && trimmed.size() >= 5 && trimmed.starts_with("nsec1")) {
    // The guard wipes the file's text when this block is left, which covers the early returns for
    // a bad nsec and a bad key.
    const platform::WipeAtExit wipe_text(*text);
    auto secret = nostr::nip19::decode_nsec(trimmed);
    if (!secret) return std::unexpected(fmt::format("{} isn't a valid nsec", path.string()));
    // The bytes can decode as an nsec and still not be a usable secret key, so they are tested
    // before an identity is made from them. The answer is kept in a variable because the decoded
    // bytes are wiped before either outcome is acted on; returning sooner would leave them in
    // memory.
    const bool valid = nostr::domain::expanded::RelaySigner::from_secret(*secret).has_value();
    if (valid) identity = quorb::relay::Identity::from_secret(*secret);
    platform::wipe_bytes(secret->data(), secret->size());
    if (!valid) return std::unexpected(fmt::format("{} isn't a valid secret key", path.string()));
  } else {
    // This copy isn't needed, since load_from is given the path, so it is wiped first.
    if (text) platform::wipe(*text);
    identity = quorb::relay::Identity::load_from(path);
  }
  if (!identity) return identity;
  fmt::print(io.out, "{} {} (key in {})\n", label, xp_ledger::npub(identity->pubkey()), path.string());
  return identity;
}

// key_or is used here rather than playtest_key, which fails when the file is missing, the very
// case this command is for.
std::expected<bool, std::string> playtest_keygen(const XpOptions& options, const Io& io) {
  auto path = xpnet_detail::key_or(options, xp_ledger::playtest_referee_key_file());
  if (!path) return std::unexpected(std::move(path.error()));
  return make_key_once(*path, io, xpnet_detail::playtest_announcement);
}

// A returned number is the exit status, and an error carries the text to show. The options are
// parsed before the command's name is looked at, so an unknown option is reported even when the
// command is unknown too.
Outcome main(std::span<const std::string> words, const Io& io) {
  if (words.empty()) return std::unexpected(std::string(usage()));
  const std::string& command = words.front();
  auto options = parse(words.subspan(1));
  if (!options) return std::unexpected(std::move(options.error()));
  // Only quest and revoke take words besides their options: after any other command
  // a word is help where it asks for help, and refused otherwise, never the command.
  static constexpr std::array<std::string_view, 10> wordless = {
      "award", "claim",  "reproduce",       "link",           "playtest-session", "referee",
      "adopt", "ledger", "playtest-keygen", "defaults-keygen"};
  // This is also true for a name that isn't a command, so a misspelled command followed by words
  // gets the unknown command message at the end. A new command that takes no words must be added
  // to the array, or its stray words will be accepted silently.
  const bool takes_words = std::find(wordless.begin(), wordless.end(), command) == wordless.end();
  // "ledger help" shows the usage, while "quest help" treats help as a file name. With a second
  // word, as in "ledger help me", the line is refused.
  const bool asks_help = !takes_words && options->args.size() == 1 && options->args.front() == "help";
  if (command == "help" || command == "-h" || command == "--help" || options->help || asks_help) {
    // Asked for, the usage is an answer: standard output and status 0.
    fmt::print(io.out, "{}\n", usage());
    return 0;
  }
  if (!takes_words && !options->args.empty()) {
    return std::unexpected(fmt::format("{0} takes no words: {1}\n\n{2}\n\npellumbrix xp: {0} takes no words: {1}",
                                       command, options->args.front(), usage()));
  }
  if (command == "playtest-keygen") {
    auto existed = playtest_keygen(*options, io);
    if (!existed) return std::unexpected(std::move(existed.error()));
    // Finding a key already there isn't an error, but status 1 lets a script tell it from a key
    // just made.
    return static_cast<std::uint8_t>(*existed ? 1 : 0);
  }
  if (command == "defaults-keygen") return eval::defaults_keygen(*options, io);
  // The commands that sign with a key the dispatch resolves first.
  using Command = Outcome (*)(const XpOptions&, const std::filesystem::path&, const Io&);
  // A failed key lookup is returned before the body runs, so each command can count on being given
  // a path. The lambda captures main's locals by reference and is called only within main.
  const auto run = [&](std::expected<std::filesystem::path, std::string> path, Command body) -> Outcome {
    if (!path) return std::unexpected(std::move(path.error()));
    return body(*options, *path, io);
  };
  if (command == "quest") return run(quest_key(*options), quest);
  // --triager marks an award for a playtest report, so it alone decides which role signs. With it
  // the playtest key must already exist.
  if (command == "award") return run(options->triager ? playtest_key(*options) : referee_key(*options), award);
  if (command == "revoke") return run(referee_key(*options), revoke);
  if (command == "claim") return run(trainer_key(*options), claim);
  if (command == "reproduce") return run(trainer_key(*options), reproduce);
  if (command == "link") return run(trainer_key(*options), link);
  if (command == "playtest-session") return run(trainer_key(*options), playtest_session);
  if (command == "referee") {
    // The referee job signs only with a key that is already there.
    auto path = referee_key(*options);
    if (!path) return std::unexpected(std::move(path.error()));
    // referee_key doesn't look at the disk, so the test is made here, before the job gets the
    // path.
    if (!xpnet_detail::entry_exists(*path)) {
      return std::unexpected(fmt::format(
          "there's no referee key at {}; the referee job signs only with the existing key", path->string()));
    }
    return eval::referee(*options, *path, io);
  }
  if (command == "adopt") {
    auto path = defaults_key(*options);
    if (!path) return std::unexpected(std::move(path.error()));
    // The relay is resolved before the key file is looked for, so when both are missing the
    // message is about --relay.
    auto url = relay_url(*options);
    if (!url) return std::unexpected(std::move(url.error()));
    if (!xpnet_detail::entry_exists(*path)) {
      return std::unexpected(
          fmt::format("there's no quorb-defaults key at {}; adoption is an operator's decision on the referee host",
                      path->string()));
    }
    return eval::adopt_command(*options, *path, *url, io);
  }
  // No key path is passed, because ledger finds its own key and signs no award; it needs the key
  // to authenticate to the relay.
  if (command == "ledger") return ledger(*options, io);
  // The usage, then the error again, so that it is the last line on the screen.
  return std::unexpected(
      fmt::format("unknown command {0}\n\n{1}\n\npellumbrix xp: unknown command {0}", command, usage()));
}

// ---- the ledger's trust and report ----

std::expected<xp_ledger::XpTrust, std::string> trust_for(const XpOptions& options) {
  // Trust is a union: the trust file first, then the keys typed as options, then the user's own
  // referee key. Options add to the file and can't remove an entry from it. With no user folder
  // for the trust file the set starts empty, but a file that fails to read is an error and not an
  // empty trust.
  xp_ledger::XpTrust trust;
  if (const auto file = xp_ledger::trust_file()) {
    auto read = xp_ledger::XpTrust::read(*file);
    if (!read) return std::unexpected(read.error().message());
    trust = std::move(*read);
  }
  // The first key that doesn't parse fails the whole call, so a mistyped key can't quietly leave a
  // report based on fewer referees than were named.
  const auto add = [](const std::vector<std::string>& typed,
                      xp_ledger::KeySet& into) -> std::expected<void, std::string> {
    for (const std::string& text : typed) {
      auto key = xp_ledger::parse_key(text);
      if (!key) return std::unexpected(fmt::format("{} isn't an npub or a hex public key", text));
      into.insert(std::move(*key));
    }
    return {};
  };
  if (auto r = add(options.referees, trust.referees); !r) return std::unexpected(std::move(r.error()));
  if (auto r = add(options.runners, trust.runners); !r) return std::unexpected(std::move(r.error()));
  // With --key, that file's public key is the one added. A missing path or an unreadable key is
  // passed over without an error, since a reader of the ledger need not be a referee. The set may
  // therefore still be empty, which the ledger command checks for.
  if (const auto path = referee_key(options)) {
    if (auto own = xp_ledger::own_pubkey(*path)) trust.referees.insert(std::move(*own));
  }
  return trust;
}

// The report is built as one string with no output of its own, and print_ledger writes it. The
// part about runners is left out when none are listed.
std::string ledger_report(std::string_view url, const xp_ledger::XpTrust& trust, const xp_ledger::Ledger& ledger) {
  std::string out = fmt::format(
      "connected to {}; trusting {}{}\n", url, platform::text::counted(trust.referees.size(), "referee"),
      trust.runners.empty() ? std::string()
                            : fmt::format(" and {}", platform::text::counted(trust.runners.size(), "listed runner")));
  // The credits of each award, in ledger order, by award id.
  std::map<std::string_view, std::vector<const xp_ledger::Credit*>> by_award;
  // The map holds views and pointers into ledger.credits, which must stay unchanged while the
  // report is built. An award gets an entry only when a credit is pushed, so no list in the map is
  // empty.
  for (const xp_ledger::Credit& credit : ledger.credits) by_award[credit.award].push_back(&credit);
  // The award count is the number of distinct award ids among the credits: one award that credits
  // two keys counts once.
  out += fmt::format("{}; {} counted, {} revoked, {} refused, {}, {} from untrusted referees\n",
                     platform::text::counted(ledger.quests.size(), "quest"),
                     platform::text::counted(by_award.size(), "award"), ledger.revoked.size(), ledger.refused.size(),
                     platform::text::counted(ledger.conflicts.size(), "conflict"), ledger.untrusted);
  std::vector<std::pair<std::uint64_t, std::string_view>> totals;
  for (const auto& [key, xp] : ledger.totals) totals.emplace_back(xp, key);
  // The highest XP comes first, and the stable sort leaves equal totals in the order of
  // ledger.totals. Totals of a 50, b 120 and c 50 are listed as b, a, c.
  std::stable_sort(totals.begin(), totals.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // XP is right-aligned to six places, so 120 gets three spaces before it. A longer number isn't
  // cut; it pushes its line out of the column.
  for (const auto& [xp, key] : totals) out += fmt::format("{:>6} XP  {}\n", xp, xp_ledger::npub(key));
  for (const auto& [award, credits] : by_award) {
    // front() relies on the lists being non-empty. The quest, title and season are read from the
    // first credit alone, so the credits of one award are taken to agree on them.
    const xp_ledger::Credit& first = *credits.front();
    out += fmt::format("- {} \"{}\" ({}), award {}: ", first.quest, first.title, first.season, short_id(award));
    // Each credit adds its role, npub and XP to the award's line, separated by commas. The line
    // break follows the last one, so an award stays on one line however many keys it pays.
    for (std::size_t i = 0; i < credits.size(); ++i) {
      if (i > 0) out += ", ";
      out += fmt::format("{} {} {}", credits[i]->role, xp_ledger::npub(credits[i]->pubkey), credits[i]->xp);
    }
    out += "\n";
  }
  // These are the two lists that make the ledger command return 1, so each entry behind that
  // status has a line here.
  for (const std::string& line : ledger.refused) out += fmt::format("- refused {}\n", line);
  for (const std::string& line : ledger.conflicts) out += fmt::format("- conflict {}\n", line);
  return out;
}

// The text is written by length, not as a format string, so braces or percent signs in a quest's
// title come out unchanged.
void print_ledger(std::string_view url, const xp_ledger::XpTrust& trust, const xp_ledger::Ledger& ledger,
                  const Io& io) {
  const std::string text = ledger_report(url, trust, ledger);
  std::fwrite(text.data(), 1, text.size(), io.out);
}

}  // namespace pellumbrix::xpnet
