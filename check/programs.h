// SPDX-License-Identifier: ISC
#ifndef CPUSPEND_CHECK_PROGRAMS_H
#define CPUSPEND_CHECK_PROGRAMS_H

/* The checkers, each the whole program of the name it answers to. */

int check_limit_main(int argc, char *argv[]);
int check_monitor_main(int argc, char *argv[]);

#endif
