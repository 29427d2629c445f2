// The WebSocket client of the relay connection: Asio sockets and TLS streams, the
// HTTP upgrade read with Beast's parser, and the frame codec of RFC 6455 (client
// side). This is the only source of the component that sees Asio, Beast or the TLS
// library, so that their headers are compiled once.
//
// Blocking with deadlines: each client owns a single-threaded io_context. A call
// starts its asynchronous operation, runs the handlers that are ready at once
// (`poll`), and only then runs the context until the deadline. An operation that
// is still in flight at the deadline is left running; the next call of the same
// direction waits for it before it starts anything new.
#include "nostr_transport/websocket.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "nostr_transport/nostr_transport.h"
#include "platform/base64.h"
#include "platform/text.h"
#include "platform/tls.h"
#include "platform/url.h"

namespace nostr_transport {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct TlsConfig {
  explicit TlsConfig(SSL_CTX* owned) : context(owned) {}
  asio::ssl::context context;
};

std::expected<std::shared_ptr<TlsConfig>, std::string> tls_connector() {
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) {
    ERR_clear_error();
    return std::unexpected("relay TLS context could not be created");
  }
  std::shared_ptr<TlsConfig> config;
  try {
    config = std::make_shared<TlsConfig>(raw);  // the asio context owns `raw` now
  } catch (const boost::system::system_error&) {
    SSL_CTX_free(raw);
    return std::unexpected("relay TLS context could not be created");
  }
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1) {
    ERR_clear_error();
    return std::unexpected("relay TLS protocol configuration is unavailable");
  }
  if (auto roots = platform::tls::use_trusted_roots(raw); !roots) return std::unexpected(roots.error());
  return config;
}

namespace websocket {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kMaxControlPayload = 125;
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// How often a wait looks at a clock that gives notice of its moves instead of a
// time-out to wait for (a test clock).
constexpr std::chrono::milliseconds kNoticeClockLook{5};

Failure client_failure(std::string text) { return Failure{Failure::Kind::Client, std::move(text)}; }
Failure deadline_failure() { return Failure{Failure::Kind::Deadline, "deadline exceeded"}; }

std::string accept_key(std::string_view key) {
  std::string input(key);
  input += kAcceptGuid;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1) {
    ERR_clear_error();
    return {};
  }
  return platform::base64::encode(std::span<const std::uint8_t>(digest.data(), length));
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// True when the comma-separated header value holds `token` (ASCII case ignored).
bool has_token(std::string_view value, std::string_view token) {
  std::string text = lower(value);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string_view item = std::string_view(text).substr(start, end - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == token) return true;
    start = end + 1;
  }
  return false;
}

struct Header {
  bool fin;
  std::uint8_t reserved;
  std::uint8_t opcode;
  bool masked;
  std::uint64_t length;
  std::size_t size;  // bytes of the header, the mask key included
};

// The frame header at the start of `bytes`, or none while it is incomplete.
std::optional<Header> parse_header(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  Header h{};
  h.fin = (byte(0) & 0x80) != 0;
  h.reserved = static_cast<std::uint8_t>(byte(0) & 0x70);
  h.opcode = static_cast<std::uint8_t>(byte(0) & 0x0F);
  h.masked = (byte(1) & 0x80) != 0;
  std::uint8_t short_length = byte(1) & 0x7F;
  std::size_t extended = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
  h.size = 2 + extended + (h.masked ? 4 : 0);
  if (bytes.size() < h.size) return std::nullopt;
  if (extended == 0) {
    h.length = short_length;
  } else {
    h.length = 0;
    for (std::size_t i = 0; i < extended; ++i) h.length = (h.length << 8) | byte(2 + i);
  }
  return h;
}

bool is_control(std::uint8_t opcode) { return (opcode & 0x8) != 0; }

void put_length(std::string& out, std::uint64_t length, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
}

// What a library exception says, as a client failure: Asio throws where it cannot
// get a descriptor or memory for its own machinery (too many open files, above all).
Failure thrown_failure(const boost::system::system_error& e) {
  return client_failure("relay connection failed: " + e.code().message());
}
Failure thrown_failure(const std::system_error& e) {
  return client_failure("relay connection failed: " + e.code().message());
}

// Runs one call of the client and turns an exception of Asio, Beast or the standard
// library's system layer into the call's failure, so that none leaves the component.
template <class Body>
auto without_exceptions(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const boost::system::system_error& e) {
    return std::unexpected(thrown_failure(e));
  } catch (const std::system_error& e) {
    return std::unexpected(thrown_failure(e));
  }
}

// The system resolver runs on a thread of its own, so that a lookup that hangs
// cannot hold the caller past its deadline: at the deadline the thread is left to
// finish alone and its answer is dropped.
std::expected<std::vector<tcp::endpoint>, Failure> resolve(const std::string& host, std::uint16_t port,
                                                           Clock::time_point deadline,
                                                           const platform::clock::Clock& clock) {
  struct Lookup {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    int status = 0;
    std::vector<tcp::endpoint> endpoints;
  };
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host, port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_NUMERICSERV;
      addrinfo* list = nullptr;
      std::string service = std::to_string(port);
      int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
      std::vector<tcp::endpoint> endpoints;
      for (addrinfo* entry = list; status == 0 && entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        tcp::endpoint endpoint;
        if (entry->ai_addrlen > endpoint.capacity()) continue;
        std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
        endpoint.resize(entry->ai_addrlen);
        endpoints.push_back(endpoint);
      }
      if (list != nullptr) ::freeaddrinfo(list);
      std::lock_guard lock(lookup->mutex);
      lookup->status = status;
      lookup->endpoints = std::move(endpoints);
      lookup->done = true;
      lookup->finished.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(client_failure(fmt::format("could not resolve the relay host {}: {}", host, e.what())));
  }
  std::unique_lock lock(lookup->mutex);
  const auto timer = clock.timer(deadline);
  while (!lookup->done) {
    if (timer->expired()) return std::unexpected(deadline_failure());
    const int wait_ms = timer->poll_timeout();
    lookup->finished.wait_for(lock, wait_ms < 0 ? kNoticeClockLook : std::chrono::milliseconds(wait_ms));
  }
  if (lookup->status != 0) {
    return std::unexpected(
        client_failure(fmt::format("could not resolve the relay host {}: {}", host, ::gai_strerror(lookup->status))));
  }
  if (lookup->endpoints.empty()) {
    return std::unexpected(client_failure(fmt::format("the relay host {} has no address", host)));
  }
  return std::move(lookup->endpoints);
}

}  // namespace

std::expected<Url, std::string> parse_url(std::string_view text) {
  // Stricter than the URL reader, which would drop line breaks and trim blanks.
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F) return std::unexpected("relay URL must be printable ASCII without blanks");
  }
  const auto parsed = platform::url::parse(text);
  if (!parsed) {
    switch (parsed.error()) {
      case platform::url::ParseError::MissingScheme:
        return std::unexpected("relay URL must start with ws:// or wss://");
      case platform::url::ParseError::EmptyHost: return std::unexpected("relay URL has no host");
      case platform::url::ParseError::InvalidPort: return std::unexpected("relay URL has an invalid port");
      default:
        return std::unexpected(
            fmt::format("relay URL has an invalid host: {}", platform::url::message(parsed.error())));
    }
  }
  if (parsed->port == 0) return std::unexpected("relay URL has an invalid port");
  Url url;
  if (parsed->scheme == "ws") {
    url.tls = false;
  } else if (parsed->scheme == "wss") {
    url.tls = true;
  } else {
    return std::unexpected("relay URL must start with ws:// or wss://");
  }
  if (!parsed->username.empty() || !parsed->password.empty()) {
    return std::unexpected("relay URL must not carry user credentials");
  }
  if (!parsed->host || parsed->host->kind == platform::url::Host::Kind::Empty) {
    return std::unexpected("relay URL has no host");
  }
  url.host = parsed->host->serialize();
  if (parsed->host->kind == platform::url::Host::Kind::Ipv6) {
    url.host = url.host.substr(1, url.host.size() - 2);  // without the brackets
    url.ipv6_literal = true;
  }
  url.explicit_port = parsed->port.has_value();
  url.port = parsed->port.value_or(url.tls ? 443 : 80);
  url.target = parsed->path_text();
  if (url.target.empty()) url.target = "/";
  if (parsed->query) url.target += "?" + *parsed->query;
  return url;
}

struct Client::Impl {
  explicit Impl(std::shared_ptr<platform::clock::Clock> wait_clock) : clock(std::move(wait_clock)) {}

  std::shared_ptr<platform::clock::Clock> clock;
  std::size_t message_limit = max_message_bytes;
  asio::io_context io{1};
  tcp::socket socket{io};
  std::shared_ptr<TlsConfig> tls_config;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;

  // Received bytes; those before `in_pos` are consumed.
  std::string in;
  std::size_t in_pos = 0;
  std::unique_ptr<char[]> chunk = std::make_unique<char[]>(kChunk);
  bool reading = false;
  error_code read_error;

  // A data message whose first fragments have arrived.
  bool in_message = false;
  Opcode message_kind = Opcode::Text;
  std::string message;
  // Set once the relay broke the protocol; every later read fails with it.
  std::optional<std::string> broken;

  std::string out;
  bool writing = false;
  error_code write_error;

  // Runs the handlers that are ready, then waits for more until `done()` holds or
  // the deadline passes. True when `done()` holds.
  template <class Done>
  bool settle(Done done, Clock::time_point deadline) {
    io.restart();
    io.poll();
    const auto timer = clock->timer(deadline);
    while (!done()) {
      if (timer->expired()) return false;
      const int wait_ms = timer->poll_timeout();
      io.restart();
      // A clock may leave no time to block; what is ready by now is still done.
      // A clock that keeps its deadline by a notice rather than a time-out (-1)
      // is looked at again every few milliseconds instead of in a busy loop.
      if (wait_ms > 0) {
        io.run_one_for(std::chrono::milliseconds(wait_ms));
      } else if (wait_ms < 0) {
        io.run_one_for(kNoticeClockLook);
      } else {
        io.poll();
      }
    }
    return true;
  }

  std::string_view available() const { return std::string_view(in).substr(in_pos); }

  void consume(std::size_t n) {
    in_pos += n;
    if (in_pos == in.size()) {
      in.clear();
      in_pos = 0;
    } else if (in_pos >= kChunk && in_pos * 2 >= in.size()) {
      in.erase(0, in_pos);
      in_pos = 0;
    }
  }

  // The end of the stream is a failure of its own kind: callers tell a relay that
  // hung up from a broken connection.
  Failure read_failure() const {
    if (read_error == asio::error::eof || read_error == asio::ssl::error::stream_truncated) {
      return Failure{Failure::Kind::Closed, "relay closed the connection"};
    }
    return client_failure("relay connection failed: " + read_error.message());
  }

  // Reads at least one more byte into `in`.
  std::expected<void, Failure> fill(Clock::time_point deadline) {
    if (!reading) {
      if (read_error) return std::unexpected(read_failure());
      reading = true;
      auto handler = [this](const error_code& ec, std::size_t n) {
        reading = false;
        if (ec) {
          read_error = ec;
        } else {
          in.append(chunk.get(), n);
        }
      };
      if (tls) {
        tls->async_read_some(asio::buffer(chunk.get(), kChunk), handler);
      } else {
        socket.async_read_some(asio::buffer(chunk.get(), kChunk), handler);
      }
    }
    if (!settle([this] { return !reading; }, deadline)) return std::unexpected(deadline_failure());
    if (read_error) return std::unexpected(read_failure());
    return {};
  }

  // Writes `out` completely.
  std::expected<void, Failure> flush(Clock::time_point deadline) {
    writing = true;
    auto handler = [this](const error_code& ec, std::size_t) {
      writing = false;
      if (ec) write_error = ec;
    };
    if (tls) {
      asio::async_write(*tls, asio::buffer(out), handler);
    } else {
      asio::async_write(socket, asio::buffer(out), handler);
    }
    return finish_write(deadline);
  }

  std::expected<void, Failure> finish_write(Clock::time_point deadline) {
    if (writing && !settle([this] { return !writing; }, deadline)) return std::unexpected(deadline_failure());
    if (write_error) return std::unexpected(client_failure("relay connection failed: " + write_error.message()));
    return {};
  }

  std::optional<std::string> check(const Header& h) const {
    if (h.reserved != 0) return "relay sent a frame with reserved bits set";
    if (h.masked) return "relay sent a masked frame";
    switch (h.opcode) {
      case 0x0:
      case 0x1:
      case 0x2:
      case 0x8:
      case 0x9:
      case 0xA: break;
      default: return fmt::format("relay sent a frame with the unknown opcode {}", h.opcode);
    }
    if (is_control(h.opcode)) {
      if (!h.fin) return "relay sent a fragmented control frame";
      if (h.length > kMaxControlPayload) return "relay sent a control frame longer than 125 bytes";
      return std::nullopt;
    }
    if (h.opcode == 0x0 && !in_message) return "relay sent a continuation frame outside a message";
    if (h.opcode != 0x0 && in_message) return "relay started a message inside a fragmented one";
    std::uint64_t so_far = in_message ? message.size() : 0;
    if (h.length > message_limit || so_far + h.length > message_limit) {
      return fmt::format("relay sent a message longer than {} bytes", message_limit);
    }
    return std::nullopt;
  }

  std::expected<void, Failure> connect(const Url& url, bool ip_literal, Clock::time_point deadline);
  std::expected<void, Failure> secure(const Url& url, bool ip_literal, std::shared_ptr<TlsConfig> config,
                                      Clock::time_point deadline);
  std::expected<void, Failure> upgrade(const Url& url, Clock::time_point deadline);
  std::expected<Message, Failure> read(Clock::time_point deadline);
  std::expected<void, Failure> write(Opcode kind, std::string_view payload, Clock::time_point deadline);

  // Takes in one complete frame; a finished message or control frame comes out.
  std::expected<std::optional<Message>, std::string> take(const Header& h, std::string_view payload) {
    auto opcode = static_cast<Opcode>(h.opcode);
    if (is_control(h.opcode)) return Message{opcode, std::string(payload)};
    if (opcode != Opcode::Continuation) {
      in_message = true;
      message_kind = opcode;
      message.clear();
    }
    message.append(payload);
    if (!h.fin) return std::nullopt;
    in_message = false;
    Message done{message_kind, std::move(message)};
    message.clear();
    if (done.kind == Opcode::Text && !platform::text::is_utf8(done.payload)) {
      return std::unexpected("relay sent a text message that is not valid UTF-8");
    }
    return done;
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

// Addresses: an IP literal is used as it is; a name goes to the resolver. Then each
// address in turn until one accepts.
std::expected<void, Failure> Client::Impl::connect(const Url& url, bool ip_literal, Clock::time_point deadline) {
  std::vector<tcp::endpoint> endpoints;
  if (ip_literal) {
    endpoints.emplace_back(asio::ip::make_address(url.host), url.port);
  } else {
    auto found = resolve(url.host, url.port, deadline, *clock);
    if (!found) return std::unexpected(found.error());
    endpoints = std::move(*found);
  }
  bool done = false;
  error_code connect_error;
  asio::async_connect(socket, endpoints, [&](const error_code& e, const tcp::endpoint&) {
    done = true;
    connect_error = e;
  });
  if (!settle([&] { return done; }, deadline)) return std::unexpected(deadline_failure());
  if (connect_error) {
    return std::unexpected(
        client_failure(fmt::format("cannot reach {}:{}: {}", url.host, url.port, connect_error.message())));
  }
  return {};
}

// The TLS handshake, the certificate checked for the URL's host name or address.
std::expected<void, Failure> Client::Impl::secure(const Url& url, bool ip_literal, std::shared_ptr<TlsConfig> config,
                                                  Clock::time_point deadline) {
  tls_config = std::move(config);
  tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket, tls_config->context);
  SSL* ssl = tls->native_handle();
  bool configured = true;
  if (ip_literal) {
    configured = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) == 1;
  } else {
    configured = SSL_set_tlsext_host_name(ssl, url.host.c_str()) == 1 && SSL_set1_host(ssl, url.host.c_str()) == 1;
  }
  if (!configured) {
    ERR_clear_error();
    return std::unexpected(client_failure("relay TLS host name could not be set"));
  }
  bool done = false;
  error_code handshake_error;
  tls->async_handshake(asio::ssl::stream_base::client, [&](const error_code& e) {
    done = true;
    handshake_error = e;
  });
  if (!settle([&] { return done; }, deadline)) return std::unexpected(deadline_failure());
  if (handshake_error) {
    long verify = SSL_get_verify_result(ssl);
    std::string cause = verify != X509_V_OK
                            ? fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify))
                            : handshake_error.message();
    ERR_clear_error();
    return std::unexpected(client_failure("relay TLS handshake failed: " + cause));
  }
  return {};
}

// The HTTP upgrade: the request, then the response's head, checked against RFC 6455.
std::expected<void, Failure> Client::Impl::upgrade(const Url& url, Clock::time_point deadline) {
  std::array<unsigned char, 16> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    ERR_clear_error();
    return std::unexpected(client_failure("random generator failed"));
  }
  std::string key = platform::base64::encode(nonce);
  bool default_port = url.port == (url.tls ? 443 : 80);
  std::string host_header = url.ipv6_literal ? "[" + url.host + "]" : url.host;
  if (!default_port) host_header += fmt::format(":{}", url.port);
  out = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {}\r\n\r\n",
                    url.target, host_header, key);
  if (auto sent = flush(deadline); !sent) return std::unexpected(sent.error());

  http::response_parser<http::empty_body> parser;
  for (;;) {
    std::string_view bytes = available();
    if (!bytes.empty()) {
      boost::beast::error_code parse_error;
      std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), parse_error);
      consume(used);
      if (parser.is_header_done()) break;
      if (parse_error && parse_error != http::error::need_more) {
        return std::unexpected(client_failure("relay sent a malformed upgrade response: " + parse_error.message()));
      }
    }
    if (auto more = fill(deadline); !more) {
      if (more.error().kind == Failure::Kind::Deadline) return std::unexpected(more.error());
      return std::unexpected(client_failure("relay closed the connection during the WebSocket upgrade"));
    }
  }
  const auto& response = parser.get();
  if (response.result_int() != 101) {
    return std::unexpected(
        client_failure(fmt::format("relay refused the WebSocket upgrade with HTTP status {}", response.result_int())));
  }
  auto field = [&](std::string_view name) {
    auto it = response.find(boost::beast::string_view(name.data(), name.size()));
    if (it == response.end()) return std::string_view{};
    return std::string_view(it->value().data(), it->value().size());
  };
  if (!has_token(field("Upgrade"), "websocket") || !has_token(field("Connection"), "upgrade")) {
    return std::unexpected(client_failure("relay answered the upgrade without switching to WebSocket"));
  }
  if (field("Sec-WebSocket-Accept") != accept_key(key)) {
    return std::unexpected(client_failure("relay answered the upgrade with a wrong Sec-WebSocket-Accept"));
  }
  if (!field("Sec-WebSocket-Extensions").empty() || !field("Sec-WebSocket-Protocol").empty()) {
    return std::unexpected(client_failure("relay chose a WebSocket extension or subprotocol that was not offered"));
  }
  return {};
}

std::expected<Client, Failure> Client::open(std::string_view url_text, std::shared_ptr<TlsConfig> tls_config,
                                            Clock::time_point deadline, std::shared_ptr<platform::clock::Clock> clock) {
  auto url = parse_url(url_text);
  if (!url) return std::unexpected(client_failure(url.error()));
  if (url->tls && tls_config == nullptr) return std::unexpected(client_failure("wss:// needs a TLS configuration"));
  error_code not_literal;
  (void)asio::ip::make_address(url->host, not_literal);
  const bool ip_literal = !not_literal;
  if (!ip_literal && url->ipv6_literal) return std::unexpected(client_failure("relay URL has an invalid IPv6 address"));
  if (!clock) clock = platform::clock::system();
  return without_exceptions([&]() -> std::expected<Client, Failure> {
    auto impl = std::make_unique<Impl>(std::move(clock));
    if (auto r = impl->connect(*url, ip_literal, deadline); !r) return std::unexpected(r.error());
    if (url->tls) {
      if (auto r = impl->secure(*url, ip_literal, std::move(tls_config), deadline); !r)
        return std::unexpected(r.error());
    }
    if (auto r = impl->upgrade(*url, deadline); !r) return std::unexpected(r.error());
    return Client(std::move(impl));
  });
}

void Client::limit_messages(std::size_t bytes) { impl_->message_limit = bytes; }

std::expected<Message, Failure> Client::read(Clock::time_point deadline) {
  return without_exceptions([&] { return impl_->read(deadline); });
}

std::expected<void, Failure> Client::write(Opcode kind, std::string_view payload, Clock::time_point deadline) {
  return without_exceptions([&] { return impl_->write(kind, payload, deadline); });
}

std::expected<Message, Failure> Client::Impl::read(Clock::time_point deadline) {
  Impl& s = *this;
  for (;;) {
    if (s.broken) return std::unexpected(client_failure(*s.broken));
    std::string_view bytes = s.available();
    if (auto header = parse_header(bytes)) {
      if (auto fault = s.check(*header)) {
        s.broken = *fault;
        continue;
      }
      if (bytes.size() - header->size >= header->length) {
        std::string_view payload = bytes.substr(header->size, static_cast<std::size_t>(header->length));
        auto taken = s.take(*header, payload);
        s.consume(header->size + static_cast<std::size_t>(header->length));
        if (!taken) {
          s.broken = taken.error();
          continue;
        }
        if (*taken) return std::move(**taken);
        continue;
      }
      s.in.reserve(s.in_pos + header->size + static_cast<std::size_t>(header->length));
    }
    if (auto more = s.fill(deadline); !more) return std::unexpected(more.error());
  }
}

std::expected<void, Failure> Client::Impl::write(Opcode kind, std::string_view payload, Clock::time_point deadline) {
  Impl& s = *this;
  // A frame that an earlier call left in flight goes out first.
  if (auto earlier = s.finish_write(deadline); !earlier) return earlier;
  std::array<unsigned char, 4> mask{};
  if (RAND_bytes(mask.data(), static_cast<int>(mask.size())) != 1) {
    ERR_clear_error();
    return std::unexpected(client_failure("random generator failed"));
  }
  std::size_t n = payload.size();
  s.out.clear();
  s.out.reserve(n + 14);
  s.out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(kind)));
  if (n < 126) {
    s.out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    s.out.push_back(static_cast<char>(0x80 | 126));
    put_length(s.out, n, 2);
  } else {
    s.out.push_back(static_cast<char>(0x80 | 127));
    put_length(s.out, n, 8);
  }
  s.out.append(reinterpret_cast<const char*>(mask.data()), mask.size());
  std::size_t start = s.out.size();
  s.out.append(payload);
  for (std::size_t i = 0; i < n; ++i) s.out[start + i] = static_cast<char>(s.out[start + i] ^ mask[i & 3]);
  return s.flush(deadline);
}

}  // namespace websocket
}  // namespace nostr_transport
