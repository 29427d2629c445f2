#pragma once
// The program's structured event seam. Code that reports what it does emits
// events: a target (the component, such as "orwick"), the module that emitted it, a
// level, a lower-case message and named fields. Where such events are behaviour,
// tests check them through a `Capture`.
//
// Nothing is installed by default, so events go nowhere and cost one atomic read.
// Callers whose fields are costly to build (rendered headers, body text) ask
// `enabled` first and build the event only when it is. `install` puts one sink in
// place for the whole process; `emit` and `enabled` may be called from any thread,
// and the sink must accept concurrent calls.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::log {

enum class Level { Error, Warn, Info, Debug, Trace };

// "error", "warn", "info", "debug", "trace".
std::string_view to_string(Level level);

// A field's value: a text, an unsigned or signed integer, a float or a flag.
using Value = std::variant<std::string, std::uint64_t, std::int64_t, double, bool>;

struct Field {
  std::string name;
  Value value;

  // The value as text: the text itself, integers in decimal, flags as true/false.
  std::string text() const;
};

struct Event {
  std::string target;
  std::string module;
  Level level = Level::Info;
  std::string message;
  std::vector<Field> fields;  // in the order the emitter gave them

  // The first field of that name, or null.
  const Field* field(std::string_view name) const;
  // Its text; none when there is no such field.
  std::optional<std::string> text(std::string_view name) const;
  // Its value when it is an unsigned integer.
  std::optional<std::uint64_t> number(std::string_view name) const;
  std::vector<std::string_view> field_names() const;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(std::string_view target, Level level) const = 0;
  virtual void write(const Event& event) = 0;
};

// Whether an event of this target and level reaches the installed sink.
bool enabled(std::string_view target, Level level);

// Hands the event to the installed sink when it is enabled for it.
void emit(const Event& event);

// Puts `sink` in place (null removes it) and returns the one it replaces.
std::shared_ptr<Sink> install(std::shared_ptr<Sink> sink);

// Records every event of every level, optionally of one target only, from its
// construction until its destruction, which puts the previous sink back. For tests:
// one capture at a time per process.
class Capture {
 public:
  // `target` empty: every target.
  explicit Capture(std::string target = {});
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Event> events() const;
  // The events with this message, in emission order.
  std::vector<Event> with_message(std::string_view message) const;
  void clear();

 private:
  class Recorder;
  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<Sink> previous_;
};

}  // namespace platform::log
