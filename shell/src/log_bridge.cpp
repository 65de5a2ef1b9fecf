/*
 * Routes GLib's structured log messages to a replaceable hook. set_log_hook stores the hook in one
 * process-wide slot and makes writer GLib's log writer; writer then turns the fields of each
 * message into a LogRecord and passes it on. While the slot holds no hook, messages go to GLib's
 * default writer.
 */
#include "korvel_shell/log_bridge.hpp"

#include <glib.h>

#include <cstring>
#include <mutex>

namespace korvel_shell {
namespace {

// GLib keeps one writer per process; this is its user data, alive for the whole process.
struct HookSlot {
  std::mutex mutex;
  std::function<void(const LogRecord&)> hook;
};

HookSlot& slot() {
  static HookSlot* s = new HookSlot;  // never destroyed: GLib may log during exit
  return *s;
}

// Tests the most severe bit first; other bits are ignored, so G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL
// gives Error.
LogLevel level_of(GLogLevelFlags flags) {
  if (flags & G_LOG_LEVEL_ERROR) return LogLevel::Error;
  if (flags & G_LOG_LEVEL_CRITICAL) return LogLevel::Critical;
  if (flags & G_LOG_LEVEL_WARNING) return LogLevel::Warning;
  if (flags & G_LOG_LEVEL_MESSAGE) return LogLevel::Message;
  if (flags & G_LOG_LEVEL_INFO) return LogLevel::Info;
  return LogLevel::Debug;
}

GLogWriterOutput writer(GLogLevelFlags level, const GLogField* fields, gsize n_fields,
                        gpointer user_data) {
  auto* s = static_cast<HookSlot*>(user_data);
  std::function<void(const LogRecord&)> hook;
  {
    std::lock_guard lock(s->mutex);
    // Copied so that the hook runs without the mutex: a hook that calls set_log_hook would
    // otherwise deadlock.
    hook = s->hook;
  }
  if (!hook) return g_log_writer_default(level, fields, n_fields, nullptr);
  LogRecord record{level_of(level), {}, {}};
  for (gsize i = 0; i < n_fields; ++i) {
    const GLogField& f = fields[i];
    auto text = [&f] {
      const char* v = static_cast<const char*>(f.value);
      // A negative length marks a null-terminated value; otherwise the length alone bounds it.
      return f.length < 0 ? std::string(v) : std::string(v, static_cast<std::size_t>(f.length));
    };
    if (std::strcmp(f.key, "MESSAGE") == 0) record.message = text();
    if (std::strcmp(f.key, "GLIB_DOMAIN") == 0) record.domain = text();
  }
  try {
    hook(record);
  } catch (...) {
    return G_LOG_WRITER_UNHANDLED;
  }
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void set_log_hook(std::function<void(const LogRecord&)> hook) {
  static std::once_flag installed;
  HookSlot& s = slot();
  {
    std::lock_guard lock(s.mutex);
    s.hook = std::move(hook);
  }
  // GLib accepts a writer only once per process, so later calls just swap the hook.
  std::call_once(installed, [&s] { g_log_set_writer_func(writer, &s, nullptr); });
}

}  // namespace korvel_shell
