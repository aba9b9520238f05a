// SPDX-License-Identifier: ISC
#ifndef CPUSPEND_CHECK_MONITOR_CHECK_MONITOR_H
#define CPUSPEND_CHECK_MONITOR_CHECK_MONITOR_H

/* cpuspend-check-monitor, the whole program, for the one that answers to its name. */
int check_monitor_main(int argc, char *argv[]);

#endif
