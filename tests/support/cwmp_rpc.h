// Building the ACS's RPC requests and reading the CPE's answers, shared by
// the integration tests that drive GetParameterValues and
// SetParameterValues through the test ACS.
#ifndef ORVANE_TEST_CWMP_RPC_H
#define ORVANE_TEST_CWMP_RPC_H

#include <acs_sim.h>

#include <cstdlib>
#include <string>
#include <vector>

// Turns C++ values into the XML text of a request body and pulls single fields back out of an
// answer by plain string search, with no XML parser. Both request builders pass names and values
// through the escaping here, which works one character at a time, so an ampersand it writes is not
// escaped again. The readers match literal tags and prefixes, so an answer that spells them
// differently counts as having no such field.
inline std::string esc(const std::string &s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

inline std::string gpv(const std::vector<std::string> &names)
{
    std::string s = "<cwmp:GetParameterValues><ParameterNames SOAP-ENC:arrayType=\"xsd:string[" +
                    std::to_string(names.size()) + "]\">";
    for (auto &n : names)
        s += "<string>" + esc(n) + "</string>";
    return s + "</ParameterNames></cwmp:GetParameterValues>";
}

struct pv {
    std::string name, type, value;
};

// A negative declared writes the real list size; any other number goes out as given, so a list of
// two with declared 5 announces 5. The type is inserted unescaped, unlike name, value and key.
inline std::string spv(const std::vector<pv> &list, const std::string &key = "", int declared = -1)
{
    std::string s = "<cwmp:SetParameterValues><ParameterList "
                    "SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[" +
                    std::to_string(declared < 0 ? int(list.size()) : declared) + "]\">";
    for (auto &p : list)
        s += "<ParameterValueStruct><Name>" + esc(p.name) + "</Name><Value xsi:type=\"" + p.type +
             "\">" + esc(p.value) + "</Value></ParameterValueStruct>";
    return s + "</ParameterList><ParameterKey>" + esc(key) +
           "</ParameterKey></cwmp:SetParameterValues>";
}

// The array type count of the answer's ParameterList.
inline int array_count(const std::string &envelope)
{
    size_t p = envelope.find("cwmp:ParameterValueStruct[");
    // 26 is the length of the searched prefix, so atoi starts at the digits and stops at the
    // closing bracket: "[3]" gives 3. -1 means the prefix is absent.
    return p == std::string::npos ? -1 : atoi(envelope.c_str() + p + 26);
}

struct param_fault {
    std::string name;
    int code;
    bool operator==(const param_fault &o) const { return name == o.name && code == o.code; }
};

// Text between the first open at or after from and the next close; "" stands for a missing tag as
// well as an empty element.
inline std::string between(const std::string &s, size_t from, const std::string &open,
                           const std::string &close)
{
    size_t a = s.find(open, from);
    if (a == std::string::npos)
        return "";
    a += open.size();
    size_t b = s.find(close, a);
    return b == std::string::npos ? "" : s.substr(a, b - a);
}

// The SetParameterValuesFault entries of a fault answer, in order.
inline std::vector<param_fault> param_faults(const std::string &envelope)
{
    std::vector<param_fault> out;
    size_t p = 0;
    while ((p = envelope.find("<SetParameterValuesFault>", p)) != std::string::npos) {
        out.push_back({between(envelope, p, "<ParameterName>", "</ParameterName>"),
                       atoi(between(envelope, p, "<FaultCode>", "</FaultCode>").c_str())});
        // Steps off the match just read; otherwise find would return the same entry forever.
        p++;
    }
    return out;
}

inline std::string status_of(const std::string &envelope)
{
    return between(envelope, 0, "<Status>", "</Status>");
}

// The pointer refers into r.values, so r must outlive it. With duplicate names the first wins;
// null means the name is absent.
inline const acs_sim::parameter *value_of(const acs_sim::rpc_result &r, const std::string &name)
{
    for (auto &v : r.values)
        if (v.name == name)
            return &v;
    return nullptr;
}

inline std::string summary(const std::vector<acs_sim::session_record> &s)
{
    std::string out;
    for (auto &r : s) {
        out += "session " + std::to_string(r.number) + ": " + (r.completed ? "completed" : "open") +
               " " + r.end_reason + ", " + std::to_string(r.rpcs.size()) + " RPCs:";
        for (auto &x : r.rpcs)
            out += " " + x.request_method + "->" + (x.answered ? x.response_method : "none");
        out += "\n";
    }
    return out;
}

#endif
