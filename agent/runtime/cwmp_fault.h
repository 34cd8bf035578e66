/*
 * cwmp_fault: the CWMP fault codes by name (TR-069 Amendment 1, A.5.1 and
 * the vendor range the device uses). Every layer that answers with a fault
 * names it from here: the transport (a message that does not fit), the
 * session and the RPCs, the transfers (whose functions return 0 or one of
 * these). The fault table of the SOAP writer (session/soapgen) is indexed
 * by cwmp_fault_index.
 */
#ifndef ORVANE_CWMP_FAULT_H
#define ORVANE_CWMP_FAULT_H

enum cwmp_fault {
    CWMP_METHOD_NOT_SUPPORTED = 9000,
    CWMP_REQUEST_DENIED = 9001,
    CWMP_INTERNAL_ERROR = 9002,
    CWMP_INVALID_ARGUMENTS = 9003,
    CWMP_RESOURCES_EXCEEDED = 9004,
    CWMP_INVALID_PARAMETER_NAME = 9005,
    CWMP_INVALID_PARAMETER_TYPE = 9006,
    CWMP_INVALID_PARAMETER_VALUE = 9007,
    CWMP_NON_WRITABLE_PARAMETER = 9008,
    CWMP_NOTIFICATION_REJECTED = 9009,
    CWMP_DOWNLOAD_FAILURE = 9010,
    CWMP_UPLOAD_FAILURE = 9011,
    CWMP_TRANSFER_AUTH_FAILURE = 9012,
    CWMP_UNSUPPORTED_PROTOCOL = 9013,
    /* The device's own codes. */
    CWMP_UNKNOWN_METHOD_IN_ENVELOPE = 9800,
    CWMP_TOO_MANY_ENVELOPES = 9801,
    CWMP_STRING_TOO_LONG = 9802,
    CWMP_INVALID_TIME_ZONE = 9803,
};

/* Entries of the fault table: 9000 to 9013, then 9800 to 9803. */
#define CWMP_FAULT_COUNT 18

/* The fault table's row of a code, or -1 for a code it does not hold. */
constexpr int cwmp_fault_index(int code)
{
    if (code >= CWMP_METHOD_NOT_SUPPORTED && code <= CWMP_UNSUPPORTED_PROTOCOL)
        return code - CWMP_METHOD_NOT_SUPPORTED;
    if (code >= CWMP_UNKNOWN_METHOD_IN_ENVELOPE && code <= CWMP_INVALID_TIME_ZONE)
        return CWMP_UNSUPPORTED_PROTOCOL - CWMP_METHOD_NOT_SUPPORTED + 1 +
               (code - CWMP_UNKNOWN_METHOD_IN_ENVELOPE);
    return -1;
}
static_assert(cwmp_fault_index(CWMP_INVALID_TIME_ZONE) == CWMP_FAULT_COUNT - 1, "fault table");

#endif
