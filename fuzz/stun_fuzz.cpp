// A datagram from the STUN server's address: the message parser (header,
// attributes, addresses, MESSAGE-INTEGRITY, error codes, UNKNOWN-
// ATTRIBUTES) and, for a response it accepts, the client's handling of it
// (transaction IDs, the HMAC under the STUN password, error classes, the
// mapped address written to stun.conf).
//
// Input: one byte of client state (bit 0: MESSAGE-INTEGRITY demanded,
// bit 1: a request with the transaction ID 00 01 .. 0f is unanswered),
// then the datagram.
#include "connreq/stun_client.h"
#include "connreq/stun_conf.h"
#include "fuzz_util.h"
#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/event.h"

#include <arpa/inet.h>
#include <cstring>

namespace
{

stun_info base;

void setup()
{
    def_level = 0;
    const std::string &d = fuzz_dir();
    COPY_FIELD(conf_dir, d.c_str());
    COPY_FIELD(stun_conf_path, (d + "stun.conf").c_str());
    COPY_FIELD(agent_conf_path, (d + "agent.conf").c_str());
    agent_conf conf{};
    COPY_FIELD(conf.conn_username, "acs");
    COPY_FIELD(conf.conn_password, "req");
    if (set_agent_conf(&conf) != 0)
        abort();
    stun_conf_defaults(&base);
    COPY_FIELD(base.username, "user");
    COPY_FIELD(base.password, "pass");
    if (set_stun_conf(&base) != 0)
        abort();
    init_event_list();
    sem_init(&SEM_INFORM, 0, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    if (size < 1 || size - 1 > STUN_DATAGRAM_MAX)
        return 0;
    static unsigned char buf[STUN_DATAGRAM_MAX];
    int len = static_cast<int>(size - 1);
    memcpy(buf, data + 1, size - 1);

    stun_message msg;
    int rc = parse_msg(buf, len, &msg);
    if (rc == 0) {
        if (msg.reason[sizeof(msg.reason) - 1] != '\0' || msg.unknown_count > 20)
            abort();
        stun_state st;
        memset(&st, 0, sizeof(st));
        st.conf = base;
        st.sock = -1;
        st.local.sin_family = AF_INET;
        st.local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        st.local.sin_port = htons(50001);
        st.mark_integrity = data[0] & 1;
        if (data[0] & 2) {
            for (int i = 0; i < STUN_ID_LEN; i++)
                st.ids[0][i] = static_cast<unsigned char>(i);
            st.id_count = 1;
        }
        /* a server error (5xx) makes the client wait 5 s before it asks
         * again: that wait is the behaviour, not a hang to look for */
        bool server_error = msg.type == STUN_BINDING_ERROR_RESPONSE && msg.error_class == 5;
        if (!server_error)
            handle_stun_response(&st, &msg, buf, len);
    }
    while (sem_trywait(&SEM_INFORM) == 0) {
    }
    event_record r[16];
    take_events_for_inform(r, 16);
    modify_event_list();
    return 0;
}
