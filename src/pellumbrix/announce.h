#pragma once
// The benchmark run's announcement lines: the start banner and the reference
// agent's line beside which the reward is printed. Pure; any thread.
#include <string>
#include <string_view>

#include "pellumbrix/options.h"
#include "pellumbrix/tbench.h"

namespace pellumbrix {

// "pellumbrix · {task} · {model} (effort {}){route} · {steps}, {time}, ${usd} ·
// network {}" and a line feed. The models are the ones the provider runs
// (`run_model`), so a claude run names "opus" where the slug is a default name.
std::string banner(const Options& options, std::string_view network);

// The line under the banner of a `--check-grading` run, which calls no model.
std::string_view grading_check_header();

// The reference agent on this task: the long form before the run, the short one
// after the result line. Each ends in a line feed.
std::string reference_line(const tbench::Baseline& baseline);
std::string reference_line_short(const tbench::Baseline& baseline);

}  // namespace pellumbrix
