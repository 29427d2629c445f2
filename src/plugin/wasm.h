#pragma once
// plugin::wasm: the WebAssembly runtime under the plugin engine. It runs untrusted
// core modules in an interpreter of its own, bounded in every dimension a guest could
// use to hurt its host:
//
//   - `Module::compile` reads a module in the binary or the text form, validates it
//     (core WebAssembly with mutable globals, sign extension, saturating
//     conversions, bulk memory, multi-value, reference types and multi-memory; SIMD,
//     threads, exceptions, tail calls and 64-bit memories are refused) and lowers
//     each function to a compact instruction array with resolved branch targets,
//     common short runs of instructions fused into one step each (charged and
//     stopped by fuel exactly as the instructions they stand for).
//     Compiling is the only step that reads module bytes; a compiled module is
//     immutable and may be shared by any number of stores on any threads.
//   - A `Store` runs one instance of one module on the thread that calls it. It
//     carries the host's data pointer, fuel (one unit per executed instruction; the
//     structural markers block, loop, end and nop cost none; running out traps and
//     leaves 0), an epoch deadline checked on function entry and on every loop
//     back-edge, and resource limits (a refused memory or table growth answers -1;
//     a module declaring more than the limits fails to instantiate).
//   - Calls nest on an explicit frame stack of at most `max_frames` frames and
//     `max_stack_slots` values; no guest call recurses on the native stack. Every
//     memory and table access is bounds-checked.
//   - `Engine` holds the epoch shared by every store made on it: any thread may
//     advance it, and each running store then asks its deadline callback whether to
//     go on.
//
// Values cross the host boundary as 64-bit slots: i32 zero-extended, f32 and f64 as
// their bits, references as 0 for null and otherwise an opaque number.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plugin::wasm {

enum class ValType : std::uint8_t { i32, i64, f32, f64, funcref, externref };

struct FuncType {
  std::vector<ValType> params;
  std::vector<ValType> results;
  bool operator==(const FuncType&) const = default;
};

enum class ExternKind : std::uint8_t { func, table, memory, global };

struct ImportDesc {
  std::string module;
  std::string name;
  ExternKind kind = ExternKind::func;
  FuncType type;  // for a function import
};

struct ExportDesc {
  std::string name;
  ExternKind kind = ExternKind::func;
  std::uint32_t index = 0;
};

enum class TrapKind : std::uint8_t {
  unreachable,
  memory_out_of_bounds,
  table_out_of_bounds,
  undefined_element,
  uninitialized_element,
  indirect_call_type,
  integer_divide_by_zero,
  integer_overflow,
  bad_conversion,
  stack_exhausted,
  interrupt,
  out_of_fuel,
};

std::string_view trap_text(TrapKind kind);

// A failure of the runtime: its display text, whether it is a trap (and which), and
// the error that caused it, if any (a host function's failure text, for example).
struct Error {
  std::string message;
  std::optional<TrapKind> trap;
  std::shared_ptr<const Error> cause;

  static Error of_trap(TrapKind kind);
};

inline constexpr std::uint32_t max_frames = 10000;
inline constexpr std::uint32_t max_stack_slots = 1u << 20;
inline constexpr std::uint32_t max_block_nesting = 10000;
inline constexpr std::uint32_t max_function_locals = 50000;

class Engine {
 public:
  void increment_epoch() { epoch_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t epoch() const { return epoch_.load(std::memory_order_relaxed); }
  const std::atomic<std::uint64_t>& epoch_counter() const { return epoch_; }

 private:
  std::atomic<std::uint64_t> epoch_{0};
};

namespace code {
struct ModuleData;
struct StoreState;
}  // namespace code

class Module {
 public:
  // Reads, validates and lowers binary or text module bytes; a failure is the
  // reader's or validator's text.
  static std::expected<std::shared_ptr<const Module>, std::string> compile(std::span<const std::uint8_t> bytes);

  explicit Module(std::unique_ptr<code::ModuleData> data);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Imports in declaration order.
  const std::vector<ImportDesc>& imports() const;
  const std::vector<ExportDesc>& exports() const;
  // The type of a function of the module (imports first); none when out of range.
  const FuncType* function_type(std::uint32_t function) const;
  const code::ModuleData& data() const { return *data_; }

 private:
  std::unique_ptr<code::ModuleData> data_;
};

struct Limits {
  std::uint64_t memory_bytes = UINT64_MAX;
  std::uint64_t table_elements = UINT32_MAX;
  std::uint32_t instances = 1;
  std::uint32_t tables = UINT32_MAX;
  std::uint32_t memories = UINT32_MAX;
};

class Store;

// A host function: reads its arguments and writes its results (both as slots of
// the function's declared types); a failure (its text, and the trap it stands for
// when it is one: `interrupt` for a cancelled run) ends the guest's call with an
// error whose cause is that failure.
using HostFunction =
    std::function<std::expected<void, Error>(Store&, std::span<const std::uint64_t>, std::span<std::uint64_t>)>;

// The host functions that instantiation resolves imports against.
class Linker {
 public:
  void define(std::string module, std::string name, FuncType type, HostFunction function);

  struct Definition {
    std::string module;
    std::string name;
    FuncType type;
    HostFunction function;
  };
  const Definition* find(std::string_view module, std::string_view name) const;

 private:
  std::vector<Definition> definitions_;
};

// The linear memory of a store's instance (its memory 0).
class Memory {
 public:
  explicit Memory(Store& store) : store_(&store) {}
  std::uint64_t size() const;
  // False when any byte of the range lies outside the memory.
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) const;
  bool write(std::uint64_t offset, std::span<const std::uint8_t> bytes);

 private:
  Store* store_;
};

class Store {
 public:
  explicit Store(const Engine& engine, void* data = nullptr);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void* data() const;

  void set_fuel(std::uint64_t fuel);
  std::uint64_t fuel() const;

  // The deadline is `ticks` epochs beyond the engine's current one.
  void set_epoch_deadline(std::uint64_t ticks);
  // Called when a running guest finds the epoch at its deadline: true extends the
  // deadline by one tick and goes on; false stops the guest with the interrupt trap.
  void on_epoch_deadline(std::function<bool(Store&)> callback);

  void set_limits(const Limits& limits);

  // Creates the store's one instance: resolves imports, creates the memory, tables
  // and globals, initialises segments and runs the start function.
  std::expected<void, Error> instantiate(const Linker& linker, std::shared_ptr<const Module> module);

  // The exported function of that name and exactly that type, as a function index.
  std::optional<std::uint32_t> exported_function(std::string_view name, const FuncType& type) const;
  std::optional<Memory> exported_memory(std::string_view name);

  // Calls a function of the instance with arguments of its parameter types; the
  // results in its result types.
  std::expected<std::vector<std::uint64_t>, Error> call(std::uint32_t function, std::span<const std::uint64_t> args);

  code::StoreState& state() { return *state_; }
  const code::StoreState& state() const { return *state_; }

 private:
  std::unique_ptr<code::StoreState> state_;
};

}  // namespace plugin::wasm
