// The entry routine: without an argument the process is the service and hands its main
// thread to the dispatcher; with one it runs a management command or prints its usage.
// Returns 0 on every path.
#pragma once

int QavlinMain(int argc, char** argv);
