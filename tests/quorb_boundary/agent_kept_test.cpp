// What an agent keeps of its copies between runs, and how its store holds up: two
// runs that take back at once, a kept file that is a link, cut short or otherwise
// unusable, and a store others could write.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quorb_boundary/agent_kept.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using quorb_boundary::agent_kept::What;

void agent_kept_write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A copy of the person's login as a run makes and lists it.
quorb_boundary::agent_kept::Copied agent_kept_begin(const fs::path& folder, const std::string& name,
                                                    const fs::path& from, const fs::path& kept) {
  const std::string person = test_support::read_text(from);
  const auto start = quorb_boundary::agent_kept::start(kept, What::login, person);
  quorb_boundary::agent_kept::Copied copied{What::login,
                                            quorb_boundary::privacy::Agent::claude,
                                            from,
                                            folder / (name + ".copy"),
                                            folder / (name + ".started"),
                                            "/work/project",
                                            kept};
  agent_kept_write(copied.copy, start.bytes);
  agent_kept_write(copied.started, start.bytes);
  agent_kept_write(quorb_boundary::agent_kept::person_of(copied.started), person);
  agent_kept_write(quorb_boundary::agent_kept::state_of(copied.started), start.state);
  return copied;
}

// A login refreshed as Claude Code's is, naming no account.
std::string agent_kept_login(const std::string& token) {
  return R"({"claudeAiOauth": {"accessToken": ")" + token + R"(", "refreshToken": "r-)" + token + R"("}})";
}

struct AgentKeptStore {
  test_support::TempDir dir;
  fs::path person = dir.write("home/.credentials.json", agent_kept_login("person"));
  fs::path store = dir / "logins";
  fs::path kept = quorb_boundary::agent_kept::file_of(store, quorb_boundary::privacy::Agent::claude, What::login,
                                                      person);

  // A run that starts now, refreshes its login to `token` and takes it back.
  void refresh(const std::string& name, const std::string& token) const {
    const auto copied = agent_kept_begin(dir.path(), name, person, kept);
    agent_kept_write(copied.copy, agent_kept_login(token));
    quorb_boundary::agent_kept::take_back(copied);
  }

  std::string next_start() const {
    return quorb_boundary::agent_kept::start(kept, What::login, test_support::read_text(person)).bytes;
  }
};

// Two runs that started from the same kept login and refreshed it both: the one that
// takes back first is kept, the other is not written over it; the person's file is
// never touched, and the store is private.
TEST(AgentKept, OfTwoRunsAtOnceTheFirstRefreshIsKept) {
  const AgentKeptStore at;
  at.refresh("first", "one");
  ASSERT_EQ(at.next_start(), agent_kept_login("one"));
  const auto a = agent_kept_begin(at.dir.path(), "a", at.person, at.kept);
  const auto b = agent_kept_begin(at.dir.path(), "b", at.person, at.kept);
  agent_kept_write(a.copy, agent_kept_login("a"));
  agent_kept_write(b.copy, agent_kept_login("b"));
  quorb_boundary::agent_kept::take_back(a);
  quorb_boundary::agent_kept::take_back(b);
  EXPECT_EQ(at.next_start(), agent_kept_login("a"));
  EXPECT_EQ(test_support::read_text(at.person), agent_kept_login("person"));
  struct stat st {};
  ASSERT_EQ(::lstat(at.store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(at.kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A kept file that is a link (to a kept login of its own elsewhere), a folder, cut
// short anywhere, or in a store others may write, is ignored: the run starts with
// the person's login, a link is never followed, and a later refresh takes its place.
TEST(AgentKept, AKeptFileThatIsALinkOrUnusableIsIgnoredAndNeverFollowed) {
  const AgentKeptStore at;
  at.refresh("first", "kept");
  const std::string record = test_support::read_text(at.kept);
  ASSERT_FALSE(record.empty());
  const fs::path elsewhere = at.dir.write("elsewhere/kept.json", record);
  fs::remove(at.kept);
  fs::create_symlink(elsewhere, at.kept);
  EXPECT_EQ(at.next_start(), agent_kept_login("person"));
  at.refresh("over the link", "new");
  EXPECT_FALSE(fs::is_symlink(at.kept));
  EXPECT_EQ(at.next_start(), agent_kept_login("new"));
  EXPECT_EQ(test_support::read_text(elsewhere), record);

  fs::remove(at.kept);
  fs::create_directory(at.kept);
  EXPECT_EQ(at.next_start(), agent_kept_login("person"));
  at.refresh("over a folder", "lost");
  EXPECT_TRUE(fs::is_directory(at.kept));
  fs::remove(at.kept);

  for (std::size_t cut = 0; cut < record.size(); ++cut) {
    agent_kept_write(at.kept, record.substr(0, cut));
    ASSERT_EQ(at.next_start(), agent_kept_login("person")) << "cut at " << cut;
  }
  agent_kept_write(at.kept, record);
  ASSERT_EQ(at.next_start(), agent_kept_login("kept"));
  ::chmod(at.store.c_str(), 0755);
  EXPECT_EQ(at.next_start(), agent_kept_login("person"));
}

}  // namespace
