#pragma once
// The owner's trust store of capability approvals ("capability-trust.json", written
// by the separate approval command; read here, never written). A capability runs
// only when a record approves this exact manifest (by the digest of its bytes),
// the exact program its binding resolves to (path and digest) and the files its
// command words name. The store must lie outside the workspace it approves (and
// outside the manifest's repository), so a checkout cannot approve itself.
// Values hold no locks; a `reload` value reads the store afresh at each decision.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "capability/registry.h"

namespace capability::trust {

struct Pinned {
  std::filesystem::path path;
  std::string word;
  std::string digest;
};

struct Record {
  std::string slug;
  std::string manifest;
  std::vector<std::filesystem::path> writable;
  std::filesystem::path adapter;
  std::string adapter_digest;
  std::vector<Pinned> pinned;
};

// 64 lower-case hex digits of the SHA-256, no prefix.
std::string digest_bytes(std::string_view bytes);
// "{path}: {error}" when the file cannot be read.
std::expected<std::string, std::string> digest_file(const std::filesystem::path& path);
// QUORB_CAPABILITY_TRUST, else ~/.velquarine/capability-trust.json, else
// "capability-trust.json".
std::filesystem::path store_path();
std::expected<std::filesystem::path, std::string> resolve_word(std::string_view word,
                                                               const std::filesystem::path& workspace);

struct Approved {
  std::optional<Record> record;  // none only from an approve-all value
};
struct Refused {
  std::string message;
};
using Decision = std::variant<Approved, Refused>;

class Trust {
 public:
  static std::expected<Trust, std::string> load(const std::filesystem::path& path);
  static Trust everything();

  Decision decide_verified(const registry::Entry& entry, const std::filesystem::path& workspace) const;
  std::expected<void, std::string> verify_adapter(const registry::Entry& entry, const Record& record,
                                                  const std::filesystem::path& workspace) const;

  std::filesystem::path path;
  std::vector<Record> records;
  std::optional<std::string> failure;
  bool reload = false;
  bool approve_all = false;
};

}  // namespace capability::trust
