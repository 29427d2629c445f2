/*
 * Decides whether a capability may run, by comparing what is on disk now with what an approval
 * record says. `decide_verified` takes the records, finds the one for the manifest's digest,
 * checks where the store lies, and then has `verify_adapter` check the program and the files named
 * by the command words. A check that fails ends the decision with a `Refused` and its message.
 * Paths from disk are resolved with `trust_canonical` before they are compared, so symbolic links
 * don't hide where a file really is.
 */
#include "capability/trust.h"

#include <sys/stat.h>

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/digest.h"
#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/record.h"
#include "platform/text.h"
#include "user_home/user_home.h"

namespace capability::trust {

namespace {

namespace fs = std::filesystem;
namespace record = platform::record;
using Json = nlohmann::ordered_json;

record::Result<fs::path> read_trust_path(const Json& value) {
  auto text = record::string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  return fs::path(*text);
}

record::Result<std::vector<fs::path>> read_trust_paths(const Json& value) {
  return record::list<fs::path>(value, read_trust_path);
}

// `word` may be absent from the stored record. The record still loads then, but `verify_adapter`
// refuses a pinned file whose word is empty.
record::Result<Pinned> read_pinned(const Json& value) {
  Pinned out;
  auto read = record::read(value, {.name = "Pinned", .positional = false},
                           {record::required("path", out.path, read_trust_path), record::defaulted("word", out.word),
                            record::required("digest", out.digest)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// `writable` and `pinned` may be left out and stay empty. The digests and the adapter path are
// required, because the checks have nothing to compare without them.
record::Result<Record> read_trust_record(const Json& value) {
  Record out;
  auto read = record::read(
      value, {.name = "Record", .positional = false},
      {record::required("slug", out.slug), record::required("manifest", out.manifest),
       record::defaulted("writable", out.writable, read_trust_paths),
       record::required("adapter", out.adapter, read_trust_path),
       record::required("adapter_digest", out.adapter_digest),
       record::defaulted("pinned", out.pinned, [](const Json& v) { return record::list<Pinned>(v, read_pinned); })});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// `inner` lies in `outer`, component by component (both resolved).
bool trust_inside(const fs::path& inner, const fs::path& outer) {
  // Whole components are compared, not characters: /w/a/b lies in /w/a, but /w/ab does not. Equal
  // paths count as inside.
  auto a = inner.begin();
  for (auto b = outer.begin(); b != outer.end(); ++b, ++a) {
    if (b->empty()) continue;  // a trailing separator
    if (a == inner.end() || *a != *b) return false;
  }
  return true;
}

// Compares by spelling alone, without touching the disk: "/a/./b/" equals "/a/b". Parts named ".."
// are kept and links aren't followed, so callers resolve the path found on disk first.
bool trust_same_path(const fs::path& a, const fs::path& b) {
  auto clean = [](const fs::path& p) {
    fs::path out;
    for (const auto& part : p) {
      if (part.empty() || part == ".") continue;
      out /= part;
    }
    return out;
  };
  return clean(a) == clean(b);
}

// `fs::canonical` follows every symbolic link and needs the path to exist, so a missing file comes
// back as an error, never as a guessed path.
std::expected<fs::path, std::string> trust_canonical(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error) return std::unexpected(platform::files::io_error_text(error));
  return resolved;
}

// The words after the first of each command of the manifest.
std::vector<std::string> argv_tails(const manifest::Manifest& manifest) {
  // For an `invoke` of {"node", "run.js", "--fast"} this yields "run.js" and "--fast". The first
  // word is left out because `verify_adapter` checks the program through `detect.binary`. A
  // command of one word or none adds nothing, and words repeated between commands stay repeated.
  std::vector<std::string> words;
  auto add = [&](const std::vector<std::string>& argv) {
    if (argv.size() > 1) words.insert(words.end(), argv.begin() + 1, argv.end());
  };
  add(manifest.detect.version);
  if (manifest.detect.probe) add(*manifest.detect.probe);
  if (manifest.workspace_probe) add(manifest.workspace_probe->argv);
  add(manifest.invoke);
  add(manifest.invoke_writing);
  return words;
}

}  // namespace

std::string digest_bytes(std::string_view bytes) { return platform::digest::Sha256::of(bytes).hex(); }

// Reads the file without a size limit, since adapters can be large programs, and holds all of it
// in memory while hashing.
std::expected<std::string, std::string> digest_file(const fs::path& path) {
  auto bytes = platform::files::read_file(path, SIZE_MAX, platform::files::Links::follow, platform::files::Wipe::never);
  if (!bytes)
    return std::unexpected(fmt::format("{}: {}", path.string(), platform::files::io_error_text(bytes.error())));
  return digest_bytes(*bytes);
}

fs::path store_path() {
  if (auto explicit_path = user_home::explicit_value(user_home::env_lookup("QUORB_CAPABILITY_TRUST")))
    return *explicit_path;
  // Without a home folder the result is a bare relative name, which depends on the process's
  // current folder.
  if (auto home = user_home::home_dir(); home && !home->empty()) return *home / ".velquarine" / "capability-trust.json";
  return "capability-trust.json";
}

std::expected<fs::path, std::string> resolve_word(std::string_view word, const fs::path& workspace) {
  // A relative word is taken from the workspace, not from the process's current folder, so the
  // same word can name a different file in each workspace.
  const fs::path joined = fs::path(word).is_absolute() ? fs::path(word) : workspace / word;
  auto resolved = trust_canonical(joined);
  if (!resolved) {
    return std::unexpected(fmt::format("{} points to {}, which can't be read: {}", platform::text::debug_quoted(word),
                                       joined.string(), resolved.error()));
  }
  return resolved;
}

// The value returned has `reload` set, so its `records` are a snapshot that `decide_verified`
// doesn't use: it reads the file at `path` again. An error from here leaves the caller without a
// `Trust`.
std::expected<Trust, std::string> Trust::load(const fs::path& path) {
  Trust out;
  out.path = path;
  out.reload = true;
  auto bytes = platform::files::read_file(path, std::size_t{64} << 20, platform::files::Links::follow,
                                          platform::files::Wipe::never);
  if (!bytes) {
    // No store yet means no approvals, not a failure. The empty list makes `decide_verified`
    // answer that the manifest isn't approved, which tells the user how to approve it. Other read
    // errors are reported.
    if (bytes.error() == std::errc::no_such_file_or_directory) return out;
    return std::unexpected(fmt::format("{}: {}", path.string(), platform::files::io_error_text(bytes.error())));
  }
  auto value = platform::json::read_text(*bytes, {.keep_duplicates = true});
  if (!value) return std::unexpected(fmt::format("{}: {}", path.string(), value.error().message));
  std::uint32_t version = 0;
  std::vector<Record> records;
  auto read = record::read(*value, {.name = "Store", .positional = false},
                           {record::required("v", version), record::defaulted("records", records, [](const Json& v) {
                              return record::list<Record>(v, read_trust_record);
                            })});
  if (!read) return std::unexpected(fmt::format("{}: {}", path.string(), read.error()));
  if (version != 1) {
    return std::unexpected(
        fmt::format("{}: the trust store has format version {}, but this program reads only version {}", path.string(),
                    version, 1));
  }
  // Records reach the result only after the version has been accepted.
  out.records = std::move(records);
  return out;
}

// `decide_verified` answers with an `Approved` that holds no record and reads neither the store
// nor the adapter, so users of the decision must handle an empty `record`.
Trust Trust::everything() {
  Trust out;
  out.path = store_path();
  out.approve_all = true;
  return out;
}

// The order matters: the record is found first because `verify_adapter` needs it, and the store's
// place is checked before the record is relied on, since a store inside the workspace could be
// written by what it is meant to judge.
Decision Trust::decide_verified(const registry::Entry& entry, const fs::path& workspace) const {
  if (approve_all) return Approved{};
  auto unreadable = [](const std::string& why) {
    return Refused{fmt::format("Quorb can't read the trust store ({}), so it runs no capability probes", why)};
  };
  // A value carrying a `failure` refuses everything, whatever its `records` hold.
  if (failure) return unreadable(*failure);
  std::vector<Record> current;
  // Reading again here makes an approval that was added or removed count at the next decision,
  // without a new `Trust`. A store that has become unreadable refuses rather than falling back to
  // the older records.
  if (reload) {
    auto loaded = load(path);
    if (!loaded) return unreadable(loaded.error());
    current = std::move(loaded->records);
  } else {
    current = records;
  }
  // Only the digest of the manifest's bytes selects the record. The slug isn't compared, and
  // changing a single byte of the manifest leaves no match. If several records carry the digest,
  // the first one is used.
  auto found = std::find_if(current.begin(), current.end(),
                            [&](const Record& r) { return r.manifest == entry.digest; });
  if (found == current.end()) {
    return Refused{
        fmt::format("this version of the capability manifest isn't approved; run `capability-trust approve {}` "
                    "to approve it in {}",
                    entry.manifest.slug, path.string())};
  }
  auto space = trust_canonical(workspace);
  if (!space) {
    return Refused{fmt::format("the workspace {} can't be found ({}), so no capability probe runs in it",
                               workspace.string(), space.error())};
  }
  auto store = trust_canonical(path);
  if (!store) {
    return Refused{
        fmt::format("the trust store path {} can't be found ({}), so Quorb can't check its approvals and runs "
                    "no capability probes",
                    path.string(), store.error())};
  }
  // Both sides are resolved by now. With the workspace /w, a store reached through a link but
  // really at /w/.cfg/trust.json is refused.
  if (trust_inside(*store, *space)) {
    return Refused{
        fmt::format("the trust store at {} is inside the workspace it approves, so the workspace could approve "
                    "itself; set {} to a path outside the workspace",
                    store->string(), "QUORB_CAPABILITY_TRUST")};
  }
  if (entry.from_repository) {
    const std::string cannot = fmt::format(
        "the manifest path {} can't be found, so Quorb can't check that the trust store is outside the manifest's "
        "repository, and it runs no capability probes",
        entry.path.string());
    if (!trust_canonical(entry.path)) return Refused{cannot};
    // The repository is taken to be two levels above the manifest: /r/caps/a.json gives /r. The
    // path is used as given, so a manifest that is itself a link is judged by where the link lies.
    // A short relative path such as "caps/a.json" leaves nothing above it and is refused.
    const fs::path above = entry.path.parent_path().parent_path();
    if (above.empty()) return Refused{cannot};
    auto repository = trust_canonical(above);
    if (!repository) return Refused{cannot};
    if (trust_inside(*store, *repository)) {
      return Refused{fmt::format("the trust store at {} is inside the repository that the manifest comes from, so the "
                                 "repository could approve its own manifest; set {} to a path outside the repository",
                                 store->string(), "QUORB_CAPABILITY_TRUST")};
    }
  }
  // The resolved workspace is passed on, so relative command words are joined to its real
  // location.
  if (auto verified = verify_adapter(entry, *found, *space); !verified) return Refused{verified.error()};
  return Approved{*found};
}

// Runs three checks in turn: the program, the pinned files, and then command words that name a
// file no pin covers. The first mismatch is returned. `record` must be the one that matched this
// entry's manifest, which isn't checked again here.
std::expected<void, std::string> Trust::verify_adapter(const registry::Entry& entry, const Record& record,
                                                       const fs::path& workspace) const {
  const auto& manifest = entry.manifest;
  const std::string& binary = manifest.detect.binary;
  // Searching afresh finds what the name means now. If another program of that name appears in an
  // earlier folder, the path comparison below refuses it, even though the approved file is
  // unchanged.
  auto found = registry::resolve(binary, registry::search_dirs());
  if (!found) {
    return std::unexpected(fmt::format("the approved adapter {} is missing: no program named {} is on the PATH",
                                       record.adapter.string(), binary));
  }
  auto program = trust_canonical(*found);
  if (!program) return std::unexpected(fmt::format("{}: {}", found->string(), program.error()));
  // The found program is fully resolved but the recorded path is only tidied, so `record.adapter`
  // has to be stored in resolved form to match.
  if (!trust_same_path(*program, record.adapter)) {
    return std::unexpected(
        fmt::format("{} is now the program at {}, not the approved {}; run `capability-trust approve {}` "
                    "to approve the new one",
                    binary, program->string(), record.adapter.string(), manifest.slug));
  }
  // The same path can hold new contents after an update, so the bytes are compared as well.
  auto digest = digest_file(*program);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != record.adapter_digest) {
    return std::unexpected(fmt::format("the approved adapter at {} changed on disk since it was approved; run "
                                       "`capability-trust approve {}` to approve the new version",
                                       program->string(), manifest.slug));
  }
  for (const Pinned& pinned : record.pinned) {
    // An empty word would resolve to the workspace folder itself, and the message about a changed
    // path would mislead.
    if (pinned.word.empty()) {
      return std::unexpected(
          "an approval record is missing the file path from the adapter's command; approve the manifest again");
    }
    auto resolved = resolve_word(pinned.word, workspace);
    if (!resolved) return std::unexpected(resolved.error());
    // The word must still lead to the approved file. For a relative word this ties the approval to
    // the workspace where it was made: "run.py" approved as /w1/run.py is refused in /w2.
    if (!trust_same_path(*resolved, pinned.path)) {
      return std::unexpected(fmt::format("the adapter's command argument {} now points to {}, not the approved {}; run "
                                         "`capability-trust approve {}` to approve the new file",
                                         platform::text::debug_quoted(pinned.word), resolved->string(),
                                         pinned.path.string(), manifest.slug));
    }
    auto pinned_digest = digest_file(pinned.path);
    if (!pinned_digest) {
      return std::unexpected(fmt::format("Quorb can't read the approved adapter file {} to check it: {}",
                                         pinned.path.string(), pinned_digest.error()));
    }
    if (*pinned_digest != pinned.digest) {
      return std::unexpected(
          fmt::format("{} changed since the manifest was approved; run `capability-trust approve {}` to "
                      "approve the new version",
                      pinned.path.string(), manifest.slug));
    }
  }
  // Catches a word that wasn't a file at approval but is one now. If "build" named nothing then
  // and this workspace has a regular file called build, the command could pick that file up, so it
  // is refused. Words that are empty, start with "-", can't be resolved or name a folder are
  // passed over.
  for (const std::string& word : argv_tails(manifest)) {
    if (word.empty() || word.front() == '-') continue;
    const fs::path joined = fs::path(word).is_absolute() ? fs::path(word) : workspace / word;
    auto resolved = trust_canonical(joined);
    if (!resolved) continue;
    struct ::stat info {};
    if (::stat(resolved->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // The path is enough here, because the loop above has already compared the contents of each
    // pinned file.
    const bool covered = std::any_of(record.pinned.begin(), record.pinned.end(),
                                     [&](const Pinned& pinned) { return trust_same_path(pinned.path, *resolved); });
    if (!covered) {
      return std::unexpected(fmt::format("the adapter's command argument {} points to {} in this workspace, a file the "
                                         "approval doesn't cover; write it as an absolute path in the manifest and run "
                                         "`capability-trust approve {}` again",
                                         platform::text::debug_quoted(word), resolved->string(), manifest.slug));
    }
  }
  return {};
}

}  // namespace capability::trust
