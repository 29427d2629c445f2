// The shell command reading of `quorb_sdk::floors`, shared by every built-in
// guard: programs behind wrappers, the scripts a command hands to a shell, and
// the public forms of the reader.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include <expected>
#include <filesystem>
#include <functional>
#include <iterator>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/text.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/secret_paths.h"
#include "user_home/user_home.h"

namespace quorb_sdk::floors {
namespace {

constexpr std::array<std::string_view, 8> posix_shells = {"sh", "bash", "dash", "zsh", "ksh", "fish", "ash", "rbash"};
constexpr std::array<std::string_view, 16> powershell_value_options = {"v",
                                                                       "w",
                                                                       "ex",
                                                                       "ep",
                                                                       "if",
                                                                       "of",
                                                                       "wd",
                                                                       "version",
                                                                       "windowstyle",
                                                                       "inputformat",
                                                                       "outputformat",
                                                                       "settingsfile",
                                                                       "psconsolefile",
                                                                       "executionpolicy",
                                                                       "workingdirectory",
                                                                       "configurationname"};

// How a program that runs its arguments as a command reads its own options:
// unknown letters are flags; `valued` letters take the rest of their word or the
// next word; `attached` letters take only the rest of their word; `script_*`
// options hold a script the program runs; `operands` words stand between the
// options and the command (timeout's duration, flock's lock file); the
// `folder_*` option names the folder the command runs in.
struct WrapperSyntax {
  std::string_view name;
  std::string_view valued;
  std::string_view attached;
  std::span<const std::string_view> long_valued;
  std::string_view script_short;
  std::span<const std::string_view> script_long;
  std::size_t operands = 0;
  char folder_short = 0;
  std::string_view folder_long = {};
  // Long options that take two values ("--bind SRC DEST") or three.
  std::span<const std::string_view> long_two = {};
  std::span<const std::string_view> long_three = {};
  bool operands_first = false;  // the operands come before the options (setarch ARCH -R ...)
};

constexpr std::array<std::string_view, 3> env_long = {"--unset", "--chdir", "--split-string"};
constexpr std::array<std::string_view, 1> env_script_long = {"--split-string"};
constexpr std::array<std::string_view, 1> nice_long = {"--adjustment"};
constexpr std::array<std::string_view, 2> time_long = {"--format", "--output"};
constexpr std::array<std::string_view, 2> timeout_long = {"--signal", "--kill-after"};
constexpr std::array<std::string_view, 13> sudo_long = {
    "--auth-type",  "--chdir",  "--chroot", "--close-from", "--group",           "--host", "--login-class",
    "--other-user", "--prompt", "--role",   "--type",       "--command-timeout", "--user"};
constexpr std::array<std::string_view, 6> xargs_long = {"--arg-file",  "--delimiter", "--max-args",
                                                        "--max-procs", "--max-chars", "--process-slot-var"};
constexpr std::array<std::string_view, 3> stdbuf_long = {"--input", "--output", "--error"};
constexpr std::array<std::string_view, 2> watch_long = {"--interval", "--equexit"};
constexpr std::array<std::string_view, 2> npx_long = {"--package", "--call"};
constexpr std::array<std::string_view, 1> npx_script_long = {"--call"};
constexpr std::array<std::string_view, 2> chroot_long = {"--groups", "--userspec"};
constexpr std::array<std::string_view, 12> unshare_long = {
    "--root",      "--wd",       "--setuid",   "--setgid",    "--propagation", "--setgroups",
    "--monotonic", "--boottime", "--map-user", "--map-group", "--map-users",   "--map-groups"};
constexpr std::array<std::string_view, 4> nsenter_long = {"--target", "--setuid", "--setgid", "--wdns"};
constexpr std::array<std::string_view, 16> setpriv_long = {"--ruid",
                                                           "--euid",
                                                           "--rgid",
                                                           "--egid",
                                                           "--reuid",
                                                           "--regid",
                                                           "--groups",
                                                           "--inh-caps",
                                                           "--ambient-caps",
                                                           "--bounding-set",
                                                           "--securebits",
                                                           "--pdeathsig",
                                                           "--selinux-label",
                                                           "--apparmor-profile",
                                                           "--landlock-access",
                                                           "--landlock-rule"};
constexpr std::array<std::string_view, 25> strace_long = {"--output",
                                                          "--user",
                                                          "--env",
                                                          "--attach",
                                                          "--trace",
                                                          "--signal",
                                                          "--status",
                                                          "--string-limit",
                                                          "--trace-path",
                                                          "--columns",
                                                          "--detach-on",
                                                          "--argv0",
                                                          "--abbrev",
                                                          "--verbose",
                                                          "--raw",
                                                          "--read",
                                                          "--write",
                                                          "--fault",
                                                          "--inject",
                                                          "--interruptible",
                                                          "--const-print-style",
                                                          "--summary-columns",
                                                          "--summary-sort-by",
                                                          "--summary-syscall-overhead",
                                                          "--kvm"};
constexpr std::array<std::string_view, 5> runuser_long = {"--user", "--group", "--supp-group",
                                                          "--whitelist-environment", "--shell"};

constexpr std::array<std::string_view, 33> bwrap_long = {"--args",
                                                         "--argv0",
                                                         "--chdir",
                                                         "--dev",
                                                         "--proc",
                                                         "--tmpfs",
                                                         "--dir",
                                                         "--mqueue",
                                                         "--remount-ro",
                                                         "--unsetenv",
                                                         "--uid",
                                                         "--gid",
                                                         "--hostname",
                                                         "--lock-file",
                                                         "--sync-fd",
                                                         "--exec-label",
                                                         "--file-label",
                                                         "--seccomp",
                                                         "--add-seccomp-fd",
                                                         "--block-fd",
                                                         "--userns-block-fd",
                                                         "--info-fd",
                                                         "--json-status-fd",
                                                         "--userns",
                                                         "--userns2",
                                                         "--pidns",
                                                         "--cap-add",
                                                         "--cap-drop",
                                                         "--perms",
                                                         "--size",
                                                         "--overlay-src",
                                                         "--tmp-overlay",
                                                         "--ro-overlay"};
constexpr std::array<std::string_view, 15> bwrap_long_two = {
    "--bind",        "--bind-try", "--dev-bind", "--dev-bind-try", "--ro-bind",
    "--ro-bind-try", "--symlink",  "--file",     "--bind-data",    "--ro-bind-data",
    "--setenv",      "--chmod",    "--bind-fd",  "--ro-bind-fd",   "--chown"};
constexpr std::array<std::string_view, 1> bwrap_long_three = {"--overlay"};
constexpr std::array<std::string_view, 2> prlimit_long = {"--pid", "--output"};
constexpr std::array<std::string_view, 5> ltrace_long = {"--output", "--config", "--library", "--indent", "--align"};
constexpr std::array<std::string_view, 12> systemd_run_long = {
    "--property", "--setenv", "--unit", "--machine",           "--host",       "--description", "--slice",
    "--uid",      "--gid",    "--nice", "--working-directory", "--on-calendar"};
constexpr std::array<std::string_view, 3> fakeroot_long = {"--lib", "--faked", "--save-file"};
constexpr std::array<std::string_view, 4> numactl_long = {"--cpunodebind", "--membind", "--physcpubind",
                                                          "--interleave"};
constexpr std::array<std::string_view, 1> pkexec_long = {"--user"};
constexpr std::array<std::string_view, 4> parallel_long = {"--jobs", "--max-args", "--sshlogin", "--joblog"};

constexpr std::array<WrapperSyntax, 56> wrapper_programs = {{
    {"env", "uCS", "", env_long, "S", env_script_long, 0, 'C', "--chdir"},
    {"npx", "pc", "", npx_long, "c", npx_script_long, 0},
    {"bunx", "pc", "", npx_long, "c", npx_script_long, 0},
    {"pnpx", "pc", "", npx_long, "c", npx_script_long, 0},
    {"sudo", "aCcDgpRrTtUu", "h", sudo_long, "", {}, 0, 'D', "--chdir"},
    {"doas", "uC", "", {}, "", {}, 0},
    {"time", "fo", "", time_long, "", {}, 0},
    {"exec", "a", "", {}, "", {}, 0},
    {"nohup", "", "", {}, "", {}, 0},
    {"command", "", "", {}, "", {}, 0},
    {"nice", "n", "", nice_long, "", {}, 0},
    {"timeout", "sk", "", timeout_long, "", {}, 1},
    {"xargs", "adEILnPs", "eil", xargs_long, "", {}, 0},
    {"setsid", "", "", {}, "", {}, 0},
    {"stdbuf", "ioe", "", stdbuf_long, "", {}, 0},
    {"ionice", "cnpPu", "", {}, "", {}, 0},
    {"watch", "nq", "d", watch_long, "", {}, 0},
    {"flock", "wEc", "", {}, "c", {}, 1},
    {"builtin", "", "", {}, "", {}, 0},
    {"busybox", "", "", {}, "", {}, 0},
    {"chroot", "", "", chroot_long, "", {}, 1},
    {"unshare", "RwSG", "muinpUCT", unshare_long, "", {}, 0, 'w', "--wd"},
    {"nsenter", "tSGW", "muinpCUTrw", nsenter_long, "", {}, 0, 'w', "--wd"},
    {"setpriv", "", "", setpriv_long, "", {}, 0},
    {"taskset", "", "", {}, "", {}, 1},
    {"strace", "abeEIoOpPsSuUX", "", strace_long, "", {}, 0},
    {"runuser", "ugGws", "", runuser_long, "", {}, 0},
    // setarch ARCH [options] COMMAND, and the architectures' own names.
    {"setarch", "", "", {}, "", {}, 1, 0, {}, {}, {}, true},
    {"linux32", "", "", {}, "", {}, 0},
    {"linux64", "", "", {}, "", {}, 0},
    {"i386", "", "", {}, "", {}, 0},
    {"x86_64", "", "", {}, "", {}, 0},
    {"uname26", "", "", {}, "", {}, 0},
    {"prlimit", "po", "cdefilmnqrstuvxy", prlimit_long, "", {}, 0},
    {"chrt", "TPD", "", {}, "", {}, 1},
    {"bwrap", "", "", bwrap_long, "", {}, 0, 0, "--chdir", bwrap_long_two, bwrap_long_three},
    {"ltrace", "aAeFlnopsuwx", "", ltrace_long, "", {}, 0},
    {"valgrind", "", "", {}, "", {}, 0},
    {"systemd-run", "pEuMH", "", systemd_run_long, "", {}, 0},
    {"firejail", "", "", {}, "", {}, 0},
    {"fakeroot", "lsi", "", fakeroot_long, "", {}, 0},
    {"fakechroot", "", "", {}, "", {}, 0},
    {"eatmydata", "", "", {}, "", {}, 0},
    {"unbuffer", "", "", {}, "", {}, 0},
    {"rlwrap", "bCDefFgHloOpPqsStwz", "", {}, "", {}, 0},
    {"torsocks", "uapP", "", {}, "", {}, 0},
    {"proxychains", "f", "", {}, "", {}, 0},
    {"proxychains4", "f", "", {}, "", {}, 0},
    {"numactl", "NmCipPw", "", numactl_long, "", {}, 0},
    {"cgexec", "g", "", {}, "", {}, 0},
    {"catchsegv", "", "", {}, "", {}, 0},
    {"pkexec", "", "", pkexec_long, "", {}, 0},
    {"toybox", "", "", {}, "", {}, 0},
    {"parallel", "jNnSsXE", "", parallel_long, "", {}, 0},
    {"dbus-run-session", "", "", {}, "", {}, 0},
    // screen's window runs its program; "-X" sends screen a command of its own.
    {"screen", "cehpsStTX", "", {}, "", {}, 0},
}};

// The project runners whose subcommand runs the program after its options in
// the project's environment: npm's as npx's, the others' options alone.
struct ProgramRunner {
  std::string_view name;
  std::string_view subcommand;
};
constexpr std::array<ProgramRunner, 13> program_runners = {{{"pnpm", "dlx"},
                                                            {"pnpm", "exec"},
                                                            {"yarn", "dlx"},
                                                            {"yarn", "exec"},
                                                            {"npm", "exec"},
                                                            {"npm", "x"},
                                                            {"uv", "run"},
                                                            {"poetry", "run"},
                                                            {"pipenv", "run"},
                                                            {"pdm", "run"},
                                                            {"hatch", "run"},
                                                            {"bundle", "exec"},
                                                            {"conda", "run"}}};
constexpr WrapperSyntax runner_syntax{"", "", "", {}, "", {}, 0};

template <std::size_t N>
bool one_of_names(const std::array<std::string_view, N>& names, std::string_view word) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

bool listed(std::span<const std::string_view> names, std::string_view word) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

const WrapperSyntax* wrapper_syntax(std::string_view name) {
  for (const WrapperSyntax& syntax : wrapper_programs) {
    if (syntax.name == name) return &syntax;
  }
  return nullptr;
}

// Past the options and operands of a wrapper whose word stands before `from`;
// the folder its option moves the command to is added to `folders`.
std::size_t past_wrapper_options(const WrapperSyntax& syntax, detail::WordSpan words, std::size_t from,
                                 std::vector<std::string_view>* scripts, std::vector<std::string_view>& folders) {
  std::size_t j = from;
  auto add_script = [&](std::string_view script) {
    if (scripts != nullptr) scripts->push_back(script);
  };
  if (syntax.operands_first) {
    for (std::size_t n = 0; n < syntax.operands && j < words.size() && !words[j].starts_with('-'); ++n) ++j;
  }
  while (j < words.size()) {
    const std::string_view arg = words[j];
    if (arg == "--") {
      ++j;
      break;
    }
    if (arg.starts_with("--") && arg.size() > 2) {
      const std::size_t equals = arg.find('=');
      const std::string_view option = arg.substr(0, equals);
      const bool takes_next = equals == std::string_view::npos && listed(syntax.long_valued, option);
      std::optional<std::string_view> value;
      if (equals != std::string_view::npos) {
        value = arg.substr(equals + 1);
      } else if (takes_next && j + 1 < words.size()) {
        value = words[j + 1];
      }
      if (value && listed(syntax.script_long, option)) add_script(*value);
      if (value && !syntax.folder_long.empty() && option == syntax.folder_long) folders.push_back(*value);
      if (equals == std::string_view::npos && listed(syntax.long_two, option)) {
        j += 3;
      } else if (equals == std::string_view::npos && listed(syntax.long_three, option)) {
        j += 4;
      } else {
        j += takes_next ? 2 : 1;
      }
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      bool took_next = false;
      for (std::size_t k = 1; k < arg.size(); ++k) {
        const char letter = arg[k];
        const bool valued = syntax.valued.find(letter) != std::string_view::npos;
        if (!valued && syntax.attached.find(letter) == std::string_view::npos) continue;
        std::optional<std::string_view> value;
        if (k + 1 < arg.size()) {
          value = arg.substr(k + 1);
        } else if (valued && j + 1 < words.size()) {
          value = words[j + 1];
          took_next = true;
        }
        if (valued && syntax.script_short.find(letter) != std::string_view::npos) add_script(value.value_or(""));
        if (value && letter == syntax.folder_short) folders.push_back(*value);
        break;
      }
      j += took_next ? 2 : 1;
      continue;
    }
    if (arg == "-" && syntax.name == "env") {
      ++j;
      continue;
    }
    break;
  }
  if (!syntax.operands_first) j = std::min(words.size(), j + syntax.operands);
  j = std::min(words.size(), j);
  // "flock FILE -c COMMAND": a script option may follow the operand.
  if (syntax.operands > 0 && !syntax.script_short.empty() && j + 1 < words.size() && words[j].size() == 2 &&
      words[j][0] == '-' && syntax.script_short.find(words[j][1]) != std::string_view::npos) {
    add_script(words[j + 1]);
    return words.size();
  }
  return j;
}

// "command -v" and "command -V" only tell what a name is.
bool command_only_looks_up(detail::WordSpan words, std::size_t from) {
  for (std::size_t j = from; j < words.size(); ++j) {
    const std::string_view arg = words[j];
    if (arg == "--" || arg.size() < 2 || arg[0] != '-') return false;
    if (arg.find_first_of("vV") != std::string_view::npos) return true;
  }
  return false;
}

// "runuser -u USER COMMAND" runs the command; without "-u" runuser runs a shell
// as su does, whose "-c" script is read apart.
bool runuser_runs_command(detail::WordSpan words, std::size_t from) {
  constexpr std::array<std::string_view, 6> valued = {"--group", "--supp-group", "--whitelist-environment",
                                                      "--shell", "--command",    "--session-command"};
  for (std::size_t j = from; j < words.size(); ++j) {
    const std::string_view arg = words[j];
    if (arg == "--user" || arg.starts_with("--user=")) return true;
    if (arg == "--" || arg.size() < 2 || arg[0] != '-') return false;
    if (arg.starts_with("--")) {
      if (one_of_names(valued, arg)) ++j;
      continue;
    }
    for (std::size_t k = 1; k < arg.size(); ++k) {
      if (arg[k] == 'u') return true;
      if (std::string_view("gGwsc").find(arg[k]) == std::string_view::npos) continue;
      if (k + 1 == arg.size()) ++j;  // the value is the next word
      break;
    }
  }
  return false;
}

// How a POSIX shell reads its arguments, as bash does: option clusters begin
// with "-" or "+" ("-o" and "-O" take the next word, and so do "--rcfile" and
// "--init-file"), "-" or "--" ends them, and with "c" among them ("-c" or "+c":
// bash reads both alike, and "s" too) the first operand is the script, the next
// $0 and the rest $1, $2, ...
struct ShellCall {
  bool command = false;      // "-c"
  bool reads_input = false;  // "-s"
  std::size_t operand = 0;   // the first argument past the options
};

ShellCall shell_call(detail::WordSpan args) {
  ShellCall call;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    if (arg == "-" || arg == "--") {
      ++i;
      break;
    }
    if (arg.starts_with("--")) {
      i += arg == "--rcfile" || arg == "--init-file" ? 2 : 1;
      continue;
    }
    if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '+')) break;
    std::size_t values = 0;
    for (char letter : arg.substr(1)) {
      if (letter == 'o' || letter == 'O') ++values;
      if (letter == 'c') call.command = true;
      if (letter == 's') call.reads_input = true;
    }
    i += 1 + values;
  }
  call.operand = std::min(i, args.size());
  return call;
}

std::string join_words(std::span<const std::string_view> words, std::size_t from) {
  std::string joined;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) joined += ' ';
    joined += words[i];
  }
  return joined;
}

bool powershell_reading_text(std::string_view joined, PowerShellReading& reading) {
  const std::string_view trimmed = platform::text::trim_white_space(joined);
  if (trimmed.empty()) {
    reading = {PowerShellReading::Kind::Empty, {}};
  } else if (trimmed == "-") {
    reading = {PowerShellReading::Kind::Unreadable, {}};
  } else {
    reading = {PowerShellReading::Kind::Script, std::string(joined)};
  }
  return true;
}

// A word of a script made from words already read: quoted when its value is
// known, as written otherwise (so that it stays unknown).
std::string script_word(const detail::Expanded& word) { return word.literal ? quote_word(word.text) : word.shown(); }

}  // namespace

std::optional<std::string> command_text(const nlohmann::ordered_json& input) {
  if (!input.is_object()) return std::nullopt;
  auto found = input.find("command");
  if (found == input.end()) found = input.find("cmd");
  if (found == input.end()) return std::nullopt;
  if (found->is_string()) return found->get<std::string>();
  if (!found->is_array()) return std::nullopt;
  std::vector<std::string> words;
  words.reserve(found->size());
  for (const auto& element : *found) {
    if (element.is_string()) words.push_back(element.get<std::string>());
  }
  if (words.size() == found->size()) return argv_text(words);
  return quoted_words(words);
}

std::string argv_text(std::span<const std::string> words) {
  // The shell's own options that leave its reading of the script as it is: a
  // login shell, "-e", "-u", "-v". Any other option (patterns, aliases, tracing,
  // POSIX mode) or a word past the script ($0, $1, ...) keeps the vector whole,
  // for the reader to take apart as it takes apart the same command written out.
  const bool shell = words.size() >= 3 && detail::posix_shell(program_name(words.front())) &&
                     program_name(words.front()) != "fish";
  bool script_option = false;
  bool plain = shell;
  for (std::size_t k = 1; plain && k + 1 < words.size(); ++k) {
    const std::string_view option = words[k];
    plain = option == "--login" || option == "--noprofile" || option == "--norc" ||
            (option.size() >= 2 && option[0] == '-' && option.find_first_not_of("lceuv", 1) == std::string_view::npos);
    script_option = script_option || (plain && !option.starts_with("--") && option.find('c') != std::string_view::npos);
  }
  if (plain && script_option) return words.back();
  return quoted_words(words);
}

std::string quote_word(std::string_view word) { return platform::text::shell_word(word); }

std::string quoted_words(std::span<const std::string> words) {
  std::string text;
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (k > 0) text += ' ';
    text += quote_word(words[k]);
  }
  return text;
}

namespace detail {

bool posix_shell(std::string_view name) { return one_of_names(posix_shells, name); }

std::string_view plain_place(std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  return path;
}

std::string_view file_base_name(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::vector<std::string_view> word_views(const std::vector<std::string>& words) {
  return std::vector<std::string_view>(words.begin(), words.end());
}

std::optional<std::filesystem::path> place_path(const Place& place, std::string_view written) {
  if (!place.files) return std::nullopt;
  if (written.starts_with("~/")) {
    auto home = user_home::home_dir();
    if (!home) return std::nullopt;
    return *home / std::string(written.substr(2));
  }
  if (written.starts_with('/')) return std::filesystem::path(std::string(written));
  if (!place.folder) return std::nullopt;
  return *place.folder / std::string(written);
}

std::optional<std::filesystem::path> placed_file(const Place& place, std::string_view written) {
  if (written.empty() || written.find_first_of("$`") != std::string_view::npos) return std::nullopt;
  return place_path(place, written);
}

// A word whose only expansions are "$HOME" or "${HOME}", each followed by "/" or
// the word's end, as a path under "~" ("$HOME/.ssh" is "~/.ssh"); none for any
// other word the reader cannot read.
std::optional<std::string> home_written(const Expanded& word) {
  if (word.pattern || word.mask.size() != word.text.size()) return std::nullopt;
  std::string out;
  for (std::size_t k = 0; k < word.text.size();) {
    if (word.mask[k] != 'x') {
      out += word.text[k++];
      continue;
    }
    std::size_t end = k;
    while (end < word.text.size() && word.mask[end] == 'x') ++end;
    const std::string_view run = std::string_view(word.text).substr(k, end - k);
    if ((run != "$HOME" && run != "${HOME}") || (end < word.text.size() && word.text[end] != '/')) return std::nullopt;
    out += '~';
    k = end;
  }
  return out;
}

// A folder written from "$HOME" or "${HOME}" and text the reader knows, as a
// wrapper's option gives it ("env -C \"$HOME/.ssh\""): the same folder under "~".
std::optional<std::string> home_folder_text(std::string_view folder) {
  for (std::string_view reference : {"$HOME", "${HOME}"}) {
    if (!folder.starts_with(reference)) continue;
    const std::string_view rest = folder.substr(reference.size());
    if ((rest.empty() || rest.starts_with('/')) && !unresolved_text(rest)) return "~" + std::string(rest);
  }
  return std::nullopt;
}

// The folder a word names when it begins with "$HOME" and the reader knows the
// rest ("$HOME/.ssh"): the same folder under "~".
std::optional<std::string> home_folder_word(const Expanded& word) {
  if (!word.text.starts_with('$')) return std::nullopt;
  auto written = home_written(word);
  if (!written || !written->starts_with('~')) return std::nullopt;
  return written;
}

namespace {
// Adds the folder a command moves to, as written and, within a bound, from each
// folder it may already be in.
void add_moved_folder(const std::string& target, std::vector<std::string>& folders) {
  constexpr std::size_t folder_limit = 16;
  std::vector<std::string> moved = {target};
  if (!target.starts_with('/') && !target.starts_with('~')) {
    for (const std::string& folder : folders) moved.push_back(folder + "/" + target);
  }
  for (std::size_t k = 0; k < moved.size(); ++k) {
    if ((k == 0 || folders.size() < folder_limit) &&
        std::find(folders.begin(), folders.end(), moved[k]) == folders.end()) {
      folders.push_back(std::move(moved[k]));
    }
  }
}
}  // namespace

void follow_folder_change(const ScriptCommand& command, std::vector<std::string>& folders) {
  if (!command.program || (command.program->name != "cd" && command.program->name != "pushd")) return;
  std::optional<std::string> target = "~";
  for (std::size_t k = command.program->index + 1; k < command.words.size(); ++k) {
    const Expanded& word = command.words[k];
    if (word.text == "--") continue;
    if (word.text.starts_with('-') && word.text.size() > 1) continue;
    target = certain(word) && word.text != "-" ? std::optional(word.text) : home_folder_word(word);
    break;
  }
  if (target) add_moved_folder(*target, folders);
}

void follow_wrapper_folders(const ScriptCommand& command, std::vector<std::string>& folders) {
  if (!command.program) return;
  for (std::string_view folder : command.program->folders) {
    if (!unresolved_text(folder)) {
      add_moved_folder(std::string(folder), folders);
    } else if (auto home = home_folder_text(folder)) {
      add_moved_folder(*home, folders);
    }
  }
}

// An interpreter by its versioned name ("python3.11", "perl5.36.0", "ruby3.1")
// is that interpreter: "python3", "perl", "ruby".
std::string interpreter_name(std::string name) {
  if (name.empty() || name.back() < '0' || name.back() > '9') return name;
  constexpr std::array<std::string_view, 9> interpreters = {"python", "pypy", "perl",  "ruby", "php",
                                                            "lua",    "node", "tclsh", "wish"};
  for (std::string_view base : interpreters) {
    if (!name.starts_with(base) || name.size() == base.size()) continue;
    const std::string_view version = std::string_view(name).substr(base.size());
    if (version.find_first_not_of("0123456789.") != std::string_view::npos ||
        !(version[0] >= '0' && version[0] <= '9')) {
      continue;
    }
    // Python's and PyPy's names keep their major version when it is 3.
    if ((base == "python" || base == "pypy") && version.starts_with('3')) return std::string(base) + "3";
    return std::string(base);
  }
  return name;
}

std::optional<ProgramAt> find_program(WordSpan words, std::vector<std::string_view>* option_scripts) {
  std::size_t i = 0;
  std::vector<std::string_view> folders;
  while (i < words.size()) {
    const std::string_view word = words[i];
    if (i + 1 < words.size() && std::any_of(program_runners.begin(), program_runners.end(), [&](const auto& runner) {
          return runner.name == word && runner.subcommand == words[i + 1];
        })) {
      const WrapperSyntax* npm = word == "npm" ? wrapper_syntax("npx") : nullptr;
      i = past_wrapper_options(npm != nullptr ? *npm : runner_syntax, words, i + 2, option_scripts, folders);
      continue;
    }
    if (assignment_word(word)) {
      ++i;
      continue;
    }
    std::string name = program_name(word);
    const WrapperSyntax* syntax = wrapper_syntax(name);
    if (syntax == nullptr || (name == "command" && command_only_looks_up(words, i + 1)) ||
        (name == "runuser" && !runuser_runs_command(words, i + 1))) {
      return ProgramAt{interpreter_name(std::move(name)), i, std::move(folders)};
    }
    i = past_wrapper_options(*syntax, words, i + 1, option_scripts, folders);
  }
  return std::nullopt;
}

std::optional<std::string> wrapped_script_of(WordSpan words) { return wrapped_script_of(words, find_program(words)); }

std::optional<std::string> wrapped_script_of(WordSpan words, const std::optional<ProgramAt>& program) {
  if (!program) return std::nullopt;
  const WordSpan args = words.subspan(program->index + 1);
  if (!args.empty() && args[0] == "quorb-squeeze") {
    if (args.size() < 2) return std::nullopt;
    return std::string(args[1]);
  }
  if (posix_shell(program->name)) {
    const ShellCall call = shell_call(args);
    if (!call.command || call.operand >= args.size()) return std::nullopt;
    return std::string(args[call.operand]);
  }
  if (program->name == "cmd") {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string lowered = platform::text::ascii_lower(args[i]);
      if (lowered == "/c" || lowered == "/k" || lowered == "/r") {
        std::string script = join_words(args, i + 1);
        if (script.empty()) return std::nullopt;
        return script;
      }
    }
    return std::nullopt;
  }
  if (program->name == "pwsh" || program->name == "powershell") {
    PowerShellReading reading = powershell_reading(program->name, args);
    if (reading.kind == PowerShellReading::Kind::Script) return std::move(reading.script);
  }
  return std::nullopt;
}

bool powershell_program(std::string_view name) { return name == "pwsh" || name == "powershell"; }

namespace {

// How PowerShell reads its command line: what it runs, and where its script
// file is named (the value of "-File", pwsh's first plain argument).
struct PowerShellCall {
  PowerShellReading reading;
  std::optional<std::size_t> file;
};

PowerShellCall powershell_call(std::string_view program, WordSpan arguments) {
  PowerShellCall call;
  if (arguments.empty()) return call;
  const PowerShellReading unreadable{PowerShellReading::Kind::Unreadable, {}};
  std::size_t i = 0;
  while (i < arguments.size()) {
    std::string option = platform::text::ascii_lower(arguments[i]);
    if (const std::size_t slash = option.find('/'); slash != std::string::npos) option[slash] = '-';
    const std::string_view name = std::string_view(option).substr(0, option.find(':'));
    if (name.empty() || !name.starts_with('-')) {
      if (program == "pwsh") return {unreadable, i};  // its script file
      powershell_reading_text(join_words(arguments, i), call.reading);
      return call;
    }
    if (name != "-") {
      const std::string_view command_option = "-command";
      const std::string_view encoded_option = "-encodedcommand";
      const std::string_view file_option = "-file";
      if (name.size() <= 8 && command_option.starts_with(name)) {
        powershell_reading_text(join_words(arguments, i + 1), call.reading);
        return call;
      }
      if (name == "-ec" || (name.size() <= 15 && encoded_option.starts_with(name))) return {unreadable, {}};
      if (name.starts_with("-f") && name.size() < 6 && file_option.starts_with(name)) {
        return {unreadable, i + 1 < arguments.size() ? std::optional<std::size_t>(i + 1) : std::nullopt};
      }
    }
    const std::size_t dashes = std::min(name.find_first_not_of('-'), name.size());
    i += one_of_names(powershell_value_options, name.substr(dashes)) ? 2 : 1;
  }
  powershell_reading_text("", call.reading);
  return call;
}

}  // namespace

std::optional<std::size_t> powershell_file_at(std::string_view program, WordSpan arguments) {
  return powershell_call(program, arguments).file;
}

PowerShellReading powershell_reading(std::string_view program, WordSpan arguments) {
  return powershell_call(program, arguments).reading;
}

namespace {

constexpr std::size_t variable_value_limit = 16;

void add_value(Variables& variables, std::string_view name, std::optional<std::string> value, bool globbed = false) {
  VariableValues& values = variables[std::string(name)];
  values.globbed = values.globbed || globbed;
  if (!value || values.values.size() >= variable_value_limit) {
    values.unknown = true;
    values.unlisted = true;
  } else if (std::find(values.values.begin(), values.values.end(), *value) == values.values.end()) {
    values.values.push_back(std::move(*value));
  }
}

// The literal value of a word, or none.
std::optional<std::string> literal_value(const Word& word) {
  return word.literal() ? std::optional<std::string>(word.text) : std::nullopt;
}
std::optional<std::string> literal_value(const Expanded& word) {
  return word.literal ? std::optional<std::string>(word.text) : std::nullopt;
}

// A word that is one command substitution of a Git listing of tracked files:
// the listing's pathspecs.
std::optional<std::vector<std::string>> listing_word(const Word& word) {
  if (word.expansions.size() != 1 || word.expansions[0].kind != Expansion::Kind::Command) return std::nullopt;
  const Expansion& expansion = word.expansions[0];
  if (expansion.at != 0 || expansion.size != word.text.size()) return std::nullopt;
  const std::string_view written = word.text;
  if (!written.starts_with("$(") || !written.ends_with(')')) return std::nullopt;
  return listing_pathspecs(written.substr(2, written.size() - 3));
}

// The builtins whose arguments are assignments.
constexpr std::array<std::string_view, 5> declaring_builtins = {"export", "declare", "typeset", "local", "readonly"};

// Whether bash reads a word before the program as an assignment: its name and
// its "=" (or "+=") written unquoted ('x=1' and x"="1 are a program's name).
bool written_assignment(const Word& word) {
  if (!assignment_word(word.text)) return false;
  const std::size_t equals = word.text.find('=');
  return word.mask.size() != word.text.size() || word.mask.find_first_not_of('u') > equals;
}

// "NAME+=VALUE": each value the variable holds so far (its own before those
// handed on; none when it is unset) with the appended text after it. `word` is
// the whole assignment word's literal text, the value from `from`.
void append_value(Variables& own, const Variables& inherited, std::string_view name,
                  const std::optional<std::string>& word, std::size_t from) {
  const VariableValues* before = nullptr;
  if (auto found = own.find(name); found != own.end()) {
    before = &found->second;
  } else if (auto handed = inherited.find(name); handed != inherited.end()) {
    before = &handed->second;
  }
  if (!word || (before != nullptr && before->unknown)) {
    add_value(own, name, std::nullopt);
    return;
  }
  const std::string part = word->substr(from);
  std::vector<std::string> made;
  if (before == nullptr || before->values.empty()) {
    made.push_back(part);
  } else {
    for (const std::string& value : before->values) made.push_back(value + part);
  }
  for (std::string& value : made) add_value(own, name, std::move(value));
}

// The positional parameters $1, $2, ..., "$@" and "$*" given by ARGS.
template <class Arg>
void add_positional(Variables& variables, std::span<const Arg> args) {
  std::string all;
  bool known = true;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::optional<std::string> value = literal_value(args[k]);
    if (k < 9) add_value(variables, std::to_string(k + 1), value);
    known = known && value.has_value();
    all += (k > 0 ? " " : "") + args[k].text;
  }
  for (const char* name : {"@", "*"})
    add_value(variables, name, known ? std::optional<std::string>(all) : std::nullopt);
}

// "read NAMES" from a here-string or here-document: each name takes a word of
// its first line, the last one the rest.
void add_read_values(Variables& variables, const Command& command, std::span<const Word> args) {
  std::vector<std::string_view> names;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string_view arg = args[k].text;
    if (arg.starts_with('-')) {
      if (arg.size() == 2 && std::string_view("adinNptu").find(arg[1]) != std::string_view::npos) ++k;
      continue;
    }
    names.push_back(arg);
  }
  if (names.empty()) names.push_back("REPLY");
  std::optional<std::string> input;
  for (const Redirection& redirection : command.redirections) {
    if (redirection.kind == Redirection::Kind::HereString && redirection.target.literal())
      input = redirection.target.text;
    if (redirection.kind == Redirection::Kind::HereDocument && !redirection.body_expands) input = redirection.body;
  }
  if (!input) {
    for (std::string_view name : names) add_value(variables, name, std::nullopt);
    return;
  }
  std::string_view rest = std::string_view(*input).substr(0, input->find('\n'));
  for (std::size_t n = 0; n < names.size(); ++n) {
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    const std::size_t end = n + 1 == names.size() ? rest.size() : std::min(rest.find_first_of(" \t"), rest.size());
    add_value(variables, names[n], std::string(rest.substr(0, end)));
    rest.remove_prefix(end);
  }
}

// The words of a simple command that assign shell variables, as bash reads
// them, and where its program stands: the assignments before the program, and
// the arguments of a builtin that declares variables, which it reads itself,
// quoted or not ("export x=1", "local 'x=$y'"). A program's other arguments
// ("echo x=1") assign nothing.
struct CommandAssignments {
  std::vector<std::reference_wrapper<const Word>> words;
  std::size_t program = 0;  // the first word that is no assignment
};

CommandAssignments variable_assignments(const Command& command) {
  CommandAssignments found;
  std::size_t& first = found.program;
  while (first < command.words.size() && written_assignment(command.words[first])) {
    found.words.emplace_back(command.words[first++]);
  }
  if (first == command.words.size() || !one_of_names(declaring_builtins, command.words[first].text)) return found;
  for (std::size_t k = first + 1; k < command.words.size(); ++k) {
    if (assignment_word(command.words[k].text)) found.words.emplace_back(command.words[k]);
  }
  return found;
}

// The variables a reading gives values to; `inherited` from the script that
// handed it on.
Variables script_variables(const Reading& reading, const Variables& inherited) {
  Variables own;
  const auto& functions = reading.functions();
  for (const Command& command : reading.commands()) {
    if (command.kind == Command::Kind::Header && (command.keyword == "for" || command.keyword == "select")) {
      const auto& words = command.words;
      if (words.size() < 2 || words[1].text.starts_with("((")) continue;
      if (words.size() < 3 || words[2].text != "in") {
        add_value(own, words[1].text, std::nullopt);  // the positional parameters
        continue;
      }
      for (std::size_t k = 3; k < words.size(); ++k) {
        if (auto pathspecs = listing_word(words[k])) {
          VariableValues& values = own[words[1].text];
          values.unknown = true;
          values.from_listings = true;
          values.listed.insert(values.listed.end(), pathspecs->begin(), pathspecs->end());
          continue;
        }
        add_value(own, words[1].text, literal_value(words[k]), words[k].pattern);
      }
      continue;
    }
    if (command.kind != Command::Kind::Simple) continue;
    const CommandAssignments assignments = variable_assignments(command);
    for (const Word& word : assignments.words) {
      const std::size_t equals = word.text.find('=');
      std::string_view name = std::string_view(word.text).substr(0, equals);
      const bool appends = name.ends_with('+');
      if (appends) name.remove_suffix(1);
      if (appends) {
        append_value(own, inherited, name, literal_value(word), equals + 1);
      } else {
        add_value(own, name, word.literal() ? std::optional<std::string>(word.text.substr(equals + 1)) : std::nullopt);
      }
    }
    const std::size_t first = assignments.program;
    if (first == command.words.size()) continue;
    const std::string& program = command.words[first].text;
    const std::span<const Word> args = std::span<const Word>(command.words).subspan(first + 1);
    if (program == "set" && !args.empty()) {
      std::size_t from = 0;
      while (from < args.size() && (args[from].text.starts_with('-') || args[from].text.starts_with('+'))) {
        if (args[from++].text == "--") break;
      }
      if (from < args.size() || (!args.empty() && args.back().text == "--")) add_positional(own, args.subspan(from));
    } else if (program == "read") {
      add_read_values(own, command, args);
    } else if (program == "shift") {
      // The reader does not follow the shift: the parameters are unknown.
      for (const char* name : {"@", "*", "1", "2", "3", "4", "5", "6", "7", "8", "9"})
        add_value(own, name, std::nullopt);
    } else if (std::find(functions.begin(), functions.end(), program) != functions.end()) {
      add_positional(own, args);
    }
  }
  Variables merged = inherited;
  for (auto& [name, values] : own) {
    VariableValues& into = merged[name];
    into.unknown = into.unknown || values.unknown;
    into.globbed = into.globbed || values.globbed;
    into.unlisted = into.unlisted || values.unlisted;
    into.from_listings = into.from_listings || values.from_listings;
    into.listed.insert(into.listed.end(), values.listed.begin(), values.listed.end());
    for (std::string& value : values.values) {
      if (std::find(into.values.begin(), into.values.end(), value) == into.values.end()) into.values.push_back(value);
    }
  }
  return merged;
}

// POSIX "dirname" and "basename" of a path.
std::string path_dirname(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  path = path.substr(0, slash);
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  return path.empty() ? "/" : std::string(path);
}

std::string path_basename(std::string_view path, std::string_view suffix) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  if (!suffix.empty() && path.size() > suffix.size() && path.ends_with(suffix)) path.remove_suffix(suffix.size());
  return std::string(path);
}

Lookups variable_lookups(const Variables& variables);

// The output of a command substitution whose one command only works on the
// text of its words: "dirname PATH" and "basename PATH [SUFFIX]".
std::optional<std::string> known_output(std::string_view inner, const Variables& variables) {
  // One level: a substitution inside it stays unknown, so that nesting costs
  // the reader no more than reading it.
  if (inner.find("$(") != std::string_view::npos || inner.find('`') != std::string_view::npos) return std::nullopt;
  const std::string_view first = platform::text::trim_white_space(inner);
  if (!first.starts_with("dirname ") && !first.starts_with("basename ")) return std::nullopt;
  const Reading reading(inner);
  if (reading.commands().size() != 1 || !reading.unread().empty()) return std::nullopt;
  const Command& command = reading.commands().front();
  if (command.kind != Command::Kind::Simple || command.words.size() < 2 || command.words.size() > 3) {
    return std::nullopt;
  }
  const std::vector<Expanded> words = expand_words(command.words, variable_lookups(variables));
  if (words.size() != command.words.size() ||
      !std::all_of(words.begin(), words.end(), [](const Expanded& word) { return certain(word); })) {
    return std::nullopt;
  }
  if (words[0].text == "dirname" && words.size() == 2 && !words[1].text.starts_with('-')) {
    return path_dirname(words[1].text);
  }
  if (words[0].text == "basename" && !words[1].text.starts_with('-')) {
    return path_basename(words[1].text, words.size() == 3 ? std::string_view(words[2].text) : std::string_view());
  }
  return std::nullopt;
}

Lookups variable_lookups(const Variables& variables) {
  return Lookups{[&variables](std::string_view name) -> std::optional<std::string> {
                   auto found = variables.find(name);
                   if (found == variables.end()) return unassigned_value(name);
                   return found->second.single();
                 },
                 {},
                 [&variables](std::string_view name) {
                   auto found = variables.find(name);
                   return found != variables.end() && found->second.globbed;
                 },
                 [&variables](std::string_view inner) { return known_output(inner, variables); },
                 [&variables](std::string_view name) { return variables.contains(name); }};
}

// A command whose program cannot be read, with a word that is one variable of
// several literal values (a "for" list, two assignments, "set --", "read"): the
// command once with each value in its place, as scripts of their own.
void variable_variants(const ReadScript& script, const Command& command, std::vector<std::string>& scripts) {
  constexpr std::size_t variant_limit = 16;
  std::size_t made = 0;
  for (const Word& word : command.words) {
    if (word.expansions.size() != 1 || word.expansions[0].kind != Expansion::Kind::Parameter) continue;
    const Expansion& expansion = word.expansions[0];
    if (expansion.name.empty() || expansion.size != word.text.size()) continue;
    auto found = script.variables.find(expansion.name);
    if (found == script.variables.end() || found->second.single() || found->second.values.empty()) continue;
    const auto base = reinterpret_cast<std::uintptr_t>(command.text.data());
    const auto start = reinterpret_cast<std::uintptr_t>(word.raw.data());
    if (start < base || start + word.raw.size() > base + command.text.size()) continue;
    const std::size_t at = static_cast<std::size_t>(start - base);
    for (const std::string& value : found->second.values) {
      if (made++ == variant_limit) return;
      scripts.push_back(std::string(command.text.substr(0, at)) + value +
                        std::string(command.text.substr(at + word.raw.size())));
    }
  }
}

// "hash -p FILE NAME...": each NAME then runs FILE, as if it were an alias of it.
void add_hashed_names(const ScriptCommand& command, Aliases& aliases) {
  std::optional<std::optional<std::string>> file;
  for (std::size_t k = command.program->index + 1; k < command.words.size(); ++k) {
    const Expanded& word = command.words[k];
    if (!file && word.text.starts_with("-p")) {
      std::optional<std::string> value;
      if (word.text.size() > 2) {
        if (word.literal) value = quote_word(word.text.substr(2));
      } else if (k + 1 < command.words.size()) {
        const Expanded& next = command.words[++k];
        if (next.literal) value = quote_word(next.text);
      }
      file = value;
      continue;
    }
    if (!file || !word.literal || word.text.starts_with('-')) continue;
    aliases[word.text] = *file;
  }
}

// "alias NAME=VALUE ...": each definition, over those handed on.
void add_aliases(const ScriptCommand& command, Aliases& aliases) {
  if (command.program && command.program->name == "hash") {
    add_hashed_names(command, aliases);
    return;
  }
  if (!command.program || command.program->name != "alias") return;
  for (std::size_t k = command.program->index + 1; k < command.words.size(); ++k) {
    const Expanded& word = command.words[k];
    const std::size_t equals = word.text.find('=');
    if (word.text.starts_with('-') || equals == 0 || equals == std::string::npos) continue;
    aliases[word.text.substr(0, equals)] = word.literal ? std::optional<std::string>(word.text.substr(equals + 1))
                                                        : std::nullopt;
  }
}

// Whether a word as written begins a PowerShell expression: a variable or
// subexpression ("$"), a quoted string, an array or hash table ("@"), a number.
bool powershell_expression_word(std::string_view raw) {
  if (raw.empty()) return false;
  const char c = raw.front();
  return c == '$' || c == '\'' || c == '"' || c == '@' || (c >= '0' && c <= '9');
}

// Whether a word as written may name a program for PowerShell: anything that
// begins no expression, operator, group or script block.
bool powershell_command_word(std::string_view raw) {
  return !raw.empty() && !powershell_expression_word(raw) && std::string_view("(-[{").find(raw.front()) == raw.npos;
}

// Whether the call operator "&" stands before a command of the script ("& $exe
// args"), or the reader cannot tell (the command is not in the script's own text).
bool powershell_called(std::string_view text, const Command& command) {
  const auto base = reinterpret_cast<std::uintptr_t>(text.data());
  const auto at = reinterpret_cast<std::uintptr_t>(command.text.data());
  if (at < base || at > base + text.size()) return true;
  std::size_t k = static_cast<std::size_t>(at - base);
  while (k > 0 && (text[k - 1] == ' ' || text[k - 1] == '\t')) --k;
  return k > 0 && text[k - 1] == '&';
}

// Where PowerShell finds the program of a statement: at its first word, or
// none where the statement is an expression ("$env:PATH -split ';'",
// "$PSVersionTable.PSVersion", "'text'") or assigns one ("$env:RUST_LOG =
// 'debug'"); an assignment of a command's output ("$x = gh pr view 3") runs the
// command its value begins with. A value joined to its "=" that may be a
// command ("$x=gh ...") is left as the program word, which the reader cannot
// resolve.
std::optional<std::size_t> powershell_program_at(std::string_view text, const Command& command) {
  const std::vector<Word>& words = command.words;
  if (words.empty() || !powershell_expression_word(words[0].raw) || powershell_called(text, command)) return 0;
  constexpr std::array<std::string_view, 7> assignments = {"=", "+=", "-=", "*=", "/=", "%=", "?\?="};
  const auto value_at = [&](std::size_t k) -> std::optional<std::size_t> {
    if (k < words.size() && powershell_command_word(words[k].raw)) return k;
    return std::nullopt;
  };
  const std::string_view first = words[0].raw;
  if (const std::size_t equals = first.find('='); equals != std::string_view::npos) {
    const std::string_view value = first.substr(equals + 1);
    if (value.empty()) return value_at(1);
    return powershell_command_word(value) ? std::optional<std::size_t>(0) : std::nullopt;
  }
  if (words.size() > 1 && one_of_names(assignments, words[1].raw)) return value_at(2);
  return std::nullopt;
}

ReadScript read_script(std::string_view text, const Variables& inherited, const Aliases& aliases,
                       bool powershell = false) {
  ReadScript script{Reading(text), {}, {}, aliases, std::nullopt, {}, {}};
  script.powershell = powershell;
  script.variables = script_variables(script.reading, inherited);
  const Lookups lookups = variable_lookups(script.variables);
  const auto& commands = script.reading.commands();
  for (std::size_t c = 0; c < commands.size(); ++c) {
    if (commands[c].kind != Command::Kind::Simple) continue;
    ScriptCommand command;
    command.command = c;
    command.words = expand_words(commands[c].words, lookups);
    command.views.reserve(command.words.size());
    for (const Expanded& word : command.words) command.views.push_back(word.text);
    const std::optional<std::size_t> start = powershell ? powershell_program_at(script.text(), commands[c])
                                                        : std::optional<std::size_t>(0);
    // Expansion drops or splits no word of a statement that begins with an
    // expression; where it did, the statement is read as a command.
    if (start && *start > 0 && command.words.size() == commands[c].words.size()) {
      command.program = find_program(WordSpan(command.views).subspan(*start), &command.option_scripts);
      if (command.program) command.program->index += *start;
    } else if (start || command.words.size() != commands[c].words.size()) {
      command.program = find_program(command.views, &command.option_scripts);
    }
    add_aliases(command, script.aliases);
    script.commands.push_back(std::move(command));
  }
  return script;
}

// What a command hands on beyond its own words; `parameters` gives the
// positional parameters of the new shell that runs the script at that index.
struct Handed {
  std::vector<std::string> scripts;
  std::vector<Unread> unread;
  std::map<std::size_t, Variables> parameters;
  // Script files a shell runs, as the command wrote them, and the positional
  // parameters of those that a shell runs with its own ($0 and its arguments).
  std::vector<std::string> files;
  std::map<std::size_t, Variables> file_parameters;
  // The scripts (indexes in `scripts`) that run inside the command itself, as
  // the subscript a builtin evaluates: a message shows the script that holds it.
  std::vector<std::size_t> inside;
  // The scripts and script files (indexes in `scripts` and `files`) that
  // PowerShell runs.
  std::vector<std::size_t> powershell;
  std::vector<std::size_t> powershell_files;
  // Where the command runs, for the files of words it reads.
  const Place* place = nullptr;
  // The folders besides the call's that the program may run in: the script's,
  // and its wrappers'.
  std::vector<std::string> folders;
  // A program run by its path ("./run.sh") that does not exist yet: a script if
  // the command itself writes it.
  std::optional<std::string> unmade;
};

// The paths a relative path a command names may stand for: from the call's
// folder, then from each folder the command may run in besides.
std::vector<std::string> folder_paths(std::string_view path, const std::vector<std::string>& folders) {
  std::vector<std::string> paths = {std::string(path)};
  if (path.starts_with('/') || path.starts_with('~')) return paths;
  for (const std::string& folder : folders) paths.push_back(folder + "/" + std::string(path));
  return paths;
}

// Whether the place shows that no file of that path is there.
bool file_missing(const Place& place, std::string_view path) {
  std::error_code error;
  const auto placed = place_path(place, path);
  return placed && std::filesystem::symlink_status(*placed, error).type() == std::filesystem::file_type::not_found;
}

// The positional parameters of a new shell: $0, when given, then `args`. Without
// arguments none is known, so that those of the script's own function calls stay
// the only values the script gives them.
Variables shell_parameters(const Expanded* zero, std::span<const Expanded> args) {
  Variables parameters;
  if (zero != nullptr) add_value(parameters, "0", literal_value(*zero));
  if (!args.empty()) add_positional(parameters, args);
  return parameters;
}

// The variables of a new shell started by a script: what the script knew, with
// the shell's own positional parameters in place of the script's.
bool positional_name(std::string_view name) {
  return name == "@" || name == "*" || name.find_first_not_of("0123456789") == std::string_view::npos;
}

Variables with_parameters(Variables variables, const Variables& parameters) {
  const bool sets = std::any_of(parameters.begin(), parameters.end(),
                                [](const auto& parameter) { return positional_name(parameter.first); });
  for (auto it = variables.begin(); it != variables.end() && sets;) {
    it = positional_name(it->first) ? variables.erase(it) : std::next(it);
  }
  for (const auto& [name, values] : parameters) variables[name] = values;
  return variables;
}

const ScriptCommand* script_command_at(const ReadScript& script, std::size_t index) {
  auto found = std::lower_bound(script.commands.begin(), script.commands.end(), index,
                                [](const ScriptCommand& command, std::size_t at) { return command.command < at; });
  return found != script.commands.end() && found->command == index ? &*found : nullptr;
}

// The output of "printf FORMAT ARGS..." as far as a script reads it.
std::string printf_output(std::span<const std::string_view> args) {
  constexpr std::size_t output_limit = 1u << 20;
  std::string out;
  if (args.empty()) return out;
  const std::string_view format = args[0];
  std::size_t next = 1;
  while (out.size() < output_limit) {
    bool took = false;
    for (std::size_t i = 0; i < format.size(); ++i) {
      const char c = format[i];
      if (c == '\\') {
        i += detail::decode_escape(format, i + 1, out);
        continue;
      }
      if (c != '%' || i + 1 >= format.size()) {
        out += c;
        continue;
      }
      if (format[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      std::size_t k = i + 1;
      while (k < format.size() && std::string_view("-+ #0123456789.*").find(format[k]) != std::string_view::npos) ++k;
      const std::string_view value = next < args.size() ? args[next++] : std::string_view();
      took = took || next <= args.size();
      if (k < format.size() && format[k] == 'b') {
        for (std::size_t v = 0; v < value.size(); ++v) {
          if (value[v] == '\\') {
            v += detail::decode_escape(value, v + 1, out);
          } else {
            out += value[v];
          }
        }
      } else {
        out += value;
      }
      i = k;
    }
    if (!took || next >= args.size()) break;
  }
  return out;
}

// The output of "echo ARGS...".
std::string echo_output(std::span<const std::string_view> args) {
  std::size_t first = 0;
  bool newline = true;
  bool escapes = false;
  while (first < args.size() && args[first].size() > 1 && args[first][0] == '-' &&
         args[first].find_first_not_of("neE", 1) == std::string_view::npos) {
    newline = newline && args[first].find('n') == std::string_view::npos;
    if (args[first].find('e') != std::string_view::npos) escapes = true;
    ++first;
  }
  std::string out;
  for (std::size_t i = first; i < args.size(); ++i) {
    if (i > first) out += ' ';
    if (!escapes) {
      out += args[i];
      continue;
    }
    for (std::size_t k = 0; k < args[i].size(); ++k) {
      if (args[i][k] == '\\') {
        k += detail::decode_escape(args[i], k + 1, out);
      } else {
        out += args[i][k];
      }
    }
  }
  if (newline) out += '\n';
  return out;
}

// What a command reads on its standard input, when a script can tell: a here-
// string, a here-document, or the output of echo, printf or cat through a pipe.
// `unknown` gets the text of a source the reader cannot follow. None when the
// command reads the caller's own input.
std::optional<std::string> standard_input(const ReadScript& script, const Command& command, std::string& unknown,
                                          std::vector<std::string>* files = nullptr, int depth = 0) {
  for (auto r = command.redirections.rbegin(); r != command.redirections.rend(); ++r) {
    switch (r->kind) {
      case Redirection::Kind::HereString: return r->target.text + "\n";
      case Redirection::Kind::HereDocument: return r->body;
      case Redirection::Kind::Input:
        if (r->op == "<") {
          unknown = r->target.text;
          const Expanded target = script.expanded(r->target);
          if (files != nullptr && certain(target)) files->push_back(target.text);
          return std::nullopt;
        }
        break;
      default: break;
    }
  }
  if (!command.input) return std::nullopt;
  const Command& producer = script.reading.commands()[*command.input];
  unknown = std::string(producer.text);
  const ScriptCommand* read = script_command_at(script, *command.input);
  if (read == nullptr || !read->program || depth > 8) return std::nullopt;
  const WordSpan args = WordSpan(read->views).subspan(read->program->index + 1);
  if (read->program->name == "echo") return echo_output(args);
  if (read->program->name == "printf") {
    if (!args.empty() && args[0].starts_with("-v")) return std::string();
    return printf_output(!args.empty() && args[0] == "--" ? args.subspan(1) : args);
  }
  if (read->program->name == "cat" &&
      std::all_of(args.begin(), args.end(), [](std::string_view a) { return a == "-"; })) {
    return standard_input(script, producer, unknown, files, depth + 1);
  }
  // "cat FILE... | sh": the files, in order.
  if (read->program->name == "cat" && files != nullptr && !args.empty() &&
      std::all_of(args.begin(), args.end(), [](std::string_view a) { return !a.empty() && !a.starts_with('-'); })) {
    const std::span<const Expanded> words = std::span<const Expanded>(read->words).subspan(read->program->index + 1);
    if (std::all_of(words.begin(), words.end(), [](const Expanded& word) { return certain(word); })) {
      files->insert(files->end(), args.begin(), args.end());
    }
  }
  return std::nullopt;
}

// The paths "find" starts from, and where its expression begins.
std::vector<const Expanded*> find_starts(const ScriptCommand& command, std::size_t& expression) {
  const std::span<const Expanded> args = std::span<const Expanded>(command.words).subspan(command.program->index + 1);
  std::size_t i = 0;
  while (i < args.size() && (args[i].text == "-H" || args[i].text == "-L" || args[i].text == "-P" ||
                             args[i].text.starts_with("-O") || args[i].text == "-D")) {
    i += args[i].text == "-D" ? 2 : 1;
  }
  std::vector<const Expanded*> starts;
  for (; i < args.size(); ++i) {
    const std::string& text = args[i].text;
    if (text.starts_with('-') || text == "(" || text == "!" || text == ")" || text == ",") break;
    starts.push_back(&args[i]);
  }
  expression = i;
  return starts;
}

// The paths find starts from as words of a script ("." when it names none).
std::string find_start_words(const ScriptCommand& command) {
  std::size_t expression = 0;
  std::string words;
  for (const Expanded* start : find_starts(command, expression)) {
    if (!words.empty()) words += ' ';
    words += script_word(*start);
  }
  return words.empty() ? "." : words;
}

// A file-name pattern as a word of a script: its pattern characters as they
// are, every other character that needs it quoted.
std::string pattern_word(std::string_view pattern) {
  std::string word;
  for (char c : pattern) {
    const bool plain = reader_name_char(c) || std::string_view("*?[]!._-/+,@%=:^").find(c) != std::string_view::npos;
    if (!plain) word += '\\';
    word += c;
  }
  return word;
}

// The words that stand for what find finds: below each path it starts from, the
// names its "-name" and "-iname" tests match ("-path" patterns match the whole
// path), as patterns; the start paths themselves where no test names what it
// takes (or an alternative or a negation may take more).
std::string find_found_words(const ScriptCommand& command) {
  std::size_t expression = 0;
  const std::vector<const Expanded*> starts = find_starts(command, expression);
  const std::span<const Expanded> args = std::span<const Expanded>(command.words).subspan(command.program->index + 1);
  std::vector<std::string> names;
  std::vector<std::string> paths;
  bool wider = false;
  bool negated = false;
  for (std::size_t k = expression; k < args.size(); ++k) {
    const std::string& test = args[k].text;
    if (test == "!" || test == "-not") {
      negated = true;
      continue;
    }
    if (test == "-o" || test == "-or" || test == ",") wider = true;
    const bool name = test == "-name" || test == "-iname";
    const bool path = test == "-path" || test == "-ipath" || test == "-wholename" || test == "-iwholename";
    if ((name || path) && k + 1 < args.size()) {
      const Expanded& value = args[++k];
      std::string pattern =
          value.literal ? pattern_word(test.starts_with("-i") ? platform::text::ascii_lower(value.text) : value.text)
                        : value.shown();
      if (!negated) (name ? names : paths).push_back(std::move(pattern));
    }
    negated = false;
  }
  if ((names.empty() && paths.empty()) || wider) {
    std::string words = find_start_words(command);
    for (const std::string& path : paths) words += ' ' + path;
    return words;
  }
  std::string words;
  auto add = [&](std::string word) {
    if (!words.empty()) words += ' ';
    words += word;
  };
  for (const std::string& path : paths) add(path);
  for (const std::string& name : names) {
    if (starts.empty()) add("./" + name);
    for (const Expanded* start : starts) {
      std::string folder = start->literal ? start->text : start->shown();
      while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
      add((start->literal ? quote_word(folder + "/") : folder + "/") + name);
    }
  }
  return words;
}

// The find command whose output a command reads through a pipe, if it is one.
const ScriptCommand* piped_find(const ReadScript& script, const Command& command) {
  if (!command.input) return nullptr;
  const ScriptCommand* producer = script_command_at(script, *command.input);
  return producer != nullptr && producer->program && producer->program->name == "find" ? producer : nullptr;
}

// The scripts that "find ... -exec COMMAND ;" runs, "{}" standing for the paths
// it starts from.
void find_exec_scripts(const ScriptCommand& command, Handed& handed) {
  const std::span<const Expanded> args = std::span<const Expanded>(command.words).subspan(command.program->index + 1);
  std::size_t i = 0;
  find_starts(command, i);
  const std::string found = find_found_words(command);
  for (; i < args.size(); ++i) {
    const std::string& action = args[i].text;
    if (action != "-exec" && action != "-execdir" && action != "-ok" && action != "-okdir") continue;
    std::string script;
    for (++i; i < args.size() && args[i].text != ";" && args[i].text != "+"; ++i) {
      if (!script.empty()) script += ' ';
      script += args[i].text != "{}" ? script_word(args[i]) : found;
    }
    if (!script.empty()) handed.scripts.push_back(std::move(script));
  }
}

// "xargs COMMAND": the command with the words xargs reads from its input.
std::expected<std::string, Unread> script_file_text(const Place& place, std::string_view written);

// The text of a file of words a command reads ("xargs -a FILE", "xargs <
// FILE"), where the place lets the reader read it: in the call's folder, no
// secret, and written by no redirection of the script.
std::optional<std::string> word_file_text(const ReadScript& script, const Place* place, const Expanded& file) {
  if (place == nullptr || !certain(file) || secret_path(file.text)) return std::nullopt;
  for (const Command& command : script.reading.commands()) {
    for (const Redirection& redirection : command.redirections) {
      if (redirection.kind != Redirection::Kind::Output) continue;
      const Expanded target = script.expanded(redirection.target);
      if (!certain(target) || plain_place(target.text) == plain_place(file.text)) return std::nullopt;
    }
  }
  auto text = script_file_text(*place, file.text);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// How xargs cuts its input into items: at blanks and line breaks with quotes
// and backslashes taken as a shell would (its default), one line each with
// leading blanks dropped ("-I"), or at one byte with nothing special ("-d",
// "-0").
struct XargsCut {
  std::string replace;             // "-I R", "-i", "--replace": each item makes a command of its own
  std::optional<char> delimiter;   // "-d X", "-0"
  bool unknown_delimiter = false;  // a "-d" value the reader does not know
};

// A "-d" value as xargs reads it: one byte, or a C escape of one.
std::optional<char> xargs_delimiter(std::string_view value) {
  if (value.size() == 1) return value[0];
  if (value.size() < 2 || value[0] != '\\') return std::nullopt;
  constexpr std::string_view escapes = "n\nt\tr\rf\fv\va\ab\b\\\\";
  if (value.size() == 2) {
    for (std::size_t k = 0; k + 1 < escapes.size(); k += 2) {
      if (escapes[k] == value[1]) return escapes[k + 1];
    }
  }
  const bool hex = value[1] == 'x';
  const std::string_view digits = value.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > (hex ? 2U : 3U)) return std::nullopt;
  unsigned code = 0;
  for (char c : digits) {
    const std::size_t digit = std::string_view("0123456789abcdef").find(platform::text::ascii_lower(std::string(1, c)));
    if (digit >= (hex ? 16U : 8U)) return std::nullopt;
    code = code * (hex ? 16U : 8U) + digit;
  }
  if (code > 255) return std::nullopt;
  return static_cast<char>(code);
}

// The options of "xargs" before its command that change what it makes of its
// input.
XargsCut xargs_cut(WordSpan options) {
  XargsCut cut;
  auto delimiter = [&](std::string_view value) {
    cut.delimiter = xargs_delimiter(value);
    cut.unknown_delimiter = !cut.delimiter;
  };
  for (std::size_t k = 0; k < options.size(); ++k) {
    const std::string_view option = options[k];
    const std::optional<std::string_view> next =
        k + 1 < options.size() ? std::optional<std::string_view>(options[k + 1]) : std::nullopt;
    if (option == "--null") {
      cut.delimiter = '\0';
    } else if (option.starts_with("--replace")) {
      cut.replace = option.size() > 10 ? std::string(option.substr(10)) : "{}";
    } else if (option == "--delimiter" && next) {
      delimiter(*next);
      ++k;
    } else if (option.starts_with("--delimiter=")) {
      delimiter(option.substr(12));
    } else if (option.starts_with("--")) {
      k += listed(xargs_long, option) ? 1 : 0;
    } else if (option.size() > 1 && option[0] == '-') {
      for (std::size_t at = 1; at < option.size(); ++at) {
        const char letter = option[at];
        const std::string_view rest = option.substr(at + 1);
        if (letter == '0') {
          cut.delimiter = '\0';
          continue;
        }
        if (std::string_view("adEILnPs").find(letter) != std::string_view::npos) {
          const std::optional<std::string_view> value = !rest.empty() ? std::optional(rest) : next;
          if (rest.empty() && next) ++k;
          if (value && letter == 'I') cut.replace = std::string(*value);
          if (value && letter == 'd') delimiter(*value);
          break;
        }
        if (letter == 'i') cut.replace = rest.empty() ? "{}" : std::string(rest);
        if (letter == 'e' || letter == 'i' || letter == 'l') break;  // an optional value joined to the letter
      }
    }
  }
  return cut;
}

// The items of a text as xargs reads them; none when xargs would stop at an
// unmatched quote.
std::optional<std::vector<std::string>> xargs_items(std::string_view input, const XargsCut& cut) {
  std::vector<std::string> items;
  if (cut.delimiter) {
    for (std::size_t at = 0; at < input.size();) {
      const std::size_t end = std::min(input.find(*cut.delimiter, at), input.size());
      items.emplace_back(input.substr(at, end - at));
      at = end + 1;
    }
    return items;
  }
  const bool lines = !cut.replace.empty();
  std::string item;
  bool open = false;  // an item has begun
  for (std::size_t at = 0; at < input.size(); ++at) {
    const char c = input[at];
    if (c == '\n' || (!lines && (c == ' ' || c == '\t'))) {
      if (open) items.push_back(std::move(item));
      item.clear();
      open = false;
    } else if (lines && !open && (c == ' ' || c == '\t')) {
      continue;  // a line's leading blanks
    } else if (c == '\'' || c == '"') {
      const std::size_t close = input.find_first_of(std::string{c, '\n'}, at + 1);
      if (close == std::string_view::npos || input[close] != c) return std::nullopt;
      item += input.substr(at + 1, close - at - 1);
      open = true;
      at = close;
    } else if (c == '\\' && at + 1 < input.size()) {
      item += input[++at];
      open = true;
    } else {
      item += c;
      open = true;
    }
  }
  if (open) items.push_back(std::move(item));
  return items;
}

std::string quoted_items(std::span<const std::string> items) {
  std::string words;
  for (const std::string& item : items) {
    if (!words.empty()) words += ' ';
    words += quote_word(item);
  }
  return words;
}

// Whether the command xargs runs is one it builds from its input: the program
// word is the replace string, or a shell's "-c" script or an interpreter's code
// holds it or is left for the input to give.
bool xargs_builds_command(const ScriptCommand& command, const XargsCut& cut) {
  const std::size_t program_at = command.program->index;
  const auto holds_replace = [&](std::string_view word) {
    return !cut.replace.empty() && word.find(cut.replace) != std::string_view::npos;
  };
  if (holds_replace(command.views[program_at])) return true;
  const std::string& name = command.program->name;
  const WordSpan args = WordSpan(command.views).subspan(program_at + 1);
  if (posix_shell(name) || name == "bash" || name == "zsh" || name == "ksh") {
    const ShellCall call = shell_call(args);
    return call.command && (call.operand >= args.size() || holds_replace(args[call.operand]));
  }
  if (!code_interpreter(name)) return false;
  const std::vector<std::size_t> code = inline_code_at(name, args);
  if (code.empty()) return args.empty() || args.back().starts_with('-');
  return std::any_of(code.begin(), code.end(), [&](std::size_t k) { return holds_replace(args[k]); });
}

// The command xargs runs for one item with "-I": every replace string in its
// words turned into the item; none when a word it replaces is not literal.
std::optional<std::string> xargs_replaced(const ScriptCommand& command, const std::string& replace,
                                          std::string_view item) {
  std::string text;
  for (std::size_t k = command.program->index; k < command.words.size(); ++k) {
    if (!text.empty()) text += ' ';
    const Expanded& word = command.words[k];
    if (word.text.find(replace) == std::string::npos) {
      text += script_word(word);
      continue;
    }
    if (!word.literal) return std::nullopt;
    std::string replaced = word.text;
    for (std::size_t at = replaced.find(replace); at != std::string::npos;
         at = replaced.find(replace, at + item.size())) {
      replaced.replace(at, replace.size(), item);
    }
    text += quote_word(replaced);
  }
  return text;
}

// "xargs COMMAND": the command with the items xargs reads from its input (or
// from "-a FILE"), cut as xargs cuts them. A command xargs builds from input the
// reader cannot read item by item is unread.
void xargs_script(const ReadScript& script, const ScriptCommand& command, std::size_t xargs_at, Handed& handed) {
  constexpr std::size_t items_limit = 16 * 1024;
  // Commands built from items, each read on its own with the script it hands on.
  constexpr std::size_t built_limit = (script_limit - 1) / 2;
  const XargsCut cut = xargs_cut(WordSpan(command.views).subspan(xargs_at + 1, command.program->index - xargs_at - 1));
  const Expanded* list = nullptr;  // "-a FILE"
  for (std::size_t k = xargs_at + 1; k < command.program->index; ++k) {
    const std::string_view option = command.views[k];
    if ((option == "-a" || option == "--arg-file") && k + 1 < command.program->index) list = &command.words[k + 1];
  }
  const Command& reading_command = script.command_of(command);
  std::string unknown;
  std::optional<std::string> input;
  if (list == nullptr) input = standard_input(script, reading_command, unknown);
  // A file on xargs's input, or its "-a" file.
  const Expanded* file = list;
  std::optional<Expanded> redirected;
  for (const Redirection& redirection : reading_command.redirections) {
    if (list == nullptr && redirection.kind == Redirection::Kind::Input && redirection.op == "<") {
      redirected = script.expanded(redirection.target);
    }
  }
  if (redirected && !input) file = &*redirected;
  if (!input && file != nullptr) {
    if (auto text = word_file_text(script, handed.place, *file); text && text->size() <= items_limit) input = text;
  }
  std::optional<std::vector<std::string>> read;
  if (input && !cut.unknown_delimiter) read = xargs_items(*input, cut);
  const bool built = xargs_builds_command(command, cut);
  if (built) {
    const std::size_t count = read ? read->size() : 0;
    std::vector<std::string> scripts;
    for (std::size_t k = 0; read && k < count && count <= built_limit; ++k) {
      if (!cut.replace.empty()) {
        std::optional<std::string> one = xargs_replaced(command, cut.replace, (*read)[k]);
        if (!one) break;
        scripts.push_back(std::move(*one));
      } else {
        // Each item may begin a command of its own ("-n", a full command line).
        std::string one;
        for (std::size_t w = command.program->index; w < command.words.size(); ++w) {
          one += script_word(command.words[w]) + ' ';
        }
        scripts.push_back(one + quoted_items(std::span<const std::string>(*read).subspan(k)));
      }
    }
    if (!read || count > built_limit || scripts.size() != count) {
      handed.unread.push_back(
          Unread{std::string(platform::text::trim_white_space(reading_command.text)), Unread::Why::Input, "xargs", {}});
      return;
    }
    for (std::string& one : scripts) handed.scripts.push_back(std::move(one));
    return;
  }
  std::string items;
  if (const ScriptCommand* producer = piped_find(script, reading_command); !input && !file && producer != nullptr) {
    // What find prints lies below the paths it starts from.
    items = find_found_words(*producer);
  } else if (read) {
    items = quoted_items(*read);
  } else if (input) {
    // Quotes xargs stops at: the words it may read before.
    XargsCut blanks;
    blanks.delimiter = ' ';
    std::string words(*input);
    std::replace_if(
        words.begin(), words.end(), [](char c) { return c == '\t' || c == '\n'; }, ' ');
    auto cut_words = xargs_items(words, blanks);
    std::erase(*cut_words, std::string());
    items = quoted_items(*cut_words);
  } else if (file != nullptr) {
    items = "\"$(cat " + script_word(*file) + ")\"";
  } else {
    items = "\"$(" + (unknown.empty() ? std::string("cat") : unknown) + ")\"";
  }
  std::string text;
  bool replaced = false;
  for (std::size_t k = command.program->index; k < command.words.size(); ++k) {
    if (!text.empty()) text += ' ';
    if (!cut.replace.empty() && command.words[k].text.find(cut.replace) != std::string::npos) {
      text += items;
      replaced = true;
    } else {
      text += script_word(command.words[k]);
    }
  }
  if (!replaced && !items.empty()) text += " " + items;
  handed.scripts.push_back(std::move(text));
}

// A command whose program word is an alias: the alias's value with the rest of
// the command, as bash reads it once aliases are expanded; a value the reader
// cannot know is a text it cannot read.
void alias_script(const ReadScript& script, const ScriptCommand& command, Handed& handed) {
  const Expanded& word = command.words[command.program->index];
  if (!word.literal || word.raw.find_first_of("'\"\\") != std::string_view::npos) return;
  const auto found = script.aliases.find(word.text);
  if (found == script.aliases.end()) return;
  if (!found->second) {
    Unread unread = Unread::word(word.text);
    unread.text = std::string(script.command_of(command).text);
    handed.unread.push_back(std::move(unread));
    return;
  }
  std::string text = *found->second;
  for (std::size_t k = command.program->index + 1; k < command.words.size(); ++k) {
    text += ' ' + script_word(command.words[k]);
  }
  handed.scripts.push_back(std::move(text));
}

// Whether a script file is the reader's own input.
bool standard_input_path(std::string_view path) {
  return path == "/dev/stdin" || path == "/dev/fd/0" || path == "/proc/self/fd/0";
}

// What a shell reads on its input: the text, the files it is fed from, or, when
// the reader cannot follow the source, its text among the unread.
void shell_input(const ReadScript& script, const ScriptCommand& command, Handed& handed,
                 std::optional<Variables> parameters = std::nullopt) {
  std::string unknown;
  std::vector<std::string> files;
  if (auto input = standard_input(script, script.command_of(command), unknown, &files)) {
    if (parameters) handed.parameters[handed.scripts.size()] = std::move(*parameters);
    handed.scripts.push_back(std::move(*input));
  } else if (!files.empty()) {
    for (std::string& file : files) handed.files.push_back(std::move(file));
  } else if (!unknown.empty()) {
    handed.unread.push_back(Unread::source(std::move(unknown)));
  }
}

// The variables whose values a program runs as a command line (a pager, an
// editor, Git's SSH command, the prompt command).
constexpr std::array<std::string_view, 17> command_variables = {
    "GIT_SSH_COMMAND",     "GIT_PAGER",         "PAGER",         "GIT_EDITOR",        "EDITOR",         "VISUAL",
    "GIT_SEQUENCE_EDITOR", "GIT_EXTERNAL_DIFF", "GIT_ASKPASS",   "SSH_ASKPASS",       "PROMPT_COMMAND", "LESSOPEN",
    "LESSCLOSE",           "MANPAGER",          "SYSTEMD_PAGER", "GIT_PROXY_COMMAND", "GIT_SSH"};
// The variables that name a script file a shell runs before its own script.
constexpr std::array<std::string_view, 2> startup_file_variables = {"BASH_ENV", "ENV"};
// The prompts, whose values bash expands once more when it shows them ("PS4"
// before each command "set -x" traces): their substitutions run.
constexpr std::array<std::string_view, 4> prompt_variables = {"PS0", "PS1", "PS2", "PS4"};

// A script that expands `text` as a double-quoted word and runs nothing else: the
// substitutions in it are its commands.
std::string expanded_text_script(std::string_view text) {
  std::string script = ": \"";
  for (char c : text) {
    if (c == '"') script += '\\';
    script += c;
  }
  script += '"';
  return script;
}

// Whether a text holds a command substitution.
bool holds_substitution(std::string_view text) {
  return text.find("$(") != std::string_view::npos || text.find('`') != std::string_view::npos;
}

// Whether a value holds an array subscript with a command substitution in it
// ("a[$(cmd)]"): bash expands that subscript again wherever it evaluates the
// value as a name or an arithmetic expression ("(( x ))", "let", "${s:x}", a
// name reference, "test -v", "printf -v").
bool expanding_subscript(std::string_view value) {
  const std::size_t open = value.find('[');
  return open != std::string_view::npos && holds_substitution(value.substr(open));
}

// Text that bash expands once more inside the command itself (a subscript, a
// prompt, let's expressions): handed on as the script `expanded_text_script`
// makes of it, which a message shows as the script that holds it.
void expanded_again(std::string_view text, Handed& handed) {
  handed.inside.push_back(handed.scripts.size());
  handed.scripts.push_back(expanded_text_script(text));
}

// The command lines and startup files that assignments of the command give
// ("PAGER='...' git log", "export BASH_ENV=x.sh").
void git_environment_settings(const ReadScript& script, const ScriptCommand& command, std::string_view name,
                              std::string_view value, bool known, Handed& handed);

void assignment_scripts(const ReadScript& script, const ScriptCommand& command, Handed& handed) {
  const std::size_t program_at = command.program ? command.program->index : command.words.size();
  const bool declares = command.program && one_of_names(declaring_builtins, command.program->name);
  for (std::size_t k = 0; k < command.words.size(); ++k) {
    if (k == program_at || (k > program_at && !declares)) continue;
    const std::string_view word = command.views[k];
    if (!assignment_word(word)) continue;
    const std::size_t equals = word.find('=');
    std::string_view name = word.substr(0, equals);
    if (name.ends_with('+')) name.remove_suffix(1);
    std::string_view value = word.substr(equals + 1);
    if (one_of_names(command_variables, name)) {
      if (value.starts_with('|')) value.remove_prefix(1);
      handed.scripts.emplace_back(value);
    } else if ((one_of_names(prompt_variables, name) && holds_substitution(value)) || expanding_subscript(value)) {
      expanded_again(value, handed);
    } else if (one_of_names(startup_file_variables, name) && !value.empty()) {
      if (certain(command.words[k])) {
        handed.files.emplace_back(value);
      } else {
        handed.unread.push_back(Unread::word(command.words[k].shown(), Unread::Why::ScriptName));
      }
    } else if (name.starts_with("GIT_CONFIG")) {
      git_environment_settings(script, command, name, value, command.words[k].literal, handed);
    }
  }
}

// How Git uses a configuration key's value.
enum class GitKeyUse : std::uint8_t {
  None,
  Command,  // a command line it runs ("core.pager", "diff.x.command", "credential.helper", ...)
  Alias,    // "alias.NAME": a shell line after "!", else a Git command
  Files,    // a file or folder it reads or runs ("include.path", "core.hooksPath")
};

// The variable parts of keys whose values Git runs as command lines.
constexpr std::array<std::string_view, 22> git_command_variables = {"command",         "cmd",
                                                                    "driver",          "textconv",
                                                                    "clean",           "smudge",
                                                                    "process",         "helper",
                                                                    "program",         "uploadpack",
                                                                    "receivepack",     "sshcommand",
                                                                    "pager",           "editor",
                                                                    "askpass",         "gitproxy",
                                                                    "external",        "difffilter",
                                                                    "browser",         "fsmonitor",
                                                                    "packobjectshook", "alternaterefscommand"};

// The sections whose "path" is a program Git runs ("browser.NAME.path").
constexpr std::array<std::string_view, 2> git_program_path_sections = {"browser", "man"};

GitKeyUse git_key_use(std::string_view key) {
  const std::string lowered = platform::text::ascii_lower(key);
  const std::string_view name = lowered;
  const std::size_t dot = name.find('.');
  const std::size_t last = name.rfind('.');
  if (dot == std::string_view::npos) return GitKeyUse::None;
  const std::string_view section = name.substr(0, dot);
  const std::string_view variable = name.substr(last + 1);
  if (section == "alias") return GitKeyUse::Alias;
  if (section == "pager") return GitKeyUse::Command;  // "pager.log=CMD"
  if ((section == "include" || section == "includeif") && variable == "path") return GitKeyUse::Files;
  if (section == "core" && variable == "hookspath") return GitKeyUse::Files;
  if (one_of_names(git_command_variables, variable) || variable.ends_with("cmd") || variable.ends_with("command")) {
    return GitKeyUse::Command;
  }
  if (one_of_names(git_program_path_sections, section) && variable == "path") return GitKeyUse::Command;
  return GitKeyUse::None;
}

// The command of an "ext::" transport ("ext::CMD ARGS"), wherever Git is given
// a URL ("clone ext::...", "--remote=ext::...", "url.ext::....insteadOf"): Git
// splits it into words at its spaces, "% " being a space inside a word and "%%"
// a percent sign, and runs them without a shell.
void git_ext_commands(std::string_view text, Handed& handed) {
  const std::size_t at = text.find("ext::");
  if (at == std::string_view::npos) return;
  std::string command;
  std::string word;
  auto end_word = [&] {
    if (word.empty()) return;
    if (!command.empty()) command += ' ';
    command += quote_word(word);
    word.clear();
  };
  const std::string_view rest = text.substr(at + 5);
  for (std::size_t k = 0; k < rest.size(); ++k) {
    if (rest[k] == '%' && k + 1 < rest.size() && (rest[k + 1] == ' ' || rest[k + 1] == '%')) {
      word += rest[++k];
    } else if (rest[k] == ' ') {
      end_word();
    } else {
      word += rest[k];
    }
  }
  end_word();
  handed.scripts.push_back(std::move(command));
}

// A value a command's environment gives a name: its own assignments before the
// program, else the script's; none when the reader cannot know it, and an empty
// optional inside when nothing sets it.
std::optional<std::optional<std::string>> environment_value(const ReadScript& script, const ScriptCommand& command,
                                                            std::string_view name) {
  const std::size_t program_at = command.program ? command.program->index : command.words.size();
  for (std::size_t k = program_at; k-- > 0;) {
    const std::string_view word = command.views[k];
    if (!assignment_word(word) || word.substr(0, word.find('=')) != name) continue;
    if (!command.words[k].literal) return std::nullopt;
    return std::optional<std::string>(std::string(word.substr(word.find('=') + 1)));
  }
  const auto found = script.variables.find(name);
  if (found == script.variables.end()) return std::optional<std::string>();
  if (auto single = found->second.single()) return std::optional<std::string>(std::move(*single));
  return std::nullopt;
}

// One configuration setting as Git applies it: what its value runs, or the
// file it reads, or that the reader cannot tell.
void git_config_value(std::string_view key, const std::optional<std::string_view>& value, std::string_view shown,
                      Handed& handed) {
  git_ext_commands(key, handed);
  const GitKeyUse use = git_key_use(key);
  if (use == GitKeyUse::None) {
    // Whatever the key, a value that begins with "!" is a shell line where Git
    // runs one ("submodule.NAME.update").
    if (value && value->starts_with('!')) handed.scripts.emplace_back(value->substr(1));
    return;
  }
  if (!value) {
    handed.unread.push_back(Unread::word(std::string(shown), Unread::Why::GitValue, std::string(key)));
    return;
  }
  git_ext_commands(*value, handed);
  switch (use) {
    case GitKeyUse::Alias:
      if (value->starts_with('!')) {
        handed.scripts.emplace_back(value->substr(1));
      } else {
        handed.scripts.push_back("git " + std::string(*value));
      }
      break;
    case GitKeyUse::Command: handed.scripts.emplace_back(value->starts_with('!') ? value->substr(1) : *value); break;
    case GitKeyUse::Files:
      if (!value->empty() && *value != "/dev/null") {
        handed.unread.push_back(Unread::git_files(std::string(*value), std::string(key)));
      }
      break;
    case GitKeyUse::None: break;
  }
}

// A setting whose value the environment variable `variable` holds, as
// `git_config_value` reads it; `shown` is what a refusal names for the value.
void git_environment_config(const ReadScript& script, const ScriptCommand& command, std::string_view key,
                            std::string_view variable, std::string_view shown, Handed& handed) {
  const auto value = environment_value(script, command, variable);
  const bool known = value && value->has_value();
  const std::string set = known ? **value : std::string();
  git_config_value(key, known ? std::optional<std::string_view>(set) : std::nullopt, shown, handed);
}

// "KEY=VALUE" as "-c" and "GIT_CONFIG_PARAMETERS" give it ("KEY" alone sets
// true).
void git_setting(std::string_view setting, bool known, Handed& handed) {
  const std::size_t equals = setting.find('=');
  const std::string_view key = setting.substr(0, equals);
  std::optional<std::string_view> value;
  if (known) value = equals == std::string_view::npos ? std::string_view() : setting.substr(equals + 1);
  git_config_value(key, value, setting, handed);
}

// The settings the environment gives every Git command the script starts
// ("GIT_CONFIG_COUNT" with "GIT_CONFIG_KEY_n" and "GIT_CONFIG_VALUE_n",
// "GIT_CONFIG_PARAMETERS", and the configuration files "GIT_CONFIG_GLOBAL",
// "GIT_CONFIG_SYSTEM"), read where they are assigned.
void git_environment_settings(const ReadScript& script, const ScriptCommand& command, std::string_view name,
                              std::string_view value, bool known, Handed& handed) {
  // The assignment whose value the reader cannot know.
  const auto unknown = [&] {
    handed.unread.push_back(
        Unread::word(std::string(name) + "=" + std::string(value), Unread::Why::GitValue, std::string(name)));
  };
  if (name == "GIT_CONFIG_PARAMETERS") {
    if (!known) {
      unknown();
      return;
    }
    const Reading settings(value);
    for (const Command& one : settings.commands()) {
      for (const Word& word : one.words) git_setting(word.text, word.literal(), handed);
    }
  } else if (name.starts_with("GIT_CONFIG_KEY_")) {
    if (!known) {
      unknown();
      return;
    }
    const std::string value_name = "GIT_CONFIG_VALUE_" + std::string(name.substr(15));
    git_environment_config(script, command, value, value_name, value_name, handed);
  } else if (name == "GIT_CONFIG_GLOBAL" || name == "GIT_CONFIG_SYSTEM" || name == "GIT_CONFIG") {
    if (!known) {
      unknown();
    } else if (!value.empty() && value != "/dev/null") {
      handed.unread.push_back(Unread::git_files(std::string(value), std::string(name)));
    }
  }
}

// Whether `arg` is the long option `name` or an abbreviation of it that Git's
// option parser takes (a prefix of at least four letters), with or without
// "=VALUE".
bool git_long_option(std::string_view arg, std::string_view name) {
  if (!arg.starts_with("--")) return false;
  const std::string_view written = arg.substr(0, arg.find('='));
  return written.size() >= 6 && name.starts_with(written);
}

// The values of a subcommand's options that name a program Git runs: the long
// options (each as "--NAME VALUE" or "--NAME=VALUE") and the short letter, which
// takes the rest of its word or the next one.
void git_option_commands(WordSpan rest, std::initializer_list<std::string_view> names, char letter, Handed& handed) {
  for (std::size_t k = 0; k < rest.size(); ++k) {
    const std::string_view arg = rest[k];
    if (arg == "--") return;
    for (std::string_view name : names) {
      if (!git_long_option(arg, name)) continue;
      const std::size_t equals = arg.find('=');
      if (equals != std::string_view::npos) {
        handed.scripts.emplace_back(arg.substr(equals + 1));
      } else if (k + 1 < rest.size()) {
        handed.scripts.emplace_back(rest[++k]);
      }
      break;
    }
    if (letter != 0 && arg.size() >= 2 && arg[0] == '-' && arg[1] == letter) {
      if (arg.size() > 2) {
        handed.scripts.emplace_back(arg.substr(2));
      } else if (k + 1 < rest.size()) {
        handed.scripts.emplace_back(rest[++k]);
      }
    }
  }
}

// The settings Git's own options give ("-c KEY=VALUE", "--config-env
// KEY=VARIABLE"), as `git_config_value` reads them; where the subcommand
// stands in `args` (past their end when there is none).
std::size_t git_option_settings(const ReadScript& script, const ScriptCommand& command, WordSpan args, Handed& handed) {
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const std::size_t at = command.program->index + 1 + i;
    if (arg == "-c" && i + 1 < args.size()) {
      ++i;
      git_setting(args[i], command.words[at + 1].literal, handed);
      continue;
    }
    if (arg == "--config-env" || arg.starts_with("--config-env=")) {
      std::string_view setting = arg.size() > 12 ? arg.substr(13) : std::string_view();
      if (arg.size() == 12) {
        if (i + 1 >= args.size()) return args.size();
        setting = args[++i];
      }
      const std::size_t equals = setting.find('=');
      if (equals == std::string_view::npos) continue;
      // The value is the environment's, unknown unless the script gives it.
      const std::string_view variable = setting.substr(equals + 1);
      git_environment_config(script, command, setting.substr(0, equals), variable, "$" + std::string(variable), handed);
      continue;
    }
    if (arg == "-C" || arg == "--git-dir" || arg == "--work-tree" || arg == "--namespace" || arg == "--super-prefix") {
      ++i;
      continue;
    }
    if (!arg.starts_with('-')) break;
  }
  return i;
}

// The scripts Git runs for its configuration and its subcommands' options: the
// value of every setting that names a command ("-c alias.x=!CMD",
// "-c core.pager=CMD", "--config-env", "git config KEY VALUE", "clone -c"), the
// programs "--upload-pack", "--receive-pack", "archive --exec" and "grep -O"
// name, "ext::" URLs, "rebase --exec", "bisect run", "submodule foreach", the
// filters of "filter-branch" and "difftool --extcmd". Settings that make Git
// read a file of settings or run a folder of hooks, and values the reader
// cannot know, are unread.
void git_scripts(const ReadScript& script, const ScriptCommand& command, WordSpan args, Handed& handed) {
  for (std::string_view arg : args) git_ext_commands(arg, handed);
  const std::size_t i = git_option_settings(script, command, args, handed);
  if (i >= args.size()) return;
  const std::string_view subcommand = args[i];
  const WordSpan rest = args.subspan(i + 1);
  auto option_values = [&](std::initializer_list<std::string_view> names) {
    for (std::size_t k = 0; k < rest.size(); ++k) {
      for (std::string_view name : names) {
        if (rest[k] == name && k + 1 < rest.size()) handed.scripts.emplace_back(rest[k + 1]);
        if (name.starts_with("--") && rest[k].starts_with(name) && rest[k].size() > name.size() &&
            rest[k][name.size()] == '=') {
          handed.scripts.emplace_back(rest[k].substr(name.size() + 1));
        }
      }
    }
  };
  if (subcommand == "config") {
    std::vector<std::string_view> operands;
    for (std::string_view arg : rest) {
      if (!arg.starts_with('-')) operands.push_back(arg);
    }
    if (operands.size() >= 2) git_config_value(operands[0], operands[1], operands[0], handed);
  } else if (subcommand == "clone") {
    git_option_commands(rest, {"--upload-pack"}, 'u', handed);
    const std::size_t from = command.program->index + 2 + i;
    for (std::size_t k = 0; k + 1 < rest.size(); ++k) {
      if (rest[k] == "-c" || rest[k] == "--config")
        git_setting(rest[k + 1], command.words[from + k + 1].literal, handed);
      if (rest[k].starts_with("--config=")) git_setting(rest[k].substr(9), command.words[from + k].literal, handed);
    }
  } else if (subcommand == "fetch" || subcommand == "pull" || subcommand == "fetch-pack") {
    git_option_commands(rest, {"--upload-pack"}, 0, handed);
  } else if (subcommand == "ls-remote") {
    git_option_commands(rest, {"--upload-pack"}, 'u', handed);
  } else if (subcommand == "push" || subcommand == "send-pack") {
    git_option_commands(rest, {"--receive-pack", "--exec"}, 0, handed);
  } else if (subcommand == "archive") {
    git_option_commands(rest, {"--exec"}, 0, handed);
  } else if (subcommand == "grep") {
    // "-O" takes its pager only in its own word.
    for (std::string_view arg : rest) {
      if (arg == "--") break;
      if (arg.starts_with("-O") && arg.size() > 2) handed.scripts.emplace_back(arg.substr(2));
      if (git_long_option(arg, "--open-files-in-pager") && arg.find('=') != std::string_view::npos) {
        handed.scripts.emplace_back(arg.substr(arg.find('=') + 1));
      }
    }
  } else if (subcommand == "rebase") {
    option_values({"-x", "--exec"});
  } else if (subcommand == "bisect" && !rest.empty() && rest[0] == "run") {
    handed.scripts.push_back(join_words(rest, 1));
  } else if (subcommand == "submodule") {
    for (std::size_t k = 0; k < rest.size(); ++k) {
      if (rest[k] != "foreach") continue;
      std::size_t from = k + 1;
      while (from < rest.size() && rest[from].starts_with('-')) ++from;
      handed.scripts.push_back(join_words(rest, from));
      break;
    }
  } else if (subcommand == "filter-branch") {
    option_values({"--env-filter", "--tree-filter", "--index-filter", "--parent-filter", "--msg-filter",
                   "--commit-filter", "--tag-name-filter"});
  } else if (subcommand == "difftool" || subcommand == "mergetool") {
    option_values({"-x", "--extcmd"});
  }
}

// "gh alias set NAME EXPANSION": the expansion as gh runs it, a shell line when it
// begins with "!" or "--shell" is given.
void gh_alias_scripts(WordSpan args, Handed& handed) {
  std::vector<std::string_view> operands;
  bool shell = false;
  for (std::string_view arg : args) {
    if (arg == "--shell" || arg == "-s") {
      shell = true;
    } else if (!arg.starts_with('-')) {
      operands.push_back(arg);
    }
  }
  if (operands.size() < 4 || operands[0] != "alias" || operands[1] != "set") return;
  std::string_view expansion = operands[3];
  if (expansion.starts_with('!')) {
    expansion.remove_prefix(1);
    shell = true;
  }
  handed.scripts.push_back(shell ? std::string(expansion) : "gh " + std::string(expansion));
}

// "${NAME@P}" expands NAME's value as a prompt, its command substitutions
// included: each value the script gives NAME, or the reference itself when it
// may hold one the reader cannot know.
void prompt_expansion_scripts(const ReadScript& script, std::string_view text, Handed& handed) {
  for (std::size_t at = text.find("${"); at != std::string_view::npos; at = text.find("${", at + 2)) {
    std::size_t end = at + 2;
    while (end < text.size() && reader_name_char(text[end])) ++end;
    if (end == at + 2 || text.substr(end, 3) != "@P}") continue;
    const std::string_view name = text.substr(at + 2, end - at - 2);
    const auto found = script.variables.find(name);
    if (found == script.variables.end()) continue;  // the environment's own value
    if (found->second.unknown) {
      handed.unread.push_back(Unread::word(std::string(text.substr(at, end + 3 - at))));
      continue;
    }
    for (const std::string& value : found->second.values) {
      if (holds_substitution(value)) expanded_again(value, handed);
    }
  }
}

// A program word the reader cannot resolve may be "eval", a shell or a wrapper:
// its arguments joined, as eval runs them, and each argument that holds a
// command line of its own.
void unresolved_program_scripts(const ScriptCommand& command, Handed& handed) {
  const std::size_t program_at = command.program->index;
  const WordSpan args = WordSpan(command.views).subspan(program_at + 1);
  if (args.empty()) return;
  handed.scripts.push_back(join_words(args, 0));
  for (std::string_view arg : args) {
    if (arg.find_first_of(" \t\n;|&") != std::string_view::npos) handed.scripts.emplace_back(arg);
  }
}

// The startup files of a shell's own options ("--rcfile FILE").
void shell_startup_files(const ScriptCommand& command, WordSpan args, Handed& handed) {
  const std::span<const Expanded> words = std::span<const Expanded>(command.words).subspan(command.program->index + 1);
  for (std::size_t k = 0; k + 1 < args.size(); ++k) {
    if (args[k] != "--rcfile" && args[k] != "--init-file") continue;
    if (certain(words[k + 1])) {
      handed.files.emplace_back(args[k + 1]);
    } else {
      handed.unread.push_back(Unread::word(words[k + 1].shown(), Unread::Why::ScriptName));
    }
  }
}

// The startup file a shell reads from the script's own BASH_ENV.
void shell_environment_file(const ReadScript& script, Handed& handed) {
  for (std::string_view name : startup_file_variables) {
    const auto found = script.variables.find(name);
    if (found == script.variables.end()) continue;
    if (auto value = found->second.single()) {
      if (!value->empty()) handed.files.push_back(std::move(*value));
    } else {
      handed.unread.push_back(Unread::word("$" + std::string(name), Unread::Why::ScriptName));
    }
  }
}

// The "-c" script of su, runuser and script (and su's "--session-command"),
// which runs in a shell.
void su_scripts(std::string_view name, WordSpan args, Handed& handed) {
  const std::string_view valued = name == "script" ? "EIOBTm" : "sgGw";
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string_view arg = args[k];
    if ((arg == "--command" || arg == "--session-command") && k + 1 < args.size()) {
      handed.scripts.emplace_back(args[k + 1]);
    }
    for (std::string_view option : {"--command=", "--session-command="}) {
      if (arg.starts_with(option)) handed.scripts.emplace_back(arg.substr(option.size()));
    }
    if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') continue;
    for (std::size_t letter = 1; letter < arg.size(); ++letter) {
      if (arg[letter] == 'c') {
        if (letter + 1 < arg.size()) {
          handed.scripts.emplace_back(arg.substr(letter + 1));
        } else if (k + 1 < args.size()) {
          handed.scripts.emplace_back(args[k + 1]);
        }
        break;
      }
      if (valued.find(arg[letter]) != std::string_view::npos) break;
    }
  }
}

// The shell command tmux runs: its "-c" command, and the command a new session,
// window or pane starts, run-shell runs or send-keys types, past the
// subcommand's options (a command of several words is joined, as tmux joins it).
void tmux_scripts(WordSpan args, Handed& handed) {
  struct Subcommand {
    std::string_view name, valued;
  };
  constexpr std::array<Subcommand, 14> subcommands = {{{"new-session", "cefFnstxy"},
                                                       {"new", "cefFnstxy"},
                                                       {"new-window", "ceFnt"},
                                                       {"neww", "ceFnt"},
                                                       {"split-window", "celtFp"},
                                                       {"splitw", "celtFp"},
                                                       {"respawn-pane", "cet"},
                                                       {"respawnp", "cet"},
                                                       {"respawn-window", "cet"},
                                                       {"respawnw", "cet"},
                                                       {"run-shell", "cdt"},
                                                       {"run", "cdt"},
                                                       {"send-keys", "cNt"},
                                                       {"send", "cNt"}}};
  std::size_t k = 0;
  // tmux's own options: "-c COMMAND" runs the command as a shell does.
  for (; k < args.size() && args[k].starts_with('-') && args[k].size() > 1; ++k) {
    const std::string_view option = args[k];
    if (option == "--") {
      ++k;
      break;
    }
    const std::size_t at = option.find_first_of("cfLST", 1);
    if (at == std::string_view::npos) continue;
    std::string_view value;
    if (at + 1 < option.size()) {
      value = option.substr(at + 1);
    } else if (k + 1 < args.size()) {
      value = args[++k];
    }
    if (option[at] == 'c') handed.scripts.emplace_back(value);
  }
  if (k >= args.size()) return;
  const auto sub = std::find_if(subcommands.begin(), subcommands.end(),
                                [&](const Subcommand& one) { return one.name == args[k]; });
  if (sub == subcommands.end()) return;
  for (++k; k < args.size() && args[k].starts_with('-') && args[k].size() > 1; ++k) {
    if (args[k] == "--") {
      ++k;
      break;
    }
    const std::string_view letters = args[k].substr(1);
    const std::size_t valued = letters.find_first_of(sub->valued);
    if (valued != std::string_view::npos && valued + 1 == letters.size()) ++k;  // the value is the next word
  }
  if (k < args.size()) handed.scripts.push_back(join_words(args, k));
}

// Whether `path` is the activate script of a virtual environment that a
// command of the script before `command` makes ("python3 -m venv DIR",
// "virtualenv DIR", "uv venv DIR"): its own template, whatever the folder held.
bool made_by_venv(const ReadScript& script, const ScriptCommand& command, std::string_view path) {
  const std::string_view wanted = plain_place(path);
  for (const ScriptCommand& earlier : script.commands) {
    if (earlier.command >= command.command) break;
    if (!earlier.program) continue;
    const std::string& name = earlier.program->name;
    const WordSpan args = WordSpan(earlier.views).subspan(earlier.program->index + 1);
    std::size_t k = 0;
    std::string_view made = ".venv";  // uv's default
    if (name.starts_with("python") && args.size() >= 2 && args[0] == "-m" && args[1] == "venv") {
      k = 2;
    } else if (name == "virtualenv") {
      k = 0;
    } else if (name == "uv" && !args.empty() && args[0] == "venv") {
      k = 1;
    } else {
      continue;
    }
    for (; k < args.size(); ++k) {
      if (!args[k].starts_with('-')) {
        made = args[k];
        break;
      }
    }
    if (wanted == std::string(plain_place(made)) + "/bin/activate") return true;
  }
  return false;
}

// A script file a shell runs: its $0 is `zero` when the shell runs it as its
// own script (else the caller's), its positional parameters the arguments
// given, and BASH_SOURCE its path.
void run_script_file(std::string_view path, const Expanded* zero, std::span<const Expanded> args, Handed& handed) {
  Variables parameters = zero != nullptr || !args.empty() ? shell_parameters(zero, args) : Variables{};
  add_value(parameters, "BASH_SOURCE", std::string(path));
  handed.file_parameters[handed.files.size()] = std::move(parameters);
  handed.files.emplace_back(path);
}

// What a POSIX shell runs beyond a "-c" script handed on first (`wrapped`): its
// startup files, and without "-c" its script file or its input.
void shell_scripts(const ReadScript& script, const ScriptCommand& command, bool wrapped, Handed& handed) {
  const std::size_t program_at = command.program->index;
  const WordSpan args = WordSpan(command.views).subspan(program_at + 1);
  const ShellCall call = shell_call(args);
  const std::span<const Expanded> words = std::span<const Expanded>(command.words).subspan(program_at + 1);
  shell_startup_files(command, args, handed);
  shell_environment_file(script, handed);
  if (wrapped) {
    // The "-c" script runs with its $0 and its arguments.
    if (call.command) {
      const Expanded* zero = call.operand + 1 < words.size() ? &words[call.operand + 1] : nullptr;
      handed.parameters[0] = shell_parameters(zero, words.subspan(std::min(call.operand + 2, words.size())));
    }
    return;
  }
  if (call.command) return;  // "bash -c" without its script
  // A shell without "-c" reads its script from a file operand, or from its
  // input when it has none or is given "-s" (the operands are then its
  // arguments).
  const std::size_t k = call.operand;
  const bool reads_input = call.reads_input || k >= args.size() || standard_input_path(args[k]);
  if (reads_input) {
    shell_input(script, command, handed,
                shell_parameters(nullptr, words.subspan(call.reads_input ? k : std::min(k + 1, words.size()))));
  } else if (!certain(words[k])) {
    handed.unread.push_back(Unread::word(words[k].shown(), Unread::Why::ScriptName));
  } else {
    run_script_file(args[k], &words[k], words.subspan(k + 1), handed);
  }
}

// Whether a program named by its path is a script bash runs in a shell: its
// first line names a POSIX shell after "#!" (directly or through "env"), or it
// has no "#!" line and is text, which bash runs itself. A missing file, a
// binary, another interpreter's script and the system's own programs are not.
bool shell_script_program(const Place& place, std::string_view written) {
  constexpr std::array<std::string_view, 7> system_folders = {"/usr/", "/bin/", "/sbin/", "/lib/",
                                                              "/opt/", "/nix/", "/snap/"};
  const auto path = place_path(place, written);
  if (!path) return false;
  const auto real = platform::files::real_path(*path);
  if (!real) return false;
  const std::string& native = real->native();
  if (std::any_of(system_folders.begin(), system_folders.end(),
                  [&](std::string_view folder) { return native.starts_with(folder); })) {
    return false;
  }
  const auto head = platform::files::read_head(*real, 256, platform::files::Links::follow);
  if (!head || head->bytes.empty()) return false;
  const std::string_view bytes = head->bytes;
  if (!bytes.starts_with("#!"))
    return bytes.find('\0') == std::string_view::npos && !bytes.starts_with("\x7f"
                                                                            "ELF");
  const std::string_view line = bytes.substr(2, bytes.find('\n') - 2);
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t start = line.find_first_not_of(" \t\r", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(line.find_first_of(" \t\r", start), line.size());
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  std::size_t k = 0;
  if (k < words.size() && program_name(words[k]) == "env") {
    ++k;
    while (k < words.size() && words[k].starts_with('-')) ++k;  // "-S", "-i"
  }
  return k < words.size() && posix_shell(program_name(words[k]));
}

// What an interpreter's code runs: the command lines it gives its calls as
// plain strings, and where it runs what it reads, that input when the command
// gives it as text. Code that builds its command while it runs, and input the
// reader cannot see, are unread.
void interpreter_code_scripts(const ReadScript& script, const ScriptCommand& command, Handed& handed) {
  const std::size_t program_at = command.program->index;
  const std::string& name = command.program->name;
  if (!code_interpreter(name)) return;
  const WordSpan args = WordSpan(command.views).subspan(program_at + 1);
  std::vector<std::string> codes;
  std::size_t last_code = 0;
  for (std::size_t k : inline_code_at(name, args)) {
    if (command.words[program_at + 1 + k].literal) codes.emplace_back(args[k]);
    last_code = k + 1;
  }
  std::optional<std::optional<std::string>> input;
  auto literal_input = [&]() -> const std::optional<std::string>& {
    if (!input) {
      std::string unknown;
      input = standard_input(script, script.command_of(command), unknown);
    }
    return *input;
  };
  if (codes.empty() && code_from_input(name, args)) {
    if (const auto& text = literal_input()) codes.push_back(*text);
  }
  // Files after the code are what it reads, rather than its input.
  const bool reads_files = std::any_of(
      args.begin() + static_cast<std::ptrdiff_t>(std::min(last_code, args.size())), args.end(),
      [](std::string_view arg) { return !arg.starts_with('-') && !assignment_word(arg); });
  const std::string shown(platform::text::trim_white_space(script.command_of(command).text));
  for (const std::string& code : codes) {
    CodeRuns runs = code_runs(name, code);
    for (std::string& one : runs.commands) handed.scripts.push_back(std::move(one));
    if (runs.built) handed.unread.push_back(Unread{shown, Unread::Why::Code, name, *runs.built});
    if (!runs.input) continue;
    if (const auto& text = literal_input(); text && !reads_files) {
      handed.scripts.push_back(*text);
    } else {
      handed.unread.push_back(Unread{shown, Unread::Why::Input, name, {}});
    }
  }
}

// The variable names a builtin takes as its arguments, where bash evaluates the
// subscript of an array element's name: "test -v NAME", "printf -v NAME",
// "wait -p NAME", the names "read", "unset" and the declaring builtins take.
std::vector<std::string_view> name_arguments(std::string_view program, WordSpan args) {
  std::vector<std::string_view> names;
  const bool each = program == "read" || program == "unset" || program == "declare" || program == "typeset" ||
                    program == "local" || program == "export" || program == "readonly";
  const std::string_view flag = program == "test" || program == "[" || program == "printf" ? "-v"
                                : program == "wait"                                        ? "-p"
                                                                                           : "";
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string_view arg = args[k];
    if (!flag.empty()) {
      if (arg == flag && k + 1 < args.size()) names.push_back(args[++k]);
      if (program == "printf" && arg.size() > 2 && arg.starts_with(flag)) names.push_back(arg.substr(2));
      continue;
    }
    if (!each) break;
    if (arg.starts_with('-') || arg.starts_with('+')) {
      // read's options that take a value
      if (program == "read" && arg.size() == 2 && std::string_view("adinNptu").find(arg[1]) != arg.npos) ++k;
      continue;
    }
    names.push_back(arg.substr(0, arg.find('=')));
  }
  return names;
}

// A name that is an array element ("a[SUBSCRIPT]") whose subscript holds a
// substitution runs it: bash expands the subscript once more.
void subscript_scripts(const ScriptCommand& command, Handed& handed) {
  const std::size_t program_at = command.program->index;
  const WordSpan args = WordSpan(command.views).subspan(program_at + 1);
  for (std::string_view name : name_arguments(command.program->name, args)) {
    if (expanding_subscript(name)) expanded_again(name, handed);
  }
}

// The scripts one simple command hands to a shell, beyond its own words.
void handed_scripts(const ReadScript& script, const ScriptCommand& command, Handed& handed) {
  const WordSpan views(command.views);
  const std::optional<std::string> wrapped = wrapped_script_of(views, command.program);
  if (wrapped) {
    if (command.program && powershell_program(command.program->name) &&
        (command.program->index + 1 >= views.size() || views[command.program->index + 1] != "quorb-squeeze")) {
      handed.powershell.push_back(handed.scripts.size());
    }
    handed.scripts.push_back(*wrapped);
  }
  for (std::string_view option_script : command.option_scripts) handed.scripts.emplace_back(option_script);
  assignment_scripts(script, command, handed);
  prompt_expansion_scripts(script, script.command_of(command).text, handed);
  // Wrappers before the program that hand it on.
  const std::size_t program_at = command.program ? command.program->index : views.size();
  for (std::size_t k = 0; k < program_at; ++k) {
    const std::string name = program_name(views[k]);
    if (name == "watch" && command.program) {
      handed.scripts.push_back(join_words(views, program_at));
    } else if (name == "xargs" && command.program) {
      xargs_script(script, command, k, handed);
    }
  }
  if (!command.program) return;
  if (!command.words[program_at].literal) variable_variants(script, script.command_of(command), handed.scripts);
  if (!certain(command.words[program_at])) unresolved_program_scripts(command, handed);
  alias_script(script, command, handed);
  subscript_scripts(command, handed);
  interpreter_code_scripts(script, command, handed);
  // A shell script run by its path ("./s.sh") is read as "bash s.sh" reads it,
  // from each folder the command may run in.
  if (const Expanded& word = command.words[program_at];
      handed.place != nullptr && certain(word) && word.text.find('/') != std::string::npos) {
    bool found = false;
    const std::vector<std::string> paths = folder_paths(word.text, handed.folders);
    for (const std::string& path : paths) {
      if (file_missing(*handed.place, path)) continue;
      found = true;
      if (!secret_path(path) && shell_script_program(*handed.place, path)) {
        run_script_file(path, &word, std::span<const Expanded>(command.words).subspan(program_at + 1), handed);
      }
    }
    if (!found) handed.unmade = paths.back();
  }
  const std::string& name = command.program->name;
  const WordSpan args = views.subspan(program_at + 1);
  if (name == "eval") {
    handed.scripts.push_back(join_words(args, !args.empty() && args[0] == "--" ? 1 : 0));
  } else if (name == "let") {
    // Each argument is an arithmetic expression, whose array subscripts are
    // expanded once more.
    for (std::string_view arg : args) {
      if (holds_substitution(arg)) expanded_again(arg, handed);
    }
  } else if (name == "mapfile" || name == "readarray") {
    // "-C CALLBACK" is run for every line read.
    for (std::size_t k = 0; k < args.size(); ++k) {
      if (args[k] == "-C" && k + 1 < args.size()) handed.scripts.emplace_back(args[k + 1]);
      if (args[k].starts_with("-C") && args[k].size() > 2) handed.scripts.emplace_back(args[k].substr(2));
    }
  } else if (name == "trap") {
    const std::size_t first = !args.empty() && args[0] == "--" ? 1 : 0;
    if (args.size() >= first + 2 && !args[first].starts_with('-')) handed.scripts.emplace_back(args[first]);
  } else if (name == "su" || name == "runuser" || name == "script") {
    su_scripts(name, args, handed);
  } else if (name == "tmux") {
    tmux_scripts(args, handed);
  } else if (name == "sg") {
    // "sg GROUP [-c] COMMAND": the command runs in a shell.
    std::size_t from = 1;
    if (from < args.size() && args[from] == "-c") ++from;
    if (from < args.size()) handed.scripts.push_back(join_words(args, from));
  } else if (name == "find") {
    find_exec_scripts(command, handed);
  } else if (name == "git") {
    git_scripts(script, command, args, handed);
  } else if (name == "gh") {
    gh_alias_scripts(args, handed);
  } else if (name == "alias") {
    for (std::size_t k = program_at + 1; k < command.words.size(); ++k) {
      if (!command.words[k].literal) handed.unread.push_back(Unread::word(command.words[k].shown()));
    }
  } else if (name == "at" || name == "batch") {
    // The commands at reads, from its input or from "-f FILE".
    for (std::size_t k = 0; k + 1 < args.size(); ++k) {
      if (args[k] == "-f") {
        handed.files.emplace_back(args[k + 1]);
        return;
      }
    }
    shell_input(script, command, handed);
  } else if (posix_shell(name)) {
    shell_scripts(script, command, wrapped.has_value(), handed);
  } else if (powershell_program(name)) {
    // The script file PowerShell runs, when its name is known.
    const std::optional<std::size_t> file = powershell_file_at(name, args);
    if (file && certain(command.words[program_at + 1 + *file])) {
      handed.powershell_files.push_back(handed.files.size());
      handed.files.emplace_back(args[*file]);
    }
  } else if ((name == "source" || name == ".") && !args.empty()) {
    if (standard_input_path(args[0])) {
      shell_input(script, command, handed);
    } else if (!certain(command.words[program_at + 1])) {
      handed.unread.push_back(Unread::word(command.words[program_at + 1].shown(), Unread::Why::ScriptName));
    } else if (!made_by_venv(script, command, args[0])) {
      const std::span<const Expanded> words = std::span<const Expanded>(command.words).subspan(program_at + 2);
      run_script_file(args[0], nullptr, words, handed);
    }
  }
}

}  // namespace

// ---- Lists of files ----

namespace {

// Where git's subcommand stands in `words`, looked for from `from` on: past the
// options, of which "-C", "-c", "--git-dir" and "--work-tree" take the next word.
std::size_t git_subcommand_at(WordSpan words, std::size_t from) {
  while (from < words.size() && words[from].starts_with('-')) {
    const std::string_view option = words[from];
    from += option == "-C" || option == "-c" || option == "--git-dir" || option == "--work-tree" ? 2 : 1;
  }
  return from;
}

// The paths "grep -l PATTERN PATH..." and "rg -l PATTERN PATH..." (or "rg
// --files PATH...") search, when they print names of files; none otherwise.
std::optional<std::vector<std::string>> searched_paths(std::span<const std::string> args) {
  constexpr std::array<std::string_view, 9> valued = {"-e", "-f",          "-m",       "-A",    "-B",
                                                      "-C", "--max-count", "--regexp", "--file"};
  bool names = false;
  bool pattern_given = false;
  bool files_only = false;  // rg --files: no pattern
  std::vector<std::string> paths;
  std::optional<std::size_t> pattern;
  bool operands = false;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string& arg = args[k];
    if (!operands && arg == "--") {
      operands = true;
      continue;
    }
    if (!operands && arg.starts_with('-') && arg.size() > 1) {
      if (arg == "--files") files_only = names = true;
      if (arg == "--files-with-matches" || arg == "--files-without-match") names = true;
      if (!arg.starts_with("--") && arg.find_first_of("lL") != std::string::npos &&
          arg.find_first_of("efmABC") == std::string::npos) {
        names = true;
      }
      if (arg == "-e" || arg == "-f" || arg.starts_with("--regexp") || arg.starts_with("--file=")) pattern_given = true;
      if (one_of_names(valued, arg)) ++k;
      continue;
    }
    if (!files_only && !pattern_given && !pattern) {
      pattern = k;
      continue;
    }
    paths.push_back(arg);
  }
  if (!names) return std::nullopt;
  return paths;
}

}  // namespace

// ---- Git's lists of tracked files ----

std::optional<std::vector<std::string>> listing_pathspecs(std::string_view text) {
  const Reading reading(text);
  if (reading.commands().size() != 1 || !reading.unread().empty()) return std::nullopt;
  const Command& command = reading.commands().front();
  if (command.kind != Command::Kind::Simple || command.words.empty()) return std::nullopt;
  for (const Word& word : command.words) {
    if (!word.literal()) return std::nullopt;
  }
  const std::vector<std::string> words = [&] {
    std::vector<std::string> texts;
    for (const Word& word : command.words) texts.push_back(word.text);
    return texts;
  }();
  const std::string program = program_name(words[0]);
  if (pattern_searcher(program)) {
    return searched_paths(std::span<const std::string>(words).subspan(1));
  }
  if (program != "git") return std::nullopt;
  const std::size_t i = git_subcommand_at(word_views(words), 1);
  if (i >= words.size()) return std::nullopt;
  const std::string& subcommand = words[i];
  const std::span<const std::string> rest = std::span<const std::string>(words).subspan(i + 1);
  auto has = [&](std::initializer_list<std::string_view> options) {
    return std::any_of(rest.begin(), rest.end(), [&](const std::string& arg) {
      return std::any_of(options.begin(), options.end(), [&](std::string_view option) {
        return arg == option || (arg.starts_with(option) && arg.size() > option.size() && arg[option.size()] == '=');
      });
    });
  };
  bool lists = false;
  if (subcommand == "ls-files") {
    // Untracked and ignored files are not Git's own.
    lists = !has({"-o", "--others", "-i", "--ignored", "--directory", "-k", "--killed"});
  } else if (subcommand == "diff" || subcommand == "diff-tree" || subcommand == "diff-index" || subcommand == "show" ||
             subcommand == "log" || subcommand == "whatchanged") {
    lists = has({"--name-only", "--name-status"}) && !has({"--no-index"});
  } else if (subcommand == "ls-tree") {
    lists = has({"--name-only", "--name-status"});
  }
  if (!lists) return std::nullopt;
  // Every operand may be a pathspec where no "--" tells revisions apart.
  std::vector<std::string> pathspecs;
  bool after_dashes = false;
  for (std::size_t k = 0; k < rest.size(); ++k) {
    const std::string& arg = rest[k];
    if (!after_dashes && arg == "--") {
      after_dashes = true;
      continue;
    }
    if (!after_dashes && arg.starts_with('-')) {
      if (arg == "-x" || arg == "-X" || arg == "--exclude" || arg == "--exclude-from" || arg == "--format") ++k;
      continue;
    }
    pathspecs.push_back(arg);
  }
  return pathspecs;
}

namespace {

// ---- Script files ----

// The programs that may write files a command does not name on its line
// (archives, copies into a folder, downloads, Git's checkouts, inline code).
constexpr std::array<std::string_view, 27> bulk_writers = {
    "tar",  "unzip",  "cpio",   "rsync", "cp",   "mv",   "ln",      "install", "patch",
    "7z",   "bsdtar", "gunzip", "curl",  "wget", "dd",   "python",  "python3", "perl",
    "ruby", "node",   "php",    "scp",   "sftp", "unxz", "bunzip2", "zstd",    "rclone"};
// Git subcommands that leave the working files as they are.
constexpr std::array<std::string_view, 14> git_readers = {"status",   "log",      "diff",  "show", "rev-parse",
                                                          "describe", "ls-files", "blame", "grep", "branch",
                                                          "remote",   "config",   "fetch", "tag"};

// Where a script file lies, and its text, when the place lets the reader read it:
// a regular file of at most `script_file_limit` bytes inside the call's folder
// (links followed, the target inside too). Otherwise why not.
std::expected<std::string, Unread> script_file_text(const Place& place, std::string_view written) {
  auto trouble = [&](std::string why) {
    return std::unexpected(Unread{{}, Unread::Why::File, std::string(written), std::move(why)});
  };
  if (!place.files) return trouble("no file is read here");
  if (!place.folder) return trouble("no folder is known for this call");
  // With the call's folder known, only a "~/" path without a home folder has no place.
  const std::optional<std::filesystem::path> placed = place_path(place, written);
  if (!placed) return trouble("no home folder");
  const std::filesystem::path& path = *placed;
  auto folder = platform::files::real_path(*place.folder);
  if (!folder) return trouble("the call's folder cannot be found");
  auto real = platform::files::real_path(path);
  if (!real) {
    std::error_code error;
    if (std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::not_found) {
      return std::unexpected(Unread{{}, Unread::Why::Missing, std::string(written), {}});
    }
    return trouble("a link to nothing");
  }
  if (!platform::files::lies_under(*real, *folder)) return trouble("it lies outside the workspace");
  auto text = platform::files::read_file(*real, script_file_limit, platform::files::Links::follow);
  if (!text && text.error() == std::errc::file_too_large) {
    return trouble(fmt::format("it is larger than the {} KiB Quorb reads", script_file_limit / 1024));
  }
  if (!text) return trouble(platform::files::io_error_text(text.error()));
  return std::move(*text);
}

struct RunFile {
  std::size_t script;   // the script whose command runs it
  std::size_t command;  // that command's index in the script's reading
  std::size_t content;  // the script read from it
  std::string path;
  std::string shown = {};  // the command that runs it, as a message shows it
};

// Programs that write no file they are given (a redirection is judged apart),
// and the shells, whose own scripts are judged apart.
constexpr std::array<std::string_view, 33> file_keeping_programs = {
    "cat",    "head",      "tail",    "grep",     "egrep",    "fgrep",   "rg",       "less",   "more", "wc",    "ls",
    "stat",   "file",      "echo",    "printf",   "test",     "[",       "true",     "false",  ":",    "diff",  "cmp",
    "md5sum", "sha256sum", "sha1sum", "realpath", "readlink", "dirname", "basename", "source", ".",    "chmod", "xxd"};

// Whether a word names the file: the path as written, or a path that ends in its
// name.
bool names_file(std::string_view word, std::string_view path, std::string_view name) {
  if (word == path || word == name) return true;
  return word.size() > name.size() && word.ends_with(name) && word[word.size() - name.size() - 1] == '/';
}

// When a command of the read scripts may write a script file that another runs,
// as far as their order tells: not before the shell reads it, before it or
// while it does, or from inside the script itself (a command of the file, or
// run by one), while the shell reads on.
enum class WriteTime : std::uint8_t { After, Before, Inside };

// The commands from `at` up through the commands that handed its script on, to
// the text's own; none where a script's place is not known.
std::optional<std::vector<CommandAt>> handing_commands(const ReadScripts& read, CommandAt at) {
  std::vector<CommandAt> chain = {at};
  while (chain.back().script != 0) {
    const std::optional<CommandAt>& origin = read.scripts[chain.back().script].origin;
    if (!origin || chain.size() > read.scripts.size()) return std::nullopt;
    chain.push_back(*origin);
  }
  return chain;
}

WriteTime write_time(const ReadScripts& read, CommandAt writer, const RunFile& run) {
  const auto writes = handing_commands(read, writer);
  const auto runs = handing_commands(read, {run.script, run.command});
  if (!writes || !runs) return WriteTime::Before;
  // The first script both run in, and the command of it each runs in.
  for (std::size_t r = 0; r < runs->size(); ++r) {
    const CommandAt ran = (*runs)[r];
    const auto w = std::find_if(writes->begin(), writes->end(),
                                [&](const CommandAt& at) { return at.script == ran.script; });
    if (w == writes->end()) continue;
    if (w->command == ran.command) {
      // Both run from one command: the writer is in what the run's own command
      // runs, the file's text (or a script it runs) or another script it reads
      // first (a startup file).
      const bool in_file = r == 0 && w != writes->begin() && std::prev(w)->script == run.content;
      return in_file ? WriteTime::Inside : WriteTime::Before;
    }
    // A run that a shell it starts leaves in the background goes on beside
    // what follows that shell.
    for (std::size_t k = 0; k < r; ++k) {
      if (read.scripts[(*runs)[k].script].reading.in_background((*runs)[k].command)) return WriteTime::Before;
    }
    return read.scripts[ran.script].reading.may_run_before(w->command, ran.command) ? WriteTime::Before
                                                                                    : WriteTime::After;
  }
  return WriteTime::Before;
}

// Whether some command of the read scripts may write a file that a shell runs
// before the shell has read it: a command that may run before it or beside it
// (`write_time`) whose word or output redirection names the file, whose output
// redirection's place is unknown, that writes files it does not name, or a "cd"
// the reader did not follow that moves where its relative path lies. The file's
// own commands change only what the shell has not read yet: those that name
// the file, and the run's own output redirection to it ("bash s.sh >> s.sh").
bool file_may_change(const ReadScripts& read, const RunFile& run) {
  const std::string_view name = file_base_name(run.path);
  const std::string_view path = run.path;
  const bool relative = !path.starts_with('/') && !path.starts_with("~/");
  for (std::size_t s = 0; s < read.scripts.size(); ++s) {
    const ReadScript& script = read.scripts[s];
    for (std::size_t c = 0; c < script.reading.commands().size(); ++c) {
      const bool own = s == run.script && c == run.command;
      const WriteTime time = own ? WriteTime::Inside : write_time(read, {s, c}, run);
      if (time == WriteTime::After) continue;
      const bool named_only = time == WriteTime::Inside;
      for (const Redirection& redirection : script.reading.commands()[c].redirections) {
        if (redirection.kind != Redirection::Kind::Output) continue;
        const Expanded target = script.expanded(redirection.target);
        if (certain(target) ? names_file(target.text, path, name) : !named_only) return true;
      }
      const ScriptCommand* command = own ? nullptr : script_command_at(script, c);
      if (command == nullptr || !command->program) continue;
      const std::string& program = command->program->name;
      if (!named_only) {
        if (relative && (program == "cd" || program == "pushd" || program == "popd")) {
          // A move to a folder where the reader looked the path up too.
          std::vector<std::string> moved;
          follow_folder_change(*command, moved);
          const std::vector<std::string>& looked = read.scripts[run.script].folders;
          if (moved.empty() || std::find(looked.begin(), looked.end(), moved.front()) == looked.end()) return true;
        }
        if (one_of_names(bulk_writers, program)) return true;
        if (program == "git") {
          const std::size_t i = git_subcommand_at(command->views, command->program->index + 1);
          if (i >= command->views.size() || !one_of_names(git_readers, command->views[i])) return true;
        }
      }
      if (one_of_names(file_keeping_programs, program) || posix_shell(program)) continue;
      for (std::size_t k = command->program->index + 1; k < command->views.size(); ++k) {
        if (names_file(command->views[k], path, name)) return true;
      }
    }
  }
  return false;
}

// Whether another command of the read scripts writes the file as text: an output
// redirection to it, or tee given it.
bool file_written_as_text(const ReadScripts& read, const RunFile& run) {
  const std::string_view name = file_base_name(run.path);
  for (std::size_t s = 0; s < read.scripts.size(); ++s) {
    const ReadScript& script = read.scripts[s];
    for (std::size_t c = 0; c < script.reading.commands().size(); ++c) {
      if (s == run.script && c == run.command) continue;
      for (const Redirection& redirection : script.reading.commands()[c].redirections) {
        const Expanded target = script.expanded(redirection.target);
        if (redirection.kind == Redirection::Kind::Output && names_file(target.text, run.path, name)) return true;
      }
    }
    for (const ScriptCommand& command : script.commands) {
      if (!command.program || command.program->name != "tee") continue;
      for (std::size_t k = command.program->index + 1; k < command.views.size(); ++k) {
        if (names_file(command.views[k], run.path, name)) return true;
      }
    }
  }
  return false;
}

// The shell options a script turns on that widen file-name patterns.
void note_glob_options(const ReadScript& script, GlobOptions& glob) {
  for (const ScriptCommand& command : script.commands) {
    for (std::string_view word : command.views) {
      if (word.starts_with("GLOBIGNORE=")) glob.dotglob = true;
    }
    if (!command.program) continue;
    const WordSpan args = WordSpan(command.views).subspan(command.program->index + 1);
    if (command.program->name == "shopt" || command.program->name == "set") {
      for (std::string_view arg : args) {
        if (arg == "dotglob" || arg == "extglob") glob.dotglob = true;
        if (arg == "nocaseglob") glob.nocase = true;
      }
    }
    if (posix_shell(command.program->name)) {
      for (std::size_t k = 0; k + 1 < args.size(); ++k) {
        if (args[k] != "-O" && args[k] != "+O") continue;
        if (args[k + 1] == "dotglob" || args[k + 1] == "extglob") glob.dotglob = true;
        if (args[k + 1] == "nocaseglob") glob.nocase = true;
      }
    }
  }
}

// The script files a command runs, each from every folder it may run in where
// the file is there (missing from all of them, from the last), with its index
// in `handed.files`.
std::vector<std::pair<std::string, std::size_t>> placed_files(const Handed& handed, const Place& place) {
  std::vector<std::pair<std::string, std::size_t>> files;
  for (std::size_t f = 0; f < handed.files.size(); ++f) {
    const std::vector<std::string> paths = folder_paths(handed.files[f], handed.folders);
    const std::size_t before = files.size();
    for (const std::string& path : paths) {
      if (!file_missing(place, path)) files.emplace_back(path, f);
    }
    if (files.size() == before) files.emplace_back(paths.back(), f);
  }
  return files;
}

}  // namespace

Expanded ReadScript::expanded(const Word& word) const { return expand_word(word, variable_lookups(variables)); }

// The bounds all scripts of a command are read within, however their variables
// grow: the bytes of scripts, and of script files apart.
struct ReadingBounds {
  std::size_t budget;
  std::size_t spent;
  std::size_t file_spent = 0;
  static constexpr std::size_t file_budget = 4 * script_file_limit;
};

// Reads the script files one command of script `taken` runs, as scripts of their
// own (those PowerShell runs as PowerShell), each noted in `runs`; a file that
// cannot be read is left unread.
void read_script_files(ReadScripts& read, std::size_t taken, const ScriptCommand& command, const Handed& handed,
                       ReadingBounds& bounds, std::vector<RunFile>& runs) {
  for (const auto& [file, f] : placed_files(handed, read.place)) {
    const std::string shown(read.scripts[taken].command_of(command).text);
    const bool powershell = std::find(handed.powershell_files.begin(), handed.powershell_files.end(), f) !=
                            handed.powershell_files.end();
    auto content = script_file_text(read.place, file);
    if (!content) {
      // A PowerShell script file that cannot be read leaves PowerShell's
      // content unreadable (`powershell_unreadable`).
      if (powershell) continue;
      content.error().text = shown;
      read.unread.push_back(std::move(content.error()));
      continue;
    }
    if (bounds.file_spent + content->size() > ReadingBounds::file_budget) {
      read.unread.push_back(
          Unread{shown, Unread::Why::File, file, "the command's script files are too large together"});
      continue;
    }
    bounds.file_spent += content->size();
    bounds.budget += 8 * content->size();
    runs.push_back({taken, command.command, read.scripts.size(), file});
    const auto parameters = handed.file_parameters.find(f);
    const Variables inherited = parameters == handed.file_parameters.end()
                                    ? read.scripts[taken].variables
                                    : with_parameters(read.scripts[taken].variables, parameters->second);
    ReadScript from_file = read_script(*content, inherited, read.scripts[taken].aliases, powershell);
    if (powershell) read.powershell_files.push_back(CommandAt{taken, command.command});
    from_file.file = file;
    from_file.folders = handed.folders;
    from_file.origin = CommandAt{taken, command.command};
    from_file.shown = std::string(platform::text::trim_white_space(read.scripts[taken].show()));
    read.scripts.push_back(std::move(from_file));
  }
}

ReadScripts read_scripts(std::string_view text, const Place& place) {
  ReadingBounds bounds{8 * text.size() + 4096, text.size()};
  ReadScripts read;
  read.place = place;
  read.scripts.push_back(read_script(text, {}, {}));
  std::vector<RunFile> runs;
  std::vector<RunFile> unmade;
  std::size_t taken = 0;
  for (; taken < read.scripts.size() && read.scripts.size() < script_limit; ++taken) {
    for (std::string_view alternative : read.scripts[taken].reading.alternatives()) {
      if (read.scripts.size() >= script_limit || bounds.spent + alternative.size() > bounds.budget) {
        read.unread.push_back(Unread::depth(std::string(alternative)));
        continue;
      }
      bounds.spent += alternative.size();
      read.scripts.push_back(read_script(alternative, read.scripts[taken].variables, read.scripts[taken].aliases));
      read.scripts.back().folders = read.scripts[taken].folders;
    }
    // Every folder the script moves to, wherever it does (a loop may come back
    // to a command before it).
    std::vector<std::string> folders = read.scripts[taken].folders;
    for (const ScriptCommand& command : read.scripts[taken].commands) follow_folder_change(command, folders);
    read.scripts[taken].folders = folders;
    for (std::size_t c = 0; c < read.scripts[taken].commands.size(); ++c) {
      const ScriptCommand& command = read.scripts[taken].commands[c];
      Handed handed;
      handed.place = &place;
      handed.folders = folders;
      follow_wrapper_folders(command, handed.folders);
      handed_scripts(read.scripts[taken], command, handed);
      for (std::size_t k = 0; k < handed.scripts.size(); ++k) {
        const std::string& inner = handed.scripts[k];
        if (bounds.spent + inner.size() > bounds.budget) {
          read.unread.push_back(Unread::depth(std::string(read.scripts[taken].command_of(command).text)));
          continue;
        }
        bounds.spent += inner.size();
        const auto parameters = handed.parameters.find(k);
        const Variables inherited = parameters == handed.parameters.end()
                                        ? read.scripts[taken].variables
                                        : with_parameters(read.scripts[taken].variables, parameters->second);
        const bool powershell = std::find(handed.powershell.begin(), handed.powershell.end(), k) !=
                                handed.powershell.end();
        read.scripts.push_back(read_script(inner, inherited, read.scripts[taken].aliases, powershell));
        read.scripts.back().folders = handed.folders;
        read.scripts.back().origin = CommandAt{taken, command.command};
        if (std::find(handed.inside.begin(), handed.inside.end(), k) != handed.inside.end()) {
          read.scripts.back().shown = std::string(platform::text::trim_white_space(read.scripts[taken].show()));
        }
      }
      if (handed.unmade) {
        unmade.push_back({taken, command.command, 0, std::move(*handed.unmade)});
        unmade.back().shown = std::string(read.scripts[taken].command_of(command).text);
      }
      read_script_files(read, taken, command, handed, bounds, runs);
      for (Unread& unread : handed.unread) read.unread.push_back(std::move(unread));
    }
  }
  // Scripts past the limit are not read as commands.
  for (; taken < read.scripts.size(); ++taken) {
    for (std::string_view alternative : read.scripts[taken].reading.alternatives()) {
      read.unread.push_back(Unread::depth(std::string(alternative)));
    }
    for (const ScriptCommand& command : read.scripts[taken].commands) {
      Handed handed;
      handed_scripts(read.scripts[taken], command, handed);
      for (std::string& inner : handed.scripts) read.unread.push_back(Unread::depth(std::move(inner)));
      for (Unread& unread : handed.unread) read.unread.push_back(std::move(unread));
      if (!handed.files.empty()) {
        read.unread.push_back(Unread::depth(std::string(read.scripts[taken].command_of(command).text)));
      }
    }
  }
  for (const ReadScript& script : read.scripts) {
    for (std::string_view unread : script.reading.unread()) read.unread.push_back(Unread::depth(std::string(unread)));
    note_glob_options(script, read.glob);
  }
  // A script file that the command itself may write is not what the shell will read.
  for (const RunFile& run : runs) {
    if (file_may_change(read, run)) {
      read.unread.push_back(Unread{std::string(read.scripts[run.script].show()), Unread::Why::Changed, run.path, {}});
    }
  }
  // A program run by its path that the command writes as text first is a script
  // the reader cannot read yet; one a build makes ("gcc -o app") is not.
  for (const RunFile& run : unmade) {
    if (file_written_as_text(read, run)) read.unread.push_back(Unread{run.shown, Unread::Why::Missing, run.path, {}});
  }
  return read;
}

bool process_substitution(const Expanded& word) {
  const std::string_view raw = word.raw;
  if (!(raw.starts_with("<(") || raw.starts_with(">(")) || !raw.ends_with(')')) return false;
  // The whole word is the one substitution.
  return word.text.size() == raw.size() && word.text == raw;
}

bool powershell_unreadable(const ReadScripts& read) {
  for (std::size_t s = 0; s < read.scripts.size(); ++s) {
    for (const ScriptCommand& command : read.scripts[s].commands) {
      const std::optional<ProgramAt>& program = command.program;
      if (!program || !powershell_program(program->name)) continue;
      if (powershell_reading(program->name, WordSpan(command.views).subspan(program->index + 1)).kind !=
          PowerShellReading::Kind::Unreadable) {
        continue;
      }
      const CommandAt at{s, command.command};
      if (std::find(read.powershell_files.begin(), read.powershell_files.end(), at) == read.powershell_files.end()) {
        return true;
      }
    }
  }
  return false;
}

bool pattern_searcher(std::string_view program) {
  constexpr std::array<std::string_view, 7> searchers = {"grep", "egrep", "fgrep", "rg", "ag", "ack", "ugrep"};
  return std::find(searchers.begin(), searchers.end(), program) != searchers.end();
}

}  // namespace detail

std::vector<std::vector<std::string>> simple_commands(std::string_view text) {
  const detail::Reading reading(text);
  std::vector<std::vector<std::string>> commands;
  for (const detail::Command& command : reading.commands()) {
    if (command.kind != detail::Command::Kind::Simple || command.words.empty()) continue;
    std::vector<std::string>& words = commands.emplace_back();
    words.reserve(command.words.size());
    for (const detail::Word& word : command.words) words.push_back(word.text);
  }
  return commands;
}

std::string_view trim_quote_marks(std::string_view text) {
  const std::size_t first = text.find_first_not_of("'\"");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of("'\"") - first + 1);
}

bool assignment_word(std::string_view word) {
  const std::size_t equals = word.find('=');
  if (equals == std::string_view::npos || equals == 0) return false;
  // "NAME+=VALUE" appends.
  const std::size_t name_end = word[equals - 1] == '+' ? equals - 1 : equals;
  if (name_end == 0) return false;
  for (char c : word.substr(0, name_end)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string program_name(std::string_view word) {
  const std::size_t slash = word.find_last_of("/\\");
  if (slash != std::string_view::npos) word.remove_prefix(slash + 1);
  std::string name = platform::text::ascii_lower(word);
  if (name.size() > 4) {
    const std::string_view tail = std::string_view(name).substr(name.size() - 4);
    if (tail == ".exe" || tail == ".cmd" || tail == ".bat" || tail == ".com") name.resize(name.size() - 4);
  }
  return name;
}

std::optional<Program> argv(const std::vector<std::string>& words) {
  const std::vector<std::string_view> views = detail::word_views(words);
  auto program = detail::find_program(views);
  if (!program) return std::nullopt;
  return Program{
      std::move(program->name),
      std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(program->index) + 1, words.end())};
}

std::optional<std::string> wrapped_script(const std::vector<std::string>& words) {
  return detail::wrapped_script_of(detail::word_views(words));
}

PowerShellReading powershell_script(std::string_view program, const std::vector<std::string>& arguments) {
  return detail::powershell_reading(program, detail::word_views(arguments));
}

std::vector<std::string> scripts(std::string_view text) {
  std::vector<std::string> texts;
  for (const detail::ReadScript& script : detail::read_scripts(text).scripts) texts.emplace_back(script.text());
  return texts;
}

Place Place::at(std::optional<std::filesystem::path> folder) {
  Place place;
  place.files = true;
  if (folder && folder->is_absolute()) place.folder = std::move(folder);
  return place;
}

}  // namespace quorb_sdk::floors
