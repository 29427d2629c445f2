#pragma once
// The task-file readers behind `pellumbrix::tbench::find`, apart from the harness's
// interface so that only the task reader and its tests include the TOML library.
// toml++ runs as its shared library (the parser is compiled once, not in every
// source that reads a document). Pure except for `resolve`, which reads the process
// environment; any thread may call them.
#include <expected>
#include <string>

#include "pellumbrix/tbench.h"
#include "platform/toml.h"

namespace pellumbrix::tbench {

// One environment table; none gives every default. The network comes first, so an
// unrecognised `network_mode` is reported before anything else. Its `env` goes to
// the container of `destination`.
std::expected<Environment, Error> parse_environment(const toml::table* table, EnvFor destination = EnvFor::agent);

// The pairs of an `env` table in ascending byte order of the keys, each value's
// plain text expanded by `resolve` for `destination`; anything but a table gives none.
std::expected<Vars, Error> env_table(const toml::node* value, EnvFor destination = EnvFor::agent);

// A string's text, or any other value in TOML notation ("8080", "true", "1.5").
std::string plain(const toml::node& value);

}  // namespace pellumbrix::tbench
