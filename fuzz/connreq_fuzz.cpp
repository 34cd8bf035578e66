// What a connection-request sender controls: the HTTP request the TCP
// server reads (through a socket pair, as from an accepted connection), its
// Digest Authorization value, and the UDP connection request with its
// signature check. The first input byte picks which; the agent's
// connection request credentials are configured, so the checks run whole.
#include "connreq/conn_req_server.h"
#include "connreq/udp.h"
#include "fuzz_util.h"
#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"

#include <sys/socket.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        def_level = 0;
        const std::string &d = fuzz_dir();
        COPY_FIELD(conf_dir, d.c_str());
        COPY_FIELD(agent_conf_path, (d + "agent.conf").c_str());
        agent_conf conf{};
        COPY_FIELD(conf.url, "http://127.0.0.1:7547/acs");
        COPY_FIELD(conf.conn_username, "acs");
        COPY_FIELD(conf.conn_password, "req");
        conf.ser_port = 7547;
        if (set_agent_conf(&conf) != 0)
            abort();
        sem_init(&SEM_INFORM, 0, 0);
        return true;
    }();
    (void)ready;
    if (size < 1)
        return 0;
    std::string text = fuzz_text(data + 1, size - 1);
    switch (data[0] % 3) {
    case 0: {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            abort();
        /* the whole request is there at once and the sender is done */
        if (!text.empty() && send(sv[1], text.data(), text.size(), MSG_DONTWAIT) < 0)
            text.clear();
        shutdown(sv[1], SHUT_WR);
        str_process(sv[0]);
        close(sv[0]);
        close(sv[1]);
        break;
    }
    case 1: {
        crs_authorization a;
        parse_authorization_line(text.c_str(), &a);
        parse_first_line(text.c_str());
        break;
    }
    default:
        check_udp_request(text.c_str());
        break;
    }
    /* an accepted request raised the event: drain it */
    while (sem_trywait(&SEM_INFORM) == 0) {
    }
    return 0;
}
