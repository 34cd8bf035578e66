/*
 * handler: one CWMP session on p_handler.
 *
 * Buffers: rbuf is a received buffer kept while a message arrives in
 * pieces; every path gives it back to empty_qbuf_list. Trees: xmlroot is
 * created per outgoing message and deleted when serialised; xmltop is the
 * parsed incoming message, deleted after dispatch. Every path ends in
 * handle_termination, which stops the transfer threads and ends this one.
 */
#include "session/handler.h"

#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "runtime/session_gate.h"
#include "session/cpe_req_list.h"
#include "session/inform.h"
#include "session/soap_fault.h"
#include "session/soapgen.h"
#include "session/soaparser.h"
#include "session/retry.h"
#include "transport/comm.h"
#include "transport/httpgen.h"
#include "transport/httparser.h"
#include "transport/qbuf.h"
#include "transport/redirect.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include <unistd.h>

static const char LOG_UNIT[] = "handler";

pthread_t p_handler;

static qbuf *rbuf;
static cpe_req_node *cpereqnode;
static int req_num;

/* The connection side of the session. link_gen names the connection the
 * next request goes on (the transfer threads count the same way);
 * reopen_next says the ACS has closed the current one. last_req is the
 * text of the request last queued, kept to answer a challenge for it at
 * once; req_challenges counts the 401s it got, resend_on_close allows one
 * more try on a new connection when the ACS drops the connection that
 * carried the answer to a challenge without a word. */
static unsigned link_gen;
static bool reopen_next;
static std::string last_req;
static int req_challenges;
static bool resend_on_close;
/* The CPE's held requests went out and no message has come back yet: an
 * empty answer now would leave them unanswered. */
static bool held_unanswered;
/* Redirects the ACS has given in this session (TR-069: at most five). */
#define ACS_MAX_REDIRECTS REDIRECT_MAX_HOPS
static int redirects;

static std::atomic<int (*)()> task_start_hook{nullptr}, task_end_hook{nullptr};

void set_session_task_hooks(int (*on_start)(), int (*on_end)())
{
    task_start_hook = on_start;
    task_end_hook = on_end;
}

static void run_task_hook(const std::atomic<int (*)()> &hook)
{
    if (int (*fn)() = hook.load())
        fn();
}

/* Queues a finished request on the connection it belongs to; a fresh one
 * (of len bytes) is also kept to answer a challenge. */
static void queue_request(qbuf *b, bool fresh, size_t len = 0)
{
    b->conn_flags = 0;
    if (reopen_next) {
        b->conn_flags = QBUF_REOPEN;
        link_gen++;
        reopen_next = false;
    }
    b->conn_gen = link_gen;
    if (fresh) {
        last_req.assign(b->get_data(b), len);
        req_challenges = 0;
        resend_on_close = false;
    }
    send_qbuf_list.append_buf(&send_qbuf_list, b);
}

static void give_back(qbuf **b)
{
    if (*b) {
        empty_qbuf_list.append_buf(&empty_qbuf_list, *b);
        *b = nullptr;
    }
}

static qbuf *take_send_buffer()
{
    for (int attempt = 0; attempt < 3; attempt++) {
        qbuf *b = empty_qbuf_list.get_buf(&empty_qbuf_list);
        if (b)
            return b;
        LOG(MOD_SESSION, 1, "empty buffer is NULL\n");
        sleep(1);
    }
    return nullptr;
}

void save_send_data()
{
    qbuf *b = take_send_buffer();
    if (!b) {
        if (xmlroot)
            mxmlDelete(xmlroot);
        xmlroot = nullptr;
        LOG(MOD_SESSION, 1, "Can't get empty buffer\n");
        handle_termination();
    }
    mxml_node_t *tree = xmlroot;
    xmlroot = nullptr;
    int len = save_to_qbuf(tree, b, qbuf_max_message(), acs_path, http_host);
    if (len < 0) {
        LOG(MOD_SESSION, 1, "savd send data error\n");
        empty_qbuf_list.append_buf(&empty_qbuf_list, b);
        handle_termination();
    }
    cpe_env_num = 0;
    queue_request(b, true, static_cast<size_t>(len));
}

/* The last request again, answering the challenge just received (or on a
 * new connection, or to where the ACS redirected it: path and host given);
 * false when it cannot be built. */
static bool resend_last_request(const char *path = nullptr, const char *host = nullptr)
{
    qbuf *b = take_send_buffer();
    if (!b)
        return false;
    /* The request again with new header lines: room for the request and
     * for an Authorization and cookie lines of any length they may take. */
    size_t size = last_req.size() + 8192;
    if (size < QBUF_DATA_SIZE)
        size = QBUF_DATA_SIZE;
    char *dst = qbuf_room(b, size);
    if (!dst || resend_to(last_req.c_str(), path, host, dst, size) < 0) {
        LOG(MOD_SESSION, 1, "savd send data error\n");
        empty_qbuf_list.append_buf(&empty_qbuf_list, b);
        return false;
    }
    /* A redirected request is what a challenge from its new host answers. */
    if (path || host)
        last_req.assign(dst);
    resend_on_close = !reopen_next;
    queue_request(b, false);
    sem_post(&SEM_SEND);
    return true;
}

void handle_termination()
{
    /* A message still queued (the final empty POST) goes out before a task
     * restarts the device or the abort below races the send thread. */
    for (int i = 0; i < 300 && send_qbuf_list.node_num(&send_qbuf_list) > 0 && !stop_flag; i++)
        usleep(10000);
    run_task_hook(task_end_hook);
    /* The tasks have run: a transfer waiting between sessions may go. */
    session_gate_leave();
    LOG(MOD_SESSION, 4, "queues: empty %d, send %d, recv %d\n",
        empty_qbuf_list.node_num(&empty_qbuf_list), send_qbuf_list.node_num(&send_qbuf_list),
        recv_qbuf_list.node_num(&recv_qbuf_list));
    if (xmlroot) {
        mxmlDelete(xmlroot);
        xmlroot = nullptr;
    }
    /* Termination may be reached while a request is still being answered
     * (a held request that can't be sent, a send buffer that can't be
     * filled): its parsed tree goes too. */
    if (xmltop) {
        delete_wiped(xmltop);
        xmltop = nullptr;
    }
    /* The copy of the last request (a whole large answer) is of no use
     * after the session: freed now, before the memory is trimmed. */
    std::string().swap(last_req);
    signal_send_thread(SIGABRT);
    sleep(1);
    signal_recv_thread(SIGABRT);
    sleep(1);
    sem_post(&SEM_SEND);
    sem_post(&SEM_HANDLER_ABORT);
    LOG(MOD_SESSION, 4, "Handler thread will closed\n");
    pthread_exit(nullptr);
}

void handle_hold_req()
{
    while (req_num > 0) {
        if (cpe_env_num == 0 && !gen_xml_header()) {
            LOG(MOD_SESSION, 1, "Generate xml root failed\n");
            handle_termination();
        }
        while (cpe_env_num < ACS_MAX_ENVELOPES && req_num > 0) {
            cpereqnode = cpereqnode ? cpereqnode->next : cpe_req_list_head.next;
            if (cpereqnode == &cpe_req_list_head)
                cpereqnode = cpe_req_list_head.next;
            if (insert_request(cpereqnode, xmlroot) != 0) {
                LOG(MOD_SESSION, 1, "Insert request to xml failed\n");
                handle_termination();
            }
            cpe_env_num++;
            req_num--;
        }
        save_send_data();
        sem_post(&SEM_SEND);
    }
    cpereqnode = nullptr;
    held_unanswered = true;
}

static void delete_incoming_tree()
{
    if (xmltop) {
        delete_wiped(xmltop);
        xmltop = nullptr;
    }
}

/* Whether the ACS's message answers a request of the CPE (InformResponse,
 * TransferCompleteResponse, a Fault): only then is the next message the
 * CPE's own to fill with its held requests. A request of the ACS gets its
 * response, alone; the held requests wait for the ACS's next answer that
 * lets them (an empty one at the latest). */
static bool answers_cpe(mxml_node_t *method)
{
    const char *name = soap_local_name(method);
    if (!name)
        return false;
    size_t len = strlen(name);
    return strcmp(name, "Fault") == 0 || (len > 8 && strcmp(name + len - 8, "Response") == 0);
}

/* Answers what the ACS sent, when it cannot be read or its handler built
 * nothing, with a fault of its own (in place of anything half built), so
 * that the session goes on and the ACS hears why. */
static void answer_with_fault(const char *method, int code)
{
    if (xmlroot)
        mxmlDelete(xmlroot);
    xmlroot = nullptr;
    if (!gen_xml_header() || !gen_method_fault(xmlroot, method, code)) {
        delete_incoming_tree();
        handle_termination();
    }
    cpe_env_num = 1;
}

/* A message with a body: parse it, dispatch it, answer it. */
static void handle_head_method()
{
    bool readable = get_head_method(rbuf->get_data(rbuf)) == 0 && p[0].method;
    give_back(&rbuf);
    held_unanswered = false;
    if (!readable && inform_flag == 0) {
        /* What should be the InformResponse cannot be read: a failed
         * session, retried with its events and RetryCount kept. */
        LOG(MOD_SESSION, 1, "No usable InformResponse from the ACS; retrying\n");
        delete_incoming_tree();
        post_retry();
        handle_termination();
    }
    if (!gen_xml_header()) {
        delete_incoming_tree();
        handle_termination();
    }
    cpe_env_num = 0;
    if (!readable) {
        LOG(MOD_SESSION, 1, "The ACS's message cannot be read; answered with fault 9003\n");
        process_soap_head(xmltop ? p[0].header : nullptr);
        answer_with_fault(nullptr, 9003);
        save_send_data();
        sem_post(&SEM_SEND);
        delete_incoming_tree();
        hold_req_val = 0;
        return;
    }
    process_soap_head(p[0].header);
    if (process_method(p[0].method) != 0) {
        LOG(MOD_SESSION, 1, "Process method error\n");
        if (answers_cpe(p[0].method)) {
            /* An answer to the CPE's request (its InformResponse above all)
             * that cannot be used: the session failed and is retried. */
            delete_incoming_tree();
            post_retry();
            handle_termination();
        }
        /* A handler builds nothing for arguments it cannot read. */
        answer_with_fault(soap_local_name(p[0].method), 9003);
    }
    req_num = count_req_list(&cpe_req_list_head);
    if (req_num >= 1 && hold_req_val == 0 && inform_flag == 1 && answers_cpe(p[0].method)) {
        handle_hold_req();
    } else {
        save_send_data();
        sem_post(&SEM_SEND);
    }
    delete_incoming_tree();
    hold_req_val = 0;
}

static void reset_session_state()
{
    ACS_MAX_ENVELOPES = 1;
    cpe_env_num = 0;
    inform_flag = 0;
    hold_req_val = 0;
    clear_session_cookies();
    /* The nonce count belongs to the nonce, not to the session: a stored
     * challenge goes on counting, a new one starts again at 1. */
    rbuf = nullptr;
    cpereqnode = nullptr;
    req_num = 0;
    link_gen = 0;
    reopen_next = false;
    /* The copy of a large answer goes back to the system with the session. */
    std::string().swap(last_req);
    req_challenges = 0;
    resend_on_close = false;
    redirects = 0;
    held_unanswered = false;
}

/* The ACS sent the request elsewhere (302, 307): it goes again, unchanged,
 * on a new connection to the Location, where the rest of the session
 * follows. Cookies stay with the place that set them; credentials go only
 * to a host that asks for them. A redirect that cannot be followed is a
 * failed session. */
static void follow_redirect()
{
    if (++redirects > ACS_MAX_REDIRECTS) {
        LOG(MOD_SESSION, 1, "More than %d redirects; retrying\n", ACS_MAX_REDIRECTS);
        post_retry();
        handle_termination();
    }
    bool other_origin = false;
    if (comm_redirect(http_location, &other_origin) != 0) {
        LOG(MOD_SESSION, 1, "The ACS's redirect cannot be followed; retrying\n");
        post_retry();
        handle_termination();
    }
    LOG(MOD_SESSION, 3, "redirected by the ACS to %s%s\n", http_host, acs_path);
    if (other_origin)
        clear_session_cookies();
    reopen_next = true;
    req_challenges = 0;
    if (!resend_last_request(acs_path, http_host))
        handle_termination();
}

/* The longest an ACS message may take to arrive whole, however it trickles
 * in (ORVANE_MESSAGE_DEADLINE seconds, default 60): an ACS that sends one
 * byte a second would otherwise hold the session, and with it every due
 * transfer, for as long as it likes. */
static int message_deadline_s()
{
    const char *env = getenv("ORVANE_MESSAGE_DEADLINE");
    int v = env && *env ? atoi(env) : 0;
    return v > 0 ? v : 60;
}

static long long monotonic_s()
{
    timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

/* When the message being assembled began to arrive. */
static long long message_began;

/* The head an ACS message carries beyond its body: the largest the agent
 * takes is its ceiling (ORVANE_MAX_MESSAGE, as for its own answers) plus
 * this. */
#define MESSAGE_HEAD_ROOM 65536

/* The Content-Length a message's head declares once the head is whole;
 * -1 before that or without one. */
static long long declared_length(const char *text)
{
    const char *end = strstr(text, "\r\n\r\n");
    for (const char *line = text; end && line && line < end;) {
        if (strncasecmp(line, "Content-Length:", 15) == 0)
            return atoll(line + 15);
        line = strstr(line, "\r\n");
        line = line ? line + 2 : nullptr;
    }
    return -1;
}

/* A message whose head declares more than the agent takes is refused as
 * soon as the head is in, not after all of it has been read. */
static bool too_long(const char *text)
{
    long long n = declared_length(text);
    if (n < 0 || static_cast<unsigned long long>(n) <= qbuf_max_message())
        return false;
    LOG(MOD_SESSION, 1, "An ACS message of %lld bytes is beyond %zu: refused\n", n,
        qbuf_max_message());
    return true;
}

/* A received buffer joined onto the message being assembled (last parse
 * result 8) or started as a new one; false when the joined message would
 * be larger than the agent takes (or memory ran out). A message longer
 * than one buffer grows into a block of its own. */
static bool take_received(qbuf *b, int last)
{
    if (last == 8 && rbuf) {
        size_t have = strlen(rbuf->get_data(rbuf));
        const char *piece = b->get_data(b);
        size_t more = strlen(piece);
        char *kept = have + more <= qbuf_max_message() + MESSAGE_HEAD_ROOM
                         ? qbuf_reserve(rbuf, have + more + 1)
                         : nullptr;
        if (kept)
            memcpy(kept + have, piece, more + 1);
        else
            LOG(MOD_SESSION, 1, "An ACS message beyond %zu bytes is refused\n", qbuf_max_message());
        give_back(&b);
        return kept != nullptr && !too_long(kept);
    }
    give_back(&rbuf);
    rbuf = b;
    message_began = monotonic_s();
    return !too_long(rbuf->get_data(rbuf));
}

static void *handle_recv_data(void *)
{
    reset_session_state();
    run_task_hook(task_start_hook);
    if (!gen_xml_header() || init_inform() != 0) {
        LOG(MOD_SESSION, 1, "Trigger Inform Failed\n");
        post_retry();
        handle_termination();
    }
    save_send_data();
    sem_post(&SEM_SEND);

    int last = -1;
    for (;;) {
        while (sem_wait(&SEM_RECV) != 0 && errno == EINTR) {
        }
        qbuf *b = recv_qbuf_list.get_buf(&recv_qbuf_list);
        if (!b) {
            LOG(MOD_SESSION, 1, "Recv buffer is NULL\n");
            give_back(&rbuf);
            handle_termination();
        }
        if (b->conn_gen != link_gen) {
            /* From a connection the session has left. */
            give_back(&b);
            continue;
        }
        bool at_close = false;
        if (b->get_data(b)[0] == '\0') {
            bool peer_closed = b->conn_flags & QBUF_PEER_CLOSED;
            give_back(&b);
            if (peer_closed && rbuf && last == 8) {
                /* The close ends a response that runs up to it. */
                at_close = true;
            } else if (peer_closed && !rbuf && resend_on_close) {
                LOG(MOD_SESSION, 3, "ACS closed the connection, sending again on a new one\n");
                reopen_next = true;
                if (!resend_last_request())
                    handle_termination();
                resend_on_close = false;
                continue;
            } else {
                LOG(MOD_SESSION, 2, "Need to retry\n");
                give_back(&rbuf);
                post_retry();
                handle_termination();
            }
        } else if (!take_received(b, last)) {
            /* The joined message must fit one buffer; a longer one is
             * refused like any unreadable message. */
            LOG(MOD_SESSION, 1, "HTTP PARSER ERROR\n");
            give_back(&rbuf);
            post_retry();
            handle_termination();
        }
        /* An interim answer (100 Continue) that came on its own leaves
         * nothing yet: the final answer is still to come. */
        if (drop_interim_responses(rbuf->get_data(rbuf)) > 0 && !at_close &&
            rbuf->get_data(rbuf)[0] == '\0') {
            last = 8;
            continue;
        }
        last = parse_http_response(rbuf->get_data(rbuf), acs_path, at_close);
        if (last == 8 && monotonic_s() - message_began > message_deadline_s()) {
            LOG(MOD_SESSION, 1, "The ACS message did not arrive whole within %d s\n",
                message_deadline_s());
            give_back(&rbuf);
            post_retry();
            handle_termination();
        }
        if (at_close && last == 9) {
            /* Cut short by the close: the connection was lost. */
            LOG(MOD_SESSION, 2, "Need to retry\n");
            give_back(&rbuf);
            post_retry();
            handle_termination();
        }
        if (last != 8) {
            resend_on_close = false;
            /* The next request goes on a new connection when the ACS ends
             * this one. */
            reopen_next = reopen_next || at_close || http_conn_close;
            if (last == 0 && http_body_chunked)
                http_dechunk(rbuf->get_data(rbuf));
        }
        switch (last) {
        case 0:
            handle_head_method();
            break;
        case 1:
            /* A challenge is answered at once, on this connection when the
             * ACS keeps it: a nonce is often good for one connection only,
             * so waiting for a retry would never succeed. A second refusal
             * of the same request means the credentials are wrong, unless
             * the ACS only found the nonce stale. */
            give_back(&rbuf);
            nonce_count = 0;
            req_challenges++;
            if (req_challenges == 1 || (challenge_stale && req_challenges <= 3)) {
                LOG(MOD_SESSION, 3, "answering the ACS's challenge\n");
                if (!resend_last_request())
                    handle_termination();
                break;
            }
            LOG(MOD_SESSION, 2, "NEED AUTH\n");
            post_retry();
            handle_termination();
        case 2:
            give_back(&rbuf);
            follow_redirect();
            break;
        case 3:
            give_back(&rbuf);
            if (held_unanswered) {
                /* An empty answer to a request of the CPE: sending it again
                 * would only draw the same, for ever. It stays for the next
                 * session. */
                LOG(MOD_SESSION, 1, "The ACS answered the CPE's request with nothing; ending\n");
                handle_termination();
            }
            req_num = count_req_list(&cpe_req_list_head);
            if (req_num >= 1 && hold_req_val == 0 && inform_flag == 1) {
                handle_hold_req();
                break;
            }
            /* The ACS's empty answer and nothing left to send end the
             * session: nothing more goes out, on this connection or a new
             * one (an ACS has forgotten the session by now and would
             * refuse a late empty POST). */
            LOG(MOD_SESSION, 3, "the ACS has ended the session\n");
            handle_termination();
        case 8:
            LOG(MOD_SESSION, 4, "Data is not full\n");
            break;
        case 9:
            LOG(MOD_SESSION, 1, "HTTP PARSER ERROR\n");
            give_back(&rbuf);
            post_retry();
            handle_termination();
        default:
            /* An answer the session cannot go on from (a status it does not
             * expect, a body it cannot take): the session failed and is
             * retried like one that never reached the ACS, its events kept. */
            LOG(MOD_SESSION, 2, "ACS answer ends the session (%d); retrying\n", last);
            give_back(&rbuf);
            post_retry();
            handle_termination();
        }
    }
}

void register_session_handlers()
{
    set_method_handler("InformResponse", process_inform_resp);
    set_method_handler("Fault", process_soap_fault);
    install_soap_writer();
}

int init_handler()
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int err = pthread_create(&p_handler, &attr, handle_recv_data, nullptr);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        LOG(MOD_SESSION, 1, "%s\n",
            err == EAGAIN   ? "too much thread numbers"
            : err == EINVAL ? "thread id illegality"
                            : "unknown");
        return -1;
    }
    return 0;
}
