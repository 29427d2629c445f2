#pragma once
// Tells from an environment variable's name alone whether the variable carries a
// credential, so that code building a reduced environment for a child process can
// leave it out. The value is never looked at.
//
// A name is a credential when, upper-cased in ASCII, it is one of a few well-known
// credential variables (MYSQL_PWD, PGPASSWORD, QUORB_NSEC, ...) or when its whole
// text or its last underscore-separated part is a credential word (TOKEN, API_KEY,
// PASSWORD, KEY, ...). A word at the start or in the middle (TOKEN_FILE) or glued on
// without an underscore (BYPASS, MONKEY) does not count.
//
// `screen_inherited` applies the rule to a child's inherited environment: the one
// screen that every child start which passes this process's environment on uses.
//
// Pure; no state; any thread may call these.
#include <span>
#include <string_view>

namespace platform::process {
class Command;
}  // namespace platform::process

namespace secret_screen {

bool is_credential_name(std::string_view name);

// Whether a variable of this name is screened: `is_credential_name` accepts it and
// `keep` does not let it through (an entry ending in "*" keeps every name that
// starts with the text before it, any other entry exactly that name).
bool screens(std::string_view name, std::span<const std::string_view> keep = {});

// Removes from `command` every variable it would pass on now whose name
// `is_credential_name` accepts, except the names that `keep` lets through: an entry
// ending in "*" keeps every name that starts with the text before it ("CLAUDE_*"),
// any other entry keeps exactly that name. Call it right after the command starts
// from this process's environment and before the caller sets its own variables, so
// that only inherited ones are screened.
void screen_inherited(platform::process::Command& command, std::span<const std::string_view> keep = {});

}  // namespace secret_screen
