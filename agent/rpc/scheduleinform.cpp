/*
 * scheduleinform: Reboot (a "dev_reboot" task and the command key kept in
 * agent.conf for the next start) and ScheduleInform (a detached thread per
 * request that waits and then raises "M ScheduleInform").
 *
 * sch_inform is written by the handler thread and copied by each delay
 * thread under sch_lock before the handler can write it again.
 */
#include "rpc/scheduleinform.h"

#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/event.h"
#include "session/soapgen.h"
#include "transfer/cpe_task_list.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <semaphore.h>
#include <sys/select.h>

static const char LOG_UNIT[] = "scheduleinform";

sch_inform_req sch_inform;

/* Follows first children downwards until an element of exactly that name. */
static mxml_node_t *first_child_named(mxml_node_t *method, const char *name)
{
    for (mxml_node_t *n = mxmlGetFirstChild(method); n; n = mxmlGetFirstChild(n)) {
        while (n && mxmlGetType(n) != MXML_ELEMENT)
            n = mxmlGetNextSibling(n);
        if (!n)
            return nullptr;
        if (strcmp(mxmlGetElement(n), name) == 0)
            return n;
    }
    return nullptr;
}

static int reboot_fault()
{
    return gen_method_fault(xmlroot, "Reboot", 9002) ? 0 : -1;
}

int process_reboot(mxml_node_t *method)
{
    mxml_node_t *key = first_child_named(method, "CommandKey");
    if (!key) {
        LOG(MOD_SESSION, 1, "Reboot without CommandKey\n");
        return reboot_fault();
    }
    const char *text = mxmlGetOpaque(key);
    agent_conf conf;
    if (get_agent_conf(&conf) != 0) {
        LOG(MOD_SESSION, 1, "Can't read agent.conf\n");
        return reboot_fault();
    }
    COPY_FIELD(conf.reboot_cmd_key, text ? text : "");
    conf.flag_reboot = 1;
    if (set_agent_conf(&conf) != 0) {
        LOG(MOD_SESSION, 1, "Can't write agent.conf\n");
        return reboot_fault();
    }
    if (add_task_list("dev_reboot", nullptr) != 0) {
        LOG(MOD_SESSION, 1, "Add task list failed, dev_reboot\n");
        return reboot_fault();
    }
    if (!gen_soap_frame("RebootResponse"))
        return -1;
    return 0;
}

static bool all_digits(const char *text)
{
    size_t n = strnlen(text, 32);
    for (size_t i = 0; i < n; i++)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

int get_argument_val(mxml_node_t *method, sch_inform_req *request)
{
    mxml_node_t *c = mxmlGetFirstChild(method);
    if (!c) {
        LOG(MOD_SESSION, 1, "empty method body\n");
        return -1;
    }
    bool have_delay = false, have_key = false;
    for (; c && !(have_delay && have_key); c = mxmlGetNextSibling(c)) {
        if (mxmlGetType(c) != MXML_ELEMENT)
            continue;
        const char *name = mxmlGetElement(c);
        const char *text = mxmlGetOpaque(c);
        if (strcmp(name, "DelaySeconds") == 0) {
            if (!text || !*text) {
                LOG(MOD_SESSION, 1, "argument DelaySeconds is empty\n");
                return -1;
            }
            if (!all_digits(text)) {
                LOG(MOD_SESSION, 1, "ScheduleInform request argument is invalid!\n");
                return -1;
            }
            /* More digits than an int holds are refused like any bad number. */
            errno = 0;
            char *end;
            long v = strtol(text, &end, 10);
            if (*end != '\0' || errno == ERANGE || v > 0x7fffffffL) {
                LOG(MOD_SESSION, 1, "ScheduleInform request argument is invalid!\n");
                return -1;
            }
            request->delay_seconds = static_cast<int>(v);
            have_delay = true;
        } else if (strcmp(name, "CommandKey") == 0) {
            COPY_FIELD(request->command_key, text ? text : "");
            have_key = true;
        }
    }
    if (!have_delay || !have_key) {
        LOG(MOD_SESSION, 1, "Only have one argument or none in ACS request\n");
        return -1;
    }
    return 0;
}

static pthread_mutex_t sch_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t sch_copied = PTHREAD_COND_INITIALIZER;
static bool sch_taken = true;

void *func_delay_seconds(void *request)
{
    pthread_mutex_lock(&sch_lock);
    sch_inform_req mine = *static_cast<sch_inform_req *>(request);
    sch_taken = true;
    pthread_cond_signal(&sch_copied);
    pthread_mutex_unlock(&sch_lock);

    struct timeval tv = {mine.delay_seconds, 0};
    if (select(0, nullptr, nullptr, nullptr, &tv) < 0) {
        LOG(MOD_SESSION, 1, "time wait fail!\n");
        return nullptr;
    }
    if (add_event("M ScheduleInform", mine.command_key) == 0) {
        LOG(MOD_SESSION, 3, "POST INFORM\n");
        sem_post(&SEM_INFORM);
    } else {
        LOG(MOD_SESSION, 1, "Add M ScheduleInform node in event list failed\n");
    }
    return nullptr;
}

int process_delay_time(sch_inform_req *request)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0 ||
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) {
        LOG(MOD_SESSION, 1, "time wait fail!\n");
        return -1;
    }
    pthread_t t;
    pthread_mutex_lock(&sch_lock);
    sch_taken = false;
    int err = pthread_create(&t, &attr, func_delay_seconds, request);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        sch_taken = true;
        pthread_mutex_unlock(&sch_lock);
        LOG(MOD_SESSION, 1, "create delay thread failed: %s\n",
            err == EAGAIN   ? "lack of resources"
            : err == EINVAL ? "invalid arguments"
                            : "other");
        return 0;
    }
    while (!sch_taken)
        pthread_cond_wait(&sch_copied, &sch_lock);
    pthread_mutex_unlock(&sch_lock);
    return 0;
}

int process_schedule_inform(mxml_node_t *method)
{
    sch_inform_req req = {};
    if (get_argument_val(method, &req) != 0) {
        LOG(MOD_SESSION, 1, "parse schedule inform argument fail!\n");
        return gen_method_fault(xmlroot, "ScheduleInform", 9003) ? 0 : -1;
    }
    pthread_mutex_lock(&sch_lock);
    sch_inform = req;
    pthread_mutex_unlock(&sch_lock);
    if (!gen_soap_frame("ScheduleInformResponse")) {
        LOG(MOD_SESSION, 1, "Generate Schedule inform respose fail!\n");
        return -1;
    }
    return process_delay_time(&sch_inform);
}
