/*
 * Runs the HTTP client against local servers whose handlers decide the reply, then compares what
 * the client returns with what the server recorded. A request passes the client's own checks
 * first, so a refused one gives an Invalid error and leaves the server's record as it was. After
 * that, a transfer ends in an answer of whatever status, or in an error whose kind tells time-out,
 * cancellation, size, TLS and connection failures apart. The proxy and TLS tests also change state
 * outside the client: environment variables and the added test roots.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/http.h"
#include "platform/tls.h"
#include "support/closed_port.h"
#include "support/env.h"
#include "support/http_server.h"

namespace {

namespace http = platform::http;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpServer;
using test_support::EnvGuard;
using namespace std::chrono_literals;

// A default stop token has no stop source behind it, so a request built without one can't be
// cancelled that way.
http::Request get(std::string url, std::stop_token stop = {}) {
  http::Request r;
  r.url = std::move(url);
  r.stop = std::move(stop);
  return r;
}

http::Request with_header(std::string url, std::string name, std::string value) {
  http::Request r = get(std::move(url));
  r.headers.push_back({std::move(name), std::move(value)});
  return r;
}

http::Options total(std::chrono::milliseconds timeout) {
  http::Options o;
  o.total_timeout = timeout;
  return o;
}

http::Options limited(std::size_t body_limit) {
  http::Options o;
  o.body_limit = body_limit;
  return o;
}

// The server is built directly in the caller's variable, so returning it needs neither a copy nor
// a move.
HttpServer stalled_server() {
  return HttpServer([](const HttpRequest&) {
    HttpReply r;
    r.stall = true;
    return r;
  });
}

TEST(Http, SendsTheRequestAndReadsTheAnswer) {
  HttpServer server([](const HttpRequest& req) {
    HttpReply r;
    r.status = req.path == "/missing" ? 404 : 201;
    // The blanks around the value are there to be trimmed: the client is expected to read it as
    // "yes".
    r.headers = {{"X-Reply", "  yes  "}};
    r.body = "got " + req.body;
    return r;
  });
  http::Client client;

  http::Request post;
  post.method = "POST";
  post.url = server.base() + "/things?x=1";
  post.headers = {{"Content-Type", "text/plain"}, {"Authorization", "Bearer abc"}};
  post.body = "payload";
  auto answer = client.send(post);
  // The text after << is built only when the assertion fails, so error() is not asked of a good
  // answer.
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->header("x-REPLY"), "yes");
  EXPECT_EQ(answer->body, "got payload");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/things");
  EXPECT_EQ(seen[0].query, "x=1");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer abc");
  EXPECT_EQ(seen[0].header("content-type"), "text/plain");
  // libcurl can add an Expect header by itself and wait for a go-ahead before it sends a body;
  // this request must go out without one.
  EXPECT_EQ(seen[0].header("expect"), std::nullopt);

  // Any status is an answer, not an error.
  auto missing = client.send(get(server.base() + "/missing"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

// The URL goes out as the program's URL reader reads and writes it, so a text that
// a setting's check accepted is the address that is asked; one it refuses is refused
// here too, without a connection.
TEST(Http, SendsTheUrlAsTheUrlReaderWritesIt) {
  HttpServer server([](const HttpRequest&) { return HttpReply{}; });
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string url;
    std::string target;  // as the server sees it; empty when refused
  };
  const Case cases[] = {
      {" http://" + authority + "/a ", "/a"},
      {"http:\\" + authority + "\\a", "/a"},
      {"http:" + authority + "/a", "/a"},
      {"http://" + authority + "/a b?c d", "/a%20b?c%20d"},
      {"HTTP://" + authority + "/x/../a/./b#frag", "/a/b"},
      {"http://" + authority + "\t/a", "/a"},
      {"http:// " + authority + "/a", ""},
      {"ftp://" + authority + "/a", ""},
      {"/a", ""},
  };
  http::Client client;
  for (const auto& c : cases) {
    // One server takes all the cases, so its record keeps growing and each case is measured from
    // the count before it.
    const std::size_t before = server.requests().size();
    auto answer = client.send(get(c.url));
    if (c.target.empty()) {
      ASSERT_FALSE(answer) << c.url;
      EXPECT_EQ(answer.error().kind, http::ErrorKind::Invalid) << c.url;
      // An unchanged count shows that the refusal came before any request reached the server.
      EXPECT_EQ(server.requests().size(), before) << c.url;
      continue;
    }
    ASSERT_TRUE(answer) << c.url << ": " << answer.error().message();
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), before + 1) << c.url;
    // Puts the target together again from the recorded path and query, with the question mark only
    // if there is a query. For "/x/../a/./b#frag" that gives "/a/b": the dot segments are resolved
    // and the fragment is not sent.
    EXPECT_EQ(seen.back().path + (seen.back().query.empty() ? "" : "?" + seen.back().query), c.target) << c.url;
  }
}

TEST(Http, ErrorsNameTheirClassButNeverTheUrl) {
  // libcurl keeps these time-outs with its own clock, so they are as short as
  // it can measure rather than faked. The stalled server answers only when it
  // goes, so a client that missed its time-out would never return.
  HttpServer server = stalled_server();
  http::Client client(total(10ms));
  auto answer = client.send(get(server.base() + "/slow?key=hunter2"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, http::ErrorKind::Timeout);
  EXPECT_EQ(answer.error().message(), "the request timed out");

  // A per-request time-out replaces the client's.
  http::Client patient;
  // The patient client sets no time-out of its own, so the 10 ms on the request are what ends this
  // one.
  http::Request quick = get(server.base());
  quick.total_timeout = 10ms;
  auto overridden = patient.send(quick);
  ASSERT_FALSE(overridden);
  EXPECT_EQ(overridden.error().kind, http::ErrorKind::Timeout);

  // A port nobody listens on.
  const int port = test_support::closed_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x?token=hunter2";
  auto refused = patient.send(get(url));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, http::ErrorKind::Unreachable);
  // Both URLs carry a secret in the query and the loopback address as host; neither may turn up in
  // a message, since messages can end up in logs.
  for (const auto& error : {answer.error(), refused.error()}) {
    EXPECT_EQ(error.message().find("hunter2"), std::string::npos) << error.message();
    EXPECT_EQ(error.message().find("127.0.0.1"), std::string::npos) << error.message();
  }
}

TEST(Http, BodyIsBounded) {
  HttpServer server([](const HttpRequest&) {
    HttpReply r;
    r.body = std::string(1000, 'x');
    return r;
  });
  // The limit is inclusive: a body of 1000 bytes passes a limit of 1000 and fails one of 999.
  auto exact = http::Client(limited(1000)).send(get(server.base()));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), 1000u);
  auto over = http::Client(limited(999)).send(get(server.base()));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, http::ErrorKind::TooLarge);
}

TEST(Http, StopTokenCancelsAStalledRequest) {
  // Declared before the server, so it is destroyed after it: the handler holds a reference to it
  // and must not outlive it.
  std::stop_source stop;
  // Stopped once the request has reached the server, which never answers it.
  HttpServer server([&stop](const HttpRequest&) {
    stop.request_stop();
    HttpReply r;
    r.stall = true;
    return r;
  });
  http::Client client;  // no overall time-out: only the stop ends this request
  auto answer = client.send(get(server.base(), stop.get_token()));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, http::ErrorKind::Cancelled);

  // Stopped before it starts: nothing is sent.
  const std::size_t before = server.requests().size();
  // A stop source can't be reset, so its token still reads as stopped for this second request.
  auto early = client.send(get(server.base(), stop.get_token()));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, http::ErrorKind::Cancelled);
  EXPECT_EQ(server.requests().size(), before);
}

TEST(Http, StreamsTheBodyAsItArrives) {
  HttpServer server([](const HttpRequest&) {
    HttpReply r;
    r.status = 202;
    r.content_type = "text/event-stream";
    r.chunks = {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"};
    // The pause lets the pieces arrive apart, so that a client which gathered the whole body first
    // would hand over one piece and fail the count below.
    r.chunk_delay = 50ms;
    return r;
  });
  // Each chunk is 9 bytes, so a limit of 4 would fail on the first piece if it applied to streams.
  http::Client client(limited(4));  // the limit is for `send` only
  std::vector<std::string> pieces;
  int status = 0;
  // The sink gets the head along with the piece, so it can act on the status before the transfer
  // is over. The piece is only a view, so it is copied into a string to outlast the call.
  auto head = client.stream(get(server.base()), [&](const http::Response& h, std::string_view piece) {
    status = h.status;
    pieces.emplace_back(piece);
    return true;
  });
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->status, 202);
  EXPECT_EQ(status, 202);
  EXPECT_EQ(head->header("content-type"), "text/event-stream");
  // Two and not three, because the network may join neighbouring chunks; the joined text below is
  // what has to match exactly.
  EXPECT_GE(pieces.size(), 2u);
  std::string all;
  for (const auto& p : pieces) all += p;
  EXPECT_EQ(all, "data: 1\n\ndata: 2\n\ndata: 3\n\n");

  // The sink stops the transfer by answering false.
  auto stopped = client.stream(get(server.base()), [](const http::Response&, std::string_view) { return false; });
  ASSERT_FALSE(stopped);
  // The kind is the same as for a stop token, so a caller can't tell the two apart by kind alone.
  EXPECT_EQ(stopped.error().kind, http::ErrorKind::Cancelled);
}

TEST(Http, RefusesHeadersThatWouldInjectLines) {
  HttpServer server([](const HttpRequest&) { return HttpReply{}; });
  http::Client client;
  std::vector<http::Request> bad = {
      with_header(server.base(), "X-Name", "a\r\nX-Injected: 1"),
      with_header(server.base(), "X-Name", std::string("a\0b", 3)),
      with_header(server.base(), "X Name", "a"),
      get(server.base()),
  };
  // The last entry has a valid URL and no headers, so its method, with a space in it, is the only
  // thing to refuse.
  bad.back().method = "GET /other";
  for (const auto& request : bad) {
    auto answer = client.send(request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, http::ErrorKind::Invalid);
  }
  // Checked once after the loop: none of the four requests may have reached the server, not even
  // in part as a shortened header.
  EXPECT_TRUE(server.requests().empty());
  auto other_scheme = client.send(get("file:///etc/passwd"));
  ASSERT_FALSE(other_scheme);
  EXPECT_EQ(other_scheme.error().kind, http::ErrorKind::Invalid);
}

TEST(Http, DescribingHeadersHidesCredentials) {
  // Four of the names carry the same secret, so a single search covers them. Content-Type keeps
  // its value, which shows that hiding goes by name and not over the whole list.
  const std::string text = http::describe_headers({{"Authorization", "Bearer s3cret"},
                                                   {"x-api-key", "s3cret"},
                                                   {"X-Goog-User-Token", "s3cret"},
                                                   {"Cookie", "id=s3cret"},
                                                   {"Content-Type", "application/json"}});
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_NE(text.find("Authorization: <hidden>\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Content-Type: application/json\n"), std::string::npos) << text;
}

TEST(Https, TrustsOnlyTheBuiltInSetAndAddedTestRoots) {
  auto handler = [](const HttpRequest&) {
    HttpReply r;
    r.body = "secure";
    return r;
  };
  // This identity is never added as a root, so the server using it has to be refused both before
  // and after the other one is added.
  const auto stranger = test_support::make_tls_identity();
  HttpServer untrusted(handler, stranger);
  http::Client client(total(20s));
  auto refused = client.send(get(untrusted.base()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, http::ErrorKind::Tls) << refused.error().message();

  const auto known = test_support::make_tls_identity();
  // The client already exists here, and the same client must accept the second server: a root
  // added later counts for clients made earlier.
  platform::tls::add_test_root(known.certificate_pem);
  HttpServer trusted(handler, known);
  auto answer = client.send(get(trusted.base()));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->body, "secure");

  // Asked again to show that adding one root trusts that root and does not switch the check off.
  auto still_refused = client.send(get(untrusted.base()));
  ASSERT_FALSE(still_refused);
  EXPECT_EQ(still_refused.error().kind, http::ErrorKind::Tls);
}

TEST(Http, ProxiesFromTheEnvironmentButNeverForLoopback) {
  HttpServer proxy([](const HttpRequest& req) {
    HttpReply r;
    r.body = "proxied " + req.path;
    return r;
  });
  HttpServer direct([](const HttpRequest&) {
    HttpReply r;
    r.body = "direct";
    return r;
  });
  test_support::EnvGuard env("http_proxy", proxy.base().c_str());
  env.set("no_proxy", "");
  http::Client client(total(20s));

  auto local = client.send(get(direct.base() + "/x"));
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_EQ(local->body, "direct");

  // 127.0.0.2 is on the loopback network too, but not a name the client exempts.
  auto proxied = client.send(get("http://127.0.0.2:9/through"));
  ASSERT_TRUE(proxied) << proxied.error().message();
  // A plain HTTP proxy is sent the whole URL as its target, which is why the recorded path starts
  // with the scheme. The proxy answers by itself, so nothing has to listen on port 9.
  EXPECT_EQ(proxied->body, "proxied http://127.0.0.2:9/through");
}

TEST(Http, AFailureAfterTheHeadKeepsItsStatus) {
  HttpServer server([](const HttpRequest&) {
    HttpReply r;
    r.status = 207;
    r.content_type = "application/octet-stream";  // not compressed, so the piece leaves at once
    r.chunks = {"part"};
    r.cut = true;
    return r;
  });
  http::Client client;
  std::string seen;
  // The sink has already taken the piece when the connection breaks, so a caller of stream must
  // expect partial data followed by an error.
  auto cut = client.stream(get(server.base()), [&](const http::Response&, std::string_view piece) {
    seen += piece;
    return true;
  });
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().status(), 207);
  EXPECT_EQ(seen, "part");

  const std::string base = test_support::closed_port_base();
  auto refused = client.send(get(base));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, http::ErrorKind::Unreachable);
  // Zero stands for no response at all, since no connection was made and no head arrived.
  EXPECT_EQ(refused.error().status(), 0);
}

TEST(Http, BodyTextFollowsTheContentTypeCharset) {
  // The byte E9 is an e with an acute accent in Latin-1 and windows-1252, but an unfinished
  // sequence in UTF-8, where it turns into U+FFFD. The types also vary the quotes, the letter case
  // and the place of the charset parameter.
  const std::pair<const char*, const char*> types[] = {
      {"text/plain; charset=ISO-8859-1", "caf\u00e9"},
      {"text/plain;charset=\"latin1\"", "caf\u00e9"},
      {"text/plain; format=flowed; CHARSET=windows-1252", "caf\u00e9"},
      {"text/plain", "caf\uFFFD"},
      {"text/plain; charset=utf-8", "caf\uFFFD"},
  };
  for (const auto& [type, text] : types) EXPECT_EQ(http::body_text("caf\xE9", type), text) << type;
  // Without any content type the body is read as UTF-8, just as when the type names no charset.
  EXPECT_EQ(http::body_text("caf\xE9", std::nullopt), "caf\uFFFD");
}

}  // namespace
