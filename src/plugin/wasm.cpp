/*
 * Sets up a store's instance from a compiled module and gives the host bounds-checked access to
 * its memory and functions. Module data comes from code::read and guest code runs in
 * code::execute; the steps between them share one code::StoreState per store, which Memory reaches
 * through its Store. Limits are read while instantiate runs, so set_limits has to come before it,
 * and export lookups and calls find nothing until it has set the module. An Error carries a trap
 * kind for a trap and none for a setup failure.
 */
#include "plugin/wasm.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "plugin/wasm/code.h"

namespace plugin::wasm {

std::string_view trap_text(TrapKind kind) {
  switch (kind) {
    case TrapKind::unreachable: return "wasm `unreachable` instruction executed";
    case TrapKind::memory_out_of_bounds: return "out of bounds memory access";
    case TrapKind::table_out_of_bounds: return "out of bounds table access";
    case TrapKind::undefined_element: return "undefined element";
    case TrapKind::uninitialized_element: return "uninitialized element";
    case TrapKind::indirect_call_type: return "indirect call type mismatch";
    case TrapKind::integer_divide_by_zero: return "integer divide by zero";
    case TrapKind::integer_overflow: return "integer overflow";
    case TrapKind::bad_conversion: return "invalid conversion to integer";
    case TrapKind::stack_exhausted: return "call stack exhausted";
    case TrapKind::interrupt: return "interrupt";
    case TrapKind::out_of_fuel: return "all fuel consumed";
  }
  return "trap";
}

Error Error::of_trap(TrapKind kind) { return Error{"wasm trap: " + std::string(trap_text(kind)), kind, nullptr}; }

// ---- Module ----

std::expected<std::shared_ptr<const Module>, std::string> Module::compile(std::span<const std::uint8_t> bytes) {
  auto data = code::read(bytes);
  if (!data) return std::unexpected(std::move(data.error()));
  return std::make_shared<const Module>(std::move(*data));
}

Module::Module(std::unique_ptr<code::ModuleData> data) : data_(std::move(data)) {}
// Defined here because the header only forward-declares ModuleData, and unique_ptr needs the
// complete type to delete it.
Module::~Module() = default;
const std::vector<ImportDesc>& Module::imports() const { return data_->imports; }
const std::vector<ExportDesc>& Module::exports() const { return data_->exports; }
const FuncType* Module::function_type(std::uint32_t function) const {
  return function < data_->functions.size() ? &data_->types[data_->functions[function].type] : nullptr;
}

// ---- Linker ----

void Linker::define(std::string module, std::string name, FuncType type, HostFunction function) {
  definitions_.push_back(Definition{std::move(module), std::move(name), std::move(type), std::move(function)});
}

// Names may be defined twice; the scan returns the earliest definition. The pointer goes into the
// vector, so a later define can invalidate it.
const Linker::Definition* Linker::find(std::string_view module, std::string_view name) const {
  for (const Definition& d : definitions_) {
    if (d.module == module && d.name == name) return &d;
  }
  return nullptr;
}

// ---- Memory ----

std::uint64_t Memory::size() const {
  const code::StoreState& s = store_->state();
  return s.memories.empty() ? 0 : s.memories[0].size;
}

bool Memory::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  const code::StoreState& s = store_->state();
  if (s.memories.empty()) return out.empty();
  const code::LinearMemory& mem = s.memories[0];
  // Testing the offset first keeps the subtraction from wrapping. With a size of 65536, offset
  // 65530 leaves 6 bytes, so a 10-byte read is refused, while an empty read at 65536 succeeds.
  if (offset > mem.size || out.size() > mem.size - offset) return false;
  if (!out.empty()) std::memcpy(out.data(), mem.base + offset, out.size());
  return true;
}

bool Memory::write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  code::StoreState& s = store_->state();
  if (s.memories.empty()) return bytes.empty();
  code::LinearMemory& mem = s.memories[0];
  if (offset > mem.size || bytes.size() > mem.size - offset) return false;
  if (!bytes.empty()) std::memcpy(mem.base + offset, bytes.data(), bytes.size());
  return true;
}

// ---- growth ----

namespace code {

LinearMemory::~LinearMemory() {
  // The base is null when the memory's maximum is below one page or the mapping failed, and then
  // there is nothing to unmap.
  if (base != nullptr) munmap(base, reserved);
}

// Growing only raises `size`, because the whole reservation is already mapped readable and
// writable; new bytes read as zero and `base` stays put. Zero pages just reports the current size.
std::int64_t grow_memory(StoreState& s, std::uint64_t pages) {
  if (s.memories.empty()) return -1;
  LinearMemory& mem = s.memories[0];
  const std::uint64_t old_pages = mem.size / 65536;
  const std::uint64_t wanted = mem.size + pages * 65536;
  // The test on `pages` also covers a product that wrapped: 2^48 pages times 65536 is 0 in 64
  // bits, which would otherwise look like a growth by nothing.
  if (pages > 65536 || wanted > mem.max_bytes || wanted > mem.reserved) return -1;
  mem.size = wanted;
  return static_cast<std::int64_t>(old_pages);
}

std::int64_t grow_table(StoreState& s, std::uint32_t table, std::uint64_t count, std::uint64_t value) {
  Table& t = s.tables[table];
  const std::uint64_t old = t.elements.size();
  // With 10 elements and a maximum of 12, a count of 3 is refused and 2 returns 10. The caller
  // passes a valid table index, and the resize below may move the elements, so pointers into them
  // do not survive a growth.
  if (count > t.max || old + count > t.max) return -1;
  t.elements.resize(old + count, value);
  return static_cast<std::int64_t>(old);
}

}  // namespace code

// ---- Store ----

namespace {

std::uint64_t store_eval(const code::StoreState& s, const code::ConstExpr& e) {
  switch (e.kind) {
    // The offset of one keeps 0 free for null: function 0 is stored as 1.
    case code::ConstExpr::Kind::ref_func: return std::uint64_t{e.index} + 1;
    case code::ConstExpr::Kind::global: return e.index < s.globals.size() ? s.globals[e.index] : 0;
    default: return e.bits;
  }
}

Error store_failure(std::string message) { return Error{std::move(message), std::nullopt, nullptr}; }

std::expected<void, Error> store_make_memory(code::StoreState& s, const code::MemoryDef& def) {
  constexpr std::uint64_t page = 65536;
  const std::uint64_t declared_max = std::min<std::uint64_t>(def.max.value_or(65536), 65536) * page;
  const std::uint64_t max_bytes = std::min(declared_max, s.limits.memory_bytes);
  // The page count is bounded before it is multiplied, so the product cannot overflow.
  if (def.min > 65536 || def.min * page > max_bytes)
    return std::unexpected(
        store_failure(fmt::format("memory minimum size of {} pages exceeds memory limits", def.min)));
  code::LinearMemory& mem = s.memories.emplace_back();
  mem.max_bytes = max_bytes;
  const std::uint64_t system_page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  // Rounds down to whole wasm pages, then up to whole system pages. A limit of 100000 bytes holds
  // one wasm page, so 65536 bytes are reserved with 4096-byte system pages.
  const std::uint64_t reserve = (max_bytes / page * page + system_page - 1) / system_page * system_page;
  // mmap refuses a length of zero, so a memory that can never hold a page keeps a null base.
  if (reserve > 0) {
    void* base = mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return std::unexpected(store_failure("cannot reserve the linear memory"));
    mem.base = static_cast<std::uint8_t*>(base);
    mem.reserved = reserve;
  }
  mem.size = def.min * page;
  return {};
}

}  // namespace

Store::Store(const Engine& engine, void* data) : state_(std::make_unique<code::StoreState>()) {
  state_->engine = &engine;
  state_->data = data;
  state_->owner = this;
}

Store::~Store() = default;

void* Store::data() const { return state_->data; }
void Store::set_fuel(std::uint64_t fuel) { state_->fuel = fuel; }
std::uint64_t Store::fuel() const { return state_->fuel; }

void Store::set_epoch_deadline(std::uint64_t ticks) {
  const std::uint64_t now = state_->engine->epoch();
  // Saturates instead of wrapping, since a wrapped deadline would already have passed. At epoch 5,
  // 3 ticks give 8 and UINT64_MAX ticks give UINT64_MAX.
  state_->deadline = ticks > UINT64_MAX - now ? UINT64_MAX : now + ticks;
}

void Store::on_epoch_deadline(std::function<bool(Store&)> callback) { state_->on_deadline = std::move(callback); }
// Growth checks use the maxima that instantiate stored in each memory and table, so a later change
// here does not affect existing ones.
void Store::set_limits(const Limits& limits) { state_->limits = limits; }

std::expected<void, Error> Store::instantiate(const Linker& linker, std::shared_ptr<const Module> module) {
  code::StoreState& s = *state_;
  if (s.instances >= s.limits.instances)
    return std::unexpected(store_failure(fmt::format("instance limit of {} exceeded", s.limits.instances)));
  const code::ModuleData& m = module->data();
  if (m.tables.size() > s.limits.tables)
    return std::unexpected(
        store_failure(fmt::format("table count of {} exceeds the limit of {}", m.tables.size(), s.limits.tables)));
  if (m.memories.size() > s.limits.memories)
    return std::unexpected(
        store_failure(fmt::format("memory count of {} exceeds the limit of {}", m.memories.size(), s.limits.memories)));
  for (const ImportDesc& imp : m.imports) {
    // Only function imports are looked up; a table, memory or global import gets a null definition
    // and fails as unknown.
    const Linker::Definition* def = imp.kind == ExternKind::func ? linker.find(imp.module, imp.name) : nullptr;
    if (def == nullptr)
      return std::unexpected(
          store_failure(fmt::format("unknown import: `{}::{}` has not been defined", imp.module, imp.name)));
    if (def->type != imp.type)
      return std::unexpected(store_failure(fmt::format("incompatible import type for `{}::{}`", imp.module, imp.name)));
    // The function is copied, so the linker need not outlive instantiation.
    s.hosts.push_back(def->function);
  }
  // Counted before the steps below, and not undone if one fails: with the default limit of 1, a
  // store that fails from here on refuses another instantiate.
  s.instances += 1;
  // Shared ownership keeps the module data alive for the raw pointer `m` set next.
  s.module = module;
  s.m = &m;
  // The 2^20 slots take 8 MiB and are left uninitialised, so a slot has to be written before it is
  // read.
  s.stack = std::make_unique_for_overwrite<std::uint64_t[]>(max_stack_slots);
  s.frames = std::make_unique_for_overwrite<code::Frame[]>(max_frames);
  // Needed for correctness, not just speed: LinearMemory has no move constructor, so a
  // reallocation would copy `base` and then unmap it with the old element.
  s.memories.reserve(m.memories.size());
  for (const code::MemoryDef& def : m.memories) {
    auto made = store_make_memory(s, def);
    if (!made) return made;
  }
  for (const code::TableDef& def : m.tables) {
    if (def.min > s.limits.table_elements)
      return std::unexpected(
          store_failure(fmt::format("table minimum size of {} elements exceeds table limits", def.min)));
    code::Table& t = s.tables.emplace_back();
    t.element = def.element;
    t.max = std::min<std::uint64_t>(def.max.value_or(UINT32_MAX), s.limits.table_elements);
    t.elements.assign(def.min, 0);
  }
  s.globals.reserve(m.globals.size());
  // Globals are appended in order, so an initialiser can read the ones before it: global 2 sees
  // globals 0 and 1.
  for (const code::GlobalDef& g : m.globals) s.globals.push_back(store_eval(s, g.init));
  s.elem_dropped.assign(m.elems.size(), false);
  s.data_dropped.assign(m.datas.size(), false);

  for (std::size_t i = 0; i < m.elems.size(); ++i) {
    const code::ElemDef& seg = m.elems[i];
    if (seg.mode == code::SegmentMode::active) {
      code::Table& t = s.tables[seg.table];
      // Offsets are 32-bit values widened to 64 bits, so adding the segment's length cannot wrap
      // past the check below.
      const std::uint64_t offset = static_cast<std::uint32_t>(store_eval(s, seg.offset));
      // The whole segment is checked before its first element is written, but segments already
      // applied stay in place when a later one traps.
      if (offset + seg.items.size() > t.elements.size())
        return std::unexpected(Error::of_trap(TrapKind::table_out_of_bounds));
      for (std::size_t k = 0; k < seg.items.size(); ++k) t.elements[offset + k] = store_eval(s, seg.items[k]);
    }
    // Active segments are used up once copied and declared ones are never copied; only passive
    // ones stay available to the running code.
    if (seg.mode != code::SegmentMode::passive) s.elem_dropped[i] = true;
  }
  for (std::size_t i = 0; i < m.datas.size(); ++i) {
    const code::DataDef& seg = m.datas[i];
    if (seg.mode != code::SegmentMode::active) continue;
    if (seg.memory >= s.memories.size()) return std::unexpected(Error::of_trap(TrapKind::memory_out_of_bounds));
    code::LinearMemory& mem = s.memories[seg.memory];
    const std::uint64_t offset = static_cast<std::uint32_t>(store_eval(s, seg.offset));
    if (offset + seg.bytes.size() > mem.size) return std::unexpected(Error::of_trap(TrapKind::memory_out_of_bounds));
    // An empty segment is skipped because the base may be null, which memcpy does not accept even
    // for zero bytes.
    if (!seg.bytes.empty()) std::memcpy(mem.base + offset, seg.bytes.data(), seg.bytes.size());
    s.data_dropped[i] = true;
  }
  if (m.start) {
    auto started = call(*m.start, {});
    if (!started) return std::unexpected(std::move(started.error()));
  }
  return {};
}

std::optional<std::uint32_t> Store::exported_function(std::string_view name, const FuncType& type) const {
  const code::StoreState& s = *state_;
  if (s.m == nullptr) return std::nullopt;
  for (const ExportDesc& e : s.m->exports) {
    if (e.kind != ExternKind::func || e.name != name) continue;
    // Types are compared by structure, not by index. A mismatch ends the search, as the name has
    // already been found.
    if (e.index >= s.m->functions.size() || s.m->types[s.m->functions[e.index].type] != type) return std::nullopt;
    return e.index;
  }
  return std::nullopt;
}

std::optional<Memory> Store::exported_memory(std::string_view name) {
  const code::StoreState& s = *state_;
  if (s.m == nullptr) return std::nullopt;
  for (const ExportDesc& e : s.m->exports) {
    // Memory works on memory 0 alone, so an export of another one is not returned. The handle
    // points at this store and must not outlive it.
    if (e.kind == ExternKind::memory && e.name == name && e.index == 0 && !s.memories.empty()) return Memory(*this);
  }
  return std::nullopt;
}

std::expected<std::vector<std::uint64_t>, Error> Store::call(std::uint32_t function,
                                                             std::span<const std::uint64_t> args) {
  code::StoreState& s = *state_;
  if (s.m == nullptr || function >= s.m->functions.size())
    return std::unexpected(store_failure("no such function in the instance"));
  // Also refuses a host function that calls back into its own store, since both calls would use
  // the same stack and frames.
  if (s.running) return std::unexpected(store_failure("the store is already running a call"));
  const code::Function& f = s.m->functions[function];
  if (args.size() != f.params) return std::unexpected(store_failure("wrong number of arguments"));
  // One buffer carries arguments in and results out: 2 parameters and 1 result take 2 slots, cut
  // to 1 at the end. At least one slot keeps the pointer non-null.
  std::vector<std::uint64_t> io(std::max<std::size_t>({f.params, f.results, 1}));
  std::copy(args.begin(), args.end(), io.begin());
  s.running = true;
  auto done = code::execute(s, function, io.data());
  // Cleared before the outcome is examined, so a call that ended in a trap does not block the next
  // one.
  s.running = false;
  if (!done) return std::unexpected(std::move(done.error()));
  io.resize(f.results);
  return io;
}

}  // namespace plugin::wasm
