/*
 * soap_fault: SOAP faults the ACS returns for the CPE's own messages (the
 * Inform and held requests). Runs on the handler thread.
 */
#ifndef ORVANE_SOAP_FAULT_H
#define ORVANE_SOAP_FAULT_H

#include <mxml.h>

#define FAULT_RETRY_REQUEST 8005

int process_soap_fault(mxml_node_t *fault);

#endif
