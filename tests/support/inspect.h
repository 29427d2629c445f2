#pragma once
// Small looks into what code under test produced: an object's keys in order, a
// file's permission bits (without following a symbolic link).
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace test_support {

std::vector<std::string> keys(const nlohmann::ordered_json& object);
mode_t mode_of(const std::filesystem::path& path);

}  // namespace test_support
