// What an XMPP server (or whoever answers in its place) sends the agent:
// the stream reader on the bytes in pieces, the stanza tree it hands on,
// and the SCRAM client on a server-first and a server-final message.
//
// Input: one byte giving the piece size (1 to 256), then the stream bytes.
// The same bytes are also read as one SCRAM server message.
#include "connreq/xmpp_sasl.h"
#include "connreq/xmpp_stanza.h"

#include <cstdint>
#include <string>

namespace
{

size_t walk(const xmpp_node &n)
{
    size_t total = n.ns.size() + n.name.size() + n.text.size();
    for (const auto &c : n.children)
        total += walk(c);
    xmpp_child(n, XMPP_NS_CONNREQ, "connectionRequest");
    xmpp_attr(n, "id");
    return total;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t step = size_t(data[0]) + 1;
    const char *text = reinterpret_cast<const char *>(data + 1);
    size_t len = size - 1;

    xmpp_parser p;
    for (size_t i = 0; i < len; i += step) {
        if (!xmpp_feed(&p, text + i, std::min(step, len - i)))
            break;
        xmpp_node n;
        xmpp_item_kind k;
        while ((k = xmpp_next(&p, &n)) != XMPP_NEED_MORE && k != XMPP_MALFORMED) {
            walk(n);
            if (k == XMPP_STREAM_CLOSE)
                break;
        }
        if (k == XMPP_MALFORMED || p.closed)
            break;
    }

    scram_state s{};
    std::string first, final_msg;
    if (scram_client_first(&s, "cpe", "fyko+d2lbbFgONRv9qkxdawL", &first) == 0) {
        std::string server(text, len);
        if (scram_client_final(&s, "pencil", server, &final_msg) == 0)
            scram_verify_server(&s, server);
    }
    scram_wipe(&s);
    return 0;
}
