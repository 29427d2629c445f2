#pragma once
// Settling a job's memory cap after the job ended (blocking; run on the thread that
// supervises the job). A settling that fails still gives an outcome, which says so.
#include <optional>

#include "supervise/memory.h"
#include "supervise/memory/unix.h"

namespace supervise::settle {

std::optional<memory::Memory> settle(std::optional<memory::unix::Placed> placed);

}  // namespace supervise::settle
