/*
 * soapgen: the outgoing SOAP 1.1 / CWMP 1.0 envelope, the CWMP fault table
 * and the device's forms of the dateTimes the ACS sends (the dateTimes the
 * agent writes come from runtime/cwmp_time).
 *
 * The current outgoing tree is `xmlroot`; it is built, serialised and
 * deleted on one thread at a time (the session handler thread), and its
 * owner is whoever created it until save_to_sendbuf (httpgen) deletes it.
 * `have_soap_head` and `header_id_val` are the header state the SOAP parser
 * takes from the incoming message, on the same thread.
 */
#ifndef ORVANE_SOAPGEN_H
#define ORVANE_SOAPGEN_H

#include "runtime/cwmp_fault.h"
#include "runtime/cwmp_time.h"

#include <mxml.h>

#include <cstddef>
#include <ctime>
#include <string>

#define SOAP_ENV_NS "http://schemas.xmlsoap.org/soap/envelope/"
#define SOAP_ENC_NS "http://schemas.xmlsoap.org/soap/encoding/"
#define XSI_NS "http://www.w3.org/2001/XMLSchema-instance"
#define XSD_NS "http://www.w3.org/2001/XMLSchema"
#define CWMP_NS "urn:dslforum-org:cwmp-1-0"
/* Every CWMP version's namespace begins so. */
#define CWMP_NS_BASE "urn:dslforum-org:cwmp-"

#define FAULT_STRING_LEN 260
/* The table holds one row per cwmp_fault, at cwmp_fault_index. */
#define FAULT_NUM CWMP_FAULT_COUNT

struct fault_entry {
    int code;
    char string[FAULT_STRING_LEN];
};
extern const struct fault_entry faultstruct[FAULT_NUM];

extern mxml_node_t *xmlroot;
extern short have_soap_head;
extern char header_id_val[257];

/* A new tree, the declaration element "?xml", stored in xmlroot. */
mxml_node_t *gen_xml_header();
mxml_node_t *gen_env(mxml_node_t *parent);
mxml_node_t *gen_soap_header(mxml_node_t *env);
mxml_node_t *gen_soap_body(mxml_node_t *env);
mxml_node_t *gen_method_name(const char *method, mxml_node_t *body);
/* Envelope, header, body and "cwmp:<method>" on xmlroot; returns the
 * method element for the caller's arguments. */
mxml_node_t *gen_soap_frame(const char *method);
/* SOAP-ENV:Fault with faultcode, faultstring and detail; returns detail. */
mxml_node_t *gen_soap_fault(mxml_node_t *body);
mxml_node_t *gen_cwmp_fault(mxml_node_t *detail, int code, const char *method);
/* Envelope through cwmp:Fault in one call; returns cwmp:Fault. */
mxml_node_t *gen_method_fault(mxml_node_t *parent, const char *method, int code);
/* SetParameterValuesFault below a cwmp:Fault (SetParameterValues only). */
mxml_node_t *gen_para_fault(mxml_node_t *cwmp_fault, const char *method, const char *param_name,
                            int code);

int fault_search(const struct fault_entry *table, int n, int code);
/* Copies the code's string into dst (FAULT_STRING_LEN bytes); 0 or -1. */
int get_fault_string(int code, char *dst);

/* Seconds since the epoch for an xsd:dateTime text ("%Y-%m-%dT%T", with
 * an optional fraction of a second and an optional zone; without a zone it
 * is taken as UTC), in 32-bit arithmetic; -1 when the text does not parse. */
int strtimetosec(const char *text);
/* A dateTime from the ACS in the device's own form, UTC "%Y-%m-%dT%T"
 * (TR-069's unknown time 0001-01-01T00:00:00Z becomes the device's
 * "0000-00-00T00:00:00"), into a 20-byte destination; 0 or -1. */
int datetime_to_device(const char *text, char dst[20]);
/* A dateTime from the ACS as the device keeps it so that it reads back as
 * set: the device form followed by the fraction of a second as written
 * (at most three digits kept) and "Z" when the ACS wrote a zone (any zone
 * is already turned into UTC); TR-069's unknown time in the device's form.
 * 0, or -1 when it does not parse or does not fit width. */
int datetime_as_set(const char *text, char *dst, size_t width);

/* The serialised form of a tree: the declaration line (each attribute after
 * one blank, closed by "?>" and a line feed), then every element with no
 * added whitespace and start tags never wrapped, then a line feed. Writes
 * at most size bytes including a terminating zero and returns the length
 * the whole text needs (>= size: it did not fit), or -1 when Mini-XML
 * fails. */
int save_soap_string(mxml_node_t *root, char *buf, size_t size);

/* Pre-written XML as the content of parent: answers of thousands of
 * structs are written straight into the returned text instead of being
 * built node by node, and save_soap_string writes it where parent's
 * children go, byte for byte what the same nodes would give. The text
 * belongs to the tree (freed with it); nullptr when it cannot be made. */
std::string *gen_xml_fragment(mxml_node_t *parent);
/* Removes parent's fragment when nothing was written into it, so parent
 * goes out as the empty element it would be without one. */
void drop_empty_fragment(mxml_node_t *parent);
/* Appends text as Mini-XML writes element text and attribute values:
 * '&', '<', '>' and '"' as entities, everything else as it is. */
void xml_append_escaped(std::string &out, const char *text);

/* Lends the request writer (transport/httpgen) the serialisation and the
 * fault envelope above; start-up and the tests of the writer call it. */
void install_soap_writer();

#endif
