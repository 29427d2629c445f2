/*
 * Ends the cap's enforcement and turns an exception into an outcome marked unenforced, so only a
 * job without a placement yields none.
 */
#include "supervise/settle.h"

namespace supervise::settle {

std::optional<memory::Memory> settle(std::optional<memory::unix::Placed> placed) {
  if (!placed) return std::nullopt;
  try {
    return std::move(*placed).settle();
  } catch (...) {
    memory::Memory memory = placed->unsettled();
    memory.unenforced = "the supervisor couldn't settle the job's memory cap";
    return memory;
  }
}

}  // namespace supervise::settle
