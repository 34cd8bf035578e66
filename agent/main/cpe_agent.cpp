/*
 * cpe_agent: main of orvane. Parses the command line, opens the system log
 * and runs the start-up steps in order; the first failure ends the process
 * with status 255. After start-up the main thread stays in the agent's
 * service loop for ever.
 */
#include "connreq/conn_req_server.h"
#include "connreq/stun_client.h"
#include "connreq/command_channel.h"
#include "connreq/xmpp.h"
#include "model/CLI.h"
#include "runtime/global_res.h"
#include "main/init.h"
#include "runtime/logger.h"
#include "runtime/settings_hook.h"
#include "session/event.h"
#include "session/periodic_timer.h"
#include "session/session_loop.h"
#include "session/cpe_task_list.h"
#include "transfer/transfercomplete.h"
#include "transfer/trf_scheduler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

static const char LOG_UNIT[] = "cpe_agent";

static void startup_failed(const char *log_line, const char *syslog_line)
{
    LOG(MOD_MAIN, 1, "%s", log_line);
    syslog(LOG_INFO, "%s", syslog_line);
    /* Threads started before the failure (the device library's own among
     * them) still run: exit() would destroy the statics they read under
     * them. Nothing of the process needs its exit handlers here. */
    fflush(nullptr);
    _exit(255);
}

/*
 * Messages of a large model are megabytes, built and freed on the session
 * threads. glibc would raise its mmap threshold to the size of the first
 * such block freed and serve the next ones from the thread's arena, whose
 * top it keeps resident (malloc_trim does not shrink a thread arena's top):
 * a whole-tree answer would stay in memory after its session. A fixed
 * threshold keeps every block of 128 KiB or more in a mapping of its own,
 * given back the moment it is freed (and grown by remapping, not copying).
 */
static void keep_large_blocks_mapped()
{
#ifdef M_MMAP_THRESHOLD
    if (mallopt(M_MMAP_THRESHOLD, 128 * 1024) != 1)
        LOG(MOD_MAIN, 2, "mmap threshold not set\n");
#endif
}

/*
 * The agent's memory holds the ACS, connection request and file server
 * passwords: a core file would carry them to whoever reads the crash
 * directory. No core and no ptrace by other users unless the integrator
 * asks for it (ORVANE_CORE_DUMPS=1, for a debug build).
 */
static bool core_dumps_allowed()
{
    const char *env = getenv("ORVANE_CORE_DUMPS");
    return env && strcmp(env, "1") == 0;
}

int main(int argc, char **argv)
{
    bool dumps = core_dumps_allowed();
    if (!dumps)
        prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    /* Every file the agent and its device library create holds settings or
     * secrets: none is open to other users from its first byte on. */
    umask(077);
    def_level = 4;
    log_out_mode = 0;
    log_size = 30;
    log_module = 0;
    keep_large_blocks_mapped();
    syslog(LOG_USER | LOG_NOTICE, "Orvane TR-069 agent starting\n");
    LOG(MOD_MAIN, 4, "Orvane TR-069 agent starting\n");
    if (dumps)
        LOG(MOD_MAIN, 2, "Core dumps allowed (ORVANE_CORE_DUMPS): a core file holds passwords\n");

    conf_dir[0] = '\0';
    log_dir[0] = '\0';
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, ":F:M:P:L:S:")) != -1) {
        switch (c) {
        case 'F':
            COPY_FIELD(conf_dir, optarg);
            break;
        case 'P':
            COPY_FIELD(log_dir, optarg);
            break;
        case 'L':
            def_level = atoi(optarg);
            break;
        case 'M':
            log_out_mode = atoi(optarg);
            break;
        case 'S':
            log_size = clamp_log_size(atoi(optarg));
            break;
        case ':':
            printf("Option requires a argument\n");
            fflush(stdout);
            exit(255);
        default:
            break; /* unknown options are ignored */
        }
    }
    if (log_dir[0] == '\0')
        COPY_FIELD(log_dir, conf_dir);

    openlog("Orvane", 0, LOG_USER);
    if (init_cpe() != 0)
        startup_failed("Initialize global variables failed\n", "init_cpe fail.\n");
    syslog(LOG_INFO, "init_cpe success.\n");
    finish_factory_reset();
    /* The task list is something the agent can do without: a task file that
     * can't be read is logged and the agent starts with no task. */
    int replay = init_unfinished_task();
    if (replay != 0 && replay != 2)
        LOG(MOD_MAIN, 1, "Initialize for unfinished task failed: no task replayed\n");
    syslog(LOG_INFO, "%s",
           replay == 0 ? "init_unfinished_task success."
                       : "init_unfinished_task can't get task num.\n");
    if (init_download_phase2() != 0)
        startup_failed("Initialize for download phase 2 failed\n", "init_download_phase2 fail.\n");
    syslog(LOG_INFO, "init_download_phase2 success.\n");

    if (init_CLI() != 0)
        startup_failed("Invoke CLI module failed\n", "init_CLI fail.\n");
    syslog(LOG_INFO, "init_CLI success.\n");

    if (init_CRS() != 0)
        startup_failed("Invoke init_CRS() failed\n", "init_CRS fail.\n");
    syslog(LOG_INFO, "init_CRS success.\n");
    /* STUN settings an ACS sets reach the running client. */
    set_stun_settings_hook(stun_settings_changed);
    if (init_stun() != 0)
        startup_failed("Invoke init_stun() failed\n", "init_stun fail.\n");
    syslog(LOG_INFO, "init_stun success.\n");
    /* Behind carrier-grade NAT the XMPP server is the one way in; without
     * it the other paths still work, so a failure here is only logged. */
    if (init_xmpp() != 0)
        LOG(MOD_MAIN, 1, "XMPP connection requests not started\n");

    /* Queued transfers (one cut by the restart, one still to come) are
     * carried out from here on, beside the sessions. */
    if (trf_scheduler_start() != 0)
        startup_failed("Invoke transfer scheduler failed\n", "trf_scheduler_start fail.\n");
    syslog(LOG_INFO, "trf_scheduler_start success.\n");

    init_event();
    startup_failed("Invoke event module failed\n", "init_event fail.\n");
}
