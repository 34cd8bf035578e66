/*
 * trf_records: the records of the transfers, fixed in size and layout as
 * the device stores them: the arguments of a Download (TR_download) and of
 * an Upload (TR_upload), and the outcome a TransferComplete carries
 * (TR_tran_comp). Every unit of the transfers reads them from here.
 */
#ifndef ORVANE_TRF_RECORDS_H
#define ORVANE_TRF_RECORDS_H

#include <mxml.h>

#include <cstdint>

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

struct TR_upload {
    char command_key[33];
    char file_type[65];
    char url[257];
    char username[257];
    char password[257];
    uint32_t delay_seconds;
};

#define TRF_KEY_LEN 33
#define TRF_FAULT_STRING_LEN 260

/* 308 bytes as the device lays it out. */
struct TR_tran_comp {
    char command_key[TRF_KEY_LEN];
    char padding[3];
    int32_t fault_code; /* 0 for success */
    char fault_string[TRF_FAULT_STRING_LEN];
    uint32_t start_time; /* seconds since the epoch */
    uint32_t complete_time;
};
static_assert(sizeof(TR_tran_comp) == 308, "TR_tran_comp layout");

/* The arguments of a Download or an Upload (the same elements, read the
 * same way): 0, or 9003 when FileSize or DelaySeconds is not an
 * xsd:unsignedInt (the record then holds the rest). */
int get_dl_param(mxml_node_t *method, TR_download *rec);
/* 9013 for a URL whose scheme is none of http, https and ftp, else 0: the
 * Download or Upload is refused at once. */
int transfer_scheme_fault(const char *url);

#endif
