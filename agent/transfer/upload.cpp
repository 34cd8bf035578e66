/*
 * upload: Upload RPC, the upload task and the HTTP PUT (or POST, a device
 * setting) of the whole file the device library provides, up to the
 * device's upload limit.
 */
#include "transfer/upload.h"

#include "model/TRF_param.h"
#include "model/dev_func.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "runtime/session_gate.h"
#include "session/soaparser.h"
#include "session/soapgen.h"
#include "session/cpe_task_list.h"
#include "transfer/fetch.h"
#include "transfer/ftp.h"
#include "transport/http_body.h"
#include "transport/redirect.h"
#include "transfer/transfercomplete.h"
#include "transfer/trf_scheduler.h"
#include "transfer/trf_settings.h"
#include "transfer/trf_state.h"
#include "transport/auth.h"
#include "transport/base64.h"
#include "transport/comm.h"

#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <strings.h>
#include <semaphore.h>
#include <string>

static const char LOG_UNIT[] = "upload";

typedef int (*file_fn)(char *buf, int size);

/* The Status 1 answer: the upload is queued. */
static int gen_ul_resp()
{
    mxml_node_t *m = gen_soap_frame("UploadResponse");
    mxml_node_t *st = m ? mxmlNewElement(m, "Status") : nullptr;
    char unknown[CWMP_TIME_LEN];
    mxml_node_t *start = st ? mxmlNewElement(m, "StartTime") : nullptr;
    mxml_node_t *complete = start ? mxmlNewElement(m, "CompleteTime") : nullptr;
    if (!st || !mxmlNewInteger(st, 1) || !complete || format_cwmp_time(0, unknown) != 0 ||
        !mxmlNewOpaque(start, unknown) || !mxmlNewOpaque(complete, unknown)) {
        LOG(MOD_TRF, 1, "Generate upload response failure\n");
        return -1;
    }
    return 0;
}

/* An upload's arguments in the record the transfer state keeps. */
static void upload_to_record(const TR_upload *ul, TR_download *rec)
{
    memset(rec, 0, sizeof(*rec));
    COPY_FIELD(rec->command_key, ul->command_key);
    COPY_FIELD(rec->file_type, ul->file_type);
    COPY_FIELD(rec->url, ul->url);
    COPY_FIELD(rec->username, ul->username);
    COPY_FIELD(rec->password, ul->password);
    rec->delay_seconds = ul->delay_seconds;
}

static void record_to_upload(const TR_download *rec, TR_upload *ul)
{
    memset(ul, 0, sizeof(*ul));
    COPY_FIELD(ul->command_key, rec->command_key);
    COPY_FIELD(ul->file_type, rec->file_type);
    COPY_FIELD(ul->url, rec->url);
    COPY_FIELD(ul->username, rec->username);
    COPY_FIELD(ul->password, rec->password);
    ul->delay_seconds = 0;
}

int process_ul(mxml_node_t *method)
{
    auto *rec = static_cast<TR_upload *>(calloc(1, sizeof(TR_upload)));
    if (!rec) {
        LOG(MOD_TRF, 1, "Unable allocate memory for upload\n");
        return gen_method_fault(xmlroot, "Upload", 9002) ? 0 : -1;
    }
    /* Read as a Download's arguments are: one reader of the numbers. */
    TR_download args = {};
    int bad = get_dl_param(method, &args);
    record_to_upload(&args, rec);
    rec->delay_seconds = args.delay_seconds;
    memset(&args, 0, sizeof(args));
    if (bad != 0) {
        free(rec);
        return gen_method_fault(xmlroot, "Upload", 9003) ? 0 : -1;
    }
    int scheme = transfer_scheme_fault(rec->url);
    if (scheme != 0) {
        free(rec);
        return gen_method_fault(xmlroot, "Upload", scheme) ? 0 : -1;
    }
    if (strcmp(rec->file_type, "1 Vendor Configuration File") != 0 &&
        strcmp(rec->file_type, "2 Vendor Log File") != 0) {
        /* Refused in the answer: a TransferComplete cannot carry 9003. */
        LOG(MOD_TRF, 1, "FileType is unvalid\n");
        free(rec);
        return gen_method_fault(xmlroot, "Upload", 9003) ? 0 : -1;
    }
    size_t others = 0;
    int full = trf_queue_fault(rec->command_key, &others);
    if (full != 0) {
        free(rec);
        return gen_method_fault(xmlroot, "Upload", full) ? 0 : -1;
    }
    /* Sent by the scheduler, outside any session: DelaySeconds after this
     * request, at once when it has none. Stored before it is answered. */
    trf_pending p = {};
    p.phase = TRF_WAITING;
    p.kind = TRF_KIND_UPLOAD;
    p.due_ms = trf_now_ms() + static_cast<uint64_t>(rec->delay_seconds) * 1000;
    upload_to_record(rec, &p.args);
    memset(rec, 0, sizeof(*rec));
    free(rec);
    int q = trf_queue(&p, others);
    memset(&p, 0, sizeof(p));
    if (q != 0)
        return gen_method_fault(xmlroot, "Upload", q == TRF_QUEUE_FULL ? 9004 : 9002) ? 0 : -1;
    trf_scheduler_wake();
    return gen_ul_resp() == 0 ? 0 : -1;
}

int dev_upload_func(char *buf, const char *name)
{
    auto fn = reinterpret_cast<file_fn>(dev_lookup(name));
    if (!fn)
        return -1;
    int rc = fn(buf, UL_FILE_BUF_SIZE);
    if (rc != 0)
        LOG(MOD_TRF, 1, "call vendor upload function fail!\n");
    return rc;
}

/* The file the device library gives for the upload, up to limit bytes: a
 * function that returns a byte count gives any bytes; one that returns 0
 * gives text up to its first NUL. 0, or -1 when there is none. */
static int device_file(const char *fn_name, size_t limit, std::string *file)
{
    auto fn = reinterpret_cast<file_fn>(dev_lookup(fn_name));
    if (!fn || limit > static_cast<size_t>(INT32_MAX) - 1)
        return -1;
    file->assign(limit + 1, '\0');
    int rc = fn(file->data(), static_cast<int>(limit + 1));
    if (rc < 0 || static_cast<size_t>(rc) > limit) {
        LOG(MOD_TRF, 1, "call vendor upload function fail!\n");
        file->clear();
        return -1;
    }
    file->resize(rc > 0 ? static_cast<size_t>(rc) : strnlen(file->data(), limit));
    return 0;
}

/* Part of the file sent at a time, so the deadline and the rate are
 * judged while it goes. */
static const size_t UL_SEND_PART = 4096;
/* Silence of the server that fails an upload, whatever the deadline. */
static const int UL_SILENCE_S = 20;

/* Sends data within the upload's deadline and rate: 0, or a fault. */
static int send_timed(trf_target *t, const char *data, size_t len, trf_clock *clock)
{
    while (len > 0) {
        int wait = trf_clock_wait(clock, UL_SILENCE_S);
        if (wait == 0) {
            LOG(MOD_TRF, 1, "The upload passed its deadline\n");
            return 9011;
        }
        size_t n = len < UL_SEND_PART ? len : UL_SEND_PART;
        int r = sock_send_bytes(t->sock, data, n, wait);
        if (r == -4 && trf_clock_wait(clock, UL_SILENCE_S) == 0) {
            LOG(MOD_TRF, 1, "The upload passed its deadline\n");
            return 9011;
        }
        if (r != 0) {
            LOG(MOD_TRF, 1, "Send unsuccessfully!\n");
            return 9011;
        }
        if (!trf_clock_count(clock, n)) {
            LOG(MOD_TRF, 1, "The file server takes below %ld bytes per second\n", clock->min_rate);
            return 9011;
        }
        data += n;
        len -= n;
    }
    return 0;
}

/* One request and the head of its answer; 0 with the status code and the
 * head, or a fault. */
static int send_once(trf_target *t, const std::string &head, const std::string &file, int *code,
                     std::string *answer, trf_clock *clock)
{
    if (trf_connect(t) != 0) {
        LOG(MOD_TRF, 1, "Upload connect auth Unsuccessfully!\n");
        return 9002;
    }
    int r = send_timed(t, head.data(), head.size(), clock);
    if (r == 0)
        r = send_timed(t, file.data(), file.size(), clock);
    if (r != 0) {
        trf_close(t);
        return r;
    }
    std::string buf(UL_RESP_MAX + 1, '\0');
    size_t have = 0;
    for (;;) {
        int wait = trf_clock_wait(clock, UL_SILENCE_S);
        if (wait == 0) {
            LOG(MOD_TRF, 1, "The upload passed its deadline waiting for the answer\n");
            trf_close(t);
            return 9011;
        }
        int n = sock_recv(t->sock, 0, buf.data() + have, static_cast<int>(UL_RESP_MAX + 1 - have),
                          wait, t->mode);
        if (n == -4 && trf_clock_wait(clock, UL_SILENCE_S) == 0) {
            LOG(MOD_TRF, 1, "The upload passed its deadline waiting for the answer\n");
            trf_close(t);
            return 9011;
        }
        if (n < 0) {
            LOG(MOD_TRF, 1,
                n == -4 ? "Receive error (maybe timeout)!\n"
                        : "Recv data from file server unsuccessfully!\n");
            trf_close(t);
            return 9011;
        }
        have += static_cast<size_t>(n);
        if (n == 0 || have >= UL_RESP_MAX || memmem(buf.data(), have, "\r\n\r\n", 4))
            break;
    }
    trf_close(t);
    answer->assign(buf.data(), have);
    *code = http_status_code(answer->data(), answer->size());
    if (*code < 0) {
        LOG(MOD_TRF, 1, "The file server's answer is no HTTP response\n");
        return 9011;
    }
    return 0;
}

static void wipe(std::string &s)
{
    std::fill(s.begin(), s.end(), '\0');
}

static std::string request_head(const char *method, const trf_target &t, size_t length)
{
    return std::string(method) + " " + t.path + " HTTP/1.1\r\nHost: " + t.host_header +
           "\r\nUser-Agent: Orvane\r\nConnection: close\r\n"
           "Content-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(length) + "\r\n";
}

/* 200, 201 (a new file) and 204 (a replaced one) are how servers say an
 * upload was stored. */
static bool stored(int code)
{
    return code == 200 || code == 201 || code == 204;
}

/* One upload to url (and its Digest retry): 0 with the final status code
 * (and the Location of a redirect), or a fault. */
static int upload_to(const std::string &url, const char *method, const std::string &file,
                     const char *username, const char *password, int *code, std::string *location,
                     trf_clock *clock)
{
    trf_target t;
    if (trf_split_url(url.c_str(), &t) != 0) {
        LOG(MOD_TRF, 1, "Get file server ip and name unsuccessfully\n");
        return 9002;
    }
    /* No credentials before the server has asked for them: its challenge
     * says which scheme, and Basic goes only over https. */
    std::string head = request_head(method, t, file.size()) + "\r\n";
    std::string answer;
    int r = send_once(&t, head, file, code, &answer, clock);
    wipe(head);
    if (r == 0 && *code == 401 && username[0]) {
        char line[AUTH_LINE_SIZE];
        fetch_answer_result a = fetch_digest_answer(answer.data(), answer.size(), method, t.path,
                                                    username, password, file, line, sizeof(line));
        r = 0;
        if (a == FETCH_ANSWER_BASIC) {
            if (!url_is_https(url)) {
                LOG(MOD_TRF, 1, "Basic challenge over plain HTTP: no credentials sent\n");
                r = 9012;
            } else {
                std::string basic = fetch_basic_line(username, password);
                if (basic.size() < 3 || basic.size() - 2 >= sizeof(line)) {
                    LOG(MOD_TRF, 1, "encode basic64_cert into base64 fail!\n");
                    r = 9002;
                } else {
                    /* The line without its line end, as the Digest one. */
                    memcpy(line, basic.data(), basic.size() - 2);
                    line[basic.size() - 2] = '\0';
                }
                wipe(basic);
            }
        } else if (a != FETCH_ANSWER_OK) {
            r = 9012;
        }
        if (r == 0) {
            head = request_head(method, t, file.size()) + line + "\r\n\r\n";
            memset(line, 0, sizeof(line));
            r = send_once(&t, head, file, code, &answer, clock);
            wipe(head);
        }
        if (r == 0 && *code == 401) {
            LOG(MOD_TRF, 1, "%s authentication unsccessfully!\n",
                a == FETCH_ANSWER_BASIC ? "Basic" : "Digest");
            r = 9012;
        }
    } else if (r == 0 && *code == 401) {
        r = 9012;
    }
    if (r == 0 && redirect_status(*code) &&
        !http_header(answer.data(), answer.size(), "Location", location))
        location->clear();
    return r;
}

int dev_upload(const char *file_type, const char *url, const char *username, const char *password)
{
    const char *fn_name;
    bool config = !strcmp(file_type, "1 Vendor Configuration File");
    if (config)
        fn_name = get_upfig;
    else if (!strcmp(file_type, "2 Vendor Log File"))
        fn_name = get_uplog;
    else {
        LOG(MOD_TRF, 1, "FileType is unvalid\n");
        return 9003;
    }
    trf_settings set = trf_current_settings();
    std::string file;
    if (device_file(fn_name, static_cast<size_t>(set.upload_limit), &file) != 0) {
        LOG(MOD_TRF, 1, config ? "Get device config file fail!\n" : "Get device syslog fail!\n");
        return 9002;
    }
    const char *method = set.upload_post ? "POST" : "PUT";
    /* One deadline for the whole upload, redirects and retries included. */
    trf_clock clock = trf_clock_start();
    trf_note_fault_detail("");
    if (ftp_url(url)) {
        int fault = ftp_store(url, username, password, file, &clock);
        wipe(file);
        return fault;
    }
    std::string at = url;
    int r = 0, code = 0;
    for (int hops = 0;; hops++) {
        std::string location;
        /* The credentials only for the server the ACS named. */
        bool own = same_origin(at, url);
        r = upload_to(at, method, file, own ? username : "", own ? password : "", &code, &location,
                      &clock);
        if (r != 0 || !redirect_status(code))
            break;
        std::string next;
        r = 9011;
        if (redirect_follow(at, location, hops, 256, &next) != 0)
            break;
        /* The same request again at the new place (a 303 too: the file
         * has not been stored anywhere yet). */
        at = next;
        r = 0;
    }
    wipe(file);
    if (r != 0)
        return r;
    if (stored(code)) {
        LOG(MOD_TRF, 2, "Upload success, HTTP status %d\n", code);
        return 0;
    }
    LOG(MOD_TRF, 1, "Upload file unsuccessfully: HTTP status %d\n", code);
    return 9011;
}

int trf_upload(const TR_upload *rec, time_t *start, time_t *complete)
{
    *start = dev_get_cur_time();
    int r = dev_upload(rec->file_type, rec->url, rec->username, rec->password);
    *complete = dev_get_cur_time();
    return r;
}

/* The TransferComplete of an upload that ended with fault r (0 success);
 * args names the queued upload it ends (null: one of the task list). */
static int report_upload(const TR_upload *rec, const TR_download *args, int r, time_t start,
                         time_t complete)
{
    TR_tran_comp tc;
    memset(&tc, 0, sizeof(tc));
    COPY_FIELD(tc.command_key, rec->command_key);
    tc.start_time = static_cast<uint32_t>(start);
    tc.complete_time = static_cast<uint32_t>(complete);
    tc.fault_code = r;
    if (r != 0 && get_fault_string(r, tc.fault_string) != 0) {
        LOG(MOD_TRF, 1, "Unknow this fault code\n");
        tc.fault_code = 9002;
        if (get_fault_string(9002, tc.fault_string) != 0)
            COPY_FIELD(tc.fault_string, "Internal error");
    }
    if (r != 0)
        trf_add_fault_detail(tc.fault_string, sizeof(tc.fault_string));
    /* Kept in the transfer state like a download's, so a restart before
     * the acknowledgement (an Upload followed by a Reboot) loses nothing. */
    if (report_transfer_outcome(args, TRF_KIND_UPLOAD, &tc) != 0)
        return -1;
    sem_post(&SEM_INFORM);
    return 0;
}

int handle_upload(cpe_task_node *task)
{
    auto *rec = static_cast<TR_upload *>(task->func_param_struct);
    if (!rec) {
        LOG(MOD_TRF, 1, "upload task error\n");
        remove_task_node(task);
        return -1;
    }
    time_t start = 0, complete = 0;
    int r = trf_upload(rec, &start, &complete);
    int q = report_upload(rec, nullptr, r, start, complete);
    remove_task_node(task);
    if (q != 0)
        return -1;
    LOG(MOD_TRF, 3, "Delete upload task success\n");
    return 0;
}

int run_pending_upload(const trf_pending *p, bool take_gate)
{
    TR_upload rec;
    record_to_upload(&p->args, &rec);
    time_t start = dev_get_cur_time(), complete = start;
    /* Counted before the transfer, so one that kills the device every time
     * is given up after TRF_MAX_ATTEMPTS starts. */
    uint32_t attempts = 0;
    int r = p->attempts >= TRF_MAX_ATTEMPTS               ? 9002
            : trf_count_attempt(&p->args, &attempts) != 0 ? 9002
                                                          : 0;
    if (r == 0)
        r = trf_upload(&rec, &start, &complete);
    else
        LOG(MOD_TRF, 1, "Upload %s did not finish in its attempts; reported failed\n",
            rec.command_key);
    /* Sent without the gate; the outcome joins the request list between
     * sessions. */
    int q;
    if (take_gate) {
        gate_guard gate;
        q = report_upload(&rec, &p->args, r, start, complete);
    } else {
        q = report_upload(&rec, &p->args, r, start, complete);
    }
    memset(&rec, 0, sizeof(rec));
    return q;
}

void register_upload()
{
    set_method_handler("Upload", process_ul);
    handle_upload_fn = handle_upload;
}
