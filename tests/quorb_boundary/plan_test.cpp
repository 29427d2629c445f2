// The one writer of bubblewrap's arguments: each part of a plan in its place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorb_boundary/plan.h"

namespace {

using quorb_boundary::plan::Mount;
using quorb_boundary::plan::Plan;
using How = Mount::How;
using Words = std::vector<std::string>;

// Order is kept because the result is compared as one flat list, so a part in the wrong place
// fails just as a missing one does.
Words joined(std::initializer_list<Words> parts) {
  Words out;
  for (const Words& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The binds follow --proc because a later mount covers an earlier one: they lay the host's copies
// read-only over the fresh /proc. The -try form skips a path this kernel lacks.
const Words own_proc = {"--unshare-pid",       "--proc",        "/proc",         "--ro-bind-try",
                        "/proc/sys",           "/proc/sys",     "--ro-bind-try", "/proc/sysrq-trigger",
                        "/proc/sysrq-trigger", "--ro-bind-try", "/proc/irq",     "/proc/irq",
                        "--ro-bind-try",       "/proc/bus",     "/proc/bus"};
// Each expected list holds this, behind --unshare-user where there is one. The drop has to come
// before any --cap-add, as bubblewrap applies them in turn and a later drop would take the added
// ones away.
const Words powerless = {"--cap-drop", "ALL", "--unshare-ipc", "--unshare-uts", "--unshare-cgroup-try"};

TEST(SandboxPlan, EachPartHasItsPlaceInTheArguments) {
  struct Case {
    const char* what;
    Plan plan;
    Words expected;
  };
  // Root, devices, own_proc and die_with_parent are left unset here, so this case also pins their
  // defaults: a read-only /, /dev, a fresh /proc and --die-with-parent.
  Plan boundary;
  boundary.user_namespace = true;
  boundary.mounts = {{How::keep_read_only, "/w/kept"}, {How::keep, "/w"}};
  boundary.own_network = true;
  // The file's content is read from descriptor 3. --perms holds for the next operation only, so it
  // must stand directly before --ro-bind-data.
  boundary.pinned = "/tools/check";
  // The shell writes one dot to descriptor 9, closes it so the program does not inherit it, then
  // becomes the program. The last word, sh, fills $0, so "$@" starts at the program itself.
  boundary.start = quorb_boundary::plan::Start::shell_notice;

  // System folders are bound with --ro-bind-try, since a host may lack /lib32 or /nix/store, but a
  // readable folder with plain --ro-bind, so a missing /tools stops the start.
  Plan confined;
  confined.root = quorb_boundary::plan::Root::system_folders;
  confined.readable = {"/tools"};
  confined.devices = false;
  confined.own_proc = false;
  confined.die_with_parent = false;

  Plan wall;
  wall.root = quorb_boundary::plan::Root::read_only;
  // A mount names its place first and its source second, while bubblewrap wants the source first:
  // /own/empty comes out before /h/.npmrc. The empty folder is made read-only only after the last
  // mount, so that later mounts can still make their places inside it.
  wall.mounts = {{How::empty_folder, "/h/.ssh"},
                 {How::cover, "/h/.npmrc", "/own/empty"},
                 {How::replace, "/tmp", "/own/tmp"},
                 {How::link, "/h/.velquarine/current", "knowledge"},
                 {How::keep_read_only, "/h/.velquarine/bin"}};
  wall.unset = {"GH_TOKEN"};
  // No --remount-ro /h/Documents is expected: it would act on the topmost mount there, the --bind,
  // and make the kept folder read-only.
  Plan taken;
  taken.root = quorb_boundary::plan::Root::writable;
  taken.devices = false;
  taken.own_proc = false;
  taken.die_with_parent = false;
  // An empty folder whose place a later mount takes stays as that mount leaves it.
  taken.mounts = {{How::empty_folder, "/h/Documents"}, {How::keep, "/h/Documents"}};
  // The first -- ends bubblewrap's words and the second the entry's, so the program can follow
  // directly.
  wall.entry = quorb_boundary::plan::Entry{"/opt/pbx/pellumbrix", {"/w", "/tmp"}, {"/h/.claude.json"}, {"/run/q"}, 9};

  const Case cases[] = {
      {"a command boundary", boundary,
       joined({{"--unshare-user"},
               powerless,
               {"--ro-bind", "/", "/", "--dev", "/dev"},
               own_proc,
               {"--ro-bind", "/w/kept", "/w/kept", "--bind", "/w", "/w", "--unshare-net", "--perms", "0555",
                "--ro-bind-data", "3", "/tools/check", "--die-with-parent", "--", "/bin/sh", "-c",
                "printf . >&9 2>/dev/null; exec 9>&-; exec \"$@\"", "sh"}})},
      {"confined reads", confined,
       joined({powerless,
               {"--ro-bind-try",
                "/usr",
                "/usr",
                "--ro-bind-try",
                "/bin",
                "/bin",
                "--ro-bind-try",
                "/sbin",
                "/sbin",
                "--ro-bind-try",
                "/lib",
                "/lib",
                "--ro-bind-try",
                "/lib32",
                "/lib32",
                "--ro-bind-try",
                "/lib64",
                "/lib64",
                "--ro-bind-try",
                "/libx32",
                "/libx32",
                "--ro-bind-try",
                "/etc",
                "/etc",
                "--ro-bind-try",
                "/nix/store",
                "/nix/store",
                "--ro-bind",
                "/tools",
                "/tools",
                "--"}})},
      // The entry holds the two capabilities it gives up once the device nodes are
      // read-only.
      {"the run's sandbox", wall,
       joined({powerless,
               {"--cap-add", "CAP_SYS_ADMIN", "--cap-add", "CAP_SETPCAP", "--ro-bind", "/", "/", "--dev", "/dev"},
               own_proc,
               {"--tmpfs",
                "/h/.ssh",
                "--ro-bind",
                "/own/empty",
                "/h/.npmrc",
                "--bind",
                "/own/tmp",
                "/tmp",
                "--symlink",
                "knowledge",
                "/h/.velquarine/current",
                "--ro-bind",
                "/h/.velquarine/bin",
                "/h/.velquarine/bin",
                "--remount-ro",
                "/h/.ssh",
                "--unsetenv",
                "GH_TOKEN",
                "--die-with-parent",
                "--",
                "/opt/pbx/pellumbrix",
                "--enter-wall",
                "--write",
                "/w",
                "--write",
                "/tmp",
                "--write-file",
                "/h/.claude.json",
                "--connect",
                "/run/q",
                "--landlock",
                "9",
                "--"}})},
      {"a hidden folder in use", taken,
       joined({powerless,
               {"--bind", "/", "/", "--tmpfs", "/h/Documents", "--bind", "/h/Documents", "/h/Documents", "--"}})},
  };
  for (const Case& c : cases) EXPECT_EQ(quorb_boundary::plan::arguments(c.plan), c.expected) << c.what;
}

}  // namespace
