/*
 * Lays out the refusing stub on disk, then uses the resulting paths to edit child commands and
 * boundary specs. `create` has to succeed first, since `apply` and `constrain_reads` work from the
 * folders it stored. Both are const, so one seal can serve several commands; `apply` reads this
 * process's environment but changes that of the given command.
 */
#include "quorb_delegate/seal.h"

#include <fmt/format.h>
#include <unistd.h>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/text.h"

namespace quorb_delegate::seal {

namespace fs = std::filesystem;

// The message sits inside single quotes in the shell line, so it must not contain one itself.
std::string stub_script() { return fmt::format("#!/bin/sh\necho '{}' >&2\nexit 1\n", stub_message); }

bool is_github(std::string_view name) {
  const std::string upper = [name] {
    std::string out(name);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }();
  return upper.starts_with("GH_") || upper.starts_with("GITHUB_");
}

std::expected<Seal, std::error_code> Seal::create(const fs::path& folder, bool network_off) {
  const fs::path bin = folder / "bin";
  const fs::path gh_config = folder / "gh-config";
  std::error_code error;
  for (const fs::path& folder_made : {bin, gh_config}) {
    if (auto made = platform::files::ensure_dir(folder_made, 0777, platform::files::Links::follow); !made) {
      return std::unexpected(made.error());
    }
  }
  const std::string script = stub_script();
  const fs::path stub = bin / "gh";
  // The limit is one byte above the script's length, so a longer file that begins with the script
  // cannot pass as equal. A failed read leads to a rewrite, just as different text does.
  auto present = platform::files::read_file(stub, script.size() + 1, platform::files::Links::refuse,
                                            platform::files::Wipe::never);
  if (!present || *present != script) {
    auto written = platform::files::write_atomic(stub, script, 0755, fmt::format(".gh.{}", ::getpid()));
    if (!written) return std::unexpected(written.error());
  }
  Seal seal;
  // `canonical` fails on a missing path, so it runs after the folders are made.
  seal.bin = fs::canonical(bin, error);
  if (error) return std::unexpected(error);
  seal.gh_config = fs::canonical(gh_config, error);
  if (error) return std::unexpected(error);
  seal.network_off = network_off;
  return seal;
}

void Seal::apply(platform::process::Command& command) const {
  const auto live = platform::environment::snapshot();
  for (const auto& [name, value] : live) {
    if (platform::text::is_utf8(name) && is_github(name)) command.env_remove(name);
  }
  for (const char* name : {"SSH_AUTH_SOCK", "GIT_ASKPASS", "SSH_ASKPASS"}) command.env_remove(name);
  // GIT_CONFIG_COUNT tells git how many numbered pairs to read, starting at 0; another entry needs
  // a higher count.
  command.env("GH_CONFIG_DIR", gh_config.string())
      .env("GH_PROMPT_DISABLED", "1")
      .env("GIT_TERMINAL_PROMPT", "0")
      .env("GIT_CONFIG_COUNT", "1")
      .env("GIT_CONFIG_KEY_0", "credential.helper")
      .env("GIT_CONFIG_VALUE_0", "");
  // The command's own PATH when it sets one, else this process's.
  std::optional<std::string> old;
  for (const auto& [name, value] : command.env_changes()) {
    if (name == "PATH") old = value;
  }
  if (!old) {
    for (const auto& [name, value] : live) {
      if (name == "PATH") old = value;
    }
  }
  // An empty old PATH adds no colon, because an empty entry would mean the current folder.
  command.env("PATH", old && !old->empty() ? bin.string() + ":" + *old : bin.string());
  if (network_off) command.env("CARGO_NET_OFFLINE", "true");
  if (reads) {
    for (const auto& [name, value] : reads->environment) command.env(name, value);
  }
}

quorb_boundary::boundary::Spec Seal::constrain_reads(quorb_boundary::boundary::Spec spec) const {
  if (!reads) return spec;
  spec.confine_reads = true;
  spec = std::move(spec).readable(bin).readable(gh_config);
  for (const fs::path& path : reads->readable) spec = std::move(spec).readable(path);
  for (const fs::path& path : reads->writable) spec = std::move(spec).writable(path);
  return spec;
}

}  // namespace quorb_delegate::seal
