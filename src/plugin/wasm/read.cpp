// Module bytes to a validated, lowered ModuleData. This is the one source that sees
// the reader library (wabt): its binary reader, text parser and validator read the
// module, and the validated form is walked once to fill our own records and to
// drive `Lowering`.
//
// The library's reader, validator and text parser recurse once per nested block, so
// a hostile module could exhaust the native stack: a flat pass over the bytes (or the
// tokens of a text module) refuses nesting deeper than `max_block_nesting` first, and
// the library runs on a thread of its own with a generous stack.
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string_view>

#include <wabt/binary-reader-ir.h>
#include <wabt/binary-reader-nop.h>
#include <wabt/binary-reader.h>
#include <wabt/binary-writer.h>
#include <wabt/cast.h>
#include <wabt/error-formatter.h>
#include <wabt/feature.h>
#include <wabt/ir.h>
#include <wabt/stream.h>
#include <wabt/validator.h>
#include <wabt/wast-lexer.h>
#include <wabt/wast-parser.h>

#include "plugin/wasm/code.h"

namespace plugin::wasm::code {
namespace {

constexpr std::size_t kReaderStackBytes = std::size_t{64} << 20;

wabt::Features reader_features() {
  wabt::Features features;  // mutable globals, saturating conversions, sign extension,
  features.disable_simd();  // multi-value, bulk memory and reference types by default
  features.enable_multi_memory();
  return features;
}

std::string reader_errors_text(const wabt::Errors& errors, wabt::Location::Type type) {
  if (errors.empty()) return "invalid module";
  std::string text = wabt::FormatErrorsToString(errors, type);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Counts block nesting over the flat binary reader; stops at the limit.
class ReaderNestingScan : public wabt::BinaryReaderNop {
 public:
  bool too_deep = false;

  // The full read reports errors; this pass only counts.
  bool OnError(const wabt::Error&) override { return true; }
  wabt::Result BeginFunctionBody(wabt::Index, wabt::Offset) override {
    depth_ = 0;
    return wabt::Result::Ok;
  }
  wabt::Result OnBlockExpr(wabt::Type) override { return open(); }
  wabt::Result OnLoopExpr(wabt::Type) override { return open(); }
  wabt::Result OnIfExpr(wabt::Type) override { return open(); }
  wabt::Result OnTryExpr(wabt::Type) override { return open(); }
  wabt::Result OnEndExpr() override {
    if (depth_ > 0) --depth_;
    return wabt::Result::Ok;
  }

 private:
  wabt::Result open() {
    if (++depth_ > max_block_nesting) {
      too_deep = true;
      return wabt::Result::Error;
    }
    return wabt::Result::Ok;
  }
  std::uint32_t depth_ = 0;
};

std::string reader_nesting_text() {
  return "the module nests blocks deeper than " + std::to_string(max_block_nesting) + " levels";
}

bool binary_too_deep(std::span<const std::uint8_t> bytes) {
  ReaderNestingScan scan;
  wabt::ReadBinaryOptions options(reader_features(), nullptr, false, true, false);
  (void)wabt::ReadBinary(bytes.data(), bytes.size(), &scan, options);
  return scan.too_deep;
}

// An upper bound of the nesting in a text module: open parentheses plus the block,
// loop, if and try keywords written without one, less their `end`s. Strings and
// comments are skipped.
bool text_too_deep(std::string_view text) {
  std::uint64_t depth = 0;
  bool after_paren = false;
  std::size_t i = 0;
  const std::size_t n = text.size();
  const auto is_token_char = [](char c) {
    return c > ' ' && c != '(' && c != ')' && c != '"' && c != ';' && static_cast<unsigned char>(c) < 0x7f;
  };
  while (i < n) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < n && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
      after_paren = false;
    } else if (c == ';' && i + 1 < n && text[i + 1] == ';') {
      while (i < n && text[i] != '\n') ++i;
    } else if (c == '(' && i + 1 < n && text[i + 1] == ';') {
      std::size_t comments = 1;
      i += 2;
      while (i < n && comments > 0) {
        if (text[i] == '(' && i + 1 < n && text[i + 1] == ';') {
          ++comments;
          i += 2;
        } else if (text[i] == ';' && i + 1 < n && text[i + 1] == ')') {
          --comments;
          i += 2;
        } else {
          ++i;
        }
      }
    } else if (c == '(') {
      ++depth;
      after_paren = true;
      ++i;
    } else if (c == ')') {
      if (depth > 0) --depth;
      after_paren = false;
      ++i;
    } else if (is_token_char(c)) {
      const std::size_t start = i;
      while (i < n && is_token_char(text[i])) ++i;
      const std::string_view token = text.substr(start, i - start);
      if (!after_paren && (token == "block" || token == "loop" || token == "if" || token == "try")) ++depth;
      if (token == "end" && depth > 0) --depth;
      after_paren = false;
    } else {
      ++i;
    }
    if (depth > max_block_nesting) return true;
  }
  return false;
}

std::expected<ValType, std::string> reader_val_type(wabt::Type type) {
  switch (type) {
    case wabt::Type::I32: return ValType::i32;
    case wabt::Type::I64: return ValType::i64;
    case wabt::Type::F32: return ValType::f32;
    case wabt::Type::F64: return ValType::f64;
    case wabt::Type::FuncRef: return ValType::funcref;
    case wabt::Type::ExternRef: return ValType::externref;
    default: return std::unexpected(std::string("unsupported value type ") + type.GetName());
  }
}

std::expected<FuncType, std::string> reader_func_type(const wabt::FuncSignature& sig) {
  FuncType out;
  for (const wabt::Type t : sig.param_types) {
    auto v = reader_val_type(t);
    if (!v) return std::unexpected(v.error());
    out.params.push_back(*v);
  }
  for (const wabt::Type t : sig.result_types) {
    auto v = reader_val_type(t);
    if (!v) return std::unexpected(v.error());
    out.results.push_back(*v);
  }
  return out;
}

std::expected<ConstExpr, std::string> reader_const_expr(const wabt::ExprList& list) {
  if (list.size() != 1) return std::unexpected(std::string("unsupported constant expression"));
  const wabt::Expr& e = list.front();
  ConstExpr out;
  switch (e.type()) {
    case wabt::ExprType::Const: {
      const wabt::Const& c = wabt::cast<wabt::ConstExpr>(&e)->const_;
      switch (c.type()) {
        case wabt::Type::I32: out.bits = c.u32(); break;
        case wabt::Type::I64: out.bits = c.u64(); break;
        case wabt::Type::F32: out.bits = c.f32_bits(); break;
        case wabt::Type::F64: out.bits = c.f64_bits(); break;
        default: return std::unexpected(std::string("unsupported constant expression"));
      }
      return out;
    }
    case wabt::ExprType::GlobalGet:
      out.kind = ConstExpr::Kind::global;
      out.index = wabt::cast<wabt::GlobalGetExpr>(&e)->var.index();
      return out;
    case wabt::ExprType::RefNull: return out;
    case wabt::ExprType::RefFunc:
      out.kind = ConstExpr::Kind::ref_func;
      out.index = wabt::cast<wabt::RefFuncExpr>(&e)->var.index();
      return out;
    default: return std::unexpected(std::string("unsupported constant expression"));
  }
}

std::optional<std::uint16_t> reader_opcode(wabt::Opcode opcode) {
  if (!opcode.HasPrefix()) return static_cast<std::uint16_t>(opcode.GetCode());
  if (opcode.GetPrefix() == 0xfc && opcode.GetCode() <= 17) return static_cast<std::uint16_t>(op_prefix_fc + opcode.GetCode());
  return std::nullopt;
}

struct BlockArity {
  std::uint32_t params = 0;
  std::uint32_t results = 0;
};

BlockArity reader_block_arity(const wabt::Module& module, const wabt::BlockDeclaration& decl) {
  if (decl.has_func_type) {
    if (const wabt::FuncType* t = module.GetFuncType(decl.type_var)) return {t->GetNumParams(), t->GetNumResults()};
  }
  return {decl.GetNumParams(), decl.GetNumResults()};
}

// Walks one function body without recursion and feeds `Lowering`.
std::expected<void, std::string> reader_lower_body(const wabt::Module& module, const wabt::Func& func,
                                                   Lowering& lower) {
  enum class After : std::uint8_t { finish, end, then_branch };
  struct Walk {
    wabt::ExprList::const_iterator it;
    wabt::ExprList::const_iterator end;
    After after;
    const wabt::IfExpr* if_expr;
  };
  std::vector<Walk> walks;
  walks.push_back({func.exprs.begin(), func.exprs.end(), After::finish, nullptr});
  const auto unsupported = [](const wabt::Expr& e) {
    return std::unexpected(std::string("unsupported instruction ") + wabt::GetExprTypeName(e));
  };
  while (!walks.empty()) {
    Walk& w = walks.back();
    if (w.it == w.end) {
      const Walk done = w;
      walks.pop_back();
      if (done.after == After::finish) {
        lower.finish();
      } else if (done.after == After::end) {
        lower.end();
      } else if (done.if_expr->false_.empty()) {
        lower.end();
      } else {
        lower.else_();
        walks.push_back({done.if_expr->false_.begin(), done.if_expr->false_.end(), After::end, nullptr});
      }
      continue;
    }
    const wabt::Expr& e = *w.it;
    ++w.it;
    switch (e.type()) {
      case wabt::ExprType::Binary:
      case wabt::ExprType::Compare:
      case wabt::ExprType::Convert:
      case wabt::ExprType::Unary: {
        const wabt::Opcode opcode = e.type() == wabt::ExprType::Binary    ? wabt::cast<wabt::BinaryExpr>(&e)->opcode
                                    : e.type() == wabt::ExprType::Compare ? wabt::cast<wabt::CompareExpr>(&e)->opcode
                                    : e.type() == wabt::ExprType::Convert ? wabt::cast<wabt::ConvertExpr>(&e)->opcode
                                                                          : wabt::cast<wabt::UnaryExpr>(&e)->opcode;
        const std::optional<std::uint16_t> op = reader_opcode(opcode);
        if (!op || !stack_effect(*op)) return unsupported(e);
        lower.plain(*op);
        break;
      }
      case wabt::ExprType::Block: {
        const auto& b = wabt::cast<wabt::BlockExpr>(&e)->block;
        const BlockArity arity = reader_block_arity(module, b.decl);
        lower.block(arity.params, arity.results);
        walks.push_back({b.exprs.begin(), b.exprs.end(), After::end, nullptr});
        break;
      }
      case wabt::ExprType::Loop: {
        const auto& b = wabt::cast<wabt::LoopExpr>(&e)->block;
        const BlockArity arity = reader_block_arity(module, b.decl);
        lower.loop(arity.params, arity.results);
        walks.push_back({b.exprs.begin(), b.exprs.end(), After::end, nullptr});
        break;
      }
      case wabt::ExprType::If: {
        const auto* i = wabt::cast<wabt::IfExpr>(&e);
        const BlockArity arity = reader_block_arity(module, i->true_.decl);
        lower.if_(arity.params, arity.results);
        walks.push_back({i->true_.exprs.begin(), i->true_.exprs.end(), After::then_branch, i});
        break;
      }
      case wabt::ExprType::Br: lower.br(wabt::cast<wabt::BrExpr>(&e)->var.index()); break;
      case wabt::ExprType::BrIf: lower.br_if(wabt::cast<wabt::BrIfExpr>(&e)->var.index()); break;
      case wabt::ExprType::BrTable: {
        const auto* t = wabt::cast<wabt::BrTableExpr>(&e);
        std::vector<std::uint32_t> depths;
        depths.reserve(t->targets.size());
        for (const wabt::Var& v : t->targets) depths.push_back(v.index());
        lower.br_table(depths, t->default_target.index());
        break;
      }
      case wabt::ExprType::Call: lower.call(wabt::cast<wabt::CallExpr>(&e)->var.index()); break;
      case wabt::ExprType::CallIndirect: {
        const auto* c = wabt::cast<wabt::CallIndirectExpr>(&e);
        lower.call_indirect(module.GetFuncTypeIndex(c->decl), c->table.index());
        break;
      }
      case wabt::ExprType::Const: {
        const wabt::Const& c = wabt::cast<wabt::ConstExpr>(&e)->const_;
        switch (c.type()) {
          case wabt::Type::I32: lower.plain(0x41, c.u32()); break;
          case wabt::Type::I64: lower.plain(0x42, 0, c.u64()); break;
          case wabt::Type::F32: lower.plain(0x43, c.f32_bits()); break;
          case wabt::Type::F64: lower.plain(0x44, 0, c.f64_bits()); break;
          default: return unsupported(e);
        }
        break;
      }
      case wabt::ExprType::Drop: lower.plain(0x1a); break;
      case wabt::ExprType::Select: lower.plain(0x1b); break;
      case wabt::ExprType::LocalGet: lower.plain(0x20, wabt::cast<wabt::LocalGetExpr>(&e)->var.index()); break;
      case wabt::ExprType::LocalSet: lower.plain(0x21, wabt::cast<wabt::LocalSetExpr>(&e)->var.index()); break;
      case wabt::ExprType::LocalTee: lower.plain(0x22, wabt::cast<wabt::LocalTeeExpr>(&e)->var.index()); break;
      case wabt::ExprType::GlobalGet: lower.plain(0x23, wabt::cast<wabt::GlobalGetExpr>(&e)->var.index()); break;
      case wabt::ExprType::GlobalSet: lower.plain(0x24, wabt::cast<wabt::GlobalSetExpr>(&e)->var.index()); break;
      case wabt::ExprType::Load:
      case wabt::ExprType::Store: {
        const bool load = e.type() == wabt::ExprType::Load;
        const wabt::Opcode opcode = load ? wabt::cast<wabt::LoadExpr>(&e)->opcode : wabt::cast<wabt::StoreExpr>(&e)->opcode;
        const wabt::Address offset = load ? wabt::cast<wabt::LoadExpr>(&e)->offset : wabt::cast<wabt::StoreExpr>(&e)->offset;
        const std::optional<std::uint16_t> op = reader_opcode(opcode);
        if (!op || !stack_effect(*op) || offset > UINT32_MAX) return unsupported(e);
        lower.plain(*op, static_cast<std::uint32_t>(offset));
        break;
      }
      case wabt::ExprType::MemorySize: lower.plain(0x3f); break;
      case wabt::ExprType::MemoryGrow: lower.plain(0x40); break;
      case wabt::ExprType::MemoryInit:
        lower.plain(op_prefix_fc + 8, wabt::cast<wabt::MemoryInitExpr>(&e)->var.index());
        break;
      case wabt::ExprType::DataDrop: lower.plain(op_prefix_fc + 9, wabt::cast<wabt::DataDropExpr>(&e)->var.index()); break;
      case wabt::ExprType::MemoryCopy: lower.plain(op_prefix_fc + 10); break;
      case wabt::ExprType::MemoryFill: lower.plain(op_prefix_fc + 11); break;
      case wabt::ExprType::TableInit: {
        const auto* t = wabt::cast<wabt::TableInitExpr>(&e);
        lower.plain(op_prefix_fc + 12, t->segment_index.index(), t->table_index.index());
        break;
      }
      case wabt::ExprType::ElemDrop: lower.plain(op_prefix_fc + 13, wabt::cast<wabt::ElemDropExpr>(&e)->var.index()); break;
      case wabt::ExprType::TableCopy: {
        const auto* t = wabt::cast<wabt::TableCopyExpr>(&e);
        lower.plain(op_prefix_fc + 14, t->dst_table.index(), t->src_table.index());
        break;
      }
      case wabt::ExprType::TableGrow: lower.plain(op_prefix_fc + 15, wabt::cast<wabt::TableGrowExpr>(&e)->var.index()); break;
      case wabt::ExprType::TableSize: lower.plain(op_prefix_fc + 16, wabt::cast<wabt::TableSizeExpr>(&e)->var.index()); break;
      case wabt::ExprType::TableFill: lower.plain(op_prefix_fc + 17, wabt::cast<wabt::TableFillExpr>(&e)->var.index()); break;
      case wabt::ExprType::TableGet: lower.plain(0x25, wabt::cast<wabt::TableGetExpr>(&e)->var.index()); break;
      case wabt::ExprType::TableSet: lower.plain(0x26, wabt::cast<wabt::TableSetExpr>(&e)->var.index()); break;
      case wabt::ExprType::RefNull: lower.plain(0xd0); break;
      case wabt::ExprType::RefIsNull: lower.plain(0xd1); break;
      case wabt::ExprType::RefFunc: lower.plain(0xd2, wabt::cast<wabt::RefFuncExpr>(&e)->var.index()); break;
      case wabt::ExprType::Nop: break;
      case wabt::ExprType::Return: lower.return_(); break;
      case wabt::ExprType::Unreachable: lower.unreachable(); break;
      default: return unsupported(e);
    }
  }
  return {};
}

SegmentMode reader_segment_mode(wabt::SegmentKind kind) {
  switch (kind) {
    case wabt::SegmentKind::Passive: return SegmentMode::passive;
    case wabt::SegmentKind::Declared: return SegmentMode::declared;
    default: return SegmentMode::active;
  }
}

ExternKind reader_extern_kind(wabt::ExternalKind kind) {
  switch (kind) {
    case wabt::ExternalKind::Table: return ExternKind::table;
    case wabt::ExternalKind::Memory: return ExternKind::memory;
    case wabt::ExternalKind::Global: return ExternKind::global;
    default: return ExternKind::func;
  }
}

// Canonical ids: structurally equal function types share the id of the first.
void reader_type_ids(ModuleData& out) {
  std::map<std::string, std::uint32_t> seen;
  out.type_ids.reserve(out.types.size());
  for (std::uint32_t i = 0; i < out.types.size(); ++i) {
    std::string key;
    for (const ValType v : out.types[i].params) key.push_back(static_cast<char>('a' + static_cast<int>(v)));
    key.push_back('>');
    for (const ValType v : out.types[i].results) key.push_back(static_cast<char>('a' + static_cast<int>(v)));
    out.type_ids.push_back(seen.emplace(std::move(key), i).first->second);
  }
}

std::expected<std::unique_ptr<ModuleData>, std::string> reader_convert(const wabt::Module& module, bool fuse) {
  auto out = std::make_unique<ModuleData>();
  for (const wabt::TypeEntry* entry : module.types) {
    const auto* f = wabt::dyn_cast<wabt::FuncType>(entry);
    if (!f) return std::unexpected(std::string("unsupported type definition"));
    auto t = reader_func_type(f->sig);
    if (!t) return std::unexpected(t.error());
    out->types.push_back(std::move(*t));
  }
  reader_type_ids(*out);

  std::uint32_t import_position = 0;
  for (const wabt::Import* imp : module.imports) {
    ImportDesc desc{imp->module_name, imp->field_name, reader_extern_kind(imp->kind()), {}};
    if (const auto* fi = wabt::dyn_cast<wabt::FuncImport>(imp)) {
      const wabt::Index type = module.GetFuncTypeIndex(fi->func.decl);
      if (type >= out->types.size()) return std::unexpected(std::string("unknown function type"));
      desc.type = out->types[type];
      Function f;
      f.type = type;
      f.params = static_cast<std::uint32_t>(desc.type.params.size());
      f.results = static_cast<std::uint32_t>(desc.type.results.size());
      f.imported = true;
      f.import = import_position;
      out->functions.push_back(f);
    } else if (imp->kind() == wabt::ExternalKind::Tag) {
      return std::unexpected(std::string("unsupported import kind"));
    }
    out->imports.push_back(std::move(desc));
    ++import_position;
  }
  for (std::size_t i = module.num_func_imports; i < module.funcs.size(); ++i) {
    const wabt::Func& func = *module.funcs[i];
    const wabt::Index type = module.GetFuncTypeIndex(func.decl);
    if (type >= out->types.size()) return std::unexpected(std::string("unknown function type"));
    Function f;
    f.type = type;
    f.params = static_cast<std::uint32_t>(out->types[type].params.size());
    f.results = static_cast<std::uint32_t>(out->types[type].results.size());
    const wabt::Index locals = func.local_types.size();
    if (locals > max_function_locals)
      return std::unexpected("function " + std::to_string(i) + " declares more than " +
                             std::to_string(max_function_locals) + " locals");
    f.locals = locals;
    out->functions.push_back(f);
  }
  for (const wabt::Table* t : module.tables) {
    auto element = reader_val_type(t->elem_type);
    if (!element) return std::unexpected(element.error());
    TableDef def{*element, t->elem_limits.initial, std::nullopt};
    if (t->elem_limits.has_max) def.max = t->elem_limits.max;
    out->tables.push_back(def);
  }
  for (const wabt::Memory* mem : module.memories) {
    if (mem->page_limits.is_64 || mem->page_limits.is_shared) return std::unexpected(std::string("unsupported memory"));
    MemoryDef def{mem->page_limits.initial, std::nullopt};
    if (mem->page_limits.has_max) def.max = mem->page_limits.max;
    out->memories.push_back(def);
  }
  for (std::size_t i = 0; i < module.globals.size(); ++i) {
    const wabt::Global& g = *module.globals[i];
    auto type = reader_val_type(g.type);
    if (!type) return std::unexpected(type.error());
    GlobalDef def{*type, g.mutable_, {}};
    if (i >= module.num_global_imports) {
      auto init = reader_const_expr(g.init_expr);
      if (!init) return std::unexpected(init.error());
      def.init = *init;
    }
    out->globals.push_back(def);
  }
  for (const wabt::Export* e : module.exports) {
    if (e->kind == wabt::ExternalKind::Tag) continue;
    out->exports.push_back(ExportDesc{e->name, reader_extern_kind(e->kind), e->var.index()});
  }
  for (const wabt::ElemSegment* seg : module.elem_segments) {
    ElemDef def;
    def.mode = reader_segment_mode(seg->kind);
    if (def.mode == SegmentMode::active) {
      def.table = seg->table_var.is_index() ? seg->table_var.index() : 0;
      auto offset = reader_const_expr(seg->offset);
      if (!offset) return std::unexpected(offset.error());
      def.offset = *offset;
    }
    for (const wabt::ExprList& item : seg->elem_exprs) {
      auto value = reader_const_expr(item);
      if (!value) return std::unexpected(value.error());
      def.items.push_back(*value);
    }
    out->elems.push_back(std::move(def));
  }
  for (const wabt::DataSegment* seg : module.data_segments) {
    DataDef def;
    def.mode = reader_segment_mode(seg->kind);
    if (def.mode == SegmentMode::active) {
      def.memory = seg->memory_var.is_index() ? seg->memory_var.index() : 0;
      auto offset = reader_const_expr(seg->offset);
      if (!offset) return std::unexpected(offset.error());
      def.offset = *offset;
    }
    def.bytes = seg->data;
    out->datas.push_back(std::move(def));
  }
  if (!module.starts.empty()) out->start = module.starts.front()->index();

  // Position 0 of the code is never a function's entry; a zero target stays invalid.
  out->code.push_back(Ins{0x00, 0, 0, 0});
  Lowering lower(*out, fuse);
  for (std::size_t i = module.num_func_imports; i < module.funcs.size(); ++i) {
    lower.begin(static_cast<std::uint32_t>(i));
    auto lowered = reader_lower_body(module, *module.funcs[i], lower);
    if (!lowered) return std::unexpected(lowered.error());
  }
  out->code.shrink_to_fit();
  return out;
}

std::expected<std::unique_ptr<ModuleData>, std::string> reader_binary(std::span<const std::uint8_t> bytes, bool fuse) {
  if (binary_too_deep(bytes)) return std::unexpected(reader_nesting_text());
  const wabt::Features features = reader_features();
  wabt::Errors errors;
  wabt::Module module;
  wabt::ReadBinaryOptions options(features, nullptr, false, true, false);
  if (wabt::Failed(wabt::ReadBinaryIr("", bytes.data(), bytes.size(), options, &errors, &module)))
    return std::unexpected(reader_errors_text(errors, wabt::Location::Type::Binary));
  if (wabt::Failed(wabt::ValidateModule(&module, &errors, wabt::ValidateOptions(features))))
    return std::unexpected(reader_errors_text(errors, wabt::Location::Type::Binary));
  return reader_convert(module, fuse);
}

std::expected<std::unique_ptr<ModuleData>, std::string> reader_text(std::span<const std::uint8_t> bytes, bool fuse) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text_too_deep(text)) return std::unexpected(reader_nesting_text());
  const wabt::Features features = reader_features();
  wabt::Errors errors;
  std::unique_ptr<wabt::WastLexer> lexer = wabt::WastLexer::CreateBufferLexer("module.wat", text.data(), text.size(), &errors);
  std::unique_ptr<wabt::Module> module;
  wabt::WastParseOptions options(features);
  if (wabt::Failed(wabt::ParseWatModule(lexer.get(), &module, &errors, &options)) || !module)
    return std::unexpected(reader_errors_text(errors, wabt::Location::Type::Text));
  if (wabt::Failed(wabt::ValidateModule(module.get(), &errors, wabt::ValidateOptions(features))))
    return std::unexpected(reader_errors_text(errors, wabt::Location::Type::Text));
  wabt::MemoryStream stream;
  wabt::WriteBinaryOptions write;
  write.features = features;
  if (wabt::Failed(wabt::WriteBinaryModule(&stream, module.get(), write)))
    return std::unexpected(std::string("the text module cannot be written as a binary module"));
  const std::vector<std::uint8_t>& binary = stream.output_buffer().data;
  return reader_binary(binary, fuse);
}

bool reader_is_binary(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t magic[] = {0x00, 0x61, 0x73, 0x6d};
  return bytes.size() >= 4 && std::equal(bytes.begin(), bytes.begin() + 4, magic);
}

// Runs `work` on a thread with a large stack, or on this one when none can be had.
void reader_on_large_stack(const std::function<void()>& work) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    work();
    return;
  }
  pthread_attr_setstacksize(&attr, kReaderStackBytes);
  pthread_t thread;
  auto start = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  const bool started = pthread_create(&thread, &attr, start, const_cast<std::function<void()>*>(&work)) == 0;
  pthread_attr_destroy(&attr);
  if (started)
    pthread_join(thread, nullptr);
  else
    work();
}

}  // namespace

std::expected<std::unique_ptr<ModuleData>, std::string> read(std::span<const std::uint8_t> bytes, bool fuse) {
  std::expected<std::unique_ptr<ModuleData>, std::string> result = std::unexpected(std::string("invalid module"));
  reader_on_large_stack([&] {
    try {
      result = reader_is_binary(bytes) ? reader_binary(bytes, fuse) : reader_text(bytes, fuse);
    } catch (const std::bad_alloc&) {
      result = std::unexpected(std::string("the module is too large to read"));
    }
  });
  return result;
}

}  // namespace plugin::wasm::code
