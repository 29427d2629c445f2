#include "quorb/runs/error.h"

#include "quorb/task/error.h"

namespace quorb::runs {

Error Error::of_store(const quorb::task::Error& error, std::string_view before) {
  using Kind = quorb::task::Error::Kind;
  std::string message = std::string(before).append(error.message());
  switch (error.kind()) {
    case Kind::NotFound: return not_found(std::move(message));
    case Kind::Busy:
    case Kind::WorkspaceBusy: return busy(std::move(message));
    case Kind::Io: return io(std::move(message));
    default: return refused(std::move(message));
  }
}

}  // namespace quorb::runs

