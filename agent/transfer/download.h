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

#include "transfer/trf_records.h"

#include <mxml.h>

#include <string>

#include <cstdint>
#include <ctime>

#define DL_RECV_BUF_SIZE 20480

extern thread_local char *imageptr;
extern thread_local int dl_len;
extern thread_local int imagetype;

struct cpe_task_node;

int process_dl(mxml_node_t *method);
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
