#pragma once
// The record tables that more than one source of the route contract writes
// straight to text, and the codecs of the contract's own values. Internal to this
// component; tables are constant and any thread may use them.
#include <nlohmann/json_fwd.hpp>

#include <string>

#include "platform/json_box.h"
#include "platform/record_table.h"
#include "route_contract/digest.h"
#include "route_contract/observation.h"

namespace route_contract::detail {

// The scope, defined with the observation.
extern const platform::record::Table<observation::Scope> scope_table;

// A digest: read through its check, written as its text.
struct DigestCodec {
  using value_type = digest::Digest;
  static Result<void> read(const Json& v, digest::Digest& out);
  static void write(const digest::Digest& d, Json& slot);
  static void text(const digest::Digest& d, std::string& out, const platform::record::Form& form);
};

// A free JSON value, in which no object may hold a key twice.
struct FreeValueCodec {
  using value_type = platform::json::Box;
  static Result<void> read(const Json& v, platform::json::Box& out);
  static void write(const platform::json::Box& box, Json& slot);
  static void text(const platform::json::Box& box, std::string& out, const platform::record::Form& form);
};

}  // namespace route_contract::detail
