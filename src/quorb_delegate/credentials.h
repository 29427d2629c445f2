#pragma once
// Where the delegate finds its per-user settings, and the decision-service client
// of the issue runs with a retry budget of its own (the default retry policy, with
// 60 seconds in all). Pure functions over the environment lookup they are given;
// any thread may call them.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "orwick_hosted/resolve.h"

namespace quorb_delegate::credentials {

// ".velquarine" in the user's folder; nothing when no user folder is known. It
// creates and checks nothing.
std::optional<std::filesystem::path> velquarine_dir();

// The client settings step of the issue runs: the retry policy replaced by the
// default one with a 60-second budget, every other setting kept.
orwick_hosted::Configure settings_step();

// The issue runs' client with its route; "no home directory to read orwick.json
// from" (`Unavailable`) without a user folder, else the route resolution's own
// error.
std::expected<orwick_hosted::Route, orwick_hosted::Error> orwick(const orwick_hosted::Lookup& lookup);

}  // namespace quorb_delegate::credentials
