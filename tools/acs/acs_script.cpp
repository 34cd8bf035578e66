/*
 * Script files of the test ACS and the one-line RPC shorthand.
 *
 * Script text is split into blocks at lines that hold only "---". Lines
 * starting with "#" are comments. A block may open with directive lines:
 *   @session N                 the block belongs to session N (1-based) only;
 *                              without it, to every session without its own
 *   @misbehave KIND [REQUEST]  in session N (0 = every session), at its
 *                              REQUEST-th CPE request (default 1); KIND is
 *                              close-early, stall, garbage, redirect, oversized,
 *                              unavailable, no-id, other-id
 *   @fault METHOD CODE [TEXT]  answer the CPE's METHOD request with a Fault
 * The rest of the block is one RPC: a method element in XML (starting with
 * "<"), or one shorthand line (see rpc_from_line). A block of directives
 * only adds no RPC. Pure functions, no shared state.
 */
#include "acs_sim.h"

#include "acs_http.h"
#include "acs_soap.h"

#include <fstream>
#include <sstream>

namespace acs_sim
{

using namespace detail;

namespace
{

// Turns script text or a shorthand line into RPC elements and hands them to a test ACS.
// load_script reads a file for parse_script, which gathers RPCs, misbehaviours and faults, each
// with the session number of its block. A block ends in finish, where shorthand goes through
// rpc_from_line and the resulting XML is checked before it is stored. apply_script then installs
// the gathered script through the setters of the ACS. The first error stops the parse and is
// reported with a line number.
std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

// Skips the first "from" items, usually the method name, and declares exactly as many strings as
// it writes: the words GetParameterValues, A. and B. with from 1 give "xsd:string[2]". The
// subtraction is unsigned, so items must hold at least "from" entries.
std::string string_array(const char *element, const std::vector<std::string> &items, size_t from)
{
    std::string s = std::string("<") + element + " SOAP-ENC:arrayType=\"xsd:string[" +
                    std::to_string(items.size() - from) + "]\">";
    for (size_t i = from; i < items.size(); i++)
        s += "<string>" + xml_escape(items[i]) + "</string>";
    return s + "</" + element + ">";
}

std::string arg(const std::vector<std::string> &w, size_t i, const std::string &fallback = "")
{
    return i < w.size() ? w[i] : fallback;
}

// The same digit stands for different types in the two directions: "1" is a configuration file for
// an upload and a firmware image for a download. A code without an entry is passed on as it is.
std::string file_type(const std::string &code, bool upload)
{
    if (upload) {
        if (code == "1")
            return "1 Vendor Configuration File";
        if (code == "2")
            return "2 Vendor Log File";
    } else {
        if (code == "1")
            return "1 Firmware Upgrade Image";
        if (code == "2")
            return "2 Web Content";
        if (code == "3")
            return "3 Vendor Configuration File";
    }
    return code;
}

// ok is true only if the whole string was a number: "" and "12x" fail. strtol accepts a sign, so
// callers that need a lower bound test it themselves.
int to_int(const std::string &s, bool &ok)
{
    char *end = nullptr;
    long v = strtol(s.c_str(), &end, 10);
    ok = !s.empty() && *end == '\0';
    return static_cast<int>(v);
}

} // namespace

// Returns "" for an empty line, an unknown method or too few words, which parse_script reports as
// an error. Words are split at white space without any quoting, so a value that contains a blank
// has to be given as XML instead.
std::string rpc_from_line(const std::string &line_in)
{
    std::string line = trim(line_in);
    if (line.empty())
        return "";
    if (line[0] == '<')
        return line;
    std::vector<std::string> w = words(line);
    const std::string &m = w[0];
    // el inserts its argument as markup and so must get finished elements, while tag escapes the
    // text it is given. Script words have to pass through tag or xml_escape before they reach el.
    auto el = [&](const std::string &inner) {
        return "<cwmp:" + m + ">" + inner + "</cwmp:" + m + ">";
    };
    auto tag = [](const char *name, const std::string &v) {
        return std::string("<") + name + ">" + xml_escape(v) + "</" + name + ">";
    };
    if (m == "GetRPCMethods" || m == "FactoryReset")
        return "<cwmp:" + m + "/>";
    if (m == "GetParameterValues" && w.size() >= 2)
        return el(string_array("ParameterNames", w, 1));
    if (m == "GetParameterAttributes" && w.size() >= 2)
        return el(string_array("ParameterNames", w, 1));
    if (m == "GetParameterNames" && w.size() >= 2)
        return el(tag("ParameterPath", w[1]) + tag("NextLevel", arg(w, 2, "0")));
    if (m == "SetParameterValues" && w.size() >= 2) {
        /* NAME[:TYPE]=VALUE ... [ParameterKey=KEY] */
        std::string key, list;
        size_t n = 0;
        for (size_t i = 1; i < w.size(); i++) {
            // The 13 characters of "ParameterKey=" are tested before the general split, so the key
            // may stand anywhere in the line and is not sent as a parameter. If it is given twice,
            // the last one counts.
            if (w[i].compare(0, 13, "ParameterKey=") == 0) {
                key = w[i].substr(13);
                continue;
            }
            // The first '=' ends the name, so a value may contain more of them. The type follows
            // the last colon of the name part alone: "Device.A:boolean=x:y=1" gives the name
            // Device.A, the type boolean and the value "x:y=1".
            size_t eq = w[i].find('=');
            if (eq == std::string::npos)
                return "";
            std::string name = w[i].substr(0, eq), value = w[i].substr(eq + 1), type = "string";
            size_t colon = name.rfind(':');
            if (colon != std::string::npos) {
                type = name.substr(colon + 1);
                name.resize(colon);
            }
            list += "<ParameterValueStruct>" + tag("Name", name) +
                    "<Value xsi:type=\"xsd:" + xml_escape(type) + "\">" + xml_escape(value) +
                    "</Value></ParameterValueStruct>";
            // Counted apart from the words, because a ParameterKey word adds no struct and the
            // declared array size must match the list.
            n++;
        }
        return el("<ParameterList SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[" +
                  std::to_string(n) + "]\">" + list + "</ParameterList>" +
                  tag("ParameterKey", key));
    }
    if (m == "SetParameterAttributes" && w.size() >= 3)
        return el("<ParameterList SOAP-ENC:arrayType=\"cwmp:SetParameterAttributesStruct[1]\">"
                  "<SetParameterAttributesStruct>" +
                  tag("Name", w[1]) + "<NotificationChange>1</NotificationChange>" +
                  tag("Notification", w[2]) +
                  "<AccessListChange>0</AccessListChange><AccessList "
                  "SOAP-ENC:arrayType=\"xsd:string[0]\">"
                  "</AccessList></SetParameterAttributesStruct></ParameterList>");
    if ((m == "AddObject" || m == "DeleteObject") && w.size() >= 2)
        return el(tag("ObjectName", w[1]) + tag("ParameterKey", arg(w, 2)));
    if (m == "Reboot")
        return el(tag("CommandKey", arg(w, 1)));
    if (m == "ScheduleInform" && w.size() >= 2)
        return el(tag("DelaySeconds", w[1]) + tag("CommandKey", arg(w, 2)));
    // The words are type, URL, size and command key, the last two optional. Upload below has no
    // size, so there the key is already the fourth word, w[3].
    if (m == "Download" && w.size() >= 3)
        return el(tag("CommandKey", arg(w, 4)) + tag("FileType", file_type(w[1], false)) +
                  tag("URL", w[2]) + "<Username></Username><Password></Password>" +
                  tag("FileSize", arg(w, 3, "0")) +
                  "<TargetFileName></TargetFileName><DelaySeconds>0</DelaySeconds>"
                  "<SuccessURL></SuccessURL><FailureURL></FailureURL>");
    if (m == "Upload" && w.size() >= 3)
        return el(tag("CommandKey", arg(w, 3)) + tag("FileType", file_type(w[1], true)) +
                  tag("URL", w[2]) +
                  "<Username></Username><Password></Password>"
                  "<DelaySeconds>0</DelaySeconds>");
    return "";
}

// none is both a valid name and the result for an unknown one, so only ok tells them apart.
misbehaviour misbehaviour_from_name(const std::string &name, bool &ok)
{
    static const std::pair<const char *, misbehaviour> names[] = {
        {"none", misbehaviour::none},
        {"close-early", misbehaviour::close_early},
        {"stall", misbehaviour::stall},
        {"garbage", misbehaviour::garbage},
        {"redirect", misbehaviour::redirect},
        {"oversized", misbehaviour::oversized},
        {"unavailable", misbehaviour::unavailable},
        {"no-id", misbehaviour::no_id},
        {"other-id", misbehaviour::other_id},
        {"drip", misbehaviour::drip},
    };
    for (const auto &n : names)
        if (name == n.first) {
            ok = true;
            return n.second;
        }
    ok = false;
    return misbehaviour::none;
}

// out is emptied first and filled as blocks are read. After a failure it holds the entries
// gathered before the bad line, so callers must go by the return value.
bool parse_script(const std::string &text, script &out, std::string &error)
{
    out = script{};
    std::istringstream in(text);
    std::string line;
    int lineno = 0;
    int session = 0;
    std::string body;
    int body_line = 0;
    auto fail = [&](int at, const std::string &why) {
        error = "line " + std::to_string(at) + ": " + why;
        return false;
    };
    // Closes the current block. A block without body text adds no RPC and is no error. The session
    // falls back to 0 here, so a @session line holds for one block only.
    auto finish = [&]() -> bool {
        std::string b = trim(body);
        if (!b.empty()) {
            std::string rpc = b[0] == '<' ? b : rpc_from_line(b);
            // Tested before the empty result, so that shorthand spread over several lines gets
            // this message and not the one for an unknown RPC.
            if (b[0] != '<' && b.find('\n') != std::string::npos)
                return fail(body_line, "a shorthand RPC is one line");
            if (rpc.empty())
                return fail(body_line, "unknown RPC shorthand: " + b.substr(0, b.find('\n')));
            if (!well_formed(rpc))
                return fail(body_line, "the RPC is not well-formed XML");
            out.rpcs.push_back({session, rpc});
        }
        body.clear();
        session = 0;
        return true;
    };
    while (std::getline(in, line)) {
        lineno++;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string t = trim(line);
        if (t == "---") {
            if (!finish())
                return false;
            continue;
        }
        if (t.empty() && body.empty())
            continue;
        // Applies inside a block too: a line of an XML body whose first visible character is '#'
        // is left out of the RPC.
        if (!t.empty() && t[0] == '#')
            continue;
        // Directives count only ahead of the body. Once body text has begun, a line starting with
        // '@' belongs to the RPC.
        if (!t.empty() && t[0] == '@' && trim(body).empty()) {
            std::vector<std::string> w = words(t);
            bool ok = false;
            if (w[0] == "@session" && w.size() == 2) {
                session = to_int(w[1], ok);
                if (!ok || session < 0)
                    return fail(lineno, "bad session number");
            } else if (w[0] == "@misbehave" && (w.size() == 2 || w.size() == 3)) {
                misbehaviour k = misbehaviour_from_name(w[1], ok);
                if (!ok)
                    return fail(lineno, "unknown misbehaviour " + w[1]);
                int at = w.size() == 3 ? to_int(w[2], ok) : 1;
                if (!ok || at < 1)
                    return fail(lineno, "bad request number");
                // Takes the session read so far, so @session has to come before @misbehave and
                // @fault in its block.
                out.misbehaviours.push_back({session, {k, at}});
            } else if (w[0] == "@fault" && w.size() >= 3) {
                cpe_fault f;
                f.session = session;
                f.method = w[1];
                f.code = to_int(w[2], ok);
                if (!ok)
                    return fail(lineno, "bad fault code");
                // Finds the text after the code in the original line, which keeps its inner
                // blanks. In "@fault Inform 8005 try later" the method ends at 13, the code is
                // found at 14 and ends at 18, and the rest trims to "try later".
                size_t pos = t.find(w[2], t.find(w[1]) + w[1].size()) + w[2].size();
                std::string rest = trim(t.substr(pos));
                if (!rest.empty())
                    f.fault_string = rest;
                // A negative count does not run out: the server counts down positive values only,
                // so this fault answers each matching request.
                f.times = -1;
                out.faults.push_back(f);
            } else {
                return fail(lineno, "unknown directive " + w[0]);
            }
            continue;
        }
        // Remembers where the body starts, because errors in it are found only at the end of the
        // block.
        if (body.empty())
            body_line = lineno;
        body += line + "\n";
    }
    // The last block has no separator after it and is closed here.
    return finish();
}

bool load_script(const std::string &path, script &out, std::string &error)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        error = path + ": cannot be read";
        return false;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    return parse_script(ss.str(), out, error);
}

void apply_script(acs &a, const script &s)
{
    // set_script replaces the whole list of a session, so the RPCs of one session are gathered
    // first, in file order, and installed with one call.
    std::map<int, std::vector<std::string>> by_session;
    for (const auto &r : s.rpcs)
        by_session[r.first].push_back(r.second);
    for (auto &b : by_session)
        a.set_script(b.first, b.second);
    for (const auto &m : s.misbehaviours)
        a.set_misbehaviour(m.first, m.second.first, m.second.second);
    for (const cpe_fault &f : s.faults)
        a.add_cpe_fault(f);
}

} // namespace acs_sim
