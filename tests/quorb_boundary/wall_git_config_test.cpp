// What the run's sandbox gives of git's configuration: the run's copy of each file
// without credentials, made by git's own reader, which keeps what git needs to work
// locally; and under real bubblewrap, as root and as an unprivileged user, no
// credential of the repository's or the home's configuration (nor of a file either
// includes) is readable inside the agent's wall, a check's or a hook's step, while
// the person's name, aliases, filters, branches, commits and a fetch from origin work.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "quorb_boundary/plan.h"
#include "quorb_boundary/source.h"
#include "quorb_boundary/step.h"
#include "quorb_boundary/wall.h"
#include "quorb_boundary/wall_git.h"
#include "quorb_boundary/wall_git_config.h"
#include "quorb_boundary/wall_parts.h"
#include "support.h"
#include "support/env.h"
#include "support/git_apart.h"
#include "support/temp_dir.h"
#include "wall_person.h"

namespace {

namespace fs = std::filesystem;
using quorb_boundary::wall::filter_git_config;
using quorb_boundary::wall::GitConfigFiltered;

// What git lists of a configuration file (`--list -z`, its own reader, nothing
// included).
std::string git_listing(const fs::path& file) {
  platform::process::Command command("/usr/bin/git");
  command.env("PATH", "/usr/bin:/bin").env("GIT_CONFIG_NOSYSTEM", "1").env("GIT_CONFIG_GLOBAL", "/dev/null");
  command.args(std::vector<std::string>{"config", "--file", file.string(), "--no-includes", "--list", "-z"});
  const supervise::Ended ended = boundary_tests::run(std::move(command));
  EXPECT_TRUE(ended.ending.success()) << ended.err.text;
  return ended.out.text;
}

// The settings of a listing, one "key=value" (or "key") each.
std::vector<std::string> git_settings(const std::string& listing) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < listing.size()) {
    const std::size_t end = listing.find('\0', at);
    std::string item = listing.substr(at, end - at);
    if (const std::size_t newline = item.find('\n'); newline != std::string::npos) item[newline] = '=';
    out.push_back(std::move(item));
    at = end == std::string::npos ? listing.size() : end + 1;
  }
  return out;
}

std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// The settings of a filtered configuration, as git reads the copy.
std::vector<std::string> filtered_settings(const test_support::TempDir& dir, const GitConfigFiltered& filtered) {
  return git_settings(git_listing(dir.write("filtered", filtered.text)));
}

// Every form of credential a repository's or a home's configuration holds (what
// `actions/checkout` leaves, a token in a remote's URL or a rewrite's base, a tool's
// token, a mail password, a header, a token or a credential-named variable in an
// alias) is left out or loses its user and password; what git needs here stays as
// git listed it.
TEST(GitConfigFilter, LeavesOutEveryCredentialAndKeepsWhatGitNeedsHere) {
  test_support::TempDir dir;
  const fs::path file = dir.write("config", R"([core]
	repositoryformatversion = 0
	bare = false
	askPass = /usr/bin/ksshaskpass
[user]
	name = Pat Person
	email = pat@example.com
	signingKey = ABCDEF
[remote "origin"]
	url = https://x-access-token:CANARY-1@github.com/o/r.git
	pushurl = https://CANARY-2@github.com/o/r.git
	fetch = +refs/heads/*:refs/remotes/origin/*
[remote "mirror"]
	url = ssh://git@example.com/o/r.git
	pushurl = ssh://git:CANARY-3@example.com/o/r.git
[remote "local"]
	url = /srv/origin.git
[url "https://x-access-token:CANARY-4@github.com/"]
	insteadOf = https://github.com/
[url "git@github.com:"]
	pushInsteadOf = https://oauth2:CANARY-5@github.com/
[http "https://github.com/"]
	extraheader = AUTHORIZATION: basic CANARY-6
	sslVerify = true
[http]
	cookieFile = /home/p/.cookies
	sslKey = /home/p/key.pem
	proxy = http://proxyuser:CANARY-7@proxy:3128
[credential]
	helper = store
[credential "https://example.com"]
	username = pat
[github]
	token = CANARY-8
[hub]
	oauthtoken = CANARY-9
[sendemail]
	smtpPass = CANARY-10
[alias]
	pub = !git push https://pat:CANARY-11@example.com/o/r.git HEAD
	st = status -sb
	api = !curl -H 'Authorization: token CANARY-12' https://api.github.com
	rel = !GH_TOKEN=CANARY-17 gh release create
	hub = !gh api --hostname github.com -H x ghp_CANARY18aaaaaaaaaaaaaaaaaaaaaaaaaaaaa
[filter "lfs"]
	clean = git-lfs clean -- %f
	required = true
[lfs]
	url = https://pat:CANARY-13@lfs.example.com/o/r
[lfs "https://lfs.example.com/o/r"]
	access = basic
[init]
	defaultBranch = main
[gitlab]
	accessToken = CANARY-14
[jira]
	password = CANARY-15
	apiKey = CANARY-16
)");
  const GitConfigFiltered filtered = filter_git_config(file, {});
  ASSERT_FALSE(filtered.unread) << *filtered.unread;
  EXPECT_EQ(filtered_settings(dir, filtered), (std::vector<std::string>{
                                                  "core.repositoryformatversion=0",
                                                  "core.bare=false",
                                                  "user.name=Pat Person",
                                                  "user.email=pat@example.com",
                                                  "user.signingkey=ABCDEF",
                                                  "remote.origin.url=https://github.com/o/r.git",
                                                  "remote.origin.pushurl=https://github.com/o/r.git",
                                                  "remote.origin.fetch=+refs/heads/*:refs/remotes/origin/*",
                                                  "remote.mirror.url=ssh://git@example.com/o/r.git",
                                                  "remote.mirror.pushurl=ssh://example.com/o/r.git",
                                                  "remote.local.url=/srv/origin.git",
                                                  "url.https://github.com/.insteadof=https://github.com/",
                                                  "url.git@github.com:.pushinsteadof=https://github.com/",
                                                  "http.https://github.com/.sslverify=true",
                                                  "http.proxy=http://proxy:3128",
                                                  "alias.pub=!git push https://example.com/o/r.git HEAD",
                                                  "alias.st=status -sb",
                                                  "filter.lfs.clean=git-lfs clean -- %f",
                                                  "filter.lfs.required=true",
                                                  "lfs.url=https://lfs.example.com/o/r",
                                                  "lfs.https://lfs.example.com/o/r.access=basic",
                                                  "init.defaultbranch=main",
                                              }));
  EXPECT_EQ(filtered.left_out,
            (std::vector<std::string>{"core.askpass", "http.https://github.com/.extraheader", "http.cookiefile",
                                      "http.sslkey", "credential.helper", "credential.https://example.com.username",
                                      "github.token", "hub.oauthtoken", "sendemail.smtppass", "alias.api", "alias.rel",
                                      "alias.hub", "gitlab.accesstoken", "jira.password", "jira.apikey"}));
  EXPECT_EQ(filtered.userinfo_removed,
            (std::vector<std::string>{"remote.origin.url", "remote.origin.pushurl", "remote.mirror.pushurl",
                                      "url.https://github.com/.insteadof", "url.git@github.com:.pushinsteadof",
                                      "http.proxy", "alias.pub", "lfs.url"}));
  EXPECT_EQ(filtered.text.find("CANARY"), std::string::npos) << filtered.text;
}

// A secret on a command line the configuration runs (a filter's, a diff driver's, an
// alias's, also across lines) as the word after its option, and a password in scp's
// form of a remote's address, are left out or lose it; the command lines and
// addresses of everyday work, an option that names a file with a key among them, stay.
TEST(GitConfigFilter, LeavesOutASecretOnACommandLineOrInAnScpAddress) {
  test_support::TempDir dir;
  const fs::path file = dir.write("config", R"([filter "tok"]
	clean = tool --token CANARY-1
	smudge = cat
[filter "crypt"]
	clean = openssl enc -aes-256-cbc -a -salt -pass pass:CANARY-2
[diff "enc"]
	textconv = "decrypt --password 'CANARY-3'"
[alias]
	api = "!curl -s \
  -u pat:CANARY-4 https://api.example.com"
	lg = log --graph --pretty=format:'%h %s' --abbrev-commit
	u = !git -c user.name=x commit --author 'A <a@example.com>'
	dash = !echo - -- done
[filter "file"]
	clean = tool --token-file ~/.tool-token --user pat
[diff "pandoc"]
	textconv = pandoc --to=markdown
[core]
	sshCommand = ssh -i ~/.ssh/id_deploy -o IdentitiesOnly=yes
[remote "scp"]
	url = oauth2:CANARY-5@gitlab.com:o/r.git
	pushurl = git@github.com:o/r.git
[url "deploy:CANARY-6@host.example:"]
	insteadOf = host:
)");
  const GitConfigFiltered filtered = filter_git_config(file, {});
  ASSERT_FALSE(filtered.unread) << *filtered.unread;
  EXPECT_EQ(filtered_settings(dir, filtered), (std::vector<std::string>{
                                                  "filter.tok.smudge=cat",
                                                  "alias.lg=log --graph --pretty=format:'%h %s' --abbrev-commit",
                                                  "alias.u=!git -c user.name=x commit --author 'A <a@example.com>'",
                                                  "alias.dash=!echo - -- done",
                                                  "filter.file.clean=tool --token-file ~/.tool-token --user pat",
                                                  "diff.pandoc.textconv=pandoc --to=markdown",
                                                  "core.sshcommand=ssh -i ~/.ssh/id_deploy -o IdentitiesOnly=yes",
                                                  "remote.scp.url=gitlab.com:o/r.git",
                                                  "remote.scp.pushurl=git@github.com:o/r.git",
                                                  "url.host.example:.insteadof=host:",
                                              }));
  EXPECT_EQ(filtered.left_out,
            (std::vector<std::string>{"filter.tok.clean", "filter.crypt.clean", "diff.enc.textconv", "alias.api"}));
  EXPECT_EQ(filtered.userinfo_removed, (std::vector<std::string>{"remote.scp.url", "url.host.example:.insteadof"}));
  EXPECT_EQ(filtered.text.find("CANARY"), std::string::npos) << filtered.text;
}

// A proxy's address written without its scheme, as git takes it ("[user[:password]@]
// host[:port]"), loses its user and password too, whichever proxy setting holds it;
// one with no user, and a format that holds an "@", stay as they are.
TEST(GitConfigFilter, AProxyWithoutItsSchemeLosesItsUserAndPassword) {
  test_support::TempDir dir;
  const fs::path file = dir.write("config", R"([http]
	proxy = pat:CANARY-1@proxyhost
[http "https://example.com/"]
	proxy = pat:CANARY-2@proxy.example.com/path
[remote "o"]
	proxy = CANARY-3@proxyhost
[remote "p"]
	proxy = proxyhost:3128
[pretty]
	short = format:%h@%an
)");
  const GitConfigFiltered filtered = filter_git_config(file, {});
  ASSERT_FALSE(filtered.unread) << *filtered.unread;
  EXPECT_EQ(filtered_settings(dir, filtered), (std::vector<std::string>{
                                                  "http.proxy=proxyhost",
                                                  "http.https://example.com/.proxy=proxy.example.com/path",
                                                  "remote.o.proxy=proxyhost",
                                                  "remote.p.proxy=proxyhost:3128",
                                                  "pretty.short=format:%h@%an",
                                              }));
  EXPECT_EQ(filtered.userinfo_removed,
            (std::vector<std::string>{"http.proxy", "http.https://example.com/.proxy", "remote.o.proxy"}));
  EXPECT_EQ(filtered.text.find("CANARY"), std::string::npos) << filtered.text;
}

// A value or a section's name of any form (quotes, backslashes, line ends, tabs,
// spaces at its ends, comment characters, none at all) reads back as git read it.
TEST(GitConfigFilter, WhatItKeepsReadsBackAsGitReadIt) {
  test_support::TempDir dir;
  const fs::path file = dir.write("config", R"([a "sub.with \"quote\" and \\ back"]
	x = "  lead and trail  "
	y = "semi ; hash # inside"
	z = "line\none\ttab\\back \"q\""
	flag
	empty =
	uni = Zoë 名前
[b]
	x = 1
[a "sub.with \"quote\" and \\ back"]
	w = again
[c ""]
	x = empty subsection
[D.Legacy]
	x = old form
)");
  const GitConfigFiltered filtered = filter_git_config(file, {});
  ASSERT_FALSE(filtered.unread) << *filtered.unread;
  EXPECT_EQ(git_listing(dir.write("filtered", filtered.text)), git_listing(file)) << filtered.text;
  EXPECT_TRUE(filtered.left_out.empty());
}

// The forms an agent would write to slip a setting past the filter: a URL's user and
// password in a section's name or a value of any letters' case, a value cut by a NUL
// byte, and one whose line ends and brackets would make a section of their own were
// it written as it is. None of them carries a credential into the copy.
TEST(GitConfigFilter, FormsMadeToSlipPastItCarryNoCredential) {
  test_support::TempDir dir;
  const fs::path file = dir.write("config", std::string(R"([URL "HTTPS://User:CANARY-1@Example.com/"]
	insteadOf = https://example.com/
[Remote "o"]
	URL = Git+HTTPS://u:CANARY-2@host/r.git
[a]
	cut = "kept)") + std::string(1, '\0') + R"(CANARY-3"
	lines = "x\n[credential]\n\thelper = store"
[CREDENTIAL "https://example.com"]
	Helper = store
)");
  const GitConfigFiltered filtered = filter_git_config(file, {});
  ASSERT_FALSE(filtered.unread) << *filtered.unread;
  EXPECT_EQ(filtered_settings(dir, filtered), (std::vector<std::string>{
                                                  "url.HTTPS://Example.com/.insteadof=https://example.com/",
                                                  "remote.o.url=Git+HTTPS://host/r.git",
                                                  "a.cut=kept",
                                                  "a.lines=x\n[credential]\n\thelper = store",
                                              }));
  EXPECT_EQ(filtered.left_out, std::vector<std::string>{"credential.https://example.com.helper"});
  EXPECT_EQ(filtered.text.find("CANARY"), std::string::npos) << filtered.text;
}

// An include's path is made absolute (from the file's folder, `~/` from the home it
// lies in), and the files it names are listed to be given in their places; one git
// would resolve by another user's home or its own prefix, or that names a folder, is
// left out; one that is not there stays, as git passes over it.
TEST(GitConfigFilter, IncludesAreMadeAbsoluteAndListed) {
  test_support::TempDir dir;
  const fs::path home = fs::canonical(dir.path()) / "home";
  dir.write("home/.gitconfig.d/rel", "[user]\n\tname = Rel\n");
  dir.write("home/tilde.inc", "[user]\n\temail = t@example.com\n");
  dir.write("elsewhere/abs.inc", "[core]\n\teditor = vi\n");
  fs::create_directories(home / "adir");
  const fs::path absolute = fs::canonical(dir.path()) / "elsewhere/abs.inc";
  dir.write("home/.gitconfig", fmt::format(R"([include]
	path = .gitconfig.d/rel
	path = ~/tilde.inc
[includeIf "gitdir:~/work/"]
	path = {}
[include]
	path = missing.inc
	path = adir
	path = ~other/x.inc
	path = %(prefix)/etc/x.inc
)",
                                           absolute.string()));
  const std::vector<fs::path> homes = {fs::canonical(dir.path()) / "elsewhere", home};
  const GitConfigFiltered filtered = filter_git_config(home / ".gitconfig", homes);
  ASSERT_FALSE(filtered.unread) << *filtered.unread;
  EXPECT_EQ(
      filtered_settings(dir, filtered),
      (std::vector<std::string>{
          "include.path=" + (home / ".gitconfig.d/rel").string(), "include.path=" + (home / "tilde.inc").string(),
          "includeif.gitdir:~/work/.path=" + absolute.string(), "include.path=" + (home / "missing.inc").string()}));
  EXPECT_EQ(filtered.includes, (std::vector<fs::path>{home / ".gitconfig.d/rel", home / "tilde.inc", absolute}));
  EXPECT_EQ(filtered.left_out, std::vector<std::string>{"include.path"});
}

// Includes that lead round (a file that includes itself, two that include each
// other, by other names of the same path) give each file once, as its copy.
TEST(GitConfigFilter, IncludesThatLeadRoundGiveEachFileOnce) {
  test_support::TempDir dir;
  const fs::path folder = fs::canonical(dir.path());
  dir.write("a.inc", "[include]\n\tpath = a.inc\n\tpath = ./sub/../b.inc\n[user]\n\tname = A\n");
  dir.write("b.inc", "[include]\n\tpath = " + (folder / "a.inc").string() + "\n");
  fs::create_directories(folder / "sub");
  fs::create_directories(folder / "own");
  quorb_boundary::wall::WallGitConfigs configs;
  configs.roots.push_back({folder / "a.inc", quorb_boundary::wall::Why::identity});
  const auto kept = quorb_boundary::wall::wall_keep_git_configs(folder / "own", configs);
  ASSERT_TRUE(kept) << kept.error().message();
  std::vector<fs::path> given;
  for (const quorb_boundary::wall::GitConfigCopy& copy : kept->copies) given.push_back(copy.path);
  EXPECT_EQ(given, (std::vector<fs::path>{folder / "a.inc", folder / "b.inc"}));
}

// A file an include leads into a private place of the home (one the agent wrote
// may name ~/.pypirc, or a link to it) is given as nothing, and the record says so;
// the person's other includes are given.
TEST(GitConfigFilter, AnIncludeIntoAPrivatePlaceGivesNothingOfIt) {
  test_support::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path home = root / "home";
  dir.write("home/.pypirc", "[pypi]\n\tusername = CANARY-user\n");
  dir.write("home/.ssh/git.inc", "[user]\n\tsigningkey = CANARY-key\n");
  dir.write("home/.gitconfig.d/more", "[alias]\n\tst = status\n");
  fs::create_symlink(home / ".pypirc", home / "innocent.inc");
  dir.write("work/config", "[include]\n\tpath = " + (home / ".pypirc").string() + "\n\tpath = " +
                               (home / ".ssh/git.inc").string() + "\n\tpath = " + (home / "innocent.inc").string() +
                               "\n\tpath = " + (home / ".gitconfig.d/more").string() + "\n");
  fs::create_directories(root / "own");
  quorb_boundary::wall::WallGitConfigs configs;
  configs.homes = {home};
  configs.roots.push_back({root / "work/config", quorb_boundary::wall::Why::git});
  const auto kept = quorb_boundary::wall::wall_keep_git_configs(root / "own", configs);
  ASSERT_TRUE(kept) << kept.error().message();
  std::vector<fs::path> given;
  for (const quorb_boundary::wall::GitConfigCopy& copy : kept->copies) given.push_back(copy.path);
  EXPECT_EQ(given, (std::vector<fs::path>{root / "work/config", home / ".gitconfig.d/more"}));
  std::vector<fs::path> private_notes;
  for (const quorb_boundary::wall::GitConfigNote& note : kept->notes) {
    if (note.unread && note.unread->find("private place") != std::string::npos) private_notes.push_back(note.path);
  }
  EXPECT_EQ(private_notes, (std::vector<fs::path>{home / ".pypirc", home / ".ssh/git.inc", home / "innocent.inc"}));
}

// A file that is not a small regular file of UTF-8 that git reads is given as an
// empty configuration and says why; none of them keeps the reader waiting.
TEST(GitConfigFilter, AFileItCannotReadIsAnEmptyConfigurationSayingWhy) {
  test_support::TempDir dir;
  struct Case {
    std::string name;
    fs::path file;
    std::string why;  // what the reason names
  };
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directories(dir / "folder");
  const std::vector<Case> cases = {
      {"bytes that are not UTF-8", dir.write("latin1", "[user]\n\tname = Ren\xe9\n"), "not UTF-8"},
      // (Three bytes of a four-byte character read as one U+FFFD, as long as they.)
      {"a character cut short", dir.write("cut", "[user]\n\tname = Ren\xf0\x9f\x98\n"), "not UTF-8"},
      {"more than is read", dir.write("large", std::string(std::size_t{5} << 20, '#')), "cannot be read"},
      {"a listing longer than is kept", dir.write("long", "[abcdefghijabcdefghij]\n" + repeated("x\n", 400'000)),
       "too long"},
      {"a line git cannot read", dir.write("broken", "[user\n\tname = x\n"), "git cannot read it"},
      {"a FIFO", dir / "fifo", "cannot be read"},
      {"a folder", dir / "folder", "cannot be read"},
      {"nothing", dir / "gone", "cannot be read"},
  };
  for (const Case& c : cases) {
    const GitConfigFiltered filtered = filter_git_config(c.file, {});
    ASSERT_TRUE(filtered.unread) << c.name;
    EXPECT_NE(filtered.unread->find(c.why), std::string::npos) << c.name << ": " << *filtered.unread;
    EXPECT_EQ(filtered.text, "") << c.name;
  }
}

}  // namespace

namespace {

// The shell lines of the probes: `seen` counts the canaries a program inside reads in
// the files of the home's and the repository's configuration (its worktree's, and
// the files they include), in what git lists of them, and anywhere in the home and
// the origin; then the person's name (an alias of an included file) and a remote
// whose URL had a token.
constexpr std::string_view git_config_seen = R"sh(h="$1"; w="$2"; o="$3"; cd "$w"
common="$(git rev-parse --path-format=absolute --git-common-dir)"
own="$(git rev-parse --path-format=absolute --git-dir)"
seen() {
  { cat "$h/.gitconfig" "$h/.gitconfig.d/more" "$h/.config/git/config" "$common/config" "$common/config.local" \
      "$own/config.worktree" "$o/config"; git config --list --show-origin; git config --global --list; \
      grep -rs CANARY "$h" "$o" "$common"; } 2>/dev/null | grep -c CANARY
}
echo "canaries=$(seen)"
echo "name=$(git who)"
echo "upstream=$(git remote get-url upstream) $(git remote get-url --push upstream)"
)sh";

// A person whose home's configuration (and a file it includes) and whose
// repository's configuration (its worktree's, a file it includes, a submodule's)
// hold credentials of every form, beside their name, an alias, a filter and an
// origin on this computer; the agent works in the main checkout or in a linked
// worktree beside it.
struct GitConfigPerson : boundary_tests::WallPerson {
  fs::path origin = root / "origin.git";
  fs::path tree;
  std::string first;
  // The system's configuration git reads here, the test's own as a computer set up
  // with Debian's git-lfs has it, so that what this computer's /etc/gitconfig
  // rewrites or requires (a URL's rewrite, signed commits) changes nothing here.
  fs::path system_config = dir.write("etc-gitconfig", std::string(test_support::debian_lfs_filter));
  std::pair<std::string, std::string> system_variable() const { return {"GIT_CONFIG_SYSTEM", system_config.string()}; }

  explicit GitConfigPerson(bool linked) {
    dir.write("home/.gitconfig", R"([user]
	name = Pat Person
	email = pat@example.com
[safe]
	directory = *
[protocol "file"]
	allow = always
[url "https://x-access-token:CANARY-insteadof@github.com/"]
	insteadOf = https://github.com/
[github]
	token = CANARY-github
[credential]
	helper = store
[filter "up"]
	clean = tr a-z A-Z
[diff "sealed"]
	textconv = decrypt --password CANARY-textconv
[include]
	path = .gitconfig.d/more
)");
    dir.write("home/.gitconfig.d/more", "[alias]\n\twho = config user.name\n[hub]\n\toauthtoken = CANARY-hub\n");
    dir.write("home/.config/git/config",
              "[http \"https://npm.pkg.github.com/\"]\n\textraheader = AUTHORIZATION: bearer CANARY-registry\n");
    fs::create_directories(origin);
    boundary_tests::git(origin, {"init", "-q", "--bare"});
    boundary_tests::git(origin, {"config", "http.extraheader", "AUTHORIZATION: basic CANARY-origin"});
    const fs::path library = root / "library";
    fs::create_directories(library);
    boundary_tests::git(library, {"init", "-q", "-b", "main"});
    boundary_tests::git(library, {"commit", "-q", "--allow-empty", "-m", "library"});
    boundary_tests::git(workspace, {"init", "-q", "-b", "main"});
    dir.write("home/project/README", "hello\n");
    dir.write("home/project/.gitattributes", "*.up filter=up\n");
    boundary_tests::git(workspace,
                        {"-c", "protocol.file.allow=always", "submodule", "add", "-q", library.string(), "library"});
    boundary_tests::git(workspace / "library", {"config", "http.extraheader", "AUTHORIZATION: basic CANARY-module"});
    boundary_tests::git(workspace, {"add", "-A"});
    boundary_tests::git(workspace, {"commit", "-q", "-m", "first"});
    boundary_tests::git(workspace, {"remote", "add", "origin", origin.string()});
    boundary_tests::git(workspace, {"push", "-q", "origin", "main"});
    // The agent's fetch brings the remote-tracking branch back.
    boundary_tests::git(workspace, {"update-ref", "-d", "refs/remotes/origin/main"});
    first = boundary_tests::git(workspace, {"rev-parse", "main"});
    tree = workspace;
    if (linked) {
      tree = home / "project-t1";
      boundary_tests::git(workspace, {"worktree", "add", "-q", "-b", "t1", tree.string()});
    }
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"http.https://github.com/.extraheader", "AUTHORIZATION: basic CANARY-checkout"},
             {"remote.upstream.url", "https://x-access-token:CANARY-url@github.com/o/r.git"},
             {"remote.upstream.pushurl", "https://CANARY-pushurl@github.com/o/r.git"},
             {"remote.scp.url", "oauth2:CANARY-scp@gitlab.com:o/r.git"},
             {"include.path", "config.local"},
             {"extensions.worktreeConfig", "true"}}) {
      boundary_tests::git(workspace, {"config", key, value});
    }
    boundary_tests::git(tree, {"config", "--worktree", "github.token", "CANARY-worktree"});
    dir.write("home/project/.git/config.local", "[sendemail]\n\tsmtpPass = CANARY-smtp\n[alias]\n\tst = status\n");
  }

  // Everything here the user's, as a person's files are theirs.
  void give_to(uid_t user) const {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      ::chmod(entry.path().c_str(), entry.is_directory() ? 0777 : 0666);
      (void)::lchown(entry.path().c_str(), user, user);
    }
  }
};

// The run's copy of the home's configuration that a program of the run is given, as
// the file is when it starts.
std::string given_git_config(const quorb_boundary::source::Wrapped& wrapped, const fs::path& file) {
  EXPECT_TRUE(wrapped.plan);
  if (!wrapped.plan) return {};
  for (const quorb_boundary::plan::Mount& mount : wrapped.plan->mounts) {
    if (mount.path == file && !mount.source.empty()) return test_support::read_text(mount.source);
  }
  ADD_FAILURE() << "no copy is given at " << file;
  return {};
}

// Each program of one run is given the home's configuration as it is when it starts:
// where the person changed it meanwhile, the next copy is git's reading of the new
// file, without its new credential, and it replaces the copy whole, so that the
// program started before goes on reading the copy it was given.
TEST(GitConfigUnderBubblewrap, EachProgramOfARunIsGivenTheConfigurationAsItIsWhenItStarts) {
  REQUIRE_BWRAP();
  boundary_tests::WallPerson at;
  const fs::path file = at.home / ".gitconfig";
  at.dir.write("home/.gitconfig", "[user]\n\tname = Pat Person\n[github]\n\ttoken = CANARY-first\n");
  auto own = quorb_boundary::wall::Folder::make(at.root);
  ASSERT_TRUE(own) << own.error().message();
  const quorb_boundary::wall::Reach reach = at.reach(quorb_boundary::privacy::Agent::codex, own->path());
  const auto wrap = [&] { return quorb_boundary::wall::wrap_in(at.scene(), "/bin/true", reach, nullptr, at.system()); };
  const auto first = wrap();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(given_git_config(*first, file), "[user]\n\tname = \"Pat Person\"\n");
  std::string copy;
  for (const quorb_boundary::plan::Mount& mount : first->plan->mounts) {
    if (mount.path == file) copy = mount.source.string();
  }
  ASSERT_FALSE(copy.empty());
  const platform::Fd held(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  at.dir.write("home/.gitconfig", "[user]\n\tname = Sam Person\n[sendemail]\n\tsmtpPass = CANARY-second\n");
  for (int again = 0; again < 2; ++again) {
    const auto next = wrap();
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(given_git_config(*next, file), "[user]\n\tname = \"Sam Person\"\n") << again;
    EXPECT_NE(next->record.find("\"sendemail.smtppass\""), std::string::npos) << next->record;
  }
  std::string before(256, '\0');
  const ssize_t n = ::pread(held.get(), before.data(), before.size(), 0);
  ASSERT_GE(n, 0);
  before.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(before, "[user]\n\tname = \"Pat Person\"\n");
}

// Inside the agent's wall no credential of the home's or the repository's
// configuration, nor of a file either includes, its worktree's, a submodule's or the
// origin's, is readable, as root and as an unprivileged user, in the main checkout
// and in a linked worktree, with a root of which only what is given is there too;
// the person's name and alias, a remote's URL without its token, the person's
// filter, a commit, a branch and a fetch from origin all work.
TEST(GitConfigUnderBubblewrap, TheAgentReadsNoCredentialOfGitsConfigurationAndItsGitWorks) {
  REQUIRE_BWRAP();
  const std::string script = std::string(git_config_seen) + R"sh(echo "alias=$(git st --short >/dev/null && echo ran)"
echo hello > a.up && git add a.up && git commit -qm up && echo "filtered=$(git cat-file blob HEAD:a.up)"
echo "author=$(git log -1 --format='%an <%ae>')"
git branch side && echo "branch=$(git branch --list side | tr -d ' ')"
git fetch -q origin && echo "fetched=$(git rev-parse origin/main)"
)sh";
  for (const boundary_tests::UserRun& run : boundary_tests::user_runs()) {
    for (const bool linked : {false, true}) {
      for (const std::optional<int>& landlock : boundary_tests::landlock_versions()) {
        SCOPED_TRACE(fmt::format("{}, {}, Landlock {}", run.who, linked ? "a linked worktree" : "the main checkout",
                                 landlock ? std::to_string(*landlock) : "of this kernel"));
        GitConfigPerson at(linked);
        std::optional<quorb_boundary::source::Guard> guard;
        if (linked) {
          auto found = quorb_boundary::source::Guard::for_worktree(at.tree);
          ASSERT_TRUE(found.has_value() && found->has_value());
          guard = std::move(**found);
        }
        at.give_to(run.uid);
        quorb_boundary::wall::Reach reach = at.reach(quorb_boundary::privacy::Agent::codex, {});
        reach.environment.push_back(at.system_variable());
        reach.allowed = {{at.tree, true}};
        reach.workspace = at.tree;
        const auto place = quorb_boundary::wall::origin_place(
            at.origin, quorb_boundary::wall::git_folders(at.tree, guard ? &*guard : nullptr), at.scene().homes);
        ASSERT_TRUE(place && *place);
        reach.sealed.push_back(**place);
        quorb_boundary::privacy::System system = at.system();
        if (landlock) system.landlock_abi = [v = *landlock] { return v; };
        const supervise::Ended ended = at.run(
            run, reach, "/bin/sh", {"-c", script, "probe", at.home.string(), at.tree.string(), at.origin.string()},
            system, guard ? &*guard : nullptr);
        EXPECT_EQ(boundary_tests::findings(ended.out.text),
                  (std::map<std::string, std::string>{
                      {"canaries", "0"},
                      {"name", "Pat Person"},
                      {"upstream", "https://github.com/o/r.git https://github.com/o/r.git"},
                      {"alias", "ran"},
                      {"filtered", "HELLO"},
                      {"author", "Pat Person <pat@example.com>"},
                      {"branch", "side"},
                      {"fetched", at.first.substr(0, at.first.size() - 1)},
                  }))
            << ended.err.text;
        // The person's files are as they were.
        EXPECT_NE(test_support::read_text(at.home / ".gitconfig").find("CANARY-github"), std::string::npos);
        EXPECT_NE(test_support::read_text(at.workspace / ".git/config").find("CANARY-url"), std::string::npos);
      }
    }
  }
}

// A Git folder the agent writes may hold as its configuration a link the agent made
// to a private file of the home: the wall gives nothing of that file, at the link or
// where it leads, as root and as an unprivileged user.
TEST(GitConfigUnderBubblewrap, AConfigurationTheAgentLinkedIntoAPrivatePlaceGivesNothingOfIt) {
  REQUIRE_BWRAP();
  for (const boundary_tests::UserRun& run : boundary_tests::user_runs()) {
    SCOPED_TRACE(run.who);
    boundary_tests::WallPerson at;
    at.dir.write("home/.pypirc", "[pypi]\n\tusername = CANARY-user\n");
    const fs::path shared = at.root / "shared.git";
    at.dir.write("shared.git/HEAD", "ref: refs/heads/main\n");
    fs::create_symlink(at.home / ".pypirc", shared / "config");
    for (const auto& entry : fs::recursive_directory_iterator(at.root)) {
      ::chmod(entry.path().c_str(), entry.is_directory() ? 0777 : 0666);
      (void)::lchown(entry.path().c_str(), run.uid, run.uid);
    }
    quorb_boundary::wall::Reach reach = at.reach(quorb_boundary::privacy::Agent::codex, {});
    reach.allowed = {{shared, true}};
    const supervise::Ended ended = at.run(run, reach, "/bin/sh",
                                          {"-c", R"sh(echo "head=$(cat "$2/HEAD")"
echo "canaries=$(cat "$1/.pypirc" "$2/config" 2>/dev/null | grep -c CANARY)")sh",
                                           "probe", at.home.string(), shared.string()},
                                          at.system());
    EXPECT_EQ(boundary_tests::findings(ended.out.text),
              (std::map<std::string, std::string>{{"head", "ref: refs/heads/main"}, {"canaries", "0"}}))
        << ended.err.text;
  }
}

// A check's step on the checkout reads no credential of git's configuration either,
// as root and as an unprivileged user, and its git still has the person's name; its
// plan's record names what was left out, by key alone.
TEST(GitConfigUnderBubblewrap, ACheckReadsNoCredentialOfGitsConfigurationAndTheRecordSaysWhatWasLeftOut) {
  REQUIRE_BWRAP();
  for (const boundary_tests::UserRun& run : boundary_tests::user_runs()) {
    for (const bool linked : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", run.who, linked ? "a linked worktree" : "the main checkout"));
      GitConfigPerson at(linked);
      const test_support::EnvGuard env("HOME", at.home.string().c_str());
      const test_support::EnvGuard plain_path("PATH", "/usr/bin:/bin");
      quorb_boundary::step::Step step(quorb_boundary::step::Record::none(), {}, {at.system_variable()});
      step.checkout = at.tree;
      step.own_parent = at.root;
      step.sealed = {at.origin};
      // (A linked worktree's Git folders are given as the hook's step is given them.)
      if (linked) step.readable = {at.workspace / ".git"};
      auto walled = quorb_boundary::step::command(
          step, "/bin/sh",
          std::vector<std::string>{"-c", std::string(git_config_seen), "probe", at.home.string(), at.tree.string(),
                                   at.origin.string()},
          at.system());
      ASSERT_TRUE(walled.has_value()) << walled.error().message();
      at.give_to(run.uid);
      std::vector<std::string> argv = run.before;
      argv.push_back(walled->command.program());
      argv.insert(argv.end(), walled->command.arguments().begin(), walled->command.arguments().end());
      platform::process::Command command(argv.front());
      command.args(std::span(argv).subspan(1)).env("PATH", "/usr/bin:/bin").env("HOME", at.home.string());
      command.env(at.system_variable().first, at.system_variable().second);
      if (walled->command.start_notice()) command.confirm_start(*walled->command.start_notice());
      const supervise::Ended ended = boundary_tests::run(std::move(command));
      EXPECT_EQ(boundary_tests::findings(ended.out.text),
                (std::map<std::string, std::string>{
                    {"canaries", "0"},
                    {"name", "Pat Person"},
                    {"upstream", "https://github.com/o/r.git https://github.com/o/r.git"},
                }))
          << ended.err.text;
      EXPECT_EQ(walled->record.find("CANARY"), std::string::npos) << walled->record;
      for (const char* said : {"\"github.token\"", "\"http.https://github.com/.extraheader\"",
                               "\"remote.upstream.url\"", "\"sendemail.smtppass\"", "\"hub.oauthtoken\""}) {
        EXPECT_NE(walled->record.find(said), std::string::npos) << said << " in " << walled->record;
      }
    }
  }
}

}  // namespace
