/*
 * Gives pending requests their JSON form, their seal and their checks. Member tables describe each
 * record once, and the readers, the compact writers and the sealing code all walk them, so a
 * member's place and options in a table decide its wire form. A request is filled in, then sealed,
 * then judged: sealing stores a digest of the input and an id over the remaining members, and the
 * validity check recomputes both before it looks at bounds and form. Accepting a reply builds on
 * that check, and a snapshot check repeats it for its entries. The readers judge structure only,
 * so a record that reads well can still fail its check.
 */
#include "route_contract/pending.h"
#include "platform/variant_members.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/record_table.h"
#include "route_contract/detail/reading.h"
#include "route_contract/detail/tables.h"

namespace route_contract::pending {
namespace {

namespace record = platform::record;

// The names stand in enumerator order: writing indexes these arrays by the enum's value, and
// reading a tag turns the position found back into the kind. Reordering one without the enum and
// its variant would read and write the wrong case.
constexpr std::string_view form_kind_names[] = {"approval", "questions"};
constexpr std::string_view answer_kind_names[] = {"allow_once", "deny", "questions", "cancel"};
// Used for writing only; `read_risk` has its own comparison, so that an unknown text becomes high
// instead of a refusal.
constexpr std::string_view risk_names[] = {"low", "medium", "high"};
constexpr std::string_view resolution_names[] = {"answered", "consumed", "cancelled", "expired"};

// Bounds of the checks, in UTF-8 bytes.
constexpr std::size_t id_bytes = 256;
constexpr std::size_t path_bytes = 4'096;
// Command and reason are held to their sizes alone, because both may be empty.
constexpr std::size_t command_bytes = 32'768;
constexpr std::size_t reason_bytes = 4'096;
// Measured on the input's compact JSON text, not on the text it was read from, so white space
// between members does not count.
constexpr std::size_t input_bytes = 32'768;
constexpr std::size_t max_questions = 8;
constexpr std::size_t max_choices = 9;
constexpr std::size_t question_id_bytes = 128;
constexpr std::size_t question_text_bytes = 4'096;
constexpr std::size_t choice_id_bytes = 128;
constexpr std::size_t choice_label_bytes = 800;
// Applied to the text of one answer, not to the sum over a questionnaire.
constexpr std::size_t answer_text_bytes = 8'192;

// The shape of a tagged record's case: in the array form its members follow the kind.
constexpr record::Shape case_shape(std::string_view name) { return {name, true, false, 1}; }

// Whether no two values are equal. It sorts its own copy, so equal values become neighbours and
// the caller's order stays as it was; an empty or one-element list is distinct. Callers pass
// string views, which spares copying the texts, but those texts must outlive the call.
template <class T>
bool distinct(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return std::adjacent_find(values.begin(), values.end()) == values.end();
}

// A risk: "low" and "medium" exactly, every other text high; also the one-member
// object naming it with null.
Result<Risk> read_risk(const Json& v) {
  // The comparison is case-sensitive, so "Low" reads as high: a text that is not understood raises
  // the risk shown and never lowers it.
  auto from_text = [](std::string_view text) {
    if (text == "low") return Risk::Low;
    if (text == "medium") return Risk::Medium;
    return Risk::High;
  };
  if (v.is_string()) return from_text(v.get_ref<const Json::string_t&>());
  // For example {"low": null} reads as low and {"other": null} as high, while {"low": 1} or an
  // object of two members is refused as a wrong type. The size test also keeps `begin` from being
  // dereferenced on an empty object.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return from_text(v.begin().key());
  return std::unexpected(record::invalid_type(v, "enum Risk"));
}

// The tag of a tagged record's object or array: its index in `names`.
template <std::size_t N>
Result<std::size_t> read_kind(const Json& v, const std::string_view (&names)[N], std::string_view record_name) {
  // Points into `v` and is set on both paths that go on, so the dereference below is never of
  // null.
  const Json* tag = nullptr;
  if (v.is_object()) {
    auto found = record::tag(v, "kind", record_name);
    if (!found) return std::unexpected(std::move(found.error()));
    tag = *found;
  } else if (v.is_array()) {
    // `front` on an empty array is undefined, so this refusal has to come first.
    if (v.empty()) return std::unexpected(record::invalid_length(0, "a kind and its members"));
    tag = &v.front();
  } else {
    return std::unexpected(record::invalid_type(v, fmt::format("internally tagged enum {}", record_name)));
  }
  auto text = detail::tag_text(*tag);
  if (!text) return std::unexpected(std::move(text.error()));
  // The index returned doubles as the enum value and the variant index. With the answer names,
  // "deny" is found at 1, which is `Answer::Kind::Deny` and selects the second table of
  // `answer_alternatives`.
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == *text) return i;
  }
  return std::unexpected(record::unknown_variant(*text, names));
}

// Whether `answer` fits `form`, the identities aside.
bool fits_form(const Form& form, const Answer& answer) {
  // Without a default case, a compiler that warns on unhandled enumerators can point here when a
  // kind is added; the return after the switch refuses a value outside the enumeration.
  switch (answer.kind()) {
    // The person may cancel whatever was asked, so the form is not looked at.
    case Answer::Kind::Cancel: return true;
    case Answer::Kind::AllowOnce:
    case Answer::Kind::Deny: return form.kind() == Form::Kind::Approval;
    case Answer::Kind::Questions: {
      // Null for an approval form, so question answers to an approval are refused here before
      // `accepts` is reached.
      const Questionnaire* questionnaire = form.questionnaire();
      return questionnaire != nullptr && questionnaire->accepts(std::get<Answer::Questions>(answer.value).answers);
    }
  }
  return false;
}

// Judges one question by itself; that its id is unique among the others is checked by
// `Questionnaire::valid`.
bool question_valid(const Question& q) {
  if (!detail::fits(q.id, question_id_bytes) || !detail::fits(q.text, question_text_bytes)) return false;
  if (q.choices.size() > max_choices) return false;
  // With nothing to choose and no text allowed, no answer could pass `answer_admissible`, and the
  // request could only be cancelled.
  if (q.choices.empty() && !q.free_text) return false;
  std::vector<std::string_view> ids;
  ids.reserve(q.choices.size());
  for (const auto& choice : q.choices) ids.push_back(choice.id);
  if (!distinct(std::move(ids))) return false;
  return std::all_of(q.choices.begin(), q.choices.end(), [](const Choice& c) {
    return detail::fits(c.id, choice_id_bytes) && detail::fits(c.label, choice_label_bytes);
  });
}

// Whether one answer suits its question. It expects the caller to have matched the two by id and
// found the question valid; it does not compare `a.question` itself.
bool answer_admissible(const Question& q, const QuestionAnswer& a) {
  // An absent text and an empty one are treated alike from here on.
  const std::string_view text = a.text ? std::string_view(*a.text) : std::string_view();
  const std::size_t n = a.choices.size();
  if (text.size() > answer_text_bytes) return false;
  if (!text.empty() && !q.free_text) return false;
  // For a single-choice question the text counts as the one alternative to a choice: {"a"} alone
  // or "other" alone passes this step, {"a", "b"} or {"a"} with "other" does not.
  if (!q.multiple && (n > 1 || (n == 1 && !text.empty()))) return false;
  // With nothing chosen the text is the whole answer, so it must not be blank. An empty text fails
  // here too, which makes an answer with neither choice nor text inadmissible.
  if (n == 0) return detail::fits(text, answer_text_bytes);
  std::vector<std::string_view> chosen(a.choices.begin(), a.choices.end());
  // Passed as a copy, since `chosen` is still needed for the lookup below. Without this step,
  // naming one choice twice would pass as two selections.
  if (!distinct(chosen)) return false;
  return std::all_of(chosen.begin(), chosen.end(), [&q](std::string_view id) {
    return std::any_of(q.choices.begin(), q.choices.end(), [id](const Choice& c) { return c.id == id; });
  });
}

// Unlike a risk, a resolution is read through its name table, with no fallback of its own here.
constexpr auto read_resolution = &record::named<Resolution, resolution_names>;

constexpr record::Member choice_members[] = {
    record::required<&Choice::id>("id"),
    record::required<&Choice::label>("label"),
};
constexpr record::Table<Choice> choice_table{{"Choice"}, choice_members};

// Only `id` and `text` must be given; a question written without the other three reads as one
// without choices, and it then fails `question_valid` because free text defaults to false.
constexpr record::Member question_members[] = {
    record::required<&Question::id>("id"),
    record::required<&Question::text>("text"),
    record::defaulted<&Question::choices, record::Nested<choice_table>{}>("choices"),
    record::defaulted<&Question::multiple>("multiple"),
    record::defaulted<&Question::free_text>("free_text"),
};
constexpr record::Table<Question> question_table{{"Question"}, question_members};

constexpr record::Member questionnaire_members[] = {
    record::required<&Questionnaire::questions, record::Nested<question_table>{}>("questions"),
};
constexpr record::Table<Questionnaire> questionnaire_table{{"Questionnaire"}, questionnaire_members};

// The cases of a form and of an answer, in the order of their kinds; a case
// without members ignores its object's other members, and its array is the kind
// alone.
constexpr record::Member questions_form_members[] = {
    record::required<&Form::Questions::form, record::Nested<questionnaire_table>{}>("form"),
};
constexpr record::Table<Form::Approval> approval_form_table{case_shape("Approval"), {}};
constexpr record::Table<Form::Questions> questions_form_table{case_shape("Questions"), questions_form_members};
// The tables stand in the order of the variant's alternatives, since the kind is the variant's
// index and `read_kind` hands that same number to the reader.
constexpr auto form_alternatives = record::alternatives<Form::Value>(approval_form_table, questions_form_table);

constexpr record::Member question_answer_members[] = {
    record::required<&QuestionAnswer::question>("question"),
    record::defaulted<&QuestionAnswer::choices>("choices"),
    record::defaulted<&QuestionAnswer::text>("text"),
};
constexpr record::Table<QuestionAnswer> question_answer_table{{"QuestionAnswer"}, question_answer_members};

constexpr record::Member questions_answer_members[] = {
    record::required<&Answer::Questions::answers, record::Nested<question_answer_table>{}>("answers"),
};
constexpr record::Table<Answer::AllowOnce> allow_once_table{case_shape("AllowOnce"), {}};
constexpr record::Table<Answer::Deny> deny_table{case_shape("Deny"), {}};
constexpr record::Table<Answer::Questions> questions_answer_table{case_shape("Questions"), questions_answer_members};
constexpr record::Table<Answer::Cancel> cancel_table{case_shape("Cancel"), {}};
constexpr auto answer_alternatives = record::alternatives<Answer::Value>(allow_once_table, deny_table,
                                                                         questions_answer_table, cancel_table);

// A tagged record as a member: written straight to text, "kind" first.
template <class Record, const auto& Alternatives>
struct TaggedCodec {
  using value_type = Record;
  // Assigns `out` only after the whole record has been read, so a failed read leaves it untouched
  // and passes the error on to the enclosing record.
  static Result<void> read(const Json& v, Record& out) {
    auto r = Record::from_json(v);
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
  }
  static void write(const Record& r, Json& slot) { record::put_json(slot, r.to_json()); }
  // Writes without building a JSON tree first. The kind comes from the same variant index that
  // selects the alternative, so the tag and the members after it cannot disagree.
  static void text(const Record& r, std::string& out, const record::Form& form) {
    record::write_alternative_text(out, Alternatives, r.value, {"kind", to_string(r.kind())}, form);
  }
};
using FormCodec = TaggedCodec<Form, form_alternatives>;
using AnswerCodec = TaggedCodec<Answer, answer_alternatives>;

constexpr record::Member authority_members[] = {
    record::required<&Authority::intent>("intent"),
    record::required<&Authority::grant>("grant"),
    record::required<&Authority::checkout>("checkout"),
    record::required<&Authority::target>("target"),
};
constexpr record::Table<Authority> authority_table{{"Authority"}, authority_members};

constexpr record::Member prompt_members[] = {
    record::required<&Prompt::command>("command"),
    record::required<&Prompt::reason>("reason"),
    record::required<&Prompt::risk, &read_risk>("risk"),
};
// The risk member names its own reader, which is what brings the fallback to high into every
// prompt read, including one nested in a request.
constexpr record::Table<Prompt> prompt_table{{"Prompt"}, prompt_members};

constexpr record::Member request_members[] = {
    record::required<&Request::schema>("schema"),
    record::required<&Request::id, detail::DigestCodec{}>("id"),
    record::required<&Request::scope, record::Nested<detail::scope_table>{}>("scope"),
    record::required<&Request::authority, record::Nested<authority_table>{}>("authority"),
    record::required<&Request::native_call>("native_call"),
    record::optional<&Request::child>("child"),
    record::required<&Request::tool>("tool"),
    record::required<&Request::input, detail::FreeValueCodec{}>("input"),
    record::required<&Request::input_digest, detail::DigestCodec{}>("input_digest"),
    record::required<&Request::prompt, record::Nested<prompt_table>{}>("prompt"),
    record::required<&Request::form, FormCodec{}>("form"),
    record::required<&Request::expires_at>("expires_at"),
};
constexpr record::Table<Request> request_table{{"Request"}, request_members};

// The tuple that a request's id digests: the request without its id and input,
// the child written as null when absent.
constexpr record::Member sealed_members[] = {
    record::required<&Request::schema>("schema"),
    record::required<&Request::scope, record::Nested<detail::scope_table>{}>("scope"),
    record::required<&Request::authority, record::Nested<authority_table>{}>("authority"),
    record::required<&Request::native_call>("native_call"),
    record::optional<&Request::child>("child").always(),
    record::required<&Request::tool>("tool"),
    record::required<&Request::input_digest, detail::DigestCodec{}>("input_digest"),
    record::required<&Request::prompt, record::Nested<prompt_table>{}>("prompt"),
    record::required<&Request::form, FormCodec{}>("form"),
    record::required<&Request::expires_at>("expires_at"),
};
// Its members are written as a tuple, without names, so position alone tells them apart. Adding,
// dropping or moving one changes the id of every request, and requests sealed before would no
// longer be valid. `always` keeps the child's place filled when it is absent, so the values after
// it do not shift.
constexpr record::Table<Request> sealed_table{{"Request"}, sealed_members};

constexpr record::Member entry_members[] = {
    record::required<&Entry::request, record::Nested<request_table>{}>("request"),
    record::optional<&Entry::resolution, read_resolution>("resolution").always(),
    record::optional<&Entry::answer, AnswerCodec{}>("answer").always(),
};
// An open entry therefore shows both members as null, in contrast to a request, which omits its
// absent child.
constexpr record::Table<Entry> entry_table{{"Entry"}, entry_members};

constexpr record::Member snapshot_members[] = {
    record::required<&Snapshot::schema>("schema"),
    record::required<&Snapshot::scope, record::Nested<detail::scope_table>{}>("scope"),
    record::required<&Snapshot::revision>("revision"),
    record::required<&Snapshot::active>("active"),
    record::required<&Snapshot::entries, record::Nested<entry_table>{}>("entries"),
};
constexpr record::Table<Snapshot> snapshot_table{{"Snapshot"}, snapshot_members};

// The sealed tuple's canonical text, written straight from the request: every
// request of a book is sealed and checked again and again.
Digest seal_of(const Request& r) {
  // The reserved size is only a starting capacity that saves early reallocations; longer texts
  // grow past it.
  std::string text;
  text.reserve(512);
  record::write_tuple_text(text, sealed_table, r, digest::canonical_form);
  return Digest::of_bytes(text);
}

// Shared by the records whose text needs no tag; the tagged ones go through their codec so that
// the kind is written too.
template <class Record>
std::string compact_text(const record::Table<Record>& table, const Record& r) {
  std::string out;
  record::write_text(out, table, r);
  return out;
}

}  // namespace

// These lookups check no range, so the value must be one of the enumerators.
std::string_view to_string(Form::Kind kind) { return form_kind_names[static_cast<std::size_t>(kind)]; }
std::string_view to_string(Answer::Kind kind) { return answer_kind_names[static_cast<std::size_t>(kind)]; }
std::string_view to_string(Risk risk) { return risk_names[static_cast<std::size_t>(risk)]; }
std::string_view to_string(Resolution resolution) { return resolution_names[static_cast<std::size_t>(resolution)]; }
Json to_json(Risk risk) { return Json(to_string(risk)); }

// ---- Choice, Question, Questionnaire ----

Json Choice::to_json() const { return record::to_json(choice_table, *this); }

Result<Choice> Choice::from_json(const Json& value) { return record::read(value, choice_table); }

Json Question::to_json() const { return record::to_json(question_table, *this); }

Result<Question> Question::from_json(const Json& value) { return record::read(value, question_table); }

// Checks the count first, then that ids are distinct, then each question. An empty questionnaire
// is refused, as there would be nothing to answer.
bool Questionnaire::valid() const {
  if (questions.empty() || questions.size() > max_questions) return false;
  std::vector<std::string_view> ids;
  ids.reserve(questions.size());
  for (const auto& q : questions) ids.push_back(q.id);
  if (!distinct(std::move(ids))) return false;
  return std::all_of(questions.begin(), questions.end(), question_valid);
}

// Checks validity again itself, so callers need not do so, and `answer_admissible` can rely on a
// sound question.
bool Questionnaire::accepts(const std::vector<QuestionAnswer>& answers) const {
  if (!valid()) return false;
  // Equal counts, distinct question ids and a match for every question together make the pairing
  // one to one. For questions a and b, the answers a, a fail as duplicates, and a, c fail because
  // b finds no answer; the order of the answers does not matter.
  if (answers.size() != questions.size()) return false;
  std::vector<std::string_view> answered;
  answered.reserve(answers.size());
  for (const auto& a : answers) answered.push_back(a.question);
  if (!distinct(std::move(answered))) return false;
  for (const auto& q : questions) {
    auto a = std::find_if(answers.begin(), answers.end(), [&q](const QuestionAnswer& x) { return x.question == q.id; });
    if (a == answers.end() || !answer_admissible(q, *a)) return false;
  }
  return true;
}

Json Questionnaire::to_json() const { return record::to_json(questionnaire_table, *this); }

std::string Questionnaire::compact() const { return compact_text(questionnaire_table, *this); }

Result<Questionnaire> Questionnaire::from_json(const Json& value) { return record::read(value, questionnaire_table); }

// ---- Form ----

const Questionnaire* Form::questionnaire() const {
  const auto* questions = std::get_if<Questions>(&value);
  return questions != nullptr ? &questions->form : nullptr;
}

// The alternative's members are put beside "kind" in the same object, not nested under it; an
// approval yields the kind alone.
Json Form::to_json() const {
  Json out = Json::object();
  out["kind"] = to_string(kind());
  record::put_alternative(form_alternatives, value, out);
  return out;
}

std::string Form::compact() const {
  std::string out;
  FormCodec::text(*this, out, {});
  return out;
}

// Reads in two passes over the same value: the tag first, to learn the case, then that case's
// members. A failure in either returns its error and no form.
Result<Form> Form::from_json(const Json& value) {
  auto kind = read_kind(value, form_kind_names, "Form");
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto read = record::read_alternative<Value>(value, form_alternatives, *kind);
  if (!read) return std::unexpected(std::move(read.error()));
  return Form{std::move(*read)};
}

Result<Form> Form::parse(std::string_view text) { return detail::parse_as<Form>(text); }

// ---- answers ----

Json QuestionAnswer::to_json() const { return record::to_json(question_answer_table, *this); }

Result<QuestionAnswer> QuestionAnswer::from_json(const Json& value) {
  return record::read(value, question_answer_table);
}

Json Answer::to_json() const {
  Json out = Json::object();
  out["kind"] = to_string(kind());
  record::put_alternative(answer_alternatives, value, out);
  return out;
}

// The text comes straight from the variant through the codec, not from the tree that `to_json`
// builds.
std::string Answer::compact() const {
  std::string out;
  AnswerCodec::text(*this, out, {});
  return out;
}

Result<Answer> Answer::from_json(const Json& value) {
  auto kind = read_kind(value, answer_kind_names, "Answer");
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto read = record::read_alternative<Value>(value, answer_alternatives, *kind);
  if (!read) return std::unexpected(std::move(read.error()));
  return Answer{std::move(*read)};
}

Result<Answer> Answer::parse(std::string_view text) { return detail::parse_as<Answer>(text); }

// ---- Authority, Prompt ----

Json Authority::to_json() const { return record::to_json(authority_table, *this); }

std::string Authority::compact() const { return compact_text(authority_table, *this); }

Result<Authority> Authority::from_json(const Json& value) { return record::read(value, authority_table); }

Result<Authority> Authority::parse(std::string_view text) { return detail::parse_as<Authority>(text); }

Json Prompt::to_json() const { return record::to_json(prompt_table, *this); }

std::string Prompt::compact() const { return compact_text(prompt_table, *this); }

Result<Prompt> Prompt::from_json(const Json& value) { return record::read(value, prompt_table); }

Result<Prompt> Prompt::parse(std::string_view text) { return detail::parse_as<Prompt>(text); }

// ---- Request ----

Json Request::sealed_tuple() const { return record::tuple_json(sealed_table, *this); }

// Makes the same call as `seal_of`, so this is the text whose digest is the id; the two have to
// change together.
std::string Request::sealed_text() const {
  std::string text;
  record::write_tuple_text(text, sealed_table, *this, digest::canonical_form);
  return text;
}

// The input must be digested first, because the id covers `input_digest` and not the input itself.
// In the opposite order the id would seal the previous digest, and `valid` would fail as soon as
// the input had changed. Any later edit to the request calls for another `seal`.
void Request::seal() {
  input_digest = digest::digest_of(*input);
  id = seal_of(*this);
}

// Apart from the digests this judges the form of the request, not its time: `expires_at` is
// covered by the id but compared with no clock, so a request past its expiry still passes.
bool Request::valid() const {
  if (schema != request_schema) return false;
  // This catches a change to any member but the input; the next line catches a change to the
  // input, which the id covers only through its digest. Both are needed.
  if (id != seal_of(*this)) return false;
  if (input_digest != digest::digest_of(*input)) return false;
  // Turns and generations count from 1 in a valid request; 0 is what a default-made scope holds.
  if (scope.turn == 0 || scope.generation == 0) return false;
  if (!detail::fits(scope.host, id_bytes) || !detail::fits(scope.task, id_bytes)) return false;
  if (!detail::fits(native_call, id_bytes) || !detail::fits(tool, id_bytes)) return false;
  if (!detail::fits(authority.intent, id_bytes) || !detail::fits(authority.grant, id_bytes) ||
      !detail::fits(authority.checkout, path_bytes) || !detail::fits(authority.target, id_bytes)) {
    return false;
  }
  // An absent child is fine, but one that is given must meet the same bound as the other ids, so
  // an empty text does not stand for absence.
  if (child && !detail::fits(*child, id_bytes)) return false;
  if (prompt.command.size() > command_bytes || prompt.reason.size() > reason_bytes) return false;
  // Depth and size are separate limits: a short text of many nested brackets can pass the size
  // check alone, and a long flat string can pass the depth check alone.
  if (!platform::json::nesting_within(*input, max_input_depth)) return false;
  if (platform::json::compact(*input).size() > input_bytes) return false;
  const Questionnaire* questionnaire = form.questionnaire();
  // An approval form carries nothing further to check.
  return questionnaire == nullptr || questionnaire->valid();
}

// Validity comes first, so the id and digest compared are the recomputed ones. The scope is
// compared although the id already covers it, because the reply states on its own where the person
// answered: an answer given in turn 3 does not pass for a request of turn 2.
bool Request::accepts(const Reply& reply) const {
  return valid() && reply.request == id && reply.scope == scope && reply.input_digest == input_digest &&
         fits_form(form, reply.answer);
}

std::string Request::compact() const {
  std::string out;
  write_compact(out);
  return out;
}

// Appends and does not clear `out`, so a caller can build a larger text around the request.
void Request::write_compact(std::string& out) const { record::write_text(out, request_table, *this); }

Result<Request> Request::from_json(const Json& value) { return record::read(value, request_table); }

Result<Request> Request::parse(std::string_view text) { return detail::parse_as<Request>(text); }

// ---- Entry, Snapshot ----

std::string Entry::compact() const { return compact_text(entry_table, *this); }

Result<Entry> Entry::from_json(const Json& value) { return record::read(value, entry_table); }

// Checks the snapshot's own members before its entries, since each entry costs two digests. A
// snapshot without entries is valid, active or not.
bool Snapshot::valid() const {
  if (schema != snapshot_schema) return false;
  if (revision == 0) return false;
  if (scope.turn == 0 || scope.generation == 0) return false;
  if (!detail::fits(scope.host, id_bytes) || !detail::fits(scope.task, id_bytes)) return false;
  // Checked before the ids are gathered, which keeps the work below bounded by the limit.
  if (entries.size() > max_snapshot_entries) return false;
  std::vector<std::string_view> ids;
  ids.reserve(entries.size());
  for (const auto& e : entries) ids.push_back(e.request.id.text());
  if (!distinct(std::move(ids))) return false;
  for (const auto& e : entries) {
    if (!e.request.valid()) return false;
    // An entry can be valid by itself and still belong to another turn or generation; one such
    // entry makes the whole snapshot invalid.
    if (e.request.scope != scope) return false;
    // An open entry needs an active snapshot and no answer yet. Once the snapshot is inactive,
    // each entry must carry a resolution, so one left open makes it invalid.
    if (!e.resolution && (!active || e.answer)) return false;
    // An absent resolution equals neither value, so open entries pass by. Cancelled and expired
    // entries may have an answer or none; if there is one, it still has to fit the form below.
    if ((e.resolution == Resolution::Answered || e.resolution == Resolution::Consumed) && !e.answer) return false;
    // The request accepts a reply of its own id, input digest and (equal) scope
    // exactly when the answer fits its form: it was found valid just above.
    if (e.answer && !fits_form(e.request.form, *e.answer)) return false;
  }
  return true;
}

std::string Snapshot::compact() const { return compact_text(snapshot_table, *this); }

Result<Snapshot> Snapshot::from_json(const Json& value) { return record::read(value, snapshot_table); }

// The ceiling is handed to the parser as the limit on the text; the result is structurally sound
// but not yet judged, so callers still need `valid`.
Result<Snapshot> Snapshot::parse(std::string_view text, std::size_t ceiling) {
  return detail::parse_as<Snapshot>(text, ceiling);
}

}  // namespace route_contract::pending

// The form and answer unions' copies, moves, destruction and comparison, compiled here once.
template class platform::Variant<route_contract::pending::Form::Approval, route_contract::pending::Form::Questions>;
// The types and their order must repeat those of `Answer::Value` exactly; a different list names a
// different type, and the code for the real one would not be instantiated here.
template class platform::Variant<route_contract::pending::Answer::AllowOnce, route_contract::pending::Answer::Deny,
                                 route_contract::pending::Answer::Questions, route_contract::pending::Answer::Cancel>;
