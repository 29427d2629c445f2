/*
 * Sends HTTP requests through libcurl and turns the outcome into a Response or an Error.
 * Client::send and Client::stream both end in Client::Shared::perform, which checks the request,
 * loads libcurl if needed, takes an easy handle from the pool, sets it up and blocks until the
 * transfer ends. Meanwhile libcurl calls on_header, on_body and on_progress, which record headers,
 * body and the reason for a stop in one Transfer on perform's stack. Nothing may call curl()
 * before curl_library has succeeded, and the handle must be reset before that Transfer goes away.
 */
#include "platform/http.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "platform/text.h"
#include "platform/tls.h"
#include "platform/url.h"
#include "platform/wipe.h"

namespace platform::http {
namespace {

// A limit on handles kept idle, not on requests running at once: when ten finish together and the
// pool is empty, eight are kept and two are closed.
constexpr std::size_t kIdleHandles = 8;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Takes CR and LF off the back only, since libcurl hands on_header each line with its line ending
// still on it.
std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// A header value may hold neither a line break nor a NUL: either would let the
// value smuggle in headers of its own.
bool is_safe_value(std::string_view value) {
  // The length 3 is given because the literal holds a NUL: built from the pointer alone, the set
  // would end before it and a NUL in a value would pass.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// libcurl, and the two dozen libraries under it (HTTP/2, IDN, SSH, LDAP, Kerberos,
// GnuTLS, ...), are loaded with the first request rather than when the program
// starts: mapping and relocating them was most of every start of the engine, and
// most commands send no request. The functions used here, looked up once; the
// library is never unloaded.
struct CurlLibrary {
  // decltype only reads the declarations in curl.h, so the types match the header while these
  // members need no link-time reference to libcurl.
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  // A variadic function: the argument must already have the type libcurl reads for the option,
  // hence 1L rather than 1 and the curl_off_t cast in set_method.
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

constexpr const char* kCurlSoname = "libcurl.so.4";

// The type of the into parameter is the one the address is cast to; it is left as it was when the
// symbol is missing.
template <typename Function>
bool curl_symbol(void* library, const char* name, Function& into, std::string& problem) {
  void* found = ::dlsym(library, name);
  if (found == nullptr) {
    problem = std::string(kCurlSoname) + " has no " + name;
    return false;
  }
  into = reinterpret_cast<Function>(found);
  return true;
}

std::expected<CurlLibrary, std::string> load_curl() {
  // RTLD_NOW binds the symbols here, so an unusable library fails at this call and not in the
  // middle of a request.
  void* library = ::dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(std::string("libcurl could not be loaded: ") + (why != nullptr ? why : kCurlSoname));
  }
  CurlLibrary loaded;
  std::string problem;
  const bool complete = curl_symbol(library, "curl_global_init", loaded.global_init, problem) &&
                        curl_symbol(library, "curl_easy_init", loaded.easy_init, problem) &&
                        curl_symbol(library, "curl_easy_setopt", loaded.easy_setopt, problem) &&
                        curl_symbol(library, "curl_easy_perform", loaded.easy_perform, problem) &&
                        curl_symbol(library, "curl_easy_getinfo", loaded.easy_getinfo, problem) &&
                        curl_symbol(library, "curl_easy_reset", loaded.easy_reset, problem) &&
                        curl_symbol(library, "curl_easy_cleanup", loaded.easy_cleanup, problem) &&
                        curl_symbol(library, "curl_easy_strerror", loaded.easy_strerror, problem) &&
                        curl_symbol(library, "curl_slist_append", loaded.slist_append, problem) &&
                        curl_symbol(library, "curl_slist_free_all", loaded.slist_free_all, problem);
  if (!complete) return std::unexpected("libcurl could not be loaded: " + problem);
  // Must come before any easy handle is made; as part of the one load, it can't be overtaken by a
  // request.
  loaded.global_init(CURL_GLOBAL_DEFAULT);
  return loaded;
}

// Loads libcurl once; every later call gives the same outcome.
const std::expected<CurlLibrary, std::string>& curl_library() {
  // The initialisation of a local static is thread-safe: requests that arrive together wait for
  // one load. A failure is kept as well, so loading isn't tried again in this process.
  static const std::expected<CurlLibrary, std::string> loaded = load_curl();
  return loaded;
}

// The loaded library; only called once `curl_library` has succeeded.
const CurlLibrary& curl() { return *curl_library(); }

// no_proxy from the environment, with the loopback names added: a request to this
// machine never goes through a proxy.
std::string no_proxy_list() {
  std::string list;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      list = value;
      break;
    }
  }
  // libcurl takes "*" as every host only when it is the whole list, so nothing may be added to it.
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  list += "localhost,127.0.0.1,::1";
  return list;
}

// Header lines may carry credentials: their copies are wiped before they are freed.
struct SlistFree {
  // strlen covers the whole line because check_request has refused NULs in names and values. The
  // walk has to come before slist_free_all, which frees the nodes.
  void operator()(curl_slist* list) const {
    for (curl_slist* node = list; node != nullptr; node = node->next) {
      if (node->data != nullptr) wipe_bytes(node->data, std::strlen(node->data));
    }
    curl().slist_free_all(list);
  }
};

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
  CURL* handle = nullptr;
  const Request* request = nullptr;
  // Null for Client::send: on_body then collects the body in the response.
  const Client::Sink* sink = nullptr;
  std::size_t body_limit = 0;
  Response response;
  // Whether learn_status has run, so that on_body asks libcurl once per transfer rather than for
  // each piece.
  bool head_known = false;
  bool head_complete = false;  // the final status line and headers have all arrived
  // This flag and the sink_stopped and stop_seen flags tell why a callback ended the transfer;
  // libcurl's own code says just that a write failed or a callback aborted.
  bool too_large = false;
  bool sink_stopped = false;
  bool stop_seen = false;
  long os_errno = 0;  // the system's error of a connection that failed
};

// Called for one header line at a time, with data that is not NUL-terminated. Returning anything
// but n makes libcurl fail the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after 100 Continue or a redirect): forget the last.
    t->response.headers.clear();
    t->head_complete = false;
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) {
    // The blank line ending the head.
    long status = 0;
    curl().easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    // A 1xx head is not the answer: after 100 Continue this stays false and the next status line
    // starts over, while a 404 counts as complete.
    t->head_complete = status >= 200;
    if (t->head_complete) t->response.status = static_cast<int>(status);
    return n;
  }
  t->response.headers.push_back(
      Header{lower(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
  return n;
}

// Called from on_body before the sink's first piece, so that the sink sees the status, and again
// by perform once the transfer is over, when a connection error is known too.
void learn_status(Transfer& t) {
  long status = 0;
  curl().easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  t.head_known = true;
  curl().easy_getinfo(t.handle, CURLINFO_OS_ERRNO, &t.os_errno);
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->request->stop.stop_requested()) {
    t->stop_seen = true;
    // Taking fewer bytes than were offered makes libcurl end the transfer with a write error;
    // transfer_error reads the flag to tell the real reason.
    return 0;
  }
  if (t->sink != nullptr) {
    if (!t->head_known) learn_status(*t);
    bool go_on = false;
    try {
      go_on = (*t->sink)(t->response, std::string_view(data, n));
    } catch (...) {
      go_on = false;  // an exception must not unwind through libcurl
    }
    if (!go_on) {
      t->sink_stopped = true;
      return 0;
    }
    return n;
  }
  // The body never grows past the limit, so the subtraction can't wrap. With a limit of 10 and 8
  // bytes held, a piece of 3 is refused (3 > 2) and a piece of 2 still fits.
  if (n > t->body_limit - t->response.body.size()) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

// A non-zero result ends the transfer with CURLE_ABORTED_BY_CALLBACK. This covers the times when
// on_body isn't called, such as connecting or waiting for the answer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->stop.stop_requested()) {
    t->stop_seen = true;
    return 1;
  }
  return 0;
}

// Used only when no callback flag explains the failure. Codes not listed, such as a failed receive
// or too many redirects, become Transfer.
ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return ErrorKind::Unreachable;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED: return ErrorKind::Tls;
    case CURLE_ABORTED_BY_CALLBACK: return ErrorKind::Cancelled;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT: return ErrorKind::Invalid;
    default: return ErrorKind::Transfer;
  }
}

Error invalid(std::string detail) { return Error{ErrorKind::Invalid, std::move(detail), nullptr}; }

// Out of line: inlined, its error string trips a false -Warray-bounds of GCC 12 at -O2.
[[gnu::noinline]] std::optional<Error> check_request(const Request& request) {
  // The token test keeps line breaks, blanks and colons out of the method and the header names, so
  // a name can't end early or start another line; an empty one fails too.
  if (!is_token(request.method)) return invalid("the method is not a valid token");
  for (const Header& h : request.headers) {
    if (!is_token(h.name)) return invalid("a header name is not a valid token");
    if (!is_safe_value(h.value)) return invalid("a header value holds a line break or a NUL");
  }
  return std::nullopt;
}

}  // namespace

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool is_field_value(std::string_view value) {
  for (char ch : value) {
    // char may be signed: without the cast a byte such as 0xE9 would be negative, compare below
    // 0x20 and be refused.
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

HeaderMap HeaderMap::from_list(const std::vector<Header>& headers) {
  HeaderMap map;
  // append groups equal names, so the list a: 1, b: 2, a: 3 becomes a: 1, a: 3, b: 2.
  for (const Header& h : headers) map.append(h.name, h.value);
  return map;
}

void HeaderMap::insert(std::string_view name, std::string value) {
  const std::string key = lower(name);
  auto first = std::find_if(entries_.begin(), entries_.end(), [&](const Header& h) { return h.name == key; });
  if (first == entries_.end()) {
    entries_.push_back(Header{key, std::move(value)});
    return;
  }
  first->value = std::move(value);
  // The values of one name stand side by side, so the walk may stop at the first other name. erase
  // returns the iterator to go on with, as the old one is no longer valid.
  auto next = first + 1;
  while (next != entries_.end() && next->name == key) next = entries_.erase(next);
}

void HeaderMap::append(std::string_view name, std::string value) {
  const std::string key = lower(name);
  auto last = std::find_if(entries_.rbegin(), entries_.rend(), [&](const Header& h) { return h.name == key; });
  if (last == entries_.rend()) {
    entries_.push_back(Header{key, std::move(value)});
    return;
  }
  // base() of a reverse iterator points one past the element it refers to, so the new value lands
  // right after the name's last one and the grouping holds.
  entries_.insert(last.base(), Header{key, std::move(value)});
}

void HeaderMap::erase(std::string_view name) {
  const std::string key = lower(name);
  std::erase_if(entries_, [&](const Header& h) { return h.name == key; });
}

// The view points into the map: it must not be used after the map is changed or destroyed.
std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
  const std::string key = lower(name);
  for (const Header& h : entries_) {
    if (h.name == key) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> HeaderMap::get_all(std::string_view name) const {
  const std::string key = lower(name);
  std::vector<std::string_view> values;
  for (const Header& h : entries_) {
    if (h.name == key) values.emplace_back(h.value);
  }
  return values;
}

bool HeaderMap::contains(std::string_view name) const { return get(name).has_value(); }

// The words are looked for anywhere in the name, so "x-api-key" is caught, and so is a plain name
// such as "author", which holds "auth". The cookie headers are named in full because none of the
// words matches them.
bool is_sensitive_header(std::string_view name) {
  const std::string n = lower(name);
  if (n == "authorization" || n == "proxy-authorization" || n == "cookie" || n == "set-cookie") {
    return true;
  }
  for (std::string_view word : {"key", "token", "secret", "password", "auth", "session", "credential"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string describe_headers(const std::vector<Header>& headers) {
  std::string out;
  for (const Header& h : headers) {
    out += h.name;
    out += ": ";
    out += is_sensitive_header(h.name) ? std::string_view("<hidden>") : std::string_view(h.value);
    out += '\n';
  }
  return out;
}

int Error::status() const { return head ? head->status : 0; }

std::string Error::message() const {
  switch (kind) {
    case ErrorKind::Invalid: return "the request is not valid: " + detail;
    case ErrorKind::Unreachable: return "could not connect: " + detail;
    case ErrorKind::Timeout: return "the request timed out";
    case ErrorKind::Tls: return "the secure connection failed: " + detail;
    case ErrorKind::Cancelled: return "the request was cancelled";
    case ErrorKind::TooLarge: return "the response body is too large: " + detail;
    case ErrorKind::Transfer: break;
  }
  return "the transfer failed: " + detail;
}

std::string body_text(std::string_view body, std::optional<std::string_view> content_type) {
  std::string_view label;
  if (content_type) {
    // The "charset" parameter: parameters follow ";", names are case-insensitive,
    // and the value may be quoted.
    std::string_view rest = *content_type;
    // Each turn drops everything up to the next semicolon, so the media type itself is skipped
    // first. For text/html; a=b; charset="utf-8" the first turn looks at a=b, the second at the
    // charset, and the label is utf-8 without its quotes. The first charset found wins.
    while (true) {
      const auto semicolon = rest.find(';');
      if (semicolon == std::string_view::npos) break;
      rest.remove_prefix(semicolon + 1);
      std::string_view parameter = trim_ows(rest.substr(0, rest.find(';')));
      const auto equals = parameter.find('=');
      if (equals == std::string_view::npos || !text::ascii_iequals(trim_ows(parameter.substr(0, equals)), "charset"))
        continue;
      std::string_view value = trim_ows(parameter.substr(equals + 1));
      // At least two characters are needed: a lone quote would count as its own closing quote, and
      // front() of an empty view is undefined.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      label = value;
      break;
    }
  }
  return text::decode_charset(body, label);
}

std::string body_text(const Response& response) { return body_text(response.body, response.header("content-type")); }

std::optional<std::string_view> Response::header(std::string_view name) const {
  // The view returned points into these headers, so it lasts no longer than they do.
  for (const Header& h : headers) {
    if (text::ascii_iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// The options and a pool of idle easy handles. An idle handle keeps its open
// connections, so the next request to the same server reuses them.
struct Client::Shared {
  explicit Shared(Options o) : options(std::move(o)) {}
  // A handle becomes idle only after a request has loaded libcurl, so a client that sent none has
  // an empty pool here and never reaches curl().
  ~Shared() {
    for (CURL* h : idle) curl().easy_cleanup(h);
  }

  // A handle is out of the pool while in use, so no two threads work with the same one, which
  // libcurl forbids. Null when libcurl can't make a new one.
  CURL* take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        // The handle returned last is taken first: its connections are the likeliest to be still
        // open.
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl().easy_init();
  }

  // The reset also drops the pointers to perform's Transfer, header list and request body, which
  // may be gone once perform returns. It comes before the push, since from then on another thread
  // can take the handle.
  void give_back(CURL* h) {
    curl().easy_reset(h);  // forgets every option; keeps the connections
    std::lock_guard lock(mutex);
    if (idle.size() < kIdleHandles) {
      idle.push_back(h);
      return;
    }
    curl().easy_cleanup(h);
  }

  std::expected<Response, Error> perform(const Request& request, const Sink* sink);

  // Not changed after construction, so it is read without the lock; the mutex guards the idle list
  // alone.
  Options options;
  std::mutex mutex;
  std::vector<CURL*> idle;
};

namespace {

// The request's URL as the program's URL reader reads it, written back in the
// reader's form: the address a setting was checked as is the address sent, and
// blanks, backslashes and the like never reach libcurl raw.
std::expected<std::string, Error> sent_url(std::string_view text) {
  const auto url = platform::url::parse(text);
  if (!url)
    return std::unexpected(invalid(std::string("the URL does not read: ") + std::string(url::message(url.error()))));
  if (url->scheme != "http" && url->scheme != "https") return std::unexpected(invalid("the URL is not http or https"));
  return url->serialize();
}

// The request's header lines as libcurl takes them; none when memory ran out.
// "Name;" sends a header with an empty value; "Name:" would remove it. "Expect:"
// turns off the 100-continue round trip.
std::unique_ptr<curl_slist, SlistFree> header_list(const Request& request, bool& complete) {
  std::vector<std::string> lines;
  for (const Header& hd : request.headers) {
    lines.push_back(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
  }
  lines.emplace_back("Expect:");
  std::unique_ptr<curl_slist, SlistFree> headers;
  complete = true;
  for (const std::string& line : lines) {
    // On failure slist_append returns null and leaves the list as it was, so the unique_ptr still
    // owns and frees it. The partial list is returned with complete set to false, and perform then
    // sends nothing.
    curl_slist* next = curl().slist_append(headers.get(), line.c_str());
    if (next == nullptr) {
      complete = false;
      break;
    }
    (void)headers.release();  // `next` is the same list, grown
    // Without the release above, reset would free the old head, which from the second line on is
    // the very list being stored.
    headers.reset(next);
  }
  for (std::string& line : lines) wipe(line);  // the list holds its own copies
  return headers;
}

// Where the request goes and how: protocols, proxies, redirects and a TLS that
// trusts exactly the program's root set (`roots`), neither the system's CA file
// nor its CA folder.
void set_connection(CURL* h, const Options& options, const std::string& url, curl_blob* roots,
                    const std::string& no_proxy) {
  // libcurl copies string options as they are set, so the URL and the proxy list need not outlive
  // this call; the header list and the body are not copied.
  curl().easy_setopt(h, CURLOPT_URL, url.c_str());
  curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its time-outs, which would touch the whole process and
  // not just this thread's request.
  curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(h, CURLOPT_VERBOSE, 0L);
  curl().easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl().easy_setopt(h, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);  // none of them to a proxy
  curl().easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  // 2TLS offers HTTP/2 during the TLS handshake only; a plain http request stays on HTTP/1.1.
  curl().easy_setopt(h, CURLOPT_HTTP_VERSION,
                     options.version == Version::Http1_1 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
  curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  // Matters only when redirects are followed: a sixth one fails the request, with the kind
  // Transfer.
  curl().easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl().easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  if (!options.use_proxy) curl().easy_setopt(h, CURLOPT_PROXY, "");

  curl().easy_setopt(h, CURLOPT_CAINFO_BLOB, roots);
  // libcurl may be built with default CA paths; null clears them, so that the blob is the one
  // source of roots. A proxy reached over TLS has options of its own, hence the same three again
  // below.
  curl().easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  curl().easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  curl().easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, roots);
  curl().easy_setopt(h, CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr));
  curl().easy_setopt(h, CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
  curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate name the host asked for; VERIFYPEER alone checks only the
  // chain.
  curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // A lower bound: TLS 1.3 can still be negotiated.
  curl().easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
}

void set_time_limits(CURL* h, const Options& options, const Request& request) {
  curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  const auto total = request.total_timeout ? request.total_timeout : options.total_timeout;
  // 0 is libcurl's value for no limit.
  curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, total ? static_cast<long>(total->count()) : 0L);
  if (options.idle_timeout) {
    // libcurl counts in whole seconds, so the time is rounded up: 1500 ms gives (1500 + 999) /
    // 1000 = 2. 0 ms is raised to 1, as 0 would switch the check off.
    const long seconds = std::max<long>(1, static_cast<long>((options.idle_timeout->count() + 999) / 1000));
    curl().easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl().easy_setopt(h, CURLOPT_LOW_SPEED_TIME, seconds);
  }
}

void set_method(CURL* h, const Request& request) {
  if (request.method == "HEAD") {
    // NOBODY tells libcurl that no body follows the head; with the method's name alone it would
    // wait for one. A body set on a HEAD request isn't sent.
    curl().easy_setopt(h, CURLOPT_NOBODY, 1L);
    return;
  }
  // An empty PUT still goes through POSTFIELDS, with size 0; an empty DELETE only sets the
  // method's name.
  const bool has_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                        request.method == "PATCH";
  if (has_body) {
    // The size is stated because libcurl would otherwise use strlen and cut the body at its first
    // NUL.
    curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // The pointer is kept, not copied: the request must stay unchanged until the transfer ends.
    // POSTFIELDS also makes the method POST, which the custom names below override.
    curl().easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }
  if (request.method != "GET" && request.method != "POST") {
    curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET" && has_body) {
    curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
  }
}

void set_callbacks(CURL* h, Transfer& t) {
  curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl().easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl().easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // on_progress is called only when NOPROGRESS is off.
  curl().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl().easy_setopt(h, CURLOPT_XFERINFODATA, &t);
}

// The error of a failed transfer, with the response's head when it arrived whole.
Error transfer_error(CURLcode code, Transfer& t, std::size_t body_limit) {
  // The flags come before the code, since a stop from on_body arrives as CURLE_WRITE_ERROR, which
  // kind_of would call Transfer.
  Error error = t.too_large ? Error{ErrorKind::TooLarge, "more than " + std::to_string(body_limit) + " bytes", nullptr}
                : (t.stop_seen || t.sink_stopped) ? Error{ErrorKind::Cancelled, {}, nullptr}
                                                  : Error{kind_of(code), curl().easy_strerror(code), nullptr};
  // A connection that failed says why, as the system told it ("Connection refused").
  if (code == CURLE_COULDNT_CONNECT && t.os_errno != 0 && error.kind == ErrorKind::Unreachable) {
    error.detail += " (" + std::generic_category().message(static_cast<int>(t.os_errno)) + ")";
  }
  if (t.head_complete) {
    auto head = std::make_shared<Response>();
    head->status = t.response.status;
    // Only the status and headers move over; a part of the body already received is dropped.
    head->headers = std::move(t.response.headers);
    error.head = std::move(head);
  }
  return error;
}

}  // namespace

std::expected<Response, Error> Client::Shared::perform(const Request& request, const Sink* sink) {
  // The checks come first, so a bad request, or one already stopped, fails without loading libcurl
  // or taking a handle.
  if (auto bad = check_request(request)) return std::unexpected(std::move(*bad));
  const auto url = sent_url(request.url);
  if (!url) return std::unexpected(url.error());
  if (request.stop.stop_requested()) return std::unexpected(Error{ErrorKind::Cancelled, {}, nullptr});
  if (const auto& library = curl_library(); !library) {
    return std::unexpected(Error{ErrorKind::Transfer, library.error(), nullptr});
  }

  CURL* h = take();
  if (h == nullptr) return std::unexpected(Error{ErrorKind::Transfer, "could not start a transfer", nullptr});

  Transfer t;
  t.handle = h;
  t.request = &request;
  t.sink = sink;
  t.body_limit = options.body_limit;

  bool headers_ok = false;
  // libcurl keeps only a pointer to this list, so it must live until easy_perform has returned.
  const auto headers = header_list(request, headers_ok);
  const std::string roots = platform::tls::trusted_roots_pem();
  // The cast is needed because curl_blob has a non-const pointer; with CURL_BLOB_COPY libcurl
  // takes its own copy of the bytes.
  curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_COPY};
  const std::string no_proxy = no_proxy_list();

  // A pooled handle comes back with its options reset, so they are set again for every request;
  // one left out falls back to libcurl's default.
  set_connection(h, options, *url, &blob, no_proxy);
  curl().easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  set_time_limits(h, options, request);
  set_method(h, request);
  set_callbacks(h, t);

  const CURLcode code = headers_ok ? curl().easy_perform(h) : CURLE_OUT_OF_MEMORY;
  // Has to come before give_back, after which another thread may be using the handle.
  if (headers_ok) learn_status(t);
  give_back(h);

  // CURLE_OK speaks of the exchange, not the status: a 404 or 500 is a Response here. After
  // Client::stream its body is empty, as the sink had the pieces.
  if (code == CURLE_OK) return std::move(t.response);
  return std::unexpected(transfer_error(code, t, options.body_limit));
}

Client::Client(Options options) : shared_(std::make_shared<Shared>(std::move(options))) {}
Client::~Client() = default;
Client::Client(const Client&) = default;
Client& Client::operator=(const Client&) = default;
// A moved-from client has no Shared, so it must be assigned again before its other methods are
// called.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

const Options& Client::options() const { return shared_->options; }

std::expected<Response, Error> Client::send(const Request& request) const { return shared_->perform(request, nullptr); }

std::expected<Response, Error> Client::stream(const Request& request, const Sink& sink) const {
  // The sink's address is enough, since perform blocks until the transfer is over. What the sink
  // throws is caught in on_body and ends the call as Cancelled.
  return shared_->perform(request, &sink);
}

}  // namespace platform::http
