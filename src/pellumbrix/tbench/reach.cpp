// What a task's Compose configuration may reach on the host: the settings that
// would hand a container a host path outside the task's folder, the engine's
// socket, the host's namespaces, devices, privileges or published ports, or another
// project's volumes and networks.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pellumbrix/tbench.h"
#include "platform/text.h"

namespace pellumbrix::tbench {
namespace {

using ReachJson = nlohmann::ordered_json;

// Collects the problems of one configuration, each with the place it was found.
class ReachCheck {
 public:
  explicit ReachCheck(const Confinement& confinement) : confinement_(confinement) {
    task_ = resolved_both(confinement.task_dir);
    for (const auto& folder : confinement.harness_dirs) harness_.push_back(resolved_both(folder));
  }

  // The project's own entries of the configuration that stand for something outside
  // it: an external volume or network, one named outside the project's names, a
  // secret or config taken from the host's environment. Read before the services,
  // which name them where they use them.
  void shared_entries(const ReachJson& config) {
    for (const char* kind : {"volumes", "networks"}) {
      each_entry(config, kind, [&](const std::string& name, const ReachJson& entry) {
        if (!entry.is_object()) return;
        const auto own = text_member(entry, "name");
        // The host's network is judged on its own (`--network host`); the empty one
        // reaches nothing; the harness's own outside network is the operator's choice.
        if (std::string_view(kind) == "networks" &&
            (own == "host" || own == "none" || text_member(entry, "driver") == "host" ||
             (!confinement_.outside_network.empty() && own.value_or(name) == confinement_.outside_network))) {
          return;
        }
        if (const auto external = entry.find("external"); external != entry.end() && !empty_value(*external)) {
          foreign_[{kind, name}] = {"external",
                                    fmt::format("is external: another project's or the engine's {}", singular(kind))};
        } else if (const std::string expected = fmt::format("{}_{}", confinement_.project, name);
                   own && *own != expected) {
          foreign_[{kind, name}] = {
              "name", fmt::format("is named {}, outside the project (its own name is {})", *own, expected)};
        }
      });
    }
    for (const char* kind : {"secrets", "configs"}) {
      each_entry(config, kind, [&](const std::string& name, const ReachJson& entry) {
        if (const auto variable = text_member(entry, "environment")) {
          foreign_[{kind, name}] = {"environment", fmt::format("takes the host's variable {}", *variable)};
        }
      });
    }
  }

  void services(const ReachJson& services) {
    if (!services.is_object()) return;
    for (const auto& [name, service] : services.items()) {
      if (service.is_object()) this->service(name, service);
    }
  }

  void top_level(const ReachJson& config) {
    // What no service names is refused as it stands.
    for (const auto& [entry, why] : foreign_) {
      if (!used_.contains(entry)) add(singular(entry.first), entry.second, why.key, "it " + why.text);
    }
    each_entry(config, "volumes",
               [&](const std::string& name, const ReachJson& volume) { named_volume(name, volume); });
    for (const char* kind : {"secrets", "configs"}) {
      const std::string what = std::string(kind).substr(0, std::string_view(kind).size() - 1);
      each_entry(config, kind, [&](const std::string& name, const ReachJson& entry) {
        if (const auto file = text_member(entry, "file")) path_use(what, name, "file", "reads", *file);
      });
    }
    each_entry(config, "networks", [&](const std::string& name, const ReachJson& network) {
      const bool host = text_member(network, "name") == "host" || text_member(network, "driver") == "host";
      if (host && !confinement_.host_network) add("network", name, "name", "the host's network needs --network host");
    });
    if (const auto include = config.find("include"); include != config.end() && !empty_value(*include)) {
      problems_.push_back("key \"include\": included files are not checked; put their services in the task's file");
    }
  }

  std::vector<std::string> take() { return std::move(problems_); }

 private:
  // Why a top-level entry stands outside the project: the key that says so, and the
  // words after the entry's kind and name.
  struct Foreign {
    std::string key;
    std::string text;
  };
  using EntryName = std::pair<std::string, std::string>;  // (top-level key, name)

  static std::string singular(std::string_view kind) { return std::string(kind.substr(0, kind.size() - 1)); }

  // A service's use of the top-level entry `name` of `kind`, under its own key of
  // that name.
  void uses(const std::string& service, std::string_view kind, const std::string& name) {
    const EntryName entry{std::string(kind), name};
    const auto found = foreign_.find(entry);
    if (found == foreign_.end()) return;
    used_.insert(entry);
    add("service", service, kind, fmt::format("{} \"{}\" {}", singular(kind), name, found->second.text));
  }

  // The names a service's `networks`, `secrets` or `configs` lists: a list of names or
  // of records with a `source`, or a record keyed by name.
  static std::vector<std::string> named_in(const ReachJson& value) {
    std::vector<std::string> names;
    if (value.is_object()) {
      for (const auto& [name, _] : value.items()) names.push_back(name);
      return names;
    }
    for (const auto& item : as_list(value)) {
      if (item.is_string()) names.push_back(item.get<std::string>());
      if (const auto source = text_member(item, "source")) names.push_back(*source);
    }
    return names;
  }

  // A path the way Compose resolves it (relative ones in the project folder) and the
  // way the kernel does, with and without `..` taken away first: a link followed by
  // `..` leads elsewhere than the text says.
  struct Resolved {
    std::filesystem::path lexical;
    std::filesystem::path kernel;
  };

  Resolved resolved_both(const std::filesystem::path& path) const {
    std::filesystem::path whole = path.is_relative() ? confinement_.project_dir / path : path;
    std::error_code error;
    std::filesystem::path kernel = std::filesystem::weakly_canonical(whole, error);
    if (error) kernel = whole.lexically_normal();
    std::filesystem::path lexical = std::filesystem::weakly_canonical(whole.lexically_normal(), error);
    if (error) lexical = whole.lexically_normal();
    return {lexical, kernel};
  }

  static bool within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    const std::filesystem::path relative = inner.lexically_relative(outer);
    return !relative.empty() && *relative.begin() != "..";
  }

  bool allowed(const std::filesystem::path& path) const {
    if (within(path, task_.lexical) && within(path, task_.kernel)) return true;
    return std::any_of(harness_.begin(), harness_.end(), [&](const Resolved& folder) {
      return within(path, folder.lexical) && within(path, folder.kernel);
    });
  }

  // Why a host path of the configuration reaches outside, or nothing.
  std::optional<std::string> outside(std::string_view text) const {
    if (text.starts_with('~')) return fmt::format("{}, in the user's folder", text);
    const Resolved resolved = resolved_both(std::string(text));
    std::error_code error;
    const bool socket = std::filesystem::is_socket(resolved.kernel, error);
    if (allowed(resolved.lexical) && allowed(resolved.kernel)) {
      if (socket) return fmt::format("{}, a socket", text);
      return std::nullopt;
    }
    const std::string name = platform::text::path_text(resolved.kernel.filename());
    if (socket || name.ends_with(".sock")) return fmt::format("{}, the engine's socket", text);
    const std::string where = platform::text::path_text(resolved.kernel);
    if (where == text) return fmt::format("{}, outside the task's folder", text);
    return fmt::format("{}, which is {}, outside the task's folder", text, where);
  }

  void path_use(std::string_view kind, std::string_view name, std::string_view key, std::string_view verb,
                std::string_view text) {
    if (const auto why = outside(text)) add(kind, name, key, fmt::format("{} {}", verb, *why));
  }

  void add(std::string_view kind, std::string_view name, std::string_view key, std::string_view what) {
    problems_.push_back(fmt::format("{} \"{}\", key \"{}\": {}", kind, name, key, what));
  }

  static std::optional<std::string> text_member(const ReachJson& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  }

  static bool empty_value(const ReachJson& value) {
    return value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
           ((value.is_array() || value.is_object() || value.is_string()) && value.empty());
  }

  template <typename Each>
  static void each_entry(const ReachJson& config, std::string_view key, Each each) {
    const auto found = config.find(key);
    if (found == config.end() || !found->is_object()) return;
    for (const auto& [name, entry] : found->items()) each(name, entry);
  }

  // A value of a namespace key that leaves the project: the host's namespace,
  // another container's, or one named by its path.
  static bool foreign_namespace(std::string_view mode) {
    return mode == "host" || mode.starts_with("container:") || mode.starts_with("ns:");
  }

  void service(const std::string& name, const ReachJson& service) {
    for (const auto& [key, value] : service.items()) {
      if (key == "volumes") {
        volumes(name, value);
      } else if (key == "networks" || key == "secrets" || key == "configs") {
        for (const auto& used : named_in(value)) uses(name, key, used);
      } else if (key == "privileged") {
        if (!empty_value(value)) add("service", name, key, "a task may not run privileged");
      } else if (key == "devices" || key == "device_cgroup_rules" || key == "gpus" || key == "cap_add" ||
                 key == "cgroup_parent" || key == "sysctls") {
        if (!empty_value(value)) add("service", name, key, "a task may not set it");
      } else if (key == "ports") {
        if (!empty_value(value)) add("service", name, key, "a task may not publish ports on the host");
      } else if (key == "security_opt") {
        security_options(name, value);
      } else if (key == "network_mode") {
        network_mode(name, value);
      } else if (key == "pid" || key == "ipc" || key == "uts" || key == "userns_mode" || key == "cgroup") {
        if (value.is_string() && foreign_namespace(value.get<std::string>())) {
          add("service", name, key, fmt::format("{} leaves the project's own namespaces", value.get<std::string>()));
        }
      } else if (key == "volumes_from") {
        volumes_from(name, value);
      } else if (key == "env_file") {
        env_files(name, key, value);
      } else if (key == "build") {
        build(name, value);
      } else if (key == "extends") {
        if (text_member(value, "file")) add("service", name, key, "another file's services are not checked");
      } else if (key == "label_file") {
        env_files(name, key, value);
      } else if (key == "init-path" && value.is_string()) {
        path_use("service", name, key, "reads", value.get<std::string>());
      } else if (key == "logging") {
        if (const auto options = value.find("options"); value.is_object() && options != value.end()) {
          if (const auto file = text_member(*options, "path")) path_use("service", name, key, "writes", *file);
        }
      } else if (key == "pod") {
        // podman's own key: a pod of another project, with its namespaces.
        if (!empty_value(value)) add("service", name, key, "a task may not join a pod");
      } else if (key == "provider") {
        if (!empty_value(value)) add("service", name, key, "a provider runs a program of the host");
      }
    }
    // A service without network settings is on the project's default network.
    if (!service.contains("networks") && !service.contains("network_mode")) {
      uses(name, "networks", "default");
    }
  }

  void network_mode(const std::string& name, const ReachJson& value) {
    if (!value.is_string()) return;
    const std::string mode = value.get<std::string>();
    if (mode.empty() || mode == "none" || mode.starts_with("service:")) return;
    // The engine's default network ("default" is the engine's name for it) is every
    // project's: a service on it reaches the containers of other runs.
    if (mode == "bridge" || mode == "default") {
      add("service", name, "network_mode",
          fmt::format("{} puts it on the engine's default network, outside the project's own networks", mode));
      return;
    }
    if (mode == "host") {
      if (!confinement_.host_network) add("service", name, "network_mode", "host needs --network host");
      return;
    }
    add("service", name, "network_mode", fmt::format("{} leaves the project's own networks", mode));
  }

  void security_options(const std::string& name, const ReachJson& value) {
    if (!value.is_array()) {
      if (!empty_value(value)) add("service", name, "security_opt", "a task may not set it");
      return;
    }
    for (const auto& option : value) {
      // Only the option that takes privileges away.
      const std::string text = option.is_string() ? option.get<std::string>() : option.dump();
      if (text == "no-new-privileges" || text == "no-new-privileges:true" || text == "no-new-privileges=true") {
        continue;
      }
      add("service", name, "security_opt", fmt::format("{} is not allowed", text));
    }
  }

  // A list, or the one entry that podman-compose also takes for a list.
  static ReachJson as_list(const ReachJson& value) {
    if (value.is_array()) return value;
    if (value.is_null()) return ReachJson::array();
    return ReachJson::array({value});
  }

  // A volume source written as a host path rather than a volume's name.
  static bool path_like(std::string_view source) {
    return source.starts_with('/') || source.starts_with('.') || source.starts_with('~');
  }

  void volumes(const std::string& name, const ReachJson& value) {
    for (const auto& volume : as_list(value)) {
      if (volume.is_string()) {
        // SOURCE:TARGET[:MODE]; a source that starts as a path is a bind, any other a
        // named volume; no source at all is an anonymous volume.
        const std::string text = volume.get<std::string>();
        const std::size_t colon = text.find(':');
        if (colon == std::string::npos) continue;
        const std::string source = text.substr(0, colon);
        if (path_like(source)) {
          path_use("service", name, "volumes", "binds", source);
        } else {
          uses(name, "volumes", source);
        }
        continue;
      }
      if (!volume.is_object()) continue;
      const auto type = text_member(volume, "type");
      const auto source = text_member(volume, "source");
      if (type == "npipe") {
        add("service", name, "volumes", "a task may not bind a host pipe");
      } else if (source && (type == "bind" || (!type && path_like(*source)))) {
        path_use("service", name, "volumes", "binds", *source);
      } else if (source && (type == "volume" || !type)) {
        uses(name, "volumes", *source);
      }
    }
  }

  void volumes_from(const std::string& name, const ReachJson& value) {
    for (const auto& from : as_list(value)) {
      if (from.is_string() && from.get<std::string>().starts_with("container:")) {
        add("service", name, "volumes_from",
            fmt::format("{} is a container outside the project", from.get<std::string>()));
      }
    }
  }

  void env_files(const std::string& name, std::string_view key, const ReachJson& value) {
    const auto one = [&](const ReachJson& entry) {
      if (entry.is_string()) path_use("service", name, key, "reads", entry.get<std::string>());
      if (const auto path = text_member(entry, "path")) path_use("service", name, key, "reads", *path);
    };
    if (value.is_array()) {
      for (const auto& entry : value) one(entry);
    } else {
      one(value);
    }
  }

  // A build source given as an address rather than a folder of this computer.
  static bool remote(std::string_view source) {
    return source.find("://") != std::string_view::npos || source.starts_with("git@") ||
           source.starts_with("github.com/") || source.starts_with("docker-image:") || source.starts_with("service:") ||
           source.starts_with("target:") || source.starts_with("oci-layout:");
  }

  void build(const std::string& name, const ReachJson& value) {
    if (value.is_string()) {
      if (!remote(value.get<std::string>()))
        path_use("service", name, "build", "builds from", value.get<std::string>());
      return;
    }
    if (!value.is_object()) return;
    const std::string context = text_member(value, "context").value_or(".");
    const bool local = !remote(context);
    if (local) path_use("service", name, "build", "builds from", context);
    if (const auto dockerfile = text_member(value, "dockerfile"); dockerfile && local) {
      const std::filesystem::path file(*dockerfile);
      const std::filesystem::path whole = file.is_absolute() ? file : std::filesystem::path(context) / file;
      path_use("service", name, "build", "reads", platform::text::path_text(whole));
    }
    if (const auto contexts = value.find("additional_contexts"); contexts != value.end()) {
      const auto one = [&](std::string_view source) {
        if (!remote(source)) path_use("service", name, "build", "builds from", source);
      };
      if (contexts->is_object()) {
        for (const auto& [_, source] : contexts->items()) {
          if (source.is_string()) one(source.get<std::string>());
        }
      } else if (contexts->is_array()) {
        for (const auto& entry : *contexts) {
          if (!entry.is_string()) continue;
          const std::string text = entry.get<std::string>();
          one(std::string_view(text).substr(text.find('=') == std::string::npos ? 0 : text.find('=') + 1));
        }
      }
    }
    if (const auto ssh = value.find("ssh"); ssh != value.end() && !empty_value(*ssh)) {
      add("service", name, "build", "ssh hands the build the host's SSH agent or keys");
    }
    if (text_member(value, "network") == "host" && !confinement_.host_network) {
      add("service", name, "build", "network host needs --network host");
    }
    for (const char* key : {"privileged", "entitlements"}) {
      if (const auto found = value.find(key); found != value.end() && !empty_value(*found)) {
        add("service", name, "build", fmt::format("{} is not allowed", key));
      }
    }
  }

  // A named volume the local driver would mount from the host: a folder (a bind in
  // disguise), a device or a network file system.
  void named_volume(const std::string& name, const ReachJson& volume) {
    if (!volume.is_object()) return;
    const auto options = volume.find("driver_opts");
    if (options == volume.end() || !options->is_object() || options->empty()) return;
    const std::string type = text_member(*options, "type").value_or("");
    if (type == "tmpfs") return;
    if (type.empty() || type == "none" || type == "bind") {
      if (const auto device = text_member(*options, "device")) {
        path_use("volume", name, "driver_opts", "binds", *device);
        return;
      }
      if (type.empty()) return;
    }
    add("volume", name, "driver_opts", fmt::format("type {} mounts a file system of the host", type));
  }

  const Confinement& confinement_;
  Resolved task_;
  std::vector<Resolved> harness_;
  std::map<EntryName, Foreign> foreign_;
  std::set<EntryName> used_;
  std::vector<std::string> problems_;
};

}  // namespace

std::vector<std::string> host_reach(const nlohmann::ordered_json& config, const Confinement& confinement) {
  if (!config.is_object()) return {};
  ReachCheck check(confinement);
  check.shared_entries(config);
  if (const auto services = config.find("services"); services != config.end()) check.services(*services);
  check.top_level(config);
  return check.take();
}

}  // namespace pellumbrix::tbench
