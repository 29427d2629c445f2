// The one source of the tests that uses Boost.Asio and Boost.Beast (the relay's
// WebSocket side). Sockets and TLS are plain POSIX and OpenSSL beneath one stream
// type of our own, so that Beast's WebSocket code is compiled once, for that type.
#include "support/relay_server.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace test_support::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// The TLS context of a wss:// relay, made once from its identity.
struct RelayServer::Tls {
  // Each early exit has to free the context by hand: the destructor does not run for an object
  // whose constructor throws.
  explicit Tls(const TlsIdentity& identity) : context(SSL_CTX_new(TLS_server_method())) {
    if (context == nullptr) throw std::runtime_error("test relay: no TLS context");
    // A client that drops the connection without a TLS close ends the stream like
    // one that closes it.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // The memory BIO reads the PEM text in place without copying it, so `identity` need only
    // outlive the parsing here.
    BIO* cert_bio = BIO_new_mem_buf(identity.certificate_pem.data(), static_cast<int>(identity.certificate_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
    BIO* key_bio = BIO_new_mem_buf(identity.private_key_pem.data(), static_cast<int>(identity.private_key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    // The short-circuit order keeps a null certificate or key from reaching the context. A key
    // that does not match the certificate already set also makes this false.
    const bool used = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(context, cert) == 1 &&
                      SSL_CTX_use_PrivateKey(context, key) == 1;
    // The context holds its own references by now, so these frees only drop the local ones; both
    // functions accept null when parsing failed.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!used) {
      SSL_CTX_free(context);
      throw std::runtime_error("test relay: unusable TLS identity");
    }
  }
  ~Tls() { SSL_CTX_free(context); }
  Tls(const Tls&) = delete;
  Tls& operator=(const Tls&) = delete;

  SSL_CTX* context;
};

namespace {

// Takes the oldest entry of the calling thread's OpenSSL error queue and drops the rest, so that a
// later failure on this thread is not blamed on this one. An empty queue means OpenSSL itself
// recorded no error, as when the peer simply went away.
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "the connection ended";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

// One accepted connection as a blocking stream, with OpenSSL's TLS on top for a
// wss:// relay: what Beast's WebSocket stream reads from and writes to. It owns
// neither the socket nor the TLS session.
class Wire {
 public:
  using executor_type = asio::io_context::executor_type;

  // Copies are cheap handles on the same socket and TLS session; serve_connection, which made
  // both, releases them after the last copy is gone.
  Wire(asio::io_context& io, int fd, SSL* ssl) : io_(&io), fd_(fd), ssl_(ssl) {}

  // Beast asks its next layer for an executor, but all operations here block the calling thread,
  // so the io_context behind it is never run.
  executor_type get_executor() noexcept { return io_->get_executor(); }
  int fd() const { return fd_; }

  // Fills only the first non-empty buffer of the sequence, which the read_some contract allows:
  // Beast calls again for the rest. The empty ones are skipped because a zero-size recv returns 0,
  // which receive() would take for the peer's close.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::mutable_buffer piece(*it);
      if (piece.size() > 0) return receive(piece.data(), piece.size(), ec);
    }
    // Nothing to fill is a success with 0 bytes, not an end of stream.
    ec = {};
    return 0;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  // Sends from the first non-empty buffer only, possibly just part of it; the caller has to go on
  // from the returned count.
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, beast::error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::const_buffer piece(*it);
      if (piece.size() > 0) return send(piece.data(), piece.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    beast::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  // Some bytes into `data`; `asio::error::eof` once the peer has closed.
  std::size_t receive(void* data, std::size_t size, beast::error_code& ec) {
    ec = {};
    if (ssl_ != nullptr) {
      // SSL_read takes an int length, so larger requests are cut to 1 GiB (1 << 30), which fits.
      const int n = SSL_read(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
      if (n > 0) return static_cast<std::size_t>(n);
      // SSL_get_error must come before the queue is cleared, since it looks at the queue to
      // classify the result. Only an orderly end becomes eof; every other reason is reported as a
      // reset.
      const int why = SSL_get_error(ssl_, n);
      ERR_clear_error();
      ec = why == SSL_ERROR_ZERO_RETURN ? beast::error_code(asio::error::eof)
                                        : beast::error_code(asio::error::connection_reset);
      return 0;
    }
    for (;;) {
      const ssize_t n = ::recv(fd_, data, size, 0);
      if (n > 0) return static_cast<std::size_t>(n);
      // A signal that interrupts the call is no failure; the read starts again.
      if (n < 0 && errno == EINTR) continue;
      ec = n == 0 ? beast::error_code(asio::error::eof) : beast::error_code(errno, beast::system_category());
      return 0;
    }
  }

  // Some of the bytes of `data`.
  std::size_t send(const void* data, std::size_t size, beast::error_code& ec) {
    ec = {};
    if (ssl_ != nullptr) {
      const int n = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
      if (n > 0) return static_cast<std::size_t>(n);
      ERR_clear_error();
      ec = asio::error::broken_pipe;
      return 0;
    }
    for (;;) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
      const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      ec = beast::error_code(errno, beast::system_category());
      return 0;
    }
  }

  // Loops because send() may take only part of the bytes: if 10 are given and 4 go out, the view
  // shrinks to the other 6. Throws on the first error.
  void write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      beast::error_code ec;
      const std::size_t n = send(bytes.data(), bytes.size(), ec);
      if (ec) throw beast::system_error(ec);
      bytes.remove_prefix(n);
    }
  }

  // The closing handshake's end: no more bytes from us, then whatever the peer
  // still sends until it closes too.
  void finish(beast::error_code& ec) {
    // Sends the TLS close notice while the socket can still write; after the SHUT_WR below it
    // could not go out.
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
    char sink[2048];
    // receive() returns 0 only with `ec` set, so the loop ends just on eof or an error. Either
    // counts as a finished close, hence the reset of `ec` afterwards.
    while (receive(sink, sizeof sink, ec) > 0 || !ec) {
    }
    ec = {};
  }

 private:
  asio::io_context* io_;
  int fd_;
  SSL* ssl_;
};

// Beast's WebSocket stream ends a connection through this (found by argument-
// dependent lookup) after the close frames were exchanged.
[[maybe_unused]] void teardown(beast::role_type, Wire& wire, beast::error_code& ec) { wire.finish(ec); }

// Gives a script its blocking operations on one connection and collects what the client sends in
// `record`. It refers to the stream without owning it, so the stream must be declared first and
// outlive the session.
class BeastSession final : public Session {
 public:
  BeastSession(std::size_t index, websocket::stream<Wire, false>& ws) : Session(index), ws_(ws) {
    // Each message goes out as a single frame, whatever its size.
    ws_.auto_fragment(false);
    ws_.read_message_max(8 * 1024 * 1024);
    // Beast calls this from inside a read, so pongs and the close frame are recorded only while
    // read() runs. A close frame with an empty body leaves the reason's code at `none`, which is
    // how a missing code is told apart.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) record.pongs.emplace_back(payload);
      if (kind == websocket::frame_type::close) {
        record.close_frame = true;
        record.close_had_code = ws_.reason().code != websocket::close_code::none;
      }
    });
  }

  void text(std::string_view payload) override {
    ws_.text(true);
    ws_.write(asio::buffer(payload.data(), payload.size()));
  }
  void binary(std::string_view payload) override {
    ws_.binary(true);
    ws_.write(asio::buffer(payload.data(), payload.size()));
  }
  void ping(std::string_view payload) override {
    websocket::ping_data data;
    // A control frame's payload is limited to 125 bytes; a longer one makes assign throw, which
    // serve_websocket records as the failure.
    data.assign(payload.data(), payload.size());
    ws_.ping(data);
  }
  void pong(std::string_view payload) override {
    websocket::ping_data data;
    data.assign(payload.data(), payload.size());
    ws_.pong(data);
  }
  // 0x88 is the final-fragment bit 0x80 plus opcode 8 (close), and 0x00 an unmasked, empty
  // payload. The explicit length 2 is needed because the second byte is a NUL, at which a plain
  // literal would end.
  void close_frame() override { raw(std::string_view("\x88\x00", 2)); }
  void raw(std::string_view bytes) override { ws_.next_layer().write_all(bytes); }
  // Ends both directions with neither a WebSocket nor a TLS close. The descriptor stays open,
  // since serve_connection closes it.
  void hang_up() override { ::shutdown(ws_.next_layer().fd(), SHUT_RDWR); }
  void delivered() override {
    // The send queue holds what was written and not yet acknowledged.
    const int fd = ws_.next_layer().fd();
    // Polls until the queue is empty or the ioctl fails. Acknowledged means that the client's
    // kernel has the bytes, not that its program has read them.
    for (int queued = 1; ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0;) std::this_thread::yield();
  }

  // Returns nothing on any error, a close included. Binary messages land in `record.texts` as
  // well, as the kind is not checked.
  std::optional<std::string> read() override {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::nullopt;
    std::string message = beast::buffers_to_string(buffer.data());
    record.texts.push_back(message);
    return message;
  }

 private:
  websocket::stream<Wire, false>& ws_;
};

// Upgrades the connection, runs the script, then reads until the client goes away.
Record serve_websocket(std::size_t index, Wire wire, const Script& script) {
  websocket::stream<Wire, false> ws(std::move(wire));
  BeastSession session(index, ws);
  try {
    ws.accept();
    script(session);
  } catch (const std::exception& e) {
    session.record.failure = e.what();
  }
  // Runs after a failed script too: reading is what lets Beast answer pings and the client's
  // close. Messages arriving here still enter the record.
  while (session.read()) {
  }
  // The record is a member of a local, so without the move it would be copied.
  return std::move(session.record);
}

// The value of the request's Sec-WebSocket-Key header (the name in any case).
std::string websocket_key_of(std::string_view head) {
  constexpr std::string_view name = "sec-websocket-key:";
  for (std::size_t at = 0; at < head.size();) {
    std::size_t end = head.find("\r\n", at);
    // The last header line has no line break when the caller cut off the blank line; it then runs
    // to the end, and `at` passes head.size() to stop the loop.
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(at, end - at);
    // Only the received letters are lowered, as `name` is lower case already. "Sec-WebSocket-Key:
    // abc" matches on its first 18 characters and yields "abc" after trimming. The first match
    // wins, and no match gives an empty string.
    if (line.size() >= name.size() && std::equal(name.begin(), name.end(), line.begin(), [](char want, char got) {
          return want == (got >= 'A' && got <= 'Z' ? static_cast<char>(got - 'A' + 'a') : got);
        })) {
      std::string_view value = line.substr(name.size());
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      return std::string(value);
    }
    at = end + 2;
  }
  return {};
}

// Reads the upgrade request, answers it with `answer`'s bytes, and waits for the
// client to go.
Record serve_upgrade_answer(Wire& wire, const RelayServer::UpgradeAnswer& answer) {
  Record record;
  std::string head;
  char chunk[1024];
  beast::error_code ec;
  // Searches all that has been gathered, so a blank line split between two reads is still found.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const std::size_t n = wire.receive(chunk, sizeof chunk, ec);
    if (ec) {
      record.failure = "the client sent no whole upgrade request";
      return record;
    }
    head.append(chunk, n);
  }
  try {
    // Only the part before the blank line is searched for the key; bytes that came after it are
    // ignored.
    wire.write_all(answer(websocket_key_of(head.substr(0, head.find("\r\n\r\n")))));
  } catch (const std::exception& e) {
    record.failure = e.what();
  }
  while (wire.receive(chunk, sizeof chunk, ec) > 0 || !ec) {
  }
  return record;
}

}  // namespace

// The empty UpgradeAnswer makes serve_connection take the WebSocket path with the script.
RelayServer::RelayServer(Script script, std::optional<TlsIdentity> tls)
    : RelayServer(std::move(script), std::move(tls), UpgradeAnswer{}) {}

std::unique_ptr<RelayServer> RelayServer::answering_upgrade_with(UpgradeAnswer answer) {
  return std::unique_ptr<RelayServer>(new RelayServer({}, std::nullopt, std::move(answer)));
}

RelayServer::RelayServer(Script script, std::optional<TlsIdentity> tls, UpgradeAnswer upgrade_answer)
    : script_(std::move(script)), upgrade_answer_(std::move(upgrade_answer)) {
  if (tls) tls_ = std::make_unique<Tls>(*tls);
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the kernel picks a free one at bind, and getsockname then writes it
  // back into `address`.
  socklen_t size = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("test relay: no loopback port");
  }
  port_ = ntohs(address.sin_port);
  // Started last, because the new thread uses the listener, the TLS context and the script or
  // answer at once.
  acceptor_ = std::thread([this] { accept_connections(); });
}

RelayServer::~RelayServer() {
  {
    // accept_connections checks `stopping_` under the same lock, so a connection is either in
    // `open_` and shut down here, or refused there. The lock must be released before the joins, as
    // each serving thread needs it to finish.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);  // blocked reads and writes return
  }
  stop_accepting();
  // With the acceptor joined, nothing adds to `serving_` any more, so it can be walked without the
  // lock.
  for (auto& thread : serving_) {
    if (thread.joinable()) thread.join();
  }
  ::close(listener_);
}

std::string RelayServer::url() const { return fmt::format("{}://127.0.0.1:{}", tls_ ? "wss" : "ws", port_); }

// Counts accepted connections, running ones included, since a record's place is made on
// acceptance.
int RelayServer::connections() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(records_.size());
}

void RelayServer::stop_accepting() {
  ::shutdown(listener_, SHUT_RDWR);  // the blocked accept returns
  if (acceptor_.joinable()) acceptor_.join();
}

// The record of the first accepted connection, or an empty one if no client came.
Record RelayServer::finish() {
  std::vector<Record> records = finish_all();
  return records.empty() ? Record{} : std::move(records.front());
}

std::vector<Record> RelayServer::finish_all() {
  // Must come first: it fixes the number of records that the wait below compares with. With no
  // connections, 0 == 0 and the wait ends at once.
  stop_accepting();
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ended_ == records_.size(); });
  }
  for (auto& thread : serving_) {
    if (thread.joinable()) thread.join();
  }
  std::lock_guard lock(mutex_);
  // Returns a copy, so a later call gives the same records again.
  return records_;
}

void RelayServer::accept_connections() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Both errors concern one call or one client, so the listener goes on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    const std::size_t index = records_.size();
    // Holds the place for this connection, so records keep the order of acceptance whichever ends
    // first. The thread refers to it by index, as growth of the vector may move the elements.
    records_.emplace_back();
    open_.push_back(fd);
    serving_.emplace_back([this, index, fd] { serve_connection(index, fd); });
  }
}

void RelayServer::serve_connection(std::size_t index, int fd) {
  // A client that went away makes a write fail rather than end the test program.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // Needed for TLS, where OpenSSL writes to the socket without MSG_NOSIGNAL. The mask applies to
  // this thread alone.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  Record record;
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_->context);
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
      record.failure = "the TLS handshake failed: " + openssl_error_text();
    }
  }
  // A failed handshake skips the conversation, yet still reaches the end below, so that finish_all
  // does not wait forever.
  if (record.failure.empty()) {
    asio::io_context io;
    Wire wire(io, fd, ssl);
    if (upgrade_answer_) {
      record = serve_upgrade_answer(wire, upgrade_answer_);
    } else {
      record = serve_websocket(index, wire, script_);
    }
    if (ssl != nullptr) {
      // Read after the conversation because assigning `record` above replaces it whole, and before
      // SSL_free because the name belongs to the session.
      const char* server_name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      if (server_name != nullptr) record.server_name = server_name;
    }
  }
  if (ssl != nullptr) SSL_free(ssl);
  std::lock_guard lock(mutex_);
  // Removed and closed under one lock, so the destructor cannot shut down a descriptor number that
  // has since been reused.
  std::erase(open_, fd);
  ::close(fd);
  records_[index] = std::move(record);
  ++ended_;
  changed_.notify_all();
}

}  // namespace test_support::relay
