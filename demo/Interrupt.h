#pragma once
// Ctrl-C (SIGINT) and SIGTERM only raise a flag: the driver notices it at its next wait and winds the
// program's objects down in order, so that the state database keeps the restore for the next run.

namespace UlvoDemo {

void installInterruptHandlers();
bool interrupted();

// Thrown by a wait that noticed the flag.
struct Interrupted {};

}  // namespace UlvoDemo
