#pragma once
// How many bytes the volume of a path still offers to an unprivileged writer.
// `Volumes` is the seam tests fake for a nearly full disk; `Statvfs` asks the
// system. Any thread may call them.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace background::volume {

class Volumes {
 public:
  virtual ~Volumes() = default;
  virtual std::expected<std::uint64_t, std::error_code> space(const std::filesystem::path& path) const = 0;
};

class Statvfs final : public Volumes {
 public:
  std::expected<std::uint64_t, std::error_code> space(const std::filesystem::path& path) const override;
};

// The system's volumes, shared.
const Volumes& system_volumes();

}  // namespace background::volume
