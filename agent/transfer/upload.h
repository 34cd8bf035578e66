/*
 * upload: the Upload RPC, the "trf_upload" task that puts (PUT, or POST
 * as a device setting) the configuration or log file the device library
 * provides (Basic credentials at once, a Digest retry on a 401), and its
 * TransferComplete. 200, 201 and 204 are success.
 * Every upload is queued in the transfer state with its time and sent by
 * the scheduler, outside any session. An upload's outcome is kept across a
 * restart until acknowledged.
 */
#ifndef ORVANE_UPLOAD_H
#define ORVANE_UPLOAD_H

#include "transfer/trf_records.h"

#include <mxml.h>

#include <cstdint>
#include <ctime>

#define UL_FILE_BUF_SIZE 10240
#define UL_RESP_MAX 13660

struct cpe_task_node;

int process_ul(mxml_node_t *method);
int handle_upload(cpe_task_node *task);
struct trf_pending;
/* Carries out a queued upload (the scheduler's), or reports it failed when
 * it has had its attempts; its outcome replaces it in the transfer state.
 * take_gate: the outcome is reported between sessions (the scheduler); at
 * start-up no session runs yet. */
int run_pending_upload(const trf_pending *p, bool take_gate);
int trf_upload(const TR_upload *rec, time_t *start, time_t *complete);
int dev_upload(const char *file_type, const char *url, const char *username, const char *password);
int dev_upload_func(char *buf, const char *name);

void register_upload();

#endif
