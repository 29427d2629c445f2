#pragma once
// NIP-34 git collaboration: repository announcements (kind 30617) and state
// announcements (30618), patches (1617), pull requests and their updates (1618,
// 1619), issues (1621) and status events (1630 to 1633). Patches, pull requests
// and issues name their repository by a "30617:pubkey:identifier" address.
//
// Refusals are DomainError::InvalidEvent with a fixed sentence; hex errors never
// surface. Pure functions; any thread may call them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::git {

struct Repository {
  std::string identifier;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::vector<std::string> web, clone, relays;
  std::vector<std::string> maintainers;
  std::vector<std::string> hashtags;
  std::optional<std::string> euc;  // the earliest unique commit
  bool operator==(const Repository&) const = default;
};

struct GitRef {
  std::string name;    // "refs/heads/..." or "refs/tags/..."
  std::string commit;  // 40 lower-case hex characters
  bool operator==(const GitRef&) const = default;
};

struct RepositoryState {
  std::string identifier;
  std::vector<GitRef> refs;
  std::optional<std::string> head;  // the branch HEAD points to
  bool operator==(const RepositoryState&) const = default;
};

struct PullRequest {
  std::string repository;  // the address text as written
  std::string commit;
  std::vector<std::string> clone;  // at least one
  std::optional<std::string> merge_base;
  std::optional<std::string> subject;  // kind 1618 only
  std::optional<std::string> event;
  bool operator==(const PullRequest&) const = default;
};

enum class PatchState : std::uint8_t { Open, Applied, Closed, Draft };

struct PatchStatus {
  PatchState state = PatchState::Open;
  std::string root;
  bool operator==(const PatchStatus&) const = default;
};

std::expected<Repository, error::DomainError> open_repository(const event::Event& event);
std::expected<RepositoryState, error::DomainError> open_repository_state(const event::Event& event);
// The repository address text.
std::expected<std::string, error::DomainError> open_patch(const event::Event& event);
std::expected<PullRequest, error::DomainError> open_pull_request(const event::Event& event);
std::expected<std::string, error::DomainError> open_issue(const event::Event& event);
std::expected<PatchStatus, error::DomainError> open_patch_status(const event::Event& event);

// The first a tag whose value begins with "30617:", checked.
std::expected<std::string, error::DomainError> repository_address(tags::Tags tags);

}  // namespace nostr::domain::git
