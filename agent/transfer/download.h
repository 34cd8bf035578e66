/*
 * download: the Download RPC, the HTTP fetch of the file (Basic
 * credentials at once, a Digest retry on a 401), and its installation
 * through the device library at the end of the session (at once) or by
 * the "trf_download" task (deferred), with the outcome kept for a
 * TransferComplete after the restart.
 *
 * The fetched file stays in imageptr (allocated with the announced size)
 * from the fetch until the device restarts. Runs on the session handler
 * thread, or on the main thread at start-up (phase 1 of the recovery).
 */
#ifndef ORVANE_DOWNLOAD_H
#define ORVANE_DOWNLOAD_H

#include "transport/auth.h"
#include "transport/comm.h"
#include "transport/url.h"

#include <mxml.h>

#include <string>

#include <cstdint>
#include <ctime>

#define DL_RECV_BUF_SIZE 20480

/* 1656 bytes, stored whole in the transfer-state store; its two integers
 * are kept in the device's (big-endian) order there (dl_record_pack). */
struct TR_download {
    char command_key[33];
    char file_type[65];
    char url[257];
    char username[257];
    char password[257];
    char padding1[3];
    uint32_t file_size;
    char target_file_name[257];
    char padding2[3];
    uint32_t delay_seconds;
    char success_url[257];
    char failure_url[257];
    char padding3[2];
};
static_assert(sizeof(TR_download) == 1656, "TR_download layout");

/* The stored form: the record with its integers big-endian. */
void dl_record_pack(const TR_download *rec, unsigned char out[sizeof(TR_download)]);
void dl_record_unpack(const unsigned char in[sizeof(TR_download)], TR_download *rec);

/* A file server as its URL names it, and the connection to it. */
struct trf_target {
    char host[128];
    /* The Host header: an IPv6 address in brackets, ":port" when the port
     * is not the scheme's. */
    char host_header[140];
    peer_addrs peers;
    char path[URL_PATH_MAX];
    int port, scheme, no_port;
    int sock, mode;
};
int trf_split_url(const char *url, trf_target *t);
int trf_connect(trf_target *t);
void trf_close(trf_target *t);

/* Finds the challenge of a 401 response: its scheme and parameter text.
 * 0, or -1 without a WWW-Authenticate header. */
int find_challenge(const char *response, char *scheme, size_t scheme_size, std::string *params);
/* realm, nonce, algorithm and qop of a Digest parameter list. */
void get_digest_param_value(const char *params, digest_auth_rec *rec);
/* The Authorization line (no line end) answering a Digest challenge. */
int build_digest_line(const std::string &params, const char *method, const char *uri,
                      const char *user, const char *password, char *line, size_t size);

extern thread_local char *imageptr;
extern thread_local int dl_len;
extern thread_local int imagetype;

struct cpe_task_node;

int process_dl(mxml_node_t *method);
/* 9013 for a URL whose scheme is none of http, https and ftp, else 0: the
 * Download or Upload is refused at once. */
int transfer_scheme_fault(const char *url);
/* The arguments of a Download or an Upload (the same elements, read the
 * same way): 0, or 9003 when FileSize or DelaySeconds is not an
 * xsd:unsignedInt (the record then holds the rest). */
int get_dl_param(mxml_node_t *method, TR_download *rec);
/* The deadline of a small file fetched inside its session: it holds the
 * session up this long at most. */
#define TRF_IN_SESSION_DEADLINE 15
/* deadline_cap_s: when positive, the fetch ends by then at the latest,
 * whatever the device's transfer deadline. */
int trf_download(const TR_download *rec, time_t *start, time_t *complete, long deadline_cap_s = 0);
int dev_download_file(const TR_download *rec, long deadline_cap_s = 0);
int gen_dl_resp(int status, time_t start, time_t complete);
int handle_download(cpe_task_node *task);
/* Fetches the pending download rec without the session gate, then takes
 * the gate to install it (a restart follows a fetched file) or report it;
 * -3 when it failed and its outcome was reported instead. */
int handle_download_task(TR_download *rec, cpe_task_node *task);
struct trf_pending;
/* A pending download fetched (by the scheduler, outside any session), or
 * reported failed when it was cut while installed or has had its attempts.
 * take_gate: reported between sessions (the scheduler); at start-up no
 * session runs yet. */
void resume_download(const trf_pending *p, bool take_gate);
/* Starts the watchdog again after a firmware image was refused. */
void undo_firmware_preparation();
/* Releases the fetched image. */
void release_image();

void register_download();

#endif
