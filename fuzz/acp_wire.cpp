// Fuzz target for what an ACP agent writes: lines as the client classifies them,
// JSON-RPC errors with their readings, session updates, permission requests, the
// opening and prompt records, and Devin's turn statistics; and for what the
// adapters read from users and files: OpenCode model names and configurations,
// Grok Build model ids, login files and times, Devin configurations. The first
// byte picks the reader, the rest is its input. Every reader must give a value or
// nothing for any bytes, never crash, throw or hang.
//
//   build-fuzz/fuzz/fuzz_acp_wire -max_total_time=300 fuzz/corpus-acp_wire
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "acp_client/devin.h"
#include "acp_client/grok.h"
#include "acp_client/opencode.h"
#include "acp_client/wire.h"
#include "dispatch.h"
#include "platform/json_text.h"
#include "platform/text.h"

namespace {

using fuzz::trap;
namespace wire = acp_client::wire;

// A line: classified; a request's reply echoes its id; an error's readings hold.
void line(std::string_view bytes) {
  auto incoming = wire::classify(bytes);
  if (!incoming) return;
  if (auto* call = std::get_if<wire::Request>(&*incoming)) {
    trap(!call->id->is_null());
    const auto echoed = wire::reply(*call->id, wire::RpcError::method_not_found(call->method));
    trap(echoed["id"] == *call->id);
    (void)wire::read_permission_request(*call->params);
  } else if (auto* notice = std::get_if<wire::Notification>(&*incoming)) {
    (void)wire::parse_update(*notice->params);
    (void)acp_client::devin::TurnStats::parse(wire::folded(*notice->params));
  } else if (auto* reply = std::get_if<wire::Reply>(&*incoming)) {
    if (auto* error = std::get_if<wire::RpcError>(&reply->outcome)) {
      (void)error->limited();
      (void)error->retryable();
      (void)error->reason();
    } else {
      const auto& result = std::get<wire::Box>(reply->outcome);
      (void)wire::read_initialized(*result);
      if (auto opened = wire::read_opened(*result)) (void)opened->model();
      (void)wire::read_prompted(*result);
    }
  }
}

// A free JSON value as params of each kind of message.
void params(std::string_view bytes) {
  auto value = wire::read_json(bytes);
  if (!value) return;
  if (auto update = wire::parse_update(*value)) {
    if (auto* plan = std::get_if<wire::update::Plan>(&update->second)) {
      for (const auto& entry : plan->entries) (void)wire::to_json(entry);
    }
  }
  if (auto request = wire::read_permission_request(*value)) {
    (void)request->allow();
    (void)request->allow_once();
    (void)request->reject();
    (void)request->tool_call.written_paths();
  }
  if (auto error = wire::read_rpc_error(*value)) (void)error->reason();
  std::vector<std::string> texts;
  wire::collect_messages(wire::folded(*value), 0, texts);
}

// A model name: one that parses displays as written and reaches OpenCode's
// configuration unchanged; configuration text is merged or dropped, never thrown on.
void opencode_inputs(std::string_view bytes) {
  namespace opencode = acp_client::opencode;
  (void)opencode::asking_config(std::string(bytes));
  if (auto value = wire::read_json(bytes)) (void)opencode::RefusalData::parse(*value);
  auto model = opencode::Model::parse(bytes);
  if (!model) {
    trap(platform::text::is_utf8(model.error()));
    return;
  }
  trap(model->display() == bytes);
  for (auto mode : {opencode::Permission::Full, opencode::Permission::Workspace, opencode::Permission::Guarded}) {
    const auto environment = opencode::environment(*model, mode, "db");
    auto config = wire::read_json(environment.at(0).second);
    trap(config.has_value() && (*config)["model"] == model->display());
  }
  trap(opencode::admits(*model, model->display()));
}

// Grok Build's model ids, login file and dates, and hook plugin; Devin's hooked
// configuration.
void grok_and_devin_inputs(std::string_view bytes) {
  namespace grok = acp_client::grok;
  (void)grok::parse_model(bytes);
  (void)grok::refusal(bytes);
  (void)grok::unix_seconds(bytes);
  (void)grok::login_seconds_left(bytes, 1'700'000'000);
  trap(platform::text::is_utf8(platform::json::compact(grok::hook_plugin(bytes, 600))));
  const auto hooked = acp_client::devin::hooked_config(std::string(bytes), bytes, 600);
  trap(hooked.is_object());
  trap(platform::text::is_utf8(platform::json::compact(hooked)));
}

const fuzz::Target targets[] = {line, params, opencode_inputs, grok_and_devin_inputs};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::dispatch(targets, data, size);
}
