// The Debian build of cpp-httplib is compiled with these three features; the
// classes' layout depends on them, so they are switched on before the header.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#include "support/http_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace test_support {
namespace {

// Changes ASCII letters only, whatever the locale, and leaves other bytes alone.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test HTTP server: ") + what);
}

}  // namespace

// `serve` stores the names in lower case, so only the wanted name has to be lowered here. When a
// header was sent more than once, the first stored value is returned.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
  const std::string want = lower(std::string(name));
  for (const auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return std::nullopt;
}

// The server's state, shared between the test's thread and the library's threads. `handler`,
// `server`, `tls` and `port` are set before the accept thread starts and need no lock; `mutex`
// guards `stopping` and `received`.
struct HttpServer::Impl {
  Handler handler;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  bool tls = false;

  mutable std::mutex mutex;
  std::condition_variable stopping_cv;
  bool stopping = false;
  std::vector<HttpRequest> received;

  // Waits up to `d` (forever when none); false when the server is stopping.
  bool wait(std::optional<std::chrono::milliseconds> d) {
    // `wait_for` returns the value of `stopping` at the end, hence the negation: wait(200 ms)
    // gives true after the full 200 ms, but false at once if the server begins to stop after 50.
    std::unique_lock lock(mutex);
    if (d) return !stopping_cv.wait_for(lock, *d, [&] { return stopping; });
    stopping_cv.wait(lock, [&] { return stopping; });
    return false;
  }

  // Turns the library's request into an `HttpRequest`, records it, asks the handler, and then
  // plays the reply: stall first, then delay, then a whole or a chunked body. Both waits end early
  // when the server stops.
  void serve(const httplib::Request& req, httplib::Response& res) {
    HttpRequest r;
    r.method = req.method;
    // "/items?limit=2" gives the path "/items" and the query "limit=2". Without a "?" the position
    // is npos, and the path is the whole target.
    const auto q = req.target.find('?');
    r.path = req.target.substr(0, q);
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(lower(k), v);
    r.body = req.body;
    {
      // The request is recorded before the handler runs, so a stalled one shows in `requests` too.
      // The lock ends with this block: a handler that called `requests` while it was held would
      // block on the same mutex.
      std::lock_guard lock(mutex);
      received.push_back(r);
    }
    HttpReply reply = handler(r);
    if (reply.stall) {
      wait(std::nullopt);
      res.status = 503;
      return;
    }
    if (reply.delay.count() > 0 && !wait(reply.delay)) {
      res.status = 503;
      return;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k.c_str(), v.c_str());
    // `body` is used only when there are no chunks.
    if (reply.chunks.empty()) {
      res.set_content(reply.body, reply.content_type.c_str());
      return;
    }
    // The library calls the provider after this function has returned, when `reply` is gone, so
    // the pieces live in a shared pointer. `std::function` also needs a copyable callable, which
    // rules out a unique pointer.
    auto chunks = std::make_shared<std::vector<std::string>>(std::move(reply.chunks));
    const auto gap = reply.chunk_delay;
    const bool cut = reply.cut;
    res.set_chunked_content_provider(reply.content_type,
                                     [this, chunks, gap, cut](std::size_t, httplib::DataSink& sink) {
                                       for (std::size_t i = 0; i < chunks->size(); ++i) {
                                         // The first piece goes out without a gap: three pieces
                                         // 100 ms apart take at least 200 ms, not 300. A false
                                         // return makes the library give up the connection.
                                         if (i > 0 && gap.count() > 0 && !wait(gap)) return false;
                                         if (!sink.write((*chunks)[i].data(), (*chunks)[i].size())) return false;
                                       }
                                       if (cut) return false;  // the server drops the connection mid-body
                                       sink.done();
                                       return true;
                                     });
  }

  void start() {
    auto route = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    server->Get(".*", route);
    server->Post(".*", route);
    server->Put(".*", route);
    server->Patch(".*", route);
    server->Delete(".*", route);
    server->Options(".*", route);
    // One request per connection: an idle kept-alive connection would hold the
    // server's shutdown for the keep-alive time-out.
    server->set_keep_alive_max_count(1);
    // The library gives a TLS handshake and a request 5 seconds; a loaded test
    // machine may take longer, and a test's client has time-outs of its own.
    server->set_read_timeout(60, 0);
    server->set_write_timeout(60, 0);
    // Binding happens before the thread starts, so `port` is final by the time another thread
    // could read it.
    port = server->bind_to_any_port("127.0.0.1");
    require(port > 0, "no loopback port");
    thread = std::thread([this] { server->listen_after_bind(); });
    // The socket listens already; but a stop before the accept loop runs would be
    // lost and leave that loop running, so the server is handed out only once it
    // runs (cpp-httplib gives no notice of that).
    while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // The order matters: the flag goes up first, which releases handlers held in `wait`; joining
  // before that would hang on a stalled reply. The flag is set under the lock so that a waiter
  // cannot miss the change between its check and its sleep.
  ~Impl() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    stopping_cv.notify_all();
    if (server) server->stop();
    if (thread.joinable()) thread.join();
  }
};

HttpServer::HttpServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->server = std::make_unique<httplib::Server>();
  impl_->start();
}

HttpServer::HttpServer(Handler handler, const TlsIdentity& identity) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->tls = true;
  // The BIO reads straight from the identity's string without copying it, and is needed only until
  // the PEM text is parsed.
  BIO* cert_bio = BIO_new_mem_buf(identity.certificate_pem.data(), static_cast<int>(identity.certificate_pem.size()));
  CertPtr cert(PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr));
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(identity.private_key_pem.data(), static_cast<int>(identity.private_key_pem.size()));
  KeyPtr key(PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr));
  BIO_free(key_bio);
  // Each reader returns null for text it cannot parse. The check comes after both BIOs are freed,
  // so a throw here leaks neither.
  require(cert != nullptr && key != nullptr, "unreadable identity");
  // The server's context takes its own references to both.
  impl_->server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  impl_->start();
}

// Defined here because the unique pointer can delete `Impl` only where that type is complete.
HttpServer::~HttpServer() = default;

int HttpServer::port() const { return impl_->port; }

std::string HttpServer::base() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<HttpRequest> HttpServer::requests() const {
  // The list is copied under the lock, so the caller can walk it while further requests arrive.
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

// `reply`, `listener` and `port` are set before the thread starts and do not change while it runs.
// After that the two threads share only the atomic `stopping` and `received`, which `mutex`
// guards.
struct RawHttpServer::Impl {
  std::string reply;
  int listener = -1;
  int port = 0;
  std::atomic<bool> stopping = false;
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<Raw> received;

  // Reads one request (head, then a body of Content-Length bytes) from `fd`.
  static std::optional<Raw> read_request(int fd) {
    std::string data;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    while (true) {
      if (head_end == std::string::npos) {
        head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          std::string lower_head = lower(data.substr(0, head_end));
          // The leading line break makes the name match only at the start of a header line. The
          // searched text is 17 characters long, so the number starts at `at + 17`; `stoul` skips
          // the space before it. Without this header the length stays 0.
          const auto at = lower_head.find("\r\ncontent-length:");
          if (at != std::string::npos) length = std::stoul(lower_head.substr(at + 17));
        }
      }
      // The blank line's separator takes 4 bytes: with the head ending at 40 and a length of 5,
      // the request is whole at 49 bytes. The head is cut at `head_end + 2` to keep the last
      // header's own CRLF.
      if (head_end != std::string::npos && data.size() >= head_end + 4 + length) {
        return Raw{data.substr(0, head_end + 2), data.substr(head_end + 4, length)};
      }
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // A connection that closes or fails before the request is whole gives nothing, so it is
      // neither recorded nor answered.
      if (n <= 0) return std::nullopt;
      data.append(buffer, static_cast<std::size_t>(n));
    }
  }

  void serve() {
    while (!stopping) {
      pollfd p{listener, POLLIN, 0};
      // The wait is cut into 50 ms turns so that the loop sees `stopping` even when no client ever
      // connects; a plain `accept` would block the destructor's join.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      if (auto raw = read_request(fd)) {
        {
          // Recorded before the reply is sent, so a client that has its answer will find its
          // request in `requests`.
          std::lock_guard lock(mutex);
          received.push_back(std::move(*raw));
        }
        std::size_t sent = 0;
        while (sent < reply.size()) {
          // MSG_NOSIGNAL makes a connection the client has closed an error return here, where
          // SIGPIPE would by default end the whole test program.
          const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
      }
      ::close(fd);
    }
  }
};

RawHttpServer::RawHttpServer(std::string reply) : impl_(std::make_unique<Impl>()) {
  impl_->reply = std::move(reply);
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  require(impl_->listener >= 0, "no socket");
  // The port is left at zero, which asks the system to choose one; `getsockname` below reads the
  // choice back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  require(::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "no bind");
  // Connections are queued from here on, so a client may connect before the thread reaches its
  // first `accept`, or while another request is being served.
  require(::listen(impl_->listener, 8) == 0, "no listen");
  socklen_t size = sizeof address;
  ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &size);
  impl_->port = ntohs(address.sin_port);
  impl_->thread = std::thread([this] { impl_->serve(); });
}

// The listener is closed only after the join, because the thread still polls it until then, and a
// freed descriptor number could be taken by another file.
RawHttpServer::~RawHttpServer() {
  impl_->stopping = true;
  if (impl_->thread.joinable()) impl_->thread.join();
  ::close(impl_->listener);
}

std::string RawHttpServer::base() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<RawHttpServer::Raw> RawHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

}  // namespace test_support
