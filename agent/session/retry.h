/*
 * retry: TR-069's session retry policy. A failed session (no connection,
 * a refused handshake or challenge, a lost connection, an answer the
 * session cannot go on from) is retried for as long as it takes; the n-th
 * wait in a row is drawn from its range, and the session loop sleeps it
 * out. The session's own steps and the session loop (for a connection that
 * could not be made) post the retry.
 */
#ifndef ORVANE_RETRY_H
#define ORVANE_RETRY_H

#include <atomic>

/* Seconds the session loop waits before the retry. */
extern std::atomic<int> retry_interval;

/* A failed session: counts the attempt (RetryCount of the next Inform),
 * draws the wait before the next one from its TR-069 range and puts the
 * retry event on the list. */
int post_retry();
/* The wait range of the given failed attempt in a row (1 for the first):
 * min_wait * (multiplier/1000)^(n-1) to min_wait * (multiplier/1000)^n
 * seconds, n growing with the attempts up to growth_limit (the max-retries
 * setting; 1 to RETRY_GROWTH_MAX, anything else is RETRY_GROWTH_MAX).
 * Settings out of their TR-069 ranges count as the defaults (5 and 2000). */
#define RETRY_GROWTH_MAX 10
int session_retry_range(int attempt, int growth_limit, int min_wait, int multiplier, int *low,
                        int *high);
int get_random_time(int low, int high);
int my_pow(int a, int n);

#endif
