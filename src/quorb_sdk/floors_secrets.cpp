// The secret kinds of the floors: where a place lets them look at files, a path
// is judged as the system resolves it (links followed), and a key file by what
// it holds. The rules of the path text are secret_paths.cpp's.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base64.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/wipe.h"
#include "quorb_boundary/private_places.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/detail/secret_rules.h"
#include "quorb_sdk/floors_names.h"
#include "quorb_sdk/floors_secret_kinds.h"
#include "quorb_sdk/secret_paths.h"
#include "user_home/user_home.h"

namespace quorb_sdk::floors::detail {
namespace {

// The folders of a workspace that hold its tests' data: a key file below one
// is a fixture of the workspace. Their names, and those of the tests' folders,
// are compared in either letter case (.NET's "TestData", "Tests").
constexpr std::array<std::string_view, 5> fixture_folders = {"fixtures", "__fixtures__", "testdata", "test-data",
                                                             "test_data"};
// The folders of a workspace's tests: a key file below one is a fixture where
// the folder holds the tests' code too, not where it only names an environment
// ("deploy/test/server.pem").
constexpr std::array<std::string_view, 4> test_folders = {"test", "tests", "__tests__", "spec"};
// The endings of the files of code a tests' folder holds.
constexpr std::array<std::string_view, 32> code_endings = {
    ".py",  ".js",   ".mjs", ".cjs", ".ts",   ".tsx", ".jsx", ".go",  ".rs",   ".c",     ".cc",
    ".cpp", ".cxx",  ".h",   ".hpp", ".java", ".kt",  ".rb",  ".php", ".cs",   ".swift", ".scala",
    ".sh",  ".bats", ".ex",  ".exs", ".erl",  ".lua", ".pl",  ".t",   ".dart", ".zig"};
// How much of a tests' folder is looked through for its code.
constexpr std::size_t test_code_entry_limit = 512;
// The PEM blocks that hold no private key: certificates, requests, revocation
// lists, public keys and parameters.
constexpr std::array<std::string_view, 13> public_pem_labels = {"CERTIFICATE",
                                                                "TRUSTED CERTIFICATE",
                                                                "X509 CRL",
                                                                "CERTIFICATE REQUEST",
                                                                "NEW CERTIFICATE REQUEST",
                                                                "PUBLIC KEY",
                                                                "RSA PUBLIC KEY",
                                                                "PKCS7",
                                                                "CMS",
                                                                "DH PARAMETERS",
                                                                "EC PARAMETERS",
                                                                "X9.42 DH PARAMETERS",
                                                                "PGP PUBLIC KEY BLOCK"};
// The most bytes of a key file read whole to tell what it holds, with a bundle
// of certificates before its key.
constexpr std::size_t key_file_limit = 1024 * 1024;
// The folders of the system's own files, whose reading may wait or take what
// it reads ("/proc/kmsg"): never looked into.
constexpr std::array<std::string_view, 3> system_file_folders = {"/proc/", "/sys/", "/dev/"};

// Whether a folder of tests holds the tests' code: a file of code below it.
bool holds_test_code(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  std::size_t entries = 0;
  fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied, error);
  for (const fs::recursive_directory_iterator end; !error && walk != end; walk.increment(error)) {
    if (++entries > test_code_entry_limit) return false;
    const std::string name = walk->path().filename().string();
    if (std::any_of(code_endings.begin(), code_endings.end(),
                    [&](std::string_view ending) { return name.size() > ending.size() && name.ends_with(ending); }) &&
        walk->is_regular_file(error)) {
      return true;
    }
  }
  return false;
}

// Whether a source set of a build (the "SET" of "src/SET/resources") is one of
// tests: "test", "integrationTest", "testFixtures", "androidTest".
bool test_source_set(std::string_view name) {
  return platform::text::ascii_lower(name).find("test") != std::string::npos;
}

// Whether a key file is a fixture of the place's workspace, by where it lies and
// what lies beside it: inside the workspace (as the system resolves both), below
// a folder of the tests' data ("fixtures", "testdata", ...) or a test source
// set's resources ("src/test/resources", "src/integrationTest/resources"),
// whether or not the tests' code lies beside them yet, or below a folder of
// tests that holds the tests' code. A folder's name alone makes no other
// fixture: "infra/testing" names an environment, "src/main/resources" the
// program's own files. A key the command itself puts there reads its source
// first, which is judged as it is.
bool fixture_key(const std::filesystem::path& real, const Place& place) {
  if (!place.folder) return false;
  const auto folder = platform::files::real_path(*place.folder);
  if (!folder || !platform::files::lies_under(real, *folder)) return false;
  const std::filesystem::path inside = real.parent_path().lexically_relative(*folder);
  std::filesystem::path walked = *folder;
  std::vector<std::string> parts;
  for (const std::filesystem::path& part : inside) {
    walked /= part;
    parts.push_back(part.native());
    const std::string lower = platform::text::ascii_lower(part.native());
    if (named_in(fixture_folders, lower)) return true;
    const std::size_t n = parts.size();
    if (n >= 3 && parts[n - 1] == "resources" && parts[n - 3] == "src" && test_source_set(parts[n - 2])) return true;
    if (named_in(test_folders, lower) && holds_test_code(walked)) return true;
  }
  return false;
}

// The labels of a text's PEM blocks ("-----BEGIN LABEL-----"), in order.
std::vector<std::string_view> pem_labels(std::string_view text) {
  constexpr std::string_view begin = "-----BEGIN ";
  std::vector<std::string_view> labels;
  for (std::size_t at = text.find(begin); at != std::string_view::npos; at = text.find(begin, at + 1)) {
    const std::size_t from = at + begin.size();
    const std::size_t end = text.find("-----", from);
    if (end == std::string_view::npos) break;
    labels.push_back(text.substr(from, end - from));
  }
  return labels;
}

// One element of DER, the binary form of keys and certificates: its tag, where
// its content begins and how long it is.
struct DerElement {
  unsigned char tag = 0;
  std::size_t content = 0;
  std::size_t length = 0;
  std::size_t end() const { return content + length; }
};

std::optional<DerElement> der_element(std::string_view bytes, std::size_t at, std::size_t limit) {
  if (at + 2 > limit) return std::nullopt;
  DerElement element;
  element.tag = static_cast<unsigned char>(bytes[at]);
  const auto first = static_cast<unsigned char>(bytes[at + 1]);
  if (first < 0x80) {
    element.length = first;
    element.content = at + 2;
  } else {
    const std::size_t count = first & 0x7f;
    if (count == 0 || count > 4 || at + 2 + count > limit) return std::nullopt;
    for (std::size_t k = 0; k < count; ++k) {
      element.length = (element.length << 8) | static_cast<unsigned char>(bytes[at + 2 + k]);
    }
    element.content = at + 2 + count;
  }
  if (element.end() > limit) return std::nullopt;
  return element;
}

// The elements a constructed element holds, one after another; none unless they
// fill it exactly.
std::optional<std::vector<DerElement>> der_children(std::string_view bytes, const DerElement& parent) {
  std::vector<DerElement> children;
  for (std::size_t at = parent.content; at < parent.end();) {
    const auto child = der_element(bytes, at, parent.end());
    if (!child || children.size() > 16) return std::nullopt;
    children.push_back(*child);
    at = child->end();
  }
  return children;
}

// What a DER file holds, by the shape of its structure.
enum class DerKind : std::uint8_t { None, PrivateKey, Container, Public };

// What a whole file of DER holds: a private key (PKCS #8, encrypted or not,
// PKCS #1's RSA key, SEC 1's EC key, a DSA key), a PKCS #12 store, which holds
// keys as often as not, or public material (a certificate, a public key, PKCS
// #7); none for bytes that are no one element of DER.
DerKind der_kind(std::string_view bytes) {
  constexpr unsigned char sequence = 0x30, integer = 0x02, octets = 0x04, bits = 0x03, oid = 0x06;
  const auto outer = der_element(bytes, 0, bytes.size());
  if (!outer || outer->tag != sequence || outer->end() != bytes.size()) return DerKind::None;
  const auto children = der_children(bytes, *outer);
  if (!children || children->empty()) return DerKind::None;
  const std::vector<DerElement>& c = *children;
  auto small_integer = [&](const DerElement& e, unsigned value) {
    return e.tag == integer && e.length == 1 && static_cast<unsigned char>(bytes[e.content]) == value;
  };
  auto starts_with_oid = [&](const DerElement& e) {
    const auto inner = e.tag == sequence ? der_element(bytes, e.content, e.end()) : std::nullopt;
    return inner && inner->tag == oid;
  };
  const bool all_integers = std::all_of(c.begin(), c.end(), [&](const DerElement& e) { return e.tag == integer; });
  if ((small_integer(c[0], 0) || small_integer(c[0], 1)) && all_integers && c.size() >= 6) return DerKind::PrivateKey;
  if ((small_integer(c[0], 0) || small_integer(c[0], 1)) && c.size() >= 3 && starts_with_oid(c[1]) &&
      c[2].tag == octets) {
    return DerKind::PrivateKey;  // PKCS #8
  }
  if (small_integer(c[0], 1) && c.size() >= 2 && c[1].tag == octets) return DerKind::PrivateKey;  // SEC 1
  if (small_integer(c[0], 3) && c.size() >= 2 && starts_with_oid(c[1])) return DerKind::Container;
  if (c.size() == 2 && starts_with_oid(c[0]) && c[1].tag == octets) return DerKind::PrivateKey;  // encrypted PKCS #8
  if ((c.size() == 2 && starts_with_oid(c[0]) && c[1].tag == bits) || (c.size() == 3 && c[0].tag == sequence) ||
      c[0].tag == oid) {
    return DerKind::Public;
  }
  return DerKind::None;
}

// What a key file holds, by its PEM blocks or its DER: a private key (a label
// with "PRIVATE" in it), only public material, a store that may hold keys, or
// nothing that tells (no block, a label Quorb does not know, a file it cannot
// read).
SecretKind key_content(const std::filesystem::path& real) {
  auto text = platform::files::read_file(real, key_file_limit, platform::files::Links::follow);
  if (!text) return SecretKind::KeyName;
  const platform::WipeAtExit wiped(*text);
  return key_text_kind(*text);
}

}  // namespace

SecretKind key_text_kind(std::string_view text) {
  const std::vector<std::string_view> labels = pem_labels(text);
  if (labels.empty()) {
    switch (der_kind(text)) {
      case DerKind::PrivateKey: return SecretKind::PrivateKey;
      case DerKind::Public: return SecretKind::None;
      case DerKind::Container:
      case DerKind::None: return SecretKind::KeyName;
    }
  }
  bool unknown = false;
  for (std::string_view label : labels) {
    if (label.find("PRIVATE") != std::string_view::npos) return SecretKind::PrivateKey;
    unknown = unknown ||
              std::find(public_pem_labels.begin(), public_pem_labels.end(), label) == public_pem_labels.end();
  }
  return !unknown ? SecretKind::None : SecretKind::KeyName;
}

namespace {

// Whether a file's text is a private key's: PEM blocks, of which one is a
// private key (PKCS #8, encrypted or not, RSA, EC, DSA, OpenSSH's, PGP's),
// before them only a byte-order mark, white space, comment lines ("# deploy
// key") and the lines OpenSSL writes about them ("Bag Attributes",
// "subject=..."), the key behind any number of certificates; or SSH's other
// forms of one.
bool private_key_text(std::string_view text) {
  std::string_view rest = text;
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  for (;;) {
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t\r\n"), rest.size()));
    if (rest.starts_with("-----BEGIN ")) break;
    if (rest.starts_with("---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----") || rest.starts_with("PuTTY-User-Key-File-")) {
      return true;
    }
    const bool about = rest.starts_with('#') || rest.starts_with("Bag Attributes") ||
                       rest.starts_with("Key Attributes") || rest.starts_with("subject=") ||
                       rest.starts_with("issuer=") || rest.starts_with("localKeyID:") ||
                       rest.starts_with("friendlyName:");
    if (!about) return false;
    const std::size_t line = rest.find('\n');
    if (line == std::string_view::npos) return false;
    rest.remove_prefix(line + 1);
  }
  const std::vector<std::string_view> labels = pem_labels(rest);
  return std::any_of(labels.begin(), labels.end(),
                     [](std::string_view label) { return label.find("PRIVATE KEY") != std::string_view::npos; });
}

// Whether a PEM block's label is a private key's ("RSA PRIVATE KEY", "OPENSSH
// PRIVATE KEY", "PGP PRIVATE KEY BLOCK").
bool private_label(std::string_view label) { return label.find("PRIVATE KEY") != std::string_view::npos; }

// How many places of a text the wrapped forms of a key are looked for at.
constexpr std::size_t wrapped_key_places = 32;

// A private key's PEM block in base64 ("LS0tLS1CRUdJTi..." is "-----BEGIN"), as
// a Kubernetes Secret's "data" or "base64 key.pem" keeps it: the first groups
// after each such opening are decoded, across the line breaks that wrap them.
bool base64_key_text(std::string_view text) {
  constexpr std::string_view opening = "LS0tLS1CRUdJTi";
  std::size_t seen = 0;
  for (std::size_t at = text.find(opening); at != std::string_view::npos && seen++ < wrapped_key_places;
       at = text.find(opening, at + 1)) {
    std::string window;
    const platform::WipeAtExit wiped_window(window);
    for (std::size_t k = at; k < text.size() && window.size() < 64; ++k) {
      const char c = text[k];
      if (c == '\n' || c == '\r' || c == ' ') continue;
      if (platform::base64::digit(static_cast<unsigned char>(c)) >= 64) break;
      window += c;
    }
    window.resize(window.size() / 4 * 4);
    auto bytes = platform::base64::decode(window, platform::base64::Rule::groups);
    if (!bytes) continue;
    const platform::WipeAtExit wiped(*bytes);
    const std::string_view decoded(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    const std::vector<std::string_view> labels = pem_labels(decoded);
    if (!labels.empty() && private_label(labels.front())) return true;
  }
  return false;
}

// The line that ends before `end` (a line break's index, or the text's end),
// trimmed of blanks.
std::string_view line_before(std::string_view text, std::size_t end) {
  const std::size_t start = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
  const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
  return platform::text::trim_white_space(text.substr(from, end - from));
}

// Whether the text before `at` (on its own line, else the line above) opens a
// value that the text at `at` is: a quoted string ("key": "-----BEGIN ...\n..."
// of JSON, KEY="..." of a dotenv file), a here-document (HCL's and a shell's
// "<<EOF"), a block of YAML ("key: |") or a multi-line string (TOML's and
// Python's triple quotes).
bool opens_value(std::string_view text, std::size_t at) {
  const std::size_t line = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
  const std::string_view before = line_before(text, at);
  if (before.ends_with('"') || before.ends_with('\'')) return true;
  if (!before.empty() || line == std::string_view::npos) return false;
  const std::string_view previous = line_before(text, line);
  for (std::string_view block : {"|", "|-", "|+", ">", ">-", ">+", "\"\"\"", "'''"}) {
    if (previous.ends_with(block)) return true;
  }
  const std::size_t heredoc = previous.rfind("<<");
  if (heredoc == std::string_view::npos) return false;
  std::string_view marker = previous.substr(heredoc + 2);
  if (marker.starts_with('-') || marker.starts_with('~')) marker.remove_prefix(1);
  marker = trim_quote_marks(marker);
  return !marker.empty() && std::all_of(marker.begin(), marker.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  });
}

// A private key's PEM block kept as a value in a file of settings or data: a
// JSON string that escapes its line breaks, a quoted variable, a
// here-document in HCL ("terraform.tfvars"), a YAML block. A block written out
// among a document's prose is a key where its body is one (`embedded_key_text`),
// and an example of the form ("Make one like this:") where it is cut short.
bool value_key_text(std::string_view text) {
  constexpr std::string_view begin = "-----BEGIN ";
  std::size_t seen = 0;
  for (std::size_t at = text.find(begin); at != std::string_view::npos && seen++ < wrapped_key_places;
       at = text.find(begin, at + 1)) {
    const std::size_t end = text.find("-----", at + begin.size());
    if (end == std::string_view::npos) return false;
    if (private_label(text.substr(at + begin.size(), end - at - begin.size())) && opens_value(text, at)) return true;
  }
  return false;
}

// A JSON Web Key's private half: an object with a key type ("kty") and its
// private member ("d" of RSA's and EC's keys, "k" of a symmetric one).
bool private_jwk_text(std::string_view text) {
  if (text.find("\"kty\"") == std::string_view::npos) return false;
  for (std::string_view member : {"\"d\"", "\"k\""}) {
    for (std::size_t at = text.find(member); at != std::string_view::npos; at = text.find(member, at + 1)) {
      std::size_t k = at + member.size();
      while (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\n' || text[k] == '\r')) ++k;
      if (k < text.size() && text[k] == ':') return true;
    }
  }
  return false;
}

// Whether decoded bytes are a whole OpenSSH private key: its opening, the
// strings of its cipher, its key derivation and that's options, the count of
// its keys, each public key and the private section, filling the bytes exactly.
bool openssh_key_bytes(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view opening("openssh-key-v1\0", 15);
  if (bytes.size() < opening.size() || !std::equal(opening.begin(), opening.end(), bytes.begin())) return false;
  std::size_t at = opening.size();
  auto number = [&](std::size_t& value) {
    if (bytes.size() - at < 4) return false;
    value = (std::size_t{bytes[at]} << 24) | (std::size_t{bytes[at + 1]} << 16) | (std::size_t{bytes[at + 2]} << 8) |
            std::size_t{bytes[at + 3]};
    at += 4;
    return true;
  };
  auto string = [&]() {
    std::size_t length = 0;
    if (!number(length) || length > bytes.size() - at) return false;
    at += length;
    return true;
  };
  std::size_t keys = 0;
  if (!string() || !string() || !string() || !number(keys) || keys == 0 || keys > 16) return false;
  for (std::size_t k = 0; k <= keys; ++k) {  // each public key, then the private section
    if (!string()) return false;
  }
  return at == bytes.size();
}

// Whether a PEM block's bytes are the private key its label names: DER of a
// private key, a whole OpenSSH key, an OpenPGP packet of a secret key (or
// subkey), or, in a block whose headers say it is encrypted ("Proc-Type:
// 4,ENCRYPTED"), as many bytes as the smallest key takes.
bool private_block_bytes(std::string_view label, std::span<const std::uint8_t> bytes, bool encrypted) {
  if (label.starts_with("OPENSSH")) return openssh_key_bytes(bytes);
  if (label.starts_with("PGP")) {
    if (bytes.empty() || (bytes[0] & 0x80U) == 0) return false;
    const unsigned tag = (bytes[0] & 0x40U) != 0 ? bytes[0] & 0x3fU : (bytes[0] >> 2U) & 0x0fU;
    return tag == 5 || tag == 7;
  }
  if (encrypted) return bytes.size() >= 32;
  const std::string_view der(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return der_kind(der) == DerKind::PrivateKey;
}

// The most bytes of a PEM block's body read to tell whether it is a key.
constexpr std::size_t pem_body_limit = 64 * 1024;

// A private key's PEM block anywhere in a text, its body on the lines after
// its opening (each line's indentation and a quoting ">" apart), whose bytes
// are a key: a key pasted into a runbook below its prose, or into a script's
// comment. A block whose body is cut short or stands for one ("MIIE...", "..."),
// as a text that shows the form writes it, is none.
bool embedded_key_text(std::string_view text) {
  constexpr std::string_view begin = "-----BEGIN ";
  std::size_t seen = 0;
  for (std::size_t at = text.find(begin); at != std::string_view::npos && seen++ < wrapped_key_places;
       at = text.find(begin, at + 1)) {
    const std::size_t from = at + begin.size();
    const std::size_t close = text.find("-----", from);
    const std::size_t line_end = text.find('\n', from);
    if (close == std::string_view::npos || line_end == std::string_view::npos || close > line_end) continue;
    const std::string_view label = text.substr(from, close - from);
    if (!private_label(label)) continue;
    std::string body;
    const platform::WipeAtExit wiped_body(body);
    bool encrypted = false;
    bool ended = false;
    for (std::size_t line = line_end + 1; line < text.size() && body.size() <= pem_body_limit;) {
      const std::size_t end = std::min(text.find('\n', line), text.size());
      std::string_view one = platform::text::trim_white_space(text.substr(line, end - line));
      line = end + 1;
      if (one.starts_with('>')) one = platform::text::trim_white_space(one.substr(1));
      if (one.starts_with("-----END ")) {
        ended = true;
        break;
      }
      if (one.empty()) continue;
      if (one.starts_with('=') && label.starts_with("PGP")) continue;  // the armour's checksum
      if (body.empty() && one.find(':') != std::string_view::npos) {   // a header ("Proc-Type: 4,ENCRYPTED")
        encrypted = encrypted || one.find("ENCRYPTED") != std::string_view::npos;
        continue;
      }
      body += one;
    }
    if (!ended || body.empty()) continue;
    auto bytes = platform::base64::decode(body);
    if (!bytes) continue;
    const platform::WipeAtExit wiped(*bytes);
    if (private_block_bytes(label, *bytes, encrypted)) return true;
  }
  return false;
}

// Whether a text holds a private key in a wrapping of another file: base64, a
// value of a file of settings, a JSON Web Key, or a key's block among other
// text.
bool wrapped_key_text(std::string_view text) {
  return base64_key_text(text) || value_key_text(text) || private_jwk_text(text) || embedded_key_text(text);
}

// Whether a file's text is a cloud's credential in JSON: a service account's
// key ("type": "service_account"), a user's refresh token ("authorized_user"),
// or any JSON object that holds a private key in a member's string.
bool credential_json(std::string_view text) {
  std::string_view rest = text;
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t\r\n"), rest.size()));
  if (!rest.starts_with('{')) return false;
  for (std::string_view type : {"\"service_account\"", "\"authorized_user\""}) {
    const std::size_t at = rest.find(type);
    if (at != std::string_view::npos && rest.substr(0, at).rfind("\"type\"") != std::string_view::npos) return true;
  }
  const std::size_t key = rest.find("\"private_key\"");
  return key != std::string_view::npos && rest.find("PRIVATE KEY-----", key) != std::string_view::npos;
}

}  // namespace

SecretKind content_kind(std::string_view text, bool complete) {
  SecretKind kind = SecretKind::None;
  if (private_key_text(text)) {
    kind = SecretKind::PrivateKey;
  } else if (complete && !text.empty() && static_cast<unsigned char>(text[0]) == 0x30) {
    const DerKind der = der_kind(text);
    if (der == DerKind::PrivateKey) kind = SecretKind::PrivateKey;
    if (der == DerKind::Container) kind = SecretKind::KeyName;
  } else if (credential_json(text)) {
    kind = SecretKind::Named;
  }
  if (kind == SecretKind::None && wrapped_key_text(text)) kind = SecretKind::PrivateKey;
  return kind;
}

bool workspace_fixture(const std::filesystem::path& real, const Place& place) { return fixture_key(real, place); }

std::string_view private_key_blocks(std::string_view text, std::string& blocks) {
  constexpr std::string_view begin = "-----BEGIN ";
  blocks.clear();
  for (std::size_t at = text.find(begin); at != std::string_view::npos; at = text.find(begin, at + 1)) {
    const std::size_t close = text.find("-----", at + begin.size());
    if (close == std::string_view::npos) break;
    if (!private_label(text.substr(at + begin.size(), close - at - begin.size()))) continue;
    // Whole lines: a key kept as a value shares its line with its name.
    const std::size_t line = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
    const std::size_t from = line == std::string_view::npos ? 0 : line + 1;
    const std::size_t end = text.find("-----END", close + 5);
    const std::size_t line_end = end == std::string_view::npos ? text.size()
                                                               : std::min(text.find('\n', end), text.size());
    blocks.append(text.substr(from, line_end - from));
    blocks += '\n';
  }
  return blocks.empty() ? text : std::string_view(blocks);
}

namespace {

// A file of any name by what it holds: a private key (in PEM or DER), a store
// that may hold keys (PKCS #12), or a cloud's credential in JSON, unless it is
// one of the workspace's test fixtures. The whole file is read as a program
// shows it (`shown_text`: UTF-16 decoded, gzip unpacked where `undoing` says),
// within the floors' bound; of a file a walk read (`start`), the text it read.
// What a gzip file was made of counts by the name it keeps too. The system's own
// files are not read.
SecretKind file_content(const std::filesystem::path& real, const Place& place, const FileStart* start,
                        Undoing undoing = {}) {
  const std::string& native = real.native();
  if (std::any_of(system_file_folders.begin(), system_file_folders.end(),
                  [&](std::string_view folder) { return native.starts_with(folder); })) {
    return SecretKind::None;
  }
  if (start != nullptr) {
    const SecretKind kind = content_kind(start->bytes, start->size <= start->bytes.size());
    return kind != SecretKind::None && !fixture_key(real, place) ? kind : SecretKind::None;
  }
  std::size_t read = 0;
  const std::optional<ShownText> shown = shown_text(real, nullptr, undoing, ShownBudget::left(), read);
  ShownBudget::spend(read);
  if (!shown) return SecretKind::None;
  SecretKind kind = content_kind(shown->text, shown->size <= shown->text.size());
  if (kind == SecretKind::None && shown->packed_name &&
      secret_path((real.parent_path() / file_base_name(*shown->packed_name)).native())) {
    kind = SecretKind::Named;
  }
  return kind != SecretKind::None && !fixture_key(real, place) ? kind : SecretKind::None;
}

// A path that is a secret by its name alone, as it lies: a key file's by what it
// holds, an SSH key's name by whether it is a fixture of the workspace.
SecretKind key_named(KeyName name, const std::filesystem::path& real, const Place& place) {
  if (fixture_key(real, place)) return SecretKind::None;
  return name == KeyName::KeyFile ? key_content(real) : SecretKind::Named;
}

// The kind of a path a rule takes for a secret by its name or place: for a file
// written, what an SSH folder's login file says.
SecretKind named_kind(std::string_view path, bool written) {
  const std::optional<SshLoginFile> login = written ? ssh_login_file(path) : std::nullopt;
  if (!login) return SecretKind::Named;
  switch (*login) {
    case SshLoginFile::AuthorizedKeys: return SecretKind::SshKeys;
    case SshLoginFile::Config: return SecretKind::SshSettings;
    case SshLoginFile::Rc: return SecretKind::SshLoginCommands;
    case SshLoginFile::Environment: return SecretKind::SshEnvironment;
  }
  return SecretKind::Named;
}

// The kind of a file that lies at `real`, its path as written named `name`
// by the rule of a read or of a whole write.
SecretKind real_kind(KeyName name, const std::filesystem::path& real, const Place& place, bool written,
                     const FileStart* start = nullptr, Undoing undoing = {}) {
  const std::string& native = real.native();
  const bool real_named = written ? written_secret_path(native) : secret_path(native);
  const KeyName real_name = real_named ? key_name(native) : KeyName::None;
  if (real_named && real_name == KeyName::None) return named_kind(native, written);
  if (name == KeyName::None && real_name == KeyName::None) return file_content(real, place, start, undoing);
  const KeyName found = name == KeyName::SshKey || real_name == KeyName::SshKey ? KeyName::SshKey : KeyName::KeyFile;
  return key_named(found, real, place);
}

// The kind of a path under the rule of a read (`secret_path`) or of a whole
// write (`written_secret_path`), links followed; a missing file is none, or for
// a write judged where the system would make it.
SecretKind path_kind(std::string_view path, const Place& place, bool written, Undoing undoing = {}) {
  const auto rule = written ? &written_secret_path : &secret_path;
  const KeyName name = rule(path) ? key_name(path) : KeyName::None;
  if (rule(path) && name == KeyName::None) return named_kind(path, written);
  const std::optional<std::filesystem::path> full = place.files ? placed_file(place, path) : std::nullopt;
  if (!full) {
    if (name == KeyName::None) return SecretKind::None;
    return name == KeyName::KeyFile ? SecretKind::KeyName : SecretKind::Named;
  }
  if (auto real = platform::files::real_path(*full)) return real_kind(name, *real, place, written, nullptr, undoing);
  // A missing file gives nothing to read; one still to be made is judged where
  // the system would make it.
  if (!written) return SecretKind::None;
  std::optional<std::filesystem::path> folder;
  if (auto real_folder = platform::files::real_path(full->parent_path())) folder = std::move(*real_folder);
  const std::filesystem::path made = folder ? *folder / full->filename() : *full;
  const bool made_named = folder && rule(made.native());
  const KeyName made_name = made_named ? key_name(made.native()) : KeyName::None;
  if (made_named && made_name == KeyName::None) return named_kind(made.native(), written);
  if (name == KeyName::None && made_name == KeyName::None) return SecretKind::None;
  if (fixture_key(made, place)) return SecretKind::None;
  return name == KeyName::SshKey || made_name == KeyName::SshKey ? SecretKind::Named : SecretKind::KeyName;
}

}  // namespace

SecretKind secret_kind(std::string_view path, const Place& place, Undoing undoing) {
  return path_kind(path, place, false, undoing);
}

SecretKind walked_secret_kind(const WalkedFile& file, const Place& place, const FileStart* start, Undoing undoing) {
  if (file.real == nullptr && start == nullptr) return secret_kind(file.path.native(), place, undoing);
  const std::string& path = file.path.native();
  const KeyName name = secret_path(path) ? key_name(path) : KeyName::None;
  if (secret_path(path) && name == KeyName::None) return SecretKind::Named;
  if (file.real == nullptr) {
    // A link: judged where it leads, by the text read of it.
    const auto real = platform::files::real_path(file.path);
    if (!real) return SecretKind::None;
    return real_kind(name, *real, place, false, start, undoing);
  }
  return real_kind(name, *file.real, place, false, start, undoing);
}

SecretKind written_secret_kind(std::string_view path, const Place& place) { return path_kind(path, place, true); }

std::string_view secret_action(std::string_view action, SecretKind kind) {
  const bool read = action == read_secret;
  switch (kind) {
    case SecretKind::PrivateKey: return read ? read_private_key : change_private_key;
    case SecretKind::KeyName: return read ? read_possible_key : change_possible_key;
    case SecretKind::SshKeys: return read ? action : change_ssh_keys;
    case SecretKind::SshSettings: return read ? action : change_ssh_settings;
    case SecretKind::SshLoginCommands: return read ? action : change_ssh_login_commands;
    case SecretKind::SshEnvironment: return read ? action : change_ssh_environment;
    case SecretKind::Uncertain: return read ? read_uncertain : change_uncertain;
    case SecretKind::None:
    case SecretKind::Named: break;
  }
  return action;
}

bool holds_private_place(const std::filesystem::path& root) {
  const auto home = user_home::home_dir();
  if (!home) return false;
  const auto real_home = platform::files::real_path(*home);
  const auto real_root = platform::files::real_path(root);
  const std::filesystem::path& home_path = real_home ? *real_home : *home;
  const std::filesystem::path& root_path = real_root ? *real_root : root;
  if (platform::files::lies_under(home_path, root_path)) return true;  // the home, or a folder that holds it
  if (!platform::files::lies_under(root_path, home_path)) return false;
  const std::string inside = root_path.lexically_relative(home_path).generic_string();
  return std::any_of(quorb_boundary::privacy::places().begin(), quorb_boundary::privacy::places().end(),
                     [&](const quorb_boundary::privacy::Place& place) {
                       if (place.secret == quorb_boundary::privacy::Secret::none) return false;
                       const std::string_view path = place.path;
                       return path == inside || (path.starts_with(inside) && path[inside.size()] == '/') ||
                              (inside.starts_with(path) && inside[path.size()] == '/');
                     });
}

}  // namespace quorb_sdk::floors::detail
