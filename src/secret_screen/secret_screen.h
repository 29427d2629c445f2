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
// Pure; no state; any thread may call it.
#include <string_view>

namespace secret_screen {

bool is_credential_name(std::string_view name);

}  // namespace secret_screen
