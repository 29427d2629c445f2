#include "nostr_transport/relay_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "nostr/contracts/json.h"
#include "platform/json_text.h"

namespace relay_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nostr::domain::event::Event;
using Value = nlohmann::ordered_json;

namespace {

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making the test certificate failed at ") + what);
}

template <class Stream>
class BeastSession final : public Session {
 public:
  explicit BeastSession(websocket::stream<Stream>& ws) : ws_(ws) {
    ws_.auto_fragment(false);
    ws_.read_message_max(8 * 1024 * 1024);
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
    data.assign(payload.data(), payload.size());
    ws_.ping(data);
  }
  void pong(std::string_view payload) override {
    websocket::ping_data data;
    data.assign(payload.data(), payload.size());
    ws_.pong(data);
  }
  void close_frame() override { raw(std::string_view("\x88\x00", 2)); }
  void raw(std::string_view bytes) override { asio::write(ws_.next_layer(), asio::buffer(bytes.data(), bytes.size())); }
  void hang_up() override { beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both); }
  void delivered() override {
    // The send queue holds what was written and not yet acknowledged.
    const int fd = beast::get_lowest_layer(ws_).native_handle();
    for (int queued = 1; ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0;) std::this_thread::yield();
  }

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
  websocket::stream<Stream>& ws_;
};

// Runs the script, then reads until the client goes away.
template <class Stream>
void serve(websocket::stream<Stream>& ws, const Script& script, Record& out) {
  BeastSession<Stream> session(ws);
  try {
    script(session);
  } catch (const std::exception& e) {
    session.record.failure = e.what();
  }
  while (session.read()) {
  }
  out = std::move(session.record);
}

}  // namespace

TlsIdentity make_identity(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) {
  static std::atomic<int> serial{1};
  int number = serial++;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  X509* cert = X509_new();
  check(cert != nullptr, "certificate");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), number);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  // A name of its own, so that no two test certificates share a subject.
  std::string common_name = fmt::format("test relay {} of process {}", number, ::getpid());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert, name);
  std::string alt_names;
  for (const auto& dns : dns_names) alt_names += (alt_names.empty() ? "" : ",") + ("DNS:" + dns);
  for (const auto& ip : ip_addresses) alt_names += (alt_names.empty() ? "" : ",") + ("IP:" + ip);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, alt_names.c_str());
  check(extension != nullptr, "subject alternative names");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
  check(X509_sign(cert, key, EVP_sha256()) > 0, "signature");

  TlsIdentity identity;
  BIO* cert_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert_bio, cert);
  identity.certificate_pem = bio_text(cert_bio);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  identity.key_pem = bio_text(key_bio);
  BIO_free(key_bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return identity;
}

std::string accept_key(std::string_view key) {
  std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr);
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(length));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Event Session::read_auth() {
  auto text = read();
  if (!text) throw std::runtime_error("the client sent no AUTH message");
  auto value = nostr::contracts::json::parse_strict(*text);
  if (!value) throw std::runtime_error("the AUTH message is not JSON: " + value.error().display());
  if (!value->is_array() || value->size() != 2 || (*value)[0] != "AUTH") {
    throw std::runtime_error("not an AUTH message: " + *text);
  }
  auto event = Event::from_json((*value)[1]);
  if (!event) throw std::runtime_error("the AUTH event does not read: " + event.error());
  record.auth_event = *event;
  return std::move(*event);
}

Event Session::authenticate(std::string_view challenge) {
  text(platform::json::compact(Value::array({"AUTH", std::string(challenge)})));
  return acknowledge(challenge);
}

Event Session::acknowledge(std::string_view challenge) {
  Event event = read_auth();
  if (event.kind != 22242) throw std::runtime_error(fmt::format("the AUTH event has kind {}", event.kind));
  auto challenges = event.tag_values("challenge");
  if (std::ranges::distance(challenges) != 1 || *challenges.begin() != challenge) {
    throw std::runtime_error("the AUTH event does not carry the challenge");
  }
  if (auto s = event.validate_nip01_structure(); !s) throw std::runtime_error(s.error().message());
  if (auto c = event.validate_crypto(); !c) throw std::runtime_error(c.error().message());
  text(platform::json::compact(Value::array({"OK", event.id, true, ""})));
  return event;
}

struct RelayServer::Listener {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::promise<void> done;
  std::future<void> finished = done.get_future();
};

RelayServer::RelayServer(Script script, std::optional<TlsIdentity> tls)
    : RelayServer(std::move(script), std::move(tls), UpgradeAnswer{}) {}

std::unique_ptr<RelayServer> RelayServer::answering_upgrade_with(UpgradeAnswer answer) {
  return std::unique_ptr<RelayServer>(new RelayServer({}, std::nullopt, std::move(answer)));
}

RelayServer::RelayServer(Script script, std::optional<TlsIdentity> tls, UpgradeAnswer upgrade_answer)
    : listener_(std::make_unique<Listener>()), tls_(std::move(tls)), upgrade_answer_(std::move(upgrade_answer)) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  listener_->acceptor.open(endpoint.protocol());
  listener_->acceptor.bind(endpoint);
  listener_->acceptor.listen();
  port_ = listener_->acceptor.local_endpoint().port();
  thread_ = std::thread([this, script = std::move(script)] {
    run(script);
    listener_->done.set_value();
  });
}

RelayServer::~RelayServer() {
  set_peer(-2);  // no new peer will be registered; the current one is shut down
  ::shutdown(listener_->acceptor.native_handle(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
}

std::string RelayServer::url() const { return fmt::format("{}://127.0.0.1:{}", tls_ ? "wss" : "ws", port_); }

void RelayServer::set_peer(int fd) {
  std::lock_guard lock(mutex_);
  if (fd == -2) {
    if (peer_fd_ >= 0) ::shutdown(peer_fd_, SHUT_RDWR);
  }
  peer_fd_ = fd;
}

Record RelayServer::finish() {
  if (connections() == 0) ::shutdown(listener_->acceptor.native_handle(), SHUT_RDWR);
  // A client that is still connected after this long is a broken test: cut it off.
  if (listener_->finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready) set_peer(-2);
  if (thread_.joinable()) thread_.join();
  return record_;
}

void RelayServer::run(Script script) {
  tcp::socket socket(listener_->io);
  beast::error_code ec;
  listener_->acceptor.accept(socket, ec);
  if (ec) return;
  ++connections_;
  {
    std::lock_guard lock(mutex_);
    if (peer_fd_ == -2) return;  // the server is going away
    peer_fd_ = socket.native_handle();
  }
  Record record;
  try {
    if (upgrade_answer_) {
      struct Forget {
        RelayServer* server;
        ~Forget() { server->set_peer(-1); }
      } forget{this};
      beast::flat_buffer buffer;
      beast::http::request<beast::http::string_body> request;
      beast::http::read(socket, buffer, request);
      auto key = request[beast::http::field::sec_websocket_key];
      asio::write(socket, asio::buffer(upgrade_answer_(std::string_view(key.data(), key.size()))));
      beast::error_code read_error;
      std::array<char, 512> sink{};
      while (!read_error) socket.read_some(asio::buffer(sink), read_error);
    } else if (tls_) {
      asio::ssl::context context(asio::ssl::context::tls_server);
      context.use_certificate_chain(asio::buffer(tls_->certificate_pem));
      context.use_private_key(asio::buffer(tls_->key_pem), asio::ssl::context::pem);
      websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(socket), context);
      struct Forget {
        RelayServer* server;
        ~Forget() { server->set_peer(-1); }
      } forget{this};
      ws.next_layer().handshake(asio::ssl::stream_base::server);
      const char* server_name = SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
      ws.accept();
      serve(ws, script, record);
      if (server_name != nullptr) record.server_name = server_name;
    } else {
      websocket::stream<tcp::socket> ws(std::move(socket));
      struct Forget {
        RelayServer* server;
        ~Forget() { server->set_peer(-1); }
      } forget{this};
      ws.accept();
      serve(ws, script, record);
    }
  } catch (const std::exception& e) {
    if (record.failure.empty()) record.failure = e.what();
  }
  record_ = std::move(record);
}

}  // namespace relay_test
