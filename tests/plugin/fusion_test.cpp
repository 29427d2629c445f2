// Fused instructions against the same code lowered without fusion, and both, with
// fuel charged a straight-line run at a time, against the unfused code charged one
// instruction at a time: for every fused form, run with each amount of fuel from
// none to more than enough, the three must give the same results, trap with the
// same trap, leave the same fuel and the same memory. So fuel runs out on every
// instruction of every fused run, and the fused loads and stores meet the last
// bytes of memory.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "plugin/wasm.h"
#include "plugin/wasm/code.h"

namespace {

using plugin::wasm::FuncType;
using plugin::wasm::ValType;

struct FusionOutcome {
  std::optional<std::string> trap;  // the trap's text, or none
  std::vector<std::uint64_t> results;
  std::uint64_t fuel_left = 0;
  std::vector<std::uint8_t> memory;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;  // by the host function: its argument, the fuel left
  bool operator==(const FusionOutcome&) const = default;
};

std::shared_ptr<const plugin::wasm::Module> fusion_module(const std::string& wat, bool fuse) {
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(wat.data()), wat.size());
  auto data = plugin::wasm::code::read(bytes, fuse);
  EXPECT_TRUE(data.has_value()) << (data ? "" : data.error()) << "\n" << wat;
  if (!data) return nullptr;
  return std::make_shared<const plugin::wasm::Module>(std::move(*data));
}

// One instance of a module, called again and again with the fuel given; with
// `each`, fuel is charged one instruction at a time.
class FusionInstance {
 public:
  explicit FusionInstance(const std::shared_ptr<const plugin::wasm::Module>& module, bool each = false)
      : store_(engine_) {
    store_.state().meter_each = each;
    // A host function that notes the fuel left when it is called.
    plugin::wasm::Linker linker;
    linker.define("host", "note", {{ValType::i32}, {}},
                  [this](plugin::wasm::Store& store, std::span<const std::uint64_t> args,
                         std::span<std::uint64_t>) -> std::expected<void, plugin::wasm::Error> {
                    seen_.emplace_back(args[0], store.fuel());
                    return {};
                  });
    if (auto made = store_.instantiate(linker, module); !made) failure_ = made.error().message;
  }

  FusionOutcome call(const FuncType& type, const std::vector<std::uint64_t>& args, std::uint64_t fuel) {
    FusionOutcome out;
    if (failure_) {
      out.trap = "instantiate: " + *failure_;
      return out;
    }
    const auto f = store_.exported_function("f", type);
    if (!f) {
      out.trap = "no export f";
      return out;
    }
    store_.set_fuel(fuel);
    seen_.clear();
    auto called = store_.call(*f, args);
    out.seen = seen_;
    if (called) out.results = *called;
    else out.trap = called.error().message;
    out.fuel_left = store_.fuel();
    if (auto memory = store_.exported_memory("memory")) {
      out.memory.resize(memory->size());
      EXPECT_TRUE(memory->read(0, out.memory));
    }
    return out;
  }

 private:
  plugin::wasm::Engine engine_;
  plugin::wasm::Store store_;
  std::optional<std::string> failure_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen_;
};

bool fusion_holds(const plugin::wasm::Module& module, std::uint16_t op) {
  for (const auto& ins : module.data().code) {
    if (ins.op == op) return true;
  }
  return false;
}

struct FusionCase {
  std::string name;
  std::string wat;  // a module exporting "f" (and "memory" when it has one)
  FuncType type;
  std::vector<std::vector<std::uint64_t>> calls;  // the arguments of each call
  std::uint16_t fused;                            // an opcode the fused lowering must hold (0: none in particular)
};

// Runs every call with every amount of fuel up to one more than the unfused code
// uses, fused and unfused, and expects the outcome of the unfused code charged one
// instruction at a time.
void fusion_expect_same(const FusionCase& c) {
  SCOPED_TRACE(c.name);
  const auto fused = fusion_module(c.wat, true);
  const auto plain = fusion_module(c.wat, false);
  ASSERT_TRUE(fused && plain);
  if (c.fused != 0) EXPECT_TRUE(fusion_holds(*fused, c.fused)) << "no fused form " << c.fused << " in\n" << c.wat;
  for (const auto& ins : plain->data().code) ASSERT_LT(ins.op, plugin::wasm::code::op_fused_first);
  // The instances see the same calls in the same order, so that whatever a call
  // leaves in memory is the same for all when the calls agree.
  FusionInstance with(fused), without(plain), each(plain, true);
  for (const auto& args : c.calls) {
    const FusionOutcome full = each.call(c.type, args, UINT64_MAX);
    const std::uint64_t used = UINT64_MAX - full.fuel_left;
    ASSERT_LT(used, 10'000u) << c.wat;
    EXPECT_EQ(with.call(c.type, args, UINT64_MAX), full) << fmt::format("args {}", fmt::join(args, ", "));
    EXPECT_EQ(without.call(c.type, args, UINT64_MAX), full) << fmt::format("args {}", fmt::join(args, ", "));
    for (std::uint64_t fuel = 0; fuel <= used + 1; ++fuel) {
      const FusionOutcome want = each.call(c.type, args, fuel);
      // Short of what the whole call uses, the fuel runs out and none is left; with
      // enough, the call ends as with plenty.
      if (fuel < used) {
        ASSERT_EQ(want.trap, std::optional<std::string>("wasm trap: all fuel consumed"))
            << fmt::format("fuel {}", fuel);
        ASSERT_EQ(want.fuel_left, 0u);
      } else {
        ASSERT_EQ(want.trap, full.trap) << fmt::format("fuel {}", fuel);
        ASSERT_EQ(want.fuel_left, fuel - used);
      }
      const auto context = [&] {
        return fmt::format("args {}, fuel {}: one at a time {}", fmt::join(args, ", "), fuel,
                           want.trap.value_or("no trap"));
      };
      ASSERT_EQ(with.call(c.type, args, fuel), want) << "fused, " << context();
      ASSERT_EQ(without.call(c.type, args, fuel), want) << "unfused, " << context();
    }
  }
}

const FuncType kFusionI32x2{{ValType::i32, ValType::i32}, {ValType::i32}};
const FuncType kFusionI64x2{{ValType::i64, ValType::i64}, {ValType::i64}};

const std::vector<std::vector<std::uint64_t>> kFusionPairs = {
    {7, 3}, {3, 7}, {0xffffffffu, 33}, {0x80000000u, 0xffffffffu}, {5, 5}, {0, 0x7fffffffu}};

std::string fusion_func(const std::string& params, const std::string& body, const std::string& extra = "") {
  return fmt::format("(module {} (func (export \"f\") {} {}))", extra, params, body);
}

struct FusionName {
  const char* name;
  std::uint16_t k, l, lk, ll, k_tee, l_tee, lk_tee, ll_tee, k_set, l_set, lk_set, ll_set, s_tee, s_set;
};

TEST(Fusion, I32OperatorsWithTheirOperandsMatchTheUnfusedCode) {
  using namespace plugin::wasm::code;
  const std::vector<FusionName> ops = {
#define PBX_FUSION_TEST_OP(name, code) \
  {#name,                              \
   op_i32_##name##_k,                  \
   op_i32_##name##_l,                  \
   op_i32_##name##_lk,                 \
   op_i32_##name##_ll,                 \
   op_i32_##name##_k_tee,              \
   op_i32_##name##_l_tee,              \
   op_i32_##name##_lk_tee,             \
   op_i32_##name##_ll_tee,             \
   op_i32_##name##_k_set,              \
   op_i32_##name##_l_set,              \
   op_i32_##name##_lk_set,             \
   op_i32_##name##_ll_set,             \
   op_i32_##name##_s_tee,              \
   op_i32_##name##_s_set},
      PBX_WASM_FUSED_I32(PBX_FUSION_TEST_OP)
#undef PBX_FUSION_TEST_OP
  };
  const std::string params = "(param i32 i32) (result i32)";
  for (const FusionName& op : ops) {
    const std::string ins = fmt::format("i32.{}", op.name);
    // The first operand made by an instruction that fuses apart (x ^ 1), so that
    // the constant or local before the operator starts a run of its own.
    fusion_expect_same({fmt::format("{} k", op.name),
                        fusion_func(params, fmt::format("local.get 0 i32.const 1 i32.xor i32.const 33 {}", ins)),
                        kFusionI32x2, kFusionPairs, op.k});
    fusion_expect_same({fmt::format("{} l", op.name),
                        fusion_func(params, fmt::format("local.get 0 i32.const 1 i32.xor local.get 1 {}", ins)),
                        kFusionI32x2, kFusionPairs, op.l});
    fusion_expect_same({fmt::format("{} lk", op.name),
                        fusion_func(params, fmt::format("local.get 0 i32.const -2 {}", ins)), kFusionI32x2,
                        kFusionPairs, op.lk});
    fusion_expect_same({fmt::format("{} ll", op.name),
                        fusion_func(params, fmt::format("local.get 0 local.get 1 {}", ins)), kFusionI32x2, kFusionPairs,
                        op.ll});
    // Each form taking in the local.tee after it (of the local it read, for two).
    fusion_expect_same({fmt::format("{} k tee", op.name),
                        fusion_func(params, fmt::format("local.get 0 i32.const 1 i32.xor i32.const 33 {} local.tee 1 "
                                                        "local.get 1 i32.add",
                                                        ins)),
                        kFusionI32x2, kFusionPairs, op.k_tee});
    fusion_expect_same(
        {fmt::format("{} l tee", op.name),
         fusion_func(params, fmt::format("local.get 0 i32.const 1 i32.xor local.get 1 {} local.tee 0", ins)),
         kFusionI32x2, kFusionPairs, op.l_tee});
    fusion_expect_same(
        {fmt::format("{} lk tee", op.name),
         fusion_func(params, fmt::format("local.get 0 i32.const -2 {} local.tee 0 local.get 0 i32.mul", ins)),
         kFusionI32x2, kFusionPairs, op.lk_tee});
    fusion_expect_same({fmt::format("{} ll tee", op.name),
                        fusion_func(params, fmt::format("local.get 0 local.get 1 {} local.tee 1", ins)), kFusionI32x2,
                        kFusionPairs, op.ll_tee});
    // And the local.set after it.
    fusion_expect_same({fmt::format("{} k set", op.name),
                        fusion_func(params, fmt::format("local.get 0 i32.const 1 i32.xor i32.const 33 {} local.set 1 "
                                                        "local.get 1 local.get 0 i32.sub",
                                                        ins)),
                        kFusionI32x2, kFusionPairs, op.k_set});
    fusion_expect_same({fmt::format("{} l set", op.name),
                        fusion_func(params, fmt::format("local.get 0 i32.const 1 i32.xor local.get 1 {} local.set 0 "
                                                        "local.get 0 i32.const 5 i32.xor",
                                                        ins)),
                        kFusionI32x2, kFusionPairs, op.l_set});
    fusion_expect_same(
        {fmt::format("{} lk set", op.name),
         fusion_func(params, fmt::format("local.get 0 i32.const -2 {} local.set 0 local.get 0 local.get 1 "
                                         "i32.div_u",
                                         ins)),
         kFusionI32x2, kFusionPairs, op.lk_set});
    fusion_expect_same({fmt::format("{} ll set", op.name),
                        fusion_func(params, fmt::format("local.get 0 local.get 1 {} local.set 1 local.get 1", ins)),
                        kFusionI32x2, kFusionPairs, op.ll_set});
    // With both operands made apart, the operator on the stack's values takes in the
    // local.tee or local.set after it.
    const std::string apart = "local.get 0 i32.const 1 i32.xor local.get 1 i32.const 1 i32.xor";
    fusion_expect_same({fmt::format("{} stack tee", op.name),
                        fusion_func(params, fmt::format("{} {} local.tee 1 local.get 1 i32.add", apart, ins)),
                        kFusionI32x2, kFusionPairs, op.s_tee});
    fusion_expect_same(
        {fmt::format("{} stack set", op.name),
         fusion_func(params, fmt::format("{} {} local.set 1 local.get 1 local.get 0 i32.sub", apart, ins)),
         kFusionI32x2, kFusionPairs, op.s_set});
  }
}

TEST(Fusion, I64OperatorsWithAConstantMatchTheUnfusedCode) {
  using namespace plugin::wasm::code;
  const std::vector<std::pair<const char*, std::uint16_t>> ops = {
#define PBX_FUSION_TEST_OP(name, code) {#name, op_i64_##name##_k},
      PBX_WASM_FUSED_I64(PBX_FUSION_TEST_OP)
#undef PBX_FUSION_TEST_OP
  };
  const std::vector<std::vector<std::uint64_t>> pairs = {{7, 3}, {~0ull, 65}, {1ull << 63, 0}};
  for (const auto& [name, fused] : ops) {
    const bool compare = std::string_view(name) == "eq" || std::string_view(name) == "ne" ||
                         std::string_view(name).starts_with("lt") || std::string_view(name).starts_with("gt");
    const std::string body = fmt::format("local.get 0 i64.const -3 i64.{}{}", name, compare ? " i64.extend_i32_u" : "");
    fusion_expect_same(
        {fmt::format("i64 {}", name), fusion_func("(param i64 i64) (result i64)", body), kFusionI64x2, pairs, fused});
  }
}

struct FusionI64Name {
  const char* name;
  std::uint16_t k, l, lk, ll, k_tee, k_set;
};

TEST(Fusion, I64OperatorsWithTheirOperandsMatchTheUnfusedCode) {
  using namespace plugin::wasm::code;
  const std::vector<FusionI64Name> ops = {
#define PBX_FUSION_TEST_OP(name, code) \
  {#name,                              \
   op_i64_##name##_k,                  \
   op_i64_##name##_l,                  \
   op_i64_##name##_lk,                 \
   op_i64_##name##_ll,                 \
   op_i64_##name##_k_tee,              \
   op_i64_##name##_k_set},
      PBX_WASM_FUSED_I64(PBX_FUSION_TEST_OP)
#undef PBX_FUSION_TEST_OP
  };
  const std::vector<std::vector<std::uint64_t>> pairs = {{7, 3}, {~0ull, 65}, {1ull << 63, 0}, {5, 5}};
  const std::string params = "(param i64 i64) (result i64) (local i32)";
  for (const FusionI64Name& op : ops) {
    const std::string ins = fmt::format("i64.{}", op.name);
    const bool compare = std::string_view(op.name) == "eq" || std::string_view(op.name) == "ne" ||
                         std::string_view(op.name).starts_with("lt") || std::string_view(op.name).starts_with("gt");
    const std::string widen = compare ? " i64.extend_i32_u" : "";
    // The first operand made apart (x ^ 1), so that what follows starts a run.
    const std::string apart = "local.get 0 i64.const 1 i64.xor";
    fusion_expect_same({fmt::format("i64 {} k", op.name),
                        fusion_func(params, fmt::format("{} i64.const -3 {}{}", apart, ins, widen)), kFusionI64x2,
                        pairs, op.k});
    fusion_expect_same({fmt::format("i64 {} l", op.name),
                        fusion_func(params, fmt::format("{} local.get 1 {}{}", apart, ins, widen)), kFusionI64x2, pairs,
                        op.l});
    fusion_expect_same({fmt::format("i64 {} lk", op.name),
                        fusion_func(params, fmt::format("local.get 1 i64.const -3 {}{}", ins, widen)), kFusionI64x2,
                        pairs, op.lk});
    fusion_expect_same({fmt::format("i64 {} ll", op.name),
                        fusion_func(params, fmt::format("local.get 0 local.get 1 {}{}", ins, widen)), kFusionI64x2,
                        pairs, op.ll});
    // The value kept in a local of its type: an i32 one for a comparison.
    const std::string tee = compare ? "local.tee 2 i64.extend_i32_u local.get 2 i64.extend_i32_u i64.add"
                                    : "local.tee 1 local.get 1 i64.add";
    const std::string set = compare ? "local.set 2 local.get 2 i64.extend_i32_u local.get 0 i64.sub"
                                    : "local.set 1 local.get 1 local.get 0 i64.sub";
    fusion_expect_same({fmt::format("i64 {} k tee", op.name),
                        fusion_func(params, fmt::format("{} i64.const -3 {} {}", apart, ins, tee)), kFusionI64x2, pairs,
                        op.k_tee});
    fusion_expect_same({fmt::format("i64 {} k set", op.name),
                        fusion_func(params, fmt::format("{} i64.const -3 {} {}", apart, ins, set)), kFusionI64x2, pairs,
                        op.k_set});
  }
  const std::string params_i32 = "(param i64 i64) (result i32)";
  const FuncType type{{ValType::i64, ValType::i64}, {ValType::i32}};
  fusion_expect_same(
      {"i64 eqz br_if",
       fusion_func(params_i32, "block local.get 0 i64.const 1 i64.xor i64.eqz br_if 0 i32.const 10 return "
                               "end i32.const 20"),
       type,
       {{1, 0}, {0, 0}},
       op_br_i64_eqz});
  fusion_expect_same({"i64 eqz l if",
                      fusion_func(params_i32, "local.get 0 i64.eqz if (result i32) i32.const 1 else i32.const 2 end"),
                      type,
                      {{1ull << 40, 0}, {0, 0}},
                      op_br_i64_eqz_l});
}

struct FusionCompare {
  const char* name;
  std::uint16_t br, k, l, lk, ll;
};

TEST(Fusion, ComparisonsWithTheirJumpMatchTheUnfusedCode) {
  using namespace plugin::wasm::code;
  const std::vector<FusionCompare> compares = {
#define PBX_FUSION_TEST_OP(name, code) \
  {#name, op_br_##name, op_br_##name##_k, op_br_##name##_l, op_br_##name##_lk, op_br_##name##_ll},
      PBX_WASM_FUSED_COMPARES(PBX_FUSION_TEST_OP)
#undef PBX_FUSION_TEST_OP
  };
  const std::string params = "(param i32 i32) (result i32)";
  for (const FusionCompare& c : compares) {
    const std::string cmp = fmt::format("i32.{}", c.name);
    struct Operands {
      const char* form;
      std::string push;  // the instructions that push both operands
      std::uint16_t fused;
    };
    const std::vector<Operands> forms = {
        {"stack", "local.get 0 i32.const 1 i32.xor local.get 1 i32.const 1 i32.xor", c.br},
        {"k", "local.get 0 i32.const 1 i32.xor i32.const 5", c.k},
        {"l", "local.get 0 i32.const 1 i32.xor local.get 1", c.l},
        {"lk", "local.get 0 i32.const 6", c.lk},
        {"ll", "local.get 0 local.get 1", c.ll},
    };
    for (const Operands& f : forms) {
      // br_if forward, the jump of an if, and br_if back to a loop.
      fusion_expect_same(
          {fmt::format("{} {} br_if", c.name, f.form),
           fusion_func(params, fmt::format("block {} {} br_if 0 i32.const 10 return end i32.const 20", f.push, cmp)),
           kFusionI32x2, kFusionPairs, f.fused});
      fusion_expect_same(
          {fmt::format("{} {} if", c.name, f.form),
           fusion_func(params, fmt::format("{} {} if (result i32) i32.const 1 else i32.const 2 end", f.push, cmp)),
           kFusionI32x2, kFusionPairs, f.fused});
    }
    // The loop counts local 0 up by one and goes round while the comparison of it
    // with local 1 holds, leaving after at most a few rounds.
    fusion_expect_same(
        {fmt::format("{} ll loop", c.name),
         fusion_func(params, fmt::format("block loop local.get 0 i32.const 1 i32.add local.tee 0 i32.const 9 i32.eq "
                                         "br_if 1 local.get 0 local.get 1 {} br_if 0 end end local.get 0",
                                         cmp)),
         kFusionI32x2,
         {{0, 4}, {2, 3}, {0xfffffffeu, 0}},
         c.ll});
  }
  fusion_expect_same({"eqz br_if",
                      fusion_func(params, "block local.get 0 i32.const 1 i32.xor i32.eqz br_if 0 i32.const "
                                          "10 return end i32.const 20"),
                      kFusionI32x2,
                      {{1, 0}, {0, 0}},
                      op_br_eqz});
  fusion_expect_same({"eqz l if",
                      fusion_func(params, "local.get 0 i32.eqz if (result i32) i32.const 1 else i32.const 2 end"),
                      kFusionI32x2,
                      {{1, 0}, {0, 0}},
                      op_br_eqz_l});
  // A local's own value as the condition: forwards, back to a loop's start, and
  // of an if.
  fusion_expect_same({"get br_if",
                      fusion_func(params, "block local.get 0 br_if 0 i32.const 10 return end i32.const 20"),
                      kFusionI32x2,
                      {{1, 0}, {0, 0}, {0x80000000u, 0}},
                      op_br_get});
  fusion_expect_same({"get br_if loop",
                      fusion_func(params, "loop local.get 0 i32.const 1 i32.sub local.set 0 local.get 1 "
                                          "i32.const 2 i32.add local.set 1 local.get 0 br_if 0 end local.get 1"),
                      kFusionI32x2,
                      {{3, 9}, {1, 9}},
                      op_br_get});
  fusion_expect_same({"get if",
                      fusion_func(params, "local.get 1 if (result i32) i32.const 1 else i32.const 2 end"),
                      kFusionI32x2,
                      {{0, 1}, {0, 0}},
                      op_br_get});
}

TEST(Fusion, LocalRunsMatchTheUnfusedCode) {
  using namespace plugin::wasm::code;
  const std::string params = "(param i32 i32) (result i32)";
  const std::vector<std::vector<std::uint64_t>> pairs = {{7, 3}, {7, 0}};
  // Division does not fuse, so the pushes before it stay a run of their own (and
  // divide by zero traps after them).
  fusion_expect_same(
      {"get get", fusion_func(params, "local.get 0 local.get 1 i32.div_u"), kFusionI32x2, pairs, op_get_get});
  fusion_expect_same(
      {"get const", fusion_func(params, "local.get 1 i32.const 7 i32.div_u"), kFusionI32x2, pairs, op_get_const});
  fusion_expect_same(
      {"set get, one local",
       fusion_func(params, "local.get 0 i32.const 1 i32.add local.set 0 local.get 0 local.get 1 i32.div_u"),
       kFusionI32x2, pairs, op_set_get});
  fusion_expect_same(
      {"set get, two locals",
       fusion_func(params, "local.get 0 i32.const 1 i32.add local.set 1 local.get 0 local.get 1 i32.div_u"),
       kFusionI32x2, pairs, op_set_get});
  fusion_expect_same({"tee get",
                      fusion_func(params, "local.get 0 i32.const 1 i32.xor local.tee 1 local.get 0 i32.div_u"),
                      kFusionI32x2, pairs, op_tee_get});
  fusion_expect_same({"i32 const set", fusion_func(params, "i32.const 7 local.set 1 local.get 0 local.get 1 i32.div_u"),
                      kFusionI32x2, pairs, op_i32_const_set});
  fusion_expect_same(
      {"i64 const set",
       fusion_func(params + " (local i64)", "i64.const -5 local.set 2 local.get 0 local.get 2 i32.wrap_i64 i32.div_u"),
       kFusionI32x2, pairs, op_i64_const_set});
  fusion_expect_same({"get set", fusion_func(params, "local.get 0 local.set 1 local.get 0 local.get 1 i32.div_u"),
                      kFusionI32x2, pairs, op_get_set});
}

// A branch target inside a fused run (a loop's start, a block's end) is entered at
// its own instruction, which runs as it would unfused.
TEST(Fusion, BranchTargetsInsideARunMatchTheUnfusedCode) {
  using namespace plugin::wasm::code;
  const std::string params = "(param i32 i32) (result i32)";
  const std::vector<std::vector<std::uint64_t>> pairs = {{7, 3}, {3, 20}, {0, 0}, {0xfffffffeu, 1}};
  fusion_expect_same({"a loop's start after the local.get",
                      fusion_func(params, "local.get 0 loop (param i32) (result i32) i32.const 3 i32.add local.tee 0 "
                                          "local.get 0 local.get 1 i32.lt_u br_if 0 end"),
                      kFusionI32x2, pairs, op_i32_add_lk_tee});
  fusion_expect_same({"a block's end before the constant",
                      fusion_func(params, "block (result i32) local.get 0 local.get 1 br_if 0 drop local.get 1 end "
                                          "i32.const 7 i32.add"),
                      kFusionI32x2, pairs, op_i32_add_lk});
  // Each loaded value is the next index, until a 0; an index of 2^30 - 1 wraps.
  fusion_expect_same(
      {"a loop's start inside a table lookup",
       fusion_func(params,
                   "local.get 0 loop (param i32) (result i32) i32.const 2 i32.shl i32.const 16 i32.add "
                   "i32.load offset=4 local.tee 0 local.get 0 br_if 0 end",
                   R"((memory (export "memory") 1) (data (i32.const 20) "\01\00\00\00\02\00\00\00\00\00\00\00"))"),
       kFusionI32x2,
       {{0, 0}, {1, 0}, {0x3fffffffu, 0}, {16378, 0}, {16379, 0}},
       op_i32_load_shl_lk_tee});
}

TEST(Fusion, LoadsAndStoresMeetTheLastBytesOfMemoryAsUnfused) {
  using namespace plugin::wasm::code;
  const std::string memory = R"((memory (export "memory") 1) (data (i32.const 65528) "\01\82\03\84\05\86\07\88"))";
  struct FusionAccess {
    const char* ins;
    std::uint32_t size;
    bool wide;  // i64
    std::uint16_t fused;
  };
  const std::vector<FusionAccess> loads = {
      {"i32.load", 4, false, op_i32_load_l},         {"i64.load", 8, true, op_i64_load_l},
      {"i32.load8_s", 1, false, op_i32_load8_s_l},   {"i32.load8_u", 1, false, op_i32_load8_u_l},
      {"i32.load16_s", 2, false, op_i32_load16_s_l}, {"i32.load16_u", 2, false, op_i32_load16_u_l},
  };
  const std::vector<std::uint16_t> loads_k = {op_i32_load_k,    op_i64_load_k,     op_i32_load8_s_k,
                                              op_i32_load8_u_k, op_i32_load16_s_k, op_i32_load16_u_k};
  const std::vector<std::uint16_t> loads_k_tee = {op_i32_load_k_tee,    op_i64_load_k_tee,     op_i32_load8_s_k_tee,
                                                  op_i32_load8_u_k_tee, op_i32_load16_s_k_tee, op_i32_load16_u_k_tee};
  struct FusionTaken {
    std::uint16_t tee, set;
  };
  const std::vector<FusionTaken> loads_stack = {
      {op_i32_load_tee, op_i32_load_set},         {op_i64_load_tee, op_i64_load_set},
      {op_i32_load8_s_tee, op_i32_load8_s_set},   {op_i32_load8_u_tee, op_i32_load8_u_set},
      {op_i32_load16_s_tee, op_i32_load16_s_set}, {op_i32_load16_u_tee, op_i32_load16_u_set},
  };
  const std::vector<std::uint16_t> loads_l_tee = {op_i32_load_l_tee,    op_i64_load_l_tee,     op_i32_load8_s_l_tee,
                                                  op_i32_load8_u_l_tee, op_i32_load16_s_l_tee, op_i32_load16_u_l_tee};
  for (std::size_t i = 0; i < loads.size(); ++i) {
    // The address plus a constant, wrapping past 2^32 for the last argument.
    const FusionAccess& a = loads[i];
    const std::uint64_t last = 65536 - a.size - 3;
    const std::string body = fmt::format("local.get 0 i32.const 1 i32.xor i32.const 16 i32.add {} offset=3{}", a.ins,
                                         a.wide ? " i32.wrap_i64" : "");
    fusion_expect_same({fmt::format("{} plus a constant", a.ins),
                        fusion_func("(param i32 i32) (result i32)", body, memory),
                        kFusionI32x2,
                        {{(last - 16) ^ 1, 0}, {(last - 15) ^ 1, 0}, {0xfffffff0u ^ 1, 0}, {0xffffffffu, 0}},
                        loads_k[i]});
    if (!a.wide) {
      const std::string teed = fmt::format(
          "local.get 0 i32.const 1 i32.xor i32.const 16 i32.add {} offset=3 local.tee 0", a.ins);
      fusion_expect_same({fmt::format("{} plus a constant, tee", a.ins),
                          fusion_func("(param i32 i32) (result i32)", teed, memory),
                          kFusionI32x2,
                          {{(last - 16) ^ 1, 0}, {(last - 15) ^ 1, 0}},
                          loads_k_tee[i]});
    }
  }
  for (std::size_t i = 0; i < loads.size(); ++i) {
    const FusionAccess& a = loads[i];
    for (const std::uint32_t offset : {0u, 3u}) {
      // The last address that reads within memory, the one after it, and one that
      // wraps past 2^32 only with the offset.
      const std::uint64_t last = 65536 - a.size - offset;
      const std::string body = fmt::format("local.get 0 {} offset={}{}", a.ins, offset, a.wide ? " i32.wrap_i64" : "");
      fusion_expect_same({fmt::format("{} offset {}", a.ins, offset),
                          fusion_func("(param i32 i32) (result i32)", body, memory),
                          kFusionI32x2,
                          {{last, 0}, {last + 1, 0}, {0xffffffffu, 0}, {65535, 0}},
                          a.fused});
      if (!a.wide) {
        const std::string teed = fmt::format("local.get 0 {} offset={} local.tee 1 local.get 1 i32.add", a.ins, offset);
        fusion_expect_same({fmt::format("{} offset {} tee", a.ins, offset),
                            fusion_func("(param i32 i32) (result i32)", teed, memory),
                            kFusionI32x2,
                            {{last, 0}, {last + 1, 0}},
                            loads_l_tee[i]});
      }
    }
  }
  for (std::size_t i = 0; i < loads.size(); ++i) {
    // The address made apart (x ^ 1), so that the load takes its address from the
    // stack, and the value kept in a local of its type.
    const FusionAccess& a = loads[i];
    const std::uint64_t last = 65536 - a.size - 3;
    const std::string load = fmt::format("local.get 0 i32.const 1 i32.xor {} offset=3", a.ins);
    const std::string params = "(param i32 i32) (result i32) (local i64)";
    const std::string tee = a.wide ? "local.tee 2 i32.wrap_i64 local.get 2 i32.wrap_i64 i32.add"
                                   : "local.tee 1 local.get 1 i32.add";
    const std::string set = a.wide ? "local.set 2 local.get 2 i32.wrap_i64 local.get 0 i32.sub"
                                   : "local.set 1 local.get 1 local.get 0 i32.sub";
    const std::vector<std::vector<std::uint64_t>> calls = {{last ^ 1, 0}, {(last + 1) ^ 1, 0}, {0xffffffffu ^ 1, 0}};
    fusion_expect_same({fmt::format("{} from the stack, tee", a.ins),
                        fusion_func(params, fmt::format("{} {}", load, tee), memory), kFusionI32x2, calls,
                        loads_stack[i].tee});
    fusion_expect_same({fmt::format("{} from the stack, set", a.ins),
                        fusion_func(params, fmt::format("{} {}", load, set), memory), kFusionI32x2, calls,
                        loads_stack[i].set});
  }
  struct FusionAddressed {
    std::uint16_t lk, lk_tee, shl_k, shl_lk, shl_k_tee, shl_lk_tee, and_k, and_lk, and_k_tee, and_lk_tee;
  };
  const std::vector<FusionAddressed> addressed = {
#define PBX_FUSION_TEST_LOAD(name, code)                                                                         \
  {op_##name##_lk,         op_##name##_lk_tee, op_##name##_shl_k,  op_##name##_shl_lk,    op_##name##_shl_k_tee, \
   op_##name##_shl_lk_tee, op_##name##_and_k,  op_##name##_and_lk, op_##name##_and_k_tee, op_##name##_and_lk_tee},
      PBX_WASM_FUSED_LOADS(PBX_FUSION_TEST_LOAD)
#undef PBX_FUSION_TEST_LOAD
  };
  for (std::size_t i = 0; i < loads.size(); ++i) {
    // A local's address plus a constant, and a table lookup: the index shifted or
    // masked, plus the table's address; from a local, or from the stack (x ^ 1). The
    // calls reach the last bytes of memory, pass them, and wrap past 2^32.
    const FusionAccess& a = loads[i];
    const FusionAddressed& f = addressed[i];
    const std::string params = "(param i32 i32) (result i32) (local i64)";
    const std::string widen = a.wide ? " i32.wrap_i64" : "";
    const std::string tee = a.wide ? " local.tee 2 i32.wrap_i64 local.get 2 i32.wrap_i64 i32.add"
                                   : " local.tee 1 local.get 1 i32.add";
    const std::string load = fmt::format("{} offset=3", a.ins);
    const std::uint64_t last = 65536 - a.size - 3;
    const std::vector<std::vector<std::uint64_t>> plus = {{last - 16, 0}, {last - 15, 0}, {0xfffffff0u, 0}};
    const std::string plus_body = fmt::format("local.get 0 i32.const 16 i32.add {}", load);
    fusion_expect_same({fmt::format("{} of a local plus a constant", a.ins),
                        fusion_func(params, plus_body + widen, memory), kFusionI32x2, plus, f.lk});
    fusion_expect_same({fmt::format("{} of a local plus a constant, tee", a.ins),
                        fusion_func(params, plus_body + tee, memory), kFusionI32x2, plus, f.lk_tee});
    // Index 4 times x plus 8: the table at 8. Index x & 0xfff0 plus 65400.
    const std::vector<std::vector<std::uint64_t>> shifted = {
        {(last - 8) / 4, 0}, {(last - 8) / 4 + 1, 0}, {0x3ffffffeu, 0}, {0x40000000u + (last - 8) / 4, 0}};
    const std::vector<std::vector<std::uint64_t>> masked = {{0x40, 0}, {0xfff0, 0}, {0x120, 0}, {0xffffffffu, 0}};
    struct Lookup {
      const char* name;
      std::string index;
      const std::vector<std::vector<std::uint64_t>>* calls;
      std::uint16_t k, lk, k_tee, lk_tee;
    };
    const std::vector<Lookup> lookups = {
        {"shl", "i32.const 2 i32.shl i32.const 8 i32.add", &shifted, f.shl_k, f.shl_lk, f.shl_k_tee, f.shl_lk_tee},
        {"and", "i32.const 0xfff0 i32.and i32.const 65400 i32.add", &masked, f.and_k, f.and_lk, f.and_k_tee,
         f.and_lk_tee},
    };
    for (const Lookup& l : lookups) {
      for (const bool from_stack : {false, true}) {
        // The stack's index is made apart (x ^ 1), given its arguments as x ^ 1.
        std::vector<std::vector<std::uint64_t>> calls = *l.calls;
        if (from_stack) {
          for (auto& c : calls) c[0] ^= 1;
        }
        const std::string body = fmt::format("local.get 0 {}{} {}", from_stack ? "i32.const 1 i32.xor " : "", l.index,
                                             load);
        fusion_expect_same({fmt::format("{} through {} {}", a.ins, l.name, from_stack ? "k" : "lk"),
                            fusion_func(params, body + widen, memory), kFusionI32x2, calls, from_stack ? l.k : l.lk});
        fusion_expect_same({fmt::format("{} through {} {} tee", a.ins, l.name, from_stack ? "k" : "lk"),
                            fusion_func(params, body + tee, memory), kFusionI32x2, calls,
                            from_stack ? l.k_tee : l.lk_tee});
      }
    }
  }
  const std::vector<FusionAccess> stores = {{"i32.store", 4, false, op_i32_store_l},
                                            {"i64.store", 8, true, op_i64_store_l},
                                            {"i32.store8", 1, false, op_i32_store8_l}};
  for (const FusionAccess& a : stores) {
    // The address is made apart (x + 0), so that the value's local.get fuses with
    // the store; memory after the call (stored, or untouched by a trap) must agree.
    const std::uint64_t last = 65536 - a.size;
    const std::string params = a.wide ? "(param i32 i64) (result i32)" : "(param i32 i32) (result i32)";
    const std::string body = fmt::format("local.get 0 i32.const 0 i32.add local.get 1 {} i32.const 1", a.ins);
    const FuncType type{{ValType::i32, a.wide ? ValType::i64 : ValType::i32}, {ValType::i32}};
    fusion_expect_same(
        {a.ins,
         fusion_func(params, body, memory),
         type,
         {{last, 0xa1b2c3d4e5f60718ull & (a.wide ? ~0ull : 0xffffffffull)}, {last + 1, 7}, {0xfffffffdu, 7}},
         a.fused});
  }
  struct FusionStore {
    const char* ins;
    std::uint32_t size;
    bool wide;
    std::uint16_t ll, lk;
  };
  const std::vector<FusionStore> stores_from_locals = {{"i32.store", 4, false, op_i32_store_ll, op_i32_store_lk},
                                                       {"i64.store", 8, true, op_i64_store_ll, op_i64_store_lk},
                                                       {"i32.store8", 1, false, op_i32_store8_ll, op_i32_store8_lk}};
  for (const FusionStore& a : stores_from_locals) {
    // Both the address and the value from locals, or the value a constant; with an
    // offset, up to the last bytes of memory and past them.
    const std::uint64_t last = 65536 - a.size - 2;
    const std::string params = a.wide ? "(param i32 i64) (result i32)" : "(param i32 i32) (result i32)";
    const FuncType type{{ValType::i32, a.wide ? ValType::i64 : ValType::i32}, {ValType::i32}};
    const std::vector<std::vector<std::uint64_t>> calls = {
        {last, 0xa1b2c3d4e5f60718ull & (a.wide ? ~0ull : 0xffffffffull)}, {last + 1, 7}, {0xfffffffeu, 7}};
    fusion_expect_same(
        {fmt::format("{} of a local", a.ins),
         fusion_func(params, fmt::format("local.get 0 local.get 1 {} offset=2 i32.const 1", a.ins), memory), type,
         calls, a.ll});
    fusion_expect_same(
        {fmt::format("{} of a constant", a.ins),
         fusion_func(params,
                     fmt::format("local.get 0 {}.const -91 {} offset=2 i32.const 1", a.wide ? "i64" : "i32", a.ins),
                     memory),
         type, calls, a.lk});
  }
}

// A load from a table indexed by the 16 bits an i32.load16_u read: the index read
// at the last bytes of memory and past them, the table's entry at the last bytes
// and past them, and an index shifted past 32 bits.
TEST(Fusion, LoadsIndexedByALoadedValueMatchTheUnfusedCode) {
  using namespace plugin::wasm::code;
  // Index values at 2 (65532), 4 (65533), 6 (16) and 65534 (65534).
  const std::string memory =
      R"((memory (export "memory") 1) (data (i32.const 2) "\fc\ff\fd\ff\10\00") (data (i32.const 65534) "\fe\ff"))";
  struct Indexed {
    const char* ins;
    std::uint16_t of, of_l, of_lk, of_add, of_add_tee, of_lk_or, of_lk_or_tee;
  };
  const std::vector<Indexed> loads = {
#define PBX_FUSION_TEST_INDEXED(name, code) \
  {#name,                                   \
   op_##name##_of,                          \
   op_##name##_of_l,                        \
   op_##name##_of_lk,                       \
   op_##name##_of_add,                      \
   op_##name##_of_add_tee,                  \
   op_##name##_of_lk_or,                    \
   op_##name##_of_lk_or_tee},
      PBX_WASM_FUSED_INDEXED(PBX_FUSION_TEST_INDEXED)
#undef PBX_FUSION_TEST_INDEXED
  };
  const std::string params = "(param i32 i32) (result i32)";
  // Addresses whose index lies at 2, 4, 6, at the last two bytes, and past them.
  const std::vector<std::vector<std::uint64_t>> at = {{0, 5}, {2, 5}, {4, 5}, {65532, 5}, {65533, 5}, {0xffffffffu, 5}};
  for (const Indexed& l : loads) {
    std::string ins = l.ins;
    ins.replace(3, 1, ".");  // i32_load8_u -> i32.load8_u
    const std::string index = "i32.load16_u offset=2";
    fusion_expect_same({fmt::format("{} of the stack's index", ins),
                        fusion_func(params, fmt::format("local.get 0 i32.const 1 i32.xor {} {}", index, ins), memory),
                        kFusionI32x2,
                        {{1, 0}, {3, 0}, {5, 0}, {65533, 0}, {65532, 0}},
                        l.of});
    fusion_expect_same({fmt::format("{} of a local's index", ins),
                        fusion_func(params, fmt::format("local.get 0 {} {}", index, ins), memory), kFusionI32x2, at,
                        l.of_l});
    for (const int shift : {2, 31}) {
      fusion_expect_same(
          {fmt::format("{} of a local's index shifted by {}", ins, shift),
           fusion_func(params, fmt::format("local.get 0 {} i32.const {} i32.shl {} offset=1", index, shift, ins),
                       memory),
           kFusionI32x2, at, l.of_lk});
      const std::string or_ed = fmt::format("local.get 1 local.get 0 {} i32.const {} i32.shl {} offset=1 i32.or", index,
                                            shift, ins);
      fusion_expect_same({fmt::format("{} of a local's index shifted by {}, or-ed", ins, shift),
                          fusion_func(params, or_ed, memory), kFusionI32x2, at, l.of_lk_or});
      fusion_expect_same({fmt::format("{} of a local's index shifted by {}, or-ed, tee", ins, shift),
                          fusion_func(params, or_ed + " local.tee 1 local.get 1 i32.mul", memory), kFusionI32x2, at,
                          l.of_lk_or_tee});
    }
    fusion_expect_same({fmt::format("{} of a local's index, added", ins),
                        fusion_func(params, fmt::format("local.get 1 local.get 0 {} {} i32.add", index, ins), memory),
                        kFusionI32x2, at, l.of_add});
    fusion_expect_same({fmt::format("{} of a local's index, added, tee", ins),
                        fusion_func(params,
                                    fmt::format("local.get 1 i32.const 1 i32.xor local.get 0 {} {} i32.add local.tee 1 "
                                                "local.get 1 i32.mul",
                                                index, ins),
                                    memory),
                        kFusionI32x2, at, l.of_add_tee});
  }
}

// Fuel charged a straight-line run at a time where control enters one: after
// branches of every kind, taken and not, after calls and returns, and where a
// trap in the middle of a run gives back the rest; a host function sees the fuel
// left as one instruction at a time would leave it.
TEST(Fusion, StraightLineRunsChargeAsOneInstructionAtATime) {
  const std::string memory = R"((memory (export "memory") 1))";
  const std::string note = R"((import "host" "note" (func $note (param i32))))";
  const std::string params = "(param i32 i32) (result i32)";
  const std::vector<std::vector<std::uint64_t>> pairs = {{3, 1}, {0, 2}, {5, 0}, {70000, 3}};
  // A loop that stores as it goes, calls a function whose run divides (trapping for
  // a divisor of 0) and tells the host each round.
  // Each instruction costs one unit, the function's own end none: four here.
  FusionInstance counted(fusion_module(fusion_func(params, "local.get 0 local.get 1 i32.add return"), true));
  EXPECT_EQ(counted.call(kFusionI32x2, {1, 2}, 10).fuel_left, 6u);
  fusion_expect_same({"a loop with a call and a host call",
                      fmt::format(R"((module {} {}
          (func $div (param i32 i32) (result i32) local.get 0 i32.const 7 i32.add local.get 1 i32.div_u i32.const 1 i32.add)
          (func (export "f") {} (local i32)
            block loop
              local.get 2 i32.const 4 i32.mul local.get 0 i32.store
              local.get 2 call $note
              local.get 0 local.get 1 call $div local.set 0
              local.get 2 i32.const 1 i32.add local.tee 2 i32.const 4 i32.lt_u br_if 0
            end end
            local.get 0)))",
                                  note, memory, params),
                      kFusionI32x2, pairs, 0});
  // A table of branches out of nested blocks, each followed by runs of their own,
  // one storing out of bounds in its middle.
  fusion_expect_same({"a branch table",
                      fmt::format(R"((module {}
          (func (export "f") {}
            block block block block
              local.get 0 i32.const 3 i32.and br_table 0 1 2 3
            end
            i32.const 8 local.get 1 i32.store i32.const 1 return
            end
            local.get 0 i32.const 65535 i32.add local.get 1 i32.store i32.const 2 local.get 1 i32.add return
            end
            local.get 1 if (result i32) i32.const 3 else unreachable end return
            end
            i32.const 4)))",
                                  memory, params),
                      kFusionI32x2,
                      {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {1, 0}, {2, 0}, {6, 9}},
                      0});
  // Loads out of bounds in the middle of long runs, fused and not, and a call
  // through a table of the wrong type.
  fusion_expect_same({"traps inside long runs",
                      fmt::format(R"((module {}
          (type $unary (func (param i32) (result i32)))
          (table 2 funcref) (elem (i32.const 0) $twice)
          (func $twice (param i32 i32) (result i32) local.get 0 local.get 0 i32.add)
          (func (export "f") {}
            i32.const 16 local.get 0 i32.store
            local.get 0 i32.load offset=8 local.get 1 i32.add local.tee 1
            local.get 0 i32.const 3 i32.xor i32.load8_u i32.xor local.set 1
            i32.const 20 local.get 1 i32.store
            local.get 1 i32.const 2 i32.rem_u i32.const 1 i32.sub local.get 1 call_indirect (type $unary))))",
                                  memory, params),
                      kFusionI32x2,
                      {{0, 1}, {0, 2}, {65520, 3}, {65531, 3}, {65533, 1}, {0xfffffff0u, 0}},
                      0});
}

// The interpreter keeps the top of the stack apart from the rest: every way the
// stack moves in bulk must leave the values under it as they were. Each case keeps
// a value under the instructions it tests and adds it in at the end.
TEST(Fusion, ValuesUnderTheTopSurviveCallsBranchesAndReturns) {
  const FuncType result{{}, {ValType::i32}};
  struct Case {
    const char* name;
    const char* fields;  // before the exported function
    const char* body;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"a call's arguments",
       "(func $sum3 (param i32 i32 i32) (result i32) local.get 0 local.get 1 i32.sub local.get 2 i32.add)",
       "i32.const 100 i32.const 1 i32.const 2 i32.const 3 call $sum3 i32.add", 102},
      {"a call without results", "(func $none (local i32) i32.const 5 local.set 0)", "i32.const 7 call $none", 7},
      {"two results moved down",
       "(func $pair (result i32 i32) (local i32) i32.const 99 i32.const 10 i32.const 3 return)",
       "i32.const 1000 call $pair i32.sub i32.add", 1007},
      {"a host call", "(import \"host\" \"note\" (func $note (param i32)))",
       "i32.const 50 i32.const 4 call $note i32.const 8 i32.add", 58},
      {"a call through a table",
       "(type $unary (func (param i32) (result i32))) (table 1 funcref) (elem (i32.const 0) $twice) "
       "(func $twice (param i32) (result i32) local.get 0 local.get 0 i32.add)",
       "i32.const 60 i32.const 5 i32.const 0 call_indirect (type $unary) i32.add", 70},
      {"a branch keeping two", "",
       "i32.const 500 block (result i32 i32) i32.const 77 i32.const 20 i32.const 4 br 0 end i32.sub i32.add", 516},
      {"a branch keeping none", "", "i32.const 9 block i32.const 1 i32.const 2 br 0 end", 9},
      {"a conditional branch keeping one", "",
       "i32.const 5 block (result i32) i32.const 8 i32.const 30 i32.const 1 br_if 0 drop end i32.add", 35},
      {"a branch table keeping one", "",
       "i32.const 40 block (result i32) i32.const 6 i32.const 2 i32.const 0 br_table 0 0 end i32.add", 42},
      {"select", "", "i32.const 3 i32.const 10 i32.const 20 i32.const 0 select i32.add", 23},
      {"down to empty and up", "", "i32.const 1 drop i32.const 2 i32.const 3 i32.add", 5},
      {"memory.fill", "(memory (export \"memory\") 1)",
       "i32.const 11 i32.const 0 i32.const 7 i32.const 4 memory.fill i32.const 3 i32.load8_u i32.add", 18},
      {"a loop's backward branch", "",
       "(local i32) i32.const 3 local.set 0 i32.const 200 loop $l local.get 0 i32.const 1 i32.sub local.tee 0 br_if $l "
       "end i32.const 1 i32.add",
       201},
  };
  for (const Case& c : cases) {
    const std::string wat = fmt::format("(module {} (func (export \"f\") (result i32) {}))", c.fields, c.body);
    fusion_expect_same({c.name, wat, result, {{}}, 0});
    const auto module = fusion_module(wat, true);
    ASSERT_TRUE(module) << c.name;
    FusionInstance instance(module);
    EXPECT_EQ(instance.call(result, {}, UINT64_MAX).results, std::vector<std::uint64_t>{c.want}) << c.name;
  }
}

// The deadline callback runs at a loop's backward branch with values on the
// stack; the guest goes on with them as they were.
TEST(Fusion, ADeadlineCallbackLeavesTheStackAsItWas) {
  const std::string wat = R"((module
    (import "host" "tick" (func $tick))
    (func (export "f") (result i32) (local i32)
      i32.const 4 local.set 0
      i32.const 1000
      loop $l
        call $tick
        i32.const 7
        local.get 0 i32.const 1 i32.sub local.tee 0
        br_if $l
        drop
      end
      i32.const 5 i32.add)))";
  for (const bool fuse : {true, false}) {
    plugin::wasm::Engine engine;
    plugin::wasm::Store store(engine);
    plugin::wasm::Linker linker;
    linker.define("host", "tick", {{}, {}},
                  [&engine](plugin::wasm::Store&, std::span<const std::uint64_t>,
                            std::span<std::uint64_t>) -> std::expected<void, plugin::wasm::Error> {
                    engine.increment_epoch();
                    return {};
                  });
    ASSERT_TRUE(store.instantiate(linker, fusion_module(wat, fuse)).has_value());
    int asked = 0;
    store.on_epoch_deadline([&asked](plugin::wasm::Store&) {
      ++asked;
      return true;  // go on
    });
    store.set_epoch_deadline(1);
    store.set_fuel(UINT64_MAX);
    const auto f = store.exported_function("f", {{}, {ValType::i32}});
    ASSERT_TRUE(f);
    const auto called = store.call(*f, {});
    ASSERT_TRUE(called.has_value()) << called.error().message;
    EXPECT_EQ(*called, std::vector<std::uint64_t>{1005});
    EXPECT_GE(asked, 3) << (fuse ? "fused" : "unfused");
  }
}

}  // namespace
