#include "platform/log.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <type_traits>

namespace platform::log {
namespace {

struct Installed {
  std::mutex mutex;
  std::shared_ptr<Sink> sink;
  std::atomic<bool> any{false};
};

Installed& installed_sink() {
  static Installed installed;
  return installed;
}

std::shared_ptr<Sink> current_sink() {
  Installed& state = installed_sink();
  if (!state.any.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(state.mutex);
  return state.sink;
}

}  // namespace

std::string_view to_string(Level level) {
  switch (level) {
    case Level::Error: return "error";
    case Level::Warn: return "warn";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "info";
}

std::string Field::text() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

const Field* Event::field(std::string_view name) const {
  for (const Field& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::optional<std::string> Event::text(std::string_view name) const {
  const Field* f = field(name);
  if (f == nullptr) return std::nullopt;
  return f->text();
}

std::optional<std::uint64_t> Event::number(std::string_view name) const {
  const Field* f = field(name);
  if (f == nullptr) return std::nullopt;
  if (const auto* n = std::get_if<std::uint64_t>(&f->value)) return *n;
  return std::nullopt;
}

std::vector<std::string_view> Event::field_names() const {
  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (const Field& f : fields) names.push_back(f.name);
  return names;
}

bool enabled(std::string_view target, Level level) {
  const auto sink = current_sink();
  return sink != nullptr && sink->enabled(target, level);
}

void emit(const Event& event) {
  const auto sink = current_sink();
  if (sink != nullptr && sink->enabled(event.target, event.level)) sink->write(event);
}

std::shared_ptr<Sink> install(std::shared_ptr<Sink> sink) {
  Installed& state = installed_sink();
  std::lock_guard lock(state.mutex);
  std::swap(state.sink, sink);
  state.any.store(state.sink != nullptr, std::memory_order_release);
  return sink;
}

class Capture::Recorder final : public Sink {
 public:
  explicit Recorder(std::string target) : target_(std::move(target)) {}

  bool enabled(std::string_view target, Level) const override { return target_.empty() || target == target_; }

  void write(const Event& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  std::string target_;
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

Capture::Capture(std::string target) : recorder_(std::make_shared<Recorder>(std::move(target))) {
  previous_ = install(recorder_);
}

Capture::~Capture() {
  // Put the previous sink back only if this capture is still the one in place.
  Installed& state = installed_sink();
  std::lock_guard lock(state.mutex);
  if (state.sink == recorder_) {
    state.sink = std::move(previous_);
    state.any.store(state.sink != nullptr, std::memory_order_release);
  }
}

std::vector<Event> Capture::events() const { return recorder_->events(); }

std::vector<Event> Capture::with_message(std::string_view message) const {
  std::vector<Event> out;
  for (Event& e : recorder_->events()) {
    if (e.message == message) out.push_back(std::move(e));
  }
  return out;
}

void Capture::clear() { recorder_->clear(); }

}  // namespace platform::log
