/*
 * qdrtp_host: runs the relay on the host kernel layer as a long-running
 * process, the way the gateway's kernel runs the module: loads qdrtp,
 * serves its /proc entries to the `kproc` command on the local socket named
 * by KPLAT_PROC_SOCK (default /tmp/kplat-proc.sock), logs printk lines to
 * standard error, and unloads the module on SIGTERM or SIGINT.
 *
 *   qdrtp_host [--echo]
 *
 * The voice DSP driver is the stand-in of the tests; with --echo it sends
 * every packet it receives on a channel back out on that channel, so a call
 * can be tried with any RTP tool on loopback.
 */
#include "dspsim.h"
#include "kcore.h"
#include "kproc.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

void to_stderr(const char *line, void *)
{
    fputs(line, stderr);
    fflush(stderr);
}

} // namespace

int main(int argc, char **argv)
{
    bool echo = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--echo") == 0) {
            echo = true;
        } else {
            fprintf(stderr, "usage: %s [--echo]\n", argv[0]);
            return 2;
        }
    }
    const char *sock = getenv("KPLAT_PROC_SOCK");
    if (!sock || !*sock)
        sock = "/tmp/kplat-proc.sock";

    /* the signals are taken here, not by any thread the module starts */
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    kplat_set_printk_sink(to_stderr, nullptr);
    dspsim_echo(echo);
    int r = kplat_load_module("qdrtp");
    if (r != 0) {
        fprintf(stderr, "qdrtp_host: loading qdrtp failed (%d)\n", r);
        return 1;
    }
    r = kplat_proc_serve(sock);
    if (r != 0) {
        fprintf(stderr, "qdrtp_host: cannot serve /proc on %s (%d)\n", sock, r);
        kplat_unload_module("qdrtp");
        return 1;
    }
    int sig = 0;
    sigwait(&stop, &sig);
    kplat_proc_serve_stop();
    kplat_unload_module("qdrtp");
    return 0;
}
