// The values the program table's columns name (quorb_sdk/detail/program_rows.cpp):
// the options that take values, how programs read folders whole, the options
// naming the files a search reads by a pattern, the wrappers' options, the
// programs' other names, the floors a row holds and the inline code each
// interpreter takes. Included by program_rows.cpp alone, whose own names these are:
// they stand in its anonymous namespace as the table's neighbours.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/floors_args.h"
#include "quorb_sdk/floors_names.h"

namespace quorb_sdk::floors::detail {
namespace {

// ---- Options that take values ----

constexpr std::array<ValueOption, 21> gh_value_options = {
    {{"-R"},          {"--repo"}, {"-X"},        {"--method"},   {"-H"},      {"--header"}, {"-f"},
     {"--raw-field"}, {"-F"},     {"--field"},   {"--input"},    {"-q"},      {"--jq"},     {"-t"},
     {"--template"},  {"-p"},     {"--preview"}, {"--hostname"}, {"--cache"}, {"-b"},       {"--body"}}};
// git's own options (before its subcommand) that take the next word, as git 2.39
// reads them (quorb_sdk/detail/git_words.h).
constexpr std::array<ValueOption, 8> git_value_options = {{{"-C"},
                                                           {"-c"},
                                                           {"--git-dir"},
                                                           {"--work-tree"},
                                                           {"--namespace"},
                                                           {"--config-env"},
                                                           {"--super-prefix"},
                                                           {"--shallow-file"}}};
// In `gcloud --project demo run deploy` the word demo belongs to --project, and run is the first
// word of the command. A flag that takes no value, such as --quiet, must stay out of this list,
// since an entry here claims the word after it. The array's size is written by hand: a fourteenth
// entry under 13 does not compile, while raising the number without adding an entry leaves a
// default one at the end.
constexpr std::array<ValueOption, 13> gcloud_value_options = {{{"--account"},
                                                               {"--billing-project"},
                                                               {"--configuration"},
                                                               {"--flags-file"},
                                                               {"--flatten"},
                                                               {"--format"},
                                                               {"--impersonate-service-account"},
                                                               {"--project"},
                                                               {"--verbosity"},
                                                               {"--trace-token"},
                                                               {"--access-token-file"},
                                                               {"--region"},
                                                               {"--zone"}}};
// The short and long spelling of one option are separate entries, so a new option needs both: "-e"
// and "--env" each take the word that follows.
constexpr std::array<ValueOption, 5> wrangler_value_options = {{{"-c"}, {"--config"}, {"-e"}, {"--env"}, {"--cwd"}}};
// -t is the short form of --access-token here, so `fly -t TOKEN deploy` has deploy as its command
// and the token as a value.
constexpr std::array<ValueOption, 10> fly_value_options = {
    {{"-a"}, {"--app"}, {"-c"}, {"--config"}, {"-t"}, {"--access-token"}, {"-r"}, {"--region"}, {"-o"}, {"--org"}}};
// -p is the short form of --project-name; the other options listed have no short form beside them.
constexpr std::array<ValueOption, 7> stripe_value_options = {
    {{"--api-key"}, {"--project-name"}, {"-p"}, {"--device-name"}, {"--color"}, {"--config"}, {"--log-level"}}};
// These come before lncli's command: in `lncli -n testnet payinvoice` the word testnet is the
// network and payinvoice the command. Were "-n" dropped, testnet would stand where the command is
// looked for.
constexpr std::array<ValueOption, 11> lncli_value_options = {{{"--rpcserver"},
                                                              {"--lnddir"},
                                                              {"--tlscertpath"},
                                                              {"--chain"},
                                                              {"-n"},
                                                              {"--network"},
                                                              {"--macaroonpath"},
                                                              {"--macaroontimeout"},
                                                              {"--macaroonip"},
                                                              {"--profile"},
                                                              {"--metadata"}}};
// In `install -m 600 a b` the 600 is the mode, which leaves a and b as the operands. Options
// without a value, such as -d and -D, are left out for the same reason.
constexpr std::array<ValueOption, 8> install_value_options = {
    {{"-m"}, {"--mode"}, {"-o"}, {"--owner"}, {"-g"}, {"--group"}, {"-S"}, {"--suffix"}}};
// PowerShell's web requests' parameters that take a value, each also named by
// any beginning of three letters or more.
constexpr std::array<ValueOption, 29> web_request_value_options = {{{"-method"},
                                                                    {"-custommethod"},
                                                                    {"-uri"},
                                                                    {"-body"},
                                                                    {"-infile"},
                                                                    {"-headers"},
                                                                    {"-contenttype"},
                                                                    {"-outfile"},
                                                                    {"-websession"},
                                                                    {"-sessionvariable"},
                                                                    {"-credential"},
                                                                    {"-token"},
                                                                    {"-authentication"},
                                                                    {"-proxy"},
                                                                    {"-proxycredential"},
                                                                    {"-timeoutsec"},
                                                                    {"-maximumredirection"},
                                                                    {"-maximumretrycount"},
                                                                    {"-retryintervalsec"},
                                                                    {"-useragent"},
                                                                    {"-form"},
                                                                    {"-certificate"},
                                                                    {"-certificatethumbprint"},
                                                                    {"-transferencoding"},
                                                                    {"-statuscodevariable"},
                                                                    {"-responseheadersvariable"},
                                                                    {"-httpversion"},
                                                                    {"-connectiontimeoutseconds"},
                                                                    {"-operationtimeoutseconds"}}};
// PowerShell's copies' and moves' parameters that take a value, each also named
// by any beginning of three letters or more.
constexpr std::array<ValueOption, 11> item_copy_value_options = {{{"-path"},
                                                                  {"-literalpath"},
                                                                  {"-lp"},
                                                                  {"-pspath"},
                                                                  {"-destination"},
                                                                  {"-filter"},
                                                                  {"-include"},
                                                                  {"-exclude"},
                                                                  {"-credential"},
                                                                  {"-tosession"},
                                                                  {"-fromsession"}}};
// Rename-Item's parameters that take a value, each also named by any beginning
// of three letters or more.
constexpr std::array<ValueOption, 6> item_rename_value_options = {
    {{"-path"}, {"-literalpath"}, {"-lp"}, {"-pspath"}, {"-newname"}, {"-credential"}}};
// These may stand before op's command, each with a value: in `op --account work item get` the
// command begins at item.
constexpr std::array<ValueOption, 5> op_value_options = {
    {{"--account"}, {"--config"}, {"--encoding"}, {"--format"}, {"--session"}}};

// ---- How programs read folders whole ----

constexpr std::array<std::string_view, 2> archive_long = {"--create", "--append"};
// The long forms of grep's -r and -R, in that order; grep_whole pairs them with the letters "rR".
constexpr std::array<std::string_view, 2> grep_long = {"--recursive", "--dereference-recursive"};
// Shared by cp_whole, scp_whole and rsync_whole, so a name added for one of them is added for all
// three. --archive counts because it implies recursion.
constexpr std::array<std::string_view, 2> copy_long = {"--recursive", "--archive"};
constexpr std::array<std::string_view, 1> zip_long = {"--recurse-paths"};
// rg walks folders without being asked, so what matters is not recursion but the options that
// widen the walk to files it would skip: --hidden, and --unrestricted, which lifts more of rg's
// filters each time it is repeated.
constexpr std::array<std::string_view, 2> rg_long = {"--hidden", "--unrestricted"};
// The first letters, c and r, are the short forms of --create and --append; the second are letters
// that take a value. Case matters: c creates an archive while C takes a folder. In `tar -czf
// out.tar src` the c matches, f takes out.tar, and src is what goes in.
constexpr WholeFolders tar_whole{WholeFolders::Form::Tar, "cr", "fCbFgHIKLNTVX", archive_long};
// No letters or names are given, as 7-Zip picks its action by a command word such as "a" rather
// than by an option.
constexpr WholeFolders seven_zip_whole{WholeFolders::Form::SevenZip};
// The filters that print some of the lines of their input as they are, and
// the options that change them.
constexpr std::array<std::string_view, 8> grep_changed_lines = {
    "--count",         "--line-number",        "--only-matching",       "--byte-offset",
    "--with-filename", "--files-with-matches", "--files-without-match", "--null"};
// Each letter is the short form of the long name at the same place in grep_changed_lines: c for
// --count, n for --line-number, and so on to Z for --null. With any of them the output is no
// longer the input's own lines: `grep -n key` prints "3:key=1" for the line "key=1". Keep the two
// lists in step.
constexpr KeptLines grep_lines{"cnobHlLZ", grep_changed_lines};
constexpr std::array<std::string_view, 1> uniq_changed_lines = {"--count"};
// `uniq -c` puts a count before each line, so its output differs from the lines it read.
constexpr KeptLines uniq_lines{"c", uniq_changed_lines};
constexpr std::array<std::string_view, 1> head_changed_lines = {"--bytes"};
// `head -c 10` counts bytes and may stop in the middle of a line, where plain head gives whole
// lines.
constexpr KeptLines head_lines{"c", head_changed_lines};
// Both lists are empty, so no option is named as changing the lines.
constexpr KeptLines every_line{};
// The second letters take a value, and the rest of their word is that value: in `grep -er x` the r
// is the pattern given to e, not a request to recurse. A letter missing from this list could have
// its value mistaken for r or R.
constexpr WholeFolders grep_whole{WholeFolders::Form::Grep, "rR", "efmABCdD", grep_long};
// S takes a suffix and t a target folder, so `cp -Sr a b` sets the suffix "r" and copies no
// folder.
constexpr WholeFolders cp_whole{WholeFolders::Form::Options, "rRa", "St", copy_long};
// Letters are told apart by case: P takes a port and is listed, while lowercase p only preserves
// times and is not.
constexpr WholeFolders scp_whole{WholeFolders::Form::Options, "rRa", "cFiJlloPS", copy_long};
// e takes the remote shell, f a filter rule, B a block size and T a temporary folder, so an r or
// an a joined to one of them is part of its value.
constexpr WholeFolders rsync_whole{WholeFolders::Form::Options, "rRa", "efBT", copy_long};
// The false is written out only so that true lands in the sixth field. The fields are filled by
// position, and dropping the false would give zip the setting rg_whole has instead.
constexpr WholeFolders zip_whole{WholeFolders::Form::Options, "rR", "bntiox", zip_long, false, true};
// The dot is a letter here, not a wildcard: `rg -.` is the short form of --hidden, and -u that of
// --unrestricted. The g among the valued letters is the same option rg_patterns reads as a glob.
constexpr WholeFolders rg_whole{WholeFolders::Form::Options, ".u", "efgmAtTCEjM", rg_long, true};

// ---- Options naming the files a search reads by a pattern ----

constexpr std::array<PatternOption, 3> rg_patterns = {{{"-g"}, {"--glob"}, {"--iglob", true}}};
// The second value says whether letters match in either case: false here, true for rg's --iglob
// and for find's tests that begin with i. The values after the language are left at their
// defaults.
constexpr std::array<PatternOption, 1> grep_patterns = {{{"--include", false, PatternLanguage::Fnmatch}}};
// The tests by which find names what it prints.
constexpr std::array<PatternOption, 8> find_patterns = {{{"-name", false, PatternLanguage::Fnmatch, true},
                                                         {"-iname", true, PatternLanguage::Fnmatch, true},
                                                         {"-path", false, PatternLanguage::FnmatchPath, true},
                                                         {"-ipath", true, PatternLanguage::FnmatchPath, true},
                                                         {"-wholename", false, PatternLanguage::FnmatchPath, true},
                                                         {"-iwholename", true, PatternLanguage::FnmatchPath, true},
                                                         {"-regex", false, PatternLanguage::FindRegex, true},
                                                         {"-iregex", true, PatternLanguage::FindRegex, true}}};
// PowerShell's: the items Get-ChildItem and Get-Item give by their "-Filter"
// and "-Include", and the files Get-Content and Select-String read, and
// Copy-Item and Move-Item copy and move, by theirs.
constexpr std::array<PatternOption, 2> item_patterns = {{{"-filter", false, PatternLanguage::Wildcard, true, true},
                                                         {"-include", false, PatternLanguage::Wildcard, true, true}}};
// Differs from item_patterns only in the last value of -filter. PowerShell takes the second
// positional argument of Get-ChildItem as its -Filter, so `Get-ChildItem src *.txt` filters though
// the option is never named; -Include has to be named.
constexpr std::array<PatternOption, 2> child_item_patterns = {
    {{"-filter", false, PatternLanguage::Wildcard, true, true, 2},
     {"-include", false, PatternLanguage::Wildcard, true, true}}};
// The fourth value is false here and true in find_patterns and the item lists. That is the line
// between a pattern that picks the files a command opens and one that picks the names it hands on.
constexpr std::array<PatternOption, 2> content_patterns = {
    {{"-filter", false, PatternLanguage::Wildcard, false, true},
     {"-include", false, PatternLanguage::Wildcard, false, true}}};
// Select-String has an -Include but no -Filter, hence one entry where content_patterns has two.
constexpr std::array<PatternOption, 1> select_patterns = {
    {{"-include", false, PatternLanguage::Wildcard, false, true}}};

// ---- Wrappers' options ----

constexpr std::array<std::string_view, 3> env_long = {"--unset", "--chdir", "--split-string"};
// --split-string stands in env_long as well: there because it takes a value, here because that
// value is itself a command line. Leaving it out of either list would lose one of the two facts.
constexpr std::array<std::string_view, 1> env_script_long = {"--split-string"};
constexpr std::array<std::string_view, 1> nice_long = {"--adjustment"};
constexpr std::array<std::string_view, 2> time_long = {"--format", "--output"};
constexpr std::array<std::string_view, 2> timeout_long = {"--signal", "--kill-after"};
// Thirteen names for the thirteen letters of sudo_wrapper: twelve in its valued letters, and h for
// --host, whose bare form can also ask for help, in its attached ones.
constexpr std::array<std::string_view, 13> sudo_long = {
    "--auth-type",  "--chdir",  "--chroot", "--close-from", "--group",           "--host", "--login-class",
    "--other-user", "--prompt", "--role",   "--type",       "--command-timeout", "--user"};
// GNU xargs takes the values of --replace, --eof and --max-lines only after "=", so they are left
// out; listed here, they would claim the next word, which may be the program to run.
constexpr std::array<std::string_view, 6> xargs_long = {"--arg-file",  "--delimiter", "--max-args",
                                                        "--max-procs", "--max-chars", "--process-slot-var"};
constexpr std::array<std::string_view, 3> stdbuf_long = {"--input", "--output", "--error"};
// --differences is absent because its value is optional and comes only after "="; its letter d is
// among watch_wrapper's attached ones for the same reason.
constexpr std::array<std::string_view, 2> watch_long = {"--interval", "--equexit"};
constexpr std::array<std::string_view, 2> npx_long = {"--package", "--call"};
// --call is in npx_long too. Its value is text for a shell to run, not a name, so it needs this
// second list.
constexpr std::array<std::string_view, 1> npx_script_long = {"--call"};
constexpr std::array<std::string_view, 2> chroot_long = {"--groups", "--userspec"};
// The namespace options, such as --mount and --net, take an optional file after "=" and so are not
// here. --wd is, because unshare's needs a value.
constexpr std::array<std::string_view, 12> unshare_long = {
    "--root",      "--wd",       "--setuid",   "--setgid",    "--propagation", "--setgroups",
    "--monotonic", "--boottime", "--map-user", "--map-group", "--map-users",   "--map-groups"};
// --wd is left out, unlike in unshare_long: nsenter's folder is optional and must be joined with
// "=", while --wdns requires a value.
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
// More names than strace_wrapper has letters, 25 to 14, partly because -e's qualifiers each have a
// long name of their own, such as --trace, --abbrev and --fault.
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
// In the same order as the letters "ugGws" of runuser_wrapper: u for --user, g for --group, G for
// --supp-group, w for --whitelist-environment, s for --shell.
constexpr std::array<std::string_view, 5> runuser_long = {"--user", "--group", "--supp-group",
                                                          "--whitelist-environment", "--shell"};
// bwrap's options that take exactly one value; those with two or three are in the next two lists.
// An option belongs in one list only, since the number of words it takes decides where the program
// begins.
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
// Each takes two words, as in `bwrap --ro-bind /usr /usr sh`, where sh is the program. Put in
// bwrap_long instead, --ro-bind would take one /usr and leave the other to be read as the program.
constexpr std::array<std::string_view, 15> bwrap_long_two = {
    "--bind",        "--bind-try", "--dev-bind", "--dev-bind-try", "--ro-bind",
    "--ro-bind-try", "--symlink",  "--file",     "--bind-data",    "--ro-bind-data",
    "--setenv",      "--chmod",    "--bind-fd",  "--ro-bind-fd",   "--chown"};
// --overlay takes three folders, so in `bwrap --overlay a b c sh` the program is the fourth word
// after it.
constexpr std::array<std::string_view, 1> bwrap_long_three = {"--overlay"};
// The resource limits, such as --nofile, take an optional value after "=", so they are not listed;
// their letters are in prlimit_wrapper's attached ones.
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

// Every field keeps its default: no option takes a value and no operand comes before the program.
constexpr WrapperSyntax plain_wrapper{};
// S and C appear twice on purpose. Both take a value, so they are in the valued letters; the value
// of S is also a command line to read, and that of C the folder the program starts in, against
// which its relative paths resolve. A lone "-" is an option to env, the same as -i, and not the
// program. Named fields must follow the order of their declaration, and those left out keep their
// defaults.
constexpr WrapperSyntax env_wrapper{.valued = "uCS",
                                    .long_valued = env_long,
                                    .script_short = "S",
                                    .script_long = env_script_long,
                                    .folder_short = 'C',
                                    .folder_long = "--chdir",
                                    .dash_option = true};
// The text given to -c is a command line for a shell, so c is both a valued letter and a script
// letter, while p only names a package.
constexpr WrapperSyntax npx_wrapper{
    .valued = "pc", .long_valued = npx_long, .script_short = "c", .script_long = npx_script_long};
// D names the folder the program starts in, as --chdir does. c and C are different options, a
// login class and a file descriptor to close from, and both take a value.
constexpr WrapperSyntax sudo_wrapper{
    .valued = "aCcDgpRrTtUu", .attached = "h", .long_valued = sudo_long, .folder_short = 'D', .folder_long = "--chdir"};
constexpr WrapperSyntax doas_wrapper{.valued = "uC"};
constexpr WrapperSyntax time_wrapper{.valued = "fo", .long_valued = time_long};
// `exec -a name prog` runs prog under another name, so the word after -a is not the program.
constexpr WrapperSyntax exec_wrapper{.valued = "a"};
// `command -v git` only reports what git is, while `command git` runs it. Letters that take values
// cannot tell the two apart, so command_runs_command decides.
constexpr WrapperSyntax command_wrapper{.runs_command = command_runs_command};
constexpr WrapperSyntax nice_wrapper{.valued = "n", .long_valued = nice_long};
// The duration is an operand that must come before the program: in `timeout -k 5 30 make` the 5
// belongs to -k, 30 is the one operand, and make is run. Without the operand, 30 would pass for
// the program.
constexpr WrapperSyntax timeout_wrapper{.valued = "sk", .long_valued = timeout_long, .operands = 1};
constexpr WrapperSyntax xargs_wrapper{.valued = "adEILnPs", .attached = "eil", .long_valued = xargs_long};
constexpr WrapperSyntax stdbuf_wrapper{.valued = "ioe", .long_valued = stdbuf_long};
constexpr WrapperSyntax ionice_wrapper{.valued = "cnpPu"};
// d takes a value only when joined to it, so in `watch -d ls` the program is ls.
constexpr WrapperSyntax watch_wrapper{.valued = "nq", .attached = "d", .long_valued = watch_long};
// The one operand is the lock file: `flock -w 5 app.lock make` waits 5 seconds for app.lock and
// runs make. With -c the command comes as text for a shell instead, so c is a script letter too.
constexpr WrapperSyntax flock_wrapper{.valued = "wEc", .script_short = "c", .operands = 1};
// The operand is the new root, so in `chroot --userspec 0:0 /mnt sh` the program is sh.
constexpr WrapperSyntax chroot_wrapper{.long_valued = chroot_long, .operands = 1};
// The attached letters choose namespaces, with an optional file joined to them; in `unshare -m sh`
// the word sh is the program and not the value of m.
constexpr WrapperSyntax unshare_wrapper{
    .valued = "RwSG", .attached = "muinpUCT", .long_valued = unshare_long, .folder_short = 'w', .folder_long = "--wd"};
// r and w are attached letters here, unlike in unshare_wrapper, because nsenter's folders are
// optional: `nsenter -t 1 -w sh` runs sh, where unshare's -w would take sh as its folder.
constexpr WrapperSyntax nsenter_wrapper{.valued = "tSGW",
                                        .attached = "muinpCUTrw",
                                        .long_valued = nsenter_long,
                                        .folder_short = 'w',
                                        .folder_long = "--wd"};
constexpr WrapperSyntax setpriv_wrapper{.long_valued = setpriv_long};
// For wrappers that take one word of their own before the program and have no option with a value.
constexpr WrapperSyntax one_operand_wrapper{.operands = 1};
constexpr WrapperSyntax strace_wrapper{.valued = "abeEIoOpPsSuUX", .long_valued = strace_long};
// runuser runs a command given as words when -u names the user, as in `runuser -u www-data id`;
// otherwise it behaves like su. runuser_runs_command settles which case holds.
constexpr WrapperSyntax runuser_wrapper{
    .valued = "ugGws", .long_valued = runuser_long, .runs_command = runuser_runs_command};
// The operand comes before the options: in `setarch x86_64 -R prog` the architecture is first,
// then -R, then the program. Read options first, as for the other wrappers with operands, the
// order would not fit.
constexpr WrapperSyntax setarch_wrapper{.operands = 1, .operands_first = true};
// A limit is joined to its letter, so `prlimit -n1024 prog` runs prog; p and o always need a value
// and may take the next word.
constexpr WrapperSyntax prlimit_wrapper{.valued = "po", .attached = "cdefilmnqrstuvxy", .long_valued = prlimit_long};
// The policy letters, such as f and r, take no value; the priority is an operand. In `chrt -f 10
// prog` the 10 is that operand and prog the program.
constexpr WrapperSyntax chrt_wrapper{.valued = "TPD", .operands = 1};
// All of bwrap's options are long, so no letters are given. --chdir is in bwrap_long for its value
// and is named again as the folder the program starts in.
constexpr WrapperSyntax bwrap_wrapper{
    .long_valued = bwrap_long, .folder_long = "--chdir", .long_two = bwrap_long_two, .long_three = bwrap_long_three};
constexpr WrapperSyntax ltrace_wrapper{.valued = "aAeFlnopsuwx", .long_valued = ltrace_long};
constexpr WrapperSyntax systemd_run_wrapper{.valued = "pEuMH", .long_valued = systemd_run_long};
constexpr WrapperSyntax fakeroot_wrapper{.valued = "lsi", .long_valued = fakeroot_long};
constexpr WrapperSyntax rlwrap_wrapper{.valued = "bCDefFgHloOpPqsStwz"};
constexpr WrapperSyntax torsocks_wrapper{.valued = "uapP"};
constexpr WrapperSyntax proxychains_wrapper{.valued = "f"};
// N, m, C and i are the short forms of the four names in numactl_long; case separates C, which
// takes processors, from the lowercase letters.
constexpr WrapperSyntax numactl_wrapper{.valued = "NmCipPw", .long_valued = numactl_long};
constexpr WrapperSyntax cgexec_wrapper{.valued = "g"};
constexpr WrapperSyntax pkexec_wrapper{.long_valued = pkexec_long};
constexpr WrapperSyntax parallel_wrapper{.valued = "jNnSsXE", .long_valued = parallel_long};
// screen's window runs its program; "-X" sends screen a command of its own.
constexpr WrapperSyntax screen_wrapper{.valued = "cehpsStTX"};

// ---- Other names, and what they leave out ----

constexpr std::array<std::string_view, 1> flyctl = {"flyctl"};
constexpr std::array<std::string_view, 1> fgrep = {"fgrep"};
constexpr std::array<std::string_view, 2> mawk_nawk = {"mawk", "nawk"};
constexpr std::array<std::string_view, 1> python3 = {"python3"};
constexpr std::array<std::string_view, 1> nodejs = {"nodejs"};  // Debian's name for node
constexpr std::array<std::string_view, 1> zmore = {"zmore"};
constexpr std::array<std::string_view, 1> zfgrep = {"zfgrep"};
constexpr std::array<std::string_view, 2> bzless_bzmore = {"bzless", "bzmore"};
constexpr std::array<std::string_view, 1> unlzma = {"unlzma"};
// Names that share a row share its columns, so one fits here only if its options and operands can
// be read the same way as its neighbours'.
constexpr std::array<std::string_view, 6> other_editors = {"vim", "view", "nano", "emacs", "ed", "ex"};
constexpr std::array<std::string_view, 1> podman = {"podman"};
constexpr std::array<std::string_view, 1> readarray = {"readarray"};
constexpr std::array<std::string_view, 1> batch = {"batch"};
constexpr std::array<std::string_view, 1> dot = {"."};
constexpr std::array<std::string_view, 1> bracket = {"["};
constexpr std::array<std::string_view, 1> applypatch = {"applypatch"};
constexpr std::array<std::string_view, 1> proxychains4 = {"proxychains4"};
// Words of a package manager that run a package's program, not program names; exec_x, run and
// exec_only are lists of the same kind, differing in which words they accept.
constexpr std::array<std::string_view, 2> dlx_exec = {"dlx", "exec"};
constexpr std::array<std::string_view, 2> exec_x = {"exec", "x"};
constexpr std::array<std::string_view, 1> run = {"run"};
constexpr std::array<std::string_view, 1> exec_only = {"exec"};
// Each entry is several words in one string with single spaces between them, so "env info -p"
// stands for three words in that order.
constexpr std::array<std::string_view, 2> poetry_venv = {"env info --path", "env info -p"};
constexpr std::array<std::string_view, 1> pipenv_venv = {"--venv"};
// The two openssl options whose value is a file to be written; -keyout receives the private key.
constexpr std::array<std::string_view, 2> openssl_outputs = {"-out", "-keyout"};
// The programs that change what their operands name, and their other names.
constexpr std::array<std::string_view, 5> removers = {"rmdir", "rd", "del", "erase", "unlink"};
constexpr std::array<std::string_view, 2> makers = {"md", "mkfifo"};
// In `truncate -s 0 app.log` the 0 is the size and app.log the file that changes. The file after
// -r is only measured, so it must not be taken for an operand.
constexpr std::array<ValueOption, 4> truncate_value_options = {{{"-s"}, {"--size"}, {"-r"}, {"--reference"}}};
constexpr std::array<std::string_view, 1> rename_also = {"rename"};
constexpr std::array<std::string_view, 1> make_names = {"gmake"};
constexpr std::array<std::string_view, 3> owners = {"chgrp", "attrib", "icacls"};
constexpr std::array<std::string_view, 1> xcopy = {"xcopy"};
constexpr std::array<std::string_view, 1> wscript = {"wscript"};
constexpr std::array<std::string_view, 1> sc = {"sc"};
constexpr std::array<std::string_view, 1> ac = {"ac"};
constexpr std::array<std::string_view, 1> ni = {"ni"};
constexpr std::array<std::string_view, 1> ri = {"ri"};
constexpr std::array<std::string_view, 1> si = {"si"};
constexpr std::array<std::string_view, 1> clc = {"clc"};
constexpr std::array<std::string_view, 1> rni = {"rni"};
constexpr std::array<std::string_view, 1> ren_alias = {"ren"};
constexpr std::array<std::string_view, 1> mi = {"mi"};
constexpr std::array<std::string_view, 1> cpi = {"cpi"};
// Both are also commands outside PowerShell, and the list adds no reading of its own: the row that
// uses it decides which options apply.
constexpr std::array<std::string_view, 2> mv_move = {"mv", "move"};
constexpr std::array<std::string_view, 2> cp_copy = {"cp", "copy"};
constexpr std::array<std::string_view, 2> sl_chdir = {"sl", "chdir"};
constexpr std::array<std::string_view, 1> gl = {"gl"};
constexpr std::array<std::string_view, 1> shasum = {"shasum"};
constexpr std::array<std::string_view, 1> where = {"where"};
constexpr std::array<std::string_view, 1> rvpa = {"rvpa"};
constexpr std::array<std::string_view, 1> oh = {"oh"};
constexpr std::array<std::string_view, 1> write_also = {"write"};
constexpr std::array<std::string_view, 1> fl = {"fl"};
constexpr std::array<std::string_view, 1> ft = {"ft"};
constexpr std::array<std::string_view, 1> select_also = {"select"};
constexpr std::array<std::string_view, 1> measure = {"measure"};
// PowerShell's names for its commands, and .NET's readers of files.
constexpr std::array<std::string_view, 1> gc = {"gc"};
constexpr std::array<std::string_view, 2> type_cat = {"type", "cat"};
constexpr std::array<std::string_view, 1> sls = {"sls"};
constexpr std::array<std::string_view, 1> ipcsv = {"ipcsv"};
constexpr std::array<std::string_view, 1> gi = {"gi"};
constexpr std::array<std::string_view, 2> gci_dir = {"gci", "dir"};
constexpr std::array<std::string_view, 1> ls_alias = {"ls"};
// Where-Object's name as a sign, which bash would take for a pattern.
constexpr std::array<std::string_view, 1> question_mark = {"?"};
constexpr std::array<std::string_view, 1> iex = {"iex"};
constexpr std::array<std::string_view, 1> gcm = {"gcm"};
constexpr std::array<std::string_view, 1> irm = {"irm"};
constexpr std::array<std::string_view, 1> iwr = {"iwr"};
constexpr std::array<std::string_view, 2> saps_start = {"saps", "start"};
// Start-ThreadJob is a command in its own right, not an alias of Start-Job as sajb is; it stands
// here because it too starts a script block as a job.
constexpr std::array<std::string_view, 2> sajb = {"sajb", "start-threadjob"};
// PowerShell also has a foreach statement; as a command in a pipeline the same word is an alias of
// ForEach-Object, as "%" is.
constexpr std::array<std::string_view, 2> percent_foreach = {"%", "foreach"};
constexpr std::array<std::string_view, 1> icm = {"icm"};
// PowerShell lets "System." be left out and ignores case, so one call has several spellings. Eight
// of the calls are here in both forms, and ReadAllText in its long form only: 8 × 2 + 1 = 17. The
// entries are in lower case, and a new one should be too.
constexpr std::array<std::string_view, 17> dotnet_file_reads = {
    "[system.io.file]::readalltext",  "[io.file]::readalllines",
    "[system.io.file]::readalllines", "[io.file]::readallbytes",
    "[system.io.file]::readallbytes", "[io.file]::readlines",
    "[system.io.file]::readlines",    "[io.file]::opentext",
    "[system.io.file]::opentext",     "[io.file]::openread",
    "[system.io.file]::openread",     "[io.file]::open",
    "[system.io.file]::open",         "[io.streamreader]::new",
    "[system.io.streamreader]::new",  "[io.filestream]::new",
    "[system.io.filestream]::new"};
// This call makes code of a string, so its argument is a script and not plain data.
constexpr std::array<std::string_view, 1> scriptblock_create = {"[system.management.automation.scriptblock]::create"};

// Each of these pairs a group with the action held under it; the group may be shared between
// pairs.
constexpr Floor merge_held{merge, merge_pull_request};
constexpr Floor read_held{secrets, read_secret};
constexpr Floor change_held{secrets, change_secret};
constexpr Floor deploy_held{production, deploy_production};
constexpr Floor payment_held{payments, send_payment};
// The third pair under secrets, after read_held and change_held, with an action of its own so that
// changing login keys is told apart from changing other secrets.
constexpr Floor login_keys_held{secrets, change_ssh_keys};

// The text after -c is Python code; -m, kept in a field of its own, takes the name of a module to
// run instead.
constexpr Code python_code{CodeLanguage::Python, InlineCode::Letters, "c", "m"};
// -E takes code as -e does, and also turns on Perl's newer features, so both letters are needed.
constexpr Code perl_code{CodeLanguage::Perl, InlineCode::Letters, "eE"};
constexpr Code ruby_code{CodeLanguage::Ruby, InlineCode::Letters, "e"};
// -p evaluates its text and prints the result, so it runs code just as -e does.
constexpr Code node_code{CodeLanguage::Node, InlineCode::Letters, "ep"};
constexpr Code php_code{CodeLanguage::Php, InlineCode::Letters, "r"};
constexpr Code lua_code{CodeLanguage::Lua, InlineCode::Letters, "e"};
// No letters are given: awk's program is its first operand unless an option supplies it, as in
// `awk '{print $1}' file`, where only the word after it is a file.
constexpr Code awk_code{CodeLanguage::Awk, InlineCode::Script};
// As with awk, the script is an operand: in `sed -n 1p file` the 1p is the script and file the
// input.
constexpr Code sed_code{CodeLanguage::Sed, InlineCode::Script};

// The bare name is the same value as Files::Operands, not a list of its own.
constexpr Files operands = Files::Operands;

}  // namespace
}  // namespace quorb_sdk::floors::detail
