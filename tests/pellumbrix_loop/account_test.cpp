// Login identities read from the outside programs' login files, and salted
// fingerprints.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <span>
#include <string>

#include "pellumbrix_loop/account.h"
#include "platform/hex.h"
#include "platform/sha256.h"
#include "support/temp_dir.h"

namespace pellumbrix_loop_test {
namespace account_tests {

using pellumbrix_loop::account::Environment;
using pellumbrix_loop::capacity::Provider;

// Stands in for the process environment. A name missing from the map gives nullopt, while a name
// mapped to "" gives an empty string, so a test can tell an unset variable from an empty one. The
// map is moved into the closure, which therefore owns its values after this call returns.
Environment environment_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// Each row pairs a login file's text with the identity expected from it. Codex takes
// tokens.account_id. Claude joins accountUuid, or emailAddress when that is absent, to
// organizationUuid with a line feed, which stays even when the organization is missing ("u\n").
// Grok lists key=value entries sorted by key, prefers user_id to email and skips entries that are
// not objects. A repeated key, a wrong type or an empty id gives no identity.
TEST(AccountTest, IdentitiesFromLoginFiles) {
  using pellumbrix_loop::account::identity_from;
  // The two lengths sit on either side of the limit: 256 characters are accepted whole, and 257
  // are refused rather than cut short.
  const std::string long_id(257, 'x');
  const std::string longest(256, 'y');
  struct Case {
    Provider provider;
    std::string file;
    std::optional<std::string> identity;
  } cases[] = {
      {Provider::codex, R"({"tokens":{"account_id":"acct-1"},"other":[1]})", "acct-1"},
      {Provider::codex, R"({})", std::nullopt},
      {Provider::codex, R"({"tokens":null})", std::nullopt},
      {Provider::codex, R"({"tokens":{"account_id":null}})", std::nullopt},
      {Provider::codex, R"({"tokens":{"account_id":""}})", std::nullopt},
      {Provider::codex, R"({"tokens":{"account_id":")" + long_id + "\"}}", std::nullopt},
      {Provider::codex, R"({"tokens":{"account_id":")" + longest + "\"}}", longest},
      {Provider::codex, R"({"tokens":{"account_id":"a","account_id":"b"}})", std::nullopt},
      {Provider::codex, R"({"tokens":{"account_id":5}})", std::nullopt},
      {Provider::claude, R"({"oauthAccount":{"accountUuid":"u","emailAddress":"e","organizationUuid":"o"}})", "u\no"},
      {Provider::claude, R"({"oauthAccount":{"emailAddress":"e@x","organizationUuid":"o"}})", "e@x\no"},
      {Provider::claude, R"({"oauthAccount":{"accountUuid":"u"}})", "u\n"},
      {Provider::claude, R"({"oauthAccount":{"organizationUuid":"o"}})", std::nullopt},
      {Provider::claude, R"({"oauthAccount":null})", std::nullopt},
      {Provider::grok, R"({"b":{"user_id":"2"},"a":{"user_id":"1","email":"x"},"s":"string"})", "a=1\nb=2"},
      {Provider::grok, R"({"a":{"email":"e"},"n":{"user_id":5},"z":null})", "a=e"},
      {Provider::grok, R"({"a":{}})", std::nullopt},
      {Provider::grok, R"([{"user_id":"1"}])", std::nullopt},
      {Provider::vertex, R"({"tokens":{"account_id":"x"}})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(identity_from(c.provider, c.file), c.identity) << c.file;
}

// Each file holds a different identity, so the value returned shows which path was read.
TEST(AccountTest, LoginFilePathsFollowTheVariablesAndHome) {
  test_support::TempDir dir;
  dir.write("home/.codex/auth.json", R"({"tokens":{"account_id":"home-codex"}})");
  dir.write("custom/auth.json", R"({"tokens":{"account_id":"custom-codex"}})");
  dir.write("home/.claude.json", R"({"oauthAccount":{"accountUuid":"c"}})");
  dir.write("grokhome/auth.json", R"({"k":{"user_id":"g"}})");
  const std::string home = (dir / "home").string();
  using pellumbrix_loop::account::identify_in;
  // An empty CODEX_HOME counts as unset, so the search falls back to .codex under HOME.
  EXPECT_EQ(identify_in(Provider::codex, environment_of({{"HOME", home}, {"CODEX_HOME", ""}})), "home-codex");
  EXPECT_EQ(identify_in(Provider::codex, environment_of({{"HOME", home}, {"CODEX_HOME", (dir / "custom").string()}})),
            "custom-codex");
  // An empty HOME is passed over in the same way, and USERPROFILE takes its place. With both empty
  // there is no folder to look in and so no identity.
  EXPECT_EQ(identify_in(Provider::codex, environment_of({{"HOME", ""}, {"USERPROFILE", home}})), "home-codex");
  EXPECT_EQ(identify_in(Provider::codex, environment_of({{"HOME", ""}, {"USERPROFILE", ""}})), std::nullopt);
  EXPECT_EQ(identify_in(Provider::claude, environment_of({{"HOME", home}})), "c\n");
  // The variable points at the temporary root, which has no .claude.json of its own. The result is
  // nullopt although HOME holds one, so a set variable replaces the home folder instead of being
  // tried before it.
  EXPECT_EQ(identify_in(Provider::claude, environment_of({{"HOME", home}, {"CLAUDE_CONFIG_DIR", dir.path().string()}})),
            std::nullopt);
  EXPECT_EQ(identify_in(Provider::grok, environment_of({{"GROK_HOME", (dir / "grokhome").string()}})), "k=g");
  for (const auto p : {Provider::vertex, Provider::devin, Provider::opencode}) {
    EXPECT_EQ(identify_in(p, environment_of({{"HOME", home}})), std::nullopt);
  }
}

TEST(AccountTest, IdentityIsReadAgainOnlyWhenTheFileChanges) {
  test_support::TempDir dir;
  const auto file = dir.write(".codex/auth.json", R"({"tokens":{"account_id":"one"}})");
  const auto env = environment_of({{"HOME", dir.path().string()}});
  using pellumbrix_loop::account::identify_in;
  EXPECT_EQ(identify_in(Provider::codex, env), "one");
  // The times must be read before the rewrite, because they are put back afterwards to make the
  // new file look unchanged.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  dir.write(".codex/auth.json", R"({"tokens":{"account_id":"two"}})");  // same size
  const timespec times[2] = {st.st_atim, st.st_mtim};
  // Restoring the modification time leaves size and time equal to those of the first read. The
  // file's change time still moves, so this step also shows that the cache does not compare it.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(identify_in(Provider::codex, env), "one") << "same size and time: the cached identity";
  // "three!" is three bytes longer than "one", so the size alone gives the change away, even if
  // both writes fall within the same clock tick.
  dir.write(".codex/auth.json", R"({"tokens":{"account_id":"three!"}})");
  EXPECT_EQ(identify_in(Provider::codex, env), "three!");
}

// A fingerprint depends on the folder's salt, the provider and the identity. The first call
// creates the salt file and later calls reuse it, so the same inputs give the same text again.
TEST(AccountTest, FingerprintsUseOneSaltPerFolder) {
  test_support::TempDir dir;
  using pellumbrix_loop::account::fingerprint;
  auto first = fingerprint(dir.path(), Provider::claude, "u\no");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 32u);
  const auto salt_path = dir / "account.salt";
  const std::string salt = test_support::read_text(salt_path);
  ASSERT_EQ(salt.size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(salt_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The salt must be the folder's only entry at this point, so this count has to come before the
  // file "plain" is written further down.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1)
      << "no temporary file is left";

  // What any other process computes from the same salt file.
  platform::Sha256 hash;
  // The length is given explicitly because the text's closing zero byte is part of the hashed
  // input: 27 characters and the zero make 28. Building the view from the bare literal would stop
  // at the zero and give another digest.
  hash.update(std::string_view("velquarine.quorb.account.v1\0", 28));
  hash.update(salt);
  // Provider and identity are separated by a zero byte: 6 + 1 + 3 = 10 bytes.
  hash.update(std::string_view("claude\0u\no", 10));
  const auto digest = hash.finish();
  // Only the first 16 of the 32 digest bytes are kept, which gives the 32 hex digits checked
  // above.
  EXPECT_EQ(*first, platform::hex::encode_lower(std::span<const std::uint8_t>(digest.data(), 16)));
  EXPECT_EQ(fingerprint(dir.path(), Provider::claude, "u\no"), first);
  EXPECT_NE(fingerprint(dir.path(), Provider::codex, "u\no"), first);

  test_support::TempDir other;
  EXPECT_NE(fingerprint(other.path(), Provider::claude, "u\no"), first);
  // A missing folder makes the call fail, and the call does not create it.
  EXPECT_FALSE(fingerprint(dir / "missing", Provider::claude, "x"));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  const auto plain = dir.write("plain", "x");
  EXPECT_FALSE(fingerprint(plain, Provider::claude, "x"));
}

TEST(AccountTest, ASaltIsNeverWrittenThroughALinkLeftAtItsTemporaryName) {
  test_support::TempDir dir;
  const auto victim = dir.write("victim", "keep me");
  const auto books = dir / "books";
  std::filesystem::create_directories(books);
  // The temporary name ends in the process id. The test calls fingerprint in its own process, so
  // getpid() gives the very name that call would use.
  std::filesystem::create_symlink(victim, books / ("account.salt." + std::to_string(::getpid())));
  // The leftover link must not make the call fail either: a salt is still created, as a regular
  // file, and the link's target keeps its text.
  ASSERT_TRUE(pellumbrix_loop::account::fingerprint(books, Provider::codex, "x"));
  EXPECT_EQ(test_support::read_text(victim), "keep me");
  EXPECT_EQ(test_support::read_text(books / "account.salt").size(), 32u);
  EXPECT_FALSE(std::filesystem::is_symlink(books / "account.salt"));
}

// A salt one byte too short or too long makes the call fail and stays as it was. Writing a new one
// would change the fingerprints made with that folder, and accounts already recorded would no
// longer match.
TEST(AccountTest, ASaltOfTheWrongLengthIsNeverReplaced) {
  for (std::size_t length : {31u, 33u}) {
    test_support::TempDir dir;
    const std::string wrong(length, 's');
    dir.write("account.salt", wrong);
    EXPECT_FALSE(pellumbrix_loop::account::fingerprint(dir.path(), Provider::codex, "x")) << length;
    EXPECT_EQ(test_support::read_text(dir / "account.salt"), wrong);
  }
}

TEST(AccountTest, CurrentAsksTheLookup) {
  test_support::TempDir dir;
  using pellumbrix_loop::account::current;
  EXPECT_EQ(current(dir.path(), Provider::grok, [](Provider) { return std::optional<std::string>(); }), std::nullopt);
  // Both calls work in the same folder, so they share one salt whichever of them runs first and
  // creates it.
  EXPECT_EQ(current(dir.path(), Provider::grok, [](Provider) { return std::optional<std::string>("id"); }),
            pellumbrix_loop::account::fingerprint(dir.path(), Provider::grok, "id"));
}

}  // namespace account_tests
}  // namespace pellumbrix_loop_test
