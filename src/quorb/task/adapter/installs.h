#pragma once
// The install prefix of a repository run with access `full`: a private folder tree
// in the system's temporary folder ("quorb-installs-<pid>-<ns>-<attempt>") into
// which package tools that honour its variables (Python user installs, npm, Cargo,
// RubyGems, Go) install the run's software instead of the owner's folders.
//
// `create` makes it, `apply` points an environment list at it, and dropping the
// `Prefix` removes the whole tree (errors ignored). A `Prefix` has one owner. The
// root holds its lock while it lives (`platform::files::hold_private_dir`), so that
// a prefix a killed run left goes when the next one is made beside it.
#include <expected>
#include <filesystem>
#include <system_error>

#include "platform/fd.h"
#include "quorb/task/adapter/policy.h"

namespace quorb::task::adapter::installs {

class Prefix {
 public:
  // The root (0700, never an existing folder; up to 64 attempts) with py/bin,
  // npm/bin, cargo/bin, gem/bin and go/bin inside. `temporary` is the folder it is
  // made in (the system's temporary folder unless a test gives one).
  static std::expected<Prefix, std::error_code> create(std::optional<std::filesystem::path> temporary = std::nullopt);

  Prefix(Prefix&& other) noexcept : root_(std::exchange(other.root_, {})), held_(std::move(other.held_)) {}
  Prefix& operator=(Prefix&& other) noexcept;
  Prefix(const Prefix&) = delete;
  Prefix& operator=(const Prefix&) = delete;
  ~Prefix();

  const std::filesystem::path& root() const { return root_; }

  // The prefix's bin folders before the list's PATH (else this process's), and the
  // six install variables replacing any earlier ones (NPM_CONFIG_PREFIX removed);
  // with `npm_config_globalconfig` naming npm's global configuration file of the
  // prefix it had (the list's prefix variable's, else the one of the `node` its PATH
  // finds), where that file exists and the list names none.
  void apply(EnvList& list) const;

 private:
  explicit Prefix(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
  platform::Fd held_;  // the root's lock, let go once it is gone
};

}  // namespace quorb::task::adapter::installs
