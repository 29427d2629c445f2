#pragma once
// An environment lookup over a fixed table, for the program searches.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "acp_client/process.h"

namespace acp_client_test {

inline acp_client::process::Lookup lookup_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace acp_client_test
