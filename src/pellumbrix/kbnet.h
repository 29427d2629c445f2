#pragma once
// The kb sharing and bundle commands that the engine runs itself: publish, sync and
// publish-evidence (which talk to a relay) and the five bundle commands of
// kbnet/bundles.h (which work on files alone).
//
// `main` parses the words after the command with the kb option parser, hands a
// bundle command to `bundles::run`, and for a sharing command settles the signing
// key file (--key-file, else `default_key`) and, for sync, the cache of synced
// entries (--remote, else ~/.velquarine/knowledge/remote) before its runner. Every
// error is one text on the error stream and exit status 2; a sharing run that met
// refusals ends with 1, else 0. The relay runners are not in this build: a sharing
// command whose key (and cache) settle answers that it is not available, status 2.
//
// `entries` is the selection of local entry files that publishing and the snapshot
// and sealing commands share: each entry with the exact text of its file.
//
// One call per command; nothing is kept between calls. Output goes to the streams of
// the `Io` given.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knowledge/cli.h"
#include "xp_ledger/entry.h"

namespace pellumbrix::kbnet {

// The command name (one of the eight of `knowledge::cli::is_sharing_command`) and
// the words after it; the exit status.
int main(std::string_view command, std::span<const std::string> args, const knowledge::cli::Io& io = {});

// ~/.velquarine/nostr/knowledge-key; "Quorb couldn't find your user folder, so there's
// no key file" without a user folder.
std::expected<std::filesystem::path, std::string> default_key();

// The current Unix time in whole seconds; 0 before 1970.
std::uint64_t now();

// The entries of the knowledge directory that the positional ids name (all without
// ids), in the directory's order, each with its file's exact text. Errors: "{dir}:
// {first problem}" for any problem of the directory, "no entry {id} in {dir}", "can't
// read {path}: {why}".
std::expected<std::vector<std::pair<xp_ledger::entry::Entry, std::string>>, std::string> entries(
    const knowledge::cli::Options& options);

}  // namespace pellumbrix::kbnet
