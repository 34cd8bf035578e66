// Validates the CWMP message inside a SOAP envelope against the CWMP 1.0
// schema with Debian's xmllint, offline: the schema and the SOAP
// declarations it imports are test data of this project (tests/data/cwmp).
#ifndef ORVANE_TEST_CWMP_SCHEMA_H
#define ORVANE_TEST_CWMP_SCHEMA_H

#include "testdir.h"

#include <cstdio>
#include <string>

// The cwmp element of the envelope's Body as a document of its own, with
// the cwmp namespace declared on it; "" when the envelope has no Body.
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
    size_t name_end = inner.find_first_of(" />", first);
    std::string decl = " xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\"";
    inner.insert(name_end, decl);
    return inner;
}

// "" when the message is valid, else xmllint's words (or why it could not run).
inline std::string cwmp_schema_errors(const std::string &envelope)
{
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
