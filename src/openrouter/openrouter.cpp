// The configuration, the request and response records and the body dialects.
#include "openrouter/openrouter.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cstdlib>

#include "model_access/model_access.h"
#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/record.h"
#include "platform/text.h"
#include "platform/variant_members.h"
#include "platform/wipe.h"
#include "user_home/user_home.h"

namespace openrouter {

namespace rec = platform::record;

namespace {

// Key and token files are small; a larger file is not one.
constexpr std::size_t key_file_limit = 1024 * 1024;

// The "api_key" string of the key file under the user's folder, trimmed; none on
// any failure.
std::optional<std::string> key_from_file() {
  // Each check returns none on its own, so no home folder, an unreadable file, bytes that are not
  // UTF-8, a JSON value that is not an object and a blank key all look the same to `from_env`.
  const auto home = user_home::home_dir();
  if (!home) return std::nullopt;
  auto bytes = platform::files::read_file(*home / key_file_path, key_file_limit, platform::files::Links::follow);
  if (!bytes) return std::nullopt;
  // Set up before the first check on the bytes, so the early returns below wipe them as well as
  // the successful one.
  platform::WipeAtExit<std::string> wipe_bytes(*bytes);
  if (!platform::text::is_utf8(*bytes)) return std::nullopt;
  auto value = platform::json::read_text(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  const auto member = value->find("api_key");
  if (member == value->end() || !member->is_string()) return std::nullopt;
  // The trimmed key is copied into its own string first; the next step overwrites the text it was
  // taken from.
  std::string key(platform::text::trim_white_space(member->get_ref<const std::string&>()));
  // Parsing made a second copy of the key inside the JSON value, which `wipe_bytes` does not
  // cover.
  platform::wipe(member->get_ref<std::string&>());
  if (key.empty()) return std::nullopt;
  return key;
}

}  // namespace

// ---- configuration ----

ApiKey ApiKey::make(std::string_view text) {
  // Text of nothing but white space gives an empty key and no error; refusing a missing key is
  // left to `from_env`.
  ApiKey key;
  key.text_ = platform::SecretText(std::string(platform::text::trim_white_space(text)));
  return key;
}

std::string ApiKey::fingerprint() const { return model_access::fingerprint(text_.expose()); }

Config Config::make(ApiKey key) {
  Config config;
  config.api_key = std::move(key);
  return config;
}

Config Config::with_base_url(Config config, std::string_view address) {
  while (address.ends_with('/')) address.remove_suffix(1);
  config.base_url = std::string(address);
  return config;
}

std::expected<Config, Error> Config::from_env() {
  // The environment comes first: when it yields a value the key file is not opened at all.
  if (auto value = user_home::text_setting("OPENROUTER_API_KEY")) {
    // The return value is built before locals are destroyed, so the key is already inside the
    // configuration when this plain copy is wiped.
    platform::WipeAtExit<std::string> wipe_value(*value);
    return make(ApiKey::make(*value));
  }
  auto key = key_from_file();
  if (!key) return std::unexpected(Error::MissingKey{});
  platform::WipeAtExit<std::string> wipe_key(*key);
  return make(ApiKey::make(*key));
}

// The file is read anew at each call and nothing is cached, so a token replaced on disk is picked
// up by the next attempt. An unreadable file, bytes that are not UTF-8 and blank text all fall
// through to `api_key` at the end.
platform::SecretText Config::bearer() const {
  if (key_file) {
    auto bytes = platform::files::read_file(*key_file, key_file_limit, platform::files::Links::follow);
    if (bytes) {
      platform::WipeAtExit<std::string> wipe_bytes(*bytes);
      if (platform::text::is_utf8(*bytes)) {
        // `token` is a view into `bytes`, so it has to be copied into the returned `SecretText`
        // before `wipe_bytes` runs at the end of this block.
        const std::string_view token = platform::text::trim_white_space(*bytes);
        if (!token.empty()) return platform::SecretText(std::string(token));
      }
    }
  }
  return platform::SecretText(std::string(api_key.expose()));
}

// The fields are listed by hand, so a new setting shows up only once it is added here, and one
// that holds a secret must go in as a fingerprint. Unset optional fields print as a bare none.
std::string Config::debug_string() const {
  const auto optional_text = [](const std::optional<std::string>& value) {
    return value ? platform::text::debug_quoted(*value) : std::string("none");
  };
  return fmt::format("Config {{ api_key: <key {}>, base_url: {}, referer: {}, title: {}, key_file: {}, timeout: {} ms, "
                     "retries: {}, dialect: {} }}",
                     api_key.fingerprint(), platform::text::debug_quoted(base_url), optional_text(referer),
                     optional_text(title),
                     key_file ? platform::text::debug_quoted(key_file->string()) : std::string("none"), timeout.count(),
                     retries, dialect == Dialect::OpenRouter ? "OpenRouter" : "Google");
}

// ---- request records ----

Message Message::user(std::string content) { return Message{"user", std::move(content)}; }
Message Message::system(std::string content) { return Message{"system", std::move(content)}; }

ChatRequest ChatRequest::make(std::string model, std::vector<Message> messages) {
  ChatRequest request;
  request.model = std::move(model);
  request.messages = std::move(messages);
  return request;
}

// Changes this request in place and then moves it out, so the object it was called on is left
// moved-from and only the result should be used.
ChatRequest ChatRequest::structured(std::string name, const Json& schema) && {
  // Preferences are created only when there are none, which keeps a `data_collection` or `zdr`
  // chosen earlier.
  if (!provider) provider = ProviderPreferences{};
  provider->require_parameters = true;
  // Assigned, not appended: plugins set before are dropped, and calling this twice still leaves
  // one entry.
  plugins = {Plugin{"response-healing"}};
  response_format = ResponseFormat{"json_schema", JsonSchema{std::move(name), platform::json::Box(schema), true}};
  return std::move(*this);
}

// Works on a copy. Because the copy is a temporary, the call picks the `&&` overload instead of
// this one again, and the caller's request stays as it was.
ChatRequest ChatRequest::structured(std::string name, const Json& schema) const& {
  return ChatRequest(*this).structured(std::move(name), schema);
}

ChatRequest ChatRequest::effort(std::string effort) && {
  reasoning = Reasoning{std::move(effort)};
  return std::move(*this);
}

ChatRequest ChatRequest::effort(std::string effort) const& { return ChatRequest(*this).effort(std::move(effort)); }

// `Json` is the ordered variant, so members come out in the order they are assigned here. A member
// added or moved must be changed in `to_bytes` too, or the two forms drift apart.
Json ChatRequest::to_json() const {
  Json out = Json::object();
  if (!model.empty()) out["model"] = model;
  // An ordered JSON object keeps its members in a vector, so adding another member to `out` can
  // invalidate this reference. It is used only until the messages are filled in, before the next
  // key is added.
  Json& list = out["messages"] = Json::array();
  for (const Message& m : messages) {
    Json message = Json::object();
    message["role"] = m.role;
    message["content"] = m.content;
    list.push_back(std::move(message));
  }
  if (response_format) {
    Json schema = Json::object();
    schema["name"] = response_format->json_schema.name;
    schema["schema"] = *response_format->json_schema.schema;
    schema["strict"] = response_format->json_schema.strict;
    Json format = Json::object();
    format["type"] = response_format->type;
    format["json_schema"] = std::move(schema);
    out["response_format"] = std::move(format);
  }
  // The test is for presence, not for value: a temperature of 0 is written, while an unset one is
  // left out instead of being sent as null.
  if (temperature) out["temperature"] = *temperature;
  if (max_tokens) out["max_tokens"] = *max_tokens;
  if (reasoning) out["reasoning"] = Json::object({{"effort", reasoning->effort}});
  out["stream"] = stream;
  out["usage"] = Json::object({{"include", usage.include}});
  if (provider) {
    // Preferences that are present but all at their defaults still give an empty "provider"
    // object, here and in `to_bytes`.
    Json prefs = Json::object();
    if (provider->require_parameters) prefs["require_parameters"] = true;
    if (provider->data_collection) prefs["data_collection"] = *provider->data_collection;
    if (provider->zdr) prefs["zdr"] = true;
    out["provider"] = std::move(prefs);
  }
  if (!plugins.empty()) {
    Json& items = out["plugins"] = Json::array();
    for (const Plugin& p : plugins) items.push_back(Json::object({{"id", p.id}}));
  }
  return out;
}

// The same members in the same order as `to_json`, written straight to bytes: a
// long history is copied once instead of into a JSON value first.
std::string ChatRequest::to_bytes() const {
  // An estimate, not a limit: 128 for the fixed members and 32 a message, where the names, quotes
  // and punctuation take at most 25. One "user" message of 1,000 bytes gives 128 + 4 + 1,000 + 32
  // = 1,164, and an eighth more for escapes reserves 1,309. Longer output, such as a large schema,
  // only makes the string grow.
  std::size_t size = 128;
  for (const Message& m : messages) size += m.role.size() + m.content.size() + 32;
  std::string out;
  out.reserve(size + size / 8);
  out += '{';
  // The comma follows the model because "messages" is always written next. Later members bring
  // their comma in front, so leaving any of them out needs no repair.
  if (!model.empty()) {
    out += "\"model\":";
    platform::json::append_string(out, model);
    out += ',';
  }
  out += "\"messages\":[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    out += i == 0 ? "{\"role\":" : ",{\"role\":";
    platform::json::append_string(out, messages[i].role);
    out += ",\"content\":";
    platform::json::append_string(out, messages[i].content);
    out += '}';
  }
  out += ']';
  if (response_format) {
    out += ",\"response_format\":{\"type\":";
    platform::json::append_string(out, response_format->type);
    out += ",\"json_schema\":{\"name\":";
    platform::json::append_string(out, response_format->json_schema.name);
    out += ",\"schema\":";
    platform::json::append_compact(out, *response_format->json_schema.schema);
    out += response_format->json_schema.strict ? ",\"strict\":true}}" : ",\"strict\":false}}";
  }
  if (temperature) {
    out += ",\"temperature\":";
    // The double goes through the JSON writer; the integer below can be formatted directly, since
    // its decimal digits are already valid JSON.
    platform::json::append_compact(out, Json(*temperature));
  }
  if (max_tokens) out += fmt::format(",\"max_tokens\":{}", *max_tokens);
  if (reasoning) {
    out += ",\"reasoning\":{\"effort\":";
    platform::json::append_string(out, reasoning->effort);
    out += '}';
  }
  out += stream ? ",\"stream\":true" : ",\"stream\":false";
  out += usage.include ? ",\"usage\":{\"include\":true}" : ",\"usage\":{\"include\":false}";
  if (provider) {
    out += ",\"provider\":{";
    bool first = true;
    // Writes the separating comma before every member but the first, whichever that turns out to
    // be. With only `zdr` set the result is {"zdr":true}; with `require_parameters` as well it is
    // {"require_parameters":true,"zdr":true}.
    const auto member = [&out, &first](std::string_view name) {
      if (!first) out += ',';
      first = false;
      platform::json::append_string(out, name);
      out += ':';
    };
    if (provider->require_parameters) {
      member("require_parameters");
      out += "true";
    }
    if (provider->data_collection) {
      member("data_collection");
      platform::json::append_string(out, *provider->data_collection);
    }
    if (provider->zdr) {
      member("zdr");
      out += "true";
    }
    out += '}';
  }
  if (!plugins.empty()) {
    out += ",\"plugins\":[";
    for (std::size_t i = 0; i < plugins.size(); ++i) {
      out += i == 0 ? "{\"id\":" : ",{\"id\":";
      platform::json::append_string(out, plugins[i].id);
      out += '}';
    }
    out += ']';
  }
  out += '}';
  return out;
}

EmbeddingRequest EmbeddingRequest::make(std::string model, std::vector<std::string> input) {
  return EmbeddingRequest{std::move(model), std::move(input)};
}

// Unlike a chat request, an empty model is still written, as "", and an empty input gives
// "input":[].
std::string EmbeddingRequest::to_bytes() const {
  std::string out = "{\"model\":";
  platform::json::append_string(out, model);
  out += ",\"input\":[";
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (i > 0) out += ',';
    platform::json::append_string(out, input[i]);
  }
  out += "]}";
  return out;
}

// ---- dialects ----

namespace {

// Google's effort names for the efforts it does not know.
std::string google_effort(const std::string& effort) {
  // Efforts not named here, such as "medium", pass through unchanged.
  if (effort == "max" || effort == "xhigh") return "high";
  if (effort == "none" || effort == "minimal") return "low";
  return effort;
}

// Google wants a thought signature on the first tool call of an assistant message;
// a call without one gets the marker that says none is known.
constexpr std::string_view kNoThoughtSignature = "uvmh_bkycnqs_idwjvjloq_puyhjwgrs";

// Looks only at the first call; later ones in the same message stay as they are. A message with no
// "tool_calls", or with an empty or non-array one, is left untouched.
void mark_first_tool_call(Json& message) {
  if (!message.is_object()) return;
  const auto calls = message.find("tool_calls");
  if (calls == message.end() || !calls->is_array() || calls->empty()) return;
  Json& first = calls->front();
  // A null call is turned into an object so that the marker has somewhere to go; a call of another
  // non-object type is left alone.
  if (first.is_null()) first = Json::object();
  if (!first.is_object()) return;
  if (const auto extra = first.find("extra_content"); extra != first.end() && extra->is_object()) {
    if (const auto google = extra->find("google"); google != extra->end() && google->is_object()) {
      // Any string counts as a signature, even an empty one, and is never overwritten.
      if (const auto sig = google->find("thought_signature"); sig != google->end() && sig->is_string()) return;
    }
  }
  // Replaces the whole "extra_content" value instead of merging into it. A call {"id":"c1"} keeps
  // its id and gains the nested google object after it.
  first["extra_content"] =
      Json::object({{"google", Json::object({{"thought_signature", std::string(kNoThoughtSignature)}})}});
}

}  // namespace

Json wire(Dialect dialect, Json body) {
  if (!body.is_object()) return body;
  // Comes before the dialect check because both dialects get "stream_options". A "stream" that is
  // false, missing or not a boolean adds nothing.
  if (const auto stream = body.find("stream"); stream != body.end() && stream->is_boolean() && stream->get<bool>()) {
    body["stream_options"] = Json::object({{"include_usage", true}});
  }
  if (dialect == Dialect::OpenRouter) return body;
  // Erasing a key that is absent does nothing, so these need no check first.
  body.erase("usage");
  body.erase("provider");
  body.erase("plugins");
  if (const auto reasoning = body.find("reasoning"); reasoning != body.end()) {
    // The effort is copied out because erasing "reasoning" destroys the text it came from and
    // invalidates the iterator. {"reasoning":{"effort":"xhigh"}} ends up as
    // "reasoning_effort":"high"; a "reasoning" without a string effort is removed with nothing in
    // its place.
    std::optional<std::string> effort;
    if (reasoning->is_object()) {
      if (const auto e = reasoning->find("effort"); e != reasoning->end() && e->is_string()) {
        effort = google_effort(e->get_ref<const std::string&>());
      }
    }
    body.erase("reasoning");
    if (effort) body["reasoning_effort"] = *effort;
  }
  if (const auto messages = body.find("messages"); messages != body.end() && messages->is_array()) {
    // Every message is tried whatever its role, since the helper itself skips those without tool
    // calls. Messages built by `to_json` hold only a role and content, so they pass through
    // unmarked.
    for (Json& message : *messages) mark_first_tool_call(message);
  }
  return body;
}

// ---- response records ----

namespace {

// The pattern of all the readers below: the field list ties JSON names to members of `out`,
// `rec::read` fills them, and a failure returns its message instead of a half-filled record.
rec::Result<PromptDetails> read_prompt_details(const Json& v) {
  PromptDetails out;
  auto r = rec::read(v, {"PromptDetails"},
                     {rec::defaulted("cached_tokens", out.cached_tokens),
                      rec::defaulted("cache_write_tokens", out.cache_write_tokens)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

rec::Result<CompletionDetails> read_completion_details(const Json& v) {
  CompletionDetails out;
  auto r = rec::read(v, {"CompletionDetails"}, {rec::defaulted("reasoning_tokens", out.reasoning_tokens)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// An optional record member: null reads as none.
template <class T>
rec::Result<std::optional<T>> read_optional_record(const Json& v, rec::Result<T> (*read)(const Json&)) {
  // Null is caught before `read` is called, so the record reader never sees it and cannot refuse
  // it.
  if (v.is_null()) return std::optional<T>{};
  auto r = read(v);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}

rec::Result<ReplyMessage> read_reply_message(const Json& v) {
  ReplyMessage out;
  auto r = rec::read(v, {"ReplyMessage"}, {rec::defaulted("content", out.content)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// A choice must have its message, while the content inside that message may be missing; code that
// takes the text has to handle an empty `content`.
rec::Result<Choice> read_choice(const Json& v) {
  Choice out;
  auto r = rec::read(
      v, {"Choice"},
      {rec::required("message", out.message, read_reply_message), rec::defaulted("finish_reason", out.finish_reason)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// The vector is required because an item is useless without it; a missing index stays 0.
rec::Result<EmbeddingItem> read_embedding_item(const Json& v) {
  EmbeddingItem out;
  auto r = rec::read(v, {"EmbeddingItem"},
                     {rec::defaulted("index", out.index), rec::required("embedding", out.embedding)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace

// The two detail members go through `read_optional_record`, so a null there reads as none. The
// lambdas are needed because that helper takes the inner reader as a second argument.
std::expected<Usage, std::string> Usage::from_json(const Json& v) {
  Usage out;
  auto r = rec::read(
      v, {"Usage"},
      {rec::defaulted("prompt_tokens", out.prompt_tokens), rec::defaulted("completion_tokens", out.completion_tokens),
       rec::defaulted("total_tokens", out.total_tokens), rec::defaulted("cost", out.cost),
       rec::defaulted("completion_tokens_details", out.completion_tokens_details,
                      [](const Json& x) { return read_optional_record(x, &read_completion_details); }),
       rec::defaulted("prompt_tokens_details", out.prompt_tokens_details,
                      [](const Json& x) { return read_optional_record(x, &read_prompt_details); })});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// Missing "choices" leave an empty list and no error, so a caller must check before taking the
// first one. "usage" is handed straight to `Usage::from_json`, without the null handling its
// detail members get.
std::expected<ChatResponse, std::string> ChatResponse::from_json(const Json& v) {
  ChatResponse out;
  auto r = rec::read(
      v, {"ChatResponse"},
      {rec::defaulted("id", out.id), rec::defaulted("model", out.model),
       rec::defaulted("choices", out.choices, [](const Json& x) { return rec::list<Choice>(x, read_choice); }),
       rec::defaulted("usage", out.usage, &Usage::from_json)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// Items stay in the order the list gives them, each with its own `index`; nothing here sorts them
// or compares `index` with the position.
std::expected<EmbeddingResponse, std::string> EmbeddingResponse::from_json(const Json& v) {
  EmbeddingResponse out;
  auto r = rec::read(
      v, {"EmbeddingResponse"},
      {rec::defaulted("model", out.model),
       rec::defaulted("data", out.data, [](const Json& x) { return rec::list<EmbeddingItem>(x, read_embedding_item); }),
       rec::defaulted("usage", out.usage, &Usage::from_json)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace openrouter

// The error's copies, moves and destruction, compiled here once.
template class platform::Variant<openrouter::ErrorCases::MissingKey, openrouter::ErrorCases::ClientStart,
                                 openrouter::ErrorCases::Api, openrouter::ErrorCases::Unreachable,
                                 openrouter::ErrorCases::TimedOut, openrouter::ErrorCases::Unreadable,
                                 openrouter::ErrorCases::Shape>;
