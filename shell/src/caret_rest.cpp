// GTK's entries stop blinking their caret after gtk-cursor-blink-timeout seconds without input;
// WebKit takes the desktop's gtk-cursor-blink and gtk-cursor-blink-time (passed on to the web
// process whenever they change) but not the time-out, and blinks for as long as a field has the
// focus: each blink is a repaint and a round of messages between this process and the web
// process, 1–2 % of a core in each while a form waits for its user. Here the time-out is
// kept for it: when it passes without input, the blink time becomes a day, so that the caret
// animation comes to rest at its next blink; the next input gives the desktop's blink time back.
// The caret rests in the phase it was in; a caret that starts while at rest (a field focused by
// the page) shows steadily.

#include "caret_rest.hpp"

#include <glib.h>

#include <climits>
#include <initializer_list>

namespace korvel_shell {
namespace {

constexpr const char* kBlinkTime = "gtk-cursor-blink-time";

// One per view, owned by the view's object data.
struct CaretRest {
  GtkSettings* settings = nullptr;  // the screen's: lives as long as the process
  guint timer = 0;
  gulong blink_handler = 0;
  bool resting = false;  // the blink time is ours

  CaretRest() = default;
  CaretRest(const CaretRest&) = delete;
  CaretRest& operator=(const CaretRest&) = delete;
  ~CaretRest() {
    if (timer != 0) g_source_remove(timer);
    if (blink_handler != 0) g_signal_handler_disconnect(settings, blink_handler);
    wake();
  }

  void wake() {
    if (!resting) return;
    resting = false;
    // Back to the desktop's value (or GTK's default), which notifies WebKit.
    gtk_settings_reset_property(settings, kBlinkTime);
  }

  void arm() {
    if (timer != 0) g_source_remove(timer);
    timer = 0;
    int timeout = 0;
    g_object_get(settings, "gtk-cursor-blink-timeout", &timeout, nullptr);
    // GTK blinks for ever with a time-out of G_MAXINT (or one too long to count in ms).
    if (timeout <= 0 || timeout >= INT_MAX / 1000) return;
    timer = g_timeout_add_seconds(static_cast<guint>(timeout), &CaretRest::on_timeout, this);
  }

  static gboolean on_timeout(gpointer data) {
    auto* rest = static_cast<CaretRest*>(data);
    rest->timer = 0;
    gboolean blink = FALSE;
    int blink_ms = 0;
    g_object_get(rest->settings, "gtk-cursor-blink", &blink, kBlinkTime, &blink_ms, nullptr);
    // A caret that does not blink, or blinks no more than once a day, is already at rest.
    if (blink && blink_ms < kRestingCaretBlinkMs) {
      g_object_set(rest->settings, kBlinkTime, kRestingCaretBlinkMs, nullptr);
      rest->resting = true;
    }
    return G_SOURCE_REMOVE;
  }

  // Whoever changes the blinking itself (the desktop, the window's steady caret) owns the blink
  // time from then on.
  static void on_blink_changed(GtkSettings*, GParamSpec*, gpointer data) {
    static_cast<CaretRest*>(data)->resting = false;
  }

  static gboolean on_input(GtkWidget*, GdkEvent*, gpointer data) {
    auto* rest = static_cast<CaretRest*>(data);
    rest->wake();
    rest->arm();
    return FALSE;  // the event goes on as usual
  }
};

}  // namespace

void rest_caret_when_idle(GtkWidget* view) {
  auto* rest = new CaretRest();
  rest->settings = gtk_widget_get_settings(view);
  g_object_set_data_full(G_OBJECT(view), "korvel-caret-rest", rest,
                         [](gpointer data) { delete static_cast<CaretRest*>(data); });
  rest->blink_handler = g_signal_connect(rest->settings, "notify::gtk-cursor-blink",
                                         G_CALLBACK(&CaretRest::on_blink_changed), rest);
  for (const char* signal : {"key-press-event", "button-press-event", "focus-in-event"}) {
    g_signal_connect(view, signal, G_CALLBACK(&CaretRest::on_input), rest);
  }
  rest->arm();
}

}  // namespace korvel_shell
