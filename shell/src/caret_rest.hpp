#pragma once

// A text caret that stops blinking when nobody types, as GTK's own entries do.

#include <gtk/gtk.h>

namespace korvel_shell {

// The caret blink time that stands for a caret at rest: it looks steady, and WebKit's caret
// animation has nothing to do for a day.
inline constexpr int kRestingCaretBlinkMs = 24 * 60 * 60 * 1000;

// After the desktop's gtk-cursor-blink-timeout (seconds) without a key press, a button press or
// a focus change in `view`, puts the blinking caret to rest; the next such input lets it blink
// again. Lasts as long as `view`.
void rest_caret_when_idle(GtkWidget* view);

}  // namespace korvel_shell
