/*
 * trf_records: the stored form of a Download's arguments and the reader of
 * a Download's or an Upload's arguments.
 */
#include "transfer/trf_records.h"

#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/soaparser.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <strings.h>

static const char LOG_UNIT[] = "download";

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

int get_dl_param(mxml_node_t *method, TR_download *rec)
{
    int fault = 0;
    for (mxml_node_t *c = mxmlGetFirstChild(method); c; c = mxmlGetNextSibling(c)) {
        if (mxmlGetType(c) != MXML_ELEMENT)
            continue;
        const char *name = mxmlGetElement(c);
        const char *text = mxmlGetOpaque(c);
        bool number = !strcmp(name, "FileSize") || !strcmp(name, "DelaySeconds");
        if (!text) {
            /* An empty number is no xsd:unsignedInt either. */
            if (number) {
                LOG(MOD_TRF, 1, "%s is empty\n", name);
                fault = 9003;
            }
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
        else if (!strcmp(name, "TargetFileName"))
            COPY_FIELD(rec->target_file_name, text);
        else if (!strcmp(name, "SuccessURL"))
            COPY_FIELD(rec->success_url, text);
        else if (!strcmp(name, "FailureURL"))
            COPY_FIELD(rec->failure_url, text);
        else if (number &&
                 !xsd_unsigned_int(text, !strcmp(name, "FileSize") ? &rec->file_size
                                                                   : &rec->delay_seconds)) {
            /* Never a number read half: "-1" or "4294967301" would be a
             * wait of its own making, "0x10" one of none. */
            LOG(MOD_TRF, 1, "%s \"%.32s\" is not an unsignedInt\n", name, text);
            fault = 9003;
        }
    }
    return fault;
}

int transfer_scheme_fault(const char *url)
{
    size_t n = 0;
    while (isalpha(static_cast<unsigned char>(url[n])) ||
           (n > 0 && (isdigit(static_cast<unsigned char>(url[n])) || url[n] == '+' ||
                      url[n] == '-' || url[n] == '.')))
        n++;
    if (n == 0 || url[n] != ':')
        return 0; /* no scheme: not usable, reported by the transfer */
    if ((n == 4 && !strncasecmp(url, "http", 4)) || (n == 5 && !strncasecmp(url, "https", 5)) ||
        (n == 3 && !strncasecmp(url, "ftp", 3)))
        return 0;
    LOG(MOD_TRF, 1, "Unsupported protocol for file transfer: %.*s\n", static_cast<int>(n), url);
    return 9013;
}
