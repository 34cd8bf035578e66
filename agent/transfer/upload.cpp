/*
 * upload: Upload RPC, the upload task and the HTTP POST of the file the
 * device library provides (its text up to the first NUL).
 */
#include "transfer/upload.h"

#include "model/TRF_param.h"
#include "model/dev_func.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/soaparser.h"
#include "session/soapgen.h"
#include "transfer/cpe_task_list.h"
#include "transfer/download.h"
#include "transfer/transfercomplete.h"
#include "transfer/trf_state.h"
#include "transport/auth.h"
#include "transport/base64.h"
#include "transport/comm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <semaphore.h>
#include <string>

static const char LOG_UNIT[] = "upload";

typedef int (*file_fn)(char *buf, int size);

static void get_ul_param(mxml_node_t *method, TR_upload *rec)
{
    for (mxml_node_t *c = mxmlGetFirstChild(method); c; c = mxmlGetNextSibling(c)) {
        if (mxmlGetType(c) != MXML_ELEMENT)
            continue;
        const char *name = mxmlGetElement(c);
        const char *text = mxmlGetOpaque(c);
        bool required =
            !strcmp(name, "FileType") || !strcmp(name, "URL") || !strcmp(name, "DelaySeconds");
        if (!text) {
            if (required) {
                LOG(MOD_TRF, 1, "element child is NULL, fail!\n");
                return;
            }
            LOG(MOD_TRF, 3, "%s is empty\n", name);
            continue;
        }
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
        else if (!strcmp(name, "DelaySeconds"))
            rec->delay_seconds = atoi(text);
    }
}

int process_ul(mxml_node_t *method)
{
    auto *rec = static_cast<TR_upload *>(calloc(1, sizeof(TR_upload)));
    if (!rec) {
        LOG(MOD_TRF, 1, "Unable allocate memory for upload\n");
        return gen_method_fault(xmlroot, "Upload", 9002) ? 0 : -1;
    }
    get_ul_param(method, rec);
    mxml_node_t *m = gen_soap_frame("UploadResponse");
    mxml_node_t *st = m ? mxmlNewElement(m, "Status") : nullptr;
    if (!st || !mxmlNewInteger(st, 1) || !mxmlNewElement(m, "StartTime") ||
        !mxmlNewElement(m, "CompleteTime")) {
        LOG(MOD_TRF, 1, "Generate upload response failure\n");
        free(rec);
        return -1;
    }
    return add_task_list("trf_upload", rec) == 0 ? 0 : -1;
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

/* One POST and its one answer block; 0 with the answer, or a fault. */
static int post_once(trf_target *t, const std::string &request, std::string *answer)
{
    if (trf_connect(t) != 0) {
        LOG(MOD_TRF, 1, "Upload connect auth Unsuccessfully!\n");
        return 9002;
    }
    if (sock_send(t->sock, 0, request.c_str(), 20, t->mode) != 0) {
        LOG(MOD_TRF, 1, "Send unsuccessfully!\n");
        trf_close(t);
        return 9002;
    }
    std::string buf(UL_RESP_MAX + 1, '\0');
    int n = sock_recv(t->sock, 0, buf.data(), UL_RESP_MAX + 1, 20, t->mode);
    trf_close(t);
    if (n == -4) {
        LOG(MOD_TRF, 1, "Receive error (maybe timeout)!\n");
        return 9011;
    }
    if (n == -1) {
        LOG(MOD_TRF, 1, "Recv data from file server unsuccessfully!\n");
        return 9011;
    }
    if (n <= 0) {
        LOG(MOD_TRF, 1, "FD_ISSET error!\n");
        return 9002;
    }
    answer->assign(buf.data(), static_cast<size_t>(n));
    return 0;
}

static void wipe(std::string &s)
{
    std::fill(s.begin(), s.end(), '\0');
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
    std::string file(UL_FILE_BUF_SIZE, '\0');
    if (dev_upload_func(file.data(), fn_name) != 0) {
        LOG(MOD_TRF, 1, config ? "Get device config file fail!\n" : "Get device syslog fail!\n");
        return 9002;
    }
    file.resize(strnlen(file.data(), UL_FILE_BUF_SIZE));
    std::string length = std::to_string(file.size());
    trf_target t;
    if (trf_split_url(url, &t) != 0) {
        LOG(MOD_TRF, 1, "Get file server ip and name unsuccessfully\n");
        return 9002;
    }
    std::string request = std::string("POST ") + t.path + " HTTP/1.1\r\nHost: " + t.host +
                          "\r\nUser-Agent: Mozilla/5.0\r\nConnection:keep-alive\r\n"
                          "Content-Type: text/plain\r\nContent-Length:" +
                          length + "\r\n";
    if (username[0]) {
        std::string cred = std::string(username) + ":" + password;
        char *enc = base64en(cred.c_str());
        wipe(cred);
        if (!enc) {
            LOG(MOD_TRF, 1, "encode basic64_cert into base64 fail!\n");
            return 9002;
        }
        request += std::string("Authorization: Basic ") + enc + "\r\n";
        memset(enc, 0, strlen(enc));
        free(enc);
    }
    request += "\r\n" + file + "\r\n";
    std::string answer;
    int r = post_once(&t, request, &answer);
    wipe(request);
    if (r != 0)
        return r;
    if (answer.find("401 Unauthorized") == std::string::npos) {
        if (answer.find("200 OK") != std::string::npos) {
            LOG(MOD_TRF, 2, "Upload success and http code is 200 OK!\n");
            return 0;
        }
        LOG(MOD_TRF, 1, "Upload file unsuccessfully\n");
        return 9011;
    }

    char scheme[32];
    std::string params;
    if (find_challenge(answer.c_str(), scheme, sizeof(scheme), &params) != 0)
        return 9002;
    if (strcmp(scheme, "Digest") != 0) {
        LOG(MOD_TRF, 1, "auth failed\n");
        return 9012;
    }
    char line[AUTH_LINE_SIZE];
    if (build_digest_line(params, "POST", t.path, username, password, line, sizeof(line)) != 0)
        return 9002;
    request = std::string("POST ") + t.path + " HTTP/1.1\r\nHost: " + t.host +
              "\r\nUser-Agent: gSOAP/2.7\r\nConnection:keep-alive\r\n"
              "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
              length + "\r\n" + line + "\r\n\r\n" + file;
    memset(line, 0, sizeof(line));
    r = post_once(&t, request, &answer);
    wipe(request);
    if (r != 0)
        return r;
    if (answer.find("200 OK") != std::string::npos) {
        LOG(MOD_TRF, 2, "Upload success and http code is 200 OK!\n");
        return 0;
    }
    if (answer.find("401 Unauthorized") != std::string::npos) {
        LOG(MOD_TRF, 1, "Digest authentication unsccessfully!\n");
        return 9012;
    }
    LOG(MOD_TRF, 1, "Upload file unsuccessfully!\n");
    return 9011;
}

int trf_upload(const TR_upload *rec, time_t *start, time_t *complete)
{
    *start = dev_get_cur_time();
    int r = dev_upload(rec->file_type, rec->url, rec->username, rec->password);
    *complete = dev_get_cur_time();
    return r;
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
    auto *tc = static_cast<TR_tran_comp *>(calloc(1, sizeof(TR_tran_comp)));
    if (!tc) {
        LOG(MOD_TRF, 1, "Unable allocate memory for transfer\n");
        remove_task_node(task);
        return -1;
    }
    COPY_FIELD(tc->command_key, rec->command_key);
    tc->start_time = static_cast<uint32_t>(start);
    tc->complete_time = static_cast<uint32_t>(complete);
    tc->fault_code = r;
    if (r != 0 && get_fault_string(r, tc->fault_string) != 0) {
        LOG(MOD_TRF, 1, "Unknow this fault code\n");
        free(tc);
        remove_task_node(task);
        return -1;
    }
    /* Kept in the transfer state like a download's, so a restart before
     * the acknowledgement (an Upload followed by a Reboot) loses nothing. */
    int q = report_transfer_outcome(nullptr, TRF_KIND_UPLOAD, tc);
    free(tc);
    remove_task_node(task);
    if (q != 0)
        return -1;
    sem_post(&SEM_INFORM);
    LOG(MOD_TRF, 3, "Delete upload task success\n");
    return 0;
}

void register_upload()
{
    set_method_handler("Upload", process_ul);
    handle_upload_fn = handle_upload;
}
