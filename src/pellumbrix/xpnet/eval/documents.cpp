// Adoption documents: the local folder, storing by digest, and gathering from the
// relay's locators over HTTPS.
#include "pellumbrix/xpnet/eval/documents.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <set>
#include <system_error>

#include "nostr/contracts/json.h"
#include "pellumbrix/xpnet/xpnet.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/http.h"
#include "user_home/user_home.h"
#include "xp_ledger/defaults.h"

namespace pellumbrix::xpnet::eval {
namespace documents_detail {

constexpr int locator_kind = 1063;
// A document found in the first round can make further digests wanted, which the second round then
// looks for. The bound also ends the search when something stays missing.
constexpr int locator_rounds = 2;
constexpr std::chrono::seconds download_limit{15};

// The second element of the first tag of that name with two or more.
std::optional<std::string> first_tag_value(const nostr::domain::event::Event& event, std::string_view name) {
  for (const auto& tag : event.tags) {
    // A tag of the right name without a value is passed over and doesn't end the search: ["x"]
    // followed by ["x", "ab"] gives "ab".
    if (tag.size() >= 2 && tag[0] == name) return tag[1];
  }
  return std::nullopt;
}

// The body at an https URL: no redirect followed, at most a document's size.
std::optional<std::string> download(const std::string& url) {
  platform::http::Options options;
  options.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(download_limit);
  options.body_limit = document_limit;
  options.follow_redirects = false;
  const platform::http::Client client(options);
  platform::http::Request request;
  request.url = url;
  auto response = client.send(request);
  // As redirects aren't followed, a 3xx answer arrives here and counts as a failure like any other
  // status outside 200 to 299.
  if (!response || response->status < 200 || response->status > 299) return std::nullopt;
  if (response->body.size() > document_limit) return std::nullopt;
  return std::move(response->body);
}

}  // namespace documents_detail

// Asks in slices and hands each event to `take` as its slice arrives: 2,500 ids make queries of
// 1,000, 1,000 and 500, and no ids make none. If a later slice fails, the events of the earlier
// ones have already been handed over.
std::expected<void, Error> query_by_ids(const Query& query, std::span<const std::string> ids,
                                        const std::function<void(nostr::domain::event::Event)>& take) {
  constexpr std::size_t slice = 1000;
  for (std::size_t at = 0; at < ids.size(); at += slice) {
    const auto chunk = ids.subspan(at, std::min(slice, ids.size() - at));
    auto answer = query(nlohmann::ordered_json{{"ids", chunk}, {"limit", chunk.size()}});
    if (!answer) return std::unexpected(std::move(answer.error()));
    for (auto& event : *answer) take(std::move(event));
  }
  return {};
}

// Only names the folder; keep_document creates it when something is first stored.
std::optional<std::filesystem::path> documents_dir() {
  auto home = user_home::home_dir();
  if (!home) return std::nullopt;
  return *home / ".velquarine" / "quorb-defaults" / "documents";
}

std::optional<std::filesystem::path> documents_path(const XpOptions& options) {
  if (options.documents) return *options.documents;
  return documents_dir();
}

// Reading is best effort: no folder, one that can't be opened, or a file that can't be read yields
// fewer documents, not an error.
Documents read_documents(const std::optional<std::filesystem::path>& dir) {
  Documents out;
  if (!dir) return out;
  std::error_code error;
  std::filesystem::directory_iterator it(*dir, error);
  if (error) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    auto bytes = platform::files::read_file(it->path(), document_limit, platform::files::Links::follow,
                                            platform::files::Wipe::never);
    if (!bytes) continue;
    // The key comes from the bytes and not from the file name, so a renamed file is still found
    // and an edited one no longer answers to its old digest. Of two files with equal content the
    // first is kept.
    std::string digest = nostr::contracts::json::digest_bytes(*bytes);
    out.try_emplace(std::move(digest), std::move(*bytes));
  }
  return out;
}

std::expected<void, std::string> keep_document(const std::filesystem::path& dir, std::string_view bytes) {
  if (auto made = platform::files::ensure_dir(dir, 0777, platform::files::Links::follow); !made) {
    return std::unexpected(fmt::format("{}: {}", dir.string(), made.error().message()));
  }
  // Named after its own content, so storing the same bytes again writes the same file, and
  // different documents don't overwrite each other.
  const std::filesystem::path path = dir / fmt::format("{}.json", platform::digest::Sha256::of(bytes).hex());
  // Whole or not at all: a crash never leaves a torn copy of a document that was whole.
  if (auto written = platform::files::write_atomic(path, bytes, 0644); !written) {
    return std::unexpected(fmt::format("{}: {}", path.string(), written.error().message()));
  }
  return {};
}

// Starts from the local folder and asks the relay only for digests still missing, so nothing is
// queried when the folder has them all. It reports no error: what can't be found is simply absent
// from the result.
Documents documents_for(const Query& query, const std::optional<std::filesystem::path>& dir,
                        std::span<const nostr::domain::event::Event> events) {
  Documents found = read_documents(dir);
  for (int round = 0; round < documents_detail::locator_rounds; ++round) {
    std::set<std::string, std::less<>> wanted;
    for (const auto& event : events) {
      for (std::string& digest : xp_ledger::defaults::wanted_digests(event, found)) {
        if (!found.contains(digest)) wanted.insert(std::move(digest));
      }
    }
    if (wanted.empty()) break;
    std::set<std::string, std::less<>> hexes;
    for (const std::string& digest : wanted) {
      // The query matches the x tag by bare hex, so the digest prefix is taken off here and put
      // back when the locators are read.
      hexes.emplace(platform::digest::strip(digest, platform::digest::Prefix::repeated));
    }
    nlohmann::ordered_json filter = {{"kinds", {documents_detail::locator_kind}},
                                     {"#x", std::vector<std::string>(hexes.begin(), hexes.end())},
                                     {"limit", 1000}};
    auto locators = query(filter);
    // A failed query uses up its round, and the next round asks again.
    if (!locators) continue;
    for (const auto& locator : *locators) {
      const auto url = documents_detail::first_tag_value(locator, "url");
      const auto hex = documents_detail::first_tag_value(locator, "x");
      if (!hex || !url) continue;
      const std::string digest = fmt::format("{}{}", platform::digest::prefix, *hex);
      // Several locators may name one digest. Once a body has been accepted the rest are skipped,
      // and digests that weren't asked for are ignored.
      if (found.contains(digest) || !wanted.contains(digest)) continue;
      if (!url->starts_with("https://")) continue;
      auto body = documents_detail::download(*url);
      // The body must hash to the digest that was asked for, so it doesn't matter who signed the
      // locator or which host answered. After a mismatch the next locator for that digest still
      // gets its turn.
      if (!body || nostr::contracts::json::digest_bytes(*body) != digest) continue;
      found.emplace(digest, std::move(*body));
    }
  }
  return found;
}

}  // namespace pellumbrix::xpnet::eval
