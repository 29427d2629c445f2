/*
 * Maps the session records to and from JSON through constant member tables, which the writers and
 * the reader share. A record nested in another is handled by its own table, so that table has to
 * be declared first. Records holding hook values have two tables, chosen by a FromText flag: parse
 * uses the strict one and from_json the lenient one, and the flag is passed down from descriptor
 * to backend to hook codec. Reading does not apply Selection::valid, which is a separate call.
 */
#include "route_contract/session.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "platform/json_text.h"
#include "platform/record_table.h"
#include "route_contract/detail/reading.h"
#include "route_contract/session/control.h"

namespace route_contract::session {
namespace {

namespace record = platform::record;

// In HookSupport order, because to_string indexes it by enumerator. "unsupported" must stay last,
// since hook_support_named stops before the last entry.
constexpr std::string_view hook_support_names[] = {"native", "command", "emulated", "unsupported"};

// Upper bounds in bytes, not characters, applied by Selection::valid and not while reading.
constexpr std::size_t provider_bytes = 128;
constexpr std::size_t model_bytes = 256;
constexpr std::size_t effort_bytes = 64;

// Compares with the first three names only; everything else, the text "unsupported" included,
// falls through to Unsupported. "command" matches at index 1 and becomes Command, while "Command"
// matches none.
HookSupport hook_support_named(std::string_view name) {
  for (std::size_t i = 0; i + 1 < std::size(hook_support_names); ++i) {
    if (hook_support_names[i] == name) return static_cast<HookSupport>(i);
  }
  return HookSupport::Unsupported;
}

// A hook value: any string (unknown ones as unsupported), or a one-member object
// naming it with null; read from a JSON value, an empty object also stands for
// that null.
Result<HookSupport> read_hook_support(const Json& v, bool from_text) {
  if (v.is_string()) return hook_support_named(v.get_ref<const Json::string_t&>());
  // The size test makes begin() valid to dereference and refuses objects that name two kinds.
  // {"native": null} gives Native; {"native": {}} gives Native only when from_text is false, and
  // {"native": true} is a type error.
  if (v.is_object() && v.size() == 1) {
    const Json& inner = v.begin().value();
    if (inner.is_null() || (!from_text && inner.is_object() && inner.empty())) {
      return hook_support_named(v.begin().key());
    }
  }
  // Unknown text never gets here; the error is for wrong shapes such as a number, an array, null
  // or an empty object.
  return std::unexpected(record::invalid_type(v, "enum HookSupport"));
}

// A hook value as a member: read as above, written as its text.
template <bool FromText>
struct HookSupportCodec {
  using value_type = HookSupport;
  static Result<void> read(const Json& v, HookSupport& out) {
    auto support = read_hook_support(v, FromText);
    if (!support) return std::unexpected(std::move(support.error()));
    out = *support;
    return {};
  }
  // Written as plain text whatever form was read, so {"command": null} comes back as "command" and
  // an unknown name as "unsupported"; the spelling that was read is not kept.
  static void write(HookSupport support, Json& slot) { record::put_text(slot, to_string(support)); }
  static void text(HookSupport support, std::string& out, const record::Form& form) {
    record::write_string_text(out, to_string(support), form);
  }
};

// Table order is both the order of writing and the position of each member when the record is
// given as an array, so a member inserted in the middle shifts the meaning of array input.
// always() keeps an absent effort in the output as null.
constexpr record::Member selection_members[] = {
    record::defaulted<&Selection::provider>("provider"),
    record::defaulted<&Selection::model>("model"),
    record::defaulted<&Selection::effort>("effort").always(),
};
constexpr record::Table<Selection> selection_table{{"Selection"}, selection_members};

constexpr record::Member native_support_members[] = {
    record::defaulted<&NativeSupport::start>("start"),
    record::defaulted<&NativeSupport::observe>("observe"),
    record::defaulted<&NativeSupport::stop>("stop"),
    record::defaulted<&NativeSupport::resume>("resume"),
    record::defaulted<&NativeSupport::steer>("steer"),
    record::defaulted<&NativeSupport::fork>("fork"),
    record::defaulted<&NativeSupport::images>("images"),
    record::defaulted<&NativeSupport::questions>("questions"),
    record::defaulted<&NativeSupport::approvals>("approvals"),
    record::defaulted<&NativeSupport::plans>("plans"),
    record::defaulted<&NativeSupport::children>("children"),
    record::defaulted<&NativeSupport::context_usage>("context_usage"),
};
constexpr record::Table<NativeSupport> native_support_table{{"NativeSupport"}, native_support_members};

constexpr record::Member controls_members[] = {
    record::defaulted<&Controls::stop>("stop"),     record::defaulted<&Controls::continue_task>("continue_task"),
    record::defaulted<&Controls::queue>("queue"),   record::defaulted<&Controls::stop_and_send>("stop_and_send"),
    record::defaulted<&Controls::answer>("answer"),
};
constexpr record::Table<Controls> controls_table{{"Controls"}, controls_members};

// A backend and a descriptor read from text take a hook value's null only; read
// from a JSON value, also an empty object (see `read_hook_support`).
template <bool FromText>
constexpr record::Member backend_members[] = {
    record::defaulted<&Backend::selection, record::Nested<selection_table>{}>("selection"),
    record::defaulted<&Backend::adapter>("adapter"),
    record::defaulted<&Backend::version>("version").always(),
    record::defaulted<&Backend::native, record::Nested<native_support_table>{}>("native"),
    record::defaulted<&Backend::hooks, HookSupportCodec<FromText>{}>("hooks"),
};
template <bool FromText>
constexpr record::Table<Backend> backend_table{{"Backend"}, backend_members<FromText>};

// Both resolved and alternatives take the backend table with the same flag, so hooks are read by
// one rule throughout a descriptor. start lacks always(), which is why an absent mode is left out
// and not written as null.
template <bool FromText>
constexpr record::Member descriptor_members[] = {
    record::defaulted<&Descriptor::schema>("schema"),
    record::defaulted<&Descriptor::task>("task"),
    record::defaulted<&Descriptor::turn>("turn"),
    record::defaulted<&Descriptor::owner>("owner"),
    record::defaulted<&Descriptor::checkout>("checkout"),
    record::defaulted<&Descriptor::requested, record::Nested<selection_table>{}>("requested").always(),
    record::defaulted<&Descriptor::resolved, record::Nested<backend_table<FromText>>{}>("resolved"),
    record::defaulted<&Descriptor::native_session>("native_session").always(),
    record::defaulted<&Descriptor::start, &control::mode_from_json>("start"),
    record::defaulted<&Descriptor::controls, record::Nested<controls_table>{}>("controls"),
    record::defaulted<&Descriptor::alternatives, record::Nested<backend_table<FromText>>{}>("alternatives"),
};
template <bool FromText>
constexpr record::Table<Descriptor> descriptor_table{{"Descriptor"}, descriptor_members<FromText>};

}  // namespace

std::string_view to_string(HookSupport support) { return hook_support_names[static_cast<std::size_t>(support)]; }

// ---- Selection ----

bool Selection::valid() const {
  return detail::fits(provider, provider_bytes) && detail::fits(model, model_bytes) &&
         (!effort || detail::fits(*effort, effort_bytes));
}

Json Selection::to_json() const { return record::to_json(selection_table, *this); }

// Writes text straight from the table without building a Json tree first.
std::string Selection::compact() const {
  std::string out;
  record::write_text(out, selection_table, *this);
  return out;
}

Result<Selection> Selection::from_json(const Json& value) { return record::read(value, selection_table); }

Result<Selection> Selection::parse(std::string_view text) { return detail::parse_as<Selection>(text); }

// ---- NativeSupport, Controls ----

Json NativeSupport::to_json() const { return record::to_json(native_support_table, *this); }

Result<NativeSupport> NativeSupport::from_json(const Json& value) { return record::read(value, native_support_table); }

Json Controls::to_json() const { return record::to_json(controls_table, *this); }

Result<Controls> Controls::from_json(const Json& value) { return record::read(value, controls_table); }

// ---- Backend ----

Json Backend::to_json() const { return record::to_json(backend_table<false>, *this); }

Result<Backend> Backend::from_json(const Json& value) { return record::read(value, backend_table<false>); }

// Does not call from_json on the parsed value: that would use the lenient table and accept
// {"native": {}} as a hook value in text.
Result<Backend> Backend::parse(std::string_view text) {
  auto value = detail::read_text(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return record::read(*value, backend_table<true>);
}

// ---- Descriptor ----

Json Descriptor::to_json() const { return record::to_json(descriptor_table<false>, *this); }

std::string Descriptor::pretty() const { return platform::json::pretty(to_json()); }

Result<Descriptor> Descriptor::from_json(const Json& value) { return record::read(value, descriptor_table<false>); }

// Uses the strict table as Backend::parse does, so the strict hook rule covers the backends nested
// in the text too.
Result<Descriptor> Descriptor::parse(std::string_view text) {
  auto value = detail::read_text(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return record::read(*value, descriptor_table<true>);
}

}  // namespace route_contract::session
