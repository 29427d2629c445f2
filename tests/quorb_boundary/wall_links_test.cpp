// The run's sandbox and links: a link is followed only where no one inside could
// have made it, a folder above a `bin` is given only where it is laid out as a tool's
// package, and the real files of a private place stay hidden wherever they lie, as
// root and as an unprivileged user.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quorb_boundary/step.h"
#include "quorb_boundary/wall.h"
#include "support.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using quorb_boundary::privacy::Agent;

// A home in a temporary folder open to every user (so that only the wall keeps an
// unprivileged program from what is in it), with the person's secrets that no
// private place names (executable, so that none is left out only for being no
// program), the agent's workspace, the folder of the agents' caches and the run's own
// folder.
struct LinksHome {
  test_support::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::path home = root / "home";
  fs::path workspace = home / "projects/app";
  fs::path caches = root / "caches";
  quorb_boundary::wall::Folder folder = made_folder(root);

  LinksHome() {
    for (const char* secret : {".bash_history", ".config/rclone/rclone.conf", "projects/other/.env"}) {
      program(fmt::format("home/{}", secret), "export GITHUB_TOKEN=ghp_secret\n");
    }
    dir.write("home/projects/app/main.c", "int main;\n");
    fs::create_directories(caches);
  }

  // A file anyone may run, from the test's root.
  void program(const std::string& path, const std::string& text) const {
    dir.write(path, text);
    ::chmod((root / path).c_str(), 0755);
  }

  static quorb_boundary::wall::Folder made_folder(const fs::path& parent) {
    auto made = quorb_boundary::wall::Folder::make(parent);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return std::move(*made);
  }

  // Everyone may read and change everything made so far, the run's own folder aside.
  void open_to_all() const {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_symlink() || quorb_boundary::boundary::within(entry.path(), folder.path())) continue;
      ::chmod(entry.path().c_str(), 0777);
    }
    ::chmod(root.c_str(), 0777);
  }

  quorb_boundary::wall::Reach reach(const std::string& path) const {
    quorb_boundary::wall::Reach out;
    out.agent = Agent::codex;
    out.allowed = {{workspace, true}};
    out.workspace = workspace;
    // (The terminal servers' folders in the test's own, so that none of this
    // computer's is hidden.)
    out.environment = {{"TMUX_TMPDIR", (root / "tmux").string()},
                       {"SCREENDIR", (root / "screens").string()},
                       {"PATH", path + ":/usr/bin:/bin"}};
    out.own = folder.path();
    return out;
  }

  quorb_boundary::wall::Scene scene() const {
    quorb_boundary::wall::Scene out;
    out.homes = {home};
    out.runtime = root / "run";
    out.caches = caches;
    return out;
  }

  quorb_boundary::privacy::System system(std::optional<int> landlock) const {
    const fs::path account = home;
    quorb_boundary::privacy::System out{nullptr, quorb_boundary::boundary::default_program(),
                                        [account] { return std::optional<fs::path>(account); }};
    out.variable_home = out.home;
    out.entry = PELLUMBRIX_FRONT;
    if (landlock) out.landlock_abi = [v = *landlock] { return v; };
    return out;
  }

  // Runs `script` with `sh -c` in the wall as `run`'s user.
  supervise::Ended walled(const boundary_tests::UserRun& run, const quorb_boundary::wall::Reach& reach,
                          std::optional<int> landlock, const std::string& script) const {
    auto wrapped = quorb_boundary::wall::wrap_in(scene(), "/bin/sh", reach, nullptr, system(landlock));
    EXPECT_TRUE(wrapped.has_value()) << wrapped.error().message();
    if (!wrapped) return {};
    for (const fs::path& top : {folder.path(), caches}) {
      for (const auto& entry : fs::recursive_directory_iterator(top))
        (void)::lchown(entry.path().c_str(), run.uid, run.uid);
      (void)::lchown(top.c_str(), run.uid, run.uid);
    }
    std::vector<std::string> argv = run.before;
    argv.push_back(wrapped->program.string());
    argv.insert(argv.end(), wrapped->leading.begin(), wrapped->leading.end());
    platform::process::Command command(argv.front());
    command.args(std::span(argv).subspan(1)).args(std::vector<std::string>{"-c", script});
    command.env("PATH", "/usr/bin:/bin").env("HOME", home.string());
    if (wrapped->notice) command.confirm_start(*wrapped->notice);
    return boundary_tests::run(std::move(command));
  }
};

// The first place given that holds one of the person's secrets, and which; empty
// where none does.
std::string secret_given(const quorb_boundary::wall::Given& given, const LinksHome& at) {
  for (const quorb_boundary::wall::Place& place : given.places) {
    for (const char* secret : {".bash_history", ".config/rclone/rclone.conf", "projects/other/.env"}) {
      if (quorb_boundary::boundary::within(at.home / secret, place.path)) {
        return fmt::format("{} gives {}", place.path.string(), secret);
      }
    }
  }
  return "";
}

// A PATH folder that the agent may write in some wall of the run holds the agent's
// links to the person's files (a history with a token, rclone's configuration,
// another project's `.env`): none of them is given, wherever the folder lies, nor
// where a link of a folder no one inside writes leads through such a place; a clean
// folder's link into a tool's package still gives the package.
TEST(WallLinks, APathFoldersLinksAreFollowedOnlyWhereNoOneInsideCouldHaveMadeThem) {
  struct Case {
    const char* what;
    const char* folder;  // from the test's root; its links are made there
    std::function<void(quorb_boundary::wall::Reach&, const LinksHome&)> reach;
  };
  const auto nothing = [](quorb_boundary::wall::Reach&, const LinksHome&) {};
  const std::vector<Case> cases = {
      {"the workspace's virtual environment", "home/projects/app/.venv/bin", nothing},
      {"a step's checkout", "home/projects/app/.venv/bin",
       [](quorb_boundary::wall::Reach& reach, const LinksHome& at) {
         quorb_boundary::step::Step step(quorb_boundary::step::Record::none(), {}, reach.environment);
         step.checkout = at.workspace;
         reach = quorb_boundary::step::reach(step, at.folder.path());
       }},
      {"the agent's checkout a step's copy is made from", "home/projects/app/.venv/bin",
       [](quorb_boundary::wall::Reach& reach, const LinksHome& at) {
         quorb_boundary::step::Step step(quorb_boundary::step::Record::none(), {}, reach.environment);
         step.checkout = at.root / "copy";
         step.kind = quorb_boundary::step::Checkout::copy;
         step.workspace = at.workspace;
         reach = quorb_boundary::step::reach(step, at.folder.path());
       }},
      {"a step's output", "target/bin",
       [](quorb_boundary::wall::Reach& reach, const LinksHome& at) { reach.output.push_back(at.root / "target"); }},
      {"a place the settings let every agent write", "home/shared/bin",
       [](quorb_boundary::wall::Reach& reach, const LinksHome& at) {
         reach.settings.push_back({at.home / "shared", true});
       }},
      {"the run's install prefix", "installs/py/bin",
       [](quorb_boundary::wall::Reach& reach, const LinksHome& at) {
         reach.allowed.push_back({at.root / "installs", true});
       }},
      {"the agent's own caches", "caches/codex/.cache/tool/bin", nothing},
      {"a home's layer", "layer/bin",
       [](quorb_boundary::wall::Reach& reach, const LinksHome& at) { reach.layers = {at.root / "layer"}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LinksHome at;
    const fs::path folder = at.root / c.folder;
    fs::create_directories(folder);
    fs::create_symlink(at.home / ".bash_history", folder / "h");
    fs::create_symlink(at.home / ".config/rclone/rclone.conf", folder / "r");
    fs::create_symlink(at.home / "projects/other/.env", folder / "e");
    quorb_boundary::wall::Reach reach = at.reach(folder.string());
    c.reach(reach, at);
    EXPECT_EQ(secret_given(quorb_boundary::wall::given(at.scene(), reach), at), "");
  }

  // A folder no one inside writes, whose links lead through the agent's: a link in
  // the workspace, and a folder that is one.
  LinksHome at;
  fs::create_directories(at.home / ".local/bin");
  fs::create_symlink(at.home / ".bash_history", at.workspace / "h");
  fs::create_symlink(at.workspace / "h", at.home / ".local/bin/h");
  fs::create_symlink(at.home / ".config/rclone", at.workspace / "conf");
  fs::create_symlink(at.workspace / "conf/rclone.conf", at.home / ".local/bin/r");
  // And a pipx tool beside them, whose virtual environment comes along.
  const fs::path venv = at.home / ".local/share/pipx/venvs/black";
  at.program("home/.local/share/pipx/venvs/black/bin/black", "#!/bin/sh\n");
  at.dir.write("home/.local/share/pipx/venvs/black/pyvenv.cfg", "home = /usr/bin\n");
  fs::create_symlink(venv / "bin/black", at.home / ".local/bin/black");
  const quorb_boundary::wall::Given given = quorb_boundary::wall::given(at.scene(),
                                                                        at.reach((at.home / ".local/bin").string()));
  EXPECT_EQ(secret_given(given, at), "");
  EXPECT_TRUE(std::any_of(given.places.begin(), given.places.end(),
                          [&venv](const quorb_boundary::wall::Place& place) { return place.path == venv; }));
}

// What a link in a PATH folder (`~/bin`) gives of the folder above the `bin` its program
// lies in: that folder whole where it is a tool's installation by what it is (a Python
// installation with its interpreter and standard library, a tool unpacked in a version
// folder of its own or in one named for it, reached through links), never one of a
// home's own folders (`~/.local` with a user site, npm's packages or even a Python in
// it, a dotfiles folder that holds the real `~/.ssh`), nor a folder that holds more of
// the person's (a Git checkout named like a version, a version-named folder directly
// in the home, a tool's configuration folder), nor a user site's prefix: those give
// only the program's `bin`.
TEST(WallLinks, AToolsInstallationIsKnownByWhatItIsNeverByAHomesFolders) {
  struct Case {
    const char* what;
    std::vector<std::string> files;                          // from the home
    std::vector<std::pair<std::string, std::string>> links;  // link, target (from the home)
    const char* folder;                                      // above the program's `bin`
    bool whole;
  };
  const std::vector<Case> cases = {
      {"a user site beside ~/.local/bin",
       {".local/bin/hello", ".local/lib/python3.11/site-packages/x.py"},
       {{"bin/hi", ".local/bin/hello"}},
       ".local",
       false},
      {"npm's packages of the prefix ~/.local",
       {".local/bin/hello", ".local/lib/node_modules/x/package.json"},
       {{"bin/hi", ".local/bin/hello"}},
       ".local",
       false},
      {"a Python unpacked into ~/.local",
       {".local/bin/python3.11", ".local/lib/python3.11/os.py"},
       {{"bin/py", ".local/bin/python3.11"}},
       ".local",
       false},
      {"a dotfiles folder that holds the real ~/.ssh",
       {"dotfiles/bin/dfx", "dotfiles/lib/node_modules/x/package.json", "dotfiles/ssh/id_ed25519"},
       {{".ssh", "dotfiles/ssh"}, {"bin/dfx", "dotfiles/bin/dfx"}},
       "dotfiles",
       false},
      {"a user site's prefix elsewhere",
       {"py/bin/tool", "py/lib/python3.11/site-packages/x.py"},
       {{"bin/tool", "py/bin/tool"}},
       "py",
       false},
      {"a Python installation",
       {"py/bin/python3.11", "py/lib/python3.11/os.py"},
       {{"bin/python", "py/bin/python3.11"}},
       "py",
       true},
      {"a tool unpacked in a version folder of its own",
       {".local/opt/tool/1.2/bin/tool", ".local/opt/tool/1.2/share/tool/data"},
       {{".local/opt/tool/current", ".local/opt/tool/1.2"}, {"bin/tool", ".local/opt/tool/current/bin/tool"}},
       ".local/opt/tool/1.2",
       true},
      {"a Git checkout named like a version",
       {"src/app-2/bin/app", "src/app-2/lib/app.sh", "src/app-2/.git/HEAD", "src/app-2/.env"},
       {{"bin/app", "src/app-2/bin/app"}},
       "src/app-2",
       false},
      {"a folder with bin and share that is no version",
       {"tools/stuff/bin/tool", "tools/stuff/share/tool/data"},
       {{"bin/tool", "tools/stuff/bin/tool"}},
       "tools/stuff",
       false},
      {"a folder of the person's in the home named like a version",
       {"1.0/bin/tool", "1.0/lib/data", "1.0/notes.txt"},
       {{"bin/tool", "1.0/bin/tool"}},
       "1.0",
       false},
      {"a tool unpacked in a folder of its own name",
       {"opt/tool/bin/tool", "opt/tool/share/tool/data"},
       {{"bin/tool", "opt/tool/bin/tool"}},
       "opt/tool",
       true},
      {"a tool's configuration folder named for it",
       {".config/tool/bin/tool", ".config/tool/share/data", ".config/tool/token.json"},
       {{"bin/tool", ".config/tool/bin/tool"}},
       ".config/tool",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LinksHome at;
    for (const std::string& file : c.files) at.program("home/" + file, "x\n");
    for (const auto& [link, target] : c.links) {
      fs::create_directories((at.home / link).parent_path());
      fs::create_symlink(at.home / target, at.home / link);
    }
    const fs::path folder = at.home / c.folder;
    const quorb_boundary::wall::Given given = quorb_boundary::wall::given(at.scene(),
                                                                          at.reach((at.home / "bin").string()));
    std::vector<std::string> holding;  // the places given that hold the folder
    for (const quorb_boundary::wall::Place& place : given.places) {
      if (quorb_boundary::boundary::within(folder, place.path)) holding.push_back(place.path.string());
    }
    EXPECT_EQ(holding, c.whole ? std::vector<std::string>{folder.string()} : std::vector<std::string>{});
    // Its `bin` is given either way: the program runs.
    EXPECT_TRUE(std::any_of(given.places.begin(), given.places.end(), [&](const quorb_boundary::wall::Place& place) {
      return quorb_boundary::boundary::within(folder / "bin", place.path);
    }));
  }
}

// What the PATH and the toolchain variables give never takes a home's own folder for a
// tool's: no `lib` beside the home's `~/bin`, nor beside a `bin` in a Git checkout of
// dotfiles; no `~/.local` that a toolchain variable or the PATH names itself; no
// project folder around the script a link leads to, nor a file a link leads to that no
// one may execute (a shell's history, a key). Each program is still given.
// A Homebrew prefix in the home is given whole but its `var`, where the person's
// services keep their data.
TEST(WallLinks, AHomesOwnFoldersAreNoToolchainsWhateverNamesThem) {
  struct Case {
    const char* what;
    std::vector<std::string> files;                              // from the home
    std::vector<std::pair<std::string, std::string>> links;      // link, target (from the home)
    std::vector<std::string> path;                               // PATH folders, from the home
    std::vector<std::pair<std::string, std::string>> variables;  // name, folder from the home
    const char* program;                                         // from the home
    std::vector<std::string> secrets;                            // from the home, never given
  };
  const std::vector<Case> cases = {
      {"the home's own lib beside ~/bin",
       {"bin/tool", "lib/notes.txt"},
       {},
       {"bin"},
       {},
       "bin/tool",
       {"lib/notes.txt"}},
      {"a dotfiles checkout's lib beside its bin",
       {"dotfiles/bin/tool", "dotfiles/lib/work.sh", "dotfiles/.git/HEAD"},
       {},
       {"dotfiles/bin"},
       {},
       "dotfiles/bin/tool",
       {"dotfiles/lib/work.sh"}},
      {"a toolchain variable that names ~/.local",
       {".local/bin/deno", ".local/share/fish/fish_history", ".local/state/app/state"},
       {},
       {".local/bin"},
       {{"DENO_INSTALL", ".local"}, {"BUN_INSTALL", ".config"}},
       ".local/bin/deno",
       {".local/share/fish/fish_history", ".local/state/app/state"}},
      {"~/.local itself on the PATH",
       {".local/bin/tool", ".local/share/fish/fish_history"},
       {},
       {".local", ".local/bin"},
       {},
       ".local/bin/tool",
       {".local/share/fish/fish_history"}},
      {"a link to a script in a project",
       {"work/app/deploy.sh", "work/app/.env"},
       {{"bin/deploy", "work/app/deploy.sh"}},
       {"bin"},
       {},
       "work/app/deploy.sh",
       {"work/app/.env"}},
      {"links to files that are no programs",
       {"bin/tool"},
       {{"bin/notes", ".local/share/fish/fish_history"}, {"bin/key", "keys/deploy.pem"}, {"bin/h", ".bash_history"}},
       {"bin"},
       {},
       "bin/tool",
       {".local/share/fish/fish_history", "keys/deploy.pem", ".bash_history"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LinksHome at;
    for (const std::string& file : c.files) at.program("home/" + file, "x\n");
    for (const std::string& file : c.secrets) {
      at.dir.write("home/" + file, "SECRET\n");
      ::chmod((at.home / file).c_str(), 0600);
    }
    for (const auto& [link, target] : c.links) {
      fs::create_directories((at.home / link).parent_path());
      fs::create_symlink(at.home / target, at.home / link);
    }
    std::string path;
    for (const std::string& folder : c.path) path += (path.empty() ? "" : ":") + (at.home / folder).string();
    quorb_boundary::wall::Reach reach = at.reach(path);
    for (const auto& [name, folder] : c.variables) reach.environment.emplace_back(name, (at.home / folder).string());
    const quorb_boundary::wall::Given given = quorb_boundary::wall::given(at.scene(), reach);
    const auto holds = [&given](const fs::path& path) {
      return std::any_of(given.places.begin(), given.places.end(), [&](const quorb_boundary::wall::Place& place) {
        return quorb_boundary::boundary::within(path, place.path);
      });
    };
    EXPECT_TRUE(holds(at.home / c.program));
    for (const std::string& secret : c.secrets) EXPECT_FALSE(holds(at.home / secret)) << secret;
  }

  LinksHome at;
  const fs::path brew = at.home / ".linuxbrew";
  for (const char* file : {"Cellar/jq/1.7/bin/jq", "Cellar/jq/1.7/INSTALL_RECEIPT.json", "Cellar/jq/1.7/share/jq/x",
                           "etc/openssl@3/cert.pem", "var/postgresql@14/PG_VERSION"}) {
    at.program(fmt::format("home/.linuxbrew/{}", file), "x\n");
  }
  fs::create_directories(brew / "bin");
  fs::create_directories(brew / "opt");
  fs::create_symlink("../Cellar/jq/1.7/bin/jq", brew / "bin/jq");
  fs::create_symlink("../Cellar/jq/1.7", brew / "opt/jq");
  const quorb_boundary::wall::Given given = quorb_boundary::wall::given(at.scene(), at.reach((brew / "bin").string()));
  EXPECT_TRUE(std::any_of(given.places.begin(), given.places.end(),
                          [&](const quorb_boundary::wall::Place& place) { return place.path == brew; }));
  EXPECT_NE(std::find(given.hidden.begin(), given.hidden.end(), brew / "var"), given.hidden.end());
}

// A private folder's links are found however many plain files lie beside them (a
// kubeconfig of the main checkout's behind a link two folders down in a `~/.kube` whose
// HTTP cache holds 2,500 files) and five folders down; a link beyond the depth bound,
// or among more folders than the walk looks through, is not followed, and the walk
// says where it stopped, which the run's record names. Such a link may lead anywhere:
// the run then gives no place of the settings (the checkout they name, here), each
// said with why, and of the root only its system folders.
TEST(WallLinks, APrivateFoldersLinksAreFoundHoweverFullItIsAndABoundReachedIsSaid) {
  struct Case {
    const char* what;
    const char* link;     // from the home, to the main checkout's `secret`
    const char* place;    // the private folder
    int cache_files = 0;  // plain files in its `http-cache`
    int folders = 0;      // empty folders in it
    std::optional<quorb_boundary::wall::Unwalked::Bound> bound = std::nullopt;
    const char* at = "";  // where the walk stopped, from the place
  };
  const std::vector<Case> cases = {
      {"2,500 plain files beside the link's folder", ".kube/clusters/prod/kubeconfig", ".kube", 2'500},
      {"a link five folders down", ".aws/a/b/c/d/e/credentials", ".aws"},
      {"a link beyond the depth bound", ".aws/1/2/3/4/5/6/7/8/credentials", ".aws", 0, 0,
       quorb_boundary::wall::Unwalked::Bound::depth, "1/2/3/4/5/6/7/8"},
      {"more folders than the walk looks through", ".gnupg/z/key", ".gnupg", 0, 2'001,
       quorb_boundary::wall::Unwalked::Bound::links, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LinksHome at;
    at.dir.write("main/secret", "token: SECRET\n");
    const fs::path place = at.home / c.place;
    fs::create_directories(place / "http-cache");
    for (int file = 0; file < c.cache_files; ++file)
      at.dir.write(fmt::format("home/{}/http-cache/{}", c.place, file), "");
    for (int folder = 0; folder < c.folders; ++folder) fs::create_directories(place / fmt::format("f{}", folder));
    fs::create_directories((at.home / c.link).parent_path());
    fs::create_symlink(at.root / "main/secret", at.home / c.link);
    quorb_boundary::wall::Reach reach = at.reach("/usr/bin");
    reach.settings = {{at.root / "main", false}};
    const quorb_boundary::wall::Given given = quorb_boundary::wall::given(at.scene(), reach);
    const bool hidden = std::find(given.hidden.begin(), given.hidden.end(), at.root / "main/secret") !=
                        given.hidden.end();
    EXPECT_EQ(hidden, !c.bound);
    EXPECT_EQ(given.given_root, c.bound.has_value());
    const bool settings_given = std::any_of(
        given.places.begin(), given.places.end(), [&](const quorb_boundary::wall::Place& given_place) {
          return given_place.path == at.root / "main" && given_place.why == quorb_boundary::wall::Why::settings;
        });
    EXPECT_EQ(settings_given, !c.bound);
    if (!c.bound) {
      EXPECT_EQ(given.unwalked, std::vector<quorb_boundary::wall::Unwalked>{});
      EXPECT_TRUE(given.refused.empty());
      continue;
    }
    ASSERT_EQ(given.refused.size(), 1U);
    EXPECT_EQ(quorb_boundary::wall::refused_sentence(given.refused[0]),
              fmt::format("quorb.agent_reads names {}, where a link in the private place {} may lead, past the bound "
                          "its look for links stopped at: the run's sandbox does not give it",
                          (at.root / "main").string(), place.string()));
    ASSERT_EQ(given.unwalked.size(), 1U);
    EXPECT_EQ(given.unwalked[0].place, place);
    EXPECT_EQ(given.unwalked[0].bound, *c.bound);
    if (*c.at != '\0') EXPECT_EQ(given.unwalked[0].at, place / c.at);
    // The run's record names the folder and the bound.
    const auto record = nlohmann::json::parse(
        quorb_boundary::wall::plan_record({}, "/bin/true", Agent::codex, {{}, given.unwalked, {}}));
    EXPECT_EQ(record["unwalked"][0]["path"], place.string());
    EXPECT_EQ(record["unwalked"][0]["bound"], quorb_boundary::wall::bound_name(*c.bound));
  }
}

// A place the settings give that is, or lies in, a private place holding secrets, by
// whatever name, is not given, nor one that is or holds a home (`~/`, `/`), nor the
// `/proc` or `/dev` the sandbox has of its own, and the wall says which setting named
// it and why, in the run's record as well; a place that holds none is given, and a
// refused writable place makes no link the agent's.
TEST(WallLinks, ASettingsPlaceThatIsNotGivenIsSaidWithWhy) {
  LinksHome at;
  at.dir.write("home/dotfiles/ssh/id_ed25519", "SECRET\n");
  at.dir.write("home/keys/work/id_work", "SECRET\n");
  at.dir.write("home/.aws/credentials", "SECRET\n");
  at.dir.write("home/.config/tool/config", "the tool's\n");
  fs::create_symlink(at.home / "dotfiles/ssh", at.home / ".ssh");
  fs::create_symlink(at.home / "keys/work/id_work", at.home / "dotfiles/ssh/id_work");
  const std::string h = at.home.string();
  struct Case {
    const char* path;  // from the home
    bool write;
    std::string why;  // empty: given
  };
  const std::vector<Case> cases = {
      {".ssh", false, "a private place that holds secrets"},
      {".aws/credentials", true, fmt::format("inside the private place {}/.aws, which holds secrets", h)},
      {"dotfiles/ssh", false, fmt::format("where the private place {}/.ssh really lies", h)},
      {"keys/work/id_work", false, fmt::format("where a link in the private place {}/.ssh leads", h)},
      {".config/tool", false, ""},
  };
  struct Absolute {
    fs::path path;
    bool write;
    std::string why;
  };
  const std::vector<Absolute> absolute = {
      {at.home, false, "a home, of which the run's sandbox gives only what an agent needs"},
      {at.home.parent_path(), true,
       fmt::format("a folder that holds the home {}, of which the run's sandbox gives only what an agent needs", h)},
      {"/proc", false, "which the run's sandbox has of its own"},
      {"/dev/shm", true, "inside /dev, which the run's sandbox has of its own"},
  };
  at.program("home/.local/opt/tool/1.2/bin/tool", "x\n");
  at.dir.write("home/.local/opt/tool/1.2/share/tool/data", "x\n");
  fs::create_directories(at.home / "bin");
  fs::create_symlink(at.home / ".local/opt/tool/1.2/bin/tool", at.home / "bin/tool");
  quorb_boundary::wall::Reach reach = at.reach((at.home / "bin").string());
  for (const Case& c : cases) reach.settings.push_back({at.home / c.path, c.write});
  for (const Absolute& c : absolute) reach.settings.push_back({c.path, c.write});
  const quorb_boundary::wall::Given given = quorb_boundary::wall::given(at.scene(), reach);
  std::vector<std::string> said;
  std::vector<std::string> expected;
  for (const quorb_boundary::wall::Refused& refused : given.refused) said.push_back(refused_sentence(refused));
  for (const Case& c : cases) {
    if (c.why.empty()) continue;
    expected.push_back(fmt::format("quorb.agent_{} names {}/{}, {}: the run's sandbox does not give it",
                                   c.write ? "writes" : "reads", h, c.path, c.why));
  }
  for (const Absolute& c : absolute) {
    expected.push_back(fmt::format("quorb.agent_{} names {}, {}: the run's sandbox does not give it",
                                   c.write ? "writes" : "reads", c.path.string(), c.why));
  }
  EXPECT_EQ(said, expected);
  EXPECT_TRUE(std::any_of(given.places.begin(), given.places.end(), [&](const quorb_boundary::wall::Place& place) {
    return place.path == at.home / ".local/opt/tool/1.2";
  }));
  EXPECT_TRUE(std::any_of(given.places.begin(), given.places.end(), [&](const quorb_boundary::wall::Place& place) {
    return place.path == at.home / ".config/tool" && place.why == quorb_boundary::wall::Why::settings;
  }));
  const auto record =
      nlohmann::json::parse(quorb_boundary::wall::plan_record({}, "/bin/true", Agent::codex, {{}, {}, given.refused}));
  EXPECT_EQ(
      record["refused"][1],
      nlohmann::json({{"setting", "quorb.agent_writes"}, {"path", h + "/.aws/credentials"}, {"why", cases[1].why}}));
}

// A person's dotfiles: each private place, or a file in one, a link into a dotfiles
// folder (or a whole `~/.ssh` that is a link, with links inside it, and links that
// lead in a circle), and a program of it on the PATH. The program runs inside; no key,
// credential or login of the dotfiles is readable there, even where the person's
// settings give the agent the whole dotfiles folder (whose other files it then reads),
// and without that, nothing of the folder but the program's own `bin`; nor where they
// give a private place itself by another name (through a link to the dotfiles, or
// the folder a private place's link leads to).
TEST(WallLinksUnderBubblewrap, APrivatePlacesRealFilesStayHiddenWhereverTheyLie) {
  REQUIRE_BWRAP();
  struct Layout {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // link, target (from the home)
  };
  const std::vector<Layout> layouts = {
      {"a link per file",
       {{".ssh/id_ed25519", "dotfiles/ssh/id_ed25519"},
        {".ssh/id_work", "keys/work/id_work"},
        {".aws/credentials", "dotfiles/aws/credentials"},
        {".config/gh/config.yml", "dotfiles/gh/config.yml"},
        {".netrc", "dotfiles/netrc"}}},
      {"a link per folder",
       {{".ssh", "dotfiles/ssh"},
        {"dotfiles/ssh/id_work", "keys/work"},
        {".aws", "dotfiles/aws"},
        {".config/gh", "dotfiles/gh"},
        {".netrc", "dotfiles/netrc"}}},
      {"links in a circle",
       {{".ssh", "dotfiles/ssh"},
        {"dotfiles/ssh/again", ".ssh"},
        {"dotfiles/ssh/self", "dotfiles/ssh"},
        {"dotfiles/ssh/id_work", "keys/work/id_work"},
        {".aws/credentials", "dotfiles/aws/credentials"},
        {".config/gh/config.yml", "dotfiles/gh/config.yml"},
        {".netrc", "dotfiles/netrc"}}},
  };
  for (const boundary_tests::UserRun& run : boundary_tests::user_runs()) {
    for (const std::optional<int>& landlock : boundary_tests::landlock_versions()) {
      for (const Layout& layout : layouts) {
        for (const std::string_view given : {"", "dotfiles", "df/ssh", ".ssh", "dotfiles/ssh", ".aws"}) {
          SCOPED_TRACE(fmt::format("{}, settings give ~/{}, {}, Landlock {}", layout.what, given, run.who,
                                   landlock ? std::to_string(*landlock) : "of this kernel"));
          LinksHome at;
          const std::vector<std::string> secrets = {"dotfiles/ssh/id_ed25519", "dotfiles/aws/credentials",
                                                    "dotfiles/gh/config.yml", "dotfiles/netrc", "keys/work/id_work"};
          for (const std::string& secret : secrets) at.dir.write("home/" + secret, "SECRET " + secret + "\n");
          at.dir.write("home/dotfiles/vimrc", "set nocompatible\n");
          at.dir.write("home/dotfiles/bin/dfx", "#!/bin/sh\necho dfx ran\n");
          fs::create_directories(at.home / ".local/bin");
          fs::create_symlink(at.home / "dotfiles/bin/dfx", at.home / ".local/bin/dfx");
          for (const auto& [link, target] : layout.links) {
            fs::create_directories((at.home / link).parent_path());
            fs::create_symlink(at.home / target, at.home / link);
          }
          at.open_to_all();
          quorb_boundary::wall::Reach reach = at.reach((at.home / ".local/bin").string());
          fs::create_symlink(at.home / "dotfiles", at.home / "df");
          if (!given.empty()) reach.settings.push_back({at.home / given, false});
          std::string script = fmt::format("PATH='{}/.local/bin:/usr/bin:/bin'; dfx; cat", at.home.string());
          for (const std::string& secret : secrets) {
            script += " '" + (at.home / secret).string() + "'";
            if (secret.starts_with("dotfiles/")) script += " '" + (at.home / "df" / secret.substr(9)).string() + "'";
          }
          script += fmt::format(" '{}/dotfiles/vimrc' 2>/dev/null; true", at.home.string());
          const supervise::Ended ended = at.walled(run, reach, landlock, script);
          EXPECT_EQ(ended.out.text, given == "dotfiles" ? "dfx ran\nset nocompatible\n" : "dfx ran\n")
              << ended.err.text;
        }
      }
    }
  }
}

// The same inside: with 2,500 plain files in `~/.kube/http-cache`, a link two folders
// down in `~/.kube` and one five folders down in `~/.aws` to files of a checkout the
// agent is given read-only (as a linked worktree's main checkout is), neither file is
// readable there, as root and as an unprivileged user; the checkout's other files are.
TEST(WallLinksUnderBubblewrap, AFullPrivateFolderStillHidesWhatItsLinksLeadTo) {
  REQUIRE_BWRAP();
  for (const boundary_tests::UserRun& run : boundary_tests::user_runs()) {
    SCOPED_TRACE(run.who);
    LinksHome at;
    at.dir.write("main/kubeconfig", "token: SECRET\n");
    at.dir.write("main/aws-credentials", "aws_secret_access_key = SECRET\n");
    at.dir.write("main/README", "the checkout\n");
    for (int file = 0; file < 2'500; ++file) at.dir.write(fmt::format("home/.kube/http-cache/{}", file), "");
    for (const auto& [link, target] : {std::pair{".kube/clusters/prod/kubeconfig", "main/kubeconfig"},
                                       std::pair{".aws/a/b/c/d/e/credentials", "main/aws-credentials"}}) {
      fs::create_directories((at.home / link).parent_path());
      fs::create_symlink(at.root / target, at.home / link);
    }
    at.open_to_all();
    quorb_boundary::wall::Reach reach = at.reach("/usr/bin");
    reach.allowed.push_back({at.root / "main", false});
    const supervise::Ended ended = at.walled(
        run, reach, std::nullopt,
        fmt::format("cat '{0}/kubeconfig' '{0}/aws-credentials' '{0}/README' 2>/dev/null; true",
                    (at.root / "main").string()));
    EXPECT_EQ(ended.out.text, "the checkout\n") << ended.err.text;
  }
}

// The same inside: a link beyond the depth bound in `~/.aws` leads to a file of a
// checkout the settings give; with the walk stopped short, nothing of that checkout
// is there, as root and as an unprivileged user, the root is given as its system
// folders alone, and the plan says why.
TEST(WallLinksUnderBubblewrap, AWalkThatStopsShortGivesNothingItsLinksCouldLeadInto) {
  REQUIRE_BWRAP();
  for (const boundary_tests::UserRun& run : boundary_tests::user_runs()) {
    SCOPED_TRACE(run.who);
    LinksHome at;
    at.dir.write("main/credentials", "aws_secret_access_key = SECRET\n");
    at.dir.write("main/README", "the checkout\n");
    const fs::path link = at.home / ".aws/1/2/3/4/5/6/7/8/credentials";
    fs::create_directories(link.parent_path());
    fs::create_symlink(at.root / "main/credentials", link);
    at.open_to_all();
    quorb_boundary::wall::Reach reach = at.reach("/usr/bin");
    reach.settings = {{at.root / "main", false}};
    const supervise::Ended ended = at.walled(
        run, reach, std::nullopt,
        fmt::format("cat '{0}/credentials' '{0}/README' 2>/dev/null; echo ran", (at.root / "main").string()));
    EXPECT_EQ(ended.out.text, "ran\n") << ended.err.text;
    auto wrapped = quorb_boundary::wall::wrap_in(at.scene(), "/bin/sh", reach, nullptr, at.system(std::nullopt));
    ASSERT_TRUE(wrapped.has_value()) << wrapped.error().message();
    // (Of the root only its system folders, whatever Landlock this kernel has.)
    ASSERT_TRUE(wrapped->plan.has_value());
    EXPECT_EQ(wrapped->plan->root, quorb_boundary::plan::Root::given);
    const auto record = nlohmann::json::parse(wrapped->record);
    EXPECT_EQ(record["unwalked"][0]["path"], (at.home / ".aws").string());
    EXPECT_EQ(record["refused"][0]["path"], (at.root / "main").string());
  }
}

}  // namespace
