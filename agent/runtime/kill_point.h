/*
 * kill_point: named places where a test may have the agent killed, to
 * stand for a power cut at exactly that instant. Only when the environment
 * variable ORVANE_TEST_KILL_AT names the point does anything happen; the
 * process then ends by SIGKILL, with no clean-up of any kind.
 */
#ifndef ORVANE_KILL_POINT_H
#define ORVANE_KILL_POINT_H

void kill_point(const char *name);

#endif
