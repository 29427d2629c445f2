#include "platform/variant_members.h"
#include "route_contract/pending.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/record.h"
#include "route_contract/detail/reading.h"

namespace route_contract::pending {
namespace {

namespace record = platform::record;

constexpr std::string_view form_kind_names[] = {"approval", "questions"};
constexpr std::string_view answer_kind_names[] = {"allow_once", "deny", "questions", "cancel"};
constexpr std::string_view risk_names[] = {"low", "medium", "high"};
constexpr std::string_view resolution_names[] = {"answered", "consumed", "cancelled", "expired"};

// Bounds of the checks, in UTF-8 bytes.
constexpr std::size_t id_bytes = 256;
constexpr std::size_t path_bytes = 4'096;
constexpr std::size_t command_bytes = 32'768;
constexpr std::size_t reason_bytes = 4'096;
constexpr std::size_t input_bytes = 32'768;
constexpr std::size_t max_questions = 8;
constexpr std::size_t max_choices = 9;
constexpr std::size_t question_id_bytes = 128;
constexpr std::size_t question_text_bytes = 4'096;
constexpr std::size_t choice_id_bytes = 128;
constexpr std::size_t choice_label_bytes = 800;
constexpr std::size_t answer_text_bytes = 8'192;

// The shape of a tagged record's case: in the array form its members follow the kind.
constexpr record::Shape case_shape(std::string_view name) { return {name, true, false, 1}; }

template <class T>
bool distinct(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return std::adjacent_find(values.begin(), values.end()) == values.end();
}

// A risk: "low" and "medium" exactly, every other text high; also the one-member
// object naming it with null.
Result<Risk> read_risk(const Json& v) {
  auto from_text = [](std::string_view text) {
    if (text == "low") return Risk::Low;
    if (text == "medium") return Risk::Medium;
    return Risk::High;
  };
  if (v.is_string()) return from_text(v.get_ref<const Json::string_t&>());
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return from_text(v.begin().key());
  return std::unexpected(record::invalid_type(v, "enum Risk"));
}

// The tag of a tagged record's object or array: its index in `names`.
template <std::size_t N>
Result<std::size_t> read_kind(const Json& v, const std::string_view (&names)[N], std::string_view record_name) {
  const Json* tag = nullptr;
  if (v.is_object()) {
    auto found = record::tag(v, "kind", record_name);
    if (!found) return std::unexpected(std::move(found.error()));
    tag = *found;
  } else if (v.is_array()) {
    if (v.empty()) return std::unexpected(record::invalid_length(0, "a kind and its members"));
    tag = &v.front();
  } else {
    return std::unexpected(record::invalid_type(v, fmt::format("internally tagged enum {}", record_name)));
  }
  auto text = detail::tag_text(*tag);
  if (!text) return std::unexpected(std::move(text.error()));
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == *text) return i;
  }
  return std::unexpected(record::unknown_variant(*text, names));
}

// A case without members: its object's other members are ignored, its array is
// the kind alone.
Result<void> unit_case(const Json& v) {
  if (v.is_array() && v.size() > 1) return std::unexpected(record::invalid_length(v.size(), "fewer elements in array"));
  return {};
}

// Whether `answer` fits `form`, the identities aside.
bool fits_form(const Form& form, const Answer& answer) {
  switch (answer.kind()) {
    case Answer::Kind::Cancel:
      return true;
    case Answer::Kind::AllowOnce:
    case Answer::Kind::Deny:
      return form.kind() == Form::Kind::Approval;
    case Answer::Kind::Questions: {
      const Questionnaire* questionnaire = form.questionnaire();
      return questionnaire != nullptr &&
             questionnaire->accepts(std::get<Answer::Questions>(answer.value).answers);
    }
  }
  return false;
}

bool question_valid(const Question& q) {
  if (!detail::fits(q.id, question_id_bytes) || !detail::fits(q.text, question_text_bytes)) return false;
  if (q.choices.size() > max_choices) return false;
  if (q.choices.empty() && !q.free_text) return false;
  std::vector<std::string_view> ids;
  ids.reserve(q.choices.size());
  for (const auto& choice : q.choices) ids.push_back(choice.id);
  if (!distinct(std::move(ids))) return false;
  return std::all_of(q.choices.begin(), q.choices.end(), [](const Choice& c) {
    return detail::fits(c.id, choice_id_bytes) && detail::fits(c.label, choice_label_bytes);
  });
}

bool answer_admissible(const Question& q, const QuestionAnswer& a) {
  const std::string_view text = a.text ? std::string_view(*a.text) : std::string_view();
  const std::size_t n = a.choices.size();
  if (text.size() > answer_text_bytes) return false;
  if (!text.empty() && !q.free_text) return false;
  if (!q.multiple && (n > 1 || (n == 1 && !text.empty()))) return false;
  if (n == 0) return detail::fits(text, answer_text_bytes);
  std::vector<std::string_view> chosen(a.choices.begin(), a.choices.end());
  if (!distinct(chosen)) return false;
  return std::all_of(chosen.begin(), chosen.end(), [&q](std::string_view id) {
    return std::any_of(q.choices.begin(), q.choices.end(), [id](const Choice& c) { return c.id == id; });
  });
}

Json request_value(const Request& r) {
  Json out = Json::object();
  out["schema"] = r.schema;
  out["id"] = r.id.to_json();
  out["scope"] = r.scope.to_json();
  out["authority"] = r.authority.to_json();
  out["native_call"] = r.native_call;
  if (r.child) out["child"] = *r.child;
  out["tool"] = r.tool;
  out["input"] = *r.input;
  out["input_digest"] = r.input_digest.to_json();
  out["prompt"] = r.prompt.to_json();
  out["form"] = r.form.to_json();
  out["expires_at"] = r.expires_at;
  return out;
}

Json entry_value(const Entry& e) {
  Json out = Json::object();
  out["request"] = request_value(e.request);
  out["resolution"] = e.resolution ? Json(to_string(*e.resolution)) : Json(nullptr);
  out["answer"] = e.answer ? e.answer->to_json() : Json(nullptr);
  return out;
}

// ---- the sealed tuple's canonical text, written straight from the request ----
// The same bytes as digest::canonical(Request::sealed_tuple()), without building
// the value tree: every request of a book is sealed and checked again and again.
// Object members are written in the byte order of their keys.

void put_text(std::string& out, std::string_view text) { platform::json::append_string_bytes(out, text); }

void put_canonical_scope(std::string& out, const Scope& s) {
  out += "{\"generation\":";
  detail::append_count(out, s.generation);
  out += ",\"host\":";
  put_text(out, s.host);
  out += ",\"task\":";
  put_text(out, s.task);
  out += ",\"turn\":";
  detail::append_count(out, s.turn);
  out += '}';
}

void put_canonical_authority(std::string& out, const Authority& a) {
  out += "{\"checkout\":";
  put_text(out, a.checkout);
  out += ",\"grant\":";
  put_text(out, a.grant);
  out += ",\"intent\":";
  put_text(out, a.intent);
  out += ",\"target\":";
  put_text(out, a.target);
  out += '}';
}

void put_canonical_prompt(std::string& out, const Prompt& p) {
  out += "{\"command\":";
  put_text(out, p.command);
  out += ",\"reason\":";
  put_text(out, p.reason);
  out += ",\"risk\":";
  put_text(out, to_string(p.risk));
  out += '}';
}

void put_canonical_question(std::string& out, const Question& q) {
  out += "{\"choices\":[";
  for (std::size_t i = 0; i < q.choices.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"id\":";
    put_text(out, q.choices[i].id);
    out += ",\"label\":";
    put_text(out, q.choices[i].label);
    out += '}';
  }
  out += "],\"free_text\":";
  detail::append_flag(out, q.free_text);
  out += ",\"id\":";
  put_text(out, q.id);
  out += ",\"multiple\":";
  detail::append_flag(out, q.multiple);
  out += ",\"text\":";
  put_text(out, q.text);
  out += '}';
}

void put_canonical_form(std::string& out, const Form& f) {
  const Questionnaire* questionnaire = f.questionnaire();
  if (questionnaire == nullptr) {
    out += "{\"kind\":\"approval\"}";
    return;
  }
  out += "{\"form\":{\"questions\":[";
  for (std::size_t i = 0; i < questionnaire->questions.size(); ++i) {
    if (i > 0) out += ',';
    put_canonical_question(out, questionnaire->questions[i]);
  }
  out += "]},\"kind\":\"questions\"}";
}

void put_canonical_sealed_tuple(std::string& out, const Request& r) {
  out += '[';
  put_text(out, r.schema);
  out += ',';
  put_canonical_scope(out, r.scope);
  out += ',';
  put_canonical_authority(out, r.authority);
  out += ',';
  put_text(out, r.native_call);
  out += ',';
  if (r.child) {
    put_text(out, *r.child);
  } else {
    out += "null";
  }
  out += ',';
  put_text(out, r.tool);
  out += ',';
  put_text(out, r.input_digest.text());
  out += ',';
  put_canonical_prompt(out, r.prompt);
  out += ',';
  put_canonical_form(out, r.form);
  out += ',';
  detail::append_count(out, r.expires_at);
  out += ']';
}

Digest seal_of(const Request& r) {
  std::string text;
  text.reserve(512);
  put_canonical_sealed_tuple(text, r);
  return Digest::of_bytes(text);
}

Result<Json> read_input(const Json& v) {
  if (auto unique = record::distinct_keys(v); !unique) return std::unexpected(std::move(unique.error()));
  return v;
}

}  // namespace

std::string_view to_string(Form::Kind kind) { return form_kind_names[static_cast<std::size_t>(kind)]; }
std::string_view to_string(Answer::Kind kind) { return answer_kind_names[static_cast<std::size_t>(kind)]; }
std::string_view to_string(Risk risk) { return risk_names[static_cast<std::size_t>(risk)]; }
std::string_view to_string(Resolution resolution) { return resolution_names[static_cast<std::size_t>(resolution)]; }
Json to_json(Risk risk) { return Json(to_string(risk)); }

// ---- Choice, Question, Questionnaire ----

Json Choice::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["label"] = label;
  return out;
}

Result<Choice> Choice::from_json(const Json& value) {
  Choice c;
  auto r = record::read(value, {"Choice"}, {record::required("id", c.id), record::required("label", c.label)});
  if (!r) return std::unexpected(std::move(r.error()));
  return c;
}

Json Question::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["text"] = text;
  Json list = Json::array();
  for (const auto& choice : choices) list.push_back(choice.to_json());
  out["choices"] = std::move(list);
  out["multiple"] = multiple;
  out["free_text"] = free_text;
  return out;
}

Result<Question> Question::from_json(const Json& value) {
  Question q;
  auto r = record::read(value, {"Question"},
                        {
                            record::required("id", q.id),
                            record::required("text", q.text),
                            record::defaulted("choices", q.choices,
                                              [](const Json& v) { return record::list<Choice>(v, Choice::from_json); }),
                            record::defaulted("multiple", q.multiple),
                            record::defaulted("free_text", q.free_text),
                        });
  if (!r) return std::unexpected(std::move(r.error()));
  return q;
}

bool Questionnaire::valid() const {
  if (questions.empty() || questions.size() > max_questions) return false;
  std::vector<std::string_view> ids;
  ids.reserve(questions.size());
  for (const auto& q : questions) ids.push_back(q.id);
  if (!distinct(std::move(ids))) return false;
  return std::all_of(questions.begin(), questions.end(), question_valid);
}

bool Questionnaire::accepts(const std::vector<QuestionAnswer>& answers) const {
  if (!valid()) return false;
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

Json Questionnaire::to_json() const {
  Json list = Json::array();
  for (const auto& q : questions) list.push_back(q.to_json());
  Json out = Json::object();
  out["questions"] = std::move(list);
  return out;
}

std::string Questionnaire::compact() const { return platform::json::compact(to_json()); }

Result<Questionnaire> Questionnaire::from_json(const Json& value) {
  Questionnaire q;
  auto r = record::read(value, {"Questionnaire"},
                        {record::required("questions", q.questions, [](const Json& v) {
                          return record::list<Question>(v, Question::from_json);
                        })});
  if (!r) return std::unexpected(std::move(r.error()));
  return q;
}

// ---- Form ----

const Questionnaire* Form::questionnaire() const {
  const auto* questions = std::get_if<Questions>(&value);
  return questions != nullptr ? &questions->form : nullptr;
}

Json Form::to_json() const {
  Json out = Json::object();
  out["kind"] = to_string(kind());
  if (const Questionnaire* q = questionnaire()) out["form"] = q->to_json();
  return out;
}

std::string Form::compact() const { return platform::json::compact(to_json()); }

Result<Form> Form::from_json(const Json& value) {
  auto kind = read_kind(value, form_kind_names, "Form");
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (static_cast<Kind>(*kind) == Kind::Approval) {
    if (auto r = unit_case(value); !r) return std::unexpected(std::move(r.error()));
    return Form{Approval{}};
  }
  Questions questions;
  auto r = record::read(value, case_shape("Questions"),
                        {record::required("form", questions.form, Questionnaire::from_json)});
  if (!r) return std::unexpected(std::move(r.error()));
  return Form{std::move(questions)};
}

Result<Form> Form::parse(std::string_view text) { return detail::parse_as<Form>(text); }

// ---- answers ----

Json QuestionAnswer::to_json() const {
  Json out = Json::object();
  out["question"] = question;
  out["choices"] = Json::array();
  for (const auto& choice : choices) out["choices"].push_back(choice);
  if (text) out["text"] = *text;
  return out;
}

Result<QuestionAnswer> QuestionAnswer::from_json(const Json& value) {
  QuestionAnswer a;
  auto r = record::read(value, {"QuestionAnswer"},
                        {
                            record::required("question", a.question),
                            record::defaulted("choices", a.choices),
                            record::defaulted("text", a.text),
                        });
  if (!r) return std::unexpected(std::move(r.error()));
  return a;
}

Json Answer::to_json() const {
  Json out = Json::object();
  out["kind"] = to_string(kind());
  if (const auto* questions = std::get_if<Questions>(&value)) {
    Json list = Json::array();
    for (const auto& a : questions->answers) list.push_back(a.to_json());
    out["answers"] = std::move(list);
  }
  return out;
}

std::string Answer::compact() const { return platform::json::compact(to_json()); }

Result<Answer> Answer::from_json(const Json& value) {
  auto kind = read_kind(value, answer_kind_names, "Answer");
  if (!kind) return std::unexpected(std::move(kind.error()));
  switch (static_cast<Kind>(*kind)) {
    case Kind::AllowOnce:
    case Kind::Deny:
    case Kind::Cancel: {
      if (auto r = unit_case(value); !r) return std::unexpected(std::move(r.error()));
      if (static_cast<Kind>(*kind) == Kind::AllowOnce) return Answer{AllowOnce{}};
      if (static_cast<Kind>(*kind) == Kind::Deny) return Answer{Deny{}};
      return Answer{Cancel{}};
    }
    case Kind::Questions:
      break;
  }
  Questions questions;
  auto r = record::read(value, case_shape("Questions"), {record::required("answers", questions.answers, [](const Json& v) {
                          return record::list<QuestionAnswer>(v, QuestionAnswer::from_json);
                        })});
  if (!r) return std::unexpected(std::move(r.error()));
  return Answer{std::move(questions)};
}

Result<Answer> Answer::parse(std::string_view text) { return detail::parse_as<Answer>(text); }

// ---- Authority, Prompt ----

Json Authority::to_json() const {
  Json out = Json::object();
  out["intent"] = intent;
  out["grant"] = grant;
  out["checkout"] = checkout;
  out["target"] = target;
  return out;
}

std::string Authority::compact() const { return platform::json::compact(to_json()); }

Result<Authority> Authority::from_json(const Json& value) {
  Authority a;
  auto r = record::read(value, {"Authority"},
                        {
                            record::required("intent", a.intent),
                            record::required("grant", a.grant),
                            record::required("checkout", a.checkout),
                            record::required("target", a.target),
                        });
  if (!r) return std::unexpected(std::move(r.error()));
  return a;
}

Result<Authority> Authority::parse(std::string_view text) { return detail::parse_as<Authority>(text); }

Json Prompt::to_json() const {
  Json out = Json::object();
  out["command"] = command;
  out["reason"] = reason;
  out["risk"] = to_string(risk);
  return out;
}

std::string Prompt::compact() const { return platform::json::compact(to_json()); }

Result<Prompt> Prompt::from_json(const Json& value) {
  Prompt p;
  auto r = record::read(value, {"Prompt"},
                        {
                            record::required("command", p.command),
                            record::required("reason", p.reason),
                            record::required("risk", p.risk, read_risk),
                        });
  if (!r) return std::unexpected(std::move(r.error()));
  return p;
}

Result<Prompt> Prompt::parse(std::string_view text) { return detail::parse_as<Prompt>(text); }

// ---- Request ----

Json Request::sealed_tuple() const {
  Json tuple = Json::array();
  tuple.push_back(schema);
  tuple.push_back(scope.to_json());
  tuple.push_back(authority.to_json());
  tuple.push_back(native_call);
  tuple.push_back(detail::text_or_null(child));
  tuple.push_back(tool);
  tuple.push_back(input_digest.to_json());
  tuple.push_back(prompt.to_json());
  tuple.push_back(form.to_json());
  tuple.push_back(expires_at);
  return tuple;
}

std::string Request::sealed_text() const {
  std::string text;
  put_canonical_sealed_tuple(text, *this);
  return text;
}

void Request::seal() {
  input_digest = digest::digest_of(*input);
  id = seal_of(*this);
}

bool Request::valid() const {
  if (schema != request_schema) return false;
  if (id != seal_of(*this)) return false;
  if (input_digest != digest::digest_of(*input)) return false;
  if (scope.turn == 0 || scope.generation == 0) return false;
  if (!detail::fits(scope.host, id_bytes) || !detail::fits(scope.task, id_bytes)) return false;
  if (!detail::fits(native_call, id_bytes) || !detail::fits(tool, id_bytes)) return false;
  if (!detail::fits(authority.intent, id_bytes) || !detail::fits(authority.grant, id_bytes) ||
      !detail::fits(authority.checkout, path_bytes) || !detail::fits(authority.target, id_bytes)) {
    return false;
  }
  if (child && !detail::fits(*child, id_bytes)) return false;
  if (prompt.command.size() > command_bytes || prompt.reason.size() > reason_bytes) return false;
  if (!platform::json::nesting_within(*input, max_input_depth)) return false;
  if (platform::json::compact(*input).size() > input_bytes) return false;
  const Questionnaire* questionnaire = form.questionnaire();
  return questionnaire == nullptr || questionnaire->valid();
}

bool Request::accepts(const Reply& reply) const {
  return valid() && reply.request == id && reply.scope == scope && reply.input_digest == input_digest &&
         fits_form(form, reply.answer);
}

std::string Request::compact() const {
  std::string out;
  write_compact(out);
  return out;
}

void Request::write_compact(std::string& out) const { platform::json::append_compact(out, request_value(*this)); }

Result<Request> Request::from_json(const Json& value) {
  Request q;
  Json input;
  auto r = record::read(value, {"Request"},
                        {
                            record::required("schema", q.schema),
                            record::required("id", q.id, Digest::from_json),
                            record::required("scope", q.scope, Scope::from_json),
                            record::required("authority", q.authority, Authority::from_json),
                            record::required("native_call", q.native_call),
                            record::optional("child", q.child),
                            record::required("tool", q.tool),
                            record::required("input", input, read_input),
                            record::required("input_digest", q.input_digest, Digest::from_json),
                            record::required("prompt", q.prompt, Prompt::from_json),
                            record::required("form", q.form, Form::from_json),
                            record::required("expires_at", q.expires_at),
                        });
  if (!r) return std::unexpected(std::move(r.error()));
  q.input = std::move(input);
  return q;
}

Result<Request> Request::parse(std::string_view text) { return detail::parse_as<Request>(text); }

// ---- Entry, Snapshot ----

std::string Entry::compact() const { return platform::json::compact(entry_value(*this)); }

Result<Entry> Entry::from_json(const Json& value) {
  Entry e;
  auto r = record::read(value, {"Entry"},
                        {
                            record::required("request", e.request, Request::from_json),
                            record::optional("resolution", e.resolution,
                                             [](const Json& v) { return detail::enumeration<Resolution>(v, resolution_names); }),
                            record::optional("answer", e.answer, Answer::from_json),
                        });
  if (!r) return std::unexpected(std::move(r.error()));
  return e;
}

bool Snapshot::valid() const {
  if (schema != snapshot_schema) return false;
  if (revision == 0) return false;
  if (scope.turn == 0 || scope.generation == 0) return false;
  if (!detail::fits(scope.host, id_bytes) || !detail::fits(scope.task, id_bytes)) return false;
  if (entries.size() > max_snapshot_entries) return false;
  std::vector<std::string_view> ids;
  ids.reserve(entries.size());
  for (const auto& e : entries) ids.push_back(e.request.id.text());
  if (!distinct(std::move(ids))) return false;
  for (const auto& e : entries) {
    if (!e.request.valid()) return false;
    if (e.request.scope != scope) return false;
    if (!e.resolution && (!active || e.answer)) return false;
    if ((e.resolution == Resolution::Answered || e.resolution == Resolution::Consumed) && !e.answer) return false;
    // The request accepts a reply of its own id, input digest and (equal) scope
    // exactly when the answer fits its form: it was found valid just above.
    if (e.answer && !fits_form(e.request.form, *e.answer)) return false;
  }
  return true;
}

std::string Snapshot::compact() const {
  Json out = Json::object();
  out["schema"] = schema;
  out["scope"] = scope.to_json();
  out["revision"] = revision;
  out["active"] = active;
  Json list = Json::array();
  for (const auto& e : entries) list.push_back(entry_value(e));
  out["entries"] = std::move(list);
  return platform::json::compact(out);
}

Result<Snapshot> Snapshot::from_json(const Json& value) {
  Snapshot s;
  auto r = record::read(value, {"Snapshot"},
                        {
                            record::required("schema", s.schema),
                            record::required("scope", s.scope, Scope::from_json),
                            record::required("revision", s.revision),
                            record::required("active", s.active),
                            record::required("entries", s.entries,
                                             [](const Json& v) { return record::list<Entry>(v, Entry::from_json); }),
                        });
  if (!r) return std::unexpected(std::move(r.error()));
  return s;
}

Result<Snapshot> Snapshot::parse(std::string_view text, std::size_t ceiling) {
  return detail::parse_as<Snapshot>(text, ceiling);
}

}  // namespace route_contract::pending

// The form and answer unions' copies, moves, destruction and comparison, compiled here once.
template class platform::Variant<route_contract::pending::Form::Approval, route_contract::pending::Form::Questions>;
template class platform::Variant<route_contract::pending::Answer::AllowOnce, route_contract::pending::Answer::Deny,
    route_contract::pending::Answer::Questions, route_contract::pending::Answer::Cancel>;
