// What the run's sandbox gives of a person's toolchain homes holds none of the
// registry tokens the toolchains keep in their installations: under real bubblewrap,
// as root and as an unprivileged user, npm's global configuration of a Node version
// (nvm's, Volta's) and pip's of a Python installation (pyenv's) read empty inside,
// while the toolchains themselves run.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "quorb_boundary/wall.h"
#include "support.h"
#include "support/temp_dir.h"
#include "wall_person.h"

namespace {

namespace fs = std::filesystem;

TEST(WallToolchainSecrets, AToolchainsInstallationsGiveNoRegistryTokenAndTheToolchainRuns) {
  REQUIRE_BWRAP();
  constexpr std::string_view script = R"sh(h="$1"
echo "tokens=$(cat "$h/.nvm/versions/node/v22.1.0/etc/npmrc" "$h/.volta/tools/image/node/22.1.0/etc/npmrc" \
  "$h/.pyenv/versions/3.12.1/pip.conf" 2>/dev/null | grep -c CANARY)"
echo "node=$("$h/.nvm/versions/node/v22.1.0/bin/node")"
echo "npm=$(cat "$h/.nvm/versions/node/v22.1.0/lib/node_modules/npm/package.json")"
echo "python=$("$h/.pyenv/versions/3.12.1/bin/python3")"
)sh";
  const std::vector<std::pair<std::string, std::string>> files = {
      {".nvm/versions/node/v22.1.0/bin/node", "#!/bin/sh\necho node ran\n"},
      {".nvm/versions/node/v22.1.0/lib/node_modules/npm/package.json", "{\"name\": \"npm\"}\n"},
      {".nvm/versions/node/v22.1.0/etc/npmrc", "//npm.pkg.github.com/:_authToken=CANARY-nvm\n"},
      {".volta/tools/image/node/22.1.0/bin/node", "#!/bin/sh\n"},
      {".volta/tools/image/node/22.1.0/lib/node_modules/npm/package.json", "{}\n"},
      {".volta/tools/image/node/22.1.0/etc/npmrc", "//registry.example/:_authToken=CANARY-volta\n"},
      {".pyenv/versions/3.12.1/bin/python3", "#!/bin/sh\necho python ran\n"},
      {".pyenv/versions/3.12.1/pip.conf", "[global]\nindex-url = https://u:CANARY-pip@pypi.example/simple\n"},
  };
  for (const boundary_tests::UserRun& run : boundary_tests::user_runs()) {
    SCOPED_TRACE(run.who);
    boundary_tests::WallPerson at;
    for (const auto& [file, text] : files) at.dir.write("home/" + file, text);
    for (const auto& entry : fs::recursive_directory_iterator(at.home)) {
      ::chmod(entry.path().c_str(),
              entry.is_directory() || entry.path().parent_path().filename() == "bin" ? 0777 : 0666);
      (void)::lchown(entry.path().c_str(), run.uid, run.uid);
    }
    quorb_boundary::wall::Reach reach = at.reach(quorb_boundary::privacy::Agent::codex, {});
    reach.environment = {{"PATH", (at.home / ".nvm/versions/node/v22.1.0/bin").string() + ":/usr/bin:/bin"},
                         {"NVM_DIR", (at.home / ".nvm").string()}};
    const supervise::Ended ended = at.run(run, reach, "/bin/sh", {"-c", std::string(script), "probe", at.home.string()},
                                          at.system());
    EXPECT_EQ(boundary_tests::findings(ended.out.text), (std::map<std::string, std::string>{
                                                            {"tokens", "0"},
                                                            {"node", "node ran"},
                                                            {"npm", "{\"name\": \"npm\"}"},
                                                            {"python", "python ran"},
                                                        }))
        << ended.err.text;
    EXPECT_NE(test_support::read_text(at.home / ".nvm/versions/node/v22.1.0/etc/npmrc").find("CANARY"),
              std::string::npos);
  }
}

}  // namespace
