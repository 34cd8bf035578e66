/*
 * soap_fault: SOAP faults the ACS returns for the CPE's own messages (the
 * Inform and held requests). Runs on the handler thread.
 */
#ifndef ORVANE_SOAP_FAULT_H
#define ORVANE_SOAP_FAULT_H

#include <mxml.h>

#define FAULT_RETRY_REQUEST 8005

int process_soap_fault(mxml_node_t *fault);

/* Handles an ACS fault for the held TransferComplete (any code); wired by
 * the transfer unit. Unset: a retry is allowed up to the retry limit and
 * any other fault drops the request. */
typedef int (*transfer_fault_fn)(int code);
void set_transfer_fault_handler(transfer_fault_fn fn);

#endif
