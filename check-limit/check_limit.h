// SPDX-License-Identifier: ISC
#ifndef CPUSPEND_CHECK_LIMIT_CHECK_LIMIT_H
#define CPUSPEND_CHECK_LIMIT_CHECK_LIMIT_H

/* cpuspend-check-limit, the whole program, for the one that answers to its name. */
int check_limit_main(int argc, char *argv[]);

#endif
