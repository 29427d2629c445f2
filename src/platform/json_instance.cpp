// The one explicit instantiation of the JSON value type. Every other source sees
// only the `extern template` declaration of the precompiled header, which keeps
// the member functions from being compiled again in each translation unit.
#include <nlohmann/json.hpp>

template class nlohmann::basic_json<nlohmann::ordered_map>;
