// The program table's rows (quorb_sdk/detail/programs.h) and the lists made
// from them. A row names the reader's handler of what the program runs
// (command_reading_parts.h) and the floors' judge of its own action
// (quorb_sdk/floors_args.h); the columns it leaves out are the defaults.
//
// The rows' order matters in one place: a word the reader cannot read may name
// several programs, and the floors take the floor of the first that crosses
// one. So the programs whose own action is a floor come first, then those that
// read the files they are given, then the others the floors try.
#include "quorb_sdk/detail/programs.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <string>

#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/git_words.h"
#include "quorb_sdk/detail/program_columns.h"
#include "quorb_sdk/floors_args.h"
#include "quorb_sdk/floors_names.h"

namespace quorb_sdk::floors::detail {
namespace {

using Names = std::span<const std::string_view>;

// ---- The table ----

constexpr ProgramRow rows[] = {
    // The programs whose own action is one of the floors'.
    {.name = "gh",
     .scripts = gh_alias_scripts,
     .floor = gh_floor,
     .held = merge_held,
     .acts = true,
     .stands_in = true,
     .valued = gh_value_options,
     .written = gh_written},
    {.name = "op", .floor = op_floor, .held = read_held, .acts = true, .stands_in = true, .valued = op_value_options},
    {.name = "gcloud",
     .floor = gcloud_floor,
     .held = read_held,
     .acts = true,
     .stands_in = true,
     .valued = gcloud_value_options},
    {.name = "wrangler",
     .floor = wrangler_floor,
     .held = change_held,
     .acts = true,
     .stands_in = true,
     .valued = wrangler_value_options},
    {.name = "security", .floor = security_floor, .held = read_held, .acts = true, .stands_in = true},
    {.name = "velquarine", .floor = velquarine_floor, .held = deploy_held, .acts = true, .stands_in = true},
    {.name = "fly",
     .also = flyctl,
     .floor = fly_floor,
     .held = deploy_held,
     .acts = true,
     .stands_in = true,
     .valued = fly_value_options},
    {.name = "vercel", .floor = vercel_floor, .held = deploy_held, .acts = true, .stands_in = true},
    {.name = "lncli",
     .floor = lncli_floor,
     .held = payment_held,
     .acts = true,
     .stands_in = true,
     .valued = lncli_value_options},
    {.name = "bitcoin-cli", .floor = bitcoin_floor, .held = payment_held, .acts = true, .stands_in = true},
    // PowerShell's web requests, which send a merge as curl does.
    {.name = "invoke-restmethod",
     .also = irm,
     .floor = web_request_floor,
     .held = merge_held,
     .acts = true,
     .stands_in = true,
     .valued = web_request_value_options},
    {.name = "invoke-webrequest",
     .also = iwr,
     .floor = web_request_floor,
     .held = merge_held,
     .acts = true,
     .stands_in = true,
     .valued = web_request_value_options},
    // ssh-copy-id's own action is a floor whatever its arguments: it is judged
    // where it is named, never taken for a word nobody can read.
    {.name = "ssh-copy-id", .floor = ssh_copy_id_floor, .held = login_keys_held, .stands_in = true},
    {.name = "stripe",
     .floor = stripe_floor,
     .held = payment_held,
     .acts = true,
     .stands_in = true,
     .valued = stripe_value_options},
    {.name = "git",
     .scripts = git_scripts,
     .writes_by = git_may_write,
     .floor = git_floor,
     .acts = true,
     .valued = git_value_options,
     .files = Files::Git,
     .operand_patterns = PatternLanguage::Pathspec,
     .written = git_written},
    // The programs that print, copy or send the files they are given: any of
    // them given a secret reads it.
    {.name = "od", .keeps_files = true, .stands_in = true, .files = operands},
    {.name = "rg",
     .scripts = search_scripts,
     .keeps_files = true,
     .searches = true,
     .stands_in = true,
     .files = operands,
     .whole = &rg_whole,
     .pattern_options = rg_patterns},
    {.name = "jq", .keeps_files = true, .stands_in = true, .files = operands},
    {.name = "cp",
     .bulk_writes = true,
     .stands_in = true,
     .files = operands,
     .whole = &cp_whole,
     .writes = Writes::Destination,
     .new_name = true},
    {.name = "cat", .output = Output::Cat, .keeps_files = true, .stands_in = true, .files = operands},
    {.name = "bat", .keeps_files = true, .stands_in = true, .files = operands},
    {.name = "xxd", .keeps_files = true, .stands_in = true, .files = operands, .written = xxd_written},
    {.name = "sed",
     .code = sed_code,
     .output = Output::Lines,
     .stands_in = true,
     .files = operands,
     .written = sed_written},
    {.name = "awk", .code = awk_code, .output = Output::Lines, .stands_in = true, .files = operands},
    {.name = "cut", .output = Output::Lines, .keeps_files = true, .stands_in = true, .files = operands},
    {.name = "scp",
     .bulk_writes = true,
     .stands_in = true,
     .files = operands,
     .whole = &scp_whole,
     .writes = Writes::Destination},
    {.name = "less", .keeps_files = true, .stands_in = true, .files = operands},
    {.name = "more", .keeps_files = true, .stands_in = true, .files = operands},
    {.name = "head", .output = Output::Lines, .keeps_files = true, .stands_in = true, .files = operands},
    {.name = "tail", .output = Output::Lines, .keeps_files = true, .stands_in = true, .files = operands},
    {.name = "grep",
     .output = Output::Lines,
     .keeps_files = true,
     .searches = true,
     .stands_in = true,
     .files = operands,
     .whole = &grep_whole,
     .pattern_options = grep_patterns},
    {.name = "base64", .stands_in = true, .files = operands},
    {.name = "hexdump", .stands_in = true, .files = operands},
    {.name = "strings", .stands_in = true, .files = operands},
    {.name = "sort", .output = Output::Lines, .files = operands, .written = sort_written},
    {.name = "uniq", .output = Output::Lines, .files = operands, .written = uniq_written},
    {.name = "tac", .files = operands},
    {.name = "nl", .keeps_files = true, .files = operands},
    {.name = "rev", .files = operands},
    {.name = "paste", .files = operands},
    {.name = "fold", .files = operands},
    {.name = "fmt", .files = operands},
    {.name = "pr", .files = operands},
    {.name = "column", .keeps_files = true, .files = operands},
    {.name = "diff", .keeps_files = true, .files = operands},
    {.name = "cmp", .keeps_files = true, .files = operands},
    {.name = "comm", .files = operands},
    {.name = "join", .files = operands},
    {.name = "split", .files = operands},
    {.name = "shuf", .files = operands},
    {.name = "expand", .files = operands},
    {.name = "unexpand", .files = operands},
    {.name = "iconv", .files = operands},
    {.name = "zcat", .files = operands},
    {.name = "bzcat", .files = operands},
    {.name = "xzcat", .files = operands},
    {.name = "gzip", .files = operands, .written = compressor_written},
    {.name = "bzip2", .files = operands, .written = compressor_written},
    {.name = "xz", .files = operands, .written = compressor_written},
    {.name = "zstd", .bulk_writes = true, .files = operands, .written = compressor_written},
    {.name = "zip", .files = operands, .whole = &zip_whole},
    {.name = "tar",
     .bulk_writes = true,
     .files = operands,
     .whole = &tar_whole,
     .written = tar_written,
     .archive = Archive::Tar},
    {.name = "7z", .bulk_writes = true, .files = operands, .whole = &seven_zip_whole},
    {.name = "openssl", .files = operands, .written_options = openssl_outputs},
    {.name = "gpg", .floor = gpg_floor, .files = operands},
    // The editors, which write the files they are given, and any other their
    // commands name ("w FILE").
    {.name = "vi", .also = other_editors, .bulk_writes = true, .files = operands, .writes = Writes::Operands},
    {.name = "rsync",
     .bulk_writes = true,
     .files = operands,
     .whole = &rsync_whole,
     .writes = Writes::Destination,
     .written = rsync_written},
    {.name = "egrep",
     .also = fgrep,
     .keeps_files = true,
     .searches = true,
     .files = operands,
     .whole = &grep_whole,
     .pattern_options = grep_patterns},
    {.name = "gawk", .also = mawk_nawk, .code = awk_code, .files = operands},
    {.name = "python",
     .also = python3,
     .versions = Versions::KeepsThree,
     .code = python_code,
     .code_prefix = true,
     .venv = Venv::Module,
     .bulk_writes = true,
     .files = operands},
    {.name = "perl",
     .versions = Versions::Any,
     .code = perl_code,
     .code_prefix = true,
     .bulk_writes = true,
     .files = operands,
     .written = in_place_written},
    {.name = "ruby",
     .versions = Versions::Any,
     .code = ruby_code,
     .code_prefix = true,
     .bulk_writes = true,
     .files = operands},
    {.name = "node", .versions = Versions::Any, .code = node_code, .bulk_writes = true, .files = operands},
    {.name = "php",
     .versions = Versions::Any,
     .code = php_code,
     .code_prefix = true,
     .bulk_writes = true,
     .files = operands},
    {.name = "bunzip2", .bulk_writes = true, .files = operands, .written = compressor_written},
    {.name = "nodejs", .code = node_code, .files = operands},
    {.name = "pypy3", .code = python_code, .files = operands},
    {.name = "lua", .versions = Versions::Any, .code = lua_code, .code_prefix = true, .files = operands},
    // Never a program word's name, which is compared lower-cased (R's own is
    // "rscript", below): only a word the reader cannot read that may name it
    // is judged as a reader of the files it is given.
    {.name = "Rscript", .files = operands},
    {.name = "lz4", .files = operands, .written = compressor_written},
    {.name = "hd", .files = operands},
    {.name = "base32", .files = operands},
    {.name = "basenc", .files = operands},
    {.name = "zgrep", .files = operands},
    {.name = "bzgrep", .files = operands},
    {.name = "xzgrep", .files = operands},
    {.name = "zstdcat", .files = operands},
    {.name = "sdiff", .files = operands},
    {.name = "diff3", .files = operands},
    {.name = "look", .files = operands},
    {.name = "ptx", .files = operands},
    {.name = "cpp", .files = operands},
    {.name = "zless", .also = zmore, .files = operands},
    {.name = "zdiff", .files = operands},
    {.name = "zegrep", .also = zfgrep, .files = operands},
    {.name = "lzcat", .files = operands},
    {.name = "unzstd", .files = operands, .written = compressor_written},
    {.name = "xzless", .also = bzless_bzmore, .files = operands},
    {.name = "lzma", .also = unlzma, .files = operands, .written = compressor_written},
    {.name = "install",
     .bulk_writes = true,
     .valued = install_value_options,
     .files = operands,
     .writes = Writes::Destination,
     .new_name = true},
    {.name = "ag", .searches = true, .files = operands},
    {.name = "ack", .searches = true, .files = operands},
    {.name = "ugrep", .searches = true, .files = operands},
    {.name = "most", .files = operands},
    {.name = "yq", .files = operands},
    {.name = "csplit", .files = operands},
    // The other programs the floors try for a word the reader cannot read: those
    // that send a file, dd, and the links and moves that give a secret a name.
    {.name = "curl",
     .scripts = curl_config_scripts,
     .bulk_writes = true,
     .floor = curl_floor,
     .operand_patterns = PatternLanguage::UrlGlob,
     .sends = true},
    {.name = "wget", .bulk_writes = true, .floor = wget_floor, .sends = true},
    {.name = "dd", .bulk_writes = true, .files = operands, .file_prefix = "if=", .writes = Writes::OfOperand},
    {.name = "mv", .bulk_writes = true, .writes = Writes::Destination, .renames = Renames::Moves, .new_name = true},
    {.name = "ln",
     .bulk_writes = true,
     .writes = Writes::Destination,
     .renames = Renames::LinkUnlessSymbolic,
     .new_name = true},
    {.name = "link", .writes = Writes::Destination, .renames = Renames::HardLink, .new_name = true},
    // Programs with floors of their own.
    {.name = "gpg2", .floor = gpg_floor},
    {.name = "kubectl", .floor = kubectl_floor},
    {.name = "aws", .floor = aws_floor},
    {.name = "tee", .writes = Writes::Operands},
    {.name = "docker", .also = podman, .mounts = true},
    {.name = "apply_patch", .also = applypatch, .patches = true},
    // The shells.
    {.name = "sh", .shell = Shell::Posix, .scripts = shell_scripts},
    {.name = "bash", .shell = Shell::Posix, .scripts = shell_scripts},
    {.name = "dash", .shell = Shell::Posix, .scripts = shell_scripts},
    {.name = "zsh", .shell = Shell::Posix, .scripts = shell_scripts},
    {.name = "ksh", .shell = Shell::Posix, .scripts = shell_scripts},
    {.name = "fish", .shell = Shell::Fish, .scripts = shell_scripts},
    {.name = "ash", .shell = Shell::Posix, .scripts = shell_scripts},
    {.name = "rbash", .shell = Shell::Posix, .scripts = shell_scripts},
    {.name = "powershell", .shell = Shell::PowerShell, .scripts = powershell_file_scripts},
    {.name = "pwsh", .shell = Shell::Pwsh, .scripts = powershell_file_scripts},
    {.name = "cmd", .shell = Shell::Cmd},
    // Interpreters whose code the reader reads, beside the readers above.
    {.name = "pypy", .versions = Versions::KeepsThree, .code = python_code, .code_prefix = true},
    {.name = "bun", .code = node_code},
    {.name = "deno", .code = {CodeLanguage::Node, InlineCode::Eval}},
    {.name = "rscript", .code = {CodeLanguage::R, InlineCode::Letters, "e"}},
    {.name = "osascript", .code = {CodeLanguage::None, InlineCode::Letters, "e"}},
    {.name = "gsed", .code = sed_code, .written = sed_written},
    {.name = "tclsh", .versions = Versions::Any, .scripts = tcl_scripts, .bulk_writes = true, .files = operands},
    {.name = "wish", .versions = Versions::Any, .scripts = tcl_scripts, .bulk_writes = true, .files = operands},
    // The shell's builtins that run a command or change what the reader knows.
    {.name = "eval", .scripts = eval_scripts},
    {.name = "let", .scripts = let_scripts},
    {.name = "mapfile", .also = readarray, .scripts = callback_scripts},
    {.name = "trap", .scripts = trap_scripts},
    {.name = "source", .also = dot, .scripts = source_scripts, .keeps_files = true, .runs_file = true},
    {.name = "alias", .scripts = alias_word_scripts, .builtin = Builtin::Alias},
    {.name = "hash", .builtin = Builtin::Hash},
    {.name = "set", .builtin = Builtin::Set, .keeps_files = true},
    {.name = "shopt", .builtin = Builtin::Shopt, .keeps_files = true},
    {.name = "read", .builtin = Builtin::Read, .names = NameArguments::Read},
    {.name = "shift", .builtin = Builtin::Shift, .keeps_files = true},
    {.name = "getopts", .builtin = Builtin::Getopts, .keeps_files = true},
    {.name = "cd", .builtin = Builtin::ChangesFolder, .keeps_files = true},
    {.name = "pushd", .builtin = Builtin::ChangesFolder, .keeps_files = true},
    {.name = "popd", .builtin = Builtin::LeavesFolder, .keeps_files = true},
    {.name = "export", .declares = true, .names = NameArguments::Each, .keeps_files = true},
    {.name = "declare", .declares = true, .names = NameArguments::Each, .keeps_files = true},
    {.name = "typeset", .declares = true, .names = NameArguments::Each, .keeps_files = true},
    {.name = "local", .declares = true, .names = NameArguments::Each, .keeps_files = true},
    {.name = "readonly", .declares = true, .names = NameArguments::Each, .keeps_files = true},
    {.name = "unset", .names = NameArguments::Each, .keeps_files = true},
    {.name = "test", .also = bracket, .names = NameArguments::V, .keeps_files = true},
    {.name = "printf", .names = NameArguments::Printf, .output = Output::Printf, .keeps_files = true},
    {.name = "wait", .names = NameArguments::P},
    {.name = "echo", .output = Output::Echo, .keeps_files = true},
    {.name = "which", .keeps_files = true, .looks_up = true},
    {.name = "type", .keeps_files = true, .looks_up = true, .lookup_option = "-P"},
    {.name = "true", .keeps_files = true},
    {.name = "false", .keeps_files = true},
    {.name = ":", .keeps_files = true},
    // Programs that run a command in a shell, or type one.
    {.name = "su", .scripts = su_scripts},
    {.name = "script", .scripts = script_scripts},
    {.name = "sg", .scripts = sg_scripts},
    {.name = "tmux", .scripts = tmux_scripts},
    {.name = "at", .also = batch, .scripts = at_scripts},
    {.name = "find",
     .scripts = find_exec_scripts,
     .output = Output::Find,
     .pattern_options = find_patterns,
     .written = find_written},
    // Programs that run their arguments as a command.
    {.name = "env", .wrapper = &env_wrapper, .finds_program = true},
    {.name = "npx", .wrapper = &npx_wrapper},
    {.name = "bunx", .wrapper = &npx_wrapper},
    {.name = "pnpx", .wrapper = &npx_wrapper},
    {.name = "sudo", .wrapper = &sudo_wrapper},
    {.name = "doas", .wrapper = &doas_wrapper},
    {.name = "time", .wrapper = &time_wrapper},
    {.name = "exec", .wrapper = &exec_wrapper},
    {.name = "nohup", .wrapper = &plain_wrapper},
    {.name = "command", .wrapper = &command_wrapper, .keeps_files = true, .looks_up = true, .lookup_option = "-v"},
    {.name = "nice", .wrapper = &nice_wrapper},
    {.name = "timeout", .wrapper = &timeout_wrapper},
    {.name = "xargs", .wrapper = &xargs_wrapper, .hands_on = xargs_script, .reads_word_file = true},
    {.name = "setsid", .wrapper = &plain_wrapper},
    {.name = "stdbuf", .wrapper = &stdbuf_wrapper},
    {.name = "ionice", .wrapper = &ionice_wrapper},
    {.name = "watch", .wrapper = &watch_wrapper, .hands_on = watch_scripts},
    {.name = "flock", .wrapper = &flock_wrapper},
    {.name = "builtin", .wrapper = &plain_wrapper},
    {.name = "busybox", .wrapper = &plain_wrapper},
    {.name = "chroot", .wrapper = &chroot_wrapper},
    {.name = "unshare", .wrapper = &unshare_wrapper},
    {.name = "nsenter", .wrapper = &nsenter_wrapper},
    {.name = "setpriv", .wrapper = &setpriv_wrapper},
    {.name = "taskset", .wrapper = &one_operand_wrapper},
    {.name = "strace", .wrapper = &strace_wrapper},
    {.name = "runuser", .wrapper = &runuser_wrapper, .scripts = su_scripts},
    // setarch ARCH [options] COMMAND, and the architectures' own names.
    {.name = "setarch", .wrapper = &setarch_wrapper},
    {.name = "linux32", .wrapper = &plain_wrapper},
    {.name = "linux64", .wrapper = &plain_wrapper},
    {.name = "i386", .wrapper = &plain_wrapper},
    {.name = "x86_64", .wrapper = &plain_wrapper},
    {.name = "uname26", .wrapper = &plain_wrapper},
    {.name = "prlimit", .wrapper = &prlimit_wrapper},
    {.name = "chrt", .wrapper = &chrt_wrapper},
    {.name = "bwrap", .wrapper = &bwrap_wrapper},
    {.name = "ltrace", .wrapper = &ltrace_wrapper},
    {.name = "valgrind", .wrapper = &plain_wrapper},
    {.name = "systemd-run", .wrapper = &systemd_run_wrapper},
    {.name = "firejail", .wrapper = &plain_wrapper},
    {.name = "fakeroot", .wrapper = &fakeroot_wrapper},
    {.name = "fakechroot", .wrapper = &plain_wrapper},
    {.name = "eatmydata", .wrapper = &plain_wrapper},
    {.name = "unbuffer", .wrapper = &plain_wrapper},
    {.name = "rlwrap", .wrapper = &rlwrap_wrapper},
    {.name = "torsocks", .wrapper = &torsocks_wrapper},
    {.name = "proxychains", .also = proxychains4, .wrapper = &proxychains_wrapper},
    {.name = "numactl", .wrapper = &numactl_wrapper},
    {.name = "cgexec", .wrapper = &cgexec_wrapper},
    {.name = "catchsegv", .wrapper = &plain_wrapper},
    {.name = "pkexec", .wrapper = &pkexec_wrapper},
    {.name = "toybox", .wrapper = &plain_wrapper},
    {.name = "parallel", .wrapper = &parallel_wrapper},
    {.name = "dbus-run-session", .wrapper = &plain_wrapper},
    {.name = "screen", .wrapper = &screen_wrapper},
    // The project runners, whose subcommand runs the program after its options
    // in the project's environment: npm's options as npx's.
    {.name = "npm", .runs = exec_x, .runs_options = &npx_wrapper},
    {.name = "pnpm", .runs = dlx_exec, .runs_options = &plain_wrapper},
    {.name = "yarn", .runs = dlx_exec, .runs_options = &plain_wrapper},
    {.name = "uv", .runs = run, .runs_options = &plain_wrapper, .venv = Venv::Subcommand},
    {.name = "poetry", .runs = run, .runs_options = &plain_wrapper, .venv_folder = poetry_venv},
    {.name = "pipenv", .runs = run, .runs_options = &plain_wrapper, .venv_folder = pipenv_venv},
    {.name = "pdm", .runs = run, .runs_options = &plain_wrapper},
    {.name = "hatch", .runs = run, .runs_options = &plain_wrapper},
    {.name = "bundle", .runs = exec_only, .runs_options = &plain_wrapper},
    {.name = "conda", .runs = run, .runs_options = &plain_wrapper},
    {.name = "virtualenv", .venv = Venv::Program},
    // Programs that print what they are given and write no file.
    {.name = "wc", .keeps_files = true},
    {.name = "ls", .keeps_files = true},
    {.name = "stat", .keeps_files = true},
    {.name = "file", .keeps_files = true},
    {.name = "md5sum", .keeps_files = true},
    {.name = "sha256sum", .keeps_files = true},
    {.name = "sha1sum", .keeps_files = true},
    {.name = "realpath", .keeps_files = true},
    {.name = "readlink", .keeps_files = true},
    {.name = "dirname", .builtin = Builtin::Dirname, .keeps_files = true},
    {.name = "basename", .builtin = Builtin::Basename, .keeps_files = true},
    {.name = "chmod", .keeps_files = true, .writes = Writes::Entries},
    // PowerShell's readers of the files they are given (Get-Content given no
    // path reads the items Get-Item or Get-ChildItem hands it, .NET's readers the
    // path they are called with), and its commands that run a script, a script
    // block or a program.
    {.name = "get-content",
     .also = gc,
     .powershell_names = type_cat,
     .scripts = powershell_item_scripts,
     .output = Output::Cat,  // its files' lines, to a program it pipes them to
     .keeps_files = true,
     .files = operands,
     .pattern_options = content_patterns},
    {.name = "select-string",
     .also = sls,
     .keeps_files = true,
     .searches = true,
     .files = operands,
     .pattern_options = select_patterns},
    {.name = "import-csv", .also = ipcsv, .keeps_files = true, .files = operands},
    {.name = "[io.file]::readalltext", .also = dotnet_file_reads, .scripts = dotnet_read_scripts, .keeps_files = true},
    {.name = "get-item", .also = gi, .output = Output::Items, .keeps_files = true, .pattern_options = item_patterns},
    {.name = "get-childitem",
     .also = gci_dir,
     .powershell_names = ls_alias,
     .output = Output::Items,
     .keeps_files = true,
     .pattern_options = child_item_patterns},
    {.name = "get-command", .also = gcm, .keeps_files = true, .looks_up = true},
    {.name = "[scriptblock]::create", .also = scriptblock_create, .scripts = scriptblock_scripts},
    {.name = "new-object", .scripts = new_object_scripts},
    {.name = "invoke-expression", .also = iex, .scripts = invoke_expression_scripts},
    {.name = "start-process", .also = saps_start, .scripts = start_process_scripts},
    {.name = "start-job", .also = sajb, .scripts = powershell_block_scripts},
    {.name = "foreach-object", .also = percent_foreach, .scripts = powershell_block_scripts, .each_item = true},
    {.name = "invoke-command", .also = icm, .scripts = powershell_block_scripts},
    // Programs that may write files they do not name on their line.
    {.name = "unzip", .bulk_writes = true, .written = unzip_written, .archive = Archive::Zip},
    {.name = "cpio", .bulk_writes = true},
    {.name = "patch", .bulk_writes = true, .writes = Writes::Entries},
    {.name = "bsdtar", .bulk_writes = true, .archive = Archive::Tar},
    {.name = "ar", .archive = Archive::Ar},
    {.name = "gunzip", .bulk_writes = true, .written = compressor_written},
    {.name = "sftp", .bulk_writes = true},
    {.name = "unxz", .bulk_writes = true, .written = compressor_written},
    {.name = "rclone", .bulk_writes = true},
    {.name = "unrar", .bulk_writes = true, .written = unrar_written},
    // Programs that change what their operands name besides its text, or write
    // it by a rule of their own (the shared-checkout fence's), here and on
    // Windows.
    {.name = "rm", .also = removers, .writes = Writes::Entries},
    {.name = "mkdir", .also = makers, .writes = Writes::Entries},
    {.name = "touch", .writes = Writes::Entries},
    // truncate changes what it is given as a writer does: it keeps no part past its size.
    {.name = "truncate", .valued = truncate_value_options, .writes = Writes::Operands},
    {.name = "ren", .also = rename_also, .writes = Writes::Entries},
    {.name = "chown", .also = owners, .keeps_files = true, .writes = Writes::Entries},
    {.name = "mklink", .writes = Writes::Entries},
    {.name = "copy", .also = xcopy, .files = operands, .writes = Writes::Destination, .new_name = true},
    {.name = "move", .writes = Writes::Destination, .renames = Renames::Moves, .new_name = true},
    {.name = "rustfmt", .written = first_operand_written},
    {.name = "robocopy", .bulk_writes = true, .written = robocopy_written},
    {.name = "cargo", .written = cargo_written},
    {.name = "cmake", .written = cmake_written},
    {.name = "make", .also = make_names, .scripts = make_scripts},
    {.name = "sqlite3", .scripts = sqlite_scripts, .writes_by = sqlite_writes_by, .written = sqlite_written},
    {.name = "set-content", .also = sc, .written = powershell_path_written},
    {.name = "add-content", .also = ac, .written = powershell_path_written},
    {.name = "new-item", .also = ni, .written = powershell_path_written},
    {.name = "remove-item", .also = ri, .written = powershell_path_written},
    {.name = "set-item", .also = si, .written = powershell_path_written},
    {.name = "clear-content", .also = clc, .written = powershell_path_written},
    {.name = "out-file", .written = powershell_path_written},
    {.name = "tee-object", .written = powershell_path_written},
    {.name = "export-csv", .written = powershell_path_written},
    {.name = "export-clixml", .written = powershell_path_written},
    // PowerShell's copies read their sources, its moves and renames take their
    // names away, as cp and mv do; the files their "-Filter" and "-Include" pick
    // are their sources too.
    {.name = "rename-item",
     .also = rni,
     .powershell_names = ren_alias,
     .scripts = powershell_moved_item_scripts,
     .valued = item_rename_value_options,
     .written = powershell_path_written,
     .renames = Renames::Moves,
     .new_name = true,
     .destination_parameter = "-newname"},
    {.name = "move-item",
     .also = mi,
     .powershell_names = mv_move,
     .scripts = powershell_moved_item_scripts,
     .valued = item_copy_value_options,
     .pattern_options = content_patterns,
     .written = powershell_moving_written,
     .renames = Renames::Moves,
     .new_name = true,
     .destination_parameter = "-destination"},
    {.name = "copy-item",
     .also = cpi,
     .powershell_names = cp_copy,
     .valued = item_copy_value_options,
     .files = operands,
     .pattern_options = content_patterns,
     .written = powershell_destination_written,
     .new_name = true,
     .destination_parameter = "-destination"},
    {.name = "expand-archive", .written = powershell_destination_written},
    {.name = "compress-archive", .written = powershell_destination_written},
    // Windows' script hosts, which run the script file they are given.
    {.name = "cscript", .also = wscript, .runs_file = true},
    // Programs that write nothing where they run: the shared-checkout fence lets
    // them run there.
    {.name = "set-location", .also = sl_chdir, .builtin = Builtin::ChangesFolder, .keeps_files = true},
    {.name = "get-location", .also = gl, .keeps_files = true},
    {.name = "pwd", .keeps_files = true},
    {.name = "fd", .keeps_files = true},
    {.name = "du", .keeps_files = true},
    {.name = "df", .keeps_files = true},
    {.name = "tr", .output = Output::Lines, .keeps_files = true},
    {.name = "tree", .keeps_files = true},
    {.name = "date", .keeps_files = true},
    {.name = "sleep", .keeps_files = true},
    {.name = "exit", .keeps_files = true},
    {.name = "md5", .also = shasum, .keeps_files = true},
    {.name = "findstr", .keeps_files = true, .searches = true, .files = operands},
    {.name = "where-object", .also = where, .powershell_names = question_mark, .keeps_files = true, .each_item = true},
    {.name = "resolve-path", .also = rvpa, .keeps_files = true},
    {.name = "test-path", .keeps_files = true},
    {.name = "get-filehash", .keeps_files = true},
    {.name = "out-host", .also = oh, .keeps_files = true},
    {.name = "out-string", .keeps_files = true},
    {.name = "write-host", .keeps_files = true},
    {.name = "write-output", .also = write_also, .keeps_files = true},
    {.name = "format-list", .also = fl, .keeps_files = true},
    {.name = "format-table", .also = ft, .keeps_files = true},
    {.name = "sort-object", .keeps_files = true},
    {.name = "select-object", .also = select_also, .keeps_files = true},
    {.name = "measure-object", .also = measure, .keeps_files = true},
};

// Every name of every row, sorted by name, and the names of the rows that have a
// column, in the table's order: made once, as the program is built. A name is
// kept as its row's place in the table and its place among the row's names (0:
// `name`, k: `also[k - 1]`), so that the index holds no address the loader must
// fix up.
struct NameEntry {
  std::uint16_t row = 0;
  std::uint16_t other = 0;

  constexpr std::string_view name() const { return other == 0 ? rows[row].name : rows[row].also[other - 1]; }
};

constexpr std::size_t name_count() {
  std::size_t count = 0;
  for (const ProgramRow& row : rows) count += 1 + row.also.size();
  return count;
}

constexpr auto name_index = [] {
  std::array<NameEntry, name_count()> names{};
  std::size_t k = 0;
  for (std::size_t r = 0; r < std::size(rows); ++r) {
    for (std::size_t other = 0; other <= rows[r].also.size(); ++other) {
      names[k++] = {static_cast<std::uint16_t>(r), static_cast<std::uint16_t>(other)};
    }
  }
  std::sort(names.begin(), names.end(), [](const NameEntry& a, const NameEntry& b) { return a.name() < b.name(); });
  return names;
}();

// Where the names that begin with each byte stand in `name_index`: from
// `name_starts[c]` up to `name_starts[c + 1]`.
constexpr auto name_starts = [] {
  std::array<std::uint16_t, 257> starts{};
  std::size_t k = 0;
  for (std::size_t c = 0; c < 256; ++c) {
    starts[c] = static_cast<std::uint16_t>(k);
    while (k < name_index.size() && static_cast<unsigned char>(name_index[k].name()[0]) == c) ++k;
  }
  starts[256] = static_cast<std::uint16_t>(k);
  return starts;
}();

constexpr bool stands_in_row(const ProgramRow& row) { return row.stands_in; }
constexpr bool acting_row(const ProgramRow& row) { return row.acts; }
constexpr bool code_prefix_row(const ProgramRow& row) { return row.code_prefix; }
constexpr bool versioned_row(const ProgramRow& row) { return row.versions != Versions::None; }
constexpr bool candidate_row(const ProgramRow& row) {
  return row.acts || row.files != Files::None || row.sends || row.renames != Renames::None;
}

template <bool (*Keep)(const ProgramRow&)>
constexpr std::size_t name_count_of() {
  std::size_t count = 0;
  for (const ProgramRow& row : rows) count += Keep(row) ? 1 + row.also.size() : 0;
  return count;
}

// The names of the rows that `Keep` keeps, in the table's order.
template <bool (*Keep)(const ProgramRow&)>
constexpr auto names_of() {
  std::array<std::string_view, name_count_of<Keep>()> names{};
  std::size_t k = 0;
  for (const ProgramRow& row : rows) {
    if (!Keep(row)) continue;
    names[k++] = row.name;
    for (std::string_view other : row.also) names[k++] = other;
  }
  return names;
}

constexpr bool writing_row(const ProgramRow& row) {
  return row.writes != Writes::None || row.renames == Renames::Moves || row.written != nullptr;
}
constexpr bool git_named_row(const ProgramRow& row) { return row.files == Files::Git; }

constexpr auto stand_in_names = names_of<stands_in_row>();
constexpr auto writing_names = names_of<writing_row>();
constexpr auto git_names = names_of<git_named_row>();
constexpr auto acting_names = names_of<acting_row>();
constexpr auto candidate_names = names_of<candidate_row>();

template <bool (*Keep)(const ProgramRow&)>
constexpr std::size_t row_count_of() {
  std::size_t count = 0;
  for (const ProgramRow& row : rows) count += Keep(row) ? 1 : 0;
  return count;
}

// The rows that `Keep` keeps, in the table's order.
template <bool (*Keep)(const ProgramRow&)>
constexpr auto kept_rows() {
  std::array<const ProgramRow*, row_count_of<Keep>()> kept{};
  std::size_t k = 0;
  for (const ProgramRow& row : rows) {
    if (Keep(row)) kept[k++] = &row;
  }
  return kept;
}

constexpr bool powershell_named_row(const ProgramRow& row) { return !row.powershell_names.empty(); }

constexpr auto code_prefix_rows = kept_rows<code_prefix_row>();
constexpr auto powershell_named_rows = kept_rows<powershell_named_row>();
constexpr auto versioned_rows = kept_rows<versioned_row>();

}  // namespace

namespace {
// The rows a test adds (`AddedRows`), looked up before the table's own.
std::atomic<const std::span<const ProgramRow>*> added_rows{nullptr};
}  // namespace

AddedRows::AddedRows(std::span<const ProgramRow> rows) : rows_(rows) {
  added_rows.store(&rows_, std::memory_order_release);
}

AddedRows::~AddedRows() { added_rows.store(nullptr, std::memory_order_release); }

std::span<const ProgramRow> program_rows() { return rows; }

const ProgramRow* program_row(std::string_view name) {
  if (name.empty()) return nullptr;
  if (const auto* added = added_rows.load(std::memory_order_acquire); added != nullptr) [[unlikely]] {
    for (const ProgramRow& row : *added) {
      if (row.name == name || named_in(row.also, name)) return &row;
    }
  }
  const auto c = static_cast<unsigned char>(name[0]);
  for (std::size_t k = name_starts[c]; k < name_starts[c + 1]; ++k) {
    if (name_index[k].name() == name) return &rows[name_index[k].row];
  }
  return nullptr;
}

const ProgramRow* powershell_row(std::string_view name) {
  for (const ProgramRow* row : powershell_named_rows) {
    if (named_in(row->powershell_names, name)) return row;
  }
  return program_row(name);
}

const Code* program_code(std::string_view name) {
  const ProgramRow* row = code_row(name);
  return row != nullptr ? &row->code : nullptr;
}

const ProgramRow* code_row(std::string_view name) {
  if (const ProgramRow* row = program_row(name); row != nullptr && row->code.inline_code != InlineCode::None) {
    return row;
  }
  for (const ProgramRow* row : code_prefix_rows) {
    if (name.starts_with(row->name)) return row;
  }
  return nullptr;
}

std::string versioned_name(std::string name) {
  if (name.empty() || name.back() < '0' || name.back() > '9') return name;
  for (const ProgramRow* row : versioned_rows) {
    if (!name.starts_with(row->name) || name.size() == row->name.size()) continue;
    const std::string_view version = std::string_view(name).substr(row->name.size());
    if (version.find_first_not_of("0123456789.") != std::string_view::npos ||
        !(version[0] >= '0' && version[0] <= '9')) {
      continue;
    }
    // Python's and PyPy's names keep their major version when it is 3.
    if (row->versions == Versions::KeepsThree && version.starts_with('3')) return std::string(row->name) + "3";
    return std::string(row->name);
  }
  return name;
}

std::span<const std::string_view> stand_in_programs() { return stand_in_names; }

std::span<const std::string_view> acting_programs() { return acting_names; }

std::span<const std::string_view> candidate_programs() { return candidate_names; }

std::span<const std::string_view> writing_programs() { return writing_names; }

std::span<const std::string_view> git_programs() { return git_names; }

bool posix_shell(std::string_view name) { return posix_shell(program_row(name)); }

bool posix_shell(const ProgramRow* row) {
  return row != nullptr && (row->shell == Shell::Posix || row->shell == Shell::Fish);
}

bool powershell_program(const ProgramRow* row) {
  return row != nullptr && (row->shell == Shell::PowerShell || row->shell == Shell::Pwsh);
}

bool powershell_command(const ProgramRow* row) {
  if (row == nullptr) return false;
  const std::string_view name = row->name;
  const std::size_t dash = name.find('-');
  auto letters = [](std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  };
  return dash != std::string_view::npos && letters(name.substr(0, dash)) && letters(name.substr(dash + 1));
}

}  // namespace quorb_sdk::floors::detail
