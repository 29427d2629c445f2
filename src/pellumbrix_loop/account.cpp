#include "pellumbrix_loop/account.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <utility>

#include "acp_client/grok.h"
#include "platform/append.h"
#include "platform/files.h"
#include "platform/hex.h"
#include "platform/json_reader.h"
#include "platform/process.h"
#include "platform/record.h"
#include "platform/sha256.h"
#include "user_home/user_home.h"

namespace pellumbrix_loop::account {
namespace parse {

namespace record = platform::record;
using capacity::Json;

// The largest login file read: Claude Code's state file grows with its history.
constexpr std::size_t kLoginFileLimit = 64 * 1024 * 1024;

struct Tokens {
  std::optional<std::string> account_id;
};
struct Auth {
  std::optional<Tokens> tokens;
};
struct Account {
  std::optional<std::string> account_uuid;
  std::optional<std::string> email_address;
  std::optional<std::string> organization_uuid;
};
struct State {
  std::optional<Account> oauth_account;
};
struct Login {
  std::optional<std::string> user_id;
  std::optional<std::string> email;
};

record::Result<Tokens> read_tokens(const Json& v) {
  Tokens tokens;
  auto r = record::read(v, {"Tokens"}, {record::optional("account_id", tokens.account_id)});
  if (!r) return std::unexpected(std::move(r.error()));
  return tokens;
}

record::Result<Auth> read_auth(const Json& v) {
  Auth auth;
  auto r = record::read(v, {"Auth"}, {record::optional("tokens", auth.tokens, read_tokens)});
  if (!r) return std::unexpected(std::move(r.error()));
  return auth;
}

record::Result<Account> read_account(const Json& v) {
  Account account;
  auto r = record::read(
      v, {"Account"},
      {record::optional("accountUuid", account.account_uuid), record::optional("emailAddress", account.email_address),
       record::optional("organizationUuid", account.organization_uuid)});
  if (!r) return std::unexpected(std::move(r.error()));
  return account;
}

record::Result<State> read_state(const Json& v) {
  State state;
  auto r = record::read(v, {"State"}, {record::optional("oauthAccount", state.oauth_account, read_account)});
  if (!r) return std::unexpected(std::move(r.error()));
  return state;
}

record::Result<Login> read_login(const Json& v) {
  Login login;
  auto r = record::read(v, {"Login"},
                        {record::optional("user_id", login.user_id), record::optional("email", login.email)});
  if (!r) return std::unexpected(std::move(r.error()));
  return login;
}

// A value taken into an identity must be 1 to 256 bytes long.
std::optional<std::string> usable(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->size() > 256) return std::nullopt;
  return value;
}

std::optional<std::string> codex_identity(const Json& value) {
  auto auth = read_auth(value);
  if (!auth || !auth->tokens) return std::nullopt;
  return usable(auth->tokens->account_id);
}

std::optional<std::string> claude_identity(const Json& value) {
  auto state = read_state(value);
  if (!state || !state->oauth_account) return std::nullopt;
  const Account& account = *state->oauth_account;
  auto id = usable(account.account_uuid);
  if (!id) id = usable(account.email_address);
  if (!id) return std::nullopt;
  return *id + "\n" + usable(account.organization_uuid).value_or("");
}

std::optional<std::string> grok_identity(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  std::map<std::string, std::optional<Login>> logins;  // member names in byte order
  for (const auto& [name, member] : value.items()) {
    auto login = read_login(member);
    std::optional<Login> usable_login;
    if (login) usable_login = std::move(*login);
    if (!logins.emplace(name, std::move(usable_login)).second) return std::nullopt;  // a member given twice
  }
  std::string identity;
  for (const auto& [name, login] : logins) {
    if (!login) continue;
    auto id = usable(login->user_id);
    if (!id) id = usable(login->email);
    if (!id) continue;
    if (!identity.empty()) identity.push_back('\n');
    identity += name + "=" + *id;
  }
  if (identity.empty()) return std::nullopt;
  return identity;
}

}  // namespace parse

namespace cache {

struct FileStamp {
  std::uint64_t size = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> modified;  // seconds, nanoseconds
  bool operator==(const FileStamp&) const = default;
};

struct Identified {
  FileStamp stamp;
  std::optional<std::string> identity;
};

std::mutex identities_lock;
std::map<std::filesystem::path, Identified>& identities() {
  static std::map<std::filesystem::path, Identified> entries;
  return entries;
}

std::mutex salts_lock;
std::map<std::filesystem::path, std::array<std::uint8_t, 32>>& salts() {
  static std::map<std::filesystem::path, std::array<std::uint8_t, 32>> entries;
  return entries;
}

// Made one at a time within the process, since every thread names its temporary
// file after the process.
std::mutex salt_making_lock;

}  // namespace cache

namespace {

using capacity::Provider;

std::optional<std::filesystem::path> login_file(Provider provider, const Environment& environment) {
  const auto home = [&]() -> std::optional<std::filesystem::path> {
    if (auto value = user_home::home_in(environment)) return std::filesystem::path(*value);
    return std::nullopt;
  };
  switch (provider.value()) {
    case Provider::codex:
      if (auto folder = user_home::explicit_value(environment("CODEX_HOME"))) {
        return std::filesystem::path(*folder) / "auth.json";
      }
      if (auto folder = home()) return *folder / ".codex" / "auth.json";
      return std::nullopt;
    case Provider::claude:
      if (auto folder = user_home::explicit_value(environment("CLAUDE_CONFIG_DIR"))) {
        return std::filesystem::path(*folder) / ".claude.json";
      }
      if (auto folder = home()) return *folder / ".claude.json";
      return std::nullopt;
    case Provider::grok: return acp_client::grok::auth_path(environment);
    default: return std::nullopt;
  }
}

std::optional<std::array<std::uint8_t, 32>> salt_of(std::string_view bytes) {
  if (bytes.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> salt{};
  for (std::size_t i = 0; i < 32; ++i) salt[i] = static_cast<std::uint8_t>(bytes[i]);
  return salt;
}

std::optional<std::array<std::uint8_t, 32>> read_salt(const std::filesystem::path& path) {
  auto bytes = platform::files::read_file(path, 64);
  if (!bytes) return std::nullopt;
  return salt_of(*bytes);
}

// Writes a new salt to a temporary file of its own (created exclusively, mode
// 0600, synced) and publishes it with a link that fails when a salt exists; then
// the salt in the file is the one that counts.
std::optional<std::array<std::uint8_t, 32>> make_salt(const std::filesystem::path& folder) {
  const std::lock_guard making(cache::salt_making_lock);
  const std::filesystem::path path = folder / "account.salt";
  if (auto existing = read_salt(path)) return existing;
  std::array<std::uint8_t, 32> fresh{};
  if (::getentropy(fresh.data(), fresh.size()) != 0) return std::nullopt;
  const std::filesystem::path temporary = folder / fmt::format("account.salt.{}",
                                                               static_cast<long long>(platform::process::own_id()));
  std::error_code ignored;
  std::filesystem::remove(temporary, ignored);  // a stray file of a process that had this id
  platform::files::Result written;
  {
    auto file = platform::append::create_new(temporary, 0600);
    if (!file) return std::nullopt;
    const std::string_view bytes(reinterpret_cast<const char*>(fresh.data()), fresh.size());
    written = platform::files::write_all(file->get(), bytes);
    if (written) written = platform::files::full_sync(file->get());
  }
  if (!written) {
    std::filesystem::remove(temporary, ignored);
    return std::nullopt;
  }
  const bool linked = ::link(temporary.c_str(), path.c_str()) == 0;
  std::filesystem::remove(temporary, ignored);
  if (linked) {
    (void)platform::files::sync_dir(folder);
    return fresh;
  }
  return read_salt(path);
}

std::optional<std::array<std::uint8_t, 32>> folder_salt(const std::filesystem::path& folder) {
  {
    const std::lock_guard lock(cache::salts_lock);
    if (auto it = cache::salts().find(folder); it != cache::salts().end()) return it->second;
  }
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) return std::nullopt;
  auto salt = read_salt(folder / "account.salt");
  if (!salt) salt = make_salt(folder);
  if (!salt) return std::nullopt;
  const std::lock_guard lock(cache::salts_lock);
  cache::salts().insert_or_assign(folder, *salt);
  return salt;
}

}  // namespace

std::optional<std::string> identity_from(capacity::Provider provider, std::string_view bytes) {
  platform::json::TextOptions options;
  options.keep_duplicates = true;
  auto value = platform::json::read_text(bytes, options);
  if (!value) return std::nullopt;
  switch (provider.value()) {
    case Provider::codex: return parse::codex_identity(*value);
    case Provider::claude: return parse::claude_identity(*value);
    case Provider::grok: return parse::grok_identity(*value);
    default: return std::nullopt;
  }
}

std::optional<std::string> identify(capacity::Provider provider) {
  return identify_in(provider, [](std::string_view name) { return user_home::env_lookup(name); });
}

std::optional<std::string> identify_in(capacity::Provider provider, const Environment& environment) {
  auto path = login_file(provider, environment);
  if (!path) return std::nullopt;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  cache::FileStamp stamp;
  stamp.size = static_cast<std::uint64_t>(st.st_size);
#if defined(__APPLE__)
  stamp.modified = std::pair<std::int64_t, std::int64_t>(st.st_mtimespec.tv_sec, st.st_mtimespec.tv_nsec);
#else
  stamp.modified = std::pair<std::int64_t, std::int64_t>(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
#endif
  {
    const std::lock_guard lock(cache::identities_lock);
    auto it = cache::identities().find(*path);
    if (it != cache::identities().end() && it->second.stamp == stamp) return it->second.identity;
  }
  std::optional<std::string> identity;
  if (auto bytes = platform::files::read_file(*path, parse::kLoginFileLimit, platform::files::Links::follow)) {
    identity = identity_from(provider, *bytes);
  }
  const std::lock_guard lock(cache::identities_lock);
  cache::identities().insert_or_assign(*path, cache::Identified{stamp, identity});
  return identity;
}

std::optional<std::string> fingerprint(const std::filesystem::path& folder, capacity::Provider provider,
                                       std::string_view identity) {
  auto salt = folder_salt(folder);
  if (!salt) return std::nullopt;
  platform::Sha256 hash;
  hash.update(std::string_view("velquarine.quorb.account.v1"));
  hash.update(std::string_view("\0", 1));
  hash.update(std::span<const std::uint8_t>(*salt));
  hash.update(provider.name());
  hash.update(std::string_view("\0", 1));
  hash.update(identity);
  const platform::Digest32 digest = hash.finish();
  return platform::hex::encode_lower(std::span<const std::uint8_t>(digest.data(), 16));
}

std::optional<std::string> current(const std::filesystem::path& folder, capacity::Provider provider,
                                   const capacity::LoginLookup& lookup) {
  auto identity = lookup(provider);
  if (!identity) return std::nullopt;
  return fingerprint(folder, provider, *identity);
}

}  // namespace pellumbrix_loop::account
