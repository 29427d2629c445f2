#pragma once
// The five bundle commands, which write and inspect knowledge bundle files without
// any relay:
//   snapshot-create [ids]   sign an immutable guidance snapshot of admitted entries
//   snapshot-check FILE     verify a snapshot bundle completely
//   private-seal ID         seal one entry's exact bytes to one recipient
//   private-show FILE       open a private bundle for local inspection
//   private-grant FILE      name the exact models that may see a private entry
// A command checks its arguments in a fixed order and stops at the first failure,
// before it touches any key. Every command but snapshot-check then loads the
// operator's key (--key-file, else ~/.velquarine/nostr/knowledge-key): the signing
// commands make a missing key, while private-show and private-grant, which open a
// bundle sealed for an existing key, refuse one that is not there. A command prints
// one line at the end, and the one file it writes is created new just before that
// line, never over an existing file.
//
// One call per command, on the caller's thread; output goes to the streams of `Io`.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "knowledge/cli.h"

namespace pellumbrix::kbnet::bundles {

// Runs one of the five commands; the error text when it stops.
std::expected<void, std::string> run(std::string_view command, const knowledge::cli::Options& options,
                                     const knowledge::cli::Io& io = {});

// The --output path; "--output is required".
std::expected<std::filesystem::path, std::string> output(const knowledge::cli::Options& options);

}  // namespace pellumbrix::kbnet::bundles
