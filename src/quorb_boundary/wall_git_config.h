#pragma once
// The wall's part for git's configuration (a part of `wall`): every git configuration
// file a program inside a wall of the run may read is the run's copy of it, without
// credentials. The agent's git needs none: the product does the network side.
//
// `filter_git_config` reads a file with git's own reader (`git config --list -z`, fed
// the bytes read here, system and global configuration disabled, no include followed)
// and writes what it lists again, in its order, less:
//   - credential settings (`credential.*`) and every setting whose name has a
//     secret's shape (`github.token`, `*.password`, `*.secret`, `core.askPass`,
//     `sendemail.smtpPass`, ...);
//   - `http.*.extraHeader` and HTTP's other ways to authenticate (`cookieFile`,
//     client certificates and keys), any value that carries an `Authorization:`
//     header, and any that holds what the secret screen takes (a token by its shape,
//     a credential-named variable's value: an alias that runs `GH_TOKEN=… gh`);
//   - the user and password of every URL in a value or a section's name
//     (`remote.*.url`, `remote.*.pushurl`, `url.<base>.insteadOf`, `http.<url>.*`):
//     taken out of the URL, which stays, so that `git remote -v` names the same
//     remotes and a fetch from an origin on this computer works; an ssh URL's login
//     name stays where it has no password.
// What git needs to work here stays: `user.*`, `core.*`, `init.*`, aliases, the
// filters, drivers and `lfs.*` settings. An include's path (`include.path`,
// `includeIf.<condition>.path`) is made absolute, so that the copy includes what the
// file does wherever the copy lies, and each file it names is given as its own
// filtered copy in its place (`wall_parts.h`'s `keep_git_configs`); an include git
// would resolve by another user's home or its own prefix (`~user/`, `%(prefix)/`),
// or one naming something other than a file, is left out.
//
// A file that cannot be read as a small regular file, that git cannot read (or lists
// at more length than is kept), or that holds bytes that are not UTF-8 where git lists
// them, is given as an empty configuration, and the run's record of its sandboxes
// says why (`GitConfigNote`); so does it of every setting left out, by its key (a URL
// in it without its user and password), never its value.
//
// `filter_git_config` reads the file and has git list it (once for the same bytes in
// this process, which git lists alike), and may be called from any thread.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorb_boundary/plan.h"

namespace quorb_boundary::wall {

// A git configuration file as a wall gives it.
struct GitConfigFiltered {
  // The configuration as the run gives it (empty where the file was not read).
  std::string text;
  // The files its includes name, absolute, that are there as files.
  std::vector<std::filesystem::path> includes;
  // The keys of the settings left out, and of those whose URLs lost their user and
  // password, as the run's record names them.
  std::vector<std::string> left_out;
  std::vector<std::string> userinfo_removed;
  // Why it is given empty; none where it was read.
  std::optional<std::string> unread;
};

// `file` without credentials. `homes` are the program's homes: `~/` in an include's
// path is the one the file lies in, else the last (HOME's, as git expands it inside);
// none: such an include is left out.
GitConfigFiltered filter_git_config(const std::filesystem::path& file, std::span<const std::filesystem::path> homes);

// A git configuration file that a wall gives, and the run's copy without credentials
// bound read-only in its place.
struct GitConfigCopy {
  std::filesystem::path path;
  std::filesystem::path copy;
  plan::Mount::Why why = plan::Mount::Why::git;

  friend bool operator==(const GitConfigCopy&, const GitConfigCopy&) = default;
};

// What the run's record of its sandboxes says of a git configuration file a wall
// gives where something of it was left out (`GitConfigFiltered`).
struct GitConfigNote {
  std::filesystem::path path;
  std::vector<std::string> left_out;
  std::vector<std::string> userinfo_removed;
  std::optional<std::string> unread;

  friend bool operator==(const GitConfigNote&, const GitConfigNote&) = default;
};

}  // namespace quorb_boundary::wall
