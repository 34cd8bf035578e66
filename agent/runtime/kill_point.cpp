/*
 * kill_point: SIGKILL at a point named by ORVANE_TEST_KILL_AT.
 */
#include "runtime/kill_point.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

void kill_point(const char *name)
{
    const char *at = getenv("ORVANE_TEST_KILL_AT");
    if (at && name && strcmp(at, name) == 0)
        kill(getpid(), SIGKILL);
}
