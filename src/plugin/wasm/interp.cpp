// The interpreter: one direct-threaded loop over the lowered instruction array, each
// instruction jumping to the next one's handler by the address stored in it.
//
// The program counter, the operand stack pointer, the frame pointer, the fuel left
// and the memory bounds live in locals of the loop, so that the compiler keeps them
// in registers; each instruction ends by jumping to the handler the next one names.
// So does the top of the operand stack: `tos` holds the top value whenever the
// stack has one, and the stack's memory holds every value below it, while its slot
// at sp[-1] is stale. A push stores the old top to sp[-1] before it moves sp, a pop
// reloads `tos` from the new sp[-1], and an operator on the top reads and writes
// `tos` alone, so that operands pass from handler to handler in a register rather
// than through memory. Each frame has one spare slot between its locals and its
// operands, which a push onto an empty stack writes and a pop to an empty stack
// reads. Where the stack is read or moved in bulk (a call's arguments, a branch's
// or a return's kept values), `tos` is first stored to sp[-1], and afterwards
// loaded from it. No call within the loop keeps `tos` live across it (a handler
// that calls out pops after the call, or passes `tos` through memory), so that
// the compiler can hold it in a register that calls clobber and leave the ones
// that calls preserve to the others.
// Fuel is charged a straight-line run at a time where control enters one (code.h),
// so that an instruction inside one costs no fuel check. Calls push a `Frame` on the store's
// explicit frame stack and never recurse natively. Every memory and table access is
// bounds-checked against the current size, in 64-bit arithmetic so that no offset
// wraps.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "plugin/wasm/code.h"

namespace plugin::wasm::code {
namespace {

// Reads an f32 operand from the low 32 bits of its slot and ignores the high half. The slot
// 0x3f800000 gives 1.0f. The bits are reinterpreted, not converted, so a NaN payload survives.
inline float f32_bits(std::uint64_t slot) { return std::bit_cast<float>(static_cast<std::uint32_t>(slot)); }
// Stores a float as its 32-bit pattern, zero-extended, so the high half of an f32 slot is 0. The
// result depends on returning the bits as an integer; converting the float itself would store 1
// for 1.0f instead of 0x3f800000.
inline std::uint64_t f32_slot(float value) { return std::bit_cast<std::uint32_t>(value); }
inline double f64_bits(std::uint64_t slot) { return std::bit_cast<double>(slot); }
inline std::uint64_t f64_slot(double value) { return std::bit_cast<std::uint64_t>(value); }
// Zero-extends an i32 into its slot, whatever its sign: -1 is kept as 0x00000000ffffffff. Results
// pass through here so that i32 slots have one form. Readers still narrow to 32 bits before they
// use the value.
inline std::uint64_t i32_slot(std::uint32_t value) { return value; }

// The smaller of two floats with WebAssembly's rules for NaN and signed zeros, which a bare
// comparison would not give. The order of the tests matters: NaN first, then zeros, then the
// ordinary comparison.
template <class F>
F interp_min(F a, F b) {
  // Adding the operands gives a NaN whenever either one is a NaN. The comparison at the end would
  // be false for a NaN and return b, which may be an ordinary number.
  if (std::isnan(a) || std::isnan(b)) return a + b;
  // The two zeros compare equal, so the sign bit has to decide: for (-0, +0) a is returned, for
  // (+0, -0) b is, and both give -0.
  if (a == 0 && b == 0) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}
// The mirror of interp_min: the same order of tests, but among zeros the positive one wins.
template <class F>
F interp_max(F a, F b) {
  // As in interp_min, the sum turns a NaN in either operand into a NaN result.
  if (std::isnan(a) || std::isnan(b)) return a + b;
  // For (-0, +0) this returns b and for (+0, -0) it returns a, so +0 comes out either way. Only
  // when both are negative is the result -0.
  if (a == 0 && b == 0) return std::signbit(a) ? b : a;
  // Reached with two numbers that are not both zero, so the comparison is decisive or the two are
  // equal and either will do.
  return a > b ? a : b;
}

// Saturating float-to-integer conversion within [lo, hi): NaN gives 0.
template <class I, class F>
I interp_saturate(F value, double lo_exclusive, double hi_exclusive) {
  // NaN has to be caught first. Every comparison with NaN is false, so the negated test against
  // the lower bound would otherwise return the smallest integer.
  if (std::isnan(value)) return 0;
  // Widening a float to double is exact, so one pair of double bounds serves both source types.
  const double v = static_cast<double>(value);
  // The bound is exclusive and lies below the smallest integer, because the cast truncates toward
  // zero. For int32, -2147483648.5 is above -2147483649.0, passes this test and is cast to
  // -2147483648.
  if (!(v > lo_exclusive)) return std::numeric_limits<I>::min();
  if (!(v < hi_exclusive)) return std::numeric_limits<I>::max();
  // In C++ the cast is defined only when the truncated value fits the integer type, which the two
  // range tests have established by now.
  return static_cast<I>(value);
}

// The error that ends a guest call when a host function fails: it names the import
// and carries the host's failure as its cause.
Error interp_host_failure(const ImportDesc& imported, Error failure) {
  // The text is completed in a statement of its own because the next line moves `failure` away. It
  // reads failure.message while that is still intact.
  std::string message = "host function " + imported.module + "." + imported.name + " failed: " + failure.message;
  return Error{std::move(message), std::nullopt, std::make_shared<const Error>(std::move(failure))};
}

// Calls an imported function with the arguments at `args`, writing its results
// there; the error when the host function fails.
std::optional<Error> interp_call_host(StoreState& s, const Function& callee, std::uint64_t* args) {
  // The host gets a copy of its arguments, because its result span starts at the same address: a
  // host that wrote its first result before reading its arguments would otherwise overwrite them.
  std::uint64_t copied[16];
  std::vector<std::uint64_t> spilled;
  std::span<const std::uint64_t> in;
  // Up to 16 arguments are copied into the native array, so the usual call does not allocate. A
  // longer list goes to the vector.
  if (callee.params <= 16) {
    // With no parameters nothing is copied, and the span made from the array is empty.
    if (callee.params > 0) std::memcpy(copied, args, std::size_t{callee.params} * 8);
    in = std::span<const std::uint64_t>(copied, callee.params);
  } else {
    // The vector is declared outside this branch because `in` points into it until the host
    // function has returned.
    spilled.assign(args, args + callee.params);
    in = spilled;
  }
  // The results land where the arguments began. Since there may be more results than parameters,
  // the buffer at `args` must have room for the larger of the two counts.
  const auto done = s.hosts[callee.import](*s.owner, in, std::span<std::uint64_t>(args, callee.results));
  // The callee's import number selects both the host function and the import's description, so
  // s.hosts and the module's imports must be kept in the same order.
  if (!done) return interp_host_failure(s.m->imports[callee.import], std::move(done.error()));
  return std::nullopt;
}

// Exclusive bounds for a truncating conversion to int32: one below the minimum and one above the
// maximum. Both are exact as doubles, so 2147483647.9 is accepted and truncates to 2147483647,
// while 2147483648.0 is refused.
constexpr double kI32Low = -2147483649.0, kI32High = 2147483648.0;
// The lower bound is -1 and not 0 because values between them truncate to 0: -0.9 is a valid input
// for an unsigned conversion, -1.0 is not.
constexpr double kU32Low = -1.0, kU32High = 4294967296.0;
// Doubles of this size are 2048 apart, so one below the int64 minimum cannot be written. The lower
// bound is the next double down, -(2^63 + 2048), which lets -2^63 itself through. The upper bound
// is 2^63 exactly.
constexpr double kI64Low = -9223372036854777856.0, kI64High = 9223372036854775808.0;
// The upper bound is 2^64, exact as a double. The maximum, 2^64 - 1, is not representable and
// would round up to the same number.
constexpr double kU64Low = -1.0, kU64High = 18446744073709551616.0;

}  // namespace

namespace {

// The interpreter loop; given `table`, it only copies its handlers' addresses there
// (by lowered opcode) and returns. Never inlined nor cloned: the addresses it hands
// out must be those of the one copy that runs.
#if defined(__clang__)
#define PBX_ONE_COPY [[gnu::noinline]]
#else
// The noclone attribute is GCC's, so the clang branch does without it. A second copy of the
// function would have labels at other addresses, and jumping from one copy to a label of another
// is undefined.
#define PBX_ONE_COPY [[gnu::noinline, gnu::noclone]]
#endif
// One function on purpose: the handlers are labels of one body, reached by computed
// goto through the table of their addresses, so that every dispatch is one indirect jump.
// NOLINTNEXTLINE(readability-function-size)
PBX_ONE_COPY std::expected<void, Error> interp_run(StoreState* state, std::uint32_t function, std::uint64_t* io,
                                                   void** table) {
  // Every lowered opcode is used as an index into `labels` and into the table copied from it, so
  // the number of opcodes must not outgrow the table.
  static_assert(op_count <= op_table_size);
  void* labels[op_table_size];
  // Every entry starts at the trapping handler, so an opcode that is not registered below traps
  // instead of jumping through an uninitialised pointer.
  for (void*& l : labels) l = &&L_invalid;
// A table of names, kept as written (clang-format folds it differently on each run).
// clang-format off
#define PBX_WASM_PLAIN_OPS(X)                                                                                   \
  X(0x00) X(0x1a) X(0x1b) X(0x20) X(0x21) X(0x22) X(0x23) X(0x24) X(0x25) X(0x26) X(0x28) X(0x29) X(0x2a)      \
  X(0x2b) X(0x2c) X(0x2d) X(0x2e) X(0x2f) X(0x30) X(0x31) X(0x32) X(0x33) X(0x34) X(0x35) X(0x36) X(0x37)      \
  X(0x38) X(0x39) X(0x3a) X(0x3b) X(0x3c) X(0x3d) X(0x3e) X(0x3f) X(0x40) X(0x41) X(0x42) X(0x43) X(0x44)      \
  X(0x45) X(0x46) X(0x47) X(0x48) X(0x49) X(0x4a) X(0x4b) X(0x4c) X(0x4d) X(0x4e) X(0x4f) X(0x50) X(0x51)      \
  X(0x52) X(0x53) X(0x54) X(0x55) X(0x56) X(0x57) X(0x58) X(0x59) X(0x5a) X(0x5b) X(0x5c) X(0x5d) X(0x5e)      \
  X(0x5f) X(0x60) X(0x61) X(0x62) X(0x63) X(0x64) X(0x65) X(0x66) X(0x67) X(0x68) X(0x69) X(0x6a) X(0x6b)      \
  X(0x6c) X(0x6d) X(0x6e) X(0x6f) X(0x70) X(0x71) X(0x72) X(0x73) X(0x74) X(0x75) X(0x76) X(0x77) X(0x78)      \
  X(0x79) X(0x7a) X(0x7b) X(0x7c) X(0x7d) X(0x7e) X(0x7f) X(0x80) X(0x81) X(0x82) X(0x83) X(0x84) X(0x85)      \
  X(0x86) X(0x87) X(0x88) X(0x89) X(0x8a) X(0x8b) X(0x8c) X(0x8d) X(0x8e) X(0x8f) X(0x90) X(0x91) X(0x92)      \
  X(0x93) X(0x94) X(0x95) X(0x96) X(0x97) X(0x98) X(0x99) X(0x9a) X(0x9b) X(0x9c) X(0x9d) X(0x9e) X(0x9f)      \
  X(0xa0) X(0xa1) X(0xa2) X(0xa3) X(0xa4) X(0xa5) X(0xa6) X(0xa7) X(0xa8) X(0xa9) X(0xaa) X(0xab) X(0xac)      \
  X(0xad) X(0xae) X(0xaf) X(0xb0) X(0xb1) X(0xb2) X(0xb3) X(0xb4) X(0xb5) X(0xb6) X(0xb7) X(0xb8) X(0xb9)      \
  X(0xba) X(0xbb) X(0xbc) X(0xbd) X(0xbe) X(0xbf) X(0xc0) X(0xc1) X(0xc2) X(0xc3) X(0xc4) X(0xd0) X(0xd1)      \
  X(0xd2) X(0x100) X(0x101) X(0x102) X(0x103) X(0x104) X(0x105) X(0x106) X(0x107) X(0x108) X(0x109) X(0x10a)   \
  X(0x10b) X(0x10c) X(0x10d) X(0x10e) X(0x10f) X(0x110) X(0x111)
// clang-format on
#define PBX_WASM_REGISTER(c) labels[c] = &&L_##c;
  // These entries are indexed by the hexadecimal number itself, and the same spelling is pasted
  // into the label. A handler must therefore be written with exactly the digits of the list, as in
  // L_0x6a. An entry without a label does not compile.
  PBX_WASM_PLAIN_OPS(PBX_WASM_REGISTER)
#undef PBX_WASM_REGISTER
#undef PBX_WASM_PLAIN_OPS
  labels[op_jump] = &&L_jump;
  // The _loop forms differ from the plain ones in one step: after moving to the target they check
  // the epoch. That check is what lets a deadline interrupt a loop that makes no calls.
  labels[op_jump_loop] = &&L_jump_loop;
  labels[op_br] = &&L_br;
  labels[op_br_loop] = &&L_br_loop;
  labels[op_jump_if] = &&L_jump_if;
  labels[op_jump_if_loop] = &&L_jump_if_loop;
  labels[op_br_if] = &&L_br_if;
  labels[op_br_if_loop] = &&L_br_if_loop;
  labels[op_jump_unless] = &&L_jump_unless;
  labels[op_br_table] = &&L_br_table;
  labels[op_return] = &&L_return;
  labels[op_call] = &&L_call;
  labels[op_call_import] = &&L_call_import;
  labels[op_call_indirect] = &&L_call_indirect;
  labels[op_get_get] = &&L_get_get;
  labels[op_get_const] = &&L_get_const;
  labels[op_set_get] = &&L_set_get;
  labels[op_tee_get] = &&L_tee_get;
// The suffix tells where the operands come from: _k has the second from a constant, _l from a
// local, _lk both from a local and a constant, _ll both from locals. With the plain, _tee and _set
// endings that makes twelve handlers for each operator.
#define PBX_WASM_REGISTER(name, code_)                      \
  labels[op_i32_##name##_k] = &&L_i32_##name##_k;           \
  labels[op_i32_##name##_l] = &&L_i32_##name##_l;           \
  labels[op_i32_##name##_lk] = &&L_i32_##name##_lk;         \
  labels[op_i32_##name##_ll] = &&L_i32_##name##_ll;         \
  labels[op_i32_##name##_k_tee] = &&L_i32_##name##_k_tee;   \
  labels[op_i32_##name##_l_tee] = &&L_i32_##name##_l_tee;   \
  labels[op_i32_##name##_lk_tee] = &&L_i32_##name##_lk_tee; \
  labels[op_i32_##name##_ll_tee] = &&L_i32_##name##_ll_tee; \
  labels[op_i32_##name##_k_set] = &&L_i32_##name##_k_set;   \
  labels[op_i32_##name##_l_set] = &&L_i32_##name##_l_set;   \
  labels[op_i32_##name##_lk_set] = &&L_i32_##name##_lk_set; \
  labels[op_i32_##name##_ll_set] = &&L_i32_##name##_ll_set;
  // One list drives both the registration here and the handler bodies further down. A name added
  // to it also needs its op_ values and a PBX_I32_ operator macro, or the function does not
  // compile.
  PBX_WASM_FUSED_I32(PBX_WASM_REGISTER)
#undef PBX_WASM_REGISTER
#define PBX_WASM_REGISTER(name, code_) labels[op_i64_##name##_k] = &&L_i64_##name##_k;
  PBX_WASM_FUSED_I64(PBX_WASM_REGISTER)
#undef PBX_WASM_REGISTER
#define PBX_WASM_REGISTER(name, code_) labels[op_##name##_l] = &&L_##name##_l;
  PBX_WASM_FUSED_LOADS(PBX_WASM_REGISTER)
  PBX_WASM_FUSED_STORES(PBX_WASM_REGISTER)
#undef PBX_WASM_REGISTER
#define PBX_WASM_REGISTER(name, code_)            \
  labels[op_##name##_k] = &&L_##name##_k;         \
  labels[op_##name##_l_tee] = &&L_##name##_l_tee; \
  labels[op_##name##_k_tee] = &&L_##name##_k_tee;
  PBX_WASM_FUSED_LOADS(PBX_WASM_REGISTER)
#undef PBX_WASM_REGISTER
#define PBX_WASM_REGISTER(name, code_)            \
  labels[op_br_##name] = &&L_br_##name;           \
  labels[op_br_##name##_k] = &&L_br_##name##_k;   \
  labels[op_br_##name##_l] = &&L_br_##name##_l;   \
  labels[op_br_##name##_lk] = &&L_br_##name##_lk; \
  labels[op_br_##name##_ll] = &&L_br_##name##_ll;
  PBX_WASM_FUSED_COMPARES(PBX_WASM_REGISTER)
#undef PBX_WASM_REGISTER
  labels[op_br_eqz] = &&L_br_eqz;
  labels[op_br_eqz_l] = &&L_br_eqz_l;
  labels[op_br_get] = &&L_br_get;
#define PBX_WASM_REGISTER(name, code_)                    \
  labels[op_i32_##name##_s_tee] = &&L_i32_##name##_s_tee; \
  labels[op_i32_##name##_s_set] = &&L_i32_##name##_s_set;
  // A second pass over the same operators, for the forms that take both operands from the stack
  // (_s). They exist only with a local.tee or local.set at the end.
  PBX_WASM_FUSED_I32(PBX_WASM_REGISTER)
#undef PBX_WASM_REGISTER
#define PBX_WASM_REGISTER(name, code_)                    \
  labels[op_i64_##name##_l] = &&L_i64_##name##_l;         \
  labels[op_i64_##name##_lk] = &&L_i64_##name##_lk;       \
  labels[op_i64_##name##_ll] = &&L_i64_##name##_ll;       \
  labels[op_i64_##name##_k_tee] = &&L_i64_##name##_k_tee; \
  labels[op_i64_##name##_k_set] = &&L_i64_##name##_k_set;
  PBX_WASM_FUSED_I64(PBX_WASM_REGISTER)
#undef PBX_WASM_REGISTER
#define PBX_WASM_REGISTER(name, code_)        \
  labels[op_##name##_tee] = &&L_##name##_tee; \
  labels[op_##name##_set] = &&L_##name##_set;
  PBX_WASM_FUSED_LOADS(PBX_WASM_REGISTER)
#undef PBX_WASM_REGISTER
#define PBX_WASM_REGISTER(name, code_)      \
  labels[op_##name##_ll] = &&L_##name##_ll; \
  labels[op_##name##_lk] = &&L_##name##_lk;
  PBX_WASM_FUSED_STORES(PBX_WASM_REGISTER)
#undef PBX_WASM_REGISTER
  labels[op_i32_const_set] = &&L_i32_const_set;
  labels[op_i64_const_set] = &&L_i64_const_set;
  labels[op_get_set] = &&L_get_set;
// Four handlers for one index operator and one load: the index from the stack or from a local,
// each with and without a final local.tee.
#define PBX_WASM_REGISTER_LOOKUP(index, load)                         \
  labels[op_##load##_##index##_k] = &&L_##load##_##index##_k;         \
  labels[op_##load##_##index##_lk] = &&L_##load##_##index##_lk;       \
  labels[op_##load##_##index##_k_tee] = &&L_##load##_##index##_k_tee; \
  labels[op_##load##_##index##_lk_tee] = &&L_##load##_##index##_lk_tee;
// Only shl and `and` are used as index operators here, which makes eight lookup handlers for each
// load in the list.
#define PBX_WASM_REGISTER(name, code_) PBX_WASM_REGISTER_LOOKUP(shl, name) PBX_WASM_REGISTER_LOOKUP(and, name)
  PBX_WASM_FUSED_LOADS(PBX_WASM_REGISTER)
#undef PBX_WASM_REGISTER
#undef PBX_WASM_REGISTER_LOOKUP
#define PBX_WASM_REGISTER(name, code_)      \
  labels[op_##name##_lk] = &&L_##name##_lk; \
  labels[op_##name##_lk_tee] = &&L_##name##_lk_tee;
  PBX_WASM_FUSED_LOADS(PBX_WASM_REGISTER)
#undef PBX_WASM_REGISTER
  labels[op_br_i64_eqz] = &&L_br_i64_eqz;
  labels[op_br_i64_eqz_l] = &&L_br_i64_eqz_l;
#define PBX_WASM_REGISTER(name, code_)                      \
  labels[op_##name##_of] = &&L_##name##_of;                 \
  labels[op_##name##_of_l] = &&L_##name##_of_l;             \
  labels[op_##name##_of_lk] = &&L_##name##_of_lk;           \
  labels[op_##name##_of_add] = &&L_##name##_of_add;         \
  labels[op_##name##_of_add_tee] = &&L_##name##_of_add_tee; \
  labels[op_##name##_of_lk_or] = &&L_##name##_of_lk_or;     \
  labels[op_##name##_of_lk_or_tee] = &&L_##name##_of_lk_or_tee;
  // In these names _of marks a load whose index is itself loaded from memory. The ending tells how
  // the address is formed and whether the value is then added or or-ed into the top of the stack.
  PBX_WASM_FUSED_INDEXED(PBX_WASM_REGISTER)
#undef PBX_WASM_REGISTER
  if (table != nullptr) {
    // This has to come before `state` is touched: bind_handlers passes null for it and for `io`,
    // and wants only the addresses.
    std::copy(labels, labels + op_table_size, table);
    return {};
  }

  StoreState& s = *state;
  const ModuleData& m = *s.m;
  const Function* const funcs = m.functions.data();
  // An imported function called from outside needs no frame or operand stack. The host reads its
  // arguments from `io` and writes its results there, and neither the epoch nor the fuel is
  // consulted.
  if (funcs[function].imported) {
    std::optional<Error> failed = interp_call_host(s, funcs[function], io);
    if (failed) return std::unexpected(std::move(*failed));
    return {};
  }

  const Ins* const code = m.code.data();
  const Branch* const branches = m.branches.data();
  // The code, the branches, the stack, the frames and the globals are reached through raw pointers
  // taken once here. None of these arrays may be reallocated while the loop runs, not even by a
  // host function it calls.
  std::uint64_t* const stack = s.stack.get();
  Frame* const frames = s.frames.get();
  // The last usable frame. The entry function occupies the first one, so at most max_frames
  // functions can be active at once.
  const Frame* const frames_last = frames + max_frames - 1;
  // The counter is only compared with the deadline and guards no other data, so its loads can be
  // relaxed.
  const std::atomic<std::uint64_t>& epoch = s.engine->epoch_counter();
  std::uint64_t* const globals = s.globals.data();
  // The load and store handlers work on the first memory only. Without one the size is 0, so every
  // access fails its bounds check before the null base could be used.
  LinearMemory* const memory0 = s.memories.empty() ? nullptr : &s.memories[0];
  // The base is read once and never reloaded, while the size is refreshed after a growth or a host
  // call. This holds only as long as a memory grows in place, without moving.
  std::uint8_t* mem = memory0 ? memory0->base : nullptr;
  std::uint64_t mem_size = memory0 ? memory0->size : 0;
  // The fuel left is `fuel` + `metered`: `fuel` is charged a straight-line run at a
  // time, `metered` (from the first run that costs more than `fuel`) one
  // instruction at a time.
  std::uint64_t fuel = s.fuel;
  // At most one of the two counters is in use: meter_run empties `fuel` into `metered`. The sum is
  // what gets written to the store, so the total stays right in either mode.
  std::uint64_t metered = 0;
  std::uint64_t deadline = s.deadline;
  // The trap macros set this just before they jump to the shared exit. The starting value is a
  // placeholder that is not reported unless a handler sets the same kind.
  TrapKind trap = TrapKind::unreachable;
  std::optional<Error> failure;

  const Function& entry = funcs[function];
  std::uint64_t* fp = stack;
  // Points one past the top operand's slot. It is set once the entry function is known to fit on
  // the stack.
  std::uint64_t* sp = nullptr;
  std::uint64_t tos = 0;  // the top of the operand stack, when it has one (above)
  // Where `tos` waits while the deadline callback runs: in memory (above).
  volatile std::uint64_t saved_top = 0;
  const Ins* pc = nullptr;
  Frame* frame = frames;
  // Carries the function being called from the call handlers to the shared labels `enter` and
  // `call_host`, which take no other argument.
  const Function* callee = nullptr;

  // The whole frame is checked before anything is written, so that pushes need no check of their
  // own. With 2 parameters, 3 locals and a maximum height of 4, the frame takes 2 + 3 + 1 + 4 = 10
  // slots. The first term is widened so that the sum cannot wrap at 32 bits.
  if (std::uint64_t{entry.params} + entry.locals + 1 + entry.max_height > max_stack_slots) {
    trap = TrapKind::stack_exhausted;
    // Nothing has been charged and `pc` is still null, so the exit that computes a refund from the
    // instruction at `pc` must be bypassed.
    goto trapped_exactly;
  }
  // Parameters are simply the first locals, numbered from 0 at `fp`, and the declared locals
  // follow them.
  if (entry.params > 0) std::memcpy(fp, io, std::size_t{entry.params} * 8);
  // WebAssembly locals start at zero, and the stack may still hold values from an earlier call.
  std::memset(fp + entry.params, 0, (std::size_t{entry.locals} + 1) * 8);  // and the spare slot
  // With 2 parameters and 3 locals the spare slot is fp[5] and sp is fp + 6. The first push then
  // writes the meaningless old `tos` to fp[5], where it harms no local.
  sp = fp + entry.params + entry.locals + 1;
  // A null return address marks the outermost frame. L_return recognises it and leaves the loop
  // instead of going on in a caller.
  frame->return_pc = nullptr;
  frame->fp = nullptr;
  pc = code + entry.entry;

// Holds the memory's base and size, and the top of the stack, in registers at
// every jump to a handler. The compiler would otherwise keep the base and size on
// the native stack across the handlers, one more load in every memory access.
#define PBX_PIN() __asm__("" : "+r"(mem), "+r"(mem_size), "+r"(tos))
// Enters the straight-line run at pc: charges it whole, or, when the fuel left is
// short of its cost, charges it one instruction at a time.
#define PBX_RUN()                                             \
  do {                                                        \
    if (__builtin_expect(fuel < pc->cost, 0)) goto meter_run; \
    fuel -= pc->cost;                                         \
    PBX_PIN();                                                \
    goto * pc->run;                                           \
  } while (0)
// Used after a control instruction has let execution fall through. What follows starts a new run,
// which the charge for the previous one did not cover.
#define PBX_NEXT_RUN() \
  do {                 \
    ++pc;              \
    PBX_RUN();         \
  } while (0)
// Goes on within a straight-line run, already charged.
#define PBX_DISPATCH() \
  do {                 \
    PBX_PIN();         \
    goto * pc->run;    \
  } while (0)
// Steps to the next instruction of the same run. It must not be used after an instruction that
// ends a run, or the next run would execute without being charged.
#define PBX_NEXT()  \
  do {              \
    ++pc;           \
    PBX_PIN();      \
    goto * pc->run; \
  } while (0)
// A trap at the instruction at pc, or at `at` (an instruction of the fused run at
// pc): the instructions after it in its straight-line run are not charged.
#define PBX_TRAP(kind) \
  do {                 \
    trap = (kind);     \
    goto trapped;      \
  } while (0)
// Moving `pc` matters beyond reporting: the exit reads the cost at `pc` to work out the refund.
// Without the move, a fused load that traps would give back the charge of instructions that count
// as executed, the load included.
#define PBX_TRAP_AT(kind, at) \
  do {                        \
    trap = (kind);            \
    pc = (at);                \
    goto trapped;             \
  } while (0)
// Checked where control enters a loop's or a function's straight-line run, before
// the run is charged.
#define PBX_EPOCH()                                                               \
  do {                                                                            \
    if (__builtin_expect(epoch.load(std::memory_order_relaxed) >= deadline, 0)) { \
      s.fuel = fuel + metered;                                                    \
      saved_top = tos;                                                            \
      if (!s.on_deadline || !s.on_deadline(*s.owner)) {                           \
        trap = TrapKind::interrupt;                                               \
        goto trapped_exactly;                                                     \
      }                                                                           \
      tos = saved_top;                                                            \
      deadline = s.deadline = epoch.load(std::memory_order_relaxed) + 1;          \
    }                                                                             \
  } while (0)
// Moves the `keep` values on top of the stack down over the `drop` below them. One
// kept value stays in `tos`; more move through memory, the top included.
#define PBX_BRANCH_ADJUST(drop, keep)                                         \
  do {                                                                        \
    const std::uint32_t pbx_drop = (drop), pbx_keep = (keep);                 \
    if (pbx_keep > 1) {                                                       \
      sp[-1] = tos;                                                           \
      std::uint64_t* pbx_from = sp - pbx_keep;                                \
      std::memmove(pbx_from - pbx_drop, pbx_from, std::size_t{pbx_keep} * 8); \
      sp -= pbx_drop;                                                         \
      tos = sp[-1];                                                           \
    } else {                                                                  \
      sp -= pbx_drop;                                                         \
      if (pbx_keep == 0) tos = sp[-1];                                        \
    }                                                                         \
  } while (0)
// Pushes a value: the old top goes to memory.
#define PBX_PUSH(value)                      \
  do {                                       \
    const std::uint64_t pbx_value = (value); \
    sp[-1] = tos;                            \
    ++sp;                                    \
    tos = pbx_value;                         \
  } while (0)
// Pops `n` values, after their use: the new top comes from memory. The empty asm
// makes the load use the new sp, so that the old one is dead and the two do not
// compete for a register (the compiler would otherwise keep the new one on the
// native stack).
#define PBX_POP(n)          \
  do {                      \
    sp -= (n);              \
    __asm__("" : "+r"(sp)); \
    tos = sp[-1];           \
  } while (0)

  // Moving everything to `metered` leaves `fuel` at 0. A run costs at least 1, so each run then
  // fails the test in PBX_RUN and goes through meter_run, for the whole call.
  if (s.meter_each) {
    metered = fuel;
    fuel = 0;
  }
  // Entering the outermost function counts as a function entry, so a deadline that has already
  // passed is noticed before the first instruction.
  PBX_EPOCH();
  PBX_RUN();

  // ---- control ----
L_0x00:
  // The exit returns what was charged for instructions placed after this one in its run, since
  // they can no longer execute.
  PBX_TRAP(TrapKind::unreachable);
L_jump:
  // Jump targets are absolute indexes into the module's code array, not offsets from the current
  // instruction.
  pc = code + pc->a;
  PBX_RUN();
L_jump_loop:
  pc = code + pc->a;
  // The check comes after `pc` has moved and before the charge, so an interrupt here costs no fuel
  // for the run that never started.
  PBX_EPOCH();
  PBX_RUN();
L_br:
  // The 64-bit operand packs two counts: the values to drop in its low half, the values to keep in
  // its high half. 0x0000000100000002 drops 2 and keeps 1: sp goes down by 2 and the kept value
  // simply stays in `tos`. It must be read before `pc` moves.
  PBX_BRANCH_ADJUST(static_cast<std::uint32_t>(pc->b), static_cast<std::uint32_t>(pc->b >> 32));
  pc = code + pc->a;
  PBX_RUN();
L_br_loop:
  // The stack is adjusted before the epoch check, so the deadline callback runs with the stack
  // already in the state that the loop expects.
  PBX_BRANCH_ADJUST(static_cast<std::uint32_t>(pc->b), static_cast<std::uint32_t>(pc->b >> 32));
  pc = code + pc->a;
  PBX_EPOCH();
  PBX_RUN();
L_jump_if : {
  // The condition is saved before the pop, which overwrites `tos` with the value below it.
  const std::uint32_t c = static_cast<std::uint32_t>(tos);
  PBX_POP(1);
  if (c != 0) {
    pc = code + pc->a;
    PBX_RUN();
  }
  // A conditional jump ends its run on both paths, so falling through has to charge for the
  // following run just as the jump does for its target.
  PBX_NEXT_RUN();
}
L_jump_if_loop : {
  const std::uint32_t c = static_cast<std::uint32_t>(tos);
  PBX_POP(1);
  if (c != 0) {
    // Only the taken path leads back to a loop, so the epoch is checked on this side alone.
    pc = code + pc->a;
    PBX_EPOCH();
    PBX_RUN();
  }
  PBX_NEXT_RUN();
}
L_br_if : {
  const std::uint32_t c = static_cast<std::uint32_t>(tos);
  // The condition has to leave the stack first: the counts to drop and keep refer to the values
  // beneath it.
  PBX_POP(1);
  if (c != 0) {
    // The adjustment belongs to the taken path. When the branch is not taken, the values stay
    // where they are for the code that follows.
    PBX_BRANCH_ADJUST(static_cast<std::uint32_t>(pc->b), static_cast<std::uint32_t>(pc->b >> 32));
    pc = code + pc->a;
    PBX_RUN();
  }
  PBX_NEXT_RUN();
}
L_br_if_loop : {
  const std::uint32_t c = static_cast<std::uint32_t>(tos);
  PBX_POP(1);
  if (c != 0) {
    // The same order as in L_br_loop: adjust the stack, move `pc`, check the epoch, then charge.
    PBX_BRANCH_ADJUST(static_cast<std::uint32_t>(pc->b), static_cast<std::uint32_t>(pc->b >> 32));
    pc = code + pc->a;
    PBX_EPOCH();
    PBX_RUN();
  }
  PBX_NEXT_RUN();
}
L_jump_unless : {
  const std::uint32_t c = static_cast<std::uint32_t>(tos);
  PBX_POP(1);
  // Jumps on zero, the opposite of L_jump_if: this is how an `if` skips its body when the
  // condition is false.
  if (c == 0) {
    pc = code + pc->a;
    PBX_RUN();
  }
  PBX_NEXT_RUN();
}
L_br_table : {
  const std::uint32_t index = static_cast<std::uint32_t>(tos);
  PBX_POP(1);
  const std::uint64_t count = pc->b;
  // The table has count + 1 entries, the default being the last. With a count of 3, index 1 takes
  // the second entry and index 7 the fourth. The index is unsigned, so -1 also selects the
  // default.
  const Branch& b = branches[pc->a + (index < count ? index : count)];
  PBX_BRANCH_ADJUST(b.drop, b.keep);
  pc = code + b.target;
  // Each entry has its own loop flag, because one br_table can lead both back to a loop and
  // forward out of a block.
  if (b.loop) PBX_EPOCH();
  PBX_RUN();
}
L_return : {
  // The results move to the frame's start, through memory when there are more
  // than one; the caller's top is the last result, or loaded when there is none.
  const std::uint32_t n = pc->a;
  // A single result is already in `tos`, where the caller wants it. The store serves the outermost
  // function, whose results `finished` copies from memory.
  if (n == 1) {
    fp[0] = tos;
  } else if (n > 1) {
    // With several results all but the last are in memory, so the last is stored beside them and
    // they can be moved as one block.
    sp[-1] = tos;
    std::uint64_t* results = sp - n;
    // The ranges can overlap, hence memmove. With no parameters or locals and 3 results, the
    // values move from fp + 1 to fp, one slot down.
    if (results != fp) std::memmove(fp, results, std::size_t{n} * 8);
    tos = fp[n - 1];
  }
  // The callee's `fp` is where the caller put the first argument. The results therefore replace
  // the arguments, and the caller's stack pointer follows without having been saved.
  sp = fp + n;
  pc = frame->return_pc;
  fp = frame->fp;
  --frame;
  // This test has to come before the load below. For the outermost function with no results, `sp`
  // is the start of the stack and sp[-1] would lie in front of it.
  if (pc == nullptr) goto finished;
  // With no results the caller's new top is the value beneath the arguments, or its spare slot
  // when there was none. The call handler left it in memory.
  if (n == 0) tos = sp[-1];
  // Execution goes on after the call instruction. That ended its run, so the one that follows is
  // charged only now.
  PBX_RUN();
}
  // A call finds its arguments in memory: the top is stored first (call_indirect
  // pops its index from `tos`, which leaves the rest in memory).
L_call:
  sp[-1] = tos;
  // Only direct calls to functions with code come here. Imported ones have their own opcode, so
  // this path need not test for them.
  callee = &funcs[pc->a];
  goto enter;
L_call_indirect : {
  Table& t = s.tables[pc->b];
  // The index is zero-extended, so a negative i32 becomes a large number and fails the bounds
  // check.
  const std::uint64_t index = static_cast<std::uint32_t>(tos);
  // Dropping the index leaves the last argument in sp[-1], where the callee looks for it. Unlike
  // in the other pops, `tos` is not reloaded, because both ways on from here set it afresh.
  --sp;
  if (index >= t.elements.size()) PBX_TRAP(TrapKind::undefined_element);
  const std::uint64_t ref = t.elements[index];
  // A reference is stored as the function's index plus 1, so that 0 can mean null: function 4 is
  // stored as 5. This check must come before the subtraction below.
  if (ref == 0) PBX_TRAP(TrapKind::uninitialized_element);
  callee = &funcs[ref - 1];
  // The comparison goes through type_ids and not the bare type index, so two type indexes that
  // share an id count as the same signature.
  if (m.type_ids[callee->type] != pc->a) PBX_TRAP(TrapKind::indirect_call_type);
  // A table can hold imported functions too, and these have no code to enter.
  if (callee->imported) goto call_host;
  goto enter;
}
enter : {
  // The arguments are not copied: the callee's frame begins at the first of them. With the stack
  // pointer at slot 20 and 2 parameters, the callee's locals start at slot 18.
  std::uint64_t* callee_fp = sp - callee->params;
  // Two limits guard against runaway recursion, the number of frames and the number of slots. Both
  // are tested before the new frame is written, so a trap leaves the caller's state as it was.
  if (frame == frames_last ||
      static_cast<std::uint64_t>(callee_fp - stack) + callee->params + callee->locals + 1 + callee->max_height >
          max_stack_slots)
    PBX_TRAP(TrapKind::stack_exhausted);
  ++frame;
  // Only the return address and the caller's frame pointer need saving. This has to happen before
  // `fp` is overwritten two lines below.
  frame->return_pc = pc + 1;
  frame->fp = fp;
  fp = callee_fp;
  sp = fp + callee->params;
  // The loop runs locals + 1 times, because of the `<=`. The parameters before these slots keep
  // the values the caller passed.
  for (std::uint32_t i = 0; i <= callee->locals; ++i) *sp++ = 0;  // and the spare slot
  tos = 0;  // the callee's stack is empty; set, so that the caller's top is dead here
  pc = code + callee->entry;
  // Checking at every function entry lets a deadline stop deep recursion as well, not only loops.
  PBX_EPOCH();
  PBX_RUN();
}
L_call_import:
  sp[-1] = tos;
  // `callee` must be set before the jump, since `call_host` takes the parameter and result counts
  // from it.
  callee = &funcs[pc->a];
  goto call_host;
call_host : {
  std::uint64_t* args = sp - callee->params;
  // The store's fuel is brought up to date so that the host function sees what is left. The locals
  // remain the ones that count: they are not read back after the call.
  s.fuel = fuel + metered;
  failure = interp_call_host(s, *callee, args);
  // The host's own error is returned, with the import's name added, not a trap. It leaves through
  // an exit that refunds nothing, as the call is the last instruction of its run.
  if (failure) goto failed;
  // The stack shrinks or grows by the difference between results and parameters. With 3 arguments
  // and 1 result, it ends 2 slots lower.
  sp = args + callee->results;
  tos = sp[-1];  // the last result, or the caller's top
  // The host may have grown the memory. With the old size, accesses to the new pages would trap.
  mem_size = memory0 ? memory0->size : 0;
  PBX_NEXT_RUN();
}

  // ---- parametric and variables ----
L_0x1a:
  // Drops the top value. The pop already does all the work, including loading the next value into
  // `tos`.
  PBX_POP(1);
  PBX_NEXT();
L_0x1b : {
  const std::uint32_t c = static_cast<std::uint32_t>(tos);
  // The operands lie as first, second, condition, with the condition in `tos`. A nonzero condition
  // selects the first, which is the deepest of the three.
  const std::uint64_t first = sp[-3], second = sp[-2];
  // Three values are consumed and one is produced, so the stack falls by 2. The result stays in
  // `tos`, so nothing is stored.
  sp -= 2;
  tos = c != 0 ? first : second;
  PBX_NEXT();
}
L_0x20:
  // Parameters and declared locals share one numbering from the frame pointer, so a single index
  // reaches both.
  PBX_PUSH(fp[pc->a]);
  PBX_NEXT();
L_0x21:
  // The store has to come before the pop, which replaces `tos`.
  fp[pc->a] = tos;
  PBX_POP(1);
  PBX_NEXT();
L_0x22:
  // Keeps the value on the stack as well, so neither `sp` nor `tos` changes.
  fp[pc->a] = tos;
  PBX_NEXT();
L_0x23:
  // A global occupies one 64-bit slot in the same form as an operand, so it is copied whole
  // whatever its type.
  PBX_PUSH(globals[pc->a]);
  PBX_NEXT();
L_0x24:
  globals[pc->a] = tos;
  PBX_POP(1);
  PBX_NEXT();
L_0x25 : {
  const Table& t = s.tables[pc->a];
  // The size is read from the table at each access and not kept in a local as the memory's is, so
  // a table that has grown is seen at once.
  const std::uint64_t i = static_cast<std::uint32_t>(tos);
  if (i >= t.elements.size()) PBX_TRAP(TrapKind::table_out_of_bounds);
  tos = t.elements[i];
  PBX_NEXT();
}
L_0x26 : {
  Table& t = s.tables[pc->a];
  // The index lies below the new value, which is in `tos`.
  const std::uint64_t i = static_cast<std::uint32_t>(sp[-2]);
  if (i >= t.elements.size()) PBX_TRAP(TrapKind::table_out_of_bounds);
  // References are stored in tables in the form they have on the stack, so null stays 0 and no
  // conversion is needed.
  t.elements[i] = tos;
  PBX_POP(2);
  PBX_NEXT();
}

// ---- memory ----
#define PBX_LOAD(code_, T, convert)                                                  \
  L_##code_ : {                                                                      \
    const std::uint64_t ea = std::uint64_t{static_cast<std::uint32_t>(tos)} + pc->a; \
    if (ea + sizeof(T) > mem_size) PBX_TRAP(TrapKind::memory_out_of_bounds);         \
    T v;                                                                             \
    std::memcpy(&v, mem + ea, sizeof(T));                                            \
    tos = (convert);                                                                 \
    PBX_NEXT();                                                                      \
  }
// The address lies under the value. Address and offset are added in 64 bits, so the sum cannot
// wrap. In a memory of 65536 bytes, a 4-byte store at 65533 needs 65537 and traps. The check
// covers the whole width, so a trapping store writes no byte.
#define PBX_STORE(code_, T, value)                                                      \
  L_##code_ : {                                                                         \
    const std::uint64_t ea = std::uint64_t{static_cast<std::uint32_t>(sp[-2])} + pc->a; \
    if (ea + sizeof(T) > mem_size) PBX_TRAP(TrapKind::memory_out_of_bounds);            \
    const std::uint64_t slot = tos;                                                     \
    const T v = (value);                                                                \
    std::memcpy(mem + ea, &v, sizeof(T));                                               \
    PBX_POP(2);                                                                         \
    PBX_NEXT();                                                                         \
  }
  // The conversion decides how a narrow value fills its slot. A signed byte 0x80 becomes
  // 0x00000000ffffff80 when loaded as i32 and 0xffffffffffffff80 as i64. Floats are loaded as
  // plain integers of their width, so their bits stay unchanged.
  PBX_LOAD(0x28, std::uint32_t, std::uint64_t{v})
  PBX_LOAD(0x29, std::uint64_t, v)
  PBX_LOAD(0x2a, std::uint32_t, std::uint64_t{v})
  PBX_LOAD(0x2b, std::uint64_t, v)
  PBX_LOAD(0x2c, std::int8_t, i32_slot(static_cast<std::uint32_t>(static_cast<std::int32_t>(v))))
  PBX_LOAD(0x2d, std::uint8_t, std::uint64_t{v})
  PBX_LOAD(0x2e, std::int16_t, i32_slot(static_cast<std::uint32_t>(static_cast<std::int32_t>(v))))
  PBX_LOAD(0x2f, std::uint16_t, std::uint64_t{v})
  PBX_LOAD(0x30, std::int8_t, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)))
  PBX_LOAD(0x31, std::uint8_t, std::uint64_t{v})
  PBX_LOAD(0x32, std::int16_t, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)))
  PBX_LOAD(0x33, std::uint16_t, std::uint64_t{v})
  PBX_LOAD(0x34, std::int32_t, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)))
  PBX_LOAD(0x35, std::uint32_t, std::uint64_t{v})
  PBX_STORE(0x36, std::uint32_t, static_cast<std::uint32_t>(slot))
  PBX_STORE(0x37, std::uint64_t, slot)
  PBX_STORE(0x38, std::uint32_t, static_cast<std::uint32_t>(slot))
  PBX_STORE(0x39, std::uint64_t, slot)
  PBX_STORE(0x3a, std::uint8_t, static_cast<std::uint8_t>(slot))
  PBX_STORE(0x3b, std::uint16_t, static_cast<std::uint16_t>(slot))
  PBX_STORE(0x3c, std::uint8_t, static_cast<std::uint8_t>(slot))
  PBX_STORE(0x3d, std::uint16_t, static_cast<std::uint16_t>(slot))
  PBX_STORE(0x3e, std::uint32_t, static_cast<std::uint32_t>(slot))
#undef PBX_LOAD
#undef PBX_STORE
L_0x3f:
  // The size is kept in bytes, while WebAssembly counts pages of 65536 bytes: 131072 bytes push a
  // 2.
  PBX_PUSH(mem_size / 65536);
  PBX_NEXT();
L_0x40 : {
  // The operand is the number of pages to add. It is passed by value and `tos` is replaced by the
  // result, so no operand has to survive the call in a register.
  const std::int64_t old = grow_memory(s, static_cast<std::uint32_t>(tos));
  // The result goes through int32 and uint32 so that it fills an i32 slot properly: -1 becomes
  // 0x00000000ffffffff and not 64 ones.
  tos = i32_slot(static_cast<std::uint32_t>(static_cast<std::int32_t>(old)));
  // The bounds checks compare with this local, so without the refresh the pages just added would
  // stay out of reach.
  mem_size = memory0 ? memory0->size : 0;
  PBX_NEXT();
}

  // ---- constants ----
L_0x41:
  // A 32-bit constant is zero-extended into the slot, the same form that i32_slot gives.
  PBX_PUSH(pc->a);
  PBX_NEXT();
L_0x42:
  // A 64-bit constant does not fit the 32-bit operand and comes from the wide one.
  PBX_PUSH(pc->b);
  PBX_NEXT();
L_0x43:
  // A float constant is stored as its bit pattern, so it is pushed like an integer and no
  // conversion can alter it.
  PBX_PUSH(pc->a);
  PBX_NEXT();
L_0x44:
  PBX_PUSH(pc->b);
  PBX_NEXT();

  // ---- numeric ----
#define PBX_UNARY(code_, in, expr) \
  L_##code_ : {                    \
    const auto a = in(tos);        \
    tos = (expr);                  \
    PBX_NEXT();                    \
  }
// The right operand is on top and the left one below it, so `a - b` keeps the order in which the
// guest pushed them. `expr` refers to the operands by the names `a` and `b`. The slot given up by
// --sp need not be cleared, because the one at sp[-1] may be stale.
#define PBX_BINARY(code_, in, expr) \
  L_##code_ : {                     \
    const auto b = in(tos);         \
    const auto a = in(sp[-2]);      \
    --sp;                           \
    tos = (expr);                   \
    PBX_NEXT();                     \
  }
#define PBX_U32(slot) static_cast<std::uint32_t>(slot)
// Goes through uint32 first so that only the low half of the slot counts: 0x00000000ffffffff reads
// as -1.
#define PBX_S32(slot) static_cast<std::int32_t>(static_cast<std::uint32_t>(slot))
#define PBX_U64(slot) static_cast<std::uint64_t>(slot)
#define PBX_S64(slot) static_cast<std::int64_t>(slot)
#define PBX_F32(slot) f32_bits(slot)
#define PBX_F64(slot) f64_bits(slot)
// A comparison yields an i32 that is exactly 0 or 1.
#define PBX_BOOL(x) static_cast<std::uint64_t>((x) ? 1 : 0)

  // Signed and unsigned comparisons differ only in how the operands are read: -1 < 1 holds as S32,
  // but as U32 the left side is 4294967295. For floats, a comparison with NaN gives 0, except for
  // `!=`, which gives 1.
  PBX_UNARY(0x45, PBX_U32, PBX_BOOL(a == 0))
  PBX_BINARY(0x46, PBX_U32, PBX_BOOL(a == b))
  PBX_BINARY(0x47, PBX_U32, PBX_BOOL(a != b))
  PBX_BINARY(0x48, PBX_S32, PBX_BOOL(a < b))
  PBX_BINARY(0x49, PBX_U32, PBX_BOOL(a < b))
  PBX_BINARY(0x4a, PBX_S32, PBX_BOOL(a > b))
  PBX_BINARY(0x4b, PBX_U32, PBX_BOOL(a > b))
  PBX_BINARY(0x4c, PBX_S32, PBX_BOOL(a <= b))
  PBX_BINARY(0x4d, PBX_U32, PBX_BOOL(a <= b))
  PBX_BINARY(0x4e, PBX_S32, PBX_BOOL(a >= b))
  PBX_BINARY(0x4f, PBX_U32, PBX_BOOL(a >= b))
  PBX_UNARY(0x50, PBX_U64, PBX_BOOL(a == 0))
  PBX_BINARY(0x51, PBX_U64, PBX_BOOL(a == b))
  PBX_BINARY(0x52, PBX_U64, PBX_BOOL(a != b))
  PBX_BINARY(0x53, PBX_S64, PBX_BOOL(a < b))
  PBX_BINARY(0x54, PBX_U64, PBX_BOOL(a < b))
  PBX_BINARY(0x55, PBX_S64, PBX_BOOL(a > b))
  PBX_BINARY(0x56, PBX_U64, PBX_BOOL(a > b))
  PBX_BINARY(0x57, PBX_S64, PBX_BOOL(a <= b))
  PBX_BINARY(0x58, PBX_U64, PBX_BOOL(a <= b))
  PBX_BINARY(0x59, PBX_S64, PBX_BOOL(a >= b))
  PBX_BINARY(0x5a, PBX_U64, PBX_BOOL(a >= b))
  PBX_BINARY(0x5b, PBX_F32, PBX_BOOL(a == b))
  PBX_BINARY(0x5c, PBX_F32, PBX_BOOL(a != b))
  PBX_BINARY(0x5d, PBX_F32, PBX_BOOL(a < b))
  PBX_BINARY(0x5e, PBX_F32, PBX_BOOL(a > b))
  PBX_BINARY(0x5f, PBX_F32, PBX_BOOL(a <= b))
  PBX_BINARY(0x60, PBX_F32, PBX_BOOL(a >= b))
  PBX_BINARY(0x61, PBX_F64, PBX_BOOL(a == b))
  PBX_BINARY(0x62, PBX_F64, PBX_BOOL(a != b))
  PBX_BINARY(0x63, PBX_F64, PBX_BOOL(a < b))
  PBX_BINARY(0x64, PBX_F64, PBX_BOOL(a > b))
  PBX_BINARY(0x65, PBX_F64, PBX_BOOL(a <= b))
  PBX_BINARY(0x66, PBX_F64, PBX_BOOL(a >= b))

  PBX_UNARY(0x67, PBX_U32, i32_slot(static_cast<std::uint32_t>(std::countl_zero(a))))
  PBX_UNARY(0x68, PBX_U32, i32_slot(static_cast<std::uint32_t>(std::countr_zero(a))))
  PBX_UNARY(0x69, PBX_U32, i32_slot(static_cast<std::uint32_t>(std::popcount(a))))
  PBX_BINARY(0x6a, PBX_U32, i32_slot(a + b))
  PBX_BINARY(0x6b, PBX_U32, i32_slot(a - b))
  PBX_BINARY(0x6c, PBX_U32, i32_slot(a * b))
L_0x6d : {
  const std::int32_t b = PBX_S32(tos), a = PBX_S32(sp[-2]);
  // Traps are raised before the stack changes. In C++ a division by zero is undefined, so the test
  // cannot be left to the processor.
  if (b == 0) PBX_TRAP(TrapKind::integer_divide_by_zero);
  // -2147483648 / -1 would be 2147483648, one more than an int32 can hold. It is the only quotient
  // that overflows.
  if (a == std::numeric_limits<std::int32_t>::min() && b == -1) PBX_TRAP(TrapKind::integer_overflow);
  --sp;
  tos = i32_slot(static_cast<std::uint32_t>(a / b));
  PBX_NEXT();
}
L_0x6e : {
  // Without a sign no quotient can overflow, so the zero test is enough.
  const std::uint32_t b = PBX_U32(tos), a = PBX_U32(sp[-2]);
  if (b == 0) PBX_TRAP(TrapKind::integer_divide_by_zero);
  --sp;
  tos = i32_slot(a / b);
  PBX_NEXT();
}
L_0x6f : {
  const std::int32_t b = PBX_S32(tos), a = PBX_S32(sp[-2]);
  if (b == 0) PBX_TRAP(TrapKind::integer_divide_by_zero);
  --sp;
  // Any remainder by -1 is 0. Computing it for the smallest int32 would be undefined in C++,
  // because the matching quotient overflows. WebAssembly defines the result as 0, so there is no
  // trap here.
  tos = (b == -1) ? 0 : i32_slot(static_cast<std::uint32_t>(a % b));
  PBX_NEXT();
}
L_0x70 : {
  const std::uint32_t b = PBX_U32(tos), a = PBX_U32(sp[-2]);
  if (b == 0) PBX_TRAP(TrapKind::integer_divide_by_zero);
  --sp;
  tos = i32_slot(a % b);
  PBX_NEXT();
}
  // Shift counts are taken modulo 32, as WebAssembly requires, so a shift by 33 shifts by 1.
  // Without the mask, a count of 32 or more would be undefined in C++. The arithmetic right shift
  // casts to a signed type so that the sign bit is copied in.
  PBX_BINARY(0x71, PBX_U32, i32_slot(a & b))
  PBX_BINARY(0x72, PBX_U32, i32_slot(a | b))
  PBX_BINARY(0x73, PBX_U32, i32_slot(a ^ b))
  PBX_BINARY(0x74, PBX_U32, i32_slot(a << (b & 31)))
  PBX_BINARY(0x75, PBX_U32, i32_slot(static_cast<std::uint32_t>(static_cast<std::int32_t>(a) >> (b & 31))))
  PBX_BINARY(0x76, PBX_U32, i32_slot(a >> (b & 31)))
  PBX_BINARY(0x77, PBX_U32, i32_slot(std::rotl(a, static_cast<int>(b & 31))))
  PBX_BINARY(0x78, PBX_U32, i32_slot(std::rotr(a, static_cast<int>(b & 31))))

  PBX_UNARY(0x79, PBX_U64, static_cast<std::uint64_t>(std::countl_zero(a)))
  PBX_UNARY(0x7a, PBX_U64, static_cast<std::uint64_t>(std::countr_zero(a)))
  PBX_UNARY(0x7b, PBX_U64, static_cast<std::uint64_t>(std::popcount(a)))
  PBX_BINARY(0x7c, PBX_U64, a + b)
  PBX_BINARY(0x7d, PBX_U64, a - b)
  PBX_BINARY(0x7e, PBX_U64, a * b)
L_0x7f : {
  const std::int64_t b = PBX_S64(tos), a = PBX_S64(sp[-2]);
  if (b == 0) PBX_TRAP(TrapKind::integer_divide_by_zero);
  // The same single overflow as for 32 bits: the smallest int64 divided by -1.
  if (a == std::numeric_limits<std::int64_t>::min() && b == -1) PBX_TRAP(TrapKind::integer_overflow);
  --sp;
  tos = static_cast<std::uint64_t>(a / b);
  PBX_NEXT();
}
L_0x80 : {
  // A 64-bit unsigned operand is the slot itself, so no conversion is needed.
  const std::uint64_t b = tos, a = sp[-2];
  if (b == 0) PBX_TRAP(TrapKind::integer_divide_by_zero);
  --sp;
  tos = a / b;
  PBX_NEXT();
}
L_0x81 : {
  const std::int64_t b = PBX_S64(tos), a = PBX_S64(sp[-2]);
  if (b == 0) PBX_TRAP(TrapKind::integer_divide_by_zero);
  --sp;
  // The divisor -1 is set apart for the same reason as in the 32-bit remainder.
  tos = (b == -1) ? 0 : static_cast<std::uint64_t>(a % b);
  PBX_NEXT();
}
L_0x82 : {
  const std::uint64_t b = tos, a = sp[-2];
  if (b == 0) PBX_TRAP(TrapKind::integer_divide_by_zero);
  --sp;
  tos = a % b;
  PBX_NEXT();
}
  // The same operators at full slot width. The counts are masked with 63, so a shift by 65 shifts
  // by 1.
  PBX_BINARY(0x83, PBX_U64, a & b)
  PBX_BINARY(0x84, PBX_U64, a | b)
  PBX_BINARY(0x85, PBX_U64, a ^ b)
  PBX_BINARY(0x86, PBX_U64, a << (b & 63))
  PBX_BINARY(0x87, PBX_U64, static_cast<std::uint64_t>(static_cast<std::int64_t>(a) >> (b & 63)))
  PBX_BINARY(0x88, PBX_U64, a >> (b & 63))
  PBX_BINARY(0x89, PBX_U64, std::rotl(a, static_cast<int>(b & 63)))
  PBX_BINARY(0x8a, PBX_U64, std::rotr(a, static_cast<int>(b & 63)))

  // f32: sign operations work on the bits, so that NaN payloads pass unchanged.
L_0x8b:
  // Clearing the sign bit gives the absolute value. The mask also leaves the high half of the slot
  // at 0.
  tos &= 0x7fffffffu;
  PBX_NEXT();
L_0x8c:
  // Flips the sign without arithmetic, so 0 becomes -0, which subtracting from 0 would not give.
  tos = (tos ^ 0x80000000u) & 0xffffffffu;
  PBX_NEXT();
  // nearbyint follows the current rounding mode. In the default mode ties go to the even number,
  // as WebAssembly asks: 2.5 gives 2 and 3.5 gives 4. std::round would give 3 for the first.
  PBX_UNARY(0x8d, PBX_F32, f32_slot(std::ceil(a)))
  PBX_UNARY(0x8e, PBX_F32, f32_slot(std::floor(a)))
  PBX_UNARY(0x8f, PBX_F32, f32_slot(std::trunc(a)))
  PBX_UNARY(0x90, PBX_F32, f32_slot(std::nearbyint(a)))
  PBX_UNARY(0x91, PBX_F32, f32_slot(std::sqrt(a)))
  PBX_BINARY(0x92, PBX_F32, f32_slot(a + b))
  PBX_BINARY(0x93, PBX_F32, f32_slot(a - b))
  PBX_BINARY(0x94, PBX_F32, f32_slot(a * b))
  PBX_BINARY(0x95, PBX_F32, f32_slot(a / b))
  PBX_BINARY(0x96, PBX_F32, f32_slot(interp_min(a, b)))
  PBX_BINARY(0x97, PBX_F32, f32_slot(interp_max(a, b)))
L_0x98:
  // Magnitude from the left operand, sign from the top one: 3.0 and -1.0 give -3.0. Both are read
  // before --sp moves the slot.
  tos = (sp[-2] & 0x7fffffffu) | (tos & 0x80000000u);
  --sp;
  PBX_NEXT();
L_0x99:
  tos &= 0x7fffffffffffffffull;
  PBX_NEXT();
L_0x9a:
  // All 64 bits of the slot belong to the value, so no mask is needed after the flip, unlike for
  // f32.
  tos ^= 0x8000000000000000ull;
  PBX_NEXT();
  PBX_UNARY(0x9b, PBX_F64, f64_slot(std::ceil(a)))
  PBX_UNARY(0x9c, PBX_F64, f64_slot(std::floor(a)))
  PBX_UNARY(0x9d, PBX_F64, f64_slot(std::trunc(a)))
  PBX_UNARY(0x9e, PBX_F64, f64_slot(std::nearbyint(a)))
  PBX_UNARY(0x9f, PBX_F64, f64_slot(std::sqrt(a)))
  PBX_BINARY(0xa0, PBX_F64, f64_slot(a + b))
  PBX_BINARY(0xa1, PBX_F64, f64_slot(a - b))
  PBX_BINARY(0xa2, PBX_F64, f64_slot(a * b))
  PBX_BINARY(0xa3, PBX_F64, f64_slot(a / b))
  PBX_BINARY(0xa4, PBX_F64, f64_slot(interp_min(a, b)))
  PBX_BINARY(0xa5, PBX_F64, f64_slot(interp_max(a, b)))
L_0xa6:
  // Copies the sign as the f32 form does, with the sign at bit 63.
  tos = (sp[-2] & 0x7fffffffffffffffull) | (tos & 0x8000000000000000ull);
  --sp;
  PBX_NEXT();

  // ---- conversions ----
  PBX_UNARY(0xa7, PBX_U64, i32_slot(static_cast<std::uint32_t>(a)))
#define PBX_TRUNC(code_, in, T, lo, hi)                                \
  L_##code_ : {                                                        \
    const auto a = in(tos);                                            \
    if (std::isnan(a)) PBX_TRAP(TrapKind::bad_conversion);             \
    const double d = static_cast<double>(a);                           \
    if (!(d > (lo) && d < (hi))) PBX_TRAP(TrapKind::integer_overflow); \
    tos = static_cast<std::uint64_t>(static_cast<T>(a));               \
    if constexpr (sizeof(T) == 4) tos &= 0xffffffffu;                  \
    PBX_NEXT();                                                        \
  }
  PBX_TRUNC(0xa8, PBX_F32, std::int32_t, kI32Low, kI32High)
  PBX_TRUNC(0xa9, PBX_F32, std::uint32_t, kU32Low, kU32High)
  PBX_TRUNC(0xaa, PBX_F64, std::int32_t, kI32Low, kI32High)
  PBX_TRUNC(0xab, PBX_F64, std::uint32_t, kU32Low, kU32High)
  PBX_UNARY(0xac, PBX_S32, static_cast<std::uint64_t>(static_cast<std::int64_t>(a)))
  PBX_UNARY(0xad, PBX_U32, std::uint64_t{a})
  PBX_TRUNC(0xae, PBX_F32, std::int64_t, kI64Low, kI64High)
  PBX_TRUNC(0xaf, PBX_F32, std::uint64_t, kU64Low, kU64High)
  PBX_TRUNC(0xb0, PBX_F64, std::int64_t, kI64Low, kI64High)
  PBX_TRUNC(0xb1, PBX_F64, std::uint64_t, kU64Low, kU64High)
#undef PBX_TRUNC
  PBX_UNARY(0xb2, PBX_S32, f32_slot(static_cast<float>(a)))
  PBX_UNARY(0xb3, PBX_U32, f32_slot(static_cast<float>(a)))
  PBX_UNARY(0xb4, PBX_S64, f32_slot(static_cast<float>(a)))
  PBX_UNARY(0xb5, PBX_U64, f32_slot(static_cast<float>(a)))
  PBX_UNARY(0xb6, PBX_F64, f32_slot(static_cast<float>(a)))
  PBX_UNARY(0xb7, PBX_S32, f64_slot(static_cast<double>(a)))
  PBX_UNARY(0xb8, PBX_U32, f64_slot(static_cast<double>(a)))
  PBX_UNARY(0xb9, PBX_S64, f64_slot(static_cast<double>(a)))
  PBX_UNARY(0xba, PBX_U64, f64_slot(static_cast<double>(a)))
  PBX_UNARY(0xbb, PBX_F32, f64_slot(static_cast<double>(a)))
L_0xbc:
L_0xbe:
  // Reinterpreting between i32 and f32 changes no bits, because a slot holds a float as its
  // pattern. Both directions share this code, which only makes sure that the high half is 0.
  tos &= 0xffffffffu;
  PBX_NEXT();
L_0xbd:
L_0xbf:
  // For 64-bit values the pattern fills the slot, so reinterpreting leaves nothing to do but go
  // on.
  PBX_NEXT();
  // Sign extension inside a value: the narrowing cast drops the upper bits and the widening one
  // copies the sign bit. An i32 of 0x180 has the low byte 0x80 and becomes 0xffffff80.
  PBX_UNARY(0xc0, PBX_U32, i32_slot(static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(a)))))
  PBX_UNARY(0xc1, PBX_U32,
            i32_slot(static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(a)))))
  PBX_UNARY(0xc2, PBX_U64, static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(a))))
  PBX_UNARY(0xc3, PBX_U64, static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int16_t>(a))))
  PBX_UNARY(0xc4, PBX_U64, static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(a))))
  PBX_UNARY(0x100, PBX_F32, i32_slot(static_cast<std::uint32_t>(interp_saturate<std::int32_t>(a, kI32Low, kI32High))))
  PBX_UNARY(0x101, PBX_F32, i32_slot(interp_saturate<std::uint32_t>(a, kU32Low, kU32High)))
  PBX_UNARY(0x102, PBX_F64, i32_slot(static_cast<std::uint32_t>(interp_saturate<std::int32_t>(a, kI32Low, kI32High))))
  PBX_UNARY(0x103, PBX_F64, i32_slot(interp_saturate<std::uint32_t>(a, kU32Low, kU32High)))
  PBX_UNARY(0x104, PBX_F32, static_cast<std::uint64_t>(interp_saturate<std::int64_t>(a, kI64Low, kI64High)))
  PBX_UNARY(0x105, PBX_F32, interp_saturate<std::uint64_t>(a, kU64Low, kU64High))
  PBX_UNARY(0x106, PBX_F64, static_cast<std::uint64_t>(interp_saturate<std::int64_t>(a, kI64Low, kI64High)))
  PBX_UNARY(0x107, PBX_F64, interp_saturate<std::uint64_t>(a, kU64Low, kU64High))

  // ---- references ----
L_0xd0:
  // Null is the slot value 0, which no function reference can have.
  PBX_PUSH(0);
  PBX_NEXT();
L_0xd1:
  // Every reference other than 0 is non-null, so one comparison answers the question for the whole
  // slot.
  tos = PBX_BOOL(tos == 0);
  PBX_NEXT();
L_0xd2:
  // Function 0 becomes 1, which keeps it apart from null. The operand is widened before the
  // addition, so even the highest index cannot wrap to 0.
  PBX_PUSH(std::uint64_t{pc->a} + 1);
  PBX_NEXT();

  // ---- bulk memory and tables ----
L_0x108 : {  // memory.init
  // The operands were pushed as destination, source, length, so the length is on top. Each is
  // zero-extended to 64 bits, which keeps the sums below from wrapping.
  const std::uint64_t n = static_cast<std::uint32_t>(tos), src = static_cast<std::uint32_t>(sp[-2]),
                      dst = static_cast<std::uint32_t>(sp[-3]);
  const std::vector<std::uint8_t>& bytes = m.datas[pc->a].bytes;
  // A dropped segment counts as empty. Only a copy of length 0 from offset 0 still succeeds on it.
  const std::uint64_t length = s.data_dropped[pc->a] ? 0 : bytes.size();
  // Both ranges are checked before the first byte moves, so a trap leaves the memory unchanged.
  if (src + n > length || dst + n > mem_size) PBX_TRAP(TrapKind::memory_out_of_bounds);
  // With length 0 the pointers may be null, for instance when there is no memory, and memcpy must
  // not be given those.
  if (n > 0) std::memcpy(mem + dst, bytes.data() + src, n);
  PBX_POP(3);
  PBX_NEXT();
}
L_0x109:
  // Only the store's flag changes. The bytes belong to the module, which the loop treats as
  // constant, and dropping a segment twice has no further effect.
  s.data_dropped[pc->a] = true;
  PBX_NEXT();
L_0x10a : {  // memory.copy
  const std::uint64_t n = static_cast<std::uint32_t>(tos), src = static_cast<std::uint32_t>(sp[-2]),
                      dst = static_cast<std::uint32_t>(sp[-3]);
  if (src + n > mem_size || dst + n > mem_size) PBX_TRAP(TrapKind::memory_out_of_bounds);
  // Source and destination may overlap, and memmove copies as if through a buffer. That is the
  // result WebAssembly requires.
  if (n > 0) std::memmove(mem + dst, mem + src, n);
  PBX_POP(3);
  PBX_NEXT();
}
L_0x10b : {  // memory.fill
  // Length on top, the byte value below it, then the destination.
  const std::uint64_t n = static_cast<std::uint32_t>(tos), dst = static_cast<std::uint32_t>(sp[-3]);
  // Only the low 8 bits of the operand count, so 0x1ff fills with 0xff.
  const auto value = static_cast<std::uint8_t>(sp[-2]);
  if (dst + n > mem_size) PBX_TRAP(TrapKind::memory_out_of_bounds);
  if (n > 0) std::memset(mem + dst, value, n);
  PBX_POP(3);
  PBX_NEXT();
}
L_0x10c : {  // table.init: a segment, b table
  const std::uint64_t n = static_cast<std::uint32_t>(tos), src = static_cast<std::uint32_t>(sp[-2]),
                      dst = static_cast<std::uint32_t>(sp[-3]);
  // The segment's description comes from the module, but whether it was dropped is kept in the
  // store.
  const ElemDef& seg = m.elems[pc->a];
  Table& t = s.tables[pc->b];
  const std::uint64_t length = s.elem_dropped[pc->a] ? 0 : seg.items.size();
  if (src + n > length || dst + n > t.elements.size()) PBX_TRAP(TrapKind::table_out_of_bounds);
  // The entries are expressions and not finished references, so they are evaluated one by one and
  // cannot be copied as a block. The range check above makes the loop complete once it starts.
  for (std::uint64_t i = 0; i < n; ++i) {
    const ConstExpr& item = seg.items[src + i];
    // A function index is turned into a reference by adding 1. A global is read at the time of the
    // copy and already has the slot form, as do the stored bits used for the remaining kinds.
    t.elements[dst + i] = item.kind == ConstExpr::Kind::ref_func ? std::uint64_t{item.index} + 1
                          : item.kind == ConstExpr::Kind::global ? globals[item.index]
                                                                 : item.bits;
  }
  PBX_POP(3);
  PBX_NEXT();
}
L_0x10d:
  // Later table.init instructions see this segment with length 0.
  s.elem_dropped[pc->a] = true;
  PBX_NEXT();
L_0x10e : {  // table.copy: a destination, b source
  const std::uint64_t n = static_cast<std::uint32_t>(tos), src = static_cast<std::uint32_t>(sp[-2]),
                      dst = static_cast<std::uint32_t>(sp[-3]);
  Table& to = s.tables[pc->a];
  const Table& from = s.tables[pc->b];
  // Each range is checked against its own table, since the two may differ in size.
  if (src + n > from.elements.size() || dst + n > to.elements.size()) PBX_TRAP(TrapKind::table_out_of_bounds);
  // Both operands can name the same table, so the ranges may overlap. The factor 8 is the size of
  // one reference in bytes.
  if (n > 0) std::memmove(to.elements.data() + dst, from.elements.data() + src, n * 8);
  PBX_POP(3);
  PBX_NEXT();
}
L_0x10f : {  // table.grow
  const std::uint64_t n = static_cast<std::uint32_t>(tos);
  // The reference to grow with lies under the count. It is read before --sp and passed on
  // unchanged.
  const std::uint64_t value = sp[-2];
  --sp;
  // The narrowing matches that of memory growth, so a result of -1 appears to the guest as the i32
  // 0xffffffff. Nothing has to be refreshed afterwards, because table sizes are not kept in
  // locals.
  tos = i32_slot(static_cast<std::uint32_t>(static_cast<std::int32_t>(grow_table(s, pc->a, n, value))));
  PBX_NEXT();
}
L_0x110:
  PBX_PUSH(s.tables[pc->a].elements.size());
  PBX_NEXT();
L_0x111 : {  // table.fill
  // The operands are ordered as for memory.fill: destination, value, length.
  const std::uint64_t n = static_cast<std::uint32_t>(tos), dst = static_cast<std::uint32_t>(sp[-3]);
  const std::uint64_t value = sp[-2];
  Table& t = s.tables[pc->a];
  if (dst + n > t.elements.size()) PBX_TRAP(TrapKind::table_out_of_bounds);
  // Each element takes the whole reference, not a byte as in memory.fill. A length of 0 writes
  // nothing, even when the destination is the end of the table.
  std::fill_n(t.elements.begin() + static_cast<std::ptrdiff_t>(dst), n, value);
  PBX_POP(3);
  PBX_NEXT();
}

// ---- fused runs ----
// A fused run lies within one straight-line run, which is charged already.
// Ends a run with its conditional jump `j` (br_if or if): taken when `cond`
// holds, for an if when it does not.
#define PBX_FUSED_JUMP(cond, j)                         \
  do {                                                  \
    const Ins* const pbx_jump = (j);                    \
    if ((cond) != (pbx_jump->op == op_jump_unless)) {   \
      pc = code + pbx_jump->a;                          \
      if (pbx_jump->op == op_jump_if_loop) PBX_EPOCH(); \
      PBX_RUN();                                        \
    }                                                   \
    pc = pbx_jump + 1;                                  \
    PBX_RUN();                                          \
  } while (0)
// The i32 operators on unsigned operands; a comparison gives 0 or 1.
#define PBX_I32_add(a, b) ((a) + (b))
// The operands are unsigned, so the result wraps modulo 2^32 as WebAssembly requires: 0 - 1 gives
// 0xffffffff. Signed overflow would be undefined in C++.
#define PBX_I32_sub(a, b) ((a) - (b))
#define PBX_I32_mul(a, b) ((a) * (b))
#define PBX_I32_and(a, b) ((a) & (b))
#define PBX_I32_or(a, b) ((a) | (b))
#define PBX_I32_xor(a, b) ((a) ^ (b))
// The count is masked as in the plain handler. The fused forms have to give the same results,
// because meter_run replaces them by the plain ones when fuel runs short.
#define PBX_I32_shl(a, b) ((a) << ((b)&31))
// The shift is done on the signed value so that the sign bit fills in from the left: 0x80000000
// shifted by 4 gives 0xf8000000.
#define PBX_I32_shr_s(a, b) static_cast<std::uint32_t>(static_cast<std::int32_t>(a) >> ((b)&31))
#define PBX_I32_shr_u(a, b) ((a) >> ((b)&31))
#define PBX_I32_eq(a, b) static_cast<std::uint32_t>((a) == (b))
#define PBX_I32_ne(a, b) static_cast<std::uint32_t>((a) != (b))
// The cast makes the comparison signed: 0xffffffff counts as -1 here and is less than 0. In the _u
// form the same bits are the largest value.
#define PBX_I32_lt_s(a, b) static_cast<std::uint32_t>(static_cast<std::int32_t>(a) < static_cast<std::int32_t>(b))
#define PBX_I32_lt_u(a, b) static_cast<std::uint32_t>((a) < (b))
#define PBX_I32_gt_s(a, b) static_cast<std::uint32_t>(static_cast<std::int32_t>(a) > static_cast<std::int32_t>(b))
#define PBX_I32_gt_u(a, b) static_cast<std::uint32_t>((a) > (b))
#define PBX_I32_le_s(a, b) static_cast<std::uint32_t>(static_cast<std::int32_t>(a) <= static_cast<std::int32_t>(b))
#define PBX_I32_le_u(a, b) static_cast<std::uint32_t>((a) <= (b))
#define PBX_I32_ge_s(a, b) static_cast<std::uint32_t>(static_cast<std::int32_t>(a) >= static_cast<std::int32_t>(b))
#define PBX_I32_ge_u(a, b) static_cast<std::uint32_t>((a) >= (b))
// The i64 operators; a comparison gives 0 or 1.
#define PBX_I64_add(a, b) ((a) + (b))
// As for i32, unsigned arithmetic gives the wrapping that is wanted, here modulo 2^64.
#define PBX_I64_sub(a, b) ((a) - (b))
#define PBX_I64_mul(a, b) ((a) * (b))
#define PBX_I64_and(a, b) ((a) & (b))
#define PBX_I64_or(a, b) ((a) | (b))
#define PBX_I64_xor(a, b) ((a) ^ (b))
#define PBX_I64_shl(a, b) ((a) << ((b)&63))
// The 64-bit arithmetic shift, with the count taken modulo 64.
#define PBX_I64_shr_s(a, b) static_cast<std::uint64_t>(static_cast<std::int64_t>(a) >> ((b)&63))
#define PBX_I64_shr_u(a, b) ((a) >> ((b)&63))
#define PBX_I64_eq(a, b) static_cast<std::uint64_t>((a) == (b))
#define PBX_I64_ne(a, b) static_cast<std::uint64_t>((a) != (b))
#define PBX_I64_lt_u(a, b) static_cast<std::uint64_t>((a) < (b))
#define PBX_I64_gt_u(a, b) static_cast<std::uint64_t>((a) > (b))

L_get_get : {
  // Both locals are read first. The second index comes from the following instruction, which stays
  // in the code array with its own operands and is skipped below.
  const std::uint64_t first = fp[pc->a], second = fp[pc[1].a];
  // Two pushes in one: the old top and the first value go to memory, and the second becomes the
  // top. Afterwards sp[-2] holds the first value and sp[-1] is stale, just as two single pushes
  // would leave them.
  sp[-1] = tos;
  sp[0] = first;
  tos = second;
  sp += 2;
  pc += 2;
  PBX_DISPATCH();
}
L_get_const : {
  const std::uint64_t first = fp[pc->a];
  sp[-1] = tos;
  sp[0] = first;
  // Here the second value is the i32 constant held by the following instruction.
  tos = pc[1].a;
  sp += 2;
  pc += 2;
  PBX_DISPATCH();
}
L_set_get:
  // The store must come before the load: when both instructions name the same local, the load has
  // to see the new value. The pop and the push cancel out, so `sp` and the stack's memory are left
  // alone.
  fp[pc->a] = tos;
  tos = fp[pc[1].a];
  pc += 2;
  PBX_DISPATCH();
L_tee_get:
  // The local is written before the push reads, for the same reason. The stored value also stays
  // on the stack, so here the stack does grow by one.
  fp[pc->a] = tos;
  PBX_PUSH(fp[pc[1].a]);
  pc += 2;
  PBX_DISPATCH();

  // An operator's run; its _tee form ends with a local.tee of the value, its _set
  // form with a local.set of it (the local in the first instruction's b), one
  // instruction more. `keep` is 0 for a set: the value leaves the stack.
#define PBX_FUSED_I32_FORMS(name, suffix, extra, keep)                    \
  L_i32_##name##_k##suffix : {                                            \
    const std::uint32_t a = PBX_U32(tos), b = pc->a;                      \
    const std::uint64_t r = i32_slot(PBX_I32_##name(a, b));               \
    if (extra) fp[pc->b] = r;                                             \
    if (keep) tos = r;                                                    \
    else PBX_POP(1);                                                      \
    pc += 2 + (extra);                                                    \
    PBX_DISPATCH();                                                       \
  }                                                                       \
  L_i32_##name##_l##suffix : {                                            \
    const std::uint32_t a = PBX_U32(tos), b = PBX_U32(fp[pc->a]);         \
    const std::uint64_t r = i32_slot(PBX_I32_##name(a, b));               \
    if (extra) fp[pc->b] = r;                                             \
    if (keep) tos = r;                                                    \
    else PBX_POP(1);                                                      \
    pc += 2 + (extra);                                                    \
    PBX_DISPATCH();                                                       \
  }                                                                       \
  L_i32_##name##_lk##suffix : {                                           \
    const std::uint32_t a = PBX_U32(fp[pc->a]), b = pc[1].a;              \
    const std::uint64_t r = i32_slot(PBX_I32_##name(a, b));               \
    if (extra) fp[pc->b] = r;                                             \
    if (keep) PBX_PUSH(r);                                                \
    pc += 3 + (extra);                                                    \
    PBX_DISPATCH();                                                       \
  }                                                                       \
  L_i32_##name##_ll##suffix : {                                           \
    const std::uint32_t a = PBX_U32(fp[pc->a]), b = PBX_U32(fp[pc[1].a]); \
    const std::uint64_t r = i32_slot(PBX_I32_##name(a, b));               \
    if (extra) fp[pc->b] = r;                                             \
    if (keep) PBX_PUSH(r);                                                \
    pc += 3 + (extra);                                                    \
    PBX_DISPATCH();                                                       \
  }
// The two numbers are `extra` and `keep`. Plain adds nothing and keeps the value, _tee covers one
// more instruction and keeps it, _set covers one more and drops it. The conditions are constants,
// so each handler contains only its own case.
#define PBX_FUSED_I32(name, code_)      \
  PBX_FUSED_I32_FORMS(name, , 0, 1)     \
  PBX_FUSED_I32_FORMS(name, _tee, 1, 1) \
  PBX_FUSED_I32_FORMS(name, _set, 1, 0)
  // The distance a handler moves equals the instructions it replaces. The _lk form of a local.get,
  // an i32.const and an operator moves 3, and its _tee form 4. A wrong count would resume in the
  // middle of the run.
  PBX_WASM_FUSED_I32(PBX_FUSED_I32)
#undef PBX_FUSED_I32
#undef PBX_FUSED_I32_FORMS

#define PBX_FUSED_I64(name, code_)          \
  L_i64_##name##_k : {                      \
    const std::uint64_t a = tos, b = pc->b; \
    tos = PBX_I64_##name(a, b);             \
    pc += 2;                                \
    PBX_DISPATCH();                         \
  }
  PBX_WASM_FUSED_I64(PBX_FUSED_I64)
#undef PBX_FUSED_I64

  // local.get, then a load from the local's address or a store of its value; an
  // i32.const and i32.add (wrapping), then a load from the address they make.
#define PBX_FUSED_LOAD_FORMS(name, T, convert, suffix, tee)                             \
  L_##name##_l##suffix : {                                                              \
    const std::uint64_t ea = std::uint64_t{PBX_U32(fp[pc->a])} + pc[1].a;               \
    if (ea + sizeof(T) > mem_size) PBX_TRAP_AT(TrapKind::memory_out_of_bounds, pc + 1); \
    T v;                                                                                \
    std::memcpy(&v, mem + ea, sizeof(T));                                               \
    const std::uint64_t r = (convert);                                                  \
    if (tee) fp[pc->b] = r;                                                             \
    PBX_PUSH(r);                                                                        \
    pc += 2 + (tee);                                                                    \
    PBX_DISPATCH();                                                                     \
  }                                                                                     \
  L_##name##_k##suffix : {                                                              \
    const std::uint32_t address = PBX_U32(tos) + pc->a;                                 \
    const std::uint64_t ea = std::uint64_t{address} + pc[2].a;                          \
    if (ea + sizeof(T) > mem_size) PBX_TRAP_AT(TrapKind::memory_out_of_bounds, pc + 2); \
    T v;                                                                                \
    std::memcpy(&v, mem + ea, sizeof(T));                                               \
    tos = (convert);                                                                    \
    if (tee) fp[pc->b] = tos;                                                           \
    pc += 3 + (tee);                                                                    \
    PBX_DISPATCH();                                                                     \
  }
#define PBX_FUSED_LOAD(name, T, convert)      \
  PBX_FUSED_LOAD_FORMS(name, T, convert, , 0) \
  PBX_FUSED_LOAD_FORMS(name, T, convert, _tee, 1)
#define PBX_FUSED_STORE(name, T)                                                        \
  L_##name##_l : {                                                                      \
    const std::uint64_t ea = std::uint64_t{PBX_U32(tos)} + pc[1].a;                     \
    if (ea + sizeof(T) > mem_size) PBX_TRAP_AT(TrapKind::memory_out_of_bounds, pc + 1); \
    const T v = static_cast<T>(fp[pc->a]);                                              \
    std::memcpy(mem + ea, &v, sizeof(T));                                               \
    PBX_POP(1);                                                                         \
    pc += 2;                                                                            \
    PBX_DISPATCH();                                                                     \
  }
  PBX_FUSED_LOAD(i32_load, std::uint32_t, std::uint64_t{v})
  PBX_FUSED_LOAD(i64_load, std::uint64_t, v)
  PBX_FUSED_LOAD(i32_load8_s, std::int8_t, i32_slot(static_cast<std::uint32_t>(static_cast<std::int32_t>(v))))
  PBX_FUSED_LOAD(i32_load8_u, std::uint8_t, std::uint64_t{v})
  PBX_FUSED_LOAD(i32_load16_s, std::int16_t, i32_slot(static_cast<std::uint32_t>(static_cast<std::int32_t>(v))))
  PBX_FUSED_LOAD(i32_load16_u, std::uint16_t, std::uint64_t{v})
  PBX_FUSED_STORE(i32_store, std::uint32_t)
  PBX_FUSED_STORE(i64_store, std::uint64_t)
  PBX_FUSED_STORE(i32_store8, std::uint8_t)
#undef PBX_FUSED_LOAD
#undef PBX_FUSED_LOAD_FORMS
#undef PBX_FUSED_STORE

#define PBX_FUSED_COMPARE(name, code_)                                    \
  L_br_##name : {                                                         \
    const std::uint32_t a = PBX_U32(sp[-2]), b = PBX_U32(tos);            \
    PBX_POP(2);                                                           \
    PBX_FUSED_JUMP(PBX_I32_##name(a, b) != 0, pc + 1);                    \
  }                                                                       \
  L_br_##name##_k : {                                                     \
    const std::uint32_t a = PBX_U32(tos), b = pc->a;                      \
    PBX_POP(1);                                                           \
    PBX_FUSED_JUMP(PBX_I32_##name(a, b) != 0, pc + 2);                    \
  }                                                                       \
  L_br_##name##_l : {                                                     \
    const std::uint32_t a = PBX_U32(tos), b = PBX_U32(fp[pc->a]);         \
    PBX_POP(1);                                                           \
    PBX_FUSED_JUMP(PBX_I32_##name(a, b) != 0, pc + 2);                    \
  }                                                                       \
  L_br_##name##_lk : {                                                    \
    const std::uint32_t a = PBX_U32(fp[pc->a]), b = pc[1].a;              \
    PBX_FUSED_JUMP(PBX_I32_##name(a, b) != 0, pc + 3);                    \
  }                                                                       \
  L_br_##name##_ll : {                                                    \
    const std::uint32_t a = PBX_U32(fp[pc->a]), b = PBX_U32(fp[pc[1].a]); \
    PBX_FUSED_JUMP(PBX_I32_##name(a, b) != 0, pc + 3);                    \
  }
  PBX_WASM_FUSED_COMPARES(PBX_FUSED_COMPARE)
#undef PBX_FUSED_COMPARE
L_br_eqz : {
  // The operand is copied and popped before the jump macro, which leaves the handler on both
  // paths.
  const std::uint32_t a = PBX_U32(tos);
  PBX_POP(1);
  // The jump follows the test directly, at pc + 1. Its own operand gives the target, so the fused
  // instruction need not repeat it.
  PBX_FUSED_JUMP(a == 0, pc + 1);
}
L_br_eqz_l : {
  // The value goes from the local straight into the test. The push and pop of the separate
  // instructions cancel, so the operand stack is not touched.
  const std::uint32_t a = PBX_U32(fp[pc->a]);
  PBX_FUSED_JUMP(a == 0, pc + 2);
}
L_br_get : {
  const std::uint32_t a = PBX_U32(fp[pc->a]);
  // No test instruction stands between the two, so the jump is at pc + 1 and is taken when the
  // local is nonzero.
  PBX_FUSED_JUMP(a != 0, pc + 1);
}
L_br_i64_eqz : {
  // The whole slot is tested here: 0x100000000 is nonzero as an i64, though its low half alone
  // would look like zero.
  const std::uint64_t a = tos;
  PBX_POP(1);
  PBX_FUSED_JUMP(a == 0, pc + 1);
}
L_br_i64_eqz_l : {
  const std::uint64_t a = fp[pc->a];
  // Three instructions are covered, the local.get, the test and the jump, which is why the jump is
  // found at pc + 2.
  PBX_FUSED_JUMP(a == 0, pc + 2);
}

// An i32 operator on the stack's two values, then the local.tee or local.set after
// it, which names its local.
#define PBX_FUSED_I32_STACK(name, code_)                       \
  L_i32_##name##_s_tee : {                                     \
    const std::uint32_t a = PBX_U32(sp[-2]), b = PBX_U32(tos); \
    const std::uint64_t r = i32_slot(PBX_I32_##name(a, b));    \
    --sp;                                                      \
    tos = r;                                                   \
    fp[pc[1].a] = r;                                           \
    pc += 2;                                                   \
    PBX_DISPATCH();                                            \
  }                                                            \
  L_i32_##name##_s_set : {                                     \
    const std::uint32_t a = PBX_U32(sp[-2]), b = PBX_U32(tos); \
    fp[pc[1].a] = i32_slot(PBX_I32_##name(a, b));              \
    PBX_POP(2);                                                \
    pc += 2;                                                   \
    PBX_DISPATCH();                                            \
  }
  // No operand is needed for the operator itself, so the local's index is read from the
  // instruction after it. The _set form takes both operands off the stack and the _tee form leaves
  // one value.
  PBX_WASM_FUSED_I32(PBX_FUSED_I32_STACK)
#undef PBX_FUSED_I32_STACK

  // An i64 operator with its second operand from a local (_l), with both from a
  // local and a constant (_lk) or two locals (_ll); with a constant and the
  // local.tee or local.set after them, which names its local.
#define PBX_FUSED_I64_FORMS(name, code_)                \
  L_i64_##name##_l : {                                  \
    const std::uint64_t a = tos, b = fp[pc->a];         \
    tos = PBX_I64_##name(a, b);                         \
    pc += 2;                                            \
    PBX_DISPATCH();                                     \
  }                                                     \
  L_i64_##name##_lk : {                                 \
    const std::uint64_t a = fp[pc->a], b = pc[1].b;     \
    PBX_PUSH(PBX_I64_##name(a, b));                     \
    pc += 3;                                            \
    PBX_DISPATCH();                                     \
  }                                                     \
  L_i64_##name##_ll : {                                 \
    const std::uint64_t a = fp[pc->a], b = fp[pc[1].a]; \
    PBX_PUSH(PBX_I64_##name(a, b));                     \
    pc += 3;                                            \
    PBX_DISPATCH();                                     \
  }                                                     \
  L_i64_##name##_k_tee : {                              \
    const std::uint64_t a = tos, b = pc->b;             \
    const std::uint64_t r = PBX_I64_##name(a, b);       \
    tos = r;                                            \
    fp[pc[2].a] = r;                                    \
    pc += 3;                                            \
    PBX_DISPATCH();                                     \
  }                                                     \
  L_i64_##name##_k_set : {                              \
    const std::uint64_t a = tos, b = pc->b;             \
    fp[pc[2].a] = PBX_I64_##name(a, b);                 \
    PBX_POP(1);                                         \
    pc += 3;                                            \
    PBX_DISPATCH();                                     \
  }
  PBX_WASM_FUSED_I64(PBX_FUSED_I64_FORMS)
#undef PBX_FUSED_I64_FORMS

  // A load from the address on the stack, then the local.tee or local.set after it;
  // a load that traps charges only up to itself.
#define PBX_FUSED_LOAD_TAKE(name, T, convert)                                \
  L_##name##_tee : {                                                         \
    const std::uint64_t ea = std::uint64_t{PBX_U32(tos)} + pc->a;            \
    if (ea + sizeof(T) > mem_size) PBX_TRAP(TrapKind::memory_out_of_bounds); \
    T v;                                                                     \
    std::memcpy(&v, mem + ea, sizeof(T));                                    \
    tos = (convert);                                                         \
    fp[pc[1].a] = tos;                                                       \
    pc += 2;                                                                 \
    PBX_DISPATCH();                                                          \
  }                                                                          \
  L_##name##_set : {                                                         \
    const std::uint64_t ea = std::uint64_t{PBX_U32(tos)} + pc->a;            \
    if (ea + sizeof(T) > mem_size) PBX_TRAP(TrapKind::memory_out_of_bounds); \
    T v;                                                                     \
    std::memcpy(&v, mem + ea, sizeof(T));                                    \
    fp[pc[1].a] = (convert);                                                 \
    PBX_POP(1);                                                              \
    pc += 2;                                                                 \
    PBX_DISPATCH();                                                          \
  }
  PBX_FUSED_LOAD_TAKE(i32_load, std::uint32_t, std::uint64_t{v})
  PBX_FUSED_LOAD_TAKE(i64_load, std::uint64_t, v)
  PBX_FUSED_LOAD_TAKE(i32_load8_s, std::int8_t, i32_slot(static_cast<std::uint32_t>(static_cast<std::int32_t>(v))))
  PBX_FUSED_LOAD_TAKE(i32_load8_u, std::uint8_t, std::uint64_t{v})
  PBX_FUSED_LOAD_TAKE(i32_load16_s, std::int16_t, i32_slot(static_cast<std::uint32_t>(static_cast<std::int32_t>(v))))
  PBX_FUSED_LOAD_TAKE(i32_load16_u, std::uint16_t, std::uint64_t{v})
#undef PBX_FUSED_LOAD_TAKE

  // A store to the address in a local of another local's value (_ll) or of a
  // constant (_lk).
#define PBX_FUSED_STORE_FORMS(name, T, constant)                                        \
  L_##name##_ll : {                                                                     \
    const std::uint64_t ea = std::uint64_t{PBX_U32(fp[pc->a])} + pc[2].a;               \
    if (ea + sizeof(T) > mem_size) PBX_TRAP_AT(TrapKind::memory_out_of_bounds, pc + 2); \
    const T v = static_cast<T>(fp[pc[1].a]);                                            \
    std::memcpy(mem + ea, &v, sizeof(T));                                               \
    pc += 3;                                                                            \
    PBX_DISPATCH();                                                                     \
  }                                                                                     \
  L_##name##_lk : {                                                                     \
    const std::uint64_t ea = std::uint64_t{PBX_U32(fp[pc->a])} + pc[2].a;               \
    if (ea + sizeof(T) > mem_size) PBX_TRAP_AT(TrapKind::memory_out_of_bounds, pc + 2); \
    const T v = static_cast<T>(constant);                                               \
    std::memcpy(mem + ea, &v, sizeof(T));                                               \
    pc += 3;                                                                            \
    PBX_DISPATCH();                                                                     \
  }
  PBX_FUSED_STORE_FORMS(i32_store, std::uint32_t, pc[1].a)
  PBX_FUSED_STORE_FORMS(i64_store, std::uint64_t, pc[1].b)
  PBX_FUSED_STORE_FORMS(i32_store8, std::uint8_t, pc[1].a)
#undef PBX_FUSED_STORE_FORMS

  // A table lookup: the index (on the stack, or from the local.get before it)
  // shifted or masked by a constant, a constant added (wrapping) and the load from
  // there; the _tee forms also keep the value in the local of the local.tee after
  // the load, which is not charged when the load traps.
#define PBX_FUSED_LOOKUP_FORM(index, load, T, convert, suffix, tee)                       \
  L_##load##_##index##_k##suffix : {                                                      \
    const std::uint32_t address = PBX_I32_##index(PBX_U32(tos), pc->a) + pc[2].a;         \
    const std::uint64_t ea = std::uint64_t{address} + pc[4].a;                            \
    if (ea + sizeof(T) > mem_size) PBX_TRAP_AT(TrapKind::memory_out_of_bounds, pc + 4);   \
    T v;                                                                                  \
    std::memcpy(&v, mem + ea, sizeof(T));                                                 \
    tos = (convert);                                                                      \
    if (tee) fp[pc[5].a] = tos;                                                           \
    pc += 5 + (tee);                                                                      \
    PBX_DISPATCH();                                                                       \
  }                                                                                       \
  L_##load##_##index##_lk##suffix : {                                                     \
    const std::uint32_t address = PBX_I32_##index(PBX_U32(fp[pc->a]), pc[1].a) + pc[3].a; \
    const std::uint64_t ea = std::uint64_t{address} + pc[5].a;                            \
    if (ea + sizeof(T) > mem_size) PBX_TRAP_AT(TrapKind::memory_out_of_bounds, pc + 5);   \
    T v;                                                                                  \
    std::memcpy(&v, mem + ea, sizeof(T));                                                 \
    const std::uint64_t r = (convert);                                                    \
    if (tee) fp[pc[6].a] = r;                                                             \
    PBX_PUSH(r);                                                                          \
    pc += 6 + (tee);                                                                      \
    PBX_DISPATCH();                                                                       \
  }
#define PBX_FUSED_LOOKUP(load, T, convert)              \
  PBX_FUSED_LOOKUP_FORM(shl, load, T, convert, , 0)     \
  PBX_FUSED_LOOKUP_FORM(shl, load, T, convert, _tee, 1) \
  PBX_FUSED_LOOKUP_FORM(and, load, T, convert, , 0)     \
  PBX_FUSED_LOOKUP_FORM(and, load, T, convert, _tee, 1)
  PBX_FUSED_LOOKUP(i32_load, std::uint32_t, std::uint64_t{v})
  PBX_FUSED_LOOKUP(i64_load, std::uint64_t, v)
  PBX_FUSED_LOOKUP(i32_load8_s, std::int8_t, i32_slot(static_cast<std::uint32_t>(static_cast<std::int32_t>(v))))
  PBX_FUSED_LOOKUP(i32_load8_u, std::uint8_t, std::uint64_t{v})
  PBX_FUSED_LOOKUP(i32_load16_s, std::int16_t, i32_slot(static_cast<std::uint32_t>(static_cast<std::int32_t>(v))))
  PBX_FUSED_LOOKUP(i32_load16_u, std::uint16_t, std::uint64_t{v})
#undef PBX_FUSED_LOOKUP
#undef PBX_FUSED_LOOKUP_FORM

  // A load from a local's address plus a constant (wrapping), and with the
  // local.tee after it.
#define PBX_FUSED_LOAD_LK(name, T, convert, suffix, tee)                                \
  L_##name##_lk##suffix : {                                                             \
    const std::uint32_t address = PBX_U32(fp[pc->a]) + pc[1].a;                         \
    const std::uint64_t ea = std::uint64_t{address} + pc[3].a;                          \
    if (ea + sizeof(T) > mem_size) PBX_TRAP_AT(TrapKind::memory_out_of_bounds, pc + 3); \
    T v;                                                                                \
    std::memcpy(&v, mem + ea, sizeof(T));                                               \
    const std::uint64_t r = (convert);                                                  \
    if (tee) fp[pc[4].a] = r;                                                           \
    PBX_PUSH(r);                                                                        \
    pc += 4 + (tee);                                                                    \
    PBX_DISPATCH();                                                                     \
  }
#define PBX_FUSED_LOAD_LKS(name, T, convert) \
  PBX_FUSED_LOAD_LK(name, T, convert, , 0)   \
  PBX_FUSED_LOAD_LK(name, T, convert, _tee, 1)
  PBX_FUSED_LOAD_LKS(i32_load, std::uint32_t, std::uint64_t{v})
  PBX_FUSED_LOAD_LKS(i64_load, std::uint64_t, v)
  PBX_FUSED_LOAD_LKS(i32_load8_s, std::int8_t, i32_slot(static_cast<std::uint32_t>(static_cast<std::int32_t>(v))))
  PBX_FUSED_LOAD_LKS(i32_load8_u, std::uint8_t, std::uint64_t{v})
  PBX_FUSED_LOAD_LKS(i32_load16_s, std::int16_t, i32_slot(static_cast<std::uint32_t>(static_cast<std::int32_t>(v))))
  PBX_FUSED_LOAD_LKS(i32_load16_u, std::uint16_t, std::uint64_t{v})
#undef PBX_FUSED_LOAD_LKS
#undef PBX_FUSED_LOAD_LK

  // A load from a table indexed by the 16 bits an i32.load16_u read: from the
  // address on the stack, from a local's, or from a local's with the index shifted
  // by a constant (wrapping at 32 bits). Either load may trap.
#define PBX_FUSED_INDEXED_LOAD(index_at, index_pc, shift, table_pc, T, convert)             \
  {                                                                                         \
    const std::uint64_t ia = std::uint64_t{(index_at)} + (index_pc)->a;                     \
    if (ia + 2 > mem_size) PBX_TRAP_AT(TrapKind::memory_out_of_bounds, (index_pc));         \
    std::uint16_t index;                                                                    \
    std::memcpy(&index, mem + ia, 2);                                                       \
    const std::uint32_t scaled = std::uint32_t{index} << ((shift)&31);                      \
    const std::uint64_t ea = std::uint64_t{scaled} + (table_pc)->a;                         \
    if (ea + sizeof(T) > mem_size) PBX_TRAP_AT(TrapKind::memory_out_of_bounds, (table_pc)); \
    std::memcpy(&v, mem + ea, sizeof(T));                                                   \
  }
#define PBX_FUSED_INDEXED(name, T, convert)                                         \
  L_##name##_of : {                                                                 \
    T v;                                                                            \
    PBX_FUSED_INDEXED_LOAD(PBX_U32(tos), pc, 0, pc + 1, T, convert)                 \
    tos = (convert);                                                                \
    pc += 2;                                                                        \
    PBX_DISPATCH();                                                                 \
  }                                                                                 \
  L_##name##_of_l : {                                                               \
    T v;                                                                            \
    PBX_FUSED_INDEXED_LOAD(PBX_U32(fp[pc->a]), pc + 1, 0, pc + 2, T, convert)       \
    PBX_PUSH(convert);                                                              \
    pc += 3;                                                                        \
    PBX_DISPATCH();                                                                 \
  }                                                                                 \
  L_##name##_of_lk : {                                                              \
    T v;                                                                            \
    PBX_FUSED_INDEXED_LOAD(PBX_U32(fp[pc->a]), pc + 1, pc[2].a, pc + 4, T, convert) \
    PBX_PUSH(convert);                                                              \
    pc += 5;                                                                        \
    PBX_DISPATCH();                                                                 \
  }                                                                                 \
  L_##name##_of_add : {                                                             \
    T v;                                                                            \
    PBX_FUSED_INDEXED_LOAD(PBX_U32(fp[pc->a]), pc + 1, 0, pc + 2, T, convert)       \
    tos = i32_slot(PBX_U32(tos) + static_cast<std::uint32_t>(convert));             \
    pc += 4;                                                                        \
    PBX_DISPATCH();                                                                 \
  }                                                                                 \
  L_##name##_of_add_tee : {                                                         \
    T v;                                                                            \
    PBX_FUSED_INDEXED_LOAD(PBX_U32(fp[pc->a]), pc + 1, 0, pc + 2, T, convert)       \
    tos = i32_slot(PBX_U32(tos) + static_cast<std::uint32_t>(convert));             \
    fp[pc->b] = tos;                                                                \
    pc += 5;                                                                        \
    PBX_DISPATCH();                                                                 \
  }                                                                                 \
  L_##name##_of_lk_or : {                                                           \
    T v;                                                                            \
    PBX_FUSED_INDEXED_LOAD(PBX_U32(fp[pc->a]), pc + 1, pc[2].a, pc + 4, T, convert) \
    tos = i32_slot(PBX_U32(tos) | static_cast<std::uint32_t>(convert));             \
    pc += 6;                                                                        \
    PBX_DISPATCH();                                                                 \
  }                                                                                 \
  L_##name##_of_lk_or_tee : {                                                       \
    T v;                                                                            \
    PBX_FUSED_INDEXED_LOAD(PBX_U32(fp[pc->a]), pc + 1, pc[2].a, pc + 4, T, convert) \
    tos = i32_slot(PBX_U32(tos) | static_cast<std::uint32_t>(convert));             \
    fp[pc->b] = tos;                                                                \
    pc += 7;                                                                        \
    PBX_DISPATCH();                                                                 \
  }
  PBX_FUSED_INDEXED(i32_load, std::uint32_t, std::uint64_t{v})
  PBX_FUSED_INDEXED(i32_load8_u, std::uint8_t, std::uint64_t{v})
  PBX_FUSED_INDEXED(i32_load16_u, std::uint16_t, std::uint64_t{v})
#undef PBX_FUSED_INDEXED
#undef PBX_FUSED_INDEXED_LOAD

L_i32_const_set:
  // The constant goes straight into the local that the next instruction names. The operand stack
  // is never involved, so `tos` keeps its value.
  fp[pc[1].a] = pc->a;
  pc += 2;
  PBX_DISPATCH();
L_i64_const_set:
  // The same for a 64-bit constant, read from the wide operand.
  fp[pc[1].a] = pc->b;
  pc += 2;
  PBX_DISPATCH();
L_get_set:
  // Copies one local to another as a whole slot, whatever its type, without passing through the
  // stack.
  fp[pc[1].a] = fp[pc->a];
  pc += 2;
  PBX_DISPATCH();

L_invalid:
  // The place where every unregistered table entry leads. It ends the call with a trap like any
  // other.
  PBX_TRAP(TrapKind::unreachable);

  // ---- fuel charged one instruction at a time ----
  // From the straight-line run at pc on, which costs more than `fuel` (or every run,
  // for `meter_each`): a copy of its instructions before its control instruction,
  // each by its own opcode and after a charge of one unit, then the control
  // instruction itself, in place, after its charge.
meter_run : {
  // The calls that build the copy may clobber the register that holds `tos`. The slot at sp[-1] is
  // stale and free to use, and it is read back below before execution goes on.
  sp[-1] = tos;  // through memory while the copy is made
  // The remaining fuel changes counters without a unit being lost. With `fuel` at 0 the following
  // runs come here too, because each costs at least 1.
  metered += fuel;
  fuel = 0;
  // `last` will point at the control instruction that ends the run. The scan relies on every run
  // having one.
  const Ins* last = pc;
  while (!ends_run(last->x)) ++last;
  // The store owns the buffer, so it can be reused from one run to the next, and clear() usually
  // keeps the allocation. `pc` points into it while the copy executes, so it must not change until
  // the resume entry has led back to the code array.
  std::vector<Ins>& copy = s.metered;
  copy.clear();
  // A run of local.get, i32.const, i32.add and br_if is copied as charge, get, charge, const,
  // charge, add, resume: 7 entries. The br_if is not copied.
  for (const Ins* i = pc; i != last; ++i) {
    Ins charge;
    charge.run = &&L_metered_charge;
    copy.push_back(charge);
    Ins own = *i;
    // Undoes the fusion in the copy: each instruction runs by itself, so fuel can end between any
    // two of them. The original in the code array stays fused for later runs.
    own.op = own.x;
    own.run = labels[own.x];
    // A cost of 1 makes the refund at `trapped` come out as 0. The original cost would give back
    // units that were never taken in this mode.
    own.cost = 1;
    copy.push_back(own);
  }
  Ins resume;
  // The copy lies outside the code array, so the way back is stored as the control instruction's
  // index there.
  resume.a = static_cast<std::uint32_t>(last - code);
  resume.run = &&L_metered_resume;
  copy.push_back(resume);
  // Taken only after the last push_back, since a growing vector moves its storage.
  pc = copy.data();
  tos = sp[-1];
  PBX_DISPATCH();
}
L_metered_charge:
  // The test comes before the instruction, so with 2 units left in a run of 4 the first two
  // instructions execute and the third does not begin.
  if (__builtin_expect(metered == 0, 0)) goto no_fuel;
  --metered;
  PBX_NEXT();
L_metered_resume:
  // The control instruction has to run in place, because a fall-through or a call's return address
  // is computed from its position in the code array.
  pc = code + pc->a;
  if (__builtin_expect(metered == 0, 0)) goto no_fuel;
  --metered;
  // Dispatches without PBX_RUN, as the unit was taken just above. The next run is charged by the
  // control instruction itself and comes back to meter_run.
  PBX_DISPATCH();

no_fuel:
  // Both counters are cleared so that the store reports exactly 0 fuel left after this trap.
  fuel = 0;
  metered = 0;
  trap = TrapKind::out_of_fuel;
  goto trapped_exactly;

finished : {
  const std::uint32_t n = entry.results;
  // The entry function's frame starts at the bottom of the stack, and L_return has moved its
  // results there. `io` is written only on this path, so after a trap it still holds the
  // arguments.
  if (n > 0) std::memcpy(io, stack, std::size_t{n} * 8);
  s.fuel = fuel + metered;
  return {};
}

  // A trap at pc gives back the charge of the instructions after it in its
  // straight-line run (none, for an instruction charged on its own).
trapped:
  // The cost at an instruction counts from itself to the end of its run. If the third of 5
  // instructions traps, its cost is 3 and 2 units come back, so 3 remain charged.
  fuel += pc->cost - 1;
trapped_exactly:
  // The entry for traps that have nothing to refund: those raised before a run is charged, and the
  // end of the fuel.
  s.fuel = fuel + metered;
  return std::unexpected(Error::of_trap(trap));

failed:
  // Every way out of the loop stores the fuel that is left, so a caller can rely on the store's
  // value after a failure as well.
  s.fuel = fuel + metered;
  return std::unexpected(std::move(*failure));

#undef PBX_FUSED_JUMP
#undef PBX_I32_add
#undef PBX_I32_sub
#undef PBX_I32_mul
#undef PBX_I32_and
#undef PBX_I32_or
#undef PBX_I32_xor
#undef PBX_I32_shl
#undef PBX_I32_shr_s
#undef PBX_I32_shr_u
#undef PBX_I32_eq
#undef PBX_I32_ne
#undef PBX_I32_lt_s
#undef PBX_I32_lt_u
#undef PBX_I32_gt_s
#undef PBX_I32_gt_u
#undef PBX_I32_le_s
#undef PBX_I32_le_u
#undef PBX_I32_ge_s
#undef PBX_I32_ge_u
#undef PBX_I64_add
#undef PBX_I64_sub
#undef PBX_I64_mul
#undef PBX_I64_and
#undef PBX_I64_or
#undef PBX_I64_xor
#undef PBX_I64_shl
#undef PBX_I64_shr_s
#undef PBX_I64_shr_u
#undef PBX_I64_eq
#undef PBX_I64_ne
#undef PBX_I64_lt_u
#undef PBX_I64_gt_u
#undef PBX_UNARY
#undef PBX_BINARY
#undef PBX_U32
#undef PBX_S32
#undef PBX_U64
#undef PBX_S64
#undef PBX_F32
#undef PBX_F64
#undef PBX_BOOL
#undef PBX_DISPATCH
#undef PBX_NEXT
#undef PBX_TRAP
#undef PBX_TRAP_AT
#undef PBX_RUN
#undef PBX_NEXT_RUN
#undef PBX_EPOCH
#undef PBX_BRANCH_ADJUST
#undef PBX_PUSH
#undef PBX_POP
}
#undef PBX_ONE_COPY

}  // namespace

// Prepares lowered code for the loop by filling in each instruction's handler address and run
// cost. It has to be run on code before that is executed, since dispatch jumps through the stored
// address without a check. It must be repeated if instructions or their opcodes change.
void bind_handlers(std::vector<Ins>& code) {
  // The addresses are the same for the life of the process, so they are fetched once, at the first
  // call. C++ makes the initialisation of a local static safe against concurrent first calls.
  static const std::vector<void*> table = [] {
    std::vector<void*> out(op_table_size);
    (void)interp_run(nullptr, 0, nullptr, out.data());
    return out;
  }();
  // Backwards, so that each instruction finds the cost of the run after it.
  std::uint32_t after = 0;
  // Local.get, local.get, i32.add and br_if get the costs 4, 3, 2 and 1. Each instruction carries
  // the cost from itself on, so that a jump into the middle of a run pays only for the rest, and a
  // trap can tell what lies behind it.
  for (auto i = code.rbegin(); i != code.rend(); ++i) {
    // The handler is chosen by the lowered opcode, which may be a fused one. The end of a run is
    // judged by the instruction's own opcode, so fusion does not alter the costs.
    i->run = table[i->op];
    i->cost = ends_run(i->x) ? 1 : after + 1;
    after = i->cost;
  }
}

// Runs one function to its end. `io` holds the arguments on entry and the results on success, so
// it needs room for the larger count. Each call starts at the bottom of the store's stack and
// frames, so a second one must not begin on the same store while the first is still running, for
// instance from a host function.
std::expected<void, Error> execute(StoreState& s, std::uint32_t function, std::uint64_t* io) {
  return interp_run(&s, function, io, nullptr);
}

}  // namespace plugin::wasm::code
