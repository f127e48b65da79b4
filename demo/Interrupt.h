#pragma once
// Ctrl-C (SIGINT) and SIGTERM only raise a flag: the driver notices it at its next wait and winds the
// program's objects down in order, so that the state database keeps the restore for the next run. A
// second signal, or one that comes while the program winds down, ends the process at once.

namespace UlvoDemo {

void installInterruptHandlers();
bool interrupted();
// From here on a signal ends the process at once.
void windingDown();

// Thrown by a wait that noticed the flag.
struct Interrupted {};

}  // namespace UlvoDemo
