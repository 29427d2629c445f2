/*
 * Runs a guest WebAssembly module for one request and reports its answer with the fuel it used.
 * metered_with checks the module size and the cancel flag, starts a thread that watches the flag,
 * and calls run_guest, which compiles the module, checks its imports and fills a GuestState. drive
 * then instantiates the guest, copies a JSON packet into its memory, calls it and reads a JSON
 * response back. While the guest runs, it may call back into host_call, which serves snapshot
 * reads or a capability handler. Both sides share the GuestState through the store's data pointer:
 * memory, handles and the remaining budgets.
 */
#include "plugin/engine.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "nostr/contracts/json.h"
#include "platform/digest.h"
#include "plugin/modules.h"

namespace plugin::engine {
namespace {

using Json = nlohmann::ordered_json;

// How long the watch thread sleeps between two looks at the cancel flag, so a cancelled guest may
// run on for about this long before the epoch is raised.
constexpr std::chrono::milliseconds kWatchPeriod{5};

// The four parameters are, in order, the request's pointer and length and the output buffer's
// pointer and capacity, as host_call takes them. The result is a byte count or a negative code.
const wasm::FuncType& engine_host_call_type() {
  static const wasm::FuncType type{{wasm::ValType::i32, wasm::ValType::i32, wasm::ValType::i32, wasm::ValType::i32},
                                   {wasm::ValType::i32}};
  return type;
}

// Whether [ptr, ptr + len) is a usable region of a memory of `size` bytes: no null
// pointer with a length, no 32-bit wrap, not past the end.
bool engine_region_ok(std::uint64_t ptr, std::uint64_t len, std::uint64_t size) {
  // A null pointer with length 0 passes, as an empty region.
  if (ptr == 0 && len != 0) return false;
  // The sum is made in 64 bits, so it shows a wrap instead of suffering one: 0xfffffff0 + 0x20
  // gives 0x100000010 and is refused.
  if (ptr + len > 0xffffffffull) return false;
  return ptr + len <= size;
}

// The ranges are half-open, so neighbours do not overlap: 8 with length 4 ends where 12 begins. An
// empty range overlaps nothing.
bool engine_overlaps(std::uint64_t a, std::uint64_t a_len, std::uint64_t b, std::uint64_t b_len) {
  return a_len != 0 && b_len != 0 && a < b + b_len && b < a + a_len;
}

// Compact JSON bytes, or the writer's text when the value cannot be written.
std::expected<std::string, std::string> engine_write(const Json& value) {
  try {
    // dump throws on text that is not valid UTF-8; the exception becomes an error value here so
    // that it does not pass through the guest's call.
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// A missing key, a negative number, a fraction and a value of another type all give none, which
// the callers turn into their default: an "offset" of -1 reads from 0.
std::optional<std::uint64_t> engine_unsigned_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<std::string> engine_text_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Limits what a handler can tell the guest. Zero and positive codes become -1, since the guest
// would read them as a byte count, and so does -4, which host_call uses for an answer that does
// not fit.
std::int32_t engine_handler_code(std::int32_t code) {
  switch (code) {
    case -5: return -5;
    case -3: return -3;
    case -2: return -2;
    default: return -1;
  }
}

// A text as the writer writes it: quoted as it is when it holds only printable
// ASCII other than a quote or a backslash, else by the writer itself (which escapes
// or refuses it).
std::expected<std::string, std::string> engine_text(std::string_view text) {
  // Bytes from 0x80 up fail this test whether char is signed (they are negative) or unsigned (they
  // are above 0x7e), so UTF-8 text goes to the writer, which checks it.
  const bool plain = std::all_of(text.begin(), text.end(),
                                 [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (!plain) return engine_write(Json(std::string(text)));
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  out += text;
  out.push_back('"');
  return out;
}

// The compact JSON text of a "read" answer, as the writer would make it of the
// object {offset, bytes_base64, eof, version}, or the writer's text when the version
// cannot be written. Made directly, since the base64 text is most of every read and
// needs no escapes.
std::expected<std::string, std::string> engine_read_text(const snapshot::ReadRange& range, const std::string& encoded) {
  auto version = engine_text(range.version);
  if (!version) return version;
  std::string out;
  // The 64 is room for the keys and the offset. It is a reservation, not a limit: the string grows
  // if a long offset needs more.
  out.reserve(encoded.size() + version->size() + 64);
  out += "{\"offset\":";
  out += std::to_string(range.offset);
  out += ",\"bytes_base64\":\"";
  out += encoded;
  // Both literals begin with the quote that closes the base64 text.
  out += range.eof ? "\",\"eof\":true,\"version\":" : "\",\"eof\":false,\"version\":";
  out += *version;
  out.push_back('}');
  return out;
}

// The compact JSON text of a "metadata" answer, as the writer would make it of the
// object {type, size, version}, or the writer's text when the version cannot be
// written.
std::expected<std::string, std::string> engine_metadata_text(const snapshot::Description& described) {
  auto version = engine_text(described.version);
  if (!version) return version;
  std::string out = "{\"type\":\"";
  // The type goes in without escaping, so it has to be text that needs none.
  out += described.type;
  out += "\",\"size\":";
  out += std::to_string(described.size);
  out += ",\"version\":";
  out += *version;
  out.push_back('}');
  return out;
}

// The compact JSON text of a "list" answer, as the writer would make it of the
// object {entries, next_cursor, complete}, with a handle minted for each entry in
// order (all of them, before any is written), or the writer's text when a name or
// version cannot be written. Made directly, since a listing may hold thousands of
// entries.
std::expected<std::string, std::string> engine_list_text(GuestState& state, const snapshot::ListPage& page) {
  std::vector<std::string> handles;
  handles.reserve(page.children.size());
  // handles[i] belongs to children[i]. If a later entry cannot be written, the handles stay in the
  // state, but host_call then ends the guest with an error.
  for (const snapshot::ListedChild& child : page.children) handles.push_back(state.mint(std::string(child.name)));
  std::string out = "{\"entries\":[";
  for (std::size_t i = 0; i < page.children.size(); ++i) {
    const snapshot::ListedChild& child = page.children[i];
    auto handle = engine_text(handles[i]);
    if (!handle) return handle;
    auto name = engine_text(child.name);
    if (!name) return name;
    auto type = engine_text(child.type);
    if (!type) return type;
    auto version = engine_text(child.version);
    if (!version) return version;
    if (i > 0) out.push_back(',');
    out += "{\"handle\":";
    out += *handle;
    out += ",\"name\":";
    out += *name;
    out += ",\"type\":";
    out += *type;
    out += ",\"version\":";
    out += *version;
    out.push_back('}');
  }
  out += "],\"next_cursor\":";
  // The cursor is written as a string because a later "list" accepts "cursor" only as text: 16
  // goes out as "16", with "complete" false.
  if (page.next_cursor) {
    out.push_back('"');
    out += std::to_string(*page.next_cursor);
    out.push_back('"');
  } else {
    out += "null";
  }
  out += page.next_cursor ? ",\"complete\":false}" : ",\"complete\":true}";
  return out;
}

// An answer already written as compact JSON text, or the writer's failure.
struct EngineWritten {
  // A type of its own lets host_call tell finished text from a Json value, which it would still
  // have to write.
  std::expected<std::string, std::string> text;
};

// The answer to a snapshot request: the JSON value (list, metadata), the answer
// already written (read), or its return code.
std::variant<Json, std::int32_t, EngineWritten> engine_snapshot_answer(GuestState& state, const Json& request) {
  // The int literals returned below select the int32_t alternative, an exact match, and not Json,
  // which could also be made from an int.
  const auto handle = request.find("handle");
  if (handle == request.end() || !handle->is_string()) return -1;
  const auto named = state.handles.find(handle->get_ref<const std::string&>());
  // Known handles are those given with the request and those minted by earlier listings of the
  // same run.
  if (named == state.handles.end()) return -5;
  // Entry names stay where they are while handles are minted: map nodes never move.
  const std::string& name = named->second;
  const auto operation = request.find("operation");
  if (operation == request.end() || !operation->is_string()) return -1;
  const auto args_it = request.find("args");
  const Json none;
  // Missing or non-object args become null, for which the argument readers return none, so every
  // operation falls back to its defaults.
  const Json& args = args_it != request.end() && args_it->is_object() ? *args_it : none;
  if (state.cancelled()) return -1;

  const std::string& op = operation->get_ref<const std::string&>();
  if (op == "list") {
    auto page = snapshot::list_page(state.snapshot, name, engine_text_arg(args, "cursor"),
                                    engine_unsigned_arg(args, "max_entries").value_or(16));
    if (!page) return import_code(page.error());
    return EngineWritten{engine_list_text(state, *page)};
  }
  if (op == "read") {
    const std::uint64_t offset = engine_unsigned_arg(args, "offset").value_or(0);
    const std::uint64_t max_bytes = engine_unsigned_arg(args, "max_bytes").value_or(1024);
    // The budget is checked against what is asked for, not what the entry holds: with 1000 left, a
    // read that leaves out max_bytes asks for 1024 and is refused, however short the entry.
    if (max_bytes > state.read_left) return -3;
    auto range = snapshot::read_range(state.snapshot, name, offset, max_bytes, engine_text_arg(args, "version"));
    if (!range) return import_code(range.error());
    std::string encoded = snapshot::encode_base64(range->bytes);
    // The charge is the base64 length, capped at max_bytes: 300 bytes encode to 400 characters,
    // which cost 400 under a max_bytes of 1024 but 300 under one of 300. A failed read has
    // returned before this and costs nothing. The charge stands even if host_call then finds that
    // the answer does not fit the guest's buffer.
    const std::uint64_t charge = std::min<std::uint64_t>(max_bytes, encoded.size());
    state.read_left = charge > state.read_left ? 0 : state.read_left - charge;
    return EngineWritten{engine_read_text(*range, encoded)};
  }
  if (op == "metadata") {
    auto described = snapshot::describe(state.snapshot, name);
    if (!described) return import_code(described.error());
    return EngineWritten{engine_metadata_text(*described)};
  }
  return -2;
}

// ---- one run ----

struct EngineRun {
  // Holds references only; run_guest owns the state and the store and keeps them alive while drive
  // runs.
  const GuestRequest& request;
  GuestState& state;
  wasm::Store& store;
};

std::expected<GuestValue, HostError> drive(const EngineRun& run, std::shared_ptr<const wasm::Module> module) {
  const GuestRequest& request = run.request;
  GuestState& state = run.state;
  wasm::Store& store = run.store;

  store.set_epoch_deadline(1);
  // The engine comes from the shared modules, so another run's watch thread may raise the epoch
  // too. The callback therefore decides by this run's own flag.
  store.on_epoch_deadline([&state](wasm::Store&) { return !state.cancelled(); });
  // Looked at after the deadline is set, because the watch thread raises the epoch once and ends.
  // If that happened before the deadline was set, no later step would follow, but the flag is
  // already up and is seen here.
  if (state.cancelled()) return std::unexpected(HostError::cancelled());
  store.set_limits(state.limits);

  wasm::Linker linker;
  if (request.host_calls) {
    linker.define("vq_host", "call", engine_host_call_type(),
                  [](wasm::Store& caller, std::span<const std::uint64_t> args,
                     std::span<std::uint64_t> results) -> std::expected<void, wasm::Error> {
                    auto code = host_call(caller, static_cast<std::uint32_t>(args[0]),
                                          static_cast<std::uint32_t>(args[1]), static_cast<std::uint32_t>(args[2]),
                                          static_cast<std::uint32_t>(args[3]));
                    if (!code) return std::unexpected(std::move(code.error()));
                    // Going through uint32_t leaves the upper half of the 64-bit slot zero: -1 is
                    // stored as 0xffffffff.
                    results[0] = static_cast<std::uint32_t>(*code);
                    return {};
                  });
  }
  if (auto made = store.instantiate(linker, std::move(module)); !made) return std::unexpected(map_trap(made.error()));

  // host_call reaches guest memory through this field. A call made earlier, from the module's
  // start function, finds it unset and gets -1.
  state.memory = store.exported_memory("memory");
  if (!state.memory) return std::unexpected(HostError::invalid("guest exports no memory"));
  using wasm::ValType;
  const auto alloc = store.exported_function("vq_alloc", {{ValType::i32}, {ValType::i32}});
  if (!alloc) return std::unexpected(HostError::invalid("guest exports no vq_alloc"));
  const auto release = store.exported_function("vq_free", {{ValType::i32, ValType::i32}, {}});
  if (!release) return std::unexpected(HostError::invalid("guest exports no vq_free"));
  const auto handle = store.exported_function("vq_handle", {{ValType::i32, ValType::i32}, {ValType::i64}});
  if (!handle) return std::unexpected(HostError::invalid("guest exports no vq_handle"));

  Json packet = Json::object();
  packet["v"] = packet_schema;
  // No requirements are stated, and parse_response accepts only an empty list in return.
  packet["requires"] = Json::array();
  packet["invocation"] = request.invocation;
  packet["operation"] = request.operation;
  // request.input must not be null here.
  packet["input"] = *request.input;
  packet["handles"] = handles_object(request.handles);
  auto bytes = engine_write(packet);
  if (!bytes) return std::unexpected(HostError::runtime(std::move(bytes.error())));
  // The length travels as an i32; below 2^31 it stays positive for a guest that reads it as
  // signed.
  if (bytes->size() >= (std::uint64_t{1} << 31)) return std::unexpected(HostError::limit("input"));
  const std::uint64_t length = bytes->size();

  auto allocated = store.call(*alloc, std::vector<std::uint64_t>{length});
  if (!allocated) return std::unexpected(map_trap(allocated.error()));
  // Read as signed, so an address of 0x80000000 or more turns negative and is refused. With the
  // length also below 2^31, their sum stays under 2^32.
  const auto pointer = static_cast<std::int32_t>(static_cast<std::uint32_t>((*allocated)[0]));
  if (pointer < 0) return std::unexpected(HostError::invalid("alloc"));
  const auto request_ptr = static_cast<std::uint64_t>(pointer);
  if (request_ptr == 0 && length != 0) return std::unexpected(HostError::invalid("null with nonzero length"));
  // The memory's size is asked for after the allocation, which may have grown it.
  if (request_ptr + length > state.memory->size()) return std::unexpected(HostError::invalid("pointer outside memory"));
  if (!state.memory->write(request_ptr, std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), length)))
    return std::unexpected(HostError::runtime(std::string(wasm::trap_text(wasm::TrapKind::memory_out_of_bounds))));

  auto handled = store.call(*handle, std::vector<std::uint64_t>{request_ptr, length});
  if (!handled) return std::unexpected(map_trap(handled.error()));
  // The guest packs two values into its i64, the pointer in the upper half and the length in the
  // lower: 0x0000100000000020 is 32 bytes at 0x1000.
  const std::uint64_t packed = (*handled)[0];
  const std::uint64_t response_ptr = packed >> 32;
  const std::uint64_t response_len = packed & 0xffffffffull;
  if (response_ptr == 0 && response_len != 0) return std::unexpected(HostError::invalid("null with nonzero length"));
  if (response_ptr + response_len > 0xffffffffull)
    return std::unexpected(HostError::invalid("pointer length overflow"));
  if (response_ptr + response_len > state.memory->size())
    return std::unexpected(HostError::invalid("pointer outside memory"));
  // Both regions are given back to vq_free separately below, so shared bytes would be released
  // twice.
  if (engine_overlaps(response_ptr, response_len, request_ptr, length))
    return std::unexpected(HostError::invalid("output overlaps input"));
  // Checked before the string is made, so the guest's length cannot make the host allocate more
  // than the request allows. The full output_bytes applies here, whatever host calls have taken
  // from output_left.
  if (response_len > request.output_bytes) return std::unexpected(HostError::limit("output bytes"));

  std::string response(response_len, '\0');
  if (!state.memory->read(response_ptr, std::span(reinterpret_cast<std::uint8_t*>(response.data()), response_len)))
    return std::unexpected(HostError::runtime(std::string(wasm::trap_text(wasm::TrapKind::memory_out_of_bounds))));

  // The response has been copied out by now, since the guest may reuse freed memory. A trap in
  // either release fails the run, although the answer is already in hand.
  if (auto freed = store.call(*release, std::vector<std::uint64_t>{request_ptr, length}); !freed)
    return std::unexpected(map_trap(freed.error()));
  if (auto freed = store.call(*release, std::vector<std::uint64_t>{response_ptr, response_len}); !freed)
    return std::unexpected(map_trap(freed.error()));

  auto parsed = parse_response(response, request.invocation);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return finish(*parsed, request.strict);
}

// The second value is the fuel used; it is 0 when the module is refused before a store exists.
std::pair<std::expected<GuestValue, HostError>, std::uint64_t> run_guest(
    const GuestRequest& request, std::shared_ptr<const CapabilityHandler> handler, modules::Modules& modules) {
  auto compiled = modules.module(request.module);
  if (!compiled) return {std::unexpected(std::move(compiled.error())), 0};
  // Any import other than the function vq_host.call is refused by name, and that one too unless
  // the request allows host calls.
  for (const wasm::ImportDesc& imp : (*compiled)->imports()) {
    const bool allowed = request.host_calls && imp.kind == wasm::ExternKind::func && imp.module == "vq_host" &&
                         imp.name == "call";
    if (!allowed) return {std::unexpected(HostError::import("import " + imp.module + " " + imp.name)), 0};
  }

  // Declared before the store, which holds a pointer to it, so that it is destroyed after the
  // store.
  GuestState state;
  state.limits.memory_bytes = request.memory_bytes;
  state.limits.table_elements = table_elements;
  state.limits.instances = 1;
  state.limits.tables = 4;
  state.limits.memories = 1;
  state.cancel = request.cancel;
  if (request.snapshot != nullptr) state.snapshot = *request.snapshot;
  // The request maps names to handles; the state needs the reverse. If two names share a handle,
  // the later name in the map's order wins.
  for (const auto& [name, handle] : request.handles) state.handles.insert_or_assign(handle, name);
  state.read_left = request.read_bytes;
  state.output_left = request.output_bytes;
  state.handler = std::move(handler);

  wasm::Store store(modules.engine(), &state);
  store.set_fuel(request.fuel);
  auto result = drive(EngineRun{request, state, store}, *compiled);
  // Read whether drive succeeded or failed, so a failed run still reports its fuel: 1000 given and
  // 400 left is 600 used.
  const std::uint64_t left = store.fuel();
  const std::uint64_t used = left > request.fuel ? 0 : request.fuel - left;
  return {std::move(result), used};
}

}  // namespace

// The counter only goes up, and handles already in use are skipped: if the request brought
// "child-1", the first one minted is "child-2". Listing the same entry twice gives it two handles.
std::string GuestState::mint(const std::string& name) {
  std::string handle;
  do {
    ++minted;
    handle = "child-" + std::to_string(minted);
  } while (handles.contains(handle));
  handles.insert_or_assign(handle, name);
  return handle;
}

// Sorts failures by what the guest can do: -5 for a cursor, version or entry that no longer holds,
// -2 for an operation that does not suit the kind of entry, -1 for the rest.
std::int32_t import_code(const snapshot::Failure& failure) {
  using Kind = snapshot::Failure::Kind;
  const Kind k = failure.kind;
  if (k == Kind::cursor || k == Kind::stale_version || k == Kind::missing_entry) return -5;
  if (k == Kind::symlink || k == Kind::not_a_file || k == Kind::not_a_directory) return -2;
  return -1;
}

// Returns the number of bytes written to the output buffer, or a negative code the guest can
// handle: -1 bad request, -2 unsupported, -3 read budget, -4 answer does not fit, -5 unknown
// handle or outdated reference. An unexpected wasm::Error ends the guest instead.
std::expected<std::int32_t, wasm::Error> host_call(wasm::Store& caller, std::uint32_t request_ptr,
                                                   std::uint32_t request_len, std::uint32_t output_ptr,
                                                   std::uint32_t output_cap) {
  GuestState& state = *static_cast<GuestState*>(caller.data());
  // A cancelled run's call stops the guest as the epoch's interrupt does.
  if (state.cancelled()) return std::unexpected(wasm::Error{"cancelled", wasm::TrapKind::interrupt, nullptr});
  if (!state.memory) return -1;
  if (!engine_region_ok(request_ptr, request_len, state.memory->size())) return -1;
  std::string request_bytes(request_len, '\0');
  if (!state.memory->read(request_ptr, std::span(reinterpret_cast<std::uint8_t*>(request_bytes.data()), request_len)))
    return -1;
  auto parsed = nostr::contracts::json::parse_strict(request_bytes);
  if (!parsed) return -1;
  const Json& request = *parsed;
  if (!request.is_object()) return -1;
  const auto v = request.find("v");
  // Requests from the guest carry the number 1 here, unlike the packets of drive and
  // parse_response, whose "v" is the packet_schema text.
  if (v == request.end() || !v->is_number_unsigned() || v->get<std::uint64_t>() != 1) return -1;

  std::expected<std::string, std::string> written;
  // The key's presence alone decides, whatever its value; the handler is given the whole request.
  if (request.contains("capability")) {
    if (state.cancelled()) return -1;
    if (!state.handler || !*state.handler) return -2;
    auto handled = (*state.handler)(request);
    if (const auto* code = std::get_if<std::int32_t>(&handled)) return engine_handler_code(*code);
    written = engine_write(*std::get<platform::json::Box>(handled));
  } else {
    auto served = engine_snapshot_answer(state, request);
    if (const auto* code = std::get_if<std::int32_t>(&served)) return *code;
    if (auto* text = std::get_if<EngineWritten>(&served)) written = std::move(text->text);
    else written = engine_write(std::get<Json>(served));
  }
  if (!written) return std::unexpected(wasm::Error{std::move(written.error()), std::nullopt, nullptr});
  const std::uint64_t n = written->size();
  // The count is returned as a signed 32-bit number, so a longer answer would look like a negative
  // code.
  if (n > 0x7fffffffull)
    return std::unexpected(wasm::Error{"the answer is longer than a host call can report", std::nullopt, nullptr});
  // The same code covers a small buffer and a spent output budget. Nothing is taken from
  // output_left, so a call with a larger buffer can still succeed if the budget allows it.
  if (n > output_cap || n > state.output_left) return -4;
  if (!engine_region_ok(output_ptr, n, state.memory->size())) return -4;
  if (engine_overlaps(output_ptr, n, request_ptr, request_len)) return -1;
  state.output_left -= n;
  if (!state.memory->write(output_ptr, std::span(reinterpret_cast<const std::uint8_t*>(written->data()), n)))
    return std::unexpected(
        wasm::Error{std::string(wasm::trap_text(wasm::TrapKind::memory_out_of_bounds)), std::nullopt, nullptr});
  return static_cast<std::int32_t>(n);
}

// Checks the response field by field and returns the whole object for finish to read. The echoed
// invocation ties the answer to this request.
std::expected<nlohmann::ordered_json, HostError> parse_response(std::string_view bytes, std::string_view invocation) {
  auto parsed = nostr::contracts::json::parse_strict(bytes);
  if (!parsed) return std::unexpected(HostError::invalid(parsed.error().display()));
  const Json& r = *parsed;
  if (!r.is_object()) return std::unexpected(HostError::invalid("response"));
  const auto v = r.find("v");
  if (v == r.end() || !v->is_string() || v->get_ref<const std::string&>() != packet_schema)
    return std::unexpected(HostError::invalid("response version"));
  const auto requires_ = r.find("requires");
  if (requires_ == r.end() || !requires_->is_array() || !requires_->empty())
    return std::unexpected(HostError::invalid("response requires"));
  const auto echoed = r.find("invocation");
  if (echoed == r.end() || !echoed->is_string() || echoed->get_ref<const std::string&>() != invocation)
    return std::unexpected(HostError::invalid("response invocation"));
  const auto status = r.find("status");
  if (status == r.end() || !status->is_string()) return std::unexpected(HostError::invalid("response status"));
  const std::string& s = status->get_ref<const std::string&>();
  // "value" may be missing here; finish then supplies null. r and s refer into parsed, so neither
  // is used after the move.
  if (s == "ok") return std::move(*parsed);
  // These two must carry an explicit null "value"; leaving it out is an error.
  if (s == "refused" || s == "unsupported_input") {
    const auto value = r.find("value");
    if (value == r.end() || !value->is_null()) return std::unexpected(HostError::invalid("response value"));
    return std::move(*parsed);
  }
  return std::unexpected(HostError::invalid("response status"));
}

// Expects an object that parse_response has accepted: at() throws if "status" is missing.
std::expected<GuestValue, HostError> finish(const nlohmann::ordered_json& response, bool strict) {
  const std::string status = response.at("status").get<std::string>();
  GuestValue out;
  if (status == "ok") {
    const auto value = response.find("value");
    out.value = value == response.end() ? Json(nullptr) : *value;
    return out;
  }
  // A strict request gets a refusal as an error. Otherwise it is a successful result with a marker
  // value, such as {"fallback":true,"status":"refused"}.
  if (strict) return std::unexpected(HostError::refused(status));
  Json fallback = Json::object();
  fallback["fallback"] = true;
  fallback["status"] = status;
  out.value = std::move(fallback);
  return out;
}

// Walks from the outermost error through its causes, and the first one with a trap kind decides.
// The interrupt kind that host_call sets on a cancelled run thus comes out as cancelled, not as a
// runtime failure.
HostError map_trap(const wasm::Error& error) {
  for (const wasm::Error* e = &error; e != nullptr; e = e->cause.get()) {
    if (!e->trap) continue;
    if (*e->trap == wasm::TrapKind::interrupt) return HostError::cancelled();
    if (*e->trap == wasm::TrapKind::out_of_fuel) return HostError::limit("fuel");
    break;
  }
  if (error.message.find("fuel") != std::string::npos) return HostError::limit("fuel");
  return HostError::runtime(error.message);
}

// The map is sorted by name and the ordered object keeps that order, so equal handles give the
// same packet text.
nlohmann::ordered_json handles_object(const std::map<std::string, std::string, std::less<>>& handles) {
  Json out = Json::object();
  for (const auto& [name, handle] : handles) out[name] = handle;
  return out;
}

std::string digest(std::span<const std::uint8_t> bytes) { return platform::digest::Sha256::of(bytes).prefixed(); }
std::string digest(std::string_view bytes) { return platform::digest::Sha256::of(bytes).prefixed(); }

// Without a handler, the guest's capability requests are answered with -2. The fuel figure is
// dropped.
std::expected<GuestValue, HostError> invoke(const GuestRequest& request) {
  return metered_with(request, nullptr).first;
}

std::pair<std::expected<GuestValue, HostError>, std::uint64_t> metered_with(
    const GuestRequest& request, std::shared_ptr<const CapabilityHandler> handler) {
  if (request.module.size() > request.module_bytes) return {std::unexpected(HostError::limit("module bytes")), 0};
  if (request.cancel && request.cancel->load()) return {std::unexpected(HostError::cancelled()), 0};
  auto modules = modules::shared();
  if (!modules) return {std::unexpected(HostError::runtime(modules.error())), 0};
  wasm::Engine& engine = (*modules)->engine();

  // These three are declared before the thread that uses them by reference, so they are destroyed
  // after it.
  std::mutex lock;
  std::condition_variable wake;
  bool done = false;
  std::jthread watch;
  try {
    watch = std::jthread([&, cancel = request.cancel] {
      std::unique_lock<std::mutex> hold(lock);
      while (!done) {
        // With no cancel flag, the thread just waits for done.
        if (cancel && cancel->load()) {
          engine.increment_epoch();
          return;
        }
        // Waiting releases the lock, which lets the main thread set done; the predicate ends the
        // wait at once when that happens.
        wake.wait_for(hold, kWatchPeriod, [&done] { return done; });
      }
    });
  } catch (const std::system_error& e) {
    return {std::unexpected(HostError::runtime(std::string("cannot start the watch thread: ") + e.what())), 0};
  }
  auto result = run_guest(request, std::move(handler), **modules);
  {
    // Set under the lock, so the change cannot fall between the watcher's test of done and its
    // wait, where the notification would be missed.
    const std::lock_guard<std::mutex> hold(lock);
    done = true;
  }
  wake.notify_all();
  // Joined before returning, because the thread still uses the engine and the locals above.
  watch.join();
  return result;
}

}  // namespace plugin::engine
