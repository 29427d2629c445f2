// Lowering of validated function bodies to the interpreter's instruction array.
//
// The operand stack height is known at every reachable instruction of validated
// code, so each branch is resolved here to its target position and to the number
// of values it keeps and drops; forward targets are patched when their block ends.
// Code after an unconditional branch, a return or `unreachable` is never run and is
// not emitted: nested blocks in it are only counted, so that their `else` and `end`
// are matched.
//
// Fusion is a look back over the last few instructions each time one is emitted:
// the longest run ending with the new instruction that has a fused form gives its
// first instruction that form (a run never ends before a branch it does not hold,
// since branches only end runs).
#include <algorithm>
#include <array>
#include <bit>

#include "plugin/wasm/code.h"

namespace plugin::wasm::code {
namespace {

// The fused opcodes of each plain opcode, by form; 0 where there is none.
struct FusionForms {
  std::uint16_t k = 0, l = 0, lk = 0, ll = 0;                           // operators
  std::uint16_t br = 0, br_k = 0, br_l = 0, br_lk = 0, br_ll = 0;       // comparisons and a jump
  std::uint16_t i64_k = 0, i64_l = 0, i64_lk = 0, i64_ll = 0;           // i64 operators
  std::uint16_t memory_l = 0;                                           // loads and stores
  std::uint16_t memory_k = 0, memory_lk = 0;                            // loads
  std::uint16_t store_ll = 0, store_lk = 0;                             // stores
  std::uint16_t shl_k = 0, shl_lk = 0, and_k = 0, and_lk = 0;           // loads from a table
  std::uint16_t of = 0, of_l = 0, of_lk = 0, of_add = 0, of_lk_or = 0;  // loads indexed by a loaded value
};

constexpr std::array<FusionForms, op_prefix_fc> make_fusion_forms() {
  std::array<FusionForms, op_prefix_fc> forms{};
#define PBX_WASM_FORMS(name, code)     \
  forms[code].k = op_i32_##name##_k;   \
  forms[code].l = op_i32_##name##_l;   \
  forms[code].lk = op_i32_##name##_lk; \
  forms[code].ll = op_i32_##name##_ll;
  PBX_WASM_FUSED_I32(PBX_WASM_FORMS)
#undef PBX_WASM_FORMS
#define PBX_WASM_FORMS(name, code)       \
  forms[code].br = op_br_##name;         \
  forms[code].br_k = op_br_##name##_k;   \
  forms[code].br_l = op_br_##name##_l;   \
  forms[code].br_lk = op_br_##name##_lk; \
  forms[code].br_ll = op_br_##name##_ll;
  PBX_WASM_FUSED_COMPARES(PBX_WASM_FORMS)
#undef PBX_WASM_FORMS
#define PBX_WASM_FORMS(name, code)         \
  forms[code].i64_k = op_i64_##name##_k;   \
  forms[code].i64_l = op_i64_##name##_l;   \
  forms[code].i64_lk = op_i64_##name##_lk; \
  forms[code].i64_ll = op_i64_##name##_ll;
  PBX_WASM_FUSED_I64(PBX_WASM_FORMS)
#undef PBX_WASM_FORMS
#define PBX_WASM_FORMS(name, code)       \
  forms[code].store_ll = op_##name##_ll; \
  forms[code].store_lk = op_##name##_lk;
  PBX_WASM_FUSED_STORES(PBX_WASM_FORMS)
#undef PBX_WASM_FORMS
#define PBX_WASM_FORMS(name, code) forms[code].memory_l = op_##name##_l;
  PBX_WASM_FUSED_LOADS(PBX_WASM_FORMS)
  PBX_WASM_FUSED_STORES(PBX_WASM_FORMS)
#undef PBX_WASM_FORMS
#define PBX_WASM_FORMS(name, code)      \
  forms[code].memory_k = op_##name##_k; \
  forms[code].memory_lk = op_##name##_lk;
  PBX_WASM_FUSED_LOADS(PBX_WASM_FORMS)
#undef PBX_WASM_FORMS
  forms[0x45].br = op_br_eqz;
  forms[0x45].br_l = op_br_eqz_l;
  forms[0x20].br = op_br_get;
#define PBX_WASM_FORMS(name, code)         \
  forms[code].shl_k = op_##name##_shl_k;   \
  forms[code].shl_lk = op_##name##_shl_lk; \
  forms[code].and_k = op_##name##_and_k;   \
  forms[code].and_lk = op_##name##_and_lk;
  PBX_WASM_FUSED_LOADS(PBX_WASM_FORMS)
#undef PBX_WASM_FORMS
  forms[0x50].br = op_br_i64_eqz;
  forms[0x50].br_l = op_br_i64_eqz_l;
#define PBX_WASM_FORMS(name, code)         \
  forms[code].of = op_##name##_of;         \
  forms[code].of_l = op_##name##_of_l;     \
  forms[code].of_lk = op_##name##_of_lk;   \
  forms[code].of_add = op_##name##_of_add; \
  forms[code].of_lk_or = op_##name##_of_lk_or;
  PBX_WASM_FUSED_INDEXED(PBX_WASM_FORMS)
#undef PBX_WASM_FORMS
  return forms;
}

constexpr std::array<FusionForms, op_prefix_fc> kFusionForms = make_fusion_forms();

// The fused forms that can take in a local.set of the value they leave (an
// operator with its operands), and the form that does: 0 for the others.
constexpr std::array<std::uint16_t, op_table_size> make_set_takers() {
  std::array<std::uint16_t, op_table_size> takes{};
#define PBX_WASM_TAKES(name, code)                    \
  takes[op_i32_##name##_k] = op_i32_##name##_k_set;   \
  takes[op_i32_##name##_l] = op_i32_##name##_l_set;   \
  takes[op_i32_##name##_lk] = op_i32_##name##_lk_set; \
  takes[op_i32_##name##_ll] = op_i32_##name##_ll_set;
  PBX_WASM_FUSED_I32(PBX_WASM_TAKES)
#undef PBX_WASM_TAKES
#define PBX_WASM_TAKES(name, code) takes[op_i64_##name##_k] = op_i64_##name##_k_set;
  PBX_WASM_FUSED_I64(PBX_WASM_TAKES)
#undef PBX_WASM_TAKES
  return takes;
}

constexpr std::array<std::uint16_t, op_table_size> kSetTakers = make_set_takers();

// The fused forms that can take in a local.tee of the value they leave (an operator
// with its operands, or a load), and the form that does: 0 for the others.
constexpr std::array<std::uint16_t, op_table_size> make_tee_takers() {
  std::array<std::uint16_t, op_table_size> takes{};
#define PBX_WASM_TAKES(name, code)                    \
  takes[op_i32_##name##_k] = op_i32_##name##_k_tee;   \
  takes[op_i32_##name##_l] = op_i32_##name##_l_tee;   \
  takes[op_i32_##name##_lk] = op_i32_##name##_lk_tee; \
  takes[op_i32_##name##_ll] = op_i32_##name##_ll_tee;
  PBX_WASM_FUSED_I32(PBX_WASM_TAKES)
#undef PBX_WASM_TAKES
#define PBX_WASM_TAKES(name, code)          \
  takes[op_##name##_l] = op_##name##_l_tee; \
  takes[op_##name##_k] = op_##name##_k_tee;
  PBX_WASM_FUSED_LOADS(PBX_WASM_TAKES)
#undef PBX_WASM_TAKES
#define PBX_WASM_TAKES(name, code) takes[op_i64_##name##_k] = op_i64_##name##_k_tee;
  PBX_WASM_FUSED_I64(PBX_WASM_TAKES)
#undef PBX_WASM_TAKES
#define PBX_WASM_TAKES(name, code)                    \
  takes[op_##name##_of_add] = op_##name##_of_add_tee; \
  takes[op_##name##_of_lk_or] = op_##name##_of_lk_or_tee;
  PBX_WASM_FUSED_INDEXED(PBX_WASM_TAKES)
#undef PBX_WASM_TAKES
#define PBX_WASM_TAKES(name, code)                    \
  takes[op_##name##_shl_k] = op_##name##_shl_k_tee;   \
  takes[op_##name##_shl_lk] = op_##name##_shl_lk_tee; \
  takes[op_##name##_and_k] = op_##name##_and_k_tee;   \
  takes[op_##name##_and_lk] = op_##name##_and_lk_tee; \
  takes[op_##name##_lk] = op_##name##_lk_tee;
  PBX_WASM_FUSED_LOADS(PBX_WASM_TAKES)
#undef PBX_WASM_TAKES
  return takes;
}

constexpr std::array<std::uint16_t, op_table_size> kTeeTakers = make_tee_takers();

// The plain instructions that leave a value from operands already on the stack (an
// i32 operator, a load) and take in a local.tee or local.set right after them: the
// form that does, for each; 0 for the others.
struct StackTaker {
  std::uint16_t tee = 0, set = 0;
};

constexpr std::array<StackTaker, op_prefix_fc> make_stack_takers() {
  std::array<StackTaker, op_prefix_fc> takes{};
#define PBX_WASM_TAKES(name, code)         \
  takes[code].tee = op_i32_##name##_s_tee; \
  takes[code].set = op_i32_##name##_s_set;
  PBX_WASM_FUSED_I32(PBX_WASM_TAKES)
#undef PBX_WASM_TAKES
#define PBX_WASM_TAKES(name, code)   \
  takes[code].tee = op_##name##_tee; \
  takes[code].set = op_##name##_set;
  PBX_WASM_FUSED_LOADS(PBX_WASM_TAKES)
#undef PBX_WASM_TAKES
  return takes;
}

constexpr std::array<StackTaker, op_prefix_fc> kStackTakers = make_stack_takers();

const FusionForms* fusion_forms(std::uint16_t op) { return op < kFusionForms.size() ? &kFusionForms[op] : nullptr; }

// How many instructions each fused opcode carries out; 1 for the others.
constexpr std::array<std::uint8_t, op_table_size> make_fused_lengths() {
  std::array<std::uint8_t, op_table_size> length{};
  for (std::uint8_t& l : length) l = 1;
  length[op_get_get] = length[op_get_const] = length[op_set_get] = length[op_tee_get] = 2;
#define PBX_WASM_LENGTHS(name, code)                                   \
  length[op_i32_##name##_k] = length[op_i32_##name##_l] = 2;           \
  length[op_i32_##name##_lk] = length[op_i32_##name##_ll] = 3;         \
  length[op_i32_##name##_k_tee] = length[op_i32_##name##_l_tee] = 3;   \
  length[op_i32_##name##_lk_tee] = length[op_i32_##name##_ll_tee] = 4; \
  length[op_i32_##name##_k_set] = length[op_i32_##name##_l_set] = 3;   \
  length[op_i32_##name##_lk_set] = length[op_i32_##name##_ll_set] = 4; \
  length[op_i32_##name##_s_tee] = length[op_i32_##name##_s_set] = 2;
  PBX_WASM_FUSED_I32(PBX_WASM_LENGTHS)
#undef PBX_WASM_LENGTHS
#define PBX_WASM_LENGTHS(name, code)                           \
  length[op_i64_##name##_k] = length[op_i64_##name##_l] = 2;   \
  length[op_i64_##name##_lk] = length[op_i64_##name##_ll] = 3; \
  length[op_i64_##name##_k_tee] = length[op_i64_##name##_k_set] = 3;
  PBX_WASM_FUSED_I64(PBX_WASM_LENGTHS)
#undef PBX_WASM_LENGTHS
#define PBX_WASM_LENGTHS(name, code)                                             \
  length[op_##name##_l] = length[op_##name##_tee] = length[op_##name##_set] = 2; \
  length[op_##name##_k] = length[op_##name##_l_tee] = 3;                         \
  length[op_##name##_k_tee] = length[op_##name##_lk] = 4;                        \
  length[op_##name##_lk_tee] = 5;                                                \
  length[op_##name##_shl_k] = length[op_##name##_and_k] = 5;                     \
  length[op_##name##_shl_lk] = length[op_##name##_and_lk] = 6;                   \
  length[op_##name##_shl_k_tee] = length[op_##name##_and_k_tee] = 6;             \
  length[op_##name##_shl_lk_tee] = length[op_##name##_and_lk_tee] = 7;
  PBX_WASM_FUSED_LOADS(PBX_WASM_LENGTHS)
#undef PBX_WASM_LENGTHS
#define PBX_WASM_LENGTHS(name, code) \
  length[op_##name##_l] = 2;         \
  length[op_##name##_ll] = length[op_##name##_lk] = 3;
  PBX_WASM_FUSED_STORES(PBX_WASM_LENGTHS)
#undef PBX_WASM_LENGTHS
#define PBX_WASM_LENGTHS(name, code)                       \
  length[op_br_##name] = 2;                                \
  length[op_br_##name##_k] = length[op_br_##name##_l] = 3; \
  length[op_br_##name##_lk] = length[op_br_##name##_ll] = 4;
  PBX_WASM_FUSED_COMPARES(PBX_WASM_LENGTHS)
#undef PBX_WASM_LENGTHS
  length[op_br_eqz] = length[op_br_i64_eqz] = length[op_br_get] = 2;
  length[op_br_eqz_l] = length[op_br_i64_eqz_l] = 3;
  length[op_i32_const_set] = length[op_i64_const_set] = length[op_get_set] = 2;
#define PBX_WASM_LENGTHS(name, code)                              \
  length[op_##name##_of] = 2;                                     \
  length[op_##name##_of_l] = 3;                                   \
  length[op_##name##_of_add] = 4;                                 \
  length[op_##name##_of_lk] = length[op_##name##_of_add_tee] = 5; \
  length[op_##name##_of_lk_or] = 6;                               \
  length[op_##name##_of_lk_or_tee] = 7;
  PBX_WASM_FUSED_INDEXED(PBX_WASM_LENGTHS)
#undef PBX_WASM_LENGTHS
  return length;
}

constexpr std::array<std::uint8_t, op_table_size> kFusedLengths = make_fused_lengths();

constexpr bool lowering_conditional_jump(std::uint16_t op) {
  return op == op_jump_if || op == op_jump_if_loop || op == op_jump_unless;
}

// The lengths (bit n for n instructions) of the runs that may end with each own
// opcode and have a fused form, after the patterns of `lowering_fused`: a run of
// any other length is not looked up.
constexpr std::array<std::uint8_t, op_table_size> make_run_lengths() {
  std::array<std::uint8_t, op_table_size> lengths{};
  for (std::size_t op = 0; op < kFusionForms.size(); ++op) {
    const FusionForms& f = kFusionForms[op];
    std::uint8_t bits = 0;
    if (f.k || f.l || f.i64_k || f.i64_l || f.memory_l || f.of) bits |= 1u << 2;
    if (f.lk || f.ll || f.i64_lk || f.i64_ll || f.store_ll || f.store_lk || f.memory_k || f.of_l) bits |= 1u << 3;
    if (f.memory_lk) bits |= 1u << 4;
    if (f.shl_k || f.and_k || f.of_lk) bits |= 1u << 5;
    if (f.shl_lk || f.and_lk) bits |= 1u << 6;
    lengths[op] = bits;
  }
  lengths[0x20] |= 1u << 2;  // local.get after a local.get, local.set or local.tee
  lengths[0x41] |= 1u << 2;  // i32.const after a local.get
  lengths[0x21] |= 1u << 2;  // local.set after a constant or a local.get
  lengths[0x6a] |= 1u << 4;  // i32.add after a load indexed by a loaded value
  lengths[0x72] |= 1u << 6;  // i32.or after a load indexed by a loaded value, shifted
  for (const std::uint16_t jump : {op_jump_if, op_jump_if_loop, op_jump_unless})
    lengths[jump] = (1u << 2) | (1u << 3) | (1u << 4);
  return lengths;
}

constexpr std::array<std::uint8_t, op_table_size> kRunLengths = make_run_lengths();

// The fused opcode for the run of (own) opcodes `run`, or 0 when the run as a
// whole has none; by the run's length, so that each run is matched against only
// the patterns of its length.
std::uint16_t lowering_fused(std::span<const std::uint16_t> run) {
  constexpr std::uint16_t get = 0x20, set = 0x21, tee = 0x22, i32_const = 0x41, i64_const = 0x42, i32_add = 0x6a;
  constexpr std::uint16_t i32_and = 0x71, i32_shl = 0x74, i32_load16_u = 0x2f;
  const std::size_t n = run.size();
  const FusionForms* const last = fusion_forms(run[n - 1]);
  const FusionForms* const last_but_one = fusion_forms(run[n - 2]);
  switch (n) {
    case 2:
      // A load from a table by a 16-bit index the load before it read.
      if (run[0] == i32_load16_u && last != nullptr && last->of != 0) return last->of;
      if (lowering_conditional_jump(run[1]) && last_but_one != nullptr) return last_but_one->br;
      if (run[0] == get && run[1] == get) return op_get_get;
      if (run[0] == get && run[1] == i32_const) return op_get_const;
      if (run[0] == set && run[1] == get) return op_set_get;
      if (run[0] == tee && run[1] == get) return op_tee_get;
      if (run[1] == set) {
        if (run[0] == i32_const) return op_i32_const_set;
        if (run[0] == i64_const) return op_i64_const_set;
        if (run[0] == get) return op_get_set;
      }
      if (last != nullptr) {
        if (run[0] == get) return last->l != 0 ? last->l : last->memory_l != 0 ? last->memory_l : last->i64_l;
        if (run[0] == i32_const) return last->k;
        if (run[0] == i64_const) return last->i64_k;
      }
      return 0;
    case 3:
      // The same from a local's address.
      if (run[0] == get && run[1] == i32_load16_u && last != nullptr && last->of_l != 0) return last->of_l;
      if (lowering_conditional_jump(run[2]) && last_but_one != nullptr) {
        if (run[0] == get) return last_but_one->br_l;
        if (run[0] == i32_const) return last_but_one->br_k;
      }
      if (run[0] == get && last != nullptr) {
        // Validated code gives each operator operands of its own type, so the
        // constant before an i32 operator or store is an i32.const, and before an
        // i64 one an i64.const.
        if (run[1] == get) return last->ll != 0 ? last->ll : last->i64_ll != 0 ? last->i64_ll : last->store_ll;
        if (run[1] == i32_const) return last->lk != 0 ? last->lk : last->store_lk;
        if (run[1] == i64_const) return last->i64_lk != 0 ? last->i64_lk : last->store_lk;
        return 0;
      }
      if (run[0] == i32_const && run[1] == i32_add && last != nullptr) return last->memory_k;
      return 0;
    case 4: {
      // A load indexed by a loaded value, added to the stack's top.
      const FusionForms* const indexed = fusion_forms(run[2]);
      if (run[3] == i32_add && run[0] == get && run[1] == i32_load16_u && indexed != nullptr && indexed->of_add != 0)
        return indexed->of_add;
      if (run[0] == get && run[1] == i32_const && run[2] == i32_add && last != nullptr && last->memory_lk != 0)
        return last->memory_lk;
      if (lowering_conditional_jump(run[3]) && run[0] == get && last_but_one != nullptr) {
        if (run[1] == get) return last_but_one->br_ll;
        if (run[1] == i32_const) return last_but_one->br_lk;
      }
      return 0;
    }
    case 5:
    case 6:
      // A load indexed by a loaded value shifted by a constant.
      if (n == 5 && run[0] == get && run[1] == i32_load16_u && run[2] == i32_const && run[3] == i32_shl &&
          last != nullptr && last->of_lk != 0)
        return last->of_lk;
      // The same, its value or-ed into the stack's top.
      if (n == 6 && run[5] == 0x72 && run[0] == get && run[1] == i32_load16_u && run[2] == i32_const &&
          run[3] == i32_shl && last_but_one != nullptr && last_but_one->of_lk_or != 0)
        return last_but_one->of_lk_or;
      // A table lookup: [local.get] i32.const, shl or and, i32.const, i32.add, a load.
      if (run[n - 5] == i32_const && run[n - 3] == i32_const && run[n - 2] == i32_add && (n == 5 || run[0] == get) &&
          last != nullptr) {
        if (run[n - 4] == i32_shl) return n == 5 ? last->shl_k : last->shl_lk;
        if (run[n - 4] == i32_and) return n == 5 ? last->and_k : last->and_lk;
      }
      return 0;
    default: return 0;
  }
}

}  // namespace

namespace {

constexpr std::optional<StackEffect> lowering_stack_effect(std::uint16_t op) {
  const auto effect = [](int pops, int pushes) {
    return StackEffect{static_cast<std::uint8_t>(pops), static_cast<std::uint8_t>(pushes)};
  };
  if (op >= 0x28 && op <= 0x35) return effect(1, 1);  // loads
  if (op >= 0x36 && op <= 0x3e) return effect(2, 0);  // stores
  if (op >= 0x41 && op <= 0x44) return effect(0, 1);  // constants
  if (op == 0x45 || op == 0x50) return effect(1, 1);  // eqz
  if (op >= 0x46 && op <= 0x66) return effect(2, 1);  // comparisons
  if ((op >= 0x67 && op <= 0x69) || (op >= 0x79 && op <= 0x7b) || (op >= 0x8b && op <= 0x91) ||
      (op >= 0x99 && op <= 0x9f))
    return effect(1, 1);  // unary numeric
  if ((op >= 0x6a && op <= 0x78) || (op >= 0x7c && op <= 0x8a) || (op >= 0x92 && op <= 0x98) ||
      (op >= 0xa0 && op <= 0xa6))
    return effect(2, 1);                              // binary numeric
  if (op >= 0xa7 && op <= 0xc4) return effect(1, 1);  // conversions, reinterpretations, sign extension
  if (op >= op_prefix_fc && op <= op_prefix_fc + 7) return effect(1, 1);  // saturating truncation
  switch (op) {
    case 0x1a: return effect(1, 0);               // drop
    case 0x1b: return effect(3, 1);               // select
    case 0x20: return effect(0, 1);               // local.get
    case 0x21: return effect(1, 0);               // local.set
    case 0x22: return effect(1, 1);               // local.tee
    case 0x23: return effect(0, 1);               // global.get
    case 0x24: return effect(1, 0);               // global.set
    case 0x25: return effect(1, 1);               // table.get
    case 0x26: return effect(2, 0);               // table.set
    case 0x3f: return effect(0, 1);               // memory.size
    case 0x40: return effect(1, 1);               // memory.grow
    case 0xd0: return effect(0, 1);               // ref.null
    case 0xd1: return effect(1, 1);               // ref.is_null
    case 0xd2: return effect(0, 1);               // ref.func
    case op_prefix_fc + 8: return effect(3, 0);   // memory.init
    case op_prefix_fc + 9: return effect(0, 0);   // data.drop
    case op_prefix_fc + 10: return effect(3, 0);  // memory.copy
    case op_prefix_fc + 11: return effect(3, 0);  // memory.fill
    case op_prefix_fc + 12: return effect(3, 0);  // table.init
    case op_prefix_fc + 13: return effect(0, 0);  // elem.drop
    case op_prefix_fc + 14: return effect(3, 0);  // table.copy
    case op_prefix_fc + 15: return effect(2, 1);  // table.grow
    case op_prefix_fc + 16: return effect(0, 1);  // table.size
    case op_prefix_fc + 17: return effect(3, 0);  // table.fill
    default: return std::nullopt;
  }
}

// The stack effects by opcode, worked out once.
struct StackEffects {
  StackEffect effect[op_prefix_fc + 0x20]{};
  bool known[op_prefix_fc + 0x20]{};
};

constexpr StackEffects make_stack_effects() {
  StackEffects out;
  for (std::uint16_t op = 0; op < op_prefix_fc + 0x20; ++op) {
    if (const std::optional<StackEffect> e = lowering_stack_effect(op)) {
      out.effect[op] = *e;
      out.known[op] = true;
    }
  }
  return out;
}

constexpr StackEffects kStackEffects = make_stack_effects();

}  // namespace

std::optional<StackEffect> stack_effect(std::uint16_t op) {
  if (op >= op_prefix_fc + 0x20 || !kStackEffects.known[op]) return std::nullopt;
  return kStackEffects.effect[op];
}

struct Lowering::State {
  enum class ControlKind : std::uint8_t { function, block, loop, if_, else_ };

  // A forward branch waiting for its block's end: an instruction or a br_table entry.
  struct LoweringFixup {
    bool branch_table = false;
    std::uint32_t index = 0;
  };

  struct LoweringControl {
    ControlKind kind = ControlKind::block;
    std::uint32_t base = 0;  // stack height below the block's parameters
    std::uint32_t params = 0;
    std::uint32_t results = 0;
    std::uint32_t start = 0;  // a loop's first instruction
    std::optional<std::uint32_t> if_jump;
    std::vector<LoweringFixup> fixups;
    bool unreachable = false;
  };

  State(ModuleData& module, bool fuse_runs) : m(module), fuse(fuse_runs) {}
  ModuleData& m;
  bool fuse;
  Function* function = nullptr;
  std::uint32_t height = 0;
  std::uint32_t max_height = 0;
  std::uint32_t skipped = 0;  // blocks opened inside unreachable code
  std::vector<LoweringControl> controls;

  bool reachable() const { return skipped == 0 && !controls.back().unreachable; }
  std::uint32_t emit(std::uint16_t op, std::uint32_t a = 0, std::uint64_t b = 0) {
    m.code.push_back(Ins{op, op, a, b});
    // The newest own opcode at `recent_at` and six places on, so that the last six
    // lie in order from `recent_at` + 1.
    recent_at = recent_at == kRecent - 1 ? 0 : recent_at + 1;
    recent[recent_at] = recent[recent_at + kRecent] = op;
    const auto at = static_cast<std::uint32_t>(m.code.size() - 1);
    if (fuse) {
      // A local.tee or local.set right after a run that leaves a value becomes part
      // of it.
      const auto& takers = op == 0x22 ? kTeeTakers : kSetTakers;
      const bool taken = (op == 0x22 || op == 0x21) && run_end != kNoRun && run_end + 1 == at &&
                         takers[m.code[run_start].op] != 0;
      if (taken) {
        m.code[run_start].op = takers[m.code[run_start].op];
        if (m.code[run_start].x != 0x42) m.code[run_start].b = a;  // an i64.const's b is its value
        tee_taker = run_start;
      }
      // Else one instruction before it that leaves a value from the stack's operands,
      // unfused and in no run, takes it in.
      bool stack_taken = false;
      if (!taken && (op == 0x22 || op == 0x21) && at > function->entry && run_end != at - 1 && at - 1 != tee_taker) {
        Ins& before = m.code[at - 1];
        const std::uint16_t form = before.op == before.x && before.x < kStackTakers.size()
                                       ? (op == 0x22 ? kStackTakers[before.x].tee : kStackTakers[before.x].set)
                                       : std::uint16_t{0};
        if (form != 0) {
          before.op = form;
          tee_taker = at - 1;
          stack_taken = true;
        }
      }
      fuse_ending_at(at);
      if (taken || stack_taken) run_end = kNoRun;  // a run ends with at most one tee
    }
    return at;
  }
  // Gives the start of each run that ends with the instruction at `at` and has a
  // fused form that form; a longer run found later replaces a shorter one, except
  // at a start whose run took in a local.tee. Remembers the longest.
  void fuse_ending_at(std::uint32_t at) {
    constexpr std::uint32_t longest = 6;
    run_end = kNoRun;
    const std::uint32_t lengths = kRunLengths[m.code[at].x];
    if (lengths == 0) return;
    // As far back as the longest run that may end here, within the function.
    const std::uint32_t reach = std::min<std::uint32_t>(31 - std::countl_zero(lengths), at - function->entry + 1);
    if (reach < 2) return;
    // The own opcodes of the last instructions, the newest last.
    const std::uint16_t* const last = recent.data() + recent_at + 1;
    for (std::uint32_t length = 2; length <= reach; ++length) {
      if ((lengths & (1u << length)) == 0) continue;
      const std::uint32_t start = at - (length - 1);
      if (start == tee_taker) continue;
      if (const std::uint16_t fused = lowering_fused(std::span(last + longest - length, length)); fused != 0) {
        m.code[start].op = fused;
        run_start = start;
        run_end = at;
      }
    }
  }
  // The fused runs overlap where several start close together, and the code runs
  // from each to the instruction after it: a fused run can hide a longer one that
  // starts inside it. From the function's last instruction back, each instruction
  // keeps its fused form only where that takes fewer steps to the function's end
  // than its own opcode does (a branch into the code follows the same steps from
  // its target, so this is the fewest from anywhere).
  void fewest_steps() {
    const std::uint32_t first = function->entry;
    const auto end = static_cast<std::uint32_t>(m.code.size());
    steps.assign(end - first + 1, 0);
    for (std::uint32_t i = end; i-- > first;) {
      Ins& ins = m.code[i];
      const std::uint32_t plain = 1 + steps[i + 1 - first];
      const std::uint32_t length = kFusedLengths[ins.op];
      if (length > 1) {
        const std::uint32_t fused = 1 + steps[std::min(i + length, end) - first];
        if (fused > plain) ins.op = ins.x;
        steps[i - first] = std::min(fused, plain);
      } else {
        steps[i - first] = plain;
      }
    }
  }
  std::vector<std::uint32_t> steps;  // from each instruction of the function to its end

  static constexpr std::uint32_t kRecent = 6;  // the longest fused run
  std::array<std::uint16_t, 2 * kRecent> recent{};
  std::uint32_t recent_at = 0;

  static constexpr std::uint32_t kNoRun = UINT32_MAX;
  std::uint32_t run_start = 0;       // the start of the longest fused run ending at `run_end`
  std::uint32_t run_end = kNoRun;    // the last instruction emitted, when a fused run ends there
  std::uint32_t tee_taker = kNoRun;  // the start of the last run that took in a local.tee or local.set
  std::uint32_t here() const { return static_cast<std::uint32_t>(m.code.size()); }
  void push(std::uint32_t n) {
    height += n;
    max_height = std::max(max_height, height);
  }
  void pop(std::uint32_t n) { height = height >= n ? height - n : 0; }

  // The target of a branch to `depth`: its control, what it keeps and drops.
  struct Target {
    LoweringControl* control;
    std::uint32_t keep;
    std::uint32_t drop;
    bool loop;
  };
  Target target(std::uint32_t depth) {
    LoweringControl& c = controls[controls.size() - 1 - std::min<std::size_t>(depth, controls.size() - 1)];
    const bool loop = c.kind == ControlKind::loop;
    const std::uint32_t keep = loop ? c.params : c.results;
    const std::uint32_t above = height >= c.base + keep ? height - c.base - keep : 0;
    return Target{&c, keep, above, loop};
  }
  static std::uint64_t drop_keep(const Target& t) { return std::uint64_t{t.drop} | (std::uint64_t{t.keep} << 32); }

  // Emits a branch instruction of the right variant and registers it with its target.
  void branch(const Target& t, std::uint16_t jump, std::uint16_t jump_loop, std::uint16_t br, std::uint16_t br_loop) {
    const std::uint16_t op = t.drop == 0 ? (t.loop ? jump_loop : jump) : (t.loop ? br_loop : br);
    const std::uint32_t at = emit(op, t.loop ? t.control->start : 0, drop_keep(t));
    if (!t.loop) t.control->fixups.push_back({false, at});
  }

  void patch(LoweringControl& c, std::uint32_t position) {
    for (const LoweringFixup& f : c.fixups) {
      if (f.branch_table) m.branches[f.index].target = position;
      else m.code[f.index].a = position;
    }
    c.fixups.clear();
    if (c.if_jump) {
      m.code[*c.if_jump].a = position;
      c.if_jump.reset();
    }
  }
};

Lowering::Lowering(ModuleData& module, bool fuse) : state_(std::make_unique<State>(module, fuse)) {}
Lowering::~Lowering() = default;

void Lowering::begin(std::uint32_t function) {
  State& s = *state_;
  s.function = &s.m.functions[function];
  s.function->entry = s.here();
  s.run_end = State::kNoRun;
  s.tee_taker = State::kNoRun;
  s.height = 0;
  s.max_height = 0;
  s.skipped = 0;
  s.controls.clear();
  State::LoweringControl outer;
  outer.kind = State::ControlKind::function;
  outer.results = s.function->results;
  s.controls.push_back(std::move(outer));
}

void Lowering::block(std::uint32_t params, std::uint32_t results) {
  State& s = *state_;
  if (!s.reachable()) {
    ++s.skipped;
    return;
  }
  State::LoweringControl c;
  c.kind = State::ControlKind::block;
  c.base = s.height >= params ? s.height - params : 0;
  c.params = params;
  c.results = results;
  s.controls.push_back(std::move(c));
}

void Lowering::loop(std::uint32_t params, std::uint32_t results) {
  State& s = *state_;
  if (!s.reachable()) {
    ++s.skipped;
    return;
  }
  State::LoweringControl c;
  c.kind = State::ControlKind::loop;
  c.base = s.height >= params ? s.height - params : 0;
  c.params = params;
  c.results = results;
  c.start = s.here();
  s.controls.push_back(std::move(c));
}

void Lowering::if_(std::uint32_t params, std::uint32_t results) {
  State& s = *state_;
  if (!s.reachable()) {
    ++s.skipped;
    return;
  }
  s.pop(1);
  State::LoweringControl c;
  c.kind = State::ControlKind::if_;
  c.base = s.height >= params ? s.height - params : 0;
  c.params = params;
  c.results = results;
  c.if_jump = s.emit(op_jump_unless);
  s.controls.push_back(std::move(c));
}

void Lowering::else_() {
  State& s = *state_;
  if (s.skipped > 0) return;
  State::LoweringControl& c = s.controls.back();
  if (!c.unreachable) c.fixups.push_back({false, s.emit(op_jump)});
  if (c.if_jump) {
    s.m.code[*c.if_jump].a = s.here();
    c.if_jump.reset();
  }
  c.kind = State::ControlKind::else_;
  c.unreachable = false;
  s.height = c.base + c.params;
}

void Lowering::end() {
  State& s = *state_;
  if (s.skipped > 0) {
    --s.skipped;
    return;
  }
  if (s.controls.size() <= 1) return;  // the function's own end is `finish`
  State::LoweringControl& c = s.controls.back();
  s.patch(c, s.here());
  s.height = c.base + c.results;
  s.max_height = std::max(s.max_height, s.height);
  s.controls.pop_back();
}

void Lowering::br(std::uint32_t depth) {
  State& s = *state_;
  if (!s.reachable()) return;
  const State::Target t = s.target(depth);
  if (t.control->kind == State::ControlKind::function) {
    s.emit(op_return, s.function->results);
  } else {
    s.branch(t, op_jump, op_jump_loop, op_br, op_br_loop);
  }
  s.controls.back().unreachable = true;
}

void Lowering::br_if(std::uint32_t depth) {
  State& s = *state_;
  if (!s.reachable()) return;
  s.pop(1);
  s.branch(s.target(depth), op_jump_if, op_jump_if_loop, op_br_if, op_br_if_loop);
}

void Lowering::br_table(std::span<const std::uint32_t> depths, std::uint32_t default_depth) {
  State& s = *state_;
  if (!s.reachable()) return;
  s.pop(1);
  const auto first = static_cast<std::uint32_t>(s.m.branches.size());
  s.emit(op_br_table, first, depths.size());
  const auto add = [&s](std::uint32_t depth) {
    const State::Target t = s.target(depth);
    const auto index = static_cast<std::uint32_t>(s.m.branches.size());
    s.m.branches.push_back(Branch{t.loop ? t.control->start : 0, t.drop, t.keep, t.loop ? 1u : 0u});
    if (!t.loop) t.control->fixups.push_back({true, index});
  };
  for (const std::uint32_t depth : depths) add(depth);
  add(default_depth);
  s.controls.back().unreachable = true;
}

void Lowering::return_() {
  State& s = *state_;
  if (!s.reachable()) return;
  s.emit(op_return, s.function->results);
  s.controls.back().unreachable = true;
}

void Lowering::unreachable() {
  State& s = *state_;
  if (!s.reachable()) return;
  s.emit(0x00);
  s.controls.back().unreachable = true;
}

void Lowering::call(std::uint32_t function) {
  State& s = *state_;
  if (!s.reachable()) return;
  const Function& callee = s.m.functions[function];
  s.pop(callee.params);
  s.push(callee.results);
  s.emit(callee.imported ? op_call_import : op_call, function);
}

void Lowering::call_indirect(std::uint32_t type, std::uint32_t table) {
  State& s = *state_;
  if (!s.reachable()) return;
  const FuncType& t = s.m.types[type];
  s.pop(1 + static_cast<std::uint32_t>(t.params.size()));
  s.push(static_cast<std::uint32_t>(t.results.size()));
  s.emit(op_call_indirect, s.m.type_ids[type], table);
}

void Lowering::plain(std::uint16_t op, std::uint32_t a, std::uint64_t b) {
  State& s = *state_;
  if (!s.reachable()) return;
  const std::optional<StackEffect> effect = stack_effect(op);
  if (effect) {
    s.pop(effect->pops);
    s.push(effect->pushes);
  }
  s.emit(op, a, b);
}

void Lowering::finish() {
  State& s = *state_;
  s.patch(s.controls.front(), s.here());
  s.emit(op_return, s.function->results);
  s.function->max_height = std::max(s.max_height, s.function->results);
  s.controls.clear();
  if (s.fuse) s.fewest_steps();
}

}  // namespace plugin::wasm::code
