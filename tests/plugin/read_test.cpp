// Reading modules: the nesting bound holds however deep a module nests (in one pass,
// on the calling thread), and bodies that are not well formed or not well typed are
// refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/wasm.h"

namespace {

void read_test_leb(std::vector<std::uint8_t>& out, std::uint64_t value) {
  do {
    std::uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
}

void read_test_section(std::vector<std::uint8_t>& out, std::uint8_t id, const std::vector<std::uint8_t>& content) {
  out.push_back(id);
  read_test_leb(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

// A binary module of one function of type [] -> [], with a memory of one page and
// the body's instructions given (its final end included).
std::vector<std::uint8_t> read_test_module(const std::vector<std::uint8_t>& instructions) {
  std::vector<std::uint8_t> out = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
  read_test_section(out, 1, {0x01, 0x60, 0x00, 0x00});
  read_test_section(out, 3, {0x01, 0x00});
  read_test_section(out, 5, {0x01, 0x00, 0x01});
  std::vector<std::uint8_t> body = {0x00};  // no locals
  body.insert(body.end(), instructions.begin(), instructions.end());
  std::vector<std::uint8_t> code = {0x01};
  read_test_leb(code, body.size());
  code.insert(code.end(), body.begin(), body.end());
  read_test_section(out, 10, code);
  return out;
}

// `depth` blocks (or loops, or ifs on a constant) nested and closed.
std::vector<std::uint8_t> read_test_nested(std::size_t depth, const std::vector<std::uint8_t>& open) {
  std::vector<std::uint8_t> ins;
  ins.reserve(depth * (open.size() + 1) + 1);
  for (std::size_t i = 0; i < depth; ++i) ins.insert(ins.end(), open.begin(), open.end());
  ins.insert(ins.end(), depth + 1, 0x0b);
  return read_test_module(ins);
}

std::string read_test_outcome(const std::vector<std::uint8_t>& bytes) {
  auto module = plugin::wasm::Module::compile(bytes);
  return module ? "ok" : module.error();
}

TEST(PluginRead, NestingIsBoundedAtEveryDepth) {
  const std::string too_deep = "the module nests blocks deeper than 10000 levels";
  const std::vector<std::vector<std::uint8_t>> opens = {{0x02, 0x40}, {0x03, 0x40}, {0x41, 0x00, 0x04, 0x40}};
  for (const auto& open : opens) {
    EXPECT_EQ(read_test_outcome(read_test_nested(plugin::wasm::max_block_nesting, open)), "ok");
    EXPECT_EQ(read_test_outcome(read_test_nested(plugin::wasm::max_block_nesting + 1, open)), too_deep);
    // Far deeper than any native stack would take one frame a level.
    EXPECT_EQ(read_test_outcome(read_test_nested(200'000, open)), too_deep);
  }
  // The text form is bounded before it is parsed.
  std::string text = "(module (func";
  for (std::uint32_t i = 0; i <= plugin::wasm::max_block_nesting; ++i) text += " (block";
  text += std::string(plugin::wasm::max_block_nesting + 1, ')') + "))";
  EXPECT_EQ(read_test_outcome(std::vector<std::uint8_t>(text.begin(), text.end())), too_deep);
}

TEST(PluginRead, BodiesThatAreNotWellFormedAreRefused) {
  // A well-formed body, for comparison: block, end, end.
  EXPECT_EQ(read_test_outcome(read_test_module({0x02, 0x40, 0x0b, 0x0b})), "ok");
  struct Case {
    const char* what;
    std::vector<std::uint8_t> instructions;
  };
  const std::vector<Case> cases = {
      {"instructions after the function's end", {0x0b, 0x01, 0x0b}},
      {"a block the body leaves open", {0x02, 0x40, 0x0b}},
      {"blocks left open by a misplaced return", {0x02, 0x40, 0x02, 0x40, 0x0f, 0x0f, 0x0b}},
      {"an alignment of 2^32", {0x41, 0x00, 0x28, 0x20, 0x00, 0x1a, 0x0b}},
      {"an alignment above natural", {0x41, 0x00, 0x28, 0x03, 0x00, 0x1a, 0x0b}},
  };
  for (const Case& c : cases) EXPECT_NE(read_test_outcome(read_test_module(c.instructions)), "ok") << c.what;
  // The same load with its natural alignment reads.
  EXPECT_EQ(read_test_outcome(read_test_module({0x41, 0x00, 0x28, 0x02, 0x00, 0x1a, 0x0b})), "ok");
}

TEST(PluginRead, BodiesTheValidatorRefusesAreRefused) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> instructions;
  };
  // Each instruction meets the validator as it is read: typing at block ends, branch
  // targets, the stack after `unreachable` and the structure of if and else.
  const std::vector<Case> refused = {
      {"an else outside an if", {0x05, 0x0b}},
      {"an end after the function's end", {0x0b, 0x0b}},
      {"an else twice", {0x41, 0x00, 0x04, 0x40, 0x05, 0x05, 0x0b, 0x0b}},
      {"a block's result of the wrong type", {0x02, 0x7f, 0x42, 0x01, 0x0b, 0x1a, 0x0b}},
      {"an if with a result and no else", {0x41, 0x00, 0x04, 0x7f, 0x41, 0x01, 0x0b, 0x1a, 0x0b}},
      {"a value left at the function's end", {0x41, 0x01, 0x0b}},
      {"a branch past the function", {0x0c, 0x05, 0x0b}},
      {"br_table targets of different types",
       {0x02, 0x7f, 0x02, 0x40, 0x41, 0x00, 0x41, 0x00, 0x0e, 0x01, 0x00, 0x01, 0x0b, 0x41, 0x01, 0x0b, 0x1a, 0x0b}},
      {"a wrong operand after unreachable", {0x00, 0x6a, 0x50, 0x1a, 0x0b}},
      {"a load of the wrong address type", {0x42, 0x00, 0x28, 0x02, 0x00, 0x1a, 0x0b}},
  };
  for (const Case& c : refused) EXPECT_NE(read_test_outcome(read_test_module(c.instructions)), "ok") << c.what;
  // After unreachable the stack takes any operands; an else may be empty.
  EXPECT_EQ(read_test_outcome(read_test_module({0x00, 0x6a, 0x1a, 0x0b})), "ok");
  EXPECT_EQ(read_test_outcome(read_test_module({0x41, 0x00, 0x04, 0x40, 0x05, 0x0b, 0x0b})), "ok");
}

}  // namespace
