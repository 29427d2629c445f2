#pragma once
// Adoption documents: the manifests and admissions that defaults releases pin by
// digest.
//
// The local documents directory holds them by digest ("{hex}.json"); reading it
// takes every regular file of at most 1 MiB under the digest of its bytes, whatever
// its name. `keep_document` stores one whole or not at all. `documents_for` gathers
// what a set of events pins: first from the directory, then, in at most two rounds
// (a manifest found in the first names the admissions of the second), from the
// locators (kind 1063) the relay holds, downloading each over HTTPS with no
// redirect followed and at most 1 MiB read; a body of another digest is dropped.
// It never fails: what it cannot obtain is simply absent.
//
// One call at a time per caller; nothing is kept between calls.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nostr/domain/event.h"
#include "nostr/ext.h"
#include "pellumbrix/error.h"

namespace pellumbrix::xpnet {
struct XpOptions;
}

namespace pellumbrix::xpnet::eval {

using Documents = nostr::ext::Documents;
// One relay query: the filter object to the stored events that match, or the
// relay's failure (`kbnet::Relay::query`'s kinds).
using Query =
    std::function<std::expected<std::vector<nostr::domain::event::Event>, Error>(const nlohmann::ordered_json& filter)>;

// Asks for the events of `ids` in order, at most 1,000 ids per filter
// ({"ids": [...], "limit": n}), handing each answer's events to `take`; the first
// failed query is the failure.
std::expected<void, Error> query_by_ids(const Query& query, std::span<const std::string> ids,
                                        const std::function<void(nostr::domain::event::Event)>& take);

// The most bytes a document may hold.
inline constexpr std::size_t document_limit = 1'048'576;

// ~/.velquarine/quorb-defaults/documents; none without a user folder.
std::optional<std::filesystem::path> documents_dir();
// --documents, else `documents_dir`.
std::optional<std::filesystem::path> documents_path(const XpOptions& options);
// Every regular file of at most 1 MiB in the folder, by the digest of its bytes.
Documents read_documents(const std::optional<std::filesystem::path>& dir);
// Stores the bytes as "{hex digest}.json" in the folder (made when missing):
// "{path}: {reason}" when that fails.
std::expected<void, std::string> keep_document(const std::filesystem::path& dir, std::string_view bytes);
// The documents the events pin, from the folder and the relay's locators.
Documents documents_for(const Query& query, const std::optional<std::filesystem::path>& dir,
                        std::span<const nostr::domain::event::Event> events);

}  // namespace pellumbrix::xpnet::eval
