// Compose names, the scratch folder and the overlay documents (pure).
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pellumbrix/tbench.h"
#include "pellumbrix/tbench/internal.h"
#include "platform/digest.h"
#include "platform/hex.h"
#include "platform/random.h"
#include "platform/text.h"
#include "platform/unicode.h"

namespace pellumbrix::tbench {
namespace {

using Json = nlohmann::ordered_json;

std::filesystem::path temporary_folder() {
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the scratch folders would land relative to the
  // working directory.
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  return "/tmp";
}

// The name of this process's own folder of scratch folders: "pellumbrix-compose-"
// and a token drawn once per process (again in a forked child), so that two runs
// never share a scratch folder, whatever their project names.
std::string scratch_root_name() {
  static std::mutex mutex;
  static pid_t drawn_in = 0;
  static std::string token;
  const std::lock_guard lock(mutex);
  // A forked child inherits the statics but has another process id, so it draws a token of its
  // own. The initial 0 is no process's own id here, so the first call draws too.
  if (drawn_in != ::getpid()) {
    std::array<std::uint8_t, 8> bytes{};
    if (!platform::random::secure_bytes(bytes)) {
      // Without the system's generator the token is only unlikely to repeat; the
      // folder is still made private and checked before use.
      for (auto& byte : bytes) byte = static_cast<std::uint8_t>(platform::random::index(256));
    }
    token = platform::hex::encode_lower(bytes);
    drawn_in = ::getpid();
  }
  return std::string(detail::kScratchRootPrefix) + token;
}

// The key of the path variables of a mount, by the last piece of its container path.
std::string_view mount_key(std::string_view container_path) {
  // Without a slash, rfind gives npos, and adding 1 wraps to 0, so the whole text is the last
  // piece. "/logs/verifier" gives "verifier"; a trailing slash leaves an empty piece and so no
  // key.
  const std::string_view last = container_path.substr(container_path.rfind('/') + 1);
  if (last == "agent") return "AGENT_LOGS";
  if (last == "verifier") return "VERIFIER_LOGS";
  if (last == "artifacts") return "ARTIFACTS";
  return {};
}

// The services that share the sealed network: `main` first, then every service
// without network settings of its own; `main` leaves when it has its own.
std::vector<std::string> sealed_services(const std::vector<ServiceEntry>& services) {
  // With `main` and `cache` on networks of their own and `db` without, the result is just `db`. A
  // name that comes up twice is kept once.
  std::vector<std::string> names{"main"};
  for (const auto& service : services) {
    if (!service.own_network && std::find(names.begin(), names.end(), service.name) == names.end()) {
      names.push_back(service.name);
    }
    if (service.name == "main" && service.own_network) std::erase(names, std::string("main"));
  }
  return names;
}

// Gives the overlay that puts the services on the network the spec asks for, or none for "default"
// and "bridge", where Compose's own network serves as it is.
std::optional<Json> network_overlay(const ComposeSpec& spec, const std::vector<ServiceEntry>& services) {
  const std::string& network = spec.network;
  if (network == "default" || network == "bridge") return std::nullopt;
  Json document = Json::object();
  if (network == "host") {
    document["services"]["main"]["network_mode"] = "host";
    return document;
  }
  if (network == "none") {
    // An empty service list also counts as `main` alone, since all_of holds for an empty range.
    const bool main_only = std::all_of(services.begin(), services.end(),
                                       [](const ServiceEntry& s) { return s.name == "main"; });
    if (main_only) {
      document["services"]["main"]["network_mode"] = "none";
      return document;
    }
    const auto names = sealed_services(services);
    // An ordered_json object keeps its members in a vector, so adding a service can move its
    // siblings. The sidecar must be filled through this reference before the loop below adds more
    // services.
    Json& sidecar = document["services"]["pellumbrix-net"];
    sidecar["image"] = spec.image;
    sidecar["entrypoint"] = Json::array({"sleep", "infinity"});
    // The sealed services share the sidecar's network stack and have no address of their own. The
    // aliases let their names still resolve, to the sidecar, so that they can reach each other by
    // name.
    sidecar["networks"]["pellumbrix-sealed"]["aliases"] = names;
    for (const auto& name : names) {
      Json& service = document["services"][name];
      service["network_mode"] = "service:pellumbrix-net";
      service["depends_on"]["pellumbrix-net"]["condition"] = "service_started";
    }
    // An internal network has no route to the outside, while the services on it can still talk to
    // each other.
    document["networks"]["pellumbrix-sealed"]["internal"] = true;
    return document;
  }
  Json& networks = document["services"]["main"]["networks"];
  // A service that lists networks no longer joins the default one by itself, so it is named here
  // to keep `main` in touch with its sibling services.
  networks["default"] = Json::object();
  networks[network] = Json::object();
  // External means that Compose doesn't create the network but expects to find it.
  document["networks"][network]["external"] = true;
  return document;
}

}  // namespace

// Gives the name of a network that must exist before the start. The four names excluded here are
// the ones network_overlay handles without an external network, so the two must change together.
std::optional<std::string> outside_network(const ComposeSpec& spec) {
  const std::string& network = spec.network;
  if (network == "default" || network == "bridge" || network == "host" || network == "none") return std::nullopt;
  return network;
}

std::string project(std::string_view name) {
  const std::string lower = platform::unicode::to_lower(name);
  std::string slug;
  slug.reserve(lower.size());
  for (std::string_view rest = lower; !rest.empty();) {
    // Decoding goes by code point, not by byte, so a two-byte letter such as "é" becomes one dash:
    // "My.Café" gives "my-caf-".
    const auto [code_point, length] = platform::text::decode(rest);
    rest.remove_prefix(length);
    const bool keep = (code_point >= 'a' && code_point <= 'z') || (code_point >= 'A' && code_point <= 'Z') ||
                      (code_point >= '0' && code_point <= '9') || code_point == '-' || code_point == '_';
    slug.push_back(keep ? static_cast<char>(code_point) : '-');
  }
  const bool starts_well = !slug.empty() && ((slug[0] >= 'a' && slug[0] <= 'z') || (slug[0] >= 'A' && slug[0] <= 'Z') ||
                                             (slug[0] >= '0' && slug[0] <= '9'));
  // The slug must begin with a letter or digit, so "-x" becomes "0-x" and an empty name becomes
  // "0".
  return starts_well ? slug : "0" + slug;
}

namespace {

// The folder of this process's scratch folders while a `ScratchRoot` is alive.
std::mutex scratch_root_mutex;
std::optional<std::filesystem::path> scratch_root_chosen;

}  // namespace

// There is one slot for the whole process, and the destructor empties it rather than bringing back
// an earlier root. Lifetimes of two such objects therefore mustn't overlap.
ScratchRoot::ScratchRoot(std::filesystem::path root) {
  const std::lock_guard lock(scratch_root_mutex);
  scratch_root_chosen = std::move(root);
}

ScratchRoot::~ScratchRoot() {
  const std::lock_guard lock(scratch_root_mutex);
  scratch_root_chosen.reset();
}

std::filesystem::path scratch(std::string_view name) {
  const std::filesystem::path folder(std::string{name});
  {
    const std::lock_guard lock(scratch_root_mutex);
    // The chosen root is copied into the result while the lock is held. The lock is released
    // before own_scratch_root takes the token's mutex, so the two are never held together.
    if (scratch_root_chosen) return *scratch_root_chosen / folder;
  }
  return detail::own_scratch_root() / folder;
}

std::filesystem::path host_path(std::string_view name, std::string_view container_path) {
  // Leading slashes must go, because joining an absolute path would throw away everything to its
  // left. "/logs/verifier" ends up as mounts/logs/verifier in the scratch folder.
  const std::size_t start = container_path.find_first_not_of('/');
  const std::string_view relative = start == std::string_view::npos ? std::string_view() : container_path.substr(start);
  return scratch(name) / "mounts" / std::filesystem::path(std::string(relative));
}

// The file holds the start tick that stop_agent_processes reads to tell the agent's processes from
// earlier ones.
std::filesystem::path detail::ready_mark(std::string_view name) { return scratch(name) / "ready-ticks"; }

std::string build_mark(std::string_view name) { return detail::build_mark_at(scratch(name)); }

std::string detail::build_mark_at(const std::filesystem::path& folder) {
  // Half of the digest's 64 hex digits are kept. The mark depends on the folder's path alone, so
  // it can be worked out again from the run's name while the scratch root stays the same.
  return platform::digest::Sha256::of(platform::text::path_text(folder)).hex().substr(0, 32);
}

std::filesystem::path detail::own_scratch_root() { return temporary_folder() / scratch_root_name(); }

Vars compose_env(const ComposeSpec& spec, const std::vector<Mount>& mounts) {
  Vars own;
  own.emplace_back("MAIN_IMAGE_NAME", spec.image);
  own.emplace_back("CONTEXT_DIR", platform::text::path_text(spec.dir));
  // A mount at /logs/agent sets ENV_AGENT_LOGS_PATH to the container's path and
  // HOST_AGENT_LOGS_PATH to the host's. Mounts without a key add no variables.
  for (const auto& [host, container] : mounts) {
    const std::string_view key = mount_key(container);
    if (key.empty()) continue;
    own.emplace_back("ENV_" + std::string(key) + "_PATH", container);
    own.emplace_back("HOST_" + std::string(key) + "_PATH", host);
  }
  Vars all;
  for (const auto& entry : spec.env) {
    // The harness's own variables win: a task entry of the same name is dropped, so that no name
    // from `own` comes up twice with different sources.
    const bool shadowed = std::any_of(own.begin(), own.end(),
                                      [&](const auto& mine) { return mine.first == entry.first; });
    if (!shadowed) all.push_back(entry);
  }
  all.insert(all.end(), own.begin(), own.end());
  return all;
}

Documents overlays(const ComposeSpec& spec, const std::vector<Mount>& mounts,
                   const std::vector<ServiceEntry>& services) {
  const std::string mark = build_mark(spec.name);
  const std::string mark_key(kBuildMarkArgument);
  Json base = Json::object();
  {
    // This reference ends with its block, because the loop after it may add services and so move
    // `main` in memory.
    Json& main = base["services"]["main"];
    main["image"] = spec.image;
    main["container_name"] = spec.name;
    main["command"] = Json::array({"sh", "-c", "sleep infinity"});
    if (spec.build) {
      main["build"]["context"] = platform::text::path_text(spec.dir);
      main["build"]["args"][mark_key] = mark;
      // Makes Compose build the image even when one of that name is already there.
      main["pull_policy"] = "build";
    }
  }
  // The task's own builds are marked as the run's too.
  for (const auto& service : services) {
    if (service.builds) base["services"][service.name]["build"]["args"][mark_key] = mark;
  }

  Documents documents;
  documents.base = std::move(base);

  Json environment = Json::object();
  Json& variables = environment["services"]["main"]["environment"];
  // Set outright so that an empty list of variables is written as an empty object, not as null;
  // the volumes below get an empty array for the same reason.
  variables = Json::object();
  for (const auto& [name, value] : spec.env) variables[name] = value;
  documents.overlays.emplace_back(std::move(environment));

  Json volumes = Json::object();
  Json& list = volumes["services"]["main"]["volumes"];
  list = Json::array();
  for (const auto& [host, container] : mounts) {
    Json volume = Json::object();
    // The long form keeps source and target apart, so a colon in a path can't be taken for the
    // separator of the short form.
    volume["type"] = "bind";
    volume["source"] = host;
    volume["target"] = container;
    list.push_back(std::move(volume));
  }
  documents.overlays.emplace_back(std::move(volumes));

  if (auto network = network_overlay(spec, services)) documents.overlays.emplace_back(std::move(*network));
  return documents;
}

}  // namespace pellumbrix::tbench
