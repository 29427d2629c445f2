#pragma once
// Steps on open models served by Vertex AI through its OpenAI-compatible chat
// endpoint, reached with the OpenRouter client and a Google access token that the
// user keeps fresh in a token file. Each step asks for a schema-typed next action
// and prices it from the built-in list prices.
//
// The token is read from its file at every step (never kept), so a token refreshed
// between steps is used from the next step on; it goes only into the request's
// Authorization header. The generator holds no state that changes: steps may run on
// several threads at once, each with its own client.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pellumbrix_loop/models.h"
#include "platform/clock.h"
#include "user_home/key_files.h"

namespace pellumbrix_loop::vertex {

// The OpenAI-compatible endpoint of Vertex AI for the maker's project, used when
// VERTEX_BASE_URL names none.
inline constexpr std::string_view default_base_url =
    "https://aiplatform.googleapis.com/v1/projects/velquarine/locations/global/endpoints/openapi";
// The token file under the user's folder, when VERTEX_TOKEN_FILE names none.
inline constexpr std::string_view token_file = user_home::key_files::vertex_token.path;

// VERTEX_TOKEN_FILE when set and not empty, else the token file in the user's
// folder; none without either.
std::optional<std::filesystem::path> token_path();
// The token of that file, trimmed: "can't read the Vertex token at {}: {}" (`Io`,
// or `Malformed` for a text that is not UTF-8) or "the Vertex token at {} is empty"
// (`NotSetUp`) when there is none.
Result<std::string> read_token(const std::filesystem::path& path);
// Dollars for those tokens at the model's list price; none for a model without one.
std::optional<double> cost(std::string_view model, std::uint64_t input_tokens, std::uint64_t output_tokens);

class VertexGenerator final : public models::Generate {
 public:
  VertexGenerator(std::string model, std::string base_url, std::filesystem::path token_path,
                  std::optional<std::string> effort, const platform::clock::Clock& clock = platform::clock::real())
      : model(std::move(model)),
        base_url(std::move(base_url)),
        token_path(std::move(token_path)),
        effort(std::move(effort)),
        clock_(&clock) {}

  // Checks once that the token file reads; the base address from VERTEX_BASE_URL
  // when it is not blank, else `default_base_url`. No home folder is `NotSetUp`.
  static Result<VertexGenerator> from_env(std::string model, std::optional<std::string> effort);

  std::string model;
  std::string base_url;
  std::filesystem::path token_path;
  std::optional<std::string> effort;

  models::Generated generate(std::string_view system, std::string_view prompt) override;

  // The clock of the client's waits between retries and of the step's duration.
  VertexGenerator& set_clock(const platform::clock::Clock& clock) {
    clock_ = &clock;
    return *this;
  }

 private:
  const platform::clock::Clock* clock_;
};

}  // namespace pellumbrix_loop::vertex
