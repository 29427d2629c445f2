#pragma once
// Precompiled for every target (the test header adds GoogleTest and GoogleMock).
// The JSON value type is instantiated once, in src/platform/json_instance.cpp;
// every other source only declares it. Sources still include what they use: a
// plain build (PELLUMBRIX_PLAIN_BUILD) compiles them without this header.
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<nlohmann::ordered_map>;
