#ifndef KORVEL_SIGNING_AGENT_LIB_PROGRAMS_H
#define KORVEL_SIGNING_AGENT_LIB_PROGRAMS_H

/* The agent's two programs, for the launcher (C) and the window program (C++, through
   programs.hpp). A launch link starts the launcher; while an agent runs, the launcher hands the
   link over and ends without loading the window's libraries. Otherwise it becomes the window
   program (the agent itself) by executing it in the same process. */

/* The launcher, relative to the installation folder (what a restart after an update starts). */
#define KORVEL_LAUNCHER_PROGRAM "bin/korvel-signing-agent"
/* The window program's folder, relative to the installation folder (the build may set another). */
#ifndef KORVEL_WINDOW_DIR
#define KORVEL_WINDOW_DIR "libexec"
#endif
/* The window program, relative to the launcher's folder. */
#define KORVEL_WINDOW_PROGRAM "../" KORVEL_WINDOW_DIR "/korvel-signing-agent-window"
/* Set by the launcher for the window program when the running agent did not take the hand-over
   in time: the reason. The window program then reports it and ends, as a start that met an
   agent which does not answer. */
#define KORVEL_UNANSWERED_VARIABLE "KORVEL_HANDOVER_UNANSWERED"

#endif
