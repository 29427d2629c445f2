#include "quorb_boundary/plan.h"

#include <algorithm>

namespace quorb_boundary::plan {

namespace {

constexpr std::array<std::string_view, 9> plan_system_folders = {"/usr",   "/bin",    "/sbin", "/lib",      "/lib32",
                                                                 "/lib64", "/libx32", "/etc",  "/nix/store"};

// A PID namespace with its own /proc, whose kernel settings stay read-only: a
// command run as root writes /proc/sys (core_pattern among them) and
// /proc/sysrq-trigger as their owner, capabilities or not, and bubblewrap covers
// them only where its own check finds them writable.
constexpr std::array<std::string_view, 15> plan_own_proc = {
    "--unshare-pid",       "--proc",        "/proc",         "--ro-bind-try",
    "/proc/sys",           "/proc/sys",     "--ro-bind-try", "/proc/sysrq-trigger",
    "/proc/sysrq-trigger", "--ro-bind-try", "/proc/irq",     "/proc/irq",
    "--ro-bind-try",       "/proc/bus",     "/proc/bus"};

// Namespaces of a confined command's own, so that it shares no System V shared
// memory, semaphores or message queues with the host (a host process's private
// segment would otherwise be open to a command of the same user, and a command's
// segments would outlive it), nor its host name or cgroup view.
constexpr std::array<std::string_view, 3> plan_own_namespaces = {"--unshare-ipc", "--unshare-uts",
                                                                 "--unshare-cgroup-try"};

constexpr std::array<std::string_view, 4> plan_shell_notice = {
    "/bin/sh", "-c", "printf . >&9 2>/dev/null; exec 9>&-; exec \"$@\"", "sh"};

void plan_mount(std::vector<std::string>& args, const Mount& mount) {
  const std::string path = mount.path.string();
  switch (mount.how) {
    case Mount::How::empty_folder: args.insert(args.end(), {"--tmpfs", path}); break;
    case Mount::How::cover: args.insert(args.end(), {"--ro-bind", mount.source.string(), path}); break;
    case Mount::How::replace: args.insert(args.end(), {"--bind", mount.source.string(), path}); break;
    case Mount::How::keep: args.insert(args.end(), {"--bind", path, path}); break;
    case Mount::How::keep_read_only: args.insert(args.end(), {"--ro-bind", path, path}); break;
    case Mount::How::link: args.insert(args.end(), {"--symlink", mount.source.string(), path}); break;
    case Mount::How::borrow: args.insert(args.end(), {"--ro-bind", mount.source.string(), path}); break;
  }
}

}  // namespace

std::span<const std::string_view> system_folders() { return plan_system_folders; }

std::string_view why_name(Mount::Why why) {
  switch (why) {
    case Mount::Why::other: return "other";
    case Mount::Why::home: return "home";
    case Mount::Why::hidden: return "hidden";
    case Mount::Why::temporary: return "temporary";
    case Mount::Why::system: return "system";
    case Mount::Why::workspace: return "workspace";
    case Mount::Why::given: return "given";
    case Mount::Why::settings: return "settings";
    case Mount::Why::login: return "login";
    case Mount::Why::configuration: return "configuration";
    case Mount::Why::program_folder: return "program_folder";
    case Mount::Why::cache: return "cache";
    case Mount::Why::toolchain: return "toolchain";
    case Mount::Why::identity: return "identity";
    case Mount::Why::program: return "program";
    case Mount::Why::sealed: return "sealed";
    case Mount::Why::checkout: return "checkout";
    case Mount::Why::output: return "output";
    case Mount::Why::git: return "git";
    case Mount::Why::guard: return "guard";
  }
  return "other";
}

std::vector<std::string> powerless_words(bool user_namespace) {
  std::vector<std::string> args;
  if (user_namespace) args.emplace_back("--unshare-user");
  args.insert(args.end(), {"--cap-drop", "ALL"});
  args.insert(args.end(), plan_own_namespaces.begin(), plan_own_namespaces.end());
  return args;
}

std::vector<std::string> arguments(const Plan& plan) {
  std::vector<std::string> args = powerless_words(plan.user_namespace);
  // The entry makes the shared device nodes read-only mounts and then gives up
  // these two as well, before it becomes the program.
  if (plan.entry) args.insert(args.end(), {"--cap-add", "CAP_SYS_ADMIN", "--cap-add", "CAP_SETPCAP"});
  // And the one that brings up the loopback of the network it makes.
  if (plan.entry && plan.entry->own_network) args.insert(args.end(), {"--cap-add", "CAP_NET_ADMIN"});
  const auto bound = [&args](const char* how, const std::filesystem::path& path) {
    args.insert(args.end(), {how, path.string(), path.string()});
  };
  switch (plan.root) {
    case Root::read_only: bound("--ro-bind", "/"); break;
    case Root::writable: bound("--bind", "/"); break;
    case Root::system_folders:
      for (std::string_view folder : plan_system_folders) bound("--ro-bind-try", std::filesystem::path(folder));
      for (const std::filesystem::path& path : plan.readable) bound("--ro-bind", path);
      break;
    case Root::given: break;
  }
  if (plan.devices) args.insert(args.end(), {"--dev", "/dev"});
  if (plan.own_proc) args.insert(args.end(), plan_own_proc.begin(), plan_own_proc.end());
  for (const Mount& mount : plan.mounts) plan_mount(args, mount);
  // An empty folder takes no new entry once what is put back into it is there,
  // unless something else took its place.
  for (auto it = plan.mounts.begin(); it != plan.mounts.end(); ++it) {
    if (it->how != Mount::How::empty_folder) continue;
    const bool taken = std::any_of(it + 1, plan.mounts.end(),
                                   [&](const Mount& later) { return later.path == it->path; });
    if (!taken) args.insert(args.end(), {"--remount-ro", it->path.string()});
  }
  if (plan.root == Root::given) args.insert(args.end(), {"--remount-ro", "/"});
  if (plan.own_network) args.emplace_back("--unshare-net");
  if (plan.pinned) {
    args.insert(args.end(),
                {"--perms", "0555", "--ro-bind-data", std::to_string(pinned_descriptor), plan.pinned->string()});
  }
  for (const std::string& name : plan.unset) args.insert(args.end(), {"--unsetenv", name});
  if (plan.die_with_parent) args.emplace_back("--die-with-parent");
  args.emplace_back("--");
  if (plan.entry) {
    args.insert(args.end(), {plan.entry->program.string(), std::string(entry_word)});
    if (plan.entry->own_network) args.emplace_back(own_network_word);
    for (const std::filesystem::path& path : plan.entry->write_beneath) {
      args.insert(args.end(), {std::string(write_beneath_word), path.string()});
    }
    for (const std::filesystem::path& path : plan.entry->write_files) {
      args.insert(args.end(), {std::string(write_file_word), path.string()});
    }
    for (const std::filesystem::path& path : plan.entry->connect) {
      args.insert(args.end(), {std::string(connect_word), path.string()});
    }
    if (plan.entry->landlock)
      args.insert(args.end(), {std::string(landlock_word), std::to_string(*plan.entry->landlock)});
    if (plan.entry->home) args.insert(args.end(), {std::string(home_word), plan.entry->home->string()});
    args.emplace_back("--");
  } else if (plan.start == Start::shell_notice) {
    args.insert(args.end(), plan_shell_notice.begin(), plan_shell_notice.end());
  }
  return args;
}

}  // namespace quorb_boundary::plan
