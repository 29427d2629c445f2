#pragma once
// The program's one HTTP client, over libcurl. Every network client of the program
// sends its requests through it and takes its base address as a setting, so tests
// point it at a server on 127.0.0.1. libcurl is loaded with the first request, so
// a program that sends none never loads it; when it cannot be loaded, every
// request fails with a transfer error that says so.
//
// What it promises:
//   - the request's URL read by the program's URL reader (platform/url.h) and sent
//     in the reader's written form, so that an address checked as a setting is the
//     address asked; a URL the reader refuses, or not http or https, is invalid;
//   - a connect time-out and, when set, an overall time-out and an idle time-out;
//   - a bounded body for `send`, and a streamed body for `stream`;
//   - cancellation through the request's std::stop_token (checked from libcurl's
//     progress callback, so a stop is seen within about a second even on a stalled
//     connection);
//   - HTTP/1.1 and HTTP/2 (negotiated over TLS), proxies from the environment
//     (http_proxy, https_proxy, no_proxy; loopback addresses never go through one);
//   - TLS that trusts only the program's built-in root set (platform::tls), never
//     the system store;
//   - errors that name their class and libcurl's generic reason, never the URL;
//     request headers that carry credentials are never shown in any text
//     (`describe_headers`), and libcurl's verbose output is never turned on.
//
// A `Client` is cheap to copy: copies share one pool of idle connections. Its const
// methods may be called from any number of threads at once; each request runs on
// the calling thread and blocks it until the answer is complete or the request
// fails.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

struct Header {
  std::string name;
  std::string value;

  bool operator==(const Header&) const = default;
};

// RFC 9110 token characters: what a method or a header name may be made of.
bool is_token(std::string_view text);

// A header value as a field value may be written: every byte a tab, or from 0x20 to
// 0xFF except 0x7F (bytes from 0x80 up are allowed but are not text).
bool is_field_value(std::string_view value);

// Headers as an ordered multimap: names lower-case, a name may hold several values
// in the order they were added, and the values of one name stay together. `insert`
// replaces every value of a name in the name's place (a new name goes last);
// `append` adds one after the name's values. Iterating gives every (name, value)
// pair, names in their order. Lookups lower-case the name they are given. Names and
// values are not checked here: the client checks them before sending.
class HeaderMap {
 public:
  HeaderMap() = default;
  // Appends every header of the list, in order.
  static HeaderMap from_list(const std::vector<Header>& headers);

  void insert(std::string_view name, std::string value);
  void append(std::string_view name, std::string value);
  void erase(std::string_view name);

  // The first value of the name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const;

  // The number of values, and whether there are none.
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<Header>& list() const { return entries_; }
  std::vector<Header>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Header>::const_iterator end() const { return entries_.end(); }

  bool operator==(const HeaderMap&) const = default;

 private:
  std::vector<Header> entries_;
};

// True for headers whose value is a credential: authorization, cookies, and any
// name that speaks of a key, a token, a secret, a password or a session.
bool is_sensitive_header(std::string_view name);

// "name: value" lines for diagnostics, with the value of every sensitive header
// replaced by "<hidden>".
std::string describe_headers(const std::vector<Header>& headers);

enum class ErrorKind {
  Invalid,      // the request itself is malformed (URL, method, a header)
  Unreachable,  // no connection: the name did not resolve or nobody answered
  Timeout,      // the connect, overall or idle time-out passed
  Tls,          // the secure connection failed, an untrusted certificate included
  Cancelled,    // the stop token fired, or the body sink asked to stop
  TooLarge,     // the body grew past the client's limit
  Transfer,     // anything else that broke the exchange
};

struct Response;

struct Error {
  ErrorKind kind = ErrorKind::Transfer;
  std::string detail;  // libcurl's generic reason or our own; never the URL
  // When the status line and headers had arrived before the failure (the body broke
  // off or timed out), they are kept here, with an empty body.
  std::shared_ptr<const Response> head;
  // The status of that head, or 0 when no response came.
  int status() const;

  // One line for people: "the request timed out", "could not connect: ...".
  std::string message() const;
};

enum class Version {
  Negotiate,  // HTTP/2 over TLS when the server offers it, else HTTP/1.1
  Http1_1,
};

struct Options {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // For the whole exchange, connecting included; none means no overall limit.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Fails a transfer that receives nothing for this long; none means no limit.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // The most body bytes `send` keeps; beyond it the request fails as TooLarge.
  std::size_t body_limit = 16 * 1024 * 1024;
  Version version = Version::Negotiate;
  bool follow_redirects = false;
  // Whether proxies from the environment are used at all; loopback addresses never
  // go through one either way.
  bool use_proxy = true;
  std::string user_agent = "pellumbrix";
};

struct Request {
  std::string method = "GET";
  std::string url;  // http:// or https:// only
  std::vector<Header> headers;
  std::string body;  // sent when not empty, and always for POST, PUT and PATCH
  // Replaces the client's overall time-out for this request.
  std::optional<std::chrono::milliseconds> total_timeout;
  std::stop_token stop;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // names lower-cased, values trimmed, in arrival order
  std::string body;

  // The first header of that name (compared without regard to ASCII case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// A body as text in the character set its content type names ("charset=..."), UTF-8
// when it names none; bytes that do not decode become U+FFFD (platform::text::
// decode_charset).
std::string body_text(std::string_view body, std::optional<std::string_view> content_type);
std::string body_text(const Response& response);

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&);
  Client& operator=(const Client&);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  const Options& options() const;

  // Sends the request and reads the whole answer, whatever its status.
  std::expected<Response, Error> send(const Request& request) const;

  // Sends the request and hands the body to `sink` piece by piece as it arrives,
  // with the status and headers (the `Response` it is given has an empty body).
  // When `sink` returns false the transfer stops and the call fails as Cancelled.
  // The body limit does not apply. Answers the status and headers.
  using Sink = std::function<bool(const Response& head, std::string_view piece)>;
  std::expected<Response, Error> stream(const Request& request, const Sink& sink) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform::http
