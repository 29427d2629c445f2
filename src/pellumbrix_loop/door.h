#pragma once
// The maker's model gateway, the door: an endpoint of the Responses API with
// server-sent events, reached with a bearer key of the maker's service, that reports
// what each reply cost in micro-dollars in its completion event.
//
// `DoorTransport` sends Responses requests there (the tool choice "required", no
// "include") and keeps the cost the last completed reply reported. `DoorGenerator`
// asks for the next action through the "next_action" tool, retries transient
// failures (waits of 2, 4 and 8 seconds on its clock) and books the billed cost;
// a step never fails.
//
// The bearer key goes only into the Authorization header, which the HTTP client
// never shows. A transport serves several requests at once, each on its caller's
// thread, as every transport does: the last cost is kept per calling thread, so a
// caller reads the cost of its own last reply. The slots are guarded by a lock held
// only while one is emptied, written or read. Copies of a transport share them.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "codex_transport/transport.h"
#include "pellumbrix_loop/error.h"
#include "pellumbrix_loop/models.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/secret_text.h"
#include "user_home/key_files.h"

namespace pellumbrix_loop::door {

using Json = nlohmann::ordered_json;

// The door's address when VELQUARINE_DOOR_URL names none: the maker's site.
inline constexpr std::string_view default_door_url = "https://velquarine.com";
// The bearer key file under the user's folder.
inline constexpr std::string_view bearer_file = user_home::key_files::bearer.path;

// The Responses body that the Codex transport writes, with "tool_choice" "required"
// in place of "auto" and no "include" member (the last member moved into its place).
Json request_body(const codex_transport::transport::Request& request);

// The "cost_microusd" of the first "response.completed" event of a response body
// that carries one as an integer from 0 to 2^64 - 1.
std::optional<std::uint64_t> reported_cost(std::string_view body);

// Finds that cost while a body streams in, holding only the unfinished line.
class CostScanner {
 public:
  void feed(std::string_view chunk);
  // The cost, once the body has ended.
  std::optional<std::uint64_t> finish();

 private:
  void line(std::string_view text);

  std::string partial_;
  std::optional<std::uint64_t> cost_;
};

class DoorTransport final : public codex_transport::transport::Transport {
 public:
  // The address from VELQUARINE_DOOR_URL (else the default), the key from
  // VELQUARINE_API_KEY (else ~/.velquarine/bearer); no key is `NotSetUp`.
  static Result<DoorTransport> from_env();
  // The transport of the address (trailing slashes dropped, "/v1/responses" added)
  // and the key (trimmed; an empty one is refused, `NotSetUp`).
  static Result<DoorTransport> make(std::string_view address, std::string_view key);

  const std::string& endpoint() const { return endpoint_; }
  // The cost in micro-dollars that the last reply completed on the calling thread
  // reported.
  std::optional<std::uint64_t> last_cost() const;

  codex_transport::transport::Result<codex_transport::transport::Reply> respond_streaming(
      const codex_transport::transport::Request& request, const codex_transport::transport::OnDelta& on_delta,
      std::stop_token stop = {}) const override;

 private:
  struct Slot {
    std::mutex mutex;
    std::map<std::thread::id, std::uint64_t> costs;  // absent: no cost
  };

  DoorTransport(std::string endpoint, platform::SecretText bearer);

  std::string endpoint_;
  platform::SecretText bearer_;
  platform::http::Client client_;
  std::shared_ptr<Slot> last_cost_;
};

class DoorGenerator final : public models::Generate {
 public:
  DoorGenerator(DoorTransport transport, std::string model, std::optional<std::string> effort, std::string cache_key,
                const platform::clock::Clock& clock = platform::clock::real())
      : transport(std::move(transport)),
        model(std::move(model)),
        cache_key(std::move(cache_key)),
        effort(std::move(effort)),
        clock_(&clock) {}

  DoorTransport transport;
  std::string model;
  std::string cache_key;
  std::optional<std::string> effort;
  // A stop request abandons the call in flight and the waits between attempts.
  std::stop_token stop;

  // The step's request: the next_action tool, no format, no images.
  codex_transport::transport::Request request(std::string_view system, std::string_view prompt) const;
  models::Generated generate(std::string_view system, std::string_view prompt) override;

 private:
  const platform::clock::Clock* clock_;
};

}  // namespace pellumbrix_loop::door
