// The administrator's commands for the system's own service, each run once per process by
// the command line. They print progress on the console and write their results as events.
#pragma once

bool IsServiceInstalled();
void CmdInstall();
void CmdRemove();
void CmdInfo();
void CmdStop();
void CmdStart();
