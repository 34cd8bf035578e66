/*
 * CWMP 1.0 SOAP handling of the test ACS: builds the envelopes the ACS sends
 * (SOAP 1.1, cwmp namespace "urn:dslforum-org:cwmp-1-0", cwmp:ID header) and
 * reads the envelopes a CPE sends, with Mini-XML, into plain records.
 *
 * Elements are matched by local name and their namespace is resolved from
 * the xmlns declarations in scope, so any prefix a CPE chooses is accepted.
 * Pure functions; each parse owns and frees its own XML tree.
 */
#ifndef ACS_SOAP_H
#define ACS_SOAP_H

#include "acs_sim.h"

#include <string>
#include <vector>

namespace acs_sim::detail
{

extern const char CWMP_NS[];
extern const char SOAP_ENV_NS[];

struct soap_in {
    std::string error;       /* non-empty when the body is no usable envelope */
    std::string envelope_ns; /* namespace of the Envelope element */
    std::string id;          /* cwmp:ID header text */
    bool hold_requests = false;
    std::string method; /* local name of the body's first element ("Fault" for a fault) */
    std::string method_ns;
    /* Inform */
    std::string manufacturer, oui, product_class, serial_number;
    std::vector<event> events;
    int max_envelopes = -1;
    std::string current_time;
    int retry_count = -1;
    /* Inform ParameterList or GetParameterValuesResponse entries */
    std::vector<parameter> values;
    /* MethodList strings, ParameterInfoStruct / ParameterAttributeStruct names */
    std::vector<std::string> names;
    int fault_code = 0;
    std::string fault_string;
};

bool parse_soap(const std::string &body, soap_in &out);

/* A whole envelope around one method element; no header when id is empty. */
std::string envelope(const std::string &id, const std::string &method_element,
                     bool hold_requests = false);
std::string cwmp_fault(int code, const std::string &text);
std::string xml_escape(const std::string &s);
/* True when the text parses as XML (elements may use undeclared prefixes). */
bool well_formed(const std::string &xml, std::string *local_name = nullptr);
/* Replaces passwords in a message meant for a log: Password elements and
 * the Value following a Name that ends in "Password". */
std::string mask_secrets(const std::string &text);

} // namespace acs_sim::detail

#endif
