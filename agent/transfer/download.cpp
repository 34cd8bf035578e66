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
#include "session/cpe_req_list.h"
#include "session/event.h"
#include "session/soaparser.h"
#include "session/soapgen.h"
#include "transfer/cpe_task_list.h"
#include "transfer/dl_conf.h"
#include "transfer/transfercomplete.h"
#include "transfer/trf_state.h"
#include "transport/auth.h"
#include "transport/base64.h"
#include "transport/comm.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <semaphore.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

static const char LOG_UNIT[] = "download";

char *imageptr;
int dl_len;
int imagetype;

typedef int (*image_fn)(const char *image, int length);
typedef int (*parse_fn)(const char *image, int length, int kind);
typedef int (*cmd_fn)(const char *command);

void dl_record_pack(const TR_download *rec, unsigned char out[sizeof(TR_download)])
{
    TR_download be;
    memcpy(&be, rec, sizeof(be));
    be.file_size = htonl(rec->file_size);
    be.delay_seconds = htonl(rec->delay_seconds);
    memcpy(out, &be, sizeof(be));
}

void dl_record_unpack(const unsigned char in[sizeof(TR_download)], TR_download *rec)
{
    memcpy(rec, in, sizeof(*rec));
    rec->file_size = ntohl(rec->file_size);
    rec->delay_seconds = ntohl(rec->delay_seconds);
    /* Text fields read back are terminated whatever the store held. */
    rec->command_key[sizeof(rec->command_key) - 1] = '\0';
    rec->file_type[sizeof(rec->file_type) - 1] = '\0';
    rec->url[sizeof(rec->url) - 1] = '\0';
    rec->username[sizeof(rec->username) - 1] = '\0';
    rec->password[sizeof(rec->password) - 1] = '\0';
    rec->target_file_name[sizeof(rec->target_file_name) - 1] = '\0';
    rec->success_url[sizeof(rec->success_url) - 1] = '\0';
    rec->failure_url[sizeof(rec->failure_url) - 1] = '\0';
}

void release_image()
{
    free(imageptr);
    imageptr = nullptr;
    dl_len = 0;
}

static uint32_t decimal(const char *text)
{
    return static_cast<uint32_t>(strtoul(text, nullptr, 10));
}

void get_dl_param(mxml_node_t *method, TR_download *rec)
{
    for (mxml_node_t *c = mxmlGetFirstChild(method); c; c = mxmlGetNextSibling(c)) {
        if (mxmlGetType(c) != MXML_ELEMENT)
            continue;
        const char *name = mxmlGetElement(c);
        const char *text = mxmlGetOpaque(c);
        if (!text)
            continue;
        if (!strcmp(name, "CommandKey"))
            COPY_FIELD(rec->command_key, text);
        else if (!strcmp(name, "FileType"))
            COPY_FIELD(rec->file_type, text);
        else if (!strcmp(name, "URL"))
            COPY_FIELD(rec->url, text);
        else if (!strcmp(name, "Username"))
            COPY_FIELD(rec->username, text);
        else if (!strcmp(name, "Password"))
            COPY_FIELD(rec->password, text);
        else if (!strcmp(name, "FileSize"))
            rec->file_size = decimal(text);
        else if (!strcmp(name, "TargetFileName"))
            COPY_FIELD(rec->target_file_name, text);
        else if (!strcmp(name, "DelaySeconds"))
            rec->delay_seconds = decimal(text);
        else if (!strcmp(name, "SuccessURL"))
            COPY_FIELD(rec->success_url, text);
        else if (!strcmp(name, "FailureURL"))
            COPY_FIELD(rec->failure_url, text);
    }
}

static mxml_node_t *time_child(mxml_node_t *parent, const char *name, time_t t)
{
    mxml_node_t *n = mxmlNewElement(parent, name);
    if (!n || t == 0)
        return n;
    char text[20];
    if (format_time(t, text) != 0 || !mxmlNewOpaque(n, text))
        return nullptr;
    return n;
}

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

/* The download fetched during its RPC, installed at the end of the session. */
static TR_download at_once_rec;
static time_t at_once_start, at_once_complete;

int process_dl(mxml_node_t *method)
{
    auto *rec = static_cast<TR_download *>(calloc(1, sizeof(TR_download)));
    if (!rec) {
        LOG(MOD_TRF, 1, "malloc for the download arguments failed\n");
        return -1;
    }
    get_dl_param(method, rec);
    LOG(MOD_TRF, 3, "Download %s of %u bytes, type %s, delay %u\n", rec->command_key,
        rec->file_size, rec->file_type, rec->delay_seconds);
    if (rec->file_size < 100 && rec->delay_seconds < 10) {
        download_at_once_flag = 1;
        time_t start = 0, complete = 0;
        int r = trf_download(rec, &start, &complete);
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
    download_at_once_flag = 0;
    /* add_task_list stores the arguments before anything is answered, and
     * takes the record on every path: a download that cannot be stored is
     * refused, never answered and then lost. */
    if (add_task_list("trf_download", rec) != 0)
        return gen_method_fault(xmlroot, "Download", 9002) ? 0 : -1;
    return gen_dl_resp(1, 0, 0) == 0 ? 0 : -1;
}

/* ---- HTTP helpers shared with the upload ---- */

int trf_split_url(const char *url, trf_target *t)
{
    memset(t, 0, sizeof(*t));
    t->sock = -1;
    /* A file server URL must name its scheme; the path may be as long as
     * the URL allows. */
    url_parts u;
    if (!url || url_parse(url, &u) != 0) {
        LOG(MOD_TRF, 1, "The URL is not a valid http or https URL\n");
        return -1;
    }
    if (strlen(u.host) >= sizeof(t->host) || strlen(u.path) >= sizeof(t->path)) {
        LOG(MOD_TRF, 1, "The URL does not fit\n");
        return -1;
    }
    snprintf(t->host, sizeof(t->host), "%s", u.host);
    snprintf(t->path, sizeof(t->path), "%s", u.path);
    t->scheme = u.https;
    t->port = u.port;
    t->no_port = u.port_given ? 0 : 1;
    return comm_resolve_url(&u, t->ip);
}

int trf_connect(trf_target *t)
{
    t->sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (t->sock < 0) {
        LOG(MOD_TRF, 1, "Socket error\n");
        return -1;
    }
    if (connect_auth(t->ip, t->port, t->sock, t->scheme, &t->mode, t->no_port) != 0) {
        trf_close(t);
        return -1;
    }
    return 0;
}

void trf_close(trf_target *t)
{
    if (t->sock >= 0)
        sock_close(t->sock);
    t->sock = -1;
}

/* Copies a parameter value into a fixed field. */
static void take_value(char *dst, size_t size, const char *v, size_t len)
{
    if (len >= size)
        len = size - 1;
    memcpy(dst, v, len);
    dst[len] = '\0';
}

void get_digest_param_value(const char *params, digest_auth_rec *rec)
{
    const char *p = params;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',')
            p++;
        const char *name = p;
        while (*p && *p != '=' && *p != ',' && *p != ' ')
            p++;
        size_t name_len = static_cast<size_t>(p - name);
        while (*p == ' ')
            p++;
        if (*p != '=') {
            while (*p && *p != ',')
                p++;
            continue;
        }
        p++;
        while (*p == ' ')
            p++;
        const char *v;
        size_t vlen;
        if (*p == '"') {
            v = ++p;
            while (*p && *p != '"')
                p++;
            vlen = static_cast<size_t>(p - v);
            if (*p == '"')
                p++;
        } else {
            v = p;
            while (*p && *p != ',')
                p++;
            vlen = static_cast<size_t>(p - v);
            while (vlen > 0 && (v[vlen - 1] == ' ' || v[vlen - 1] == '\t'))
                vlen--;
        }
        auto is = [&](const char *n) {
            return name_len == strlen(n) && !strncmp(name, n, name_len);
        };
        if (is("realm"))
            take_value(rec->realm, sizeof(rec->realm), v, vlen);
        else if (is("nonce"))
            take_value(rec->nonce, sizeof(rec->nonce), v, vlen);
        else if (is("algorithm"))
            take_value(rec->algorithm, sizeof(rec->algorithm), v, vlen);
        else if (is("qop"))
            take_value(rec->qop, sizeof(rec->qop), v, vlen);
    }
}

int find_challenge(const char *response, char *scheme, size_t scheme_size, std::string *params)
{
    const char *h = strstr(response, "WWW-Authenticate");
    if (!h) {
        LOG(MOD_TRF, 1, "WWW-Authenticate: can't find WWW-Authenticate\n");
        return -1;
    }
    h += strlen("WWW-Authenticate");
    while (*h == ':' || *h == ' ' || *h == '\t')
        h++;
    size_t n = strcspn(h, " \t\r\n");
    take_value(scheme, scheme_size, h, n);
    h += n;
    while (*h == ' ' || *h == '\t')
        h++;
    params->assign(h, strcspn(h, "\r\n"));
    return 0;
}

int build_digest_line(const std::string &params, const char *method, const char *uri,
                      const char *user, const char *password, char *line, size_t size)
{
    digest_auth_rec rec;
    memset(&rec, 0, sizeof(rec));
    get_digest_param_value(params.c_str(), &rec);
    HASHHEX cnonce;
    gen_cnonce(cnonce);
    COPY_FIELD(rec.cnonce, cnonce);
    COPY_FIELD(rec.nc, "00000001");
    COPY_FIELD(rec.method, method);
    COPY_FIELD(rec.uri, uri);
    COPY_FIELD(rec.username, user);
    COPY_FIELD(rec.password, password);
    int rc = get_digest_auth_info(&rec, line, size);
    memset(&rec, 0, sizeof(rec));
    return rc;
}

/* The URL's path for the Digest uri: after the scheme, from the first "/". */
static int get_file_ser_path(const char *url, char *path, size_t size)
{
    const char *rest = strstr(url, "http://");
    if (rest) {
        rest += 7;
    } else if ((rest = strstr(url, "https://")) != nullptr) {
        rest += 8;
    } else {
        LOG(MOD_TRF, 1, "Can't get URI in url in download method.\n");
        return -1;
    }
    const char *slash = strchr(rest, '/');
    snprintf(path, size, "%s", slash ? slash : "/");
    return 0;
}

/* 0 with the Digest line, -1 unusable challenge, -2 the server wants Basic. */
static int get_auth_info(const char *response, char *line, size_t size, const TR_download *rec)
{
    char scheme[32];
    std::string params;
    if (find_challenge(response, scheme, sizeof(scheme), &params) != 0)
        return -1;
    line[0] = '\0';
    if (!strcasecmp(scheme, "Basic"))
        return -2;
    if (strcasecmp(scheme, "Digest") != 0)
        return 0;
    if (rec->password[0] == '\0') {
        LOG(MOD_TRF, 1, "Password is empty\n");
        return -1;
    }
    char uri[sizeof(rec->url)];
    if (get_file_ser_path(rec->url, uri, sizeof(uri)) != 0)
        return -1;
    return build_digest_line(params, "GET", uri, rec->username, rec->password, line, size) == 0
               ? 0
               : -1;
}

static std::string get_request(const trf_target *t)
{
    return std::string("GET ") + t->path + " HTTP/1.1\r\nHost: " + t->host +
           "\r\nAccept: */*\r\nUser-Agent: Mozilla/4.0\r\nPragma: no-cache\r\n"
           "Cache-Control: no-cache\r\nConnection: close\r\n";
}

/* The watchdog and its companions stopped for a firmware image that is not
 * installed yet: started again when the image is refused. */
static bool firmware_prepared;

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
    if (!firmware_prepared)
        return;
    firmware_prepared = false;
    auto cmd = reinterpret_cast<cmd_fn>(dev_lookup(dev_sys_cmd));
    if (!cmd)
        return;
    LOG(MOD_TRF, 2, "Firmware image refused: the watchdog runs again\n");
    cmd("insmod kestan_wdt; watchdog-touch &");
}

/* What one exchange's receive ended with. */
enum recv_outcome { GOT_BODY, GOT_401, FAILED };

/* Receives the response of one GET. retried: this is the Digest retry. */
static recv_outcome receive_file(trf_target *t, const TR_download *rec, char *buf, bool retried,
                                 bool with_credentials, std::string *challenge, int *fault)
{
    int have = 0;
    size_t body_at = 0;
    bool header_done = false;
    for (;;) {
        int room = DL_RECV_BUF_SIZE - (header_done ? 0 : have);
        char *at = header_done ? buf : buf + have;
        int n = sock_recv(t->sock, 0, at, room + 1, 15, t->mode);
        if (n == -4 || n == -1) {
            LOG(MOD_TRF, 1, n == -4 ? "Receive time out\n" : "Receive error\n");
            *fault = n == -1 && retried ? 9002 : 9010;
            return FAILED;
        }
        if (n < 0) {
            LOG(MOD_TRF, 1, "FD_ISSET error!\n");
            *fault = 9002;
            return FAILED;
        }
        if (header_done) {
            if (n == 0)
                return GOT_BODY;
            if (static_cast<uint32_t>(dl_len) + static_cast<uint32_t>(n) > rec->file_size) {
                LOG(MOD_TRF, 1, "The file is longer than its announced size %u\n", rec->file_size);
                *fault = 9002;
                return FAILED;
            }
            memcpy(imageptr + dl_len, buf, static_cast<size_t>(n));
            dl_len += n;
            continue;
        }
        have += n;
        buf[have] = '\0';
        /* The header is judged once it is whole (or cannot grow). */
        const char *end =
            static_cast<const char *>(memmem(buf, static_cast<size_t>(have), "\r\n\r\n", 4));
        if (!end)
            end = static_cast<const char *>(memmem(buf, static_cast<size_t>(have), "\n\r\n\r", 4));
        if (!end && n > 0 && have < DL_RECV_BUF_SIZE)
            continue;
        size_t head_len = end ? static_cast<size_t>(end - buf) : static_cast<size_t>(have);
        std::string head(buf, head_len);
        size_t eol = head.find('\n');
        std::string status = head.substr(0, eol);
        if (with_credentials && status.find("401 Unauthorized") != std::string::npos) {
            if (retried) {
                LOG(MOD_TRF, 1, "Digest authentication unsccessfully.\n");
                *fault = 9012;
                return FAILED;
            }
            *challenge = head;
            return GOT_401;
        }
        if (status.find("200 OK") == std::string::npos) {
            LOG(MOD_TRF, 1, "Download file unsuccessfully\n");
            *fault = 9010;
            return FAILED;
        }
        if (!strcmp(rec->file_type, "1 Firmware Upgrade Image"))
            prepare_for_firmware();
        release_image();
        imageptr = static_cast<char *>(malloc(rec->file_size));
        if (!imageptr) {
            LOG(MOD_TRF, 1, "Failed to allocate memory for the image. size required : [%u].\n",
                rec->file_size);
            *fault = 9002;
            return FAILED;
        }
        if (!end) {
            LOG(MOD_TRF, 1, "Can't find the begining of data.\n");
            release_image();
            *fault = 9010;
            return FAILED;
        }
        body_at = head_len + 4;
        size_t first = static_cast<size_t>(have) - body_at;
        if (first > rec->file_size) {
            LOG(MOD_TRF, 1, "The file is longer than its announced size %u\n", rec->file_size);
            release_image();
            *fault = 9002;
            return FAILED;
        }
        memcpy(imageptr, buf + body_at, first);
        dl_len = static_cast<int>(first);
        header_done = true;
        if (n == 0)
            return GOT_BODY;
    }
}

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

int dev_download_file(const TR_download *rec)
{
    std::string buffer(DL_RECV_BUF_SIZE + 1, '\0');
    char *buf = buffer.data();
    release_image();
    auto flash_size = reinterpret_cast<dev_void_fn>(dev_lookup(dev_sysflashsizeget_func));
    auto kill_apps = dev_lookup(dev_killallapps_func);
    auto parse = reinterpret_cast<parse_fn>(dev_lookup(dev_parseimagedata_func));
    if (!flash_size || !kill_apps || !parse)
        return 9002;
    if (rec->file_size == 0)
        return 9002;
    long long limit = static_cast<long long>(flash_size()) + 256;
    if (static_cast<long long>(rec->file_size) > limit) {
        LOG(MOD_TRF, 1, "File Size is over by %lld\n",
            static_cast<long long>(rec->file_size) - limit);
        return 9001;
    }
    trf_target t;
    if (trf_split_url(rec->url, &t) != 0)
        return 9002;
    if (trf_connect(&t) != 0)
        return 9002;
    std::string request = get_request(&t);
    bool with_credentials = rec->username[0] && rec->password[0];
    if (with_credentials) {
        std::string cred = std::string(rec->username) + ":" + rec->password;
        char *enc = base64en(cred.c_str());
        std::fill(cred.begin(), cred.end(), '\0');
        if (!enc) {
            trf_close(&t);
            return 9002;
        }
        request += std::string("Authorization: Basic ") + enc + "\r\n";
        memset(enc, 0, strlen(enc));
        free(enc);
    }
    request += "\r\n";
    int fault = 0;
    if (send_get(&t, request) != 0) {
        trf_close(&t);
        return 9002;
    }
    std::string challenge;
    recv_outcome o = receive_file(&t, rec, buf, false, with_credentials, &challenge, &fault);
    trf_close(&t);
    if (o == GOT_401) {
        char line[AUTH_LINE_SIZE];
        int a = get_auth_info(challenge.c_str(), line, sizeof(line), rec);
        if (a == -2) {
            LOG(MOD_TRF, 1, "Basic authentication unsuccessfully\n");
            return 9012;
        }
        if (a == -1) {
            LOG(MOD_TRF, 1, "Get authorization information unsuccessfully\n");
            return 9002;
        }
        if (trf_connect(&t) != 0)
            return 9002;
        request = get_request(&t) + line + "\r\n\r\n";
        memset(line, 0, sizeof(line));
        if (send_get(&t, request) != 0) {
            trf_close(&t);
            return 9002;
        }
        o = receive_file(&t, rec, buf, true, true, &challenge, &fault);
        trf_close(&t);
    }
    if (o != GOT_BODY) {
        release_image();
        return fault;
    }
    int kind = file_kind(rec->file_type);
    if (kind < 0) {
        LOG(MOD_TRF, 1, "The invalid file type : %s\n", rec->file_type);
        release_image();
        return 9003;
    }
    imagetype = parse(imageptr, dl_len, kind);
    if (imagetype == 0) {
        LOG(MOD_TRF, 1, "Invalid file\n");
        release_image();
        return 9010;
    }
    LOG(MOD_TRF, 3, "Downloaded %d bytes, image kind %d\n", dl_len, imagetype);
    return 0;
}

int trf_download(const TR_download *rec, time_t *start, time_t *complete)
{
    *start = dev_get_cur_time();
    int r = dev_download_file(rec);
    *complete = dev_get_cur_time();
    if (r != 0)
        undo_firmware_preparation();
    return r;
}

struct install_fns {
    image_fn config, web, firmware;
    dev_void_fn reboot;
};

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
        write_task_to_file();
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
    if (fn(imageptr, dl_len) != 0) {
        LOG(MOD_TRF, 1, "Write flash image failed\n");
        trf_failed_outcome(rec->command_key, 9002, static_cast<uint32_t>(start),
                           static_cast<uint32_t>(complete), &tc);
    }
    firmware_prepared = false;
    release_image();
    /* The pending download becomes its outcome in one write; when that
     * write fails, the start-up finds it "installing" and reports it failed. */
    if (trf_finish(rec, TRF_KIND_DOWNLOAD, &tc) != 0)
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
    int r = handle_download_task(rec, task);
    if (r == 0)
        return 0;
    /* Reported failed (its task already gone): the tasks behind it run. */
    if (r == -3)
        return -1;
    LOG(MOD_TRF, 1, "handle_download_task failed\n");
    remove_task_node(task);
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
    if (r != 0) {
        TR_tran_comp tc;
        trf_failed_outcome(rec->command_key, r, static_cast<uint32_t>(start),
                           static_cast<uint32_t>(complete), &tc);
        report_transfer_outcome(rec, TRF_KIND_DOWNLOAD, &tc);
        if (task)
            remove_task_node(task);
        write_task_to_file();
        sem_post(&SEM_INFORM);
        return -3;
    }
    return install_fetched(rec, start, complete, task);
}

void resume_download(const trf_pending *p)
{
    TR_download rec = p->args;
    if (p->phase == TRF_INSTALLING || p->attempts >= TRF_MAX_ATTEMPTS) {
        LOG(MOD_TRF, 1, "Download %s %s; reported failed\n", rec.command_key,
            p->phase == TRF_INSTALLING ? "was cut while it was installed"
                                       : "did not finish in its attempts");
        TR_tran_comp tc;
        uint32_t now = static_cast<uint32_t>(dev_get_cur_time());
        trf_failed_outcome(rec.command_key, 9002, now, now, &tc);
        report_transfer_outcome(&rec, TRF_KIND_DOWNLOAD, &tc);
        return;
    }
    LOG(MOD_TRF, 2, "Resume the deferred download %s\n", rec.command_key);
    download_at_once_flag = 0;
    handle_download_task(&rec, nullptr);
}

void register_download()
{
    set_method_handler("Download", process_dl);
    handle_download_fn = handle_download;
    persist_deferred_download = [](void *args) {
        return trf_add_pending(static_cast<const TR_download *>(args), 0);
    };
}
