#pragma once
// The benchmark run's command line. `parse` turns the whole argument list (every
// invocation that names no mode) into one `Options` record or into the one error
// text the entry prints before it exits with 2; a missing task gives the usage text
// as that error. `-h` or `--help` (or the word help alone) gives a record with
// `help` set, which the entry answers with the usage on standard output. A number that would switch its limit off or
// could never be met (NaN, a negative, a zero that ends the run before it starts,
// a probability outside 0 to 1) and an effort the provider's models do not take
// are refused with the option's name and what it takes. Its only effect besides
// reading the arguments is reading the knowledge trust file. Pure otherwise; any
// thread.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "knowledge/remote.h"
#include "pellumbrix_loop/run.h"

namespace pellumbrix {

struct Options {
  // The step loop's limits; the fields the command line never sets keep these values.
  pellumbrix_loop::run::Limits limits = default_limits();
  std::string task;
  std::string model = "gpt-6.1-sol";
  std::string provider = "codex";
  std::string strong_model = "gpt-6-sol";
  std::string prompt = "Solve this task.";
  std::string kb = "on";
  knowledge::remote::TrustConfig kb_trust;
  std::optional<std::string> run_dir;
  std::optional<std::string> container_name;
  std::optional<std::string> effort = "medium";  // absent: `--effort default`
  std::optional<std::string> network;
  std::optional<std::string> kb_snapshot;
  std::optional<std::string> kb_private;
  std::optional<std::string> kb_private_grant;
  std::optional<std::string> kb_key_file;
  std::optional<std::string> kb_cache;
  std::optional<std::string> kb_embeddings;
  bool keep = false;
  bool check_grading = false;
  bool kb_lexical = false;
  // The arguments ask for the usage: nothing else in the record counts.
  bool help = false;

  static pellumbrix_loop::run::Limits default_limits();
};

// The usage text, without a final line break.
std::string_view usage();

// The whole argument list after the program name.
std::expected<Options, std::string> parse(std::span<const std::string> args);

}  // namespace pellumbrix
