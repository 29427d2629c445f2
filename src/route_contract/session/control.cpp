/*
 * Checks, digests and serialises the records that choose how a turn's session starts. An Offer is
 * filled, then sealed with a digest of its fields; a Request names that digest and one of the
 * offered choices, and Offer::accepts decides whether it fits. A Native record's digest is its id,
 * which a resuming Request carries, and Start::valid_for checks the final combination against a
 * given provider, model and effort. Reading JSON does not run the valid checks, so callers have to
 * run them.
 */
#include "route_contract/session/control.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "platform/json_text.h"
#include "platform/record_table.h"
#include "platform/text.h"
#include "route_contract/detail/reading.h"
#include "route_contract/detail/tables.h"

namespace route_contract::session::control {
namespace {

namespace record = platform::record;

// In Mode order: to_string indexes it by enumerator and mode_from_json looks names up in the same
// array, so both directions change together.
constexpr std::string_view mode_names[] = {"new", "continue", "native_resume", "context_transfer"};

// Bounds of the checks, in UTF-8 bytes.
constexpr std::size_t name_bytes = 128;  // providers and adapters
constexpr std::size_t id_bytes = 256;    // hosts, tasks, targets, sessions, models, accounts
constexpr std::size_t path_bytes = 4'096;
constexpr std::size_t effort_bytes = 64;
constexpr std::size_t reason_bytes = 1'024;
constexpr std::size_t context_text_bytes = 14'336;
constexpr std::size_t max_models = 32;
constexpr std::size_t max_efforts = 8;
constexpr std::size_t max_modes = 4;

// U+0000 to U+001F and U+007F to U+009F.
bool has_control_character(std::string_view text) {
  // Decodes whole characters because single bytes would mislead: U+00C9 is C3 89 in UTF-8, and 89
  // alone falls in the control range although the character does not. U+0085, stored as C2 85, is
  // caught through its code point.
  while (!text.empty()) {
    const auto [code_point, length] = platform::text::decode(text);
    if (code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F)) return true;
    text.remove_prefix(length);
  }
  return false;
}

// Applied by Offer::valid to every choice, available or not, so one bad entry refuses the whole
// offer.
bool model_valid(const Model& m) {
  if (!m.selection.valid() || !detail::fits(m.adapter, name_bytes)) return false;
  if (m.efforts.size() > max_efforts || m.modes.size() > max_modes) return false;
  if (!std::all_of(m.efforts.begin(), m.efforts.end(),
                   [](const std::string& effort) { return detail::fits(effort, effort_bytes); })) {
    return false;
  }
  return !m.reason || m.reason->size() <= reason_bytes;
}

// Turn 0 is refused. The id is not checked here; Offer::accepts compares it with the one the
// request names.
bool resume_valid(const Resume& r) {
  return r.turn != 0 && detail::fits(r.provider, name_bytes) && detail::fits(r.model, id_bytes);
}

// The request's effort against the choice: with a default effort the request
// names that one or one of the extras; without, it names none or one of the extras.
bool effort_allowed(const Model& choice, const std::optional<std::string>& wanted) {
  auto extra = [&choice](const std::string& effort) {
    return std::find(choice.efforts.begin(), choice.efforts.end(), effort) != choice.efforts.end();
  };
  // With default "medium" and extra "high", the request may name either, but "low" fails and so
  // does naming none. Without a default and with the same extra, none or "high" passes and
  // "medium" fails. wanted is tested first, so it is never dereferenced when absent.
  if (choice.selection.effort) return wanted && (*wanted == *choice.selection.effort || extra(*wanted));
  return !wanted || extra(*wanted);
}

constexpr record::Member request_members[] = {
    record::required<&Request::schema>("schema"),
    record::required<&Request::offer, detail::DigestCodec{}>("offer"),
    record::required<&Request::adapter>("adapter"),
    record::required<&Request::checkout>("checkout"),
    record::required<&Request::target>("target"),
    record::required<&Request::selection, &Selection::from_json>("selection"),
    record::required<&Request::mode, &mode_from_json>("mode"),
    record::optional<&Request::resume, detail::DigestCodec{}>("resume").always(),
};
constexpr record::Table<Request> request_table{{"Request"}, request_members};

// Only written, in the offer's seal.
constexpr record::Member model_members[] = {
    record::required<&Model::selection, &Selection::from_json>("selection"),
    record::required<&Model::adapter>("adapter"),
    record::required<&Model::efforts>("efforts"),
    record::required<&Model::available>("available"),
    record::required<&Model::modes, &mode_from_json>("modes"),
    record::optional<&Model::account>("account").always(),
    record::optional<&Model::reason>("reason").always(),
};
constexpr record::Table<Model> model_table{{"Model"}, model_members};

constexpr record::Member resume_members[] = {
    record::required<&Resume::id, detail::DigestCodec{}>("id"),
    record::required<&Resume::turn>("turn"),
    record::required<&Resume::provider>("provider"),
    record::required<&Resume::model>("model"),
};
constexpr record::Table<Resume> resume_table{{"Resume"}, resume_members};

// The tuple the offer's seal digests.
constexpr record::Member offer_sealed_members[] = {
    record::required<&Offer::schema>("schema"),
    record::optional<&Offer::task>("task").always(),
    record::required<&Offer::revision>("revision"),
    record::required<&Offer::turn>("turn"),
    record::required<&Offer::policy, detail::DigestCodec{}>("policy"),
    record::required<&Offer::checkout>("checkout"),
    record::required<&Offer::target>("target"),
    record::required<&Offer::base>("base"),
    record::required<&Offer::models, record::Nested<model_table>{}>("models"),
    record::optional<&Offer::resume, record::Nested<resume_table>{}>("resume").always(),
};
// The digest itself is not a member, since it cannot cover its own value. The members go into a
// tuple by position, so adding, dropping or reordering one changes the digest, and offers sealed
// under the old list stop being valid.
constexpr record::Table<Offer> offer_sealed_table{{"Offer"}, offer_sealed_members};

constexpr record::Member native_members[] = {
    record::required<&Native::schema>("schema"),
    record::required<&Native::host>("host"),
    record::required<&Native::task>("task"),
    record::required<&Native::turn>("turn"),
    record::required<&Native::session>("session"),
    record::required<&Native::provider>("provider"),
    record::required<&Native::model>("model"),
    record::required<&Native::adapter>("adapter"),
    record::required<&Native::checkout>("checkout"),
    record::required<&Native::target>("target"),
    record::optional<&Native::account>("account").always(),
};
// Native::id digests the object this table writes, so a change to its members changes the ids of
// existing records and breaks requests that name them.
constexpr record::Table<Native> native_table{{"Native"}, native_members};

constexpr record::Member context_members[] = {
    record::required<&Context::task>("task"),
    record::required<&Context::turn>("turn"),
    record::required<&Context::text>("text"),
};
constexpr record::Table<Context> context_table{{"Context"}, context_members};

constexpr record::Member start_members[] = {
    record::optional<&Start::request, record::Nested<request_table>{}>("request").always(),
    record::required<&Start::selection, &Selection::from_json>("selection"),
    record::optional<&Start::account>("account").always(),
    record::optional<&Start::task_model>("task_model").always(),
    record::optional<&Start::context, record::Nested<context_table>{}>("context").always(),
    record::optional<&Start::native, record::Nested<native_table>{}>("native").always(),
};
constexpr record::Table<Start> start_table{{"Start"}, start_members};

template <class Record>
std::string compact_text(const record::Table<Record>& table, const Record& r) {
  std::string out;
  record::write_text(out, table, r);
  return out;
}

}  // namespace

std::string_view to_string(Mode mode) { return mode_names[static_cast<std::size_t>(mode)]; }
Json to_json(Mode mode) { return Json(to_string(mode)); }
Result<Mode> mode_from_json(const Json& value) { return detail::enumeration<Mode>(value, mode_names); }

// ---- Request ----

bool Request::valid() const {
  // The last comparison makes resume and mode agree both ways: a resume digest with mode Continue
  // fails, and so does NativeResume without a digest.
  return schema == request_schema && selection.valid() && detail::fits(adapter, name_bytes) &&
         detail::fits(checkout, path_bytes) && detail::fits(target, id_bytes) &&
         resume.has_value() == (mode == Mode::NativeResume);
}

Json Request::to_json() const { return record::to_json(request_table, *this); }

std::string Request::compact() const { return compact_text(request_table, *this); }

Result<Request> Request::from_json(const Json& value) { return record::read(value, request_table); }

Result<Request> Request::parse(std::string_view text) { return detail::parse_as<Request>(text); }

// ---- Model, Resume, Offer ----

Json Model::to_json() const { return record::to_json(model_table, *this); }

Json Resume::to_json() const { return record::to_json(resume_table, *this); }

Json Offer::sealed_tuple() const { return record::tuple_json(offer_sealed_table, *this); }

// Call after the last change to a sealed field; valid() recomputes the digest, so a later edit
// makes the offer invalid until it is sealed again.
void Offer::seal() { digest = digest::digest_of(sealed_tuple()); }

bool Offer::valid() const {
  if (schema != request_schema) return false;
  if (digest != digest::digest_of(sealed_tuple())) return false;
  if (!detail::fits(checkout, path_bytes) || !detail::fits(target, id_bytes)) return false;
  // Task and turn go together: with a task the turn is at least 1, without one it is 0. No task
  // with turn 3 fails, and so does a task with turn 0.
  if (task ? (turn == 0 || !detail::fits(*task, id_bytes)) : turn != 0) return false;
  if (models.size() > max_models) return false;
  if (!std::all_of(models.begin(), models.end(), model_valid)) return false;
  return !resume || resume_valid(*resume);
}

bool Offer::accepts(const Request& request) const {
  if (!valid() || !request.valid()) return false;
  if (request.offer != digest || request.checkout != checkout || request.target != target) return false;
  // Only the first available choice of the adapter, provider and model counts.
  auto choice = std::find_if(models.begin(), models.end(), [&request](const Model& m) {
    return m.available && m.adapter == request.adapter && m.selection.provider == request.selection.provider &&
           m.selection.model == request.selection.model;
  });
  if (choice == models.end()) return false;
  // If this choice lacks the mode or the effort, the request fails; a later entry with the same
  // adapter, provider and model is not tried.
  if (std::find(choice->modes.begin(), choice->modes.end(), request.mode) == choice->modes.end()) return false;
  if (!effort_allowed(*choice, request.selection.effort)) return false;
  const bool sdk = choice->adapter == sdk_adapter;
  switch (request.mode) {
    // Without a task any adapter may start a session; once there is a task, a new one needs the
    // SDK adapter.
    case Mode::New: return !task || sdk;
    case Mode::Continue: return task.has_value();
    case Mode::NativeResume:
      // request.resume is compared as an optional, so an absent one equals no id. Provider and
      // model must be those of the resumed session; matching an offered choice is not enough.
      return task && sdk && resume && request.resume == resume->id && request.selection.provider == resume->provider &&
             request.selection.model == resume->model;
    case Mode::ContextTransfer: return task && sdk;
  }
  return false;
}

// ---- Native ----

bool Native::valid() const {
  // session alone is also searched for control characters, after its length is known to fit. An
  // absent account passes here, but Start::valid_for needs one to resume.
  return schema == native_schema && turn != 0 && detail::fits(host, id_bytes) && detail::fits(task, id_bytes) &&
         detail::fits(session, id_bytes) && !has_control_character(session) && detail::fits(provider, name_bytes) &&
         detail::fits(model, id_bytes) && detail::fits(adapter, name_bytes) && detail::fits(checkout, path_bytes) &&
         detail::fits(target, id_bytes) && (!account || detail::fits(*account, id_bytes));
}

// Computed afresh at each call, so editing a member after handing out the id or a reference()
// breaks the match with it.
Digest Native::id() const { return digest::digest_of(to_json()); }

Resume Native::reference() const { return Resume{id(), turn, provider, model}; }

Json Native::to_json() const { return record::to_json(native_table, *this); }

std::string Native::compact() const { return compact_text(native_table, *this); }

Result<Native> Native::from_json(const Json& value) { return record::read(value, native_table); }

Result<Native> Native::parse(std::string_view text) { return detail::parse_as<Native>(text); }

// ---- Context ----

bool Context::valid() const {
  return detail::fits(task, id_bytes) && turn != 0 && detail::fits(text, context_text_bytes);
}

Json Context::to_json() const { return record::to_json(context_table, *this); }

Result<Context> Context::from_json(const Json& value) { return record::read(value, context_table); }

// ---- Start ----

Mode Start::mode() const { return request ? request->mode : Mode::Continue; }
// Both this and strict_resume are false when no request is present, which mode() counts as
// Continue.
bool Start::fresh() const { return request && (request->mode == Mode::New || request->mode == Mode::ContextTransfer); }
bool Start::strict_resume() const { return request && request->mode == Mode::NativeResume; }

// A start without a request passes only as a plain continuation: no task_model, no context, no
// native record, and a selection equal to the arguments.
bool Start::valid_for(std::string_view provider, std::string_view model, std::optional<std::string_view> effort) const {
  if (!selection.valid()) return false;
  if (task_model && (!request || !detail::fits(*task_model, id_bytes))) return false;
  const Mode start_mode = mode();
  // A context is required for ContextTransfer and forbidden for the other modes, so a leftover one
  // is refused.
  if (start_mode == Mode::ContextTransfer ? !(context && context->valid()) : context.has_value()) return false;
  if (selection.provider != provider || selection.model != model) return false;
  // Presence is compared first, so selection.effort is known to be set when it is dereferenced.
  if (selection.effort.has_value() != effort.has_value() || (effort && *selection.effort != *effort)) return false;
  // Selections are compared whole, effort included, so the request cannot ask for one thing while
  // the start uses another.
  if (request && (!request->valid() || request->selection != selection)) return false;
  // Past this line the mode is NativeResume, which only a request can set, so request is present
  // and may be dereferenced. The id is recomputed from the native record below, so a record
  // changed since the request named it is refused.
  if (start_mode != Mode::NativeResume) return !native;
  // Resuming: the record the request names, of the SDK adapter, for this provider,
  // model and account.
  return native && native->valid() && request->resume && native->id() == *request->resume &&
         native->adapter == sdk_adapter && native->provider == provider && native->model == model && native->account &&
         account && *native->account == *account;
}

Json Start::to_json() const { return record::to_json(start_table, *this); }

std::string Start::compact() const { return compact_text(start_table, *this); }
std::string Start::pretty() const { return platform::json::pretty(to_json()); }

Result<Start> Start::from_json(const Json& value) { return record::read(value, start_table); }

Result<Start> Start::parse(std::string_view text) { return detail::parse_as<Start>(text); }

}  // namespace route_contract::session::control
