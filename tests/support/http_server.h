#pragma once
// A loopback HTTP or HTTPS server for tests. It listens on 127.0.0.1 on a port the
// system picks, hands every request to one handler function, records what it
// received, and stops when the object goes away.
//
// The handler runs on the server's own threads, possibly several at once; it must
// be safe to call concurrently. A reply can be held back (`delay`), never come
// (`stall`, released when the server stops) or arrive in timed pieces (`chunks`),
// which is how tests provoke time-outs and watch streamed bodies.
//
// An https:// server presents a `TlsIdentity` (support/tls_identity.h).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/tls_identity.h"

namespace test_support {

struct HttpRequest {
  std::string method;
  std::string path;  // without the query
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before the reply starts
  bool stall = false;                  // no reply until the server stops
  // When not empty, the body is sent chunked, piece by piece, `chunk_delay` apart.
  // A compressible content type (JSON, most text) is compressed when the client
  // accepts it, and the compressor holds pieces back until the end: drip or cut a
  // body of another type ("text/event-stream", "application/octet-stream").
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_delay{0};
  // With `chunks`: after the last piece the connection is dropped without the
  // chunked body's end, so the client sees a body that broke off.
  bool cut = false;
};

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  explicit HttpServer(Handler handler);                      // http://
  HttpServer(Handler handler, const TlsIdentity& identity);  // https://
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", without a final slash.
  std::string base() const;
  // Every request received so far, in arrival order.
  std::vector<HttpRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A bare loopback HTTP/1.1 server for the tests that must see a request exactly as
// it went over the wire (header order and spelling): it keeps each request's raw
// head and body and answers every request with the same bytes, then closes the
// connection. One connection at a time, on its own thread.
class RawHttpServer {
 public:
  explicit RawHttpServer(std::string reply);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  std::string base() const;  // "http://127.0.0.1:PORT"
  struct Raw {
    std::string head;  // the request line and header lines, each ending in CRLF, without the blank line
    std::string body;
  };
  std::vector<Raw> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
