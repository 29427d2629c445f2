// Adoption documents: the local folder, storing by digest, and gathering what
// releases pin from the relay's locators over HTTPS.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "nostr/contracts/json.h"
#include "nostr/eval_builders.h"
#include "pellumbrix/xpnet/eval/documents.h"
#include "platform/tls.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace xpnet_documents_test {

namespace ev = pellumbrix::xpnet::eval;
using nostr::domain::event::Event;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpServer;
using test_support::TempDir;
using Json = nlohmann::ordered_json;

std::string digest_of(std::string_view bytes) { return nostr::contracts::json::digest_bytes(bytes); }
// The digest text opens with the seven characters "sha256:", while file names and a locator's x
// tag carry just the hex digits behind them.
std::string hex_of(std::string_view bytes) { return digest_of(bytes).substr(7); }

// Signs a kind 1063 event saying that the bytes of this digest lie at the url. Nothing compares
// the two here, so a test can point a locator at bytes that don't fit it.
Event locator(const std::string& url, const std::string& hex) {
  return eval_test::sign(eval_test::kRoot, 1063, {{"url", url}, {"x", hex}}, Json::object(), 1000);
}

TEST(XpDocuments, TheFolderIsReadByDigestAndWrittenWhole) {
  TempDir dir;
  // The limit is inclusive: a file of document_limit bytes is read, and one byte more leaves it
  // out. With other.txt, whose extension doesn't matter, that makes the two documents counted
  // below; the folder sub is passed over.
  const std::string at_limit(ev::document_limit, 'a');
  const std::string over_limit(ev::document_limit + 1, 'b');
  dir.write("big.json", at_limit);
  dir.write("bigger.json", over_limit);
  dir.write("other.txt", "{\"x\":1}");
  std::filesystem::create_directory(dir.path() / "sub");
  const auto read = ev::read_documents(dir.path());
  EXPECT_EQ(read.size(), 2U);
  EXPECT_TRUE(read.contains(digest_of(at_limit)));
  EXPECT_EQ(read.at(digest_of("{\"x\":1}")), "{\"x\":1}");
  // No folder given and a folder that isn't there both read as no documents, not as an error.
  EXPECT_TRUE(ev::read_documents(std::nullopt).empty());
  EXPECT_TRUE(ev::read_documents(dir.path() / "missing").empty());

  const auto store = dir.path() / "new/documents";
  // Keeping a document first makes the missing folders new and documents. The file's name comes
  // from the digest, so the second call succeeds and still leaves one file.
  ASSERT_TRUE(ev::keep_document(store, "{\"y\":2}").has_value());
  ASSERT_TRUE(ev::keep_document(store, "{\"y\":2}").has_value());
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(store)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{hex_of("{\"y\":2}") + ".json"});
  EXPECT_EQ(ev::read_documents(store).at(digest_of("{\"y\":2}")), "{\"y\":2}");
  // A plain file where the parent folder should be makes storing fail, and the error opens with
  // the path of the folder, not of the document.
  const auto blocked = dir.write("file", "x");
  auto refused = ev::keep_document(blocked / "d", "{}");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with((blocked / "d").string() + ": ")) << refused.error();
}

TEST(XpDocuments, LocatorsAreFollowedOverHttpsOnlyWithinTheirDigest) {
  const std::string admission = "{\"admission\":true}";
  const auto released = eval_test::release(eval_test::kRoot, "quorb-defaults", 1000, {},
                                           Json::array({eval_test::artifact(admission)}));
  const std::string& manifest = released.manifest;
  const auto identity = test_support::make_tls_identity();
  // The certificate is made for this test, so it must be a known root before documents_for opens
  // its first HTTPS connection.
  platform::tls::add_test_root(identity.certificate_pem);
  HttpServer server(
      [&](const HttpRequest& request) {
        HttpReply reply;
        if (request.path == "/manifest") reply.body = manifest;
        else if (request.path == "/admission") reply.body = admission;
        else if (request.path == "/other") reply.body = "{\"other\":1}";
        else if (request.path == "/huge") reply.body = std::string(2 * 1024 * 1024, ' ');
        else if (request.path == "/moved") {
          reply.status = 302;
          reply.headers.emplace_back("location", "/manifest");
        } else reply.status = 404;
        return reply;
      },
      identity);
  const std::string base = server.base();
  std::vector<Json> filters;
  int failures_left = 1;
  const ev::Query query = [&](const Json& filter) -> std::expected<std::vector<Event>, pellumbrix::Error> {
    filters.push_back(filter);
    // The counter drops with each call: at 1 the query fails, at 0 and below it answers. So one
    // failure covers the whole test, and the second documents_for call meets none.
    if (failures_left-- > 0) return std::unexpected(pellumbrix::Error::refused("relay closed the query"));
    std::vector<Event> out;
    for (const auto& hex : filter["#x"]) {
      if (hex == hex_of(manifest)) {
        // The locators that must not serve come first: a 404, two megabytes of blanks, bytes of
        // another digest and a redirect, then plain http. A failed one must not end the search,
        // since the good locator is the last.
        for (const char* path : {"/missing", "/huge", "/other", "/moved"}) out.push_back(locator(base + path, hex));
        out.push_back(locator("http://127.0.0.1:1/manifest", hex));
        out.push_back(locator(base + "/manifest", hex));
      }
      if (hex == hex_of(admission)) out.push_back(locator(base + "/admission", hex));
    }
    return out;
  };
  const std::vector<Event> events{released.event};
  // The first round's query fails; the second asks again and finds the manifest,
  // whose admission is then out of rounds.
  auto found = ev::documents_for(query, std::nullopt, events);
  ASSERT_EQ(filters.size(), 2U);
  // A failed round leaves the digest still wanted, so the second filter equals the first.
  EXPECT_EQ(filters[0], filters[1]);
  EXPECT_EQ(filters[0].dump(), "{\"kinds\":[1063],\"#x\":[\"" + hex_of(manifest) + "\"],\"limit\":1000}");
  EXPECT_EQ(found.size(), 1U);
  EXPECT_EQ(found.at(digest_of(manifest)), manifest);
  // With both rounds answered the manifest's admission comes in the second.
  filters.clear();
  found = ev::documents_for(query, std::nullopt, events);
  ASSERT_EQ(filters.size(), 2U);
  EXPECT_EQ(found.size(), 2U);
  EXPECT_EQ(found.at(digest_of(admission)), admission);
  // The redirect was not followed: each call fetched the manifest once.
  int manifest_fetches = 0;
  // One fetch belongs to the first call's second round and one to the second call's first round; a
  // manifest already found isn't fetched again for the round after it.
  for (const auto& request : server.requests()) manifest_fetches += request.path == "/manifest" ? 1 : 0;
  EXPECT_EQ(manifest_fetches, 2);
}

}  // namespace xpnet_documents_test
