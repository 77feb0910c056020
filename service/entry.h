// The entry routine: without an argument the process is the service and hands its main
// thread to the dispatcher; with one it runs a management command or prints its usage.
// Returns 0 on every path but one: the service that ended by itself, having served nothing.
#pragma once

// The exit status of a service process whose service ended by itself.
constexpr int kServedNothing = 1;

int QavlinMain(int argc, char** argv);
