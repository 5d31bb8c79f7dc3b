#pragma once

namespace tavrel::lib {

// Assembles the application shell (plugins, callbacks, context) and hands it control. Does not
// return: the process ends inside the shell's event loop. Every failure is fatal.
void run_app();

// Names the main thread and prepares it for a clean end on a stack overflow; called first by the
// process entry.
void prepare_main_thread();

} // namespace tavrel::lib
