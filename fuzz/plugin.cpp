// Fuzz target for the plugin engine: arbitrary module bytes (binary, or text when
// they do not start with the binary magic) run as a guest with little fuel, and
// arbitrary host-call requests handed to the host function over a small snapshot.
// The first byte picks the reader. No input may crash, hang or escape its bounds:
// every outcome is a value or a HostError, and the run's budgets never grow.
//
//   build-fuzz/fuzz/fuzz_plugin -max_total_time=300 fuzz/corpus-plugin
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dispatch.h"
#include "plugin/engine.h"
#include "plugin/wasm.h"

namespace {

using fuzz::trap;
using Json = nlohmann::ordered_json;

plugin::snapshot::Entries fuzz_plugin_snapshot() {
  plugin::snapshot::Entries entries;
  entries["workspace"] = plugin::snapshot::Directory{{"workspace/a", "workspace/b", "workspace/l"}};
  entries["workspace/a"] = plugin::snapshot::File{"hello, guest", "sha256:a", true};
  entries["workspace/b"] = plugin::snapshot::Directory{{}};
  entries["workspace/l"] = plugin::snapshot::Symlink{"/"};
  return entries;
}

// The bytes as a guest module, run with small fuel and memory.
void module_bytes(std::string_view bytes) {
  static const plugin::snapshot::Entries snapshot = fuzz_plugin_snapshot();
  plugin::engine::GuestRequest request;
  request.module = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  request.invocation = "fuzz";
  request.operation = "run";
  request.fuel = 20'000;
  request.memory_bytes = 1 << 20;
  request.output_bytes = 1 << 16;
  request.read_bytes = 1 << 12;
  request.module_bytes = 1 << 20;
  request.input = Json::object();
  request.snapshot = &snapshot;
  request.handles = {{"workspace", "root"}};
  request.cancel = std::make_shared<std::atomic<bool>>(false);
  auto [result, used] = plugin::engine::metered_with(request, nullptr);
  trap(used <= request.fuel);
  if (result) trap(result->status == "ok");
}

// The bytes as a host-call request from a guest with one page of memory.
void host_request(std::string_view bytes) {
  static const std::string text = R"((module (memory (export "memory") 1)))";
  static const auto module =
      plugin::wasm::Module::compile(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())).value();
  if (bytes.size() > 30000) return;
  plugin::wasm::Engine engine;
  plugin::engine::GuestState state;
  plugin::wasm::Store store(engine, &state);
  trap(store.instantiate(plugin::wasm::Linker(), module).has_value());
  state.memory = store.exported_memory("memory");
  state.snapshot = fuzz_plugin_snapshot();
  state.handles = {{"root", "workspace"}};
  state.read_left = 64;
  state.output_left = 4096;
  trap(state.memory->write(0x100, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  const auto code = plugin::engine::host_call(store, 0x100, static_cast<std::uint32_t>(bytes.size()), 0x8000, 2048);
  trap(code.has_value());
  trap(*code >= -5 && *code <= 2048);
  trap(state.read_left <= 64 && state.output_left <= 4096);
  if (*code >= 0) {
    std::string answer(static_cast<std::size_t>(*code), '\0');
    trap(state.memory->read(0x8000, std::span(reinterpret_cast<std::uint8_t*>(answer.data()), answer.size())));
    trap(Json::accept(answer));
  }
}

const fuzz::Target targets[] = {module_bytes, host_request};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::dispatch(targets, data, size);
}
