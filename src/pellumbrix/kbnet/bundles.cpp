/*
 * Carries out the bundle commands: `run` picks a function by the command's name, and that function
 * turns the parsed options into a new file, printed text or both. The functions share no state
 * between calls; what they have in common are small helpers that settle the single argument, the
 * key and the output path. Each step yields an expected value, and the first error text is
 * returned to the caller unprinted. The commands that create a file build its whole content in
 * memory first, write it next and print last, so a printed line means the file is there.
 */
#include "pellumbrix/kbnet/bundles.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "knowledge/private_bundle.h"
#include "knowledge/snapshot.h"
#include "nostr/domain/remote_sign.h"
#include "pellumbrix/kbnet.h"
#include "platform/json_text.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "quorb/relay.h"
#include "xp_ledger/xp_ledger.h"

namespace pellumbrix::kbnet::bundles {
namespace bundles_detail {

using knowledge::cli::Io;
using knowledge::cli::Options;
using Outcome = std::expected<void, std::string>;

// Zero and several arguments give the same error. The text comes back as a copy, so the callers
// may keep it without regard to `options`.
std::expected<std::string, std::string> one_argument(const Options& options) {
  if (options.args.size() != 1) return std::unexpected(std::string("this command needs exactly one entry or bundle"));
  return options.args.front();
}

// The operator's identity from --key-file, else the default key file, read by the
// kb key reader; `missing` says whether a missing key file is made.
std::expected<quorb::relay::Identity, std::string> identity(const Options& options, MissingKey missing) {
  std::filesystem::path key_file;
  if (options.key_file) {
    key_file = *options.key_file;
  } else {
    // Asked for only without --key-file, so a missing user folder doesn't matter to someone who
    // names the key file.
    auto key = default_key();
    if (!key) return std::unexpected(std::move(key.error()));
    key_file = std::move(*key);
  }
  return read_key(key_file, missing);
}

using Selected = std::vector<std::pair<xp_ledger::entry::Entry, std::string>>;

// How writing the file a bundle command creates new went; a failure names --output
// and the path.
Outcome output_written(std::string_view command, const std::filesystem::path& path,
                       const std::expected<void, knowledge::Error>& written) {
  // The write has already run when this is called, since its result is an argument. What is left
  // is to turn a failure into text; success passes through, and the caller goes on to its closing
  // line.
  if (!written) {
    return std::unexpected(
        fmt::format("kb {}: can't write --output {}: {}", command, path.string(), written.error().message()));
  }
  return {};
}

// Needs no key and never calls `identity`, so checking a bundle can't create a key file as a side
// effect.
Outcome snapshot_check(const Options& options, const Io& io) {
  auto file = one_argument(options);
  if (!file) return std::unexpected(std::move(file.error()));
  // Read, decoded and verified in the steps `snapshot::read` takes, so that a file
  // that is no bundle and a bundle that fails its checks are told apart.
  const knowledge::snapshot::Bounds bounds{knowledge::snapshot::record_limit, knowledge::snapshot::record_limit};
  auto value = knowledge::snapshot::read_value(*file, bounds);
  if (!value) {
    return std::unexpected(
        fmt::format("kb snapshot-check: can't read {} as a snapshot bundle: {}", *file, value.error().message()));
  }
  // A failure here has the same wording as one of `read_value`: text that can't be read and a
  // value that isn't shaped like a bundle both mean "not a snapshot bundle". The "does not verify"
  // wording is kept for a file that did decode.
  auto bundle = knowledge::snapshot::bundle_from_json(*value);
  if (!bundle) {
    return std::unexpected(
        fmt::format("kb snapshot-check: can't read {} as a snapshot bundle: {}", *file, bundle.error().message()));
  }
  auto verified = knowledge::snapshot::verify(*bundle);
  if (!verified) {
    return std::unexpected(fmt::format("kb snapshot-check: {} does not verify: {}", *file, verified.error().message()));
  }
  // The id and the count come from what `verify` returned, not from the decoded bundle, so the
  // line reports only verified content.
  platform::stream::write(io.out,
                          fmt::format("verified EXT release {}: {}; no admission or inference\n", verified->release.id,
                                      platform::text::counted(verified->entries.entries.size(), "candidate entry")));
  return {};
}

// A snapshot packs admitted entries of a positive version only: the first selected
// entry that is not one, named, with the way out when no ids chose the entries.
std::optional<std::string> unfit_for_snapshot(const Options& options, const Selected& selected) {
  // Status is looked at before version, and the first unfit entry ends the search. With a
  // (admitted, version 2), b (candidate, version 0) and c (admitted, version 0), the message names
  // b as "a candidate"; c is not mentioned until b is dealt with.
  for (const auto& [entry, text] : selected) {
    std::string why;
    if (entry.status != xp_ledger::entry::Status::Admitted) {
      why = fmt::format("{} is {}", entry.id,
                        entry.status == xp_ledger::entry::Status::Withdrawn ? "withdrawn" : "a candidate");
    } else if (entry.version == 0) {
      why = fmt::format("{} is at version 0", entry.id);
    } else {
      continue;
    }
    std::string message = fmt::format(
        "kb snapshot-create: snapshot creation requires positive-version admitted entries: {}", why);
    // The hint makes sense only when the whole directory was taken. With ids the user chose the
    // entry by name, and the first part of the message is enough.
    if (options.args.empty()) {
      message += fmt::format(
          "; without ids, snapshot-create packs every entry in {}: name the admitted ones, or admit the others first "
          "(kb admit)",
          options.dir.string());
    }
    return message;
  }
  return std::nullopt;
}

// Runs in a fixed order: required options, entries, output path, key, fitness of the entries,
// signing, writing. Moving a step changes which error a user with several mistakes sees first, and
// whether the key file is made before the command stops.
Outcome snapshot_create(const Options& options, const Io& io) {
  // The options are checked before the entries are read, which seeds the default folder.
  if (!options.package) return std::unexpected(std::string("--package is required"));
  if (!options.snapshot_version) return std::unexpected(std::string("--snapshot-version is required"));
  if (!options.license) return std::unexpected(std::string("--license is required"));
  auto selected = entries(options);
  if (!selected) return std::unexpected(std::move(selected.error()));
  std::vector<std::string> texts;
  texts.reserve(selected->size());
  // Moves the texts out in the selection's order. From here on the strings in `selected` are
  // spent, and only its entries may be used, which is all `unfit_for_snapshot` reads.
  for (auto& [entry, text] : *selected) texts.push_back(std::move(text));
  auto path = output(options);
  if (!path) return std::unexpected(std::move(path.error()));
  // A fresh key can sign a release just as well as an old one, so a missing key file is made
  // rather than refused.
  auto author = identity(options, MissingKey::make);
  if (!author) return std::unexpected(std::move(author.error()));
  if (auto refused = unfit_for_snapshot(options, *selected)) return std::unexpected(std::move(*refused));
  auto bundle = knowledge::snapshot::create(texts, author->signer(), *options.package, *options.snapshot_version,
                                            *options.license, now());
  if (!bundle) return std::unexpected(bundle.error().message());
  // The bundle is complete and signed by now, so a failure of `create` leaves no file behind.
  if (auto written = output_written("snapshot-create", *path, knowledge::snapshot::write_new(*path, *bundle));
      !written) {
    return written;
  }
  platform::stream::write(
      io.out, fmt::format("retained immutable EXT release {}; loading remains explicit\n", bundle->release.id));
  return {};
}

// Seals one entry for the holder of the recipient's key; the operator's own key takes part as the
// author's.
Outcome private_seal(const Options& options, const Io& io) {
  // Only the number of arguments matters here and the id itself is dropped: `entries` reads it
  // again from `options` to find the entry.
  if (auto id = one_argument(options); !id) return std::unexpected(std::move(id.error()));
  // The options are checked before the entries are read, which seeds the default folder.
  if (!options.recipient) return std::unexpected(std::string("--recipient is required"));
  // The recipient passes two checks with separate errors: text that `parse_key` can't read is an
  // "invalid recipient", while text that reads but gives no usable key is an "invalid recipient
  // public key".
  const auto recipient_hex = xp_ledger::parse_key(*options.recipient);
  if (!recipient_hex) return std::unexpected(std::string("invalid recipient"));
  const auto recipient = nostr::domain::remote_sign::hex_pubkey(*recipient_hex);
  if (!recipient) return std::unexpected(std::string("invalid recipient public key"));
  if (!options.retain_until) return std::unexpected(std::string("--retain-until is required"));
  auto selected = entries(options);
  if (!selected) return std::unexpected(std::move(selected.error()));
  // Guards the `front()` below, which is undefined on an empty vector.
  if (selected->empty()) return std::unexpected(std::string("entry not found"));
  const std::uint64_t issued_at = now();
  auto path = output(options);
  if (!path) return std::unexpected(std::move(path.error()));
  auto author = identity(options, MissingKey::make);
  if (!author) return std::unexpected(std::move(author.error()));
  // Takes the second half of the pair, the exact text of the entry's file, so the recipient gets
  // those bytes and not a re-serialized entry.
  auto bundle = knowledge::private_bundle::seal(selected->front().second, author->secret(), *recipient, issued_at,
                                                *options.retain_until);
  if (!bundle) return std::unexpected(bundle.error().message());
  if (auto written = output_written("private-seal", *path, knowledge::snapshot::write_new(*path, *bundle)); !written) {
    return written;
  }
  platform::stream::write(
      io.out, fmt::format("retained encrypted 3188 declaration {}; deliver this bundle only to its recipient\n",
                          bundle->declaration.id));
  return {};
}

// The private bundle `file` opened with the reader's key; a failure names the file.
std::expected<knowledge::private_bundle::Opened, std::string> opened_bundle(std::string_view command,
                                                                            const std::string& file,
                                                                            const quorb::relay::Identity& reader) {
  auto opened = knowledge::private_bundle::read(file, reader.secret());
  if (!opened) {
    return std::unexpected(
        fmt::format("kb {}: can't open {} as a private bundle: {}", command, file, opened.error().message()));
  }
  return std::move(*opened);
}

// Creates no file: the decrypted entry goes to the output stream in plain text.
Outcome private_show(const Options& options, const Io& io) {
  auto file = one_argument(options);
  if (!file) return std::unexpected(std::move(file.error()));
  auto reader = identity(options, MissingKey::refuse);
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto opened = opened_bundle("private-show", *file, *reader);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The reference comes first as JSON, then the entry's text, each followed by a newline.
  platform::stream::write(
      io.out,
      fmt::format("{}\n{}\n", platform::json::compact(knowledge::private_bundle::reference(*opened)), opened->text));
  return {};
}

Outcome private_grant(const Options& options, const Io& io) {
  auto file = one_argument(options);
  if (!file) return std::unexpected(std::move(file.error()));
  // Settled before the key is read and the bundle opened, so a forgotten --output stops the
  // command with nothing decrypted.
  auto path = output(options);
  if (!path) return std::unexpected(std::move(path.error()));
  auto reader = identity(options, MissingKey::refuse);
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto opened = opened_bundle("private-grant", *file, *reader);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The set drops repeated names and sorts the rest: m2, m1, m1 becomes m1, m2, so the order and
  // repeats on the command line don't affect the disclosure. An empty list is passed on as an
  // empty set, for `create` to judge.
  const std::set<std::string> recipients(options.model_recipients.begin(), options.model_recipients.end());
  auto disclosure = knowledge::private_bundle::Disclosure::create(*opened, recipients);
  if (!disclosure) return std::unexpected(disclosure.error().message());
  if (auto written = output_written("private-grant", *path, knowledge::snapshot::write_new(*path, *disclosure));
      !written) {
    return written;
  }
  platform::stream::write(
      io.out,
      fmt::format("retained local model-disclosure permission for {}; no inference or publication\n", opened->event));
  return {};
}

}  // namespace bundles_detail

// Names are compared exactly, case included; any other name falls through to the error at the end,
// with nothing read or written.
std::expected<void, std::string> run(std::string_view command, const knowledge::cli::Options& options,
                                     const knowledge::cli::Io& io) {
  if (command == "snapshot-check") return bundles_detail::snapshot_check(options, io);
  if (command == "snapshot-create") return bundles_detail::snapshot_create(options, io);
  if (command == "private-seal") return bundles_detail::private_seal(options, io);
  if (command == "private-show") return bundles_detail::private_show(options, io);
  if (command == "private-grant") return bundles_detail::private_grant(options, io);
  return std::unexpected(std::string("unsupported bundle command"));
}

// Looks only at whether the option was given. The path is not checked on disk here, so a bad one
// shows up when the file is written.
std::expected<std::filesystem::path, std::string> output(const knowledge::cli::Options& options) {
  if (!options.output) return std::unexpected(std::string("--output is required"));
  return std::filesystem::path(*options.output);
}

}  // namespace pellumbrix::kbnet::bundles
