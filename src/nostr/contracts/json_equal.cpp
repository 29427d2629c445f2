// The JSON value equality of the contract readers. It is the program's one such
// equality (`platform::json::same_value`), named here for the readers that compare
// documents they read with the strict reader.
#include <nlohmann/json.hpp>

#include "nostr/contracts/json.h"
#include "platform/json_box.h"

namespace nostr::contracts::json {

bool equal(const Value& left, const Value& right) { return platform::json::same_value(left, right); }

}  // namespace nostr::contracts::json
