// A UDP connection request as it reaches the STUN socket, with the replay
// state file read back before it. Random text never carries a valid
// signature, so the input may also name the request's fields instead and
// let the harness sign them with the configured password: then the
// timestamp, message ID and user name checks and the acceptance itself
// are reached too. An accepted request must never be accepted twice.
//
// Input: the replay state file, a NUL, then either the datagram (first
// byte not '\x01') or '\x01' followed by ts, id, un, cn and the rest of
// the request after the target, separated by line feeds.
#include "connreq/stun_client.h"
#include "connreq/udp.h"
#include "fuzz_util.h"
#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/event.h"
#include "transport/sha1.h"

#include <cstring>
#include <string>

namespace
{

const char PASSWORD[] = "req";

void setup()
{
    def_level = 0;
    const std::string &d = fuzz_dir();
    COPY_FIELD(conf_dir, d.c_str());
    COPY_FIELD(agent_conf_path, (d + "agent.conf").c_str());
    agent_conf conf{};
    COPY_FIELD(conf.url, "http://127.0.0.1:7547/acs");
    COPY_FIELD(conf.conn_username, "acs");
    COPY_FIELD(conf.conn_password, PASSWORD);
    if (set_agent_conf(&conf) != 0)
        abort();
    init_event_list();
    sem_init(&SEM_INFORM, 0, 0);
}

std::string next_field(const std::string &s, size_t *pos)
{
    size_t end = s.find('\n', *pos);
    if (end == std::string::npos)
        end = s.size();
    std::string f = s.substr(*pos, end - *pos);
    *pos = end < s.size() ? end + 1 : end;
    return f;
}

std::string signed_request(const std::string &fields)
{
    size_t pos = 0;
    std::string ts = next_field(fields, &pos), id = next_field(fields, &pos),
                un = next_field(fields, &pos), cn = next_field(fields, &pos);
    std::string tail = fields.substr(pos);
    std::string input = ts + id + un + cn;
    unsigned char md[SHA1_DIGEST_LEN];
    hmac_sha1(input.data(), input.size(), PASSWORD, strlen(PASSWORD), md);
    static const char hex[] = "0123456789ABCDEF";
    std::string sig;
    for (unsigned char b : md) {
        sig += hex[b >> 4];
        sig += hex[b & 15];
    }
    return "GET /?ts=" + ts + "&id=" + id + "&un=" + un + "&cn=" + cn + "&sig=" + sig + tail;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    const uint8_t *nul = static_cast<const uint8_t *>(memchr(data, 0, size));
    size_t state_len = nul ? static_cast<size_t>(nul - data) : size;
    fuzz_write_file(udp_replay_path(), data, state_len);
    load_udp_replay_state();
    if (!nul)
        return 0;
    std::string rest(reinterpret_cast<const char *>(nul + 1), size - state_len - 1);
    std::string datagram =
        !rest.empty() && rest[0] == '\x01' ? signed_request(rest.substr(1)) : rest;
    if (datagram.size() > STUN_DATAGRAM_MAX)
        return 0;
    const auto *buf = reinterpret_cast<const unsigned char *>(datagram.data());
    int len = static_cast<int>(datagram.size());
    stun_message msg;
    if (parse_msg(buf, len, &msg) == 1) {
        /* the same datagram again is a replay */
        if (parse_msg(buf, len, &msg) == 1)
            abort();
        /* so it is after a restart that reads the saved state back */
        load_udp_replay_state();
        if (parse_msg(buf, len, &msg) == 1)
            abort();
    }
    while (sem_trywait(&SEM_INFORM) == 0) {
    }
    event_record r[16];
    take_events_for_inform(r, 16);
    modify_event_list();
    return 0;
}
