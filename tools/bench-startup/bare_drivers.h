/* The drivers' work of the agent's idle screen, done bare: PKCS#11 modules loaded and their tokens
 * and certificates listed on a thread of its own, beside the window. */
#pragma once

#include <glib.h>

typedef struct BareDrivers BareDrivers;

/* Starts the thread over the `count` module files of `paths` (copied); `listed` is then called
 * once on the main loop's thread, when every module has been listed. NULL when no thread could be
 * started. */
BareDrivers* bare_drivers_start(const char* const* paths, int count, GSourceFunc listed,
                                gpointer data);

/* Whether the listing has ended (main thread). */
gboolean bare_drivers_done(const BareDrivers* drivers);

/* What was found, for the program's log: modules loaded, tokens, certificates. */
void bare_drivers_counts(const BareDrivers* drivers, int* modules, int* tokens, int* certificates);
