/*
 * download: Download RPC, HTTP fetch and installation.
 *
 * The fetch speaks only through the connection layer's helpers
 * (connect_auth, sock_send, sock_recv), so whatever transport those offer
 * for a URL's scheme serves file transfers too. The whole file is held in
 * one buffer of the announced size; a body that would exceed it is
 * refused before any byte is copied past the end.
 */
#include "transfer/download.h"

#include "model/TRF_param.h"
#include "model/dev_func.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "runtime/session_gate.h"
#include "session/cpe_req_list.h"
#include "session/event.h"
#include "session/soaparser.h"
#include "session/soapgen.h"
#include "session/cpe_task_list.h"
#include "transfer/dl_conf.h"
#include "transfer/fetch.h"
#include "transfer/ftp.h"
#include "transport/http_body.h"
#include "transport/redirect.h"
#include "transfer/transfercomplete.h"
#include "transfer/trf_settings.h"
#include "transfer/trf_scheduler.h"
#include "transfer/trf_state.h"
#include "transport/auth.h"
#include "transport/base64.h"
#include "transport/comm.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <semaphore.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <tavel.h>
#include <unistd.h>

// Turns a Download request into a fetched file, an installed image and a stored outcome.
// process_dl answers the request and picks one of three routes: the scheduler, a fetch inside the
// session, or a task run after it. The routes meet in trf_download, which leaves the image in the
// globals imageptr, dl_len and imagetype, and in install_fetched, which writes it to flash and
// restarts the device. Those globals hold one image at a time, so a fetch has to be installed or
// released before the next begins. The pending record is stored before the answer and moved on
// before the flash write, so a restart finds how far the download got.
static const char LOG_UNIT[] = "download";

/* Each thread that fetches holds its own image: the scheduler's fetch
 * and a small one fetched inside a session never share a buffer. */
thread_local char *imageptr;
thread_local int dl_len;
thread_local int imagetype;

// Signatures for the functions dev_lookup hands out. The casts are not checked by the compiler, so
// these have to match what the device layer registers.
typedef int (*image_fn)(const char *image, int length);
typedef int (*parse_fn)(const char *image, int length, int kind);
typedef int (*cmd_fn)(const char *command);

// May be called with no image held, since freeing a null pointer does nothing. Clearing the
// pointer is what makes a second call harmless, and the error paths rely on that.
void release_image()
{
    free(imageptr);
    imageptr = nullptr;
    dl_len = 0;
}

// Adds a time element under parent. A null return means the response is incomplete and must not be
// sent as a success.
static mxml_node_t *time_child(mxml_node_t *parent, const char *name, time_t t)
{
    mxml_node_t *n = mxmlNewElement(parent, name);
    char text[CWMP_TIME_LEN];
    if (!n || format_cwmp_time(t, text) != 0 || !mxmlNewOpaque(n, text))
        return nullptr;
    return n;
}

// Builds the answer in the SOAP frame. The callers here pass status 1 with both times 0, because
// nothing is installed yet when the request is answered; the real times go into the transfer
// outcome later.
int gen_dl_resp(int status, time_t start, time_t complete)
{
    mxml_node_t *m = gen_soap_frame("DownloadResponse");
    mxml_node_t *st = m ? mxmlNewElement(m, "Status") : nullptr;
    if (!st || !mxmlNewInteger(st, status) || !time_child(m, "StartTime", start) ||
        !time_child(m, "CompleteTime", complete)) {
        LOG(MOD_TRF, 1, "Generate download response failed\n");
        return -1;
    }
    return 0;
}

static int file_kind(const char *type);
/* The download fetched during its RPC, installed at the end of the session. */
static TR_download at_once_rec;
// When the fetch inside the session began and ended. The install happens later, and the outcome
// has to carry the times of the transfer itself.
static time_t at_once_start, at_once_complete;

int process_dl(mxml_node_t *method)
{
    auto *rec = static_cast<TR_download *>(calloc(1, sizeof(TR_download)));
    if (!rec) {
        LOG(MOD_TRF, 1, "malloc for the download arguments failed\n");
        return -1;
    }
    if (get_dl_param(method, rec) != 0) {
        free(rec);
        return gen_method_fault(xmlroot, "Download", 9003) ? 0 : -1;
    }
    LOG(MOD_TRF, 3, "Download %s of %u bytes, type %s, delay %u\n", rec->command_key,
        rec->file_size, rec->file_type, rec->delay_seconds);
    int scheme = transfer_scheme_fault(rec->url);
    if (scheme != 0) {
        free(rec);
        return gen_method_fault(xmlroot, "Download", scheme) ? 0 : -1;
    }
    if (file_kind(rec->file_type) < 0) {
        /* Refused in the answer: a TransferComplete cannot carry 9003. */
        LOG(MOD_TRF, 1, "The invalid file type : %s\n", rec->file_type);
        free(rec);
        return gen_method_fault(xmlroot, "Download", 9003) ? 0 : -1;
    }
    size_t others = 0;
    int full = trf_queue_fault(rec->command_key, &others);
    if (full != 0) {
        free(rec);
        return gen_method_fault(xmlroot, "Download", full) ? 0 : -1;
    }
    /* A small file of known size is fetched inside the session, within a
     * short deadline of its own; an unknown size (0) may be anything up to
     * the flash's. */
    if (rec->delay_seconds == 0 && !task_queued("trf_download") && rec->file_size != 0 &&
        rec->file_size < 100) {
        download_at_once_flag = 1;
        time_t start = 0, complete = 0;
        int r = trf_download(rec, &start, &complete, TRF_IN_SESSION_DEADLINE);
        /* Fetched but not applied: Status 1, and a TransferComplete once it
         * is. The arguments are stored first, so a restart before the end
         * of the session fetches it again instead of forgetting it. */
        if (r == 0 && trf_add_pending(rec, 1) != 0) {
            LOG(MOD_TRF, 1, "The download cannot be stored; refused\n");
            release_image();
            undo_firmware_preparation();
            r = 9002;
        }
        if (r != 0) {
            free(rec);
            return gen_method_fault(xmlroot, "Download", r) ? 0 : -1;
        }
        at_once_rec = *rec;
        at_once_start = start;
        at_once_complete = complete;
        free(rec);
        if (add_task_list("trf_download", nullptr) != 0)
            LOG(MOD_TRF, 1, "The download is installed at the next start\n");
        return gen_dl_resp(1, 0, 0) == 0 ? 0 : -1;
    }
    /* Every other one is fetched by the scheduler, outside any session:
     * DelaySeconds after this request, at once when it has none. Stored
     * before it is answered. */
    trf_pending p = {};
    p.phase = TRF_WAITING;
    p.kind = TRF_KIND_DOWNLOAD;
    p.due_ms = trf_now_ms() + static_cast<uint64_t>(rec->delay_seconds) * 1000;
    p.args = *rec;
    free(rec);
    int q = trf_queue(&p, others);
    memset(&p, 0, sizeof(p));
    if (q != 0)
        return gen_method_fault(xmlroot, "Download", q == TRF_QUEUE_FULL ? 9004 : 9002) ? 0 : -1;
    trf_scheduler_wake();
    return gen_dl_resp(1, 0, 0) == 0 ? 0 : -1;
}

// Leaves out the blank line that ends the header, so the caller can append an Authorization line
// first. "Connection: close" asks for one exchange per connection, which is how fetch_once uses
// its sockets.
static std::string get_request(const trf_target *t)
{
    return std::string("GET ") + t->path + " HTTP/1.1\r\nHost: " + t->host_header +
           "\r\nAccept: */*\r\nUser-Agent: Mozilla/4.0\r\nPragma: no-cache\r\n"
           "Cache-Control: no-cache\r\nConnection: close\r\n";
}

/* The watchdog and its companions stopped for a firmware image that is not
 * installed yet: started again when the image is refused. */
static thread_local bool firmware_prepared;
/* Why the device refused the image this thread fetched last ("" none). */
static thread_local char image_refusal[128];

// Frees the kernel's caches for the image, then writes a script that stops the watchdog processes
// and unloads the driver, and runs it in the background. Without a command function nothing is
// stopped and the flag stays false, so there is nothing to undo.
static void prepare_for_firmware()
{
    auto cmd = reinterpret_cast<cmd_fn>(dev_lookup(dev_sys_cmd));
    if (!cmd)
        return;
    firmware_prepared = true;
    cmd("echo 3 > /proc/sys/vm/drop_caches");
    cmd("echo 'if [ -f /var/run/web-rebinding.pid ]; then kill $(cat "
        "/var/run/web-rebinding.pid); fi' > /tmp/killall-wdt.sh; "
        "echo 'killall -9 wscd' >> /tmp/killall-wdt.sh; "
        "echo 'killall -9 watchdog-touch' >> /tmp/killall-wdt.sh; "
        "echo 'watchdog-touch -d' >> /tmp/killall-wdt.sh; "
        "echo 'rmmod -f kestan_wdt' >> /tmp/killall-wdt.sh; sh /tmp/killall-wdt.sh &");
}

void undo_firmware_preparation()
{
    // The flag lets failure paths call this for other file types too, or twice, without starting a
    // second watchdog process.
    if (!firmware_prepared)
        return;
    firmware_prepared = false;
    auto cmd = reinterpret_cast<cmd_fn>(dev_lookup(dev_sys_cmd));
    if (!cmd)
        return;
    LOG(MOD_TRF, 2, "Firmware image refused: the watchdog runs again\n");
    cmd("insmod kestan_wdt; watchdog-touch &");
}

/* The download's clock: its deadline and minimum rate (trf_settings). */
typedef trf_clock fetch_clock;

static fetch_clock start_clock()
{
    return trf_clock_start();
}

/* Seconds one receive may wait: 15, less when the deadline is nearer;
 * 0 when the deadline has passed. */
static int recv_wait(const fetch_clock *c)
{
    return trf_clock_wait(c, 15);
}

// Adds n bytes to the clock's count; false means the transfer has fallen below its minimum rate
// and has to be given up. This ends a server that sends just often enough to avoid the receive
// timeout.
static bool keeps_rate(fetch_clock *c, size_t n)
{
    return trf_clock_count(c, n);
}

/* What one exchange's receive ended with. */
enum recv_outcome { GOT_BODY, GOT_401, GOT_REDIRECT, FAILED };

/* What the fetch needs to know of one exchange. */
struct fetch_exchange {
    const TR_download *rec;
    size_t limit;    /* bytes the body may have */
    bool size_given; /* FileSize was announced (not 0) */
    bool retried;    /* this is the Digest retry */
    // False without a user name and password, and after a redirect to another origin. A 401 is
    // then an ordinary failed download, since there is nothing to retry with.
    bool with_credentials;
    // One clock for the whole download: redirects and the Digest retry use up the same deadline
    // and do not start a new one.
    fetch_clock *clock;
    std::string challenge; /* the head of a 401 */
    std::string location;  /* the target of a redirect */
    // The fault code to report when the outcome is FAILED. If it is still 0 then, fetch_once puts
    // 9002 there.
    int fault = 0;
};

/* Receives the response of one GET. */
static recv_outcome receive_file(trf_target *t, char *buf, fetch_exchange *x)
{
    // Bytes in buf so far. The first receive may bring a part of the header, or the header and the
    // start of the body.
    int have = 0;
    const char *end = nullptr;
    /* The header is judged once it is whole (or cannot grow). */
    for (;;) {
        int wait = recv_wait(x->clock);
        if (wait == 0) {
            LOG(MOD_TRF, 1, "The transfer passed its deadline\n");
            x->fault = 9010;
            return FAILED;
        }
        int n = sock_recv(t->sock, 0, buf + have, DL_RECV_BUF_SIZE - have + 1, wait, t->mode);
        // A timeout with time left on the deadline means the server went silent. With no time
        // left, the loop goes round once more so that the deadline is logged as the cause.
        if (n == -4 && recv_wait(x->clock) > 0) {
            LOG(MOD_TRF, 1, "Receive time out\n");
            x->fault = 9010;
            return FAILED;
        }
        if (n < 0 && n != -4) {
            LOG(MOD_TRF, 1, n == -1 ? "Receive error\n" : "FD_ISSET error!\n");
            x->fault = n == -1 && !x->retried ? 9010 : 9002;
            return FAILED;
        }
        if (n == -4)
            continue; /* the deadline is judged above */
        have += n;
        buf[have] = '\0';
        // Searched from the start of the buffer, because the blank line may be split between two
        // receives, "\r\n\r" in one and "\n" in the next.
        end = static_cast<const char *>(memmem(buf, static_cast<size_t>(have), "\r\n\r\n", 4));
        if (end || n == 0 || have >= DL_RECV_BUF_SIZE)
            break;
    }
    if (!end) {
        LOG(MOD_TRF, 1, "Can't find the begining of data.\n");
        x->fault = 9010;
        return FAILED;
    }
    // Keeps the last header line's own line end and leaves out the blank line, so the body starts
    // at head_len + 2. For "HTTP/1.1 200 OK\r\n\r\nABC" the match is at 15, head_len is 17, the
    // body starts at 19, and of the 22 bytes received 3 belong to it.
    size_t head_len = static_cast<size_t>(end - buf) + 2;
    int code = http_status_code(buf, head_len);
    if (code == 401 && x->with_credentials) {
        if (x->retried) {
            LOG(MOD_TRF, 1, "Digest authentication unsccessfully.\n");
            x->fault = 9012;
            return FAILED;
        }
        // Copied up to the header's end, so text in the error page cannot pass for a challenge
        // header.
        x->challenge.assign(buf, head_len);
        return GOT_401;
    }
    if (redirect_status(code)) {
        if (!http_header(buf, head_len, "Location", &x->location) || x->location.empty()) {
            LOG(MOD_TRF, 1, "Redirect %d without a Location\n", code);
            x->fault = 9010;
            return FAILED;
        }
        return GOT_REDIRECT;
    }
    if (code != 200) {
        LOG(MOD_TRF, 1, "Download file unsuccessfully: HTTP status %d\n", code);
        x->fault = 9010;
        return FAILED;
    }
    // Done after the 200, so a 401, a redirect or an error status does not stop the watchdog.
    if (!strcmp(x->rec->file_type, "1 Firmware Upgrade Image"))
        prepare_for_firmware();
    release_image();
    body_reader body;
    body_result r = body_begin(&body, buf, head_len, x->limit);
    // Body bytes that came with the header. They are fed first, before buf is reused for the next
    // receive; otherwise the file would lose its beginning.
    size_t first = static_cast<size_t>(have) - (head_len + 2);
    if (r == BODY_MORE && first > 0)
        r = body_feed(&body, buf + head_len + 2, first);
    while (r == BODY_MORE) {
        int wait = recv_wait(x->clock);
        if (wait == 0) {
            LOG(MOD_TRF, 1, "The transfer passed its deadline after %zu bytes\n", body.len);
            body_release(&body);
            x->fault = 9010;
            return FAILED;
        }
        int n = sock_recv(t->sock, 0, buf, DL_RECV_BUF_SIZE + 1, wait, t->mode);
        if (n == -4 && recv_wait(x->clock) == 0)
            continue;
        if (n < 0) {
            LOG(MOD_TRF, 1, n == -4 ? "Receive time out\n" : "Receive error\n");
            body_release(&body);
            x->fault = 9010;
            return FAILED;
        }
        // The server closed the connection. body_closed decides whether the body may end here or
        // was cut.
        if (n == 0) {
            r = body_closed(&body);
            break;
        }
        if (!keeps_rate(x->clock, static_cast<size_t>(n))) {
            LOG(MOD_TRF, 1, "The file server sends below %ld bytes per second\n",
                x->clock->min_rate);
            body_release(&body);
            x->fault = 9010;
            return FAILED;
        }
        r = body_feed(&body, buf, static_cast<size_t>(n));
    }
    // The limit catches a file that is too long, this one that is too short. With 500 bytes
    // announced, a complete body of 480 becomes BODY_SHORT and fault 9010, while 501 bytes end as
    // BODY_TOO_LONG and fault 9002.
    if (r == BODY_COMPLETE && x->size_given && body.len != x->limit) {
        LOG(MOD_TRF, 1, "The file has %zu bytes, not its announced %zu\n", body.len, x->limit);
        r = BODY_SHORT;
    }
    if (r != BODY_COMPLETE) {
        if (r == BODY_TOO_LONG)
            LOG(MOD_TRF, 1, "The file is longer than %s %zu\n",
                x->size_given ? "its announced size" : "the flash,", x->limit);
        else if (r == BODY_SHORT)
            LOG(MOD_TRF, 1, "The file ended short after %zu bytes\n", body.len);
        else
            LOG(MOD_TRF, 1, "The file server's answer is malformed or too big to hold\n");
        body_release(&body);
        /* Longer than announced stays a refused argument; anything cut or
         * beyond the flash is a failed download. */
        x->fault = r == BODY_TOO_LONG && x->size_given ? 9002 : r == BODY_NO_MEMORY ? 9002 : 9010;
        return FAILED;
    }
    size_t len = 0;
    // The buffer passes from the reader to imageptr. The failure exits above release the reader's
    // buffer instead, so it has one owner on each path.
    imageptr = body_take(&body, &len);
    dl_len = static_cast<int>(len);
    return GOT_BODY;
}

// Accepts the full type name or its bare digit. The result is the kind handed to the device's
// parser, and -1 refuses the type; process_dl asks before answering, dev_download_file again
// before parsing.
static int file_kind(const char *type)
{
    if (!strcmp(type, "1 Firmware Upgrade Image") || !strcmp(type, "1"))
        return 0;
    if (!strcmp(type, "2 Web Content") || !strcmp(type, "2"))
        return 1;
    if (!strcmp(type, "3 Vendor Configuration File") || !strcmp(type, "3"))
        return 2;
    return -1;
}

static int send_get(trf_target *t, const std::string &request)
{
    if (sock_send(t->sock, 0, request.c_str(), 15, t->mode) != 0) {
        LOG(MOD_TRF, 1, "Send unsuccessfully!\n");
        return -1;
    }
    return 0;
}

/* One GET of url (and its Digest retry): GOT_BODY, GOT_REDIRECT or FAILED. */
static recv_outcome fetch_once(const char *url, bool credentials, char *buf, fetch_exchange *x)
{
    trf_target t;
    if (trf_split_url(url, &t) != 0 || trf_connect(&t) != 0) {
        x->fault = 9002;
        return FAILED;
    }
    /* No credentials before the server has asked for them: its challenge
     * says which scheme, and Basic goes only over https. */
    std::string request = get_request(&t) + "\r\n";
    x->with_credentials = credentials;
    x->retried = false;
    recv_outcome o = send_get(&t, request) == 0 ? receive_file(&t, buf, x) : FAILED;
    if (o == FAILED && x->fault == 0)
        x->fault = 9002;
    std::fill(request.begin(), request.end(), '\0');
    trf_close(&t);
    if (o != GOT_401)
        return o;
    char line[AUTH_LINE_SIZE];
    /* The Digest uri is the request-target itself, query included. */
    fetch_answer_result a =
        fetch_digest_answer(x->challenge.data(), x->challenge.size(), "GET", t.path,
                            x->rec->username, x->rec->password, std::string(), line, sizeof(line));
    std::string answer;
    if (a == FETCH_ANSWER_BASIC) {
        /* Basic shows the password to anyone on the path. */
        if (!url_is_https(url)) {
            LOG(MOD_TRF, 1, "Basic challenge over plain HTTP: no credentials sent\n");
            x->fault = 9012;
            return FAILED;
        }
        answer = fetch_basic_line(x->rec->username, x->rec->password);
        if (answer.empty()) {
            x->fault = 9002;
            return FAILED;
        }
    } else if (a == FETCH_ANSWER_OK) {
        answer = std::string(line) + "\r\n";
    }
    memset(line, 0, sizeof(line));
    if (a == FETCH_ANSWER_UNUSABLE) {
        LOG(MOD_TRF, 1, "Get authorization information unsuccessfully\n");
        x->fault = 9002;
        return FAILED;
    }
    if (trf_connect(&t) != 0) {
        std::fill(answer.begin(), answer.end(), '\0');
        x->fault = 9002;
        return FAILED;
    }
    request = get_request(&t) + answer + "\r\n";
    std::fill(answer.begin(), answer.end(), '\0');
    x->retried = true;
    o = send_get(&t, request) == 0 ? receive_file(&t, buf, x) : FAILED;
    if (o == FAILED && x->fault == 0)
        x->fault = 9002;
    std::fill(request.begin(), request.end(), '\0');
    trf_close(&t);
    return o;
}

static int check_fetched(const TR_download *rec, parse_fn parse);

int dev_download_file(const TR_download *rec, long deadline_cap_s)
{
    std::string buffer(DL_RECV_BUF_SIZE + 1, '\0');
    char *buf = buffer.data();
    release_image();
    auto flash_size = reinterpret_cast<dev_void_fn>(dev_lookup(dev_sysflashsizeget_func));
    auto kill_apps = dev_lookup(dev_killallapps_func);
    auto parse = reinterpret_cast<parse_fn>(dev_lookup(dev_parseimagedata_func));
    if (!flash_size || !kill_apps || !parse)
        return 9002;
    long long limit = static_cast<long long>(flash_size()) + 256;
    if (static_cast<long long>(rec->file_size) > limit) {
        LOG(MOD_TRF, 1, "File Size is over by %lld\n",
            static_cast<long long>(rec->file_size) - limit);
        return 9001;
    }
    fetch_clock clock = start_clock();
    if (deadline_cap_s > 0 && clock.deadline - time(nullptr) > deadline_cap_s)
        clock.deadline = time(nullptr) + deadline_cap_s;
    fetch_exchange x;
    x.rec = rec;
    /* FileSize 0: the size is not known; the answer tells it, up to the
     * flash's size. */
    x.size_given = rec->file_size != 0;
    x.limit = x.size_given ? rec->file_size : static_cast<size_t>(limit < 0 ? 0 : limit);
    x.clock = &clock;
    trf_note_fault_detail("");
    if (ftp_url(rec->url)) {
        if (!strcmp(rec->file_type, "1 Firmware Upgrade Image"))
            prepare_for_firmware();
        char *data = nullptr;
        size_t len = 0;
        int fault = ftp_fetch(rec->url, rec->username, rec->password, x.limit, x.size_given, &clock,
                              &data, &len);
        if (fault != 0)
            return fault;
        imageptr = data;
        dl_len = static_cast<int>(len);
        return check_fetched(rec, parse);
    }
    bool with_credentials = rec->username[0] && rec->password[0];
    std::string url = rec->url;
    recv_outcome o;
    for (int hops = 0;; hops++) {
        /* The credentials are the ACS's for the server it named: never
         * sent to another one a redirect leads to. */
        o = fetch_once(url.c_str(), with_credentials && same_origin(url, rec->url), buf, &x);
        if (o != GOT_REDIRECT)
            break;
        std::string next;
        o = FAILED;
        x.fault = 9010;
        if (redirect_follow(url, x.location, hops, sizeof(rec->url) - 1, &next) != 0)
            break;
        LOG(MOD_TRF, 3, "Redirected (hop %d)\n", hops + 1);
        url = next;
    }
    if (o != GOT_BODY) {
        release_image();
        return x.fault;
    }
    return check_fetched(rec, parse);
}

/* The device's judgement of the fetched file (imageptr): 0, or the fault
 * with the image released. */
static int check_fetched(const TR_download *rec, parse_fn parse)
{
    int kind = file_kind(rec->file_type);
    if (kind < 0) {
        LOG(MOD_TRF, 1, "The invalid file type : %s\n", rec->file_type);
        release_image();
        return 9003;
    }
    image_refusal[0] = '\0';
    imagetype = parse(imageptr, dl_len, kind);
    if (imagetype == 0) {
        /* The device says why a firmware image was refused (a missing or
         * wrong signature); the ACS hears it in the fault string. */
        auto why = reinterpret_cast<dev_text_fn>(dev_lookup(DEV_IMAGE_REFUSAL_FN));
        const char *text = kind == 0 && why ? why() : nullptr;
        if (text && *text)
            COPY_FIELD(image_refusal, text);
        LOG(MOD_TRF, 1, "Invalid file%s%s\n", image_refusal[0] ? ": " : "", image_refusal);
        release_image();
        return 9010;
    }
    LOG(MOD_TRF, 3, "Downloaded %d bytes, image kind %d\n", dl_len, imagetype);
    return 0;
}

int trf_download(const TR_download *rec, time_t *start, time_t *complete, long deadline_cap_s)
{
    *start = dev_get_cur_time();
    int r = dev_download_file(rec, deadline_cap_s);
    *complete = dev_get_cur_time();
    if (r != 0)
        undo_firmware_preparation();
    return r;
}

struct install_fns {
    image_fn config, web, firmware;
    dev_void_fn reboot;
};

// True when each function was found. Callers test this before changing anything, so an install
// does not start on a device that could not finish it or restart.
static bool bind_install(install_fns *f)
{
    f->config = reinterpret_cast<image_fn>(dev_lookup(dev_writestreamtoflash_func));
    f->web = reinterpret_cast<image_fn>(dev_lookup(dev_writestreamtoflash_web_func));
    f->firmware = reinterpret_cast<image_fn>(dev_lookup(dev_flashimage_func));
    f->reboot = reinterpret_cast<dev_void_fn>(dev_lookup(dev_reboot_func));
    return f->config && f->web && f->firmware && f->reboot;
}

/* Installs the fetched image of the pending download rec. The transfer
 * state says "installing" before the device is written and holds the
 * outcome after, so a restart in between reports a failure instead of a
 * success that never happened. Restarts the device, unless the state cannot
 * be stored (nothing is written then, and the failure is reported at once).
 * Returns -3 when it reported a failure without restarting. */
static int install_fetched(const TR_download *rec, time_t start, time_t complete,
                           cpe_task_node *task)
{
    install_fns f;
    auto kill_apps = reinterpret_cast<dev_void_fn>(dev_lookup(dev_killallapps_func));
    TR_tran_comp tc;
    trf_failed_outcome(rec->command_key, 0, static_cast<uint32_t>(start),
                       static_cast<uint32_t>(complete), &tc);
    tc.fault_code = 0;
    tc.fault_string[0] = '\0';
    if (!bind_install(&f) || !kill_apps || trf_set_phase(rec, TRF_INSTALLING) != 0) {
        LOG(MOD_TRF, 1, "The download cannot be installed safely; reported failed\n");
        release_image();
        undo_firmware_preparation();
        trf_failed_outcome(rec->command_key, 9002, static_cast<uint32_t>(start),
                           static_cast<uint32_t>(complete), &tc);
        report_transfer_outcome(rec, TRF_KIND_DOWNLOAD, &tc);
        if (task)
            remove_task_node(task);
        save_task_list();
        sem_post(&SEM_INFORM);
        return -3;
    }
    image_fn fn = imagetype == 1 ? f.firmware : imagetype == 2 ? f.web : f.config;
    if (imagetype == 1) {
        LOG(MOD_TRF, 2, "Writing to flash begins\n");
        kill_apps();
        LOG(MOD_TRF, 2, "Done kill all apps\n");
    } else {
        LOG(MOD_TRF, 2, "%s\n",
            imagetype == 2 ? "Start web file to flash" : "Start write configure file to flash");
    }
    /* A configuration and its outcome go into the store in one
     * transaction: the whole new configuration reported 0, or the whole old
     * one reported failed, never a mix and never a report of the other. */
    int store = imagetype == 3 ? open_tavel(0, 0) : -1;
    bool txn = store >= 0 && tavel_begin(store) == 0;
    if (fn(imageptr, dl_len) != 0) {
        LOG(MOD_TRF, 1, "Write flash image failed\n");
        if (txn)
            tavel_abort(store);
        txn = false;
        trf_failed_outcome(rec->command_key, 9002, static_cast<uint32_t>(start),
                           static_cast<uint32_t>(complete), &tc);
    }
    firmware_prepared = false;
    release_image();
    /* The pending download becomes its outcome in one write; when that
     * write fails, the start-up finds it "installing" and reports it failed. */
    /* A firmware in the other slot of a dual-bank device starts on trial:
     * its outcome waits until the new image has held a session. */
    bool trial = imagetype == 1 && tc.fault_code == 0 && dev_lookup("dev_firmware_trial");
    int finished = trf_finish(rec, trial ? TRF_KIND_TRIAL : TRF_KIND_DOWNLOAD, &tc);
    if (txn && (finished != 0 || tavel_commit(store) != 0)) {
        if (finished != 0)
            tavel_abort(store);
        LOG(MOD_TRF, 1, "The configuration could not be stored; the old one stays\n");
        trf_failed_outcome(rec->command_key, 9002, static_cast<uint32_t>(start),
                           static_cast<uint32_t>(complete), &tc);
        finished = trf_finish(rec, TRF_KIND_DOWNLOAD, &tc);
    }
    if (store >= 0)
        close_tavel(store);
    if (finished != 0)
        LOG(MOD_TRF, 1, "Write transfer outcome failed\n");
    LOG(MOD_TRF, 2, "Download installed then will reboot system\n");
    if (task)
        remove_task_node(task);
    write_task_to_file();
    f.reboot();
    return 0;
}

int handle_download(cpe_task_node *task)
{
    if (download_at_once_flag == 1) {
        TR_download rec = at_once_rec;
        memset(&at_once_rec, 0, sizeof(at_once_rec));
        return install_fetched(&rec, at_once_start, at_once_complete, task) == 0 ? 0 : -1;
    }
    auto *rec = static_cast<TR_download *>(task->func_param_struct);
    if (!rec) {
        LOG(MOD_TRF, 1, "download task error\n");
        remove_task_node(task);
        return -1;
    }
    /* Its arguments were stored when it was queued: the scheduler fetches
     * it outside the session, never the end of this one. */
    remove_task_node(task);
    trf_scheduler_wake();
    return -1;
}

int handle_download_task(TR_download *rec, cpe_task_node *task)
{
    install_fns f;
    if (!bind_install(&f))
        return -1;
    /* Counted before the fetch, so a download that kills the device every
     * time is given up after TRF_MAX_ATTEMPTS starts, not retried for ever;
     * a count that cannot be stored ends it at once for the same reason. */
    uint32_t attempts = 0;
    int r = trf_count_attempt(rec, &attempts) == 0 ? 0 : 9002;
    time_t start = dev_get_cur_time(), complete = start;
    if (r == 0)
        r = trf_download(rec, &start, &complete);
    /* Fetched without the gate, sessions going on meanwhile; what follows
     * (the outcome in the request list, the device written and restarted)
     * waits for the session in progress to end. */
    gate_guard gate;
    if (r != 0) {
        TR_tran_comp tc;
        trf_failed_outcome(rec->command_key, r, static_cast<uint32_t>(start),
                           static_cast<uint32_t>(complete), &tc);
        if (r == 9010 && image_refusal[0]) {
            std::string text = std::string(tc.fault_string) + ": " + image_refusal;
            COPY_FIELD(tc.fault_string, text.c_str());
        }
        report_transfer_outcome(rec, TRF_KIND_DOWNLOAD, &tc);
        if (task)
            remove_task_node(task);
        save_task_list();
        sem_post(&SEM_INFORM);
        return -3;
    }
    return install_fetched(rec, start, complete, task);
}

void resume_download(const trf_pending *p, bool take_gate)
{
    TR_download rec = p->args;
    if (p->phase == TRF_INSTALLING || p->attempts >= TRF_MAX_ATTEMPTS) {
        if (take_gate)
            session_gate_enter();
        LOG(MOD_TRF, 1, "Download %s %s; reported failed\n", rec.command_key,
            p->phase == TRF_INSTALLING ? "was cut while it was installed"
                                       : "did not finish in its attempts");
        TR_tran_comp tc;
        uint32_t now = static_cast<uint32_t>(dev_get_cur_time());
        trf_failed_outcome(rec.command_key, 9002, now, now, &tc);
        report_transfer_outcome(&rec, TRF_KIND_DOWNLOAD, &tc);
        if (take_gate)
            session_gate_leave();
        return;
    }
    /* The session's download_at_once_flag is none of the scheduler's: a
     * small file fetched inside a session may be waiting for its end. */
    LOG(MOD_TRF, 2, "Resume the deferred download %s\n", rec.command_key);
    handle_download_task(&rec, nullptr);
}

// Connects this code to the rest of the agent; it has to run before a Download request or a stored
// task is handled.
void register_download()
{
    set_method_handler("Download", process_dl);
    handle_download_fn = handle_download;
    // The hook that stores a deferred download's arguments. Its result has to reach
    // add_task_list's caller, because process_dl refuses the request when storing fails.
    persist_deferred_download = [](void *args) {
        return trf_add_pending(static_cast<const TR_download *>(args), 0);
    };
}
