// Module bytes to a validated, lowered ModuleData. This is the one source that sees
// the reader library (wabt). A binary module is read in one pass: each event of the
// library's flat binary reader is checked by its shared validator and then recorded
// in our own records or fed to `Lowering`, with no tree in between. Nothing in that
// pass recurses, so it runs on the calling thread whatever the nesting; blocks
// nested deeper than `max_block_nesting` are refused as they open.
//
// A text module is parsed into the library's tree, validated, written as a binary
// module and read as one. The text parser recurses once per nested block, so a flat
// pass over its tokens refuses nesting deeper than `max_block_nesting` first, and the
// parser runs on a thread of its own with a generous stack.
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string_view>

#include <wabt/binary-reader-nop.h>
#include <wabt/binary-reader.h>
#include <wabt/binary-writer.h>
#include <wabt/error-formatter.h>
#include <wabt/feature.h>
#include <wabt/ir.h>
#include <wabt/shared-validator.h>
#include <wabt/stream.h>
#include <wabt/validator.h>
#include <wabt/wast-lexer.h>
#include <wabt/wast-parser.h>

#include "plugin/wasm/code.h"

namespace plugin::wasm::code {
namespace {

// 64 << 20 is 67,108,864 bytes, 64 MiB. It is asked for only on the thread that parses text, where
// the parser takes more stack for each nested block; the binary path runs on the caller's stack.
constexpr std::size_t kReaderStackBytes = std::size_t{64} << 20;

// One feature set for every stage: the text parser, the tree validator, the binary writer, the
// binary reader and the shared validator are all given this result. If the stages differed, a text
// module accepted by the parser could be refused when its binary form is read back.
wabt::Features reader_features() {
  wabt::Features features;  // mutable globals, saturating conversions, sign extension,
  features.disable_simd();  // multi-value, bulk memory and reference types by default
  features.enable_multi_memory();
  return features;
}

// Turns the library's error list into one message. `type` selects how a position is shown: a byte
// offset for binary input, a line and column for text. An empty list still gives a message, so a
// failure is not reported with empty text.
std::string reader_errors_text(const wabt::Errors& errors, wabt::Location::Type type) {
  if (errors.empty()) return "invalid module";
  std::string text = wabt::FormatErrorsToString(errors, type);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Shared by the token scan of a text module and by `open_block`, so both limits are reported in
// the same words.
std::string reader_nesting_text() {
  return "the module nests blocks deeper than " + std::to_string(max_block_nesting) + " levels";
}

// An upper bound of the nesting in a text module: open parentheses plus the block,
// loop, if and try keywords written without one, less their `end`s. Strings and
// comments are skipped.
bool text_too_deep(std::string_view text) {
  std::uint64_t depth = 0;
  // Set by an open parenthesis and cleared by the next token, string or closing parenthesis. It
  // keeps `(block` from counting twice, once for the parenthesis and once for the keyword. Spaces
  // and comments leave it as it is, so `( block` also counts once.
  bool after_paren = false;
  std::size_t i = 0;
  const std::size_t n = text.size();
  const auto is_token_char = [](char c) {
    return c > ' ' && c != '(' && c != ')' && c != '"' && c != ';' && static_cast<unsigned char>(c) < 0x7f;
  };
  while (i < n) {
    const char c = text[i];
    if (c == '"') {
      // A backslash skips the character after it, so an escaped quote does not close the string.
      // Parentheses and keywords inside the string are passed over. In an unterminated string `i`
      // may end up past `n`, which is why the loops test `i < n` before they read.
      for (++i; i < n && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
      after_paren = false;
    } else if (c == ';' && i + 1 < n && text[i + 1] == ';') {
      while (i < n && text[i] != '\n') ++i;
    } else if (c == '(' && i + 1 < n && text[i + 1] == ';') {
      // Block comments nest in the text format, so they are counted and not ended at the first
      // closing mark. The count lives in a variable, so deeply nested comments cost no stack here.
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
      // The guard keeps the unsigned depth from wrapping to a huge value on a stray closing
      // parenthesis, which would be reported as too deep. Such text is left for the parser to
      // refuse.
      if (depth > 0) --depth;
      after_paren = false;
      ++i;
    } else if (is_token_char(c)) {
      const std::size_t start = i;
      while (i < n && is_token_char(text[i])) ++i;
      const std::string_view token = text.substr(start, i - start);
      // For `(func block block end end)` the depth goes 1, 2, 3, 2, 1, 0. Other parentheses count
      // too: a folded `(if (then` takes two levels and a folded operand takes one, so text can
      // reach the limit with fewer real blocks than a binary module would need.
      if (!after_paren && (token == "block" || token == "loop" || token == "if" || token == "try")) ++depth;
      if (token == "end" && depth > 0) --depth;
      after_paren = false;
    } else {
      ++i;
    }
    // Tested after every token, so the scan stops at the first place past the limit. A depth equal
    // to `max_block_nesting` still passes, as it does in `open_block`.
    if (depth > max_block_nesting) return true;
  }
  return false;
}

// Maps the library's type to ours. Types without a counterpart come back as an error that names
// the type, which the callers pass on to `refuse`.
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

// Packs an opcode into 16 bits. One without a prefix keeps its code; one with prefix 0xfc and code
// 0 to 17 becomes `op_prefix_fc` plus that code. Other prefixes and higher codes give nullopt,
// which `numeric` and `memory_access` turn into a refusal.
std::optional<std::uint16_t> reader_opcode(wabt::Opcode opcode) {
  if (!opcode.HasPrefix()) return static_cast<std::uint16_t>(opcode.GetCode());
  if (opcode.GetPrefix() == 0xfc && opcode.GetCode() <= 17)
    return static_cast<std::uint16_t>(op_prefix_fc + opcode.GetCode());
  return std::nullopt;
}

// How many values a block takes and how many it leaves. The types themselves matter only to the
// validator; `Lowering` is given just the counts.
struct BlockArity {
  std::uint32_t params = 0;
  std::uint32_t results = 0;
};

SegmentMode reader_segment_mode(wabt::SegmentKind kind) {
  switch (kind) {
    case wabt::SegmentKind::Passive: return SegmentMode::passive;
    case wabt::SegmentKind::Declared: return SegmentMode::declared;
    default: return SegmentMode::active;
  }
}

// The default case also catches tags, so `OnExport` has to sort those out before it calls this.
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
  // Maps a signature key to the index of the first type that has it. With types (i32)->(), ()->()
  // and (i32)->() the ids become 0, 1, 0.
  std::map<std::string, std::uint32_t> seen;
  out.type_ids.reserve(out.types.size());
  for (std::uint32_t i = 0; i < out.types.size(); ++i) {
    std::string key;
    for (const ValType v : out.types[i].params) key.push_back(static_cast<char>('a' + static_cast<int>(v)));
    // The separator is what tells (i32)->() from ()->(i32): without it both keys would be the same
    // single letter.
    key.push_back('>');
    for (const ValType v : out.types[i].results) key.push_back(static_cast<char>('a' + static_cast<int>(v)));
    // `emplace` leaves an existing entry untouched and returns it, so a repeated signature yields
    // the earlier index. Ids are appended to `type_ids`, so running this again over a finished
    // list would double it.
    out.type_ids.push_back(seen.emplace(std::move(key), i).first->second);
  }
}

// The binary reader's events turned, in one pass and without a tree, into our
// records and lowered code: every event is first checked by the library's shared
// validator (which keeps the type stack and the labels), and only then recorded or
// lowered. Nothing here recurses, so no block nesting can exhaust the stack; the
// nesting bound is counted as blocks open. An instruction that reaches no handler
// below ends the read, so none can pass unchecked.
class ReaderStream : public wabt::BinaryReaderNop {
 public:
  // `lower_` and `validator_` are set up before the placeholder entry is pushed, and the events
  // come later still, so the first lowered body starts at position 1 or after. `fuse` is only
  // handed on to `Lowering`.
  ReaderStream(ModuleData& out, bool fuse, const wabt::Features& features)
      : out_(out), validator_(&errors_, wabt::ValidateOptions(features)), lower_(out, fuse) {
    // Position 0 of the code is never a function's entry; a zero target stays invalid.
    out_.code.push_back(Ins{0x00, 0, 0, 0});
  }

  // The reason the read failed: ours, or the library's errors.
  std::string failure() const {
    // Our own refusal wins over the library's list. A handler that refuses returns an error to the
    // reader, which may then report a failure of its own; that later text must not hide the real
    // reason.
    if (refusal_) return *refusal_;
    return reader_errors_text(errors_, wabt::Location::Type::Binary);
  }
  wabt::Result finish_module() {
    // Checks that can be made only once the whole module has been seen. `reader_binary` calls this
    // after a successful read, so a module that failed midway does not reach the steps below.
    if (wabt::Failed(validator_.EndModule())) return wabt::Result::Error;
    // `EndTypeSection` normally has built the ids already, and a module without types has none to
    // build. The size test keeps the appending `reader_type_ids` from running twice.
    if (out_.type_ids.size() != out_.types.size()) reader_type_ids(out_);
    // The room reserved for the code section is kept unless much of it went unused.
    if (out_.code.capacity() - out_.code.size() > out_.code.size() / 4) out_.code.shrink_to_fit();
    // Comes last, when all bodies are lowered and the array has its final size and storage. For
    // the test above: 1000 entries in room for 1300 are shrunk, as 300 is more than 250, while
    // room for 1200 is kept.
    bind_handlers(out_.code);
    return wabt::Result::Ok;
  }

  // Collects the reader's errors in the same list the validator writes to. Returning true tells
  // the library that the error is handled, so it does not print it itself.
  bool OnError(const wabt::Error& error) override {
    errors_.push_back(error);
    return true;
  }

  // ---- types, imports and declarations ----
  wabt::Result OnFuncType(wabt::Index index, wabt::Index param_count, wabt::Type* param_types, wabt::Index result_count,
                          wabt::Type* result_types) override {
    if (checked(validator_.OnFuncType(loc(), param_count, param_types, result_count, result_types, index)))
      return bad();
    // A type is recorded only after the validator took it and all its value types were mapped, so
    // positions in `out_.types` equal the module's type indices. Everything below that uses
    // `sig_index` relies on this, and an unsupported definition therefore ends the read instead of
    // being skipped.
    FuncType t;
    for (wabt::Index i = 0; i < param_count; ++i) {
      auto v = reader_val_type(param_types[i]);
      if (!v) return refuse(v.error());
      t.params.push_back(*v);
    }
    for (wabt::Index i = 0; i < result_count; ++i) {
      auto v = reader_val_type(result_types[i]);
      if (!v) return refuse(v.error());
      t.results.push_back(*v);
    }
    out_.types.push_back(std::move(t));
    return wabt::Result::Ok;
  }
  wabt::Result EndTypeSection() override {
    // Built as soon as the section ends, so the ids are there before any function body is lowered.
    reader_type_ids(out_);
    return wabt::Result::Ok;
  }
  wabt::Result OnStructType(wabt::Index, wabt::Index, wabt::TypeMut*) override {
    return refuse("unsupported type definition");
  }
  wabt::Result OnArrayType(wabt::Index, wabt::TypeMut) override { return refuse("unsupported type definition"); }

  wabt::Result OnImportFunc(wabt::Index, std::string_view module, std::string_view field, wabt::Index,
                            wabt::Index sig_index) override {
    if (checked(validator_.OnFunction(loc(), var(sig_index)))) return bad();
    if (sig_index >= out_.types.size()) return refuse("unknown function type");
    ImportDesc desc{std::string(module), std::string(field), ExternKind::func, out_.types[sig_index]};
    // Imported functions go into the same array as defined ones. The binary format puts imports
    // first, so the position in `out_.functions` is the module's function index: with two imports,
    // the first defined function is number 2. `import` points back at the description added just
    // below, which is why it is read before that push.
    Function f;
    f.type = sig_index;
    f.params = static_cast<std::uint32_t>(desc.type.params.size());
    f.results = static_cast<std::uint32_t>(desc.type.results.size());
    f.imported = true;
    f.import = static_cast<std::uint32_t>(out_.imports.size());
    out_.functions.push_back(f);
    out_.imports.push_back(std::move(desc));
    return wabt::Result::Ok;
  }
  wabt::Result OnImportTable(wabt::Index, std::string_view module, std::string_view field, wabt::Index,
                             wabt::Type elem_type, const wabt::Limits* limits) override {
    if (checked(validator_.OnTable(loc(), elem_type, *limits))) return bad();
    out_.imports.push_back(ImportDesc{std::string(module), std::string(field), ExternKind::table, {}});
    return table(elem_type, *limits);
  }
  wabt::Result OnImportMemory(wabt::Index, std::string_view module, std::string_view field, wabt::Index,
                              const wabt::Limits* limits) override {
    if (checked(validator_.OnMemory(loc(), *limits))) return bad();
    out_.imports.push_back(ImportDesc{std::string(module), std::string(field), ExternKind::memory, {}});
    return memory(*limits);
  }
  wabt::Result OnImportGlobal(wabt::Index, std::string_view module, std::string_view field, wabt::Index,
                              wabt::Type type, bool mutable_) override {
    if (checked(validator_.OnGlobalImport(loc(), type, mutable_))) return bad();
    out_.imports.push_back(ImportDesc{std::string(module), std::string(field), ExternKind::global, {}});
    auto t = reader_val_type(type);
    if (!t) return refuse(t.error());
    // An imported global takes its place in the index space with an empty initial expression, so
    // that the globals defined later get the right indices.
    out_.globals.push_back(GlobalDef{*t, mutable_, {}});
    return wabt::Result::Ok;
  }
  wabt::Result OnImportTag(wabt::Index, std::string_view, std::string_view, wabt::Index, wabt::Index) override {
    return refuse("unsupported import kind");
  }

  wabt::Result OnFunction(wabt::Index, wabt::Index sig_index) override {
    if (checked(validator_.OnFunction(loc(), var(sig_index)))) return bad();
    if (sig_index >= out_.types.size()) return refuse("unknown function type");
    Function f;
    f.type = sig_index;
    f.params = static_cast<std::uint32_t>(out_.types[sig_index].params.size());
    f.results = static_cast<std::uint32_t>(out_.types[sig_index].results.size());
    out_.functions.push_back(f);
    return wabt::Result::Ok;
  }
  wabt::Result OnTable(wabt::Index, wabt::Type elem_type, const wabt::Limits* limits) override {
    if (checked(validator_.OnTable(loc(), elem_type, *limits))) return bad();
    return table(elem_type, *limits);
  }
  wabt::Result OnMemory(wabt::Index, const wabt::Limits* limits) override {
    if (checked(validator_.OnMemory(loc(), *limits))) return bad();
    return memory(*limits);
  }

  wabt::Result BeginGlobal(wabt::Index, wabt::Type type, bool mutable_) override {
    if (checked(validator_.OnGlobal(loc(), type, mutable_))) return bad();
    auto t = reader_val_type(type);
    if (!t) return refuse(t.error());
    out_.globals.push_back(GlobalDef{*t, mutable_, {}});
    // `init_` will point into the element just added. That stays valid because no other global is
    // added until `EndGlobalInitExpr` clears the pointer; another `push_back` in between could
    // move the array.
    return begin_init(type, &out_.globals.back().init);
  }
  wabt::Result EndGlobalInitExpr(wabt::Index) override { return end_init(); }

  wabt::Result OnExport(wabt::Index, wabt::ExternalKind kind, wabt::Index item_index, std::string_view name) override {
    if (checked(validator_.OnExport(loc(), kind, var(item_index), name))) return bad();
    // Validated but not recorded: there is no export kind for a tag here, and `reader_extern_kind`
    // would turn it into a function.
    if (kind == wabt::ExternalKind::Tag) return wabt::Result::Ok;
    out_.exports.push_back(ExportDesc{std::string(name), reader_extern_kind(kind), item_index});
    return wabt::Result::Ok;
  }
  wabt::Result OnStartFunction(wabt::Index func_index) override {
    if (checked(validator_.OnStart(loc(), var(func_index)))) return bad();
    out_.start = func_index;
    return wabt::Result::Ok;
  }

  // ---- segments ----
  wabt::Result BeginElemSegment(wabt::Index, wabt::Index table_index, std::uint8_t flags) override {
    // Bit 0 set means the segment is not active, and the explicit index bit then tells declared
    // from passive. So flags 0 and 2 give active, 1 gives passive and 3 gives declared.
    const wabt::SegmentKind kind = (flags & wabt::SegPassive) == 0         ? wabt::SegmentKind::Active
                                   : (flags & wabt::SegExplicitIndex) != 0 ? wabt::SegmentKind::Declared
                                                                           : wabt::SegmentKind::Passive;
    if (checked(validator_.OnElemSegment(loc(), var(table_index), kind))) return bad();
    ElemDef def;
    def.mode = reader_segment_mode(kind);
    def.table = table_index;
    out_.elems.push_back(std::move(def));
    // A new segment has had no element type checked yet. The item handlers and `EndElemSegment`
    // look at this flag, so one left over from the previous segment would make them skip the
    // check.
    elem_type_checked_ = false;
    return wabt::Result::Ok;
  }
  wabt::Result BeginElemSegmentInitExpr(wabt::Index) override {
    return begin_init(wabt::Type::I32, &out_.elems.back().offset);
  }
  wabt::Result EndElemSegmentInitExpr(wabt::Index) override { return end_init(); }
  wabt::Result OnElemSegmentElemType(wabt::Index, wabt::Type type) override { return elem_type(type); }
  wabt::Result OnElemSegmentElemExpr_RefNull(wabt::Index, wabt::Type type) override {
    // If no element type has been announced by the first item, funcref is assumed and given to the
    // validator now, since it has to know the segment's type before it checks an item.
    if (!elem_type_checked_ && wabt::Failed(elem_type(wabt::Type::FuncRef))) return wabt::Result::Error;
    if (checked(validator_.OnElemSegmentElemExpr_RefNull(loc(), type))) return bad();
    // A default `ConstExpr` stands for the null reference, here and in `OnRefNullExpr`.
    out_.elems.back().items.push_back(ConstExpr{});
    return wabt::Result::Ok;
  }
  wabt::Result OnElemSegmentElemExpr_RefFunc(wabt::Index, wabt::Index func_index) override {
    if (!elem_type_checked_ && wabt::Failed(elem_type(wabt::Type::FuncRef))) return wabt::Result::Error;
    if (checked(validator_.OnElemSegmentElemExpr_RefFunc(loc(), var(func_index)))) return bad();
    out_.elems.back().items.push_back(ConstExpr{ConstExpr::Kind::ref_func, 0, func_index});
    return wabt::Result::Ok;
  }
  wabt::Result EndElemSegment(wabt::Index) override {
    // A segment without items has had no item handler to supply the default type, so it is done
    // here.
    if (!elem_type_checked_) return elem_type(wabt::Type::FuncRef);
    return wabt::Result::Ok;
  }

  wabt::Result OnDataCount(wabt::Index count) override {
    // Gives the validator the declared number of data segments, which comes before the code
    // section, so that bodies using `memory.init` or `data.drop` can be checked before the
    // segments themselves are read.
    validator_.OnDataCount(count);
    return wabt::Result::Ok;
  }
  wabt::Result BeginDataSegment(wabt::Index, wabt::Index memory_index, std::uint8_t flags) override {
    const wabt::SegmentKind kind = (flags & wabt::SegPassive) != 0 ? wabt::SegmentKind::Passive
                                                                   : wabt::SegmentKind::Active;
    if (checked(validator_.OnDataSegment(loc(), var(memory_index), kind))) return bad();
    DataDef def;
    def.mode = reader_segment_mode(kind);
    def.memory = memory_index;
    out_.datas.push_back(std::move(def));
    return wabt::Result::Ok;
  }
  wabt::Result BeginDataSegmentInitExpr(wabt::Index) override {
    return begin_init(wabt::Type::I32, &out_.datas.back().offset);
  }
  wabt::Result EndDataSegmentInitExpr(wabt::Index) override { return end_init(); }
  wabt::Result OnDataSegmentData(wabt::Index, const void* data, wabt::Address size) override {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // The bytes are copied, so the finished module does not point into the input. For a text
    // module that input is a buffer local to `reader_text`, gone once it returns.
    out_.datas.back().bytes.assign(bytes, bytes + size);
    return wabt::Result::Ok;
  }

  // ---- function bodies ----
  // Room for the lowered code up front: a wasm instruction takes a byte or more, and
  // the lowered code about one entry for each of them, so that the array of entries
  // is not copied again and again as it grows.
  wabt::Result BeginCodeSection(wabt::Offset size) override {
    // A section of 1000 bytes reserves room for 500 entries on top of those present. This is only
    // a first guess: the array still grows when it is too low, and `finish_module` gives back a
    // large surplus.
    out_.code.reserve(out_.code.size() + static_cast<std::size_t>(size) / 2);
    return wabt::Result::Ok;
  }
  wabt::Result BeginFunctionBody(wabt::Index index, wabt::Offset) override {
    if (checked(validator_.BeginFunctionBody(loc(), index))) return bad();
    if (index >= out_.functions.size()) return refuse("unknown function");
    // State left by the previous body is cleared before `lower_` starts on this one. `index`
    // counts imported functions too, so it is used directly on `out_.functions`.
    function_ = index;
    locals_ = 0;
    depth_ = 0;
    else_pending_ = false;
    body_ended_ = false;
    lower_.begin(index);
    return wabt::Result::Ok;
  }
  wabt::Result OnLocalDecl(wabt::Index, wabt::Index count, wabt::Type type) override {
    if (checked(validator_.OnLocalDecl(loc(), count, type))) return bad();
    // The sum is 64 bits wide and tested after each group. It was within the limit before the
    // addition and `count` has 32 bits, so it cannot wrap and slip under the limit. Parameters are
    // not part of it.
    locals_ += count;
    if (locals_ > max_function_locals)
      return refuse("function " + std::to_string(function_) + " declares more than " +
                    std::to_string(max_function_locals) + " locals");
    out_.functions[function_].locals = static_cast<std::uint32_t>(locals_);
    return wabt::Result::Ok;
  }
  wabt::Result EndFunctionBody(wabt::Index) override {
    // The last opcode has no successor whose `OnOpcode` would notice that it met no handler, so
    // the test is repeated here. Lowering is finished only after the validator has accepted the
    // end of the body.
    if (unhandled()) return wabt::Result::Error;
    if (!body_ended_) return refuse("function body must end with END opcode");
    body_ended_ = false;
    if (checked(validator_.EndFunctionBody(loc()))) return bad();
    lower_.finish();
    return wabt::Result::Ok;
  }

  // Every opcode reaches here first; the one before must have met its handler.
  wabt::Result OnOpcode(wabt::Opcode) override {
    if (unhandled()) return wabt::Result::Error;
    if (body_ended_) return refuse("instructions after the end of a function body");
    // Every supported handler clears this flag, directly or through `instruction` or `init_count`.
    // If it is still set when the next opcode, the end of the body or the end of a constant
    // expression comes, the instruction had no handler here and the read is refused.
    opcode_open_ = true;
    return wabt::Result::Ok;
  }

  wabt::Result OnBinaryExpr(wabt::Opcode opcode) override {
    return numeric(validator_.OnBinary(loc(), opcode), opcode);
  }
  wabt::Result OnCompareExpr(wabt::Opcode opcode) override {
    return numeric(validator_.OnCompare(loc(), opcode), opcode);
  }
  wabt::Result OnConvertExpr(wabt::Opcode opcode) override {
    return numeric(validator_.OnConvert(loc(), opcode), opcode);
  }
  wabt::Result OnUnaryExpr(wabt::Opcode opcode) override { return numeric(validator_.OnUnary(loc(), opcode), opcode); }

  wabt::Result OnBlockExpr(wabt::Type sig) override {
    // The order matters. `instruction` validates first, so the type index in `sig` is good when
    // `arity_of` uses it, and it lowers a waiting else, so that the new block lands inside the
    // else arm. `open_block` then counts the block before it is lowered.
    if (instruction(validator_.OnBlock(loc(), sig)) || open_block()) return wabt::Result::Error;
    const BlockArity arity = arity_of(sig);
    lower_.block(arity.params, arity.results);
    return wabt::Result::Ok;
  }
  wabt::Result OnLoopExpr(wabt::Type sig) override {
    if (instruction(validator_.OnLoop(loc(), sig)) || open_block()) return wabt::Result::Error;
    const BlockArity arity = arity_of(sig);
    lower_.loop(arity.params, arity.results);
    return wabt::Result::Ok;
  }
  wabt::Result OnIfExpr(wabt::Type sig) override {
    if (instruction(validator_.OnIf(loc(), sig)) || open_block()) return wabt::Result::Error;
    const BlockArity arity = arity_of(sig);
    lower_.if_(arity.params, arity.results);
    return wabt::Result::Ok;
  }
  // An else is lowered when its first instruction comes: an else with none lowers
  // as an if without one.
  wabt::Result OnElseExpr() override {
    opcode_open_ = false;
    if (checked(validator_.OnElse(loc()))) return bad();
    if (else_pending_) lower_.else_();
    // Only noted here. The next instruction makes `instruction` lower it, and an `end` that comes
    // first drops it. For `if nop else end` the calls are `if_` and `end`, with no `else_`.
    else_pending_ = true;
    return wabt::Result::Ok;
  }
  wabt::Result OnEndExpr() override {
    opcode_open_ = false;
    if (init_ != nullptr) return wabt::Result::Ok;  // the end of a constant expression
    if (depth_ == 0) {                              // the function's own end: EndFunctionBody
      // The function's own block is not counted in `depth_`, so an `end` at depth 0 closes the
      // body. The validator and `lower_` are told in `EndFunctionBody`; until then `OnOpcode`
      // refuses any further instruction.
      body_ended_ = true;
      return wabt::Result::Ok;
    }
    if (checked(validator_.OnEnd(loc()))) return bad();
    // An else still waiting here had no instructions and is dropped. It belongs to the block being
    // closed, because opening an inner block would have lowered it first.
    else_pending_ = false;
    lower_.end();
    --depth_;
    return wabt::Result::Ok;
  }
  wabt::Result OnBrExpr(wabt::Index depth) override {
    if (instruction(validator_.OnBr(loc(), var(depth)))) return wabt::Result::Error;
    lower_.br(depth);
    return wabt::Result::Ok;
  }
  wabt::Result OnBrIfExpr(wabt::Index depth) override {
    if (instruction(validator_.OnBrIf(loc(), var(depth)))) return wabt::Result::Error;
    lower_.br_if(depth);
    return wabt::Result::Ok;
  }
  wabt::Result OnBrTableExpr(wabt::Index count, wabt::Index* depths, wabt::Index default_depth) override {
    // Only the first check goes through `instruction`, as that is the step that clears the open
    // opcode and lowers a waiting else. The targets and the default are then checked one by one,
    // and nothing is lowered until the whole table has passed.
    if (instruction(validator_.BeginBrTable(loc()))) return wabt::Result::Error;
    for (wabt::Index i = 0; i < count; ++i) {
      if (checked(validator_.OnBrTableTarget(loc(), var(depths[i])))) return bad();
    }
    if (checked(validator_.OnBrTableTarget(loc(), var(default_depth))) || checked(validator_.EndBrTable(loc())))
      return bad();
    lower_.br_table(std::span<const std::uint32_t>(depths, count), default_depth);
    return wabt::Result::Ok;
  }
  wabt::Result OnCallExpr(wabt::Index func_index) override {
    if (instruction(validator_.OnCall(loc(), var(func_index)))) return wabt::Result::Error;
    lower_.call(func_index);
    return wabt::Result::Ok;
  }
  wabt::Result OnCallIndirectExpr(wabt::Index sig_index, wabt::Index table_index) override {
    if (instruction(validator_.OnCallIndirect(loc(), var(sig_index), var(table_index)))) return wabt::Result::Error;
    lower_.call_indirect(sig_index, table_index);
    return wabt::Result::Ok;
  }
  wabt::Result OnReturnExpr() override {
    if (instruction(validator_.OnReturn(loc()))) return wabt::Result::Error;
    lower_.return_();
    return wabt::Result::Ok;
  }
  wabt::Result OnUnreachableExpr() override {
    if (instruction(validator_.OnUnreachable(loc()))) return wabt::Result::Error;
    lower_.unreachable();
    return wabt::Result::Ok;
  }
  wabt::Result OnNopExpr() override {
    // Nothing is lowered for a nop, but it still passes through `instruction`, so it counts as
    // handled and a waiting else is lowered before it.
    return instruction(validator_.OnNop(loc())) ? wabt::Result::Error : wabt::Result::Ok;
  }
  wabt::Result OnDropExpr() override { return plain(validator_.OnDrop(loc()), 0x1a); }
  wabt::Result OnSelectExpr(wabt::Index count, wabt::Type* types) override {
    // Select with and without written types lowers to the same opcode: the types serve only the
    // validator.
    return plain(validator_.OnSelect(loc(), count, types), 0x1b);
  }

  wabt::Result OnI32ConstExpr(std::uint32_t value) override {
    // In a constant expression the value goes into `*init_` and not to `lower_`, since there is no
    // function body to lower into. The other instructions allowed in such expressions branch the
    // same way.
    if (init_ != nullptr) return constant(validator_.OnConst(loc(), wabt::Type::I32), value);
    return plain(validator_.OnConst(loc(), wabt::Type::I32), 0x41, value);
  }
  wabt::Result OnI64ConstExpr(std::uint64_t value) override {
    if (init_ != nullptr) return constant(validator_.OnConst(loc(), wabt::Type::I64), value);
    // `plain` has a 32-bit operand and a 64-bit one. Constants of 64 bits go in the second and the
    // first stays 0; constants of 32 bits use the first. Floating point values are carried as raw
    // bits, so NaN payloads are kept.
    return plain(validator_.OnConst(loc(), wabt::Type::I64), 0x42, 0, value);
  }
  wabt::Result OnF32ConstExpr(std::uint32_t bits) override {
    if (init_ != nullptr) return constant(validator_.OnConst(loc(), wabt::Type::F32), bits);
    return plain(validator_.OnConst(loc(), wabt::Type::F32), 0x43, bits);
  }
  wabt::Result OnF64ConstExpr(std::uint64_t bits) override {
    if (init_ != nullptr) return constant(validator_.OnConst(loc(), wabt::Type::F64), bits);
    return plain(validator_.OnConst(loc(), wabt::Type::F64), 0x44, 0, bits);
  }
  wabt::Result OnGlobalGetExpr(wabt::Index index) override {
    if (init_ != nullptr) {
      if (init_count(validator_.OnGlobalGet(loc(), var(index)))) return wabt::Result::Error;
      *init_ = ConstExpr{ConstExpr::Kind::global, 0, index};
      return wabt::Result::Ok;
    }
    return plain(validator_.OnGlobalGet(loc(), var(index)), 0x23, index);
  }
  wabt::Result OnRefFuncExpr(wabt::Index index) override {
    if (init_ != nullptr) {
      if (init_count(validator_.OnRefFunc(loc(), var(index)))) return wabt::Result::Error;
      *init_ = ConstExpr{ConstExpr::Kind::ref_func, 0, index};
      return wabt::Result::Ok;
    }
    return plain(validator_.OnRefFunc(loc(), var(index)), 0xd2, index);
  }
  wabt::Result OnRefNullExpr(wabt::Type type) override {
    if (init_ != nullptr) {
      if (init_count(validator_.OnRefNull(loc(), type))) return wabt::Result::Error;
      *init_ = ConstExpr{};
      return wabt::Result::Ok;
    }
    return plain(validator_.OnRefNull(loc(), type), 0xd0);
  }
  wabt::Result OnRefIsNullExpr() override { return plain(validator_.OnRefIsNull(loc()), 0xd1); }

  wabt::Result OnGlobalSetExpr(wabt::Index index) override {
    return plain(validator_.OnGlobalSet(loc(), var(index)), 0x24, index);
  }
  wabt::Result OnLocalGetExpr(wabt::Index index) override {
    return plain(validator_.OnLocalGet(loc(), var(index)), 0x20, index);
  }
  wabt::Result OnLocalSetExpr(wabt::Index index) override {
    return plain(validator_.OnLocalSet(loc(), var(index)), 0x21, index);
  }
  wabt::Result OnLocalTeeExpr(wabt::Index index) override {
    return plain(validator_.OnLocalTee(loc(), var(index)), 0x22, index);
  }

  wabt::Result OnLoadExpr(wabt::Opcode opcode, wabt::Index memidx, wabt::Address align_log2,
                          wabt::Address offset) override {
    // Stops the shift below from reaching the width of the 64-bit type, which would be undefined.
    // Nothing valid is lost: an exponent above 31 asks for at least 4 GiB, while the widest scalar
    // access is 8 bytes, exponent 3. Smaller exponents are left to the validator.
    if (align_log2 > 31) return refuse(alignment_text(opcode));
    return memory_access(validator_.OnLoad(loc(), opcode, var(memidx), wabt::Address{1} << align_log2), opcode, offset);
  }
  wabt::Result OnStoreExpr(wabt::Opcode opcode, wabt::Index memidx, wabt::Address align_log2,
                           wabt::Address offset) override {
    if (align_log2 > 31) return refuse(alignment_text(opcode));
    return memory_access(validator_.OnStore(loc(), opcode, var(memidx), wabt::Address{1} << align_log2), opcode,
                         offset);
  }
  wabt::Result OnMemorySizeExpr(wabt::Index memidx) override {
    return plain(validator_.OnMemorySize(loc(), var(memidx)), 0x3f);
  }
  wabt::Result OnMemoryGrowExpr(wabt::Index memidx) override {
    return plain(validator_.OnMemoryGrow(loc(), var(memidx)), 0x40);
  }
  wabt::Result OnMemoryInitExpr(wabt::Index segment, wabt::Index memidx) override {
    // The numbers added to `op_prefix_fc` here and below, 8 to 17, are the codes after the 0xfc
    // prefix, so they fall in the same numbering as `reader_opcode`. Codes 0 to 7 are the
    // saturating conversions, which arrive through `OnConvertExpr`.
    return plain(validator_.OnMemoryInit(loc(), var(segment), var(memidx)), op_prefix_fc + 8, segment);
  }
  wabt::Result OnDataDropExpr(wabt::Index segment) override {
    return plain(validator_.OnDataDrop(loc(), var(segment)), op_prefix_fc + 9, segment);
  }
  wabt::Result OnMemoryCopyExpr(wabt::Index src, wabt::Index dst) override {
    return plain(validator_.OnMemoryCopy(loc(), var(src), var(dst)), op_prefix_fc + 10);
  }
  wabt::Result OnMemoryFillExpr(wabt::Index memidx) override {
    return plain(validator_.OnMemoryFill(loc(), var(memidx)), op_prefix_fc + 11);
  }
  wabt::Result OnTableInitExpr(wabt::Index segment, wabt::Index table) override {
    // The segment is the first operand and the table the second.
    return plain(validator_.OnTableInit(loc(), var(segment), var(table)), op_prefix_fc + 12, segment, table);
  }
  wabt::Result OnElemDropExpr(wabt::Index segment) override {
    return plain(validator_.OnElemDrop(loc(), var(segment)), op_prefix_fc + 13, segment);
  }
  wabt::Result OnTableCopyExpr(wabt::Index dst, wabt::Index src) override {
    return plain(validator_.OnTableCopy(loc(), var(dst), var(src)), op_prefix_fc + 14, dst, src);
  }
  wabt::Result OnTableGrowExpr(wabt::Index table) override {
    return plain(validator_.OnTableGrow(loc(), var(table)), op_prefix_fc + 15, table);
  }
  wabt::Result OnTableSizeExpr(wabt::Index table) override {
    return plain(validator_.OnTableSize(loc(), var(table)), op_prefix_fc + 16, table);
  }
  wabt::Result OnTableFillExpr(wabt::Index table) override {
    return plain(validator_.OnTableFill(loc(), var(table)), op_prefix_fc + 17, table);
  }
  wabt::Result OnTableGetExpr(wabt::Index table) override {
    return plain(validator_.OnTableGet(loc(), var(table)), 0x25, table);
  }
  wabt::Result OnTableSetExpr(wabt::Index table) override {
    return plain(validator_.OnTableSet(loc(), var(table)), 0x26, table);
  }

 private:
  // A position for error messages: the byte offset the reader has reached, or 0 while the library
  // has not yet supplied its state.
  wabt::Location loc() const { return wabt::Location(state != nullptr ? state->offset : 0); }
  wabt::Var var(wabt::Index index) const { return wabt::Var(index, loc()); }
  static std::string alignment_text(wabt::Opcode opcode) {
    return std::string("alignment of ") + opcode.GetName() + " must not be larger than natural";
  }

  // True when the validator refused (its error is recorded).
  static bool checked(wabt::Result result) { return wabt::Failed(result); }
  static wabt::Result bad() { return wabt::Result::Error; }
  wabt::Result refuse(std::string text) {
    // Keeps the first reason only. A later refusal is a consequence of the first and would be less
    // useful to the user.
    if (!refusal_) refusal_ = std::move(text);
    return wabt::Result::Error;
  }
  bool unhandled() {
    if (!opcode_open_) return false;
    (void)refuse("unsupported instruction");
    return true;
  }

  // An instruction of a function body: checked, then (true) refused or lowered.
  bool instruction(wabt::Result validated) {
    // Cleared even when the check fails: the opcode did have a handler, so the failure must not be
    // reported as an unsupported instruction as well.
    opcode_open_ = false;
    if (checked(validated)) return true;
    // Instructions that may stand in a constant expression take their own path through
    // `init_count`. One that gets here instead, such as an `i32.add`, is refused even if the
    // validator accepts it.
    if (init_ != nullptr) {
      (void)refuse("unsupported constant expression");
      return true;
    }
    if (else_pending_) {
      // Done after validation and before the caller lowers its own instruction, so that
      // instruction becomes the first one of the else arm.
      lower_.else_();
      else_pending_ = false;
    }
    return false;
  }
  wabt::Result plain(wabt::Result validated, std::uint16_t op, std::uint32_t a = 0, std::uint64_t b = 0) {
    if (instruction(validated)) return wabt::Result::Error;
    lower_.plain(op, a, b);
    return wabt::Result::Ok;
  }
  wabt::Result numeric(wabt::Result validated, wabt::Opcode opcode) {
    if (instruction(validated)) return wabt::Result::Error;
    const std::optional<std::uint16_t> op = reader_opcode(opcode);
    // An opcode that `reader_opcode` cannot number, or for which `stack_effect` has no entry, is
    // refused here and does not reach `lower_`.
    if (!op || !stack_effect(*op)) return refuse(std::string("unsupported instruction ") + opcode.GetName());
    lower_.plain(*op);
    return wabt::Result::Ok;
  }
  wabt::Result memory_access(wabt::Result validated, wabt::Opcode opcode, wabt::Address offset) {
    if (instruction(validated)) return wabt::Result::Error;
    const std::optional<std::uint16_t> op = reader_opcode(opcode);
    // The offset is stored in 32 bits. A larger one is refused, because the cast below would
    // silently cut it down to a different address.
    if (!op || !stack_effect(*op) || offset > UINT32_MAX)
      return refuse(std::string("unsupported instruction ") + opcode.GetName());
    lower_.plain(*op, static_cast<std::uint32_t>(offset));
    return wabt::Result::Ok;
  }
  bool open_block() {
    // The block that brings the count to `max_block_nesting` is accepted and the next one is
    // refused. `OnEndExpr` takes one off again, so blocks that follow each other do not add up.
    if (++depth_ <= max_block_nesting) return false;
    (void)refuse(reader_nesting_text());
    return true;
  }
  BlockArity arity_of(wabt::Type sig) const {
    if (sig.IsIndex()) {
      // The index is used without a range test, so the validator must have accepted `sig`
      // beforehand, as the block, loop and if handlers make sure.
      const FuncType& t = out_.types[sig.GetIndex()];
      return {static_cast<std::uint32_t>(t.params.size()), static_cast<std::uint32_t>(t.results.size())};
    }
    // An inline signature has no parameters and at most one result: void gives {0, 0} and i32
    // gives {0, 1}.
    return {0, sig == wabt::Type::Void ? 0u : 1u};
  }

  // ---- constant expressions: one instruction, then end ----
  wabt::Result begin_init(wabt::Type type, ConstExpr* into) {
    if (checked(validator_.BeginInitExpr(loc(), type))) return bad();
    init_ = into;
    init_instructions_ = 0;
    return wabt::Result::Ok;
  }
  wabt::Result end_init() {
    // Cleared first, so the pointer does not outlive the expression on any of the paths below.
    // Left set, it would send the constants of the next function body into this expression.
    init_ = nullptr;
    if (unhandled()) return wabt::Result::Error;
    if (checked(validator_.EndInitExpr())) return bad();
    // Exactly one instruction is supported, because `ConstExpr` holds a single value, global or
    // function. An empty expression has a count of 0 and is refused here if the validator has not
    // done so.
    if (init_instructions_ != 1) return refuse("unsupported constant expression");
    return wabt::Result::Ok;
  }
  // True when the instruction of a constant expression is refused.
  bool init_count(wabt::Result validated) {
    opcode_open_ = false;
    if (checked(validated)) return true;
    // For `i32.const 1`, `i32.const 2`, `i32.add` the second constant brings the count to 2 and is
    // refused before the caller overwrites the first one.
    if (++init_instructions_ > 1) {
      (void)refuse("unsupported constant expression");
      return true;
    }
    return false;
  }
  wabt::Result constant(wabt::Result validated, std::uint64_t bits) {
    if (init_count(validated)) return wabt::Result::Error;
    *init_ = ConstExpr{ConstExpr::Kind::value, bits, 0};
    return wabt::Result::Ok;
  }

  // Records a table for both the import and the definition handler, each of which has validated it
  // first. Imports come first, so positions match the module's table indices. A table without a
  // maximum keeps nullopt, which is distinct from a maximum of 0.
  wabt::Result table(wabt::Type elem_type, const wabt::Limits& limits) {
    auto element = reader_val_type(elem_type);
    if (!element) return refuse(element.error());
    TableDef def{*element, limits.initial, std::nullopt};
    if (limits.has_max) def.max = limits.max;
    out_.tables.push_back(def);
    return wabt::Result::Ok;
  }
  wabt::Result memory(const wabt::Limits& limits) {
    // Memory with 64-bit addresses or shared between threads is refused here, whatever the
    // validator made of it; `memory_access` likewise keeps only 32-bit offsets.
    if (limits.is_64 || limits.is_shared) return refuse("unsupported memory");
    MemoryDef def{limits.initial, std::nullopt};
    if (limits.has_max) def.max = limits.max;
    out_.memories.push_back(def);
    return wabt::Result::Ok;
  }
  wabt::Result elem_type(wabt::Type type) {
    elem_type_checked_ = true;
    if (checked(validator_.OnElemSegmentElemType(loc(), type))) return bad();
    return wabt::Result::Ok;
  }

  ModuleData& out_;
  // `validator_` is given a pointer to this list, so the list must be declared before it, to be
  // built first and destroyed last.
  wabt::Errors errors_;
  wabt::SharedValidator validator_;
  Lowering lower_;
  std::optional<std::string> refusal_;
  std::uint32_t function_ = 0;
  std::uint64_t locals_ = 0;
  std::uint32_t depth_ = 0;    // blocks open in the function body
  bool else_pending_ = false;  // an else seen, not yet lowered
  bool body_ended_ = false;    // the function body's own end was read
  bool opcode_open_ = false;   // an opcode read whose handler has not run yet
  ConstExpr* init_ = nullptr;  // the constant expression being read, if any
  std::uint32_t init_instructions_ = 0;
  bool elem_type_checked_ = false;
};

std::expected<std::unique_ptr<ModuleData>, std::string> reader_binary(std::span<const std::uint8_t> bytes, bool fuse) {
  auto out = std::make_unique<ModuleData>();
  const wabt::Features features = reader_features();
  // The stream writes straight into `*out` by reference. After a failure the half-filled module is
  // dropped with `out`, and the caller gets only the message.
  ReaderStream stream(*out, fuse, features);
  // The arguments after the features mean no log stream, no reading of debug names, a stop at the
  // first error, and no failure over a faulty custom section.
  wabt::ReadBinaryOptions options(features, nullptr, false, true, false);
  // `finish_module` runs only if the read succeeded. Either failure leaves its reason in the
  // stream, where `failure` finds it.
  if (wabt::Failed(wabt::ReadBinary(bytes.data(), bytes.size(), &stream, options)) ||
      wabt::Failed(stream.finish_module()))
    return std::unexpected(stream.failure());
  return out;
}

std::expected<std::unique_ptr<ModuleData>, std::string> reader_text(std::span<const std::uint8_t> bytes, bool fuse) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Must come before the lexer and parser are used: the parser recurses while it builds the tree,
  // so the bound that `ReaderStream` applies to blocks would come too late for it.
  if (text_too_deep(text)) return std::unexpected(reader_nesting_text());
  const wabt::Features features = reader_features();
  wabt::Errors errors;
  std::unique_ptr<wabt::WastLexer> lexer = wabt::WastLexer::CreateBufferLexer("module.wat", text.data(), text.size(),
                                                                              &errors);
  std::unique_ptr<wabt::Module> module;
  wabt::WastParseOptions options(features);
  if (wabt::Failed(wabt::ParseWatModule(lexer.get(), &module, &errors, &options)) || !module)
    return std::unexpected(reader_errors_text(errors, wabt::Location::Type::Text));
  // `reader_binary` validates again, but its errors give offsets into the generated binary.
  // Checking the tree first lets the message name a line and column of the user's text.
  if (wabt::Failed(wabt::ValidateModule(module.get(), &errors, wabt::ValidateOptions(features))))
    return std::unexpected(reader_errors_text(errors, wabt::Location::Type::Text));
  wabt::MemoryStream stream;
  wabt::WriteBinaryOptions write;
  write.features = features;
  if (wabt::Failed(wabt::WriteBinaryModule(&stream, module.get(), write)))
    return std::unexpected(std::string("the text module cannot be written as a binary module"));
  // A reference into the stream's buffer, without a copy. `stream` stays alive until
  // `reader_binary` has returned, and the module made there keeps its own copy of the data.
  const std::vector<std::uint8_t>& binary = stream.output_buffer().data;
  return reader_binary(binary, fuse);
}

bool reader_is_binary(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t magic[] = {0x00, 0x61, 0x73, 0x6d};
  // The length is tested first, so shorter input, an empty one included, is not read past its end
  // and is treated as text. The version that follows these bytes is left to the library to check.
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
  // The lambda captures nothing, so it converts to the plain function pointer that
  // `pthread_create` wants; `work` travels as the argument. An exception leaving this function
  // would end the program, so failures have to be caught inside `work`.
  auto start = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  const bool started = pthread_create(&thread, &attr, start, const_cast<std::function<void()>*>(&work)) == 0;
  pthread_attr_destroy(&attr);
  // Waiting here keeps `work`, and the caller's variables it refers to, alive while the thread
  // uses them, and makes its results visible to the caller. If no thread was started, `work` has
  // not run yet and is run here, so it runs exactly once either way.
  if (started) pthread_join(thread, nullptr);
  else work();
}

}  // namespace

std::expected<std::unique_ptr<ModuleData>, std::string> read(std::span<const std::uint8_t> bytes, bool fuse) {
  std::expected<std::unique_ptr<ModuleData>, std::string> result = std::unexpected(std::string("invalid module"));
  // Wraps either reader. The catch has to sit inside this call, because for text it runs on the
  // other thread and an exception cannot cross back through the join. Running out of memory thus
  // becomes an ordinary error and replaces whatever `result` held.
  const auto guarded = [&](auto&& reader) {
    try {
      result = reader(bytes, fuse);
    } catch (const std::bad_alloc&) {
      result = std::unexpected(std::string("the module is too large to read"));
    }
  };
  // The binary read recurses nowhere and runs here; the text parser recurses per
  // nested block and runs on a stack of its own.
  if (reader_is_binary(bytes)) guarded(reader_binary);
  else reader_on_large_stack([&] { guarded(reader_text); });
  return result;
}

}  // namespace plugin::wasm::code
