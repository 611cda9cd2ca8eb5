// The leak check of a build with AddressSanitizer (LeakSanitizer). Daemons
// end with _exit, which skips the check the sanitizer would run at a normal
// exit: they run it themselves just before.
#ifndef COREMZ_LEAKCHECK_H
#define COREMZ_LEAKCHECK_H

// Looks for memory nothing points to any more and writes a report of it
// to standard error; true when there was some. In a build without the
// sanitizer it does nothing and gives false.
bool run_leak_check();

#endif
