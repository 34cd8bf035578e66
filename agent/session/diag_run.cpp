/*
 * diag_run: the diagnostics thread (diag_run.h).
 */
#include "session/diag_run.h"

#include "model/TRF_param.h"
#include "model/dev_func.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/event.h"

#include <dev_iface.h>

#include <pthread.h>
#include <semaphore.h>

static const char LOG_UNIT[] = "diag_run";

static pthread_mutex_t diag_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t diag_cond = PTHREAD_COND_INITIALIZER;
static bool diag_asked, diag_running, diag_thread_started;

/* The ACS hears of the end of a diagnostic in the next session. */
static void report_end()
{
    if (add_event("8 DIAGNOSTICS COMPLETE", "") == 0)
        sem_post(&SEM_INFORM);
}

static void *diag_thread(void *)
{
    pthread_mutex_lock(&diag_lock);
    for (;;) {
        while (!diag_asked)
            pthread_cond_wait(&diag_cond, &diag_lock);
        diag_asked = false;
        diag_running = true;
        pthread_mutex_unlock(&diag_lock);

        auto fn = reinterpret_cast<dev_void_fn>(dev_lookup(dev_diagnostic_func));
        LOG(MOD_TRF, 3, "Run the requested diagnostics\n");
        int rc = fn ? fn() : -1;
        if (fn && rc == DEV_DIAG_CANCELED) {
            LOG(MOD_TRF, 3, "Diagnostics cancelled by the ACS: nothing to report\n");
        } else {
            LOG(MOD_TRF, 3, "Diagnostics ended (%d)\n", rc);
            report_end();
        }

        pthread_mutex_lock(&diag_lock);
        diag_running = false;
        pthread_cond_broadcast(&diag_cond);
    }
    return nullptr;
}

int request_diagnostic()
{
    pthread_mutex_lock(&diag_lock);
    if (!diag_thread_started) {
        pthread_t t;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        diag_thread_started = pthread_create(&t, &attr, diag_thread, nullptr) == 0;
        pthread_attr_destroy(&attr);
        if (!diag_thread_started) {
            pthread_mutex_unlock(&diag_lock);
            LOG(MOD_TRF, 1, "Can't start the diagnostics thread\n");
            report_end();
            return -1;
        }
    }
    diag_asked = true;
    pthread_cond_broadcast(&diag_cond);
    pthread_mutex_unlock(&diag_lock);
    return 0;
}

void wait_diagnostic_idle()
{
    pthread_mutex_lock(&diag_lock);
    while (diag_asked || diag_running)
        pthread_cond_wait(&diag_cond, &diag_lock);
    pthread_mutex_unlock(&diag_lock);
}
