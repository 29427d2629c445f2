#pragma once
// Host toolchain access: which toolchain folders of this computer a read-confined
// command needs (Xcode and the command-line tools, Homebrew, /usr/local, Nix,
// rustup and Cargo, nvm and the npm cache, pyenv, uv and pip, Go, Bun and Deno):
// folders to read, each with its toolchain, the PATH folders to offer, and three
// variables for the command's environment. The tool roots' variables, their places in
// the home and the names of their reads are rows of the one table of toolchain homes
// (`toolchain_homes.h`), which the run's sandbox reads as well.
//
// `Builder` applies the grant rules: a grant never covers a home folder or the
// root, a PATH folder inside a private folder is never offered, a package prefix's
// `bin` folder opens the prefix (inside a home folder only the folder and its
// links' targets), and nested or repeated grants collapse to one.
//
// Nothing here fails: whatever cannot be found, listed or resolved drops only its
// own contribution. `derive` does blocking file-system work (and may run
// `xcode-select`) on the caller's thread; a `Host` built by hand stands in for this
// computer in tests.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorb_boundary::toolchains {

inline constexpr std::string_view variable_prefix = "VELQUARINE_TOOLCHAIN_";

using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// The value of "VELQUARINE_TOOLCHAIN_{name}" when that is set (an empty one gives
// none and switches the variable off), else of `name`; an empty value is none.
std::optional<std::string> variable(std::string_view name);

// The home folder of the process's real user in the user database.
std::optional<std::filesystem::path> account_home();

// The Xcode developer folder: `DEVELOPER_DIR` through the lookup, else the output
// of `xcode-select -p` when it succeeds with an absolute UTF-8 path.
std::optional<std::filesystem::path> developer_dir(const Lookup& lookup = variable,
                                                   const std::filesystem::path& xcode_select = "/usr/bin/xcode-select");

// The facts about a computer that discovery uses.
struct Host {
  std::string path;  // PATH
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> account_home;
  std::optional<std::filesystem::path> developer_dir;
  Lookup variable;
  // Where the fixed system folders (/Applications, /opt/homebrew, /usr/local, /nix,
  // ...) are looked up: "/" on this computer.
  std::filesystem::path root = "/";
  // The home folder whose private folders PATH folders must stay out of.
  std::optional<std::filesystem::path> privacy_home;

  static Host this_computer();
};

// One folder or file to read, and the toolchain it belongs to ("xcode", "homebrew",
// "nix", "rustup", "cargo", "nvm", "npm", "pyenv", "uv", "pip", "go", "bun",
// "deno" or "path").
struct Read {
  std::filesystem::path path;  // canonical
  std::string_view source;

  friend bool operator==(const Read&, const Read&) = default;
};

struct Toolchains {
  std::vector<std::filesystem::path> path;  // PATH folders, in order
  std::vector<Read> reads;
  std::vector<std::pair<std::string, std::filesystem::path>> environment;

  static Toolchains derive(const Host& host);
  // Without every read whose path equals or contains one of `paths`.
  Toolchains clear_of(std::span<const std::filesystem::path> paths) &&;
  // {"reads": [{"path", "source"}], "path": [...], "environment": [[name, value]]}.
  nlohmann::ordered_json to_json() const;
};

// The toolchain variables that have a value, each under its prefixed name, for an
// engine launched with a reset environment: PATH, RUSTUP_HOME, CARGO_HOME, NVM_DIR,
// PYENV_ROOT, GOPATH, GOROOT, BUN_INSTALL, DENO_INSTALL, DENO_DIR, DEVELOPER_DIR.
std::vector<std::pair<std::string, std::string>> carried(const Lookup& lookup = variable);

class Builder {
 public:
  Builder(const std::optional<std::filesystem::path>& home, const std::optional<std::filesystem::path>& account_home,
          std::optional<std::filesystem::path> privacy_home);

  // Grants the path when it is absolute, resolves, is not the root and holds no
  // home folder.
  void read(const std::filesystem::path& path, std::string_view source);
  // Offers one PATH folder and grants what it needs.
  void search(const std::filesystem::path& entry);
  // The grants without those inside (or equal to) another, in gathered order.
  std::vector<Read> finish() &&;

  std::vector<std::filesystem::path> homes;  // canonical
  std::vector<Read> reads;
  std::vector<std::filesystem::path> path;  // as the caller spelled them

 private:
  void follow_links(const std::filesystem::path& folder);
  std::optional<std::filesystem::path> privacy_home_;
};

}  // namespace quorb_boundary::toolchains
