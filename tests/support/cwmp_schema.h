// Validates the CWMP message inside a SOAP envelope against the CWMP 1.0
// schema with Debian's xmllint, offline: the schema and the SOAP
// declarations it imports are test data of this project (tests/data/cwmp).
#ifndef ORVANE_TEST_CWMP_SCHEMA_H
#define ORVANE_TEST_CWMP_SCHEMA_H

#include "testdir.h"

#include <cstdio>
#include <string>
#include <vector>

// The cwmp element of the envelope's Body as a document of its own, with the
// namespaces the envelope declares (and cwmp) declared on it; for a SOAP
// Fault, the cwmp:Fault of its detail. "" when there is none.
inline std::string cwmp_body_element(const std::string &envelope)
{
    size_t body = envelope.find(":Body");
    if (body == std::string::npos)
        return "";
    size_t start = envelope.find('>', body);
    size_t close = envelope.rfind(":Body>");
    if (start == std::string::npos || close == std::string::npos || close < start)
        return "";
    size_t end = envelope.rfind("</", close);
    std::string inner = envelope.substr(start + 1, end - start - 1);
    size_t first = inner.find('<');
    if (first == std::string::npos)
        return "";
    if (inner.compare(first, 6, "<cwmp:") != 0) {
        size_t fault = inner.find("<cwmp:Fault");
        size_t fault_end = inner.find("</cwmp:Fault>");
        if (fault == std::string::npos || fault_end == std::string::npos)
            return "";
        inner = inner.substr(fault, fault_end + 13 - fault);
        first = 0;
    }
    // Prefixes in attribute values (xsi:type="xsd:string") and attribute
    // names (SOAP-ENC:arrayType) need the envelope's declarations.
    std::string decl, head = envelope.substr(0, start);
    for (size_t at = head.find(" xmlns:"); at != std::string::npos;
         at = head.find(" xmlns:", at + 1)) {
        size_t q1 = head.find('"', at), q2 = q1 == std::string::npos ? q1 : head.find('"', q1 + 1);
        if (q2 == std::string::npos)
            break;
        std::string one = head.substr(at, q2 + 1 - at);
        if (decl.find(one.substr(0, one.find('='))) == std::string::npos)
            decl += one;
    }
    if (decl.find(" xmlns:cwmp=") == std::string::npos)
        decl += " xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\"";
    size_t name_end = inner.find_first_of(" />", first);
    inner.insert(name_end, decl);
    return inner;
}

// The texts of the dateTimes in a message: the schema's dateTime elements
// (CurrentTime, StartTime, CompleteTime) and every value typed xsd:dateTime.
inline std::vector<std::string> cwmp_datetimes(const std::string &envelope)
{
    std::vector<std::string> found;
    for (size_t at = envelope.find('<'); at != std::string::npos; at = envelope.find('<', at + 1)) {
        size_t end = envelope.find('>', at);
        if (end == std::string::npos)
            break;
        std::string tag = envelope.substr(at + 1, end - at - 1);
        if (tag.empty() || tag[0] == '/' || tag[0] == '?' || tag.back() == '/')
            continue;
        std::string name = tag.substr(0, tag.find(' '));
        name = name.substr(name.find(':') == std::string::npos ? 0 : name.find(':') + 1);
        bool typed = tag.find("type=\"xsd:dateTime\"") != std::string::npos;
        if (!typed && name != "CurrentTime" && name != "StartTime" && name != "CompleteTime")
            continue;
        size_t close = envelope.find('<', end);
        found.push_back(envelope.substr(end + 1, close - end - 1));
    }
    return found;
}

// "" when every dateTime of the message is written in UTC with "Z" (a time
// without a zone is read by an ACS as its own local time), else the first
// that is not.
inline std::string cwmp_datetime_errors(const std::string &envelope)
{
    for (const std::string &t : cwmp_datetimes(envelope))
        if (t.empty() || t.back() != 'Z')
            return "dateTime without Z: \"" + t + "\"";
    return "";
}

// "" when the message is valid and its dateTimes are in UTC with "Z", else
// xmllint's words (or why it could not run).
inline std::string cwmp_schema_errors(const std::string &envelope)
{
    std::string zone = cwmp_datetime_errors(envelope);
    if (!zone.empty())
        return zone + " in: " + envelope;
    std::string element = cwmp_body_element(envelope);
    if (element.empty())
        return "no cwmp element in: " + envelope;
    TempDir dir;
    std::string file = dir.path() + "message.xml", out = dir.path() + "xmllint.out";
    write_file(file, element);
    std::string data = std::string(SOURCE_ROOT) + "/tests/data/cwmp/";
    std::string cmd = "XML_CATALOG_FILES='" + data +
                      "catalog.xml' xmllint --nonet --noout --schema '" + data + "cwmp-1-0.xsd' '" +
                      file + "' >'" + out + "' 2>&1";
    int rc = system(cmd.c_str());
    if (rc == 0)
        return "";
    return "xmllint status " + std::to_string(rc) + ": " + read_file(out) + "\nmessage: " + element;
}

#endif
