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
// `screen_text` is the same screen for what a program said: the one every text of
// someone else's program (a hook, a check, git) goes through before it is posted,
// stored for a person or published.
//
// No state; any thread may call these (`screen_text` reads this process's
// environment as it is at the call).
#include <span>
#include <string>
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

// `text` with every secret it holds replaced by "[redacted]": a private key's whole
// block; the value of each of this process's variables whose name is a credential's
// (8 bytes or more); the user information of an address (all of it in an http or
// https address, elsewhere where it holds a password); the value an
// `Authorization:` header or setting gives, its scheme kept; a user and password
// in base64 after "Basic " wherever it stands; a token of a known service by its
// shape (GitHub, GitLab, Slack, OpenAI and Anthropic keys, AWS key ids, Google API
// keys, npm, PyPI, Hugging Face, Stripe, Nostr secret keys, JSON web tokens); and the
// value of a setting whose name is a credential's as a variable's is
// ("GITHUB_TOKEN=…", "github.token = …", "password: …", "\"apiKey\": \"…\"",
// "--token=…"; the bare labels KEY, PASS and PAT only as part of a longer name), a
// quoted value to its closing quote, and of Docker's and npm's `auth` and `_auth`
// where it is a user and password in base64.
// Everything else is kept byte for byte. Linear in the text.
std::string screen_text(std::string_view text);

}  // namespace secret_screen
