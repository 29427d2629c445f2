// PowerShell's parameters of the commands the floors read, and the one binder
// of a word to them: a parameter is named in any letter case, by its name, an
// alias, or any beginning of them that no other parameter of the command shares
// (quorb_sdk/detail/command_reading.h), those the file system's provider adds
// only where none of the others does. The lists are PowerShell 7's, with
// Windows PowerShell 5.1's "-UseTransaction" beside them.
#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/text.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/programs.h"

namespace quorb_sdk::floors::detail {
namespace {

// A parameter: its name and its aliases (comma-separated), in lower case, and
// whether the file system's provider adds it to the command's own (a dynamic
// parameter, which PowerShell binds only to a word no other parameter takes).
struct PowerShellParameter {
  // The binder compares this byte for byte with a word already in lower case, so a capital letter
  // here would keep the name from matching. It is also the answer given for an alias, and the
  // handlers compare that answer with literals such as "literalpath", so renaming an entry changes
  // what they recognise.
  std::string_view name;
  // Commas stand without spaces around them, since the text between two commas is taken as it is:
  // "pspath,lp" is the two names "pspath" and "lp". Empty means the parameter has no alias.
  std::string_view aliases = {};
  // True puts the parameter off to the binder's second round. "-en" of Get-Content begins none of
  // the names in the first round, so it reaches "encoding" in the second.
  bool dynamic = false;
};

// What every command declared as a cmdlet takes, and what those that ask
// before they change something take besides.
constexpr std::array<PowerShellParameter, 14> common_parameters = {{{"verbose", "vb"},
                                                                    {"debug", "db"},
                                                                    {"erroraction", "ea"},
                                                                    {"warningaction", "wa"},
                                                                    {"informationaction", "infa"},
                                                                    {"progressaction", "proga"},
                                                                    {"errorvariable", "ev"},
                                                                    {"warningvariable", "wv"},
                                                                    {"informationvariable", "iv"},
                                                                    {"outvariable", "ov"},
                                                                    {"outbuffer", "ob"},
                                                                    {"pipelinevariable", "pv"},
                                                                    {"whatif", "wi"},
                                                                    {"confirm", "cf"}}};
// The binder cuts this many entries off the end of the common list for a command that does not
// ask, so "whatif" and "confirm" have to stay last. A new common parameter goes before them, or
// the cut takes the wrong ones.
constexpr std::size_t asking_parameters = 2;  // the last two of the common ones

// The web requests' own parameters; Invoke-RestMethod's take more.
constexpr PowerShellParameter web_request_parameters[] = {{"uri"},
                                                          {"method"},
                                                          {"custommethod", "cm"},
                                                          {"body"},
                                                          {"infile"},
                                                          {"outfile"},
                                                          {"headers"},
                                                          {"contenttype"},
                                                          {"credential"},
                                                          {"certificate"},
                                                          {"certificatethumbprint"},
                                                          {"usebasicparsing"},
                                                          {"usedefaultcredentials"},
                                                          {"websession"},
                                                          {"sessionvariable", "sv"},
                                                          {"useragent"},
                                                          {"disablekeepalive"},
                                                          {"timeoutsec"},
                                                          {"connectiontimeoutseconds"},
                                                          {"operationtimeoutseconds"},
                                                          {"maximumredirection"},
                                                          {"maximumretrycount"},
                                                          {"retryintervalsec"},
                                                          {"proxy"},
                                                          {"proxycredential"},
                                                          {"proxyusedefaultcredentials"},
                                                          {"noproxy"},
                                                          {"transferencoding"},
                                                          {"passthru"},
                                                          {"form"},
                                                          {"token"},
                                                          {"authentication"},
                                                          {"allowunencryptedauthentication"},
                                                          {"skipcertificatecheck"},
                                                          {"skipheadervalidation"},
                                                          {"skiphttperrorcheck"},
                                                          {"sslprotocol"},
                                                          {"preserveauthorizationonredirect"},
                                                          {"httpversion"},
                                                          {"resume"},
                                                          {"allowinsecureredirect"},
                                                          {"preservehttpmethodonredirect"},
                                                          {"unixsocket"}};
// These are searched together with the web requests' own list, so they can make a beginning
// ambiguous: "-f" is "form" for Invoke-WebRequest, but for Invoke-RestMethod it begins
// "followrellink" as well and binds nothing.
constexpr PowerShellParameter rest_method_parameters[] = {{"followrellink", "fl"},
                                                          {"maximumfollowrellink", "ml"},
                                                          {"responseheadersvariable", "rhv"},
                                                          {"statuscodevariable"}};

// An alias counts in the matching of beginnings too: "-ps" is "literalpath" through "pspath".
// "-pa" begins both "path" and "passthru" and binds nothing, while "-pat" is "path".
constexpr PowerShellParameter copy_item_parameters[] = {{"path"},        {"literalpath", "pspath,lp"},
                                                        {"destination"}, {"container"},
                                                        {"force"},       {"filter"},
                                                        {"include"},     {"exclude"},
                                                        {"recurse"},     {"passthru"},
                                                        {"credential"},  {"fromsession"},
                                                        {"tosession"},   {"usetransaction", "usetx"}};
// The moved-item handler looks for "path" and "literalpath" here to tell that the items are named
// and do not come from the input. With no "recurse" in the list, "-r" binds nothing, unlike for
// Copy-Item.
constexpr PowerShellParameter move_item_parameters[] = {{"path"},        {"literalpath", "pspath,lp"},
                                                        {"destination"}, {"force"},
                                                        {"filter"},      {"include"},
                                                        {"exclude"},     {"passthru"},
                                                        {"credential"},  {"usetransaction", "usetx"}};
// The new name has its own parameter where Move-Item has "destination", and "-n" is enough to bind
// it, as no other name here or among the common ones begins with that letter.
constexpr PowerShellParameter rename_item_parameters[] = {
    {"path"},       {"literalpath", "pspath,lp"}, {"newname"}, {"force"}, {"passthru"},
    {"credential"}, {"usetransaction", "usetx"}};
// "-Head 5" and "-First 5" both come back as "totalcount", the word powershell_item_scripts looks
// for to pass over the 5; otherwise it would take the 5 for a path and stop. The provider's
// parameters give way to the others: "-r" is "readcount", and it takes "-ra" to reach "raw".
constexpr PowerShellParameter get_content_parameters[] = {{"path"},
                                                          {"literalpath", "pspath,lp"},
                                                          {"readcount"},
                                                          {"totalcount", "first,head"},
                                                          {"tail", "last"},
                                                          {"filter"},
                                                          {"include"},
                                                          {"exclude"},
                                                          {"force"},
                                                          {"credential"},
                                                          {"delimiter", {}, true},
                                                          {"wait", {}, true},
                                                          {"raw", {}, true},
                                                          {"encoding", {}, true},
                                                          {"asbytestream", {}, true},
                                                          {"stream", {}, true},
                                                          {"usetransaction", "usetx"}};
// powershell_item_scripts turns "casesensitive", "simplematch", "notmatch", "context" and
// "pattern" into search options by these exact names. Short forms work where they are unique: "-s"
// is "simplematch" and "-co" is "context", but "-pat" begins both "path" and "pattern" and binds
// nothing, so a pattern needs at least "-patt".
constexpr PowerShellParameter select_string_parameters[] = {
    {"inputobject"}, {"pattern"},     {"path"},          {"literalpath", "pspath,lp"},
    {"raw"},         {"simplematch"}, {"casesensitive"}, {"quiet"},
    {"list"},        {"noemphasis"},  {"include"},       {"exclude"},
    {"notmatch"},    {"allmatches"},  {"encoding"},      {"context"},
    {"culture"}};
// Which entries are marked dynamic decides several short forms. "-h" finds nothing in the first
// round and is then "hidden" by its alias, while "-fi" is "filter" and not "file", because
// "filter" is already found in the first round.
constexpr PowerShellParameter child_item_parameters[] = {{"path"},
                                                         {"literalpath", "pspath,lp"},
                                                         {"filter"},
                                                         {"include"},
                                                         {"exclude"},
                                                         {"recurse", "s"},
                                                         {"depth"},
                                                         {"force"},
                                                         {"name"},
                                                         {"attributes", {}, true},
                                                         {"followsymlink", {}, true},
                                                         {"directory", "ad,d", true},
                                                         {"file", "af", true},
                                                         {"hidden", "ah,h", true},
                                                         {"readonly", "ar", true},
                                                         {"system", "as", true},
                                                         {"usetransaction", "usetx"}};
// With no "recurse" here, "-s" goes on to the second round and is "stream"; the same word given to
// Get-ChildItem is its alias for "recurse".
constexpr PowerShellParameter get_item_parameters[] = {{"path"},
                                                       {"literalpath", "pspath,lp"},
                                                       {"filter"},
                                                       {"include"},
                                                       {"exclude"},
                                                       {"force"},
                                                       {"credential"},
                                                       {"stream", {}, true},
                                                       {"usetransaction", "usetx"}};
// "path" is an alias here, so "-Path" comes back as "filepath", the name start_process_scripts
// asks for, and "-Args" comes back as "argumentlist". A whole alias wins over a longer name it
// begins: "-wi" is "whatif", and "-win" is needed for "windowstyle".
constexpr PowerShellParameter start_process_parameters[] = {{"filepath", "pspath,path"},
                                                            {"argumentlist", "args"},
                                                            {"credential", "runas"},
                                                            {"workingdirectory"},
                                                            {"loaduserprofile", "lup"},
                                                            {"nonewwindow", "nnw"},
                                                            {"passthru"},
                                                            {"redirectstandarderror", "rse"},
                                                            {"redirectstandardinput", "rsi"},
                                                            {"redirectstandardoutput", "rso"},
                                                            {"verb"},
                                                            {"windowstyle"},
                                                            {"wait"},
                                                            {"usenewenvironment"},
                                                            {"environment"}};
// "-Command" comes back as "scriptblock". "-co" is enough for it, but "-c" also begins
// "credential" and binds nothing. "pspath" belongs to "literalpath" in this list, whereas
// Invoke-Command's list gives it to "filepath".
constexpr PowerShellParameter start_job_parameters[] = {{"scriptblock", "command"},
                                                        {"filepath"},
                                                        {"literalpath", "pspath,lp"},
                                                        {"name"},
                                                        {"credential"},
                                                        {"authentication"},
                                                        {"initializationscript"},
                                                        {"workingdirectory"},
                                                        {"runas32"},
                                                        {"psversion"},
                                                        {"inputobject"},
                                                        {"argumentlist", "args"},
                                                        {"definitionname"},
                                                        {"definitionpath"},
                                                        {"type"}};
// "-PSPath" comes back as "filepath", so powershell_block_scripts takes the word after it as a
// script file. "-com" begins both the alias "command" and "computername" and binds nothing;
// "-comm" is "scriptblock".
constexpr PowerShellParameter invoke_command_parameters[] = {{"scriptblock", "command"},
                                                             {"filepath", "pspath"},
                                                             {"computername", "cn"},
                                                             {"session"},
                                                             {"credential"},
                                                             {"port"},
                                                             {"usessl"},
                                                             {"configurationname"},
                                                             {"applicationname"},
                                                             {"throttlelimit"},
                                                             {"connectionuri", "uri,cu"},
                                                             {"asjob"},
                                                             {"indisconnectedsession", "disconnected"},
                                                             {"sessionname"},
                                                             {"hidecomputername", "hcn"},
                                                             {"jobname"},
                                                             {"allowredirection"},
                                                             {"sessionoption"},
                                                             {"authentication"},
                                                             {"enablenetworkaccess"},
                                                             {"inputobject"},
                                                             {"argumentlist", "args"},
                                                             {"nonewscope"},
                                                             {"containerid"},
                                                             {"vmid", "vmguid"},
                                                             {"vmname"},
                                                             {"runasadministrator"},
                                                             {"hostname"},
                                                             {"username"},
                                                             {"keyfilepath", "identityfilepath"},
                                                             {"subsystem"},
                                                             {"sshtransport"},
                                                             {"options"},
                                                             {"sshconnectiontimeout"},
                                                             {"remotedebug"},
                                                             {"strictmode"},
                                                             {"certificatethumbprint"}};
// The common parameters narrow the short forms here: "-pro" begins both "process" and
// "progressaction" and binds nothing, "-proc" is "process", and "-pa" is "parallel".
// powershell_block_scripts finds the blocks by their braces, so a block is read even where the
// word before it binds nothing.
constexpr PowerShellParameter foreach_object_parameters[] = {
    {"process"},     {"begin"},    {"end"},           {"remainingscripts"}, {"membername"}, {"argumentlist", "args"},
    {"inputobject"}, {"parallel"}, {"throttlelimit"}, {"timeoutseconds"},   {"asjob"},      {"usenewrunspace"}};
// "-c" binds here because the command is not marked as one that asks. If it were, "confirm" would
// share that beginning, "-c" would bind nothing, and invoke_expression_scripts would put "-c" at
// the front of the script it hands on.
constexpr PowerShellParameter invoke_expression_parameters[] = {{"command"}};
// new_object_scripts asks for "typename" and "argumentlist", which "-t" and "-a" already bind.
// "-Args" comes back as "argumentlist" too, so the word after it is taken as the arguments and not
// as the type.
constexpr PowerShellParameter new_object_parameters[] = {
    {"typename"}, {"comobject"}, {"argumentlist", "args"}, {"property"}, {"strict"}};
// Set-Content and Add-Content share this list, so a change here reaches both. "-v" begins "value"
// and "verbose" and binds nothing, "-va" is "value", and "-n" is "nonewline" in the second round.
constexpr PowerShellParameter content_writer_parameters[] = {{"path"},
                                                             {"literalpath", "pspath,lp"},
                                                             {"value"},
                                                             {"passthru"},
                                                             {"filter"},
                                                             {"include"},
                                                             {"exclude"},
                                                             {"force"},
                                                             {"credential"},
                                                             {"nonewline", {}, true},
                                                             {"encoding", {}, true},
                                                             {"asbytestream", {}, true},
                                                             {"stream", {}, true},
                                                             {"usetransaction", "usetx"}};
// The path comes back as "filepath" here, also when written "-Path" or "-pa", so a caller that
// asks for "path" gets no match. "encoding" and "nonewline" are the command's own in this list,
// while Set-Content has them from the provider.
constexpr PowerShellParameter out_file_parameters[] = {{"filepath", "path"},
                                                       {"literalpath", "pspath,lp"},
                                                       {"encoding"},
                                                       {"append"},
                                                       {"force"},
                                                       {"noclobber", "nooverwrite"},
                                                       {"width"},
                                                       {"nonewline"},
                                                       {"inputobject"}};
// "-v" begins both "variable" and "verbose" and binds nothing; "-va" is "variable". As in
// Out-File's list, "-Path" comes back as "filepath".
constexpr PowerShellParameter tee_object_parameters[] = {
    {"filepath", "path"}, {"literalpath", "pspath,lp"}, {"append"}, {"variable"}, {"inputobject"}, {"encoding"}};

// Where-Object's: a script block that filters, or a property compared by
// one of its operators.
constexpr PowerShellParameter where_object_parameters[] = {{"filterscript"},
                                                           {"property"},
                                                           {"value"},
                                                           {"inputobject"},
                                                           {"eq", "ieq"},
                                                           {"ceq"},
                                                           {"ne", "ine"},
                                                           {"cne"},
                                                           {"gt", "igt"},
                                                           {"cgt"},
                                                           {"lt", "ilt"},
                                                           {"clt"},
                                                           {"ge", "ige"},
                                                           {"cge"},
                                                           {"le", "ile"},
                                                           {"cle"},
                                                           {"like", "ilike"},
                                                           {"clike"},
                                                           {"notlike", "inotlike"},
                                                           {"cnotlike"},
                                                           {"match", "imatch"},
                                                           {"cmatch"},
                                                           {"notmatch", "inotmatch"},
                                                           {"cnotmatch"},
                                                           {"contains", "icontains,iContains"},
                                                           {"ccontains"},
                                                           {"notcontains", "inotcontains"},
                                                           {"cnotcontains"},
                                                           {"in", "iin"},
                                                           {"cin"},
                                                           {"notin", "inotin"},
                                                           {"cnotin"},
                                                           {"is"},
                                                           {"isnot"},
                                                           {"not"}};

// The commands, by their rows' names, the parameters of each, and whether it
// asks before it changes something ("-WhatIf", "-Confirm").
struct PowerShellCommand {
  // Matched exactly against the name of the program's row, so it has to be spelled as the row
  // spells it, in the same letter case. Where the two differ, the command counts as unlisted and
  // its short parameters are no longer completed.
  std::string_view name;
  // A view of one of the constant arrays above, not a copy. The binder tells parameters apart by
  // their addresses, which stay the same because those arrays last as long as the program.
  std::span<const PowerShellParameter> parameters;
  // A second list searched as if it were joined to the first, so that Invoke-RestMethod need not
  // repeat the web requests' parameters. A name should stand in one of the two lists only: in
  // both, a beginning of it would count as two parameters and bind nothing.
  std::span<const PowerShellParameter> more = {};
  // Besides letting "-WhatIf" and "-Confirm" bind, true makes their beginnings compete with the
  // command's own: "-c" of Move-Item begins "credential" and "confirm" and binds nothing. Left
  // false, "-WhatIf" binds nothing for that command.
  bool asks = false;
};
// The size is written out: one entry more than it says does not compile, and one fewer leaves an
// entry with an empty name. The order does not matter as long as no name stands twice, since the
// first match is taken.
constexpr std::array<PowerShellCommand, 20> powershell_commands = {{
    {"invoke-restmethod", web_request_parameters, rest_method_parameters},
    {"invoke-webrequest", web_request_parameters},
    {"copy-item", copy_item_parameters, {}, true},
    {"move-item", move_item_parameters, {}, true},
    {"rename-item", rename_item_parameters, {}, true},
    {"get-content", get_content_parameters},
    {"select-string", select_string_parameters},
    {"get-childitem", child_item_parameters},
    {"get-item", get_item_parameters},
    {"start-process", start_process_parameters, {}, true},
    {"start-job", start_job_parameters},
    {"invoke-command", invoke_command_parameters},
    {"foreach-object", foreach_object_parameters},
    {"invoke-expression", invoke_expression_parameters},
    {"new-object", new_object_parameters},
    {"set-content", content_writer_parameters, {}, true},
    {"add-content", content_writer_parameters, {}, true},
    {"out-file", out_file_parameters, {}, true},
    {"tee-object", tee_object_parameters},
    {"where-object", where_object_parameters},
}};

// Calls `each` with every name of a parameter (its own, then its aliases);
// stops where it returns true.
template <class Each>
bool each_parameter_name(const PowerShellParameter& parameter, Each each) {
  // The answer is true as soon as one name fits, so a parameter counts once however many of its
  // names fit the word.
  if (each(parameter.name)) return true;
  // Works through its own view of the list, leaving the table as it is. For "pspath,lp" the first
  // turn takes "pspath" and drops seven characters, the second takes "lp" and leaves nothing,
  // which ends the loop.
  for (std::string_view aliases = parameter.aliases; !aliases.empty();) {
    // The last alias has no comma after it; find then gives npos, and the size stands in for it so
    // that the alias runs to the end of the text.
    const std::size_t comma = std::min(aliases.find(','), aliases.size());
    if (each(aliases.substr(0, comma))) return true;
    // Drops the alias with its comma. After the last one there is no comma to drop: for "lp" that
    // would be three characters out of two, and remove_prefix must not be asked for more than the
    // view holds.
    aliases.remove_prefix(std::min(comma + 1, aliases.size()));
  }
  return false;
}

// Points into the constant table, so the caller owns nothing and the pointer stays good. Null
// covers both a program without a row and a row whose command is not listed, and bound_parameter
// treats the two alike.
const PowerShellCommand* powershell_listed_command(const ProgramRow* row) {
  if (row == nullptr) return nullptr;
  const auto found = std::find_if(powershell_commands.begin(), powershell_commands.end(),
                                  [&](const PowerShellCommand& command) { return command.name == row->name; });
  return found == powershell_commands.end() ? nullptr : &*found;
}

}  // namespace

// Gives the parameter's full name in lower case, without its dash and whatever follows a colon:
// "-LP:x" of Get-Content gives "literalpath". None means that the word is no parameter, that the
// command has none of that name, or that the word is ambiguous; a caller cannot tell these apart.
// For a command that is not listed, the answer is the name as written, in lower case.
std::optional<std::string> bound_parameter(const ProgramRow* row, std::string_view word) {
  // A lone "-" names nothing, and a word without a dash is an argument, which the handlers count
  // as a path, a pattern or a program.
  if (!word.starts_with('-') || word.size() < 2) return std::nullopt;
  // For "-Path:x" the colon is at 5, so four characters are taken from 1 on: "Path". Without a
  // colon, npos less one is still far beyond any word, and substr stops at the word's end.
  std::string written = platform::text::ascii_lower(word.substr(1, word.find(':') - 1));
  // A word such as "-:x" leaves nothing before its colon. Every name starts with the empty text,
  // so going on would match it against all of them.
  if (written.empty()) return std::nullopt;
  const PowerShellCommand* command = powershell_listed_command(row);
  // No beginnings are completed here: "-fi" stays "fi", and powershell_parameter then finds a
  // match only where the whole name was written.
  if (command == nullptr) return written;  // its parameter written out whole
  // The full fourteen for a command that asks, and the first twelve for one that does not.
  const std::span<const PowerShellParameter> common =
      std::span(common_parameters).first(common_parameters.size() - (command->asks ? 0 : asking_parameters));
  // Spans over the constant arrays, so a parameter keeps its address from one pass to the next.
  // Copies of the entries would serve the comparison of names but not the comparison of addresses
  // below.
  const std::array<std::span<const PowerShellParameter>, 3> lists = {command->parameters, command->more, common};
  // A name or an alias written out whole binds at once, else a beginning binds
  // the one parameter it begins: of the command's own and the common ones
  // first, then of those the provider adds, which PowerShell binds to the words
  // left unbound ("gci -r" is -Recurse, not -ReadOnly).
  for (const bool dynamic : {false, true}) {
    // Whole names are tried in all three lists before any beginning. "-Verb" of Start-Process
    // needs this: it is a parameter itself and also begins the common "verbose", so matching by
    // beginnings alone would call it ambiguous.
    for (std::span<const PowerShellParameter> list : lists) {
      for (const PowerShellParameter& parameter : list) {
        if (parameter.dynamic != dynamic) continue;
        if (each_parameter_name(parameter, [&](std::string_view name) { return name == written; })) {
          // The parameter's own name is given also where an alias matched, so callers compare with
          // one spelling: "-ea" comes back as "erroraction".
          return platform::text::ascii_lower(parameter.name);
        }
      }
    }
    // Starts empty in each round. The second round is reached only where the first found no
    // candidate, so a provider's parameter is not weighed against the others.
    const PowerShellParameter* begun = nullptr;
    for (std::span<const PowerShellParameter> list : lists) {
      for (const PowerShellParameter& parameter : list) {
        if (parameter.dynamic != dynamic) continue;
        // Two fitting names of one parameter are no conflict: "-us" of Copy-Item begins both
        // "usetransaction" and its alias "usetx", and binds.
        if (!each_parameter_name(parameter, [&](std::string_view name) { return name.starts_with(written); })) continue;
        // Ends the search at once, without trying the provider's parameters: "-f" of Get-ChildItem
        // begins "filter" and "force", and "file" and "followsymlink" are not looked at.
        if (begun != nullptr && begun != &parameter) return std::nullopt;  // PowerShell refuses it as ambiguous
        begun = &parameter;
      }
    }
    // Waits until all three lists are searched, since a later list may hold a second candidate:
    // "-de" of Copy-Item fits "destination" in the first list and "debug" in the common one, and
    // must bind nothing.
    if (begun != nullptr) return platform::text::ascii_lower(begun->name);
  }
  // Nothing begins with the word in either round, as with "-r" of Move-Item. The handlers then
  // cannot know whether the parameter takes a value, and read the next word on its own.
  return std::nullopt;
}

// Takes the name to ask for as the table has it: in full, in lower case and without a dash. For a
// listed command an alias does not work here: asking for "path" of Start-Process is false even for
// the word "-Path", which binds to "filepath".
bool powershell_parameter(const ProgramRow* row, std::string_view word, std::string_view name) {
  const std::optional<std::string> bound = bound_parameter(row, word);
  // An unknown or ambiguous word counts as not being this parameter. The test for a value comes
  // first because an empty optional must not be read.
  return bound && *bound == name;
}

}  // namespace quorb_sdk::floors::detail
