// The workspace's package graph, read by running `cargo metadata` on the checkout
// inside the run's sandbox, the agent's wall: the checkout read-only, nothing of the
// person's writable, the network off, credentials withheld. What the agent wrote
// there (a `rust-toolchain.toml` naming a cargo of its own, a `.cargo/config.toml`)
// steers only what runs inside.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_set>

#include "platform/json_reader.h"
#include "platform/program_search.h"
#include "platform/text.h"
#include "quorb/land/landing.h"
#include "quorb_boundary/step.h"
#include "quorb_boundary/wall.h"
#include "secret_screen/secret_screen.h"
#include "supervise/job.h"
#include "user_home/user_home.h"

namespace quorb::task::landing {

namespace {

// The change gate's deadline for the checkout's own commands: whole seconds in
// VELQUARINE_GATE_DEADLINE_SECS, or 1,200 when it is unset, unreadable or 0.
Duration graph_deadline() {
  const char* text = std::getenv("VELQUARINE_GATE_DEADLINE_SECS");
  const std::optional<std::uint64_t> seconds =
      text != nullptr ? platform::text::unsigned_decimal(platform::text::trim_white_space(text)) : std::nullopt;
  if (!seconds || *seconds == 0 || *seconds > 315'360'000) return std::chrono::seconds(1200);
  return std::chrono::seconds(*seconds);
}
// A workspace's metadata without dependencies stays far below this.
constexpr std::size_t kMetadataBytes = 64 * 1024 * 1024;

// The first executable regular file named `program` in the absolute folders of this
// process's PATH, as every search of the product takes one (`platform::program_search`).
std::optional<std::filesystem::path> graph_program(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  return platform::program_search::find(program, path);
}

// The command runs inside the run's sandbox or not at all, with credential-named
// variables and the temporary folder's left out.
class WalledConfinement final : public Confinement {
 public:
  WalledConfinement() = default;
  WalledConfinement(std::vector<quorb_boundary::privacy::Allowed> settings, std::optional<std::filesystem::path> record)
      : settings_(std::move(settings)), record_(std::move(record)) {}

  std::expected<Prepared, Error> prepare(const std::filesystem::path& root, std::string_view program,
                                         std::span<const std::string> arguments) const override {
    auto found = graph_program(program);
    if (!found) return std::unexpected(Error::unavailable(fmt::format("{} is not on PATH", program)));
    // The wall reads the toolchains and caches this process's environment names,
    // which the command inherits.
    quorb_boundary::step::Step step(quorb_boundary::step::Record::of(record_), settings_,
                                    quorb_boundary::wall::environment_of(user_home::env_lookup));
    std::error_code error;
    step.checkout = std::filesystem::absolute(root, error);
    step.network = false;
    auto walled = quorb_boundary::step::command(step, *found, arguments);
    if (!walled) {
      return std::unexpected(Error::unavailable(quorb_boundary::wall::refusal(program, walled.error())));
    }
    Prepared prepared{std::move(walled->command),
                      std::const_pointer_cast<quorb_boundary::wall::Folder>(walled->folder)};
    prepared.command.inherit_env();
    secret_screen::screen_inherited(prepared.command);
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) prepared.command.env_remove(name);
    prepared.command.current_dir(step.checkout);
    return prepared;
  }
  Duration deadline() const override { return graph_deadline(); }

 private:
  std::vector<quorb_boundary::privacy::Allowed> settings_;
  std::optional<std::filesystem::path> record_;
};

}  // namespace

const Confinement& default_confinement() {
  static const WalledConfinement instance;
  return instance;
}

std::shared_ptr<const Confinement> walled_confinement(std::vector<quorb_boundary::privacy::Allowed> settings,
                                                      std::optional<std::filesystem::path> record) {
  return std::make_shared<const WalledConfinement>(std::move(settings), std::move(record));
}

std::optional<Graph> graph_of_metadata(std::string_view json) {
  auto value = platform::json::read_text(json);
  if (!value || !value->is_object()) return std::nullopt;
  auto packages = value->find("packages");
  if (packages == value->end() || !packages->is_array()) return std::nullopt;
  std::unordered_set<std::string> members;
  for (const auto& package : *packages) {
    if (!package.is_object()) continue;
    auto name = package.find("name");
    if (name != package.end() && name->is_string()) members.insert(name->get<std::string>());
  }
  Graph graph;
  for (const auto& package : *packages) {
    if (!package.is_object()) continue;
    auto name = package.find("name");
    if (name == package.end() || !name->is_string()) continue;
    Member member{name->get<std::string>(), {}};
    auto dependencies = package.find("dependencies");
    if (dependencies != package.end() && dependencies->is_array()) {
      for (const auto& dependency : *dependencies) {
        if (!dependency.is_object()) continue;
        auto dependency_name = dependency.find("name");
        if (dependency_name != dependency.end() && dependency_name->is_string() &&
            members.contains(dependency_name->get<std::string>()))
          member.dependencies.push_back(dependency_name->get<std::string>());
      }
    }
    graph.push_back(std::move(member));
  }
  return graph;
}

std::optional<Graph> workspace_graph(const std::filesystem::path& worktree, const Confinement& confinement) {
  static const std::vector<std::string> arguments = {"metadata", "--no-deps", "--format-version", "1", "--offline"};
  auto prepared = confinement.prepare(worktree, "cargo", arguments);
  if (!prepared) return std::nullopt;
  prepared->command.standard_input(platform::process::Stdio::Null);
  supervise::job::Job job(std::move(prepared->command));
  job.limits.timeout = confinement.deadline();
  job.limits.output = kMetadataBytes;
  job.limits.memory = std::nullopt;
  const supervise::Ended ended = job.run_holding(std::move(prepared->held));
  if (!ended.ending.success() || ended.out.truncated) return std::nullopt;
  return graph_of_metadata(ended.out.text);
}

}  // namespace quorb::task::landing
