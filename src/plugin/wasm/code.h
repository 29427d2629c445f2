#pragma once
// The inside of plugin::wasm: the lowered form of a module, the state of a store,
// and the three stages between them: `read` (module bytes to a validated
// `ModuleData`, the only code that sees the reader library), `Lowering` (one
// function's validated instructions to the compact array that the interpreter runs)
// and `execute` (the interpreter).
//
// The lowered form. Every function's code is a run of `Ins` in one array per module.
// Plain instructions keep their WebAssembly opcode (0x00 to 0xd2; the 0xfc-prefixed
// ones as 0x100 + their sub-opcode); the control instructions become the internal
// opcodes from 0x120 on, with branch targets resolved to array positions and, since
// validated code has a known stack height at every instruction, with the number of
// values a branch keeps and drops computed ahead. Locals and the operand stack of a
// call share one frame of 64-bit slots: parameters, then declared locals, then one
// spare slot, then at most `max_height` operands (the interpreter holds the top one
// in a register; interp.cpp).
//
// Fused instructions. Where a short run of instructions is common (a local or a
// constant pushed for an operator, a comparison and the conditional jump on it),
// the first instruction of the run takes a fused opcode from 0x130 on that carries
// out the whole run in one step, reading the immediates of the others, which stay
// in the array unchanged: a branch into the middle of a run runs its rest as usual.
// Every instruction keeps its own opcode in `x`, which is what runs where fuel is
// charged one instruction at a time (below), so that fuel is charged and runs out
// exactly as without fusion. The run of
// an i32 operator or of a load may also take in the local.tee right after it (the
// _tee forms), and an i32 operator's run the local.set right after it (the _set
// forms): its first instruction (a local.get or an i32.const, whose `b` is
// otherwise unused) then names that local in `b`. The other forms that end with a
// local.tee or local.set (an i64 operator's, or one whose operands are already on
// the stack) read its local from the local.tee or local.set itself.
//
// Fuel by straight-line runs. A straight-line run is the instructions from any one
// up to and including the next control instruction (a branch, a call or a return),
// the only places where control leaves the array's order; `bind_handlers` gives
// every instruction the cost of the straight-line run from it. The interpreter
// charges a whole straight-line run where control enters one (a function's start,
// a branch target, the instruction after a control instruction) and nothing
// within it; a trap inside one gives back what its later instructions were
// charged. Where one costs more than the fuel left, it runs from a copy of its
// instructions before its control instruction, unfused, with a charge of one unit
// before each, so that fuel runs out exactly where it would one instruction at a
// time.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "plugin/wasm.h"

namespace plugin::wasm::code {

// Opcodes of the lowered form that are not plain WebAssembly instructions. Branches
// marked "loop" go backwards and check the epoch deadline.
enum Internal : std::uint16_t {
  op_prefix_fc = 0x100,  // + sub-opcode of the 0xfc prefix (0x100 to 0x111)
  op_jump = 0x120,       // a: target
  op_jump_loop,          // a: target
  op_br,                 // a: target, b: drop | keep << 32
  op_br_loop,            // a: target, b: drop | keep << 32
  op_jump_if,            // pops the condition; a: target
  op_jump_if_loop,       // a: target
  op_br_if,              // a: target, b: drop | keep << 32
  op_br_if_loop,         // a: target, b: drop | keep << 32
  op_jump_unless,        // pops the condition; a: target when it is 0
  op_br_table,           // pops the index; a: first target in `branches`, b: count without the default
  op_return,             // a: result count
  op_call,               // a: function index (a function of the module)
  op_call_import,        // a: function index (an imported function)
  op_call_indirect,      // a: canonical type id, b: table index
  op_count
};

// The i32 binary operators that fuse with the instructions that push their second
// operand (i32.const, local.get) or both of them (two local.get, or local.get and
// i32.const): name and opcode.
// A table of names, kept as written (clang-format folds it differently on each run).
// clang-format off
#define PBX_WASM_FUSED_I32(X)                                                                                     \
  X(add, 0x6a) X(sub, 0x6b) X(mul, 0x6c) X(and, 0x71) X(or, 0x72) X(xor, 0x73) X(shl, 0x74) X(shr_s, 0x75)        \
  X(shr_u, 0x76) X(eq, 0x46) X(ne, 0x47) X(lt_s, 0x48) X(lt_u, 0x49) X(gt_s, 0x4a) X(gt_u, 0x4b) X(le_s, 0x4c)   \
  X(le_u, 0x4d) X(ge_s, 0x4e) X(ge_u, 0x4f)
// clang-format on
// The i32 comparisons that fuse, in the same forms and with their operands on the
// stack, with a following conditional jump (br_if or if that drops nothing).
// A table of names, kept as written (clang-format folds it differently on each run).
// clang-format off
#define PBX_WASM_FUSED_COMPARES(X)                                                                                \
  X(eq, 0x46) X(ne, 0x47) X(lt_s, 0x48) X(lt_u, 0x49) X(gt_s, 0x4a) X(gt_u, 0x4b) X(le_s, 0x4c) X(le_u, 0x4d)   \
  X(ge_s, 0x4e) X(ge_u, 0x4f)
// clang-format on
// The i64 binary operators that fuse with the i64.const before them.
// A table of names, kept as written (clang-format folds it differently on each run).
// clang-format off
#define PBX_WASM_FUSED_I64(X)                                                                                     \
  X(add, 0x7c) X(sub, 0x7d) X(mul, 0x7e) X(and, 0x83) X(or, 0x84) X(xor, 0x85) X(shl, 0x86) X(shr_s, 0x87)        \
  X(shr_u, 0x88) X(eq, 0x51) X(ne, 0x52) X(lt_u, 0x54) X(gt_u, 0x56)
// clang-format on
// The loads and stores that fuse with the local.get before them (the address, for
// a load; the value, for a store), and the loads that fuse with an i32.const and
// i32.add before them (a constant added to the address): name and opcode.
#define PBX_WASM_FUSED_LOADS(X) \
  X(i32_load, 0x28)             \
  X(i64_load, 0x29) X(i32_load8_s, 0x2c) X(i32_load8_u, 0x2d) X(i32_load16_s, 0x2e) X(i32_load16_u, 0x2f)
#define PBX_WASM_FUSED_STORES(X) X(i32_store, 0x36) X(i64_store, 0x37) X(i32_store8, 0x3a)
// The operators that make a table index for a load: the index shifted or masked by
// a constant, then a constant (the table) added, then the load.
#define PBX_WASM_FUSED_INDEX(X) X(shl, 0x74) X(and, 0x71)
// The loads from a table indexed by a 16-bit value another load just read (the
// table's address in the load's own offset): name and opcode.
#define PBX_WASM_FUSED_INDEXED(X) X(i32_load, 0x28) X(i32_load8_u, 0x2d) X(i32_load16_u, 0x2f)

// Fused opcodes, named by the operator and the form of its run: _k an i32.const (or
// i64.const; for a load, i32.const and i32.add) before it, _l a local.get before
// it, _lk a local.get and an i32.const, _ll two local.get; br_ a comparison
// followed by its conditional jump.
enum Fused : std::uint16_t {
  op_fused_first = 0x130,
  op_get_get = op_fused_first,  // local.get, local.get
  op_get_const,                 // local.get, i32.const
  op_set_get,                   // local.set, local.get
  op_tee_get,                   // local.tee, local.get
#define PBX_WASM_FUSED_ENUM(name, code)                                                                \
  op_i32_##name##_k, op_i32_##name##_l, op_i32_##name##_lk, op_i32_##name##_ll, op_i32_##name##_k_tee, \
      op_i32_##name##_l_tee, op_i32_##name##_lk_tee, op_i32_##name##_ll_tee, op_i32_##name##_k_set,    \
      op_i32_##name##_l_set, op_i32_##name##_lk_set, op_i32_##name##_ll_set,
  PBX_WASM_FUSED_I32(PBX_WASM_FUSED_ENUM)
#undef PBX_WASM_FUSED_ENUM
#define PBX_WASM_FUSED_ENUM(name, code) op_i64_##name##_k,
      PBX_WASM_FUSED_I64(PBX_WASM_FUSED_ENUM)
#undef PBX_WASM_FUSED_ENUM
#define PBX_WASM_FUSED_ENUM(name, code) op_##name##_l,
          PBX_WASM_FUSED_LOADS(PBX_WASM_FUSED_ENUM) PBX_WASM_FUSED_STORES(PBX_WASM_FUSED_ENUM)
#undef PBX_WASM_FUSED_ENUM
#define PBX_WASM_FUSED_ENUM(name, code) op_##name##_k, op_##name##_l_tee, op_##name##_k_tee,
              PBX_WASM_FUSED_LOADS(PBX_WASM_FUSED_ENUM)
#undef PBX_WASM_FUSED_ENUM
#define PBX_WASM_FUSED_ENUM(name, code) \
  op_br_##name, op_br_##name##_k, op_br_##name##_l, op_br_##name##_lk, op_br_##name##_ll,
                  PBX_WASM_FUSED_COMPARES(PBX_WASM_FUSED_ENUM)
#undef PBX_WASM_FUSED_ENUM
                      op_br_eqz,  // i32.eqz, jump
  op_br_eqz_l,                    // local.get, i32.eqz, jump
  op_br_get,                      // local.get, jump (on the local's value)
// An i32 operator on the two values of the stack, then a local.tee (_s_tee) or
// local.set (_s_set) of its value.
#define PBX_WASM_FUSED_ENUM(name, code) op_i32_##name##_s_tee, op_i32_##name##_s_set,
  PBX_WASM_FUSED_I32(PBX_WASM_FUSED_ENUM)
#undef PBX_WASM_FUSED_ENUM
// An i64 operator with a local.get before it (_l), a local.get and an i64.const
// (_lk) or two local.get (_ll); with an i64.const and a local.tee or local.set.
#define PBX_WASM_FUSED_ENUM(name, code) \
  op_i64_##name##_l, op_i64_##name##_lk, op_i64_##name##_ll, op_i64_##name##_k_tee, op_i64_##name##_k_set,
      PBX_WASM_FUSED_I64(PBX_WASM_FUSED_ENUM)
#undef PBX_WASM_FUSED_ENUM
// A load from the address on the stack, then a local.tee or local.set of the value.
#define PBX_WASM_FUSED_ENUM(name, code) op_##name##_tee, op_##name##_set,
          PBX_WASM_FUSED_LOADS(PBX_WASM_FUSED_ENUM)
#undef PBX_WASM_FUSED_ENUM
// A store of a local's value (_ll) or of a constant (_lk) to a local's address.
#define PBX_WASM_FUSED_ENUM(name, code) op_##name##_ll, op_##name##_lk,
              PBX_WASM_FUSED_STORES(PBX_WASM_FUSED_ENUM)
#undef PBX_WASM_FUSED_ENUM
                  op_i32_const_set,  // i32.const, local.set
  op_i64_const_set,                  // i64.const, local.set
  op_get_set,                        // local.get, local.set
  op_br_i64_eqz,                     // i64.eqz, jump
  op_br_i64_eqz_l,                   // local.get, i64.eqz, jump
// A table lookup: i32.const, the index operator, i32.const, i32.add and the load,
// on the value of the stack (_k) or of a local.get before them (_lk), each also
// with the local.tee after the load.
#define PBX_WASM_FUSED_LOOKUP(index, code_, load) \
  op_##load##_##index##_k, op_##load##_##index##_lk, op_##load##_##index##_k_tee, op_##load##_##index##_lk_tee,
#define PBX_WASM_FUSED_ENUM(name, code) PBX_WASM_FUSED_LOOKUP(shl, 0x74, name) PBX_WASM_FUSED_LOOKUP(and, 0x71, name)
  PBX_WASM_FUSED_LOADS(PBX_WASM_FUSED_ENUM)
#undef PBX_WASM_FUSED_ENUM
#undef PBX_WASM_FUSED_LOOKUP
// A load from a local's address plus a constant (local.get, i32.const, i32.add),
// and with the local.tee after it.
#define PBX_WASM_FUSED_ENUM(name, code) op_##name##_lk, op_##name##_lk_tee,
      PBX_WASM_FUSED_LOADS(PBX_WASM_FUSED_ENUM)
#undef PBX_WASM_FUSED_ENUM
// A load from a table indexed by what an i32.load16_u read: from the address on
// the stack (_of), from a local's address (_of_l), and from a local's address
// with the index shifted by a constant (_of_lk: local.get, i32.load16_u,
// i32.const, i32.shl, the load); and from a local's address with the value
// added to the top of the stack (_of_add: local.get, i32.load16_u, the load,
// i32.add), also with the local.tee after it (_of_add_tee, its local in `b`);
// and the shifted form with an i32.or of the value into the top of the stack
// (_of_lk_or), also with the local.tee after it (_of_lk_or_tee).
#define PBX_WASM_FUSED_ENUM(name, code)                                                            \
  op_##name##_of, op_##name##_of_l, op_##name##_of_lk, op_##name##_of_add, op_##name##_of_add_tee, \
      op_##name##_of_lk_or, op_##name##_of_lk_or_tee,
          PBX_WASM_FUSED_INDEXED(PBX_WASM_FUSED_ENUM)
#undef PBX_WASM_FUSED_ENUM
              op_fused_end
};

inline constexpr std::uint16_t op_table_size = 0x400;
static_assert(std::uint16_t{op_count} <= std::uint16_t{op_fused_first} && op_fused_end <= op_table_size);

struct Ins {
  std::uint16_t op = 0;
  std::uint16_t x = 0;  // the instruction's own opcode, fused or not
  std::uint32_t a = 0;
  std::uint64_t b = 0;
  void* run = nullptr;     // the interpreter's handler of `op`, set by `bind_handlers`
  std::uint32_t cost = 1;  // instructions from this one to the end of its straight-line run, set by `bind_handlers`
};
static_assert(sizeof(Ins) == 32);

// Whether an instruction (by its own opcode) ends a straight-line run.
constexpr bool ends_run(std::uint16_t x) { return x >= op_jump && x < op_count; }

// One target of a br_table.
struct Branch {
  std::uint32_t target = 0;
  std::uint32_t drop = 0;
  std::uint32_t keep = 0;
  std::uint32_t loop = 0;
};

struct Function {
  std::uint32_t type = 0;  // index into ModuleData::types
  std::uint32_t params = 0;
  std::uint32_t locals = 0;  // declared locals beyond the parameters
  std::uint32_t results = 0;
  std::uint32_t max_height = 0;
  std::uint32_t entry = 0;  // position of the first instruction in `code`
  bool imported = false;
  std::uint32_t import = 0;  // index into ModuleData::imports when imported
};

// A constant expression of a global, an element or a segment offset.
struct ConstExpr {
  enum class Kind : std::uint8_t { value, ref_func, global } kind = Kind::value;
  std::uint64_t bits = 0;   // the value, for Kind::value (0 for a null reference)
  std::uint32_t index = 0;  // the function or global
};

struct TableDef {
  ValType element = ValType::funcref;
  std::uint64_t min = 0;
  std::optional<std::uint64_t> max;
};

struct MemoryDef {
  std::uint64_t min = 0;  // pages of 65536 bytes
  std::optional<std::uint64_t> max;
};

struct GlobalDef {
  ValType type = ValType::i32;
  bool mutable_ = false;
  ConstExpr init;
};

enum class SegmentMode : std::uint8_t { active, passive, declared };

struct ElemDef {
  SegmentMode mode = SegmentMode::active;
  std::uint32_t table = 0;
  ConstExpr offset;
  std::vector<ConstExpr> items;
};

struct DataDef {
  SegmentMode mode = SegmentMode::active;
  std::uint32_t memory = 0;
  ConstExpr offset;
  std::vector<std::uint8_t> bytes;
};

struct ModuleData {
  std::vector<FuncType> types;
  std::vector<std::uint32_t> type_ids;  // structurally equal types share an id
  std::vector<ImportDesc> imports;
  std::vector<ExportDesc> exports;
  std::vector<Function> functions;  // imported functions first
  std::vector<TableDef> tables;
  std::vector<MemoryDef> memories;
  std::vector<GlobalDef> globals;
  std::vector<ElemDef> elems;
  std::vector<DataDef> datas;
  std::optional<std::uint32_t> start;
  std::vector<Ins> code;
  std::vector<Branch> branches;
};

// Reads and validates binary or text bytes into a ModuleData with lowered code;
// `fuse` false leaves every instruction unfused (for comparing the two forms).
std::expected<std::unique_ptr<ModuleData>, std::string> read(std::span<const std::uint8_t> bytes, bool fuse = true);

// Lowers one defined function at a time from its validated instruction sequence.
// The reader calls the instruction methods in order; `finish` closes the function.
class Lowering {
 public:
  explicit Lowering(ModuleData& module, bool fuse = true);
  ~Lowering();
  Lowering(const Lowering&) = delete;
  Lowering& operator=(const Lowering&) = delete;

  void begin(std::uint32_t function);
  void block(std::uint32_t params, std::uint32_t results);
  void loop(std::uint32_t params, std::uint32_t results);
  void if_(std::uint32_t params, std::uint32_t results);
  void else_();
  void end();
  void br(std::uint32_t depth);
  void br_if(std::uint32_t depth);
  void br_table(std::span<const std::uint32_t> depths, std::uint32_t default_depth);
  void return_();
  void unreachable();
  void call(std::uint32_t function);
  void call_indirect(std::uint32_t type, std::uint32_t table);
  // Any other instruction: its lowered opcode and immediates (a: local, global,
  // table, segment, function or memory offset; b: a 64-bit constant or a second index).
  void plain(std::uint16_t op, std::uint32_t a = 0, std::uint64_t b = 0);
  void finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Pops and pushes of the plain instructions (the ones `Lowering::plain` takes), or
// nothing for an opcode the interpreter does not run.
struct StackEffect {
  std::uint8_t pops = 0;
  std::uint8_t pushes = 0;
};
std::optional<StackEffect> stack_effect(std::uint16_t op);

// A linear memory: a reservation of its largest size, of which the first `size`
// bytes are usable; growing never moves it.
struct LinearMemory {
  std::uint8_t* base = nullptr;
  std::uint64_t size = 0;
  std::uint64_t reserved = 0;
  std::uint64_t max_bytes = 0;  // the smaller of the module's maximum and the limit
  ~LinearMemory();
};

struct Table {
  std::vector<std::uint64_t> elements;  // 0: null; a function reference is index + 1
  std::uint64_t max = 0;                // the smaller of the declared maximum and the limit
  ValType element = ValType::funcref;
};

struct Frame {
  const Ins* return_pc = nullptr;  // null for the host's call
  std::uint64_t* fp = nullptr;
};

struct StoreState {
  const Engine* engine = nullptr;
  void* data = nullptr;
  Store* owner = nullptr;
  std::uint64_t fuel = 0;
  std::uint64_t deadline = UINT64_MAX;
  std::function<bool(Store&)> on_deadline;
  Limits limits;
  std::uint32_t instances = 0;

  std::shared_ptr<const Module> module;  // set once instantiated
  const ModuleData* m = nullptr;
  std::vector<HostFunction> hosts;  // by import position
  std::vector<LinearMemory> memories;
  std::vector<Table> tables;
  std::vector<std::uint64_t> globals;
  std::vector<bool> elem_dropped;
  std::vector<bool> data_dropped;

  std::unique_ptr<std::uint64_t[]> stack;  // max_stack_slots
  std::unique_ptr<Frame[]> frames;         // max_frames
  bool running = false;
  // Every straight-line run charged one instruction at a time, as where the fuel
  // left is short of one's cost (for comparing the two ways of charging).
  bool meter_each = false;
  std::vector<Ins> metered;  // the straight-line run being charged one instruction at a time
};

// Points every instruction's `run` at the interpreter's handler of its `op`, which
// the interpreter jumps to without looking the opcode up, and gives each its
// `cost`; `read` does this once the code is lowered, and whoever changes an `op`
// afterwards binds the code again.
void bind_handlers(std::vector<Ins>& code);

// Runs a function of the instance; args_results holds the arguments on entry and
// the results on success (room for the larger of the two counts).
std::expected<void, Error> execute(StoreState& store, std::uint32_t function, std::uint64_t* args_results);

// Grows memory 0 by `pages`; the old size in pages, or -1 when refused.
std::int64_t grow_memory(StoreState& store, std::uint64_t pages);
// Grows a table by `count` elements of `value`; the old size, or -1 when refused.
std::int64_t grow_table(StoreState& store, std::uint32_t table, std::uint64_t count, std::uint64_t value);

}  // namespace plugin::wasm::code
