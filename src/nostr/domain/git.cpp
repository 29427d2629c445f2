/*
 * Reads git collaboration events into plain structs, or just a repository address for patches and
 * issues. Each reader checks the kind, then the fields it cannot do without, then the optional
 * ones, and returns at the first refusal. repository_address is shared by patches, issues and pull
 * requests, while d_identifier serves the two repository announcements. Optional text goes through
 * first_value and repeated tags through collect_values, neither of which can refuse.
 */
#include "nostr/domain/git.h"

#include "nostr/domain/hex.h"

namespace nostr::domain::git {
namespace {

error::DomainError git_refusal(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

// 20 bytes are 40 hex characters, so abbreviated ids, upper case and 64-character SHA-256 ids do
// not pass.
bool commit_id(std::string_view text) { return hex::is_lower_hex(text, 20); }

void collect_values(tags::Tags tags, std::string_view name, std::vector<std::string>& out) {
  for (std::string_view value : tags::values(tags, name)) out.emplace_back(value);
}

std::optional<std::string> first_value(tags::Tags tags, std::string_view name) {
  const event::Tag* tag = tags::first_with_value(tags, name);
  if (tag == nullptr) return std::nullopt;
  return (*tag)[1];
}

// The first d tag's value, when it has a non-empty one.
std::expected<std::string, error::DomainError> d_identifier(tags::Tags tags, std::string_view message) {
  // Looks at the first d tag alone: if that one has no value, the event is refused even when a
  // later d tag has one.
  const event::Tag* d = tags::first(tags, "d");
  if (d == nullptr || !tags::has_value(*d)) return std::unexpected(git_refusal(message));
  return (*d)[1];
}

bool is_ref_name(std::string_view name) { return name.starts_with("refs/heads/") || name.starts_with("refs/tags/"); }

}  // namespace

// Addresses of other kinds are skipped, but the first 30617 value settles the result: if it is
// malformed, the event is refused without trying the next.
std::expected<std::string, error::DomainError> repository_address(tags::Tags tags) {
  for (std::string_view value : tags::values(tags, "a")) {
    if (!value.starts_with("30617:")) continue;
    // The prefix is 6 bytes. In "30617:<64 hex>:repo" the rest has its colon at 64 and is 69 bytes
    // long, so an identifier follows; with nothing after the colon the size is 65, equal to colon
    // + 1, and it is refused. A further colon in the identifier is refused too.
    const std::string_view rest = value.substr(6);
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos || !hex::is_lower_hex(rest.substr(0, colon), 32) || colon + 1 == rest.size() ||
        rest.find(':', colon + 1) != std::string_view::npos) {
      return std::unexpected(git_refusal("an a tag is 30617:pubkey:identifier"));
    }
    return std::string(value);
  }
  return std::unexpected(git_refusal("the event names its repository in a 30617 a tag"));
}

std::expected<std::string, error::DomainError> open_patch(const event::Event& event) {
  if (event.kind != 1617) return std::unexpected(git_refusal("a patch is kind 1617"));
  return repository_address(event.tags);
}

std::expected<std::string, error::DomainError> open_issue(const event::Event& event) {
  if (event.kind != 1621) return std::unexpected(git_refusal("an issue is kind 1621"));
  return repository_address(event.tags);
}

std::expected<Repository, error::DomainError> open_repository(const event::Event& event) {
  if (event.kind != 30617) return std::unexpected(git_refusal("a repository announcement is kind 30617"));
  auto identifier = d_identifier(event.tags, "a repository announcement needs a d identifier");
  if (!identifier) return std::unexpected(std::move(identifier.error()));
  Repository out;
  out.identifier = std::move(*identifier);
  for (const auto& tag : tags::with_name(event.tags, "maintainers")) {
    // Starts at 1 to pass over the tag's name. One tag may list several keys and several tags add
    // up, in order and with repeats kept.
    for (std::size_t i = 1; i < tag.size(); ++i) {
      if (!hex::is_lower_hex(tag[i], 32)) return std::unexpected(git_refusal("a maintainer is a pubkey"));
      out.maintainers.push_back(tag[i]);
    }
  }
  for (const auto& tag : tags::with_name(event.tags, "r")) {
    // Other r tags are skipped without a check. If several are marked euc, each must hold a commit
    // id and the last one is kept.
    if (tag.size() < 3 || tag[2] != "euc") continue;
    if (!commit_id(tag[1])) return std::unexpected(git_refusal("the euc commit id is 40-char lowercase hex"));
    out.euc = tag[1];
  }
  out.name = first_value(event.tags, "name");
  out.description = first_value(event.tags, "description");
  collect_values(event.tags, "web", out.web);
  collect_values(event.tags, "clone", out.clone);
  collect_values(event.tags, "relays", out.relays);
  collect_values(event.tags, "t", out.hashtags);
  return out;
}

std::expected<RepositoryState, error::DomainError> open_repository_state(const event::Event& event) {
  if (event.kind != 30618) return std::unexpected(git_refusal("a repository state announcement is kind 30618"));
  auto identifier = d_identifier(event.tags, "a repository state needs a d identifier");
  if (!identifier) return std::unexpected(std::move(identifier.error()));
  RepositoryState out;
  out.identifier = std::move(*identifier);
  for (const auto& tag : event.tags) {
    // Here the tag's name is itself the ref, as in {"refs/tags/v1", "<40 hex>"}, so no lookup by a
    // fixed name can find these. A state without refs is accepted with an empty list.
    if (tag.empty() || !is_ref_name(tag[0])) continue;
    if (tag.size() < 2 || !commit_id(tag[1])) return std::unexpected(git_refusal("a ref names a 40-char commit id"));
    out.refs.push_back({tag[0], tag[1]});
  }
  if (const event::Tag* head = tags::first_with_value(event.tags, "HEAD")) {
    constexpr std::string_view prefix = "ref: refs/heads/";
    const std::string_view value = (*head)[1];
    // The prefix is 16 bytes, so "ref: refs/heads/main", at 20, leaves "main"; the size test
    // refuses an empty branch name. The branch need not appear among the refs read above.
    if (value.size() <= prefix.size() || !value.starts_with(prefix)) {
      return std::unexpected(git_refusal("a HEAD tag is ref: refs/heads/<branch>"));
    }
    out.head = std::string(value.substr(prefix.size()));
  }
  return out;
}

std::expected<PullRequest, error::DomainError> open_pull_request(const event::Event& event) {
  if (event.kind != 1618 && event.kind != 1619) {
    return std::unexpected(git_refusal("a pull request is kind 1618 or 1619"));
  }
  auto repository = repository_address(event.tags);
  if (!repository) return std::unexpected(std::move(repository.error()));
  PullRequest out;
  out.repository = std::move(*repository);
  const event::Tag* c = tags::first_with_value(event.tags, "c");
  if (c == nullptr) return std::unexpected(git_refusal("a pull request names its tip commit in a c tag"));
  if (!commit_id((*c)[1])) return std::unexpected(git_refusal("a commit id is 40-char hex"));
  out.commit = (*c)[1];
  collect_values(event.tags, "clone", out.clone);
  if (out.clone.empty()) return std::unexpected(git_refusal("a pull request needs at least one clone url"));
  if (const event::Tag* base = tags::first_with_value(event.tags, "merge-base")) {
    if (!commit_id((*base)[1])) return std::unexpected(git_refusal("a merge-base is a 40-char commit id"));
    out.merge_base = (*base)[1];
  }
  if (event.kind == 1618) out.subject = first_value(event.tags, "subject");
  // Unlike the commit ids, a malformed event id is dropped and not refused, and only the first e
  // value is considered.
  if (auto id = first_value(event.tags, "e"); id && hex::is_lower_hex(*id, 32)) out.event = std::move(id);
  return out;
}

std::expected<PatchStatus, error::DomainError> open_patch_status(const event::Event& event) {
  if (event.kind < 1630 || event.kind > 1633) return std::unexpected(git_refusal("a status is kind 1630 through 1633"));
  for (const auto& tag : tags::with_name(event.tags, "e")) {
    // The size test guards tag[3], the marker. Unmarked e tags are skipped, but the first root tag
    // decides: a bad id there ends the search and leads to the refusal below.
    if (tag.size() < 4 || tag[3] != "root") continue;
    if (!hex::is_lower_hex(tag[1], 32)) break;
    // The kind's offset is the state, so 1632 gives 2. The range check above keeps the offset
    // within 0 to 3, and the PatchState values must follow the order of the kinds.
    return PatchStatus{static_cast<PatchState>(event.kind - 1630), tag[1]};
  }
  return std::unexpected(git_refusal("a status names its target in an e root tag"));
}

}  // namespace nostr::domain::git
