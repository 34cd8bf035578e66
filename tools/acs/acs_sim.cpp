/*
 * The test ACS server: accept thread, one thread per TCP connection, CWMP
 * session bookkeeping, scripted RPCs, deliberate misbehaviour, transcripts.
 *
 * Invariants: impl::mu guards every member below it (scripts, plans, faults,
 * sessions, nonces, open sockets, the transcript files and stdout echo).
 * A connection thread reads and writes its socket without the lock and takes
 * it only to decide and record an exchange. Session records are only ever
 * appended to, so an index into sessions stays valid for the object's life.
 * stop() shuts every open socket down, then joins every thread it started.
 */
#include "acs_sim.h"

#include "acs_auth.h"
#include "acs_http.h"
#include "acs_soap.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <deque>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace acs_sim
{

using namespace detail;

// Plays the ACS side of CWMP over HTTP and records each exchange for a test to inspect. For every
// connection a serve loop reads requests; handle chooses the session, applies planned
// misbehaviour, authentication and faults, and returns a verdict that serve carries out on the
// socket. Once the Inform is answered, empty POSTs and RPC results lead to next_rpc_or_204, which
// sends the queued RPCs one by one and then ends the session. Tests prepare scripts through the
// setters, wait in wait_sessions and read copies from sessions.
bool session_record::has_event(const std::string &code) const
{
    for (const event &e : events)
        if (e.code == code)
            return true;
    return false;
}

// Matches the full name exactly and gives the first hit or nullptr. The pointer leads into this
// record's own parameters, so it lasts no longer than the record or the next change to that list.
const parameter *session_record::find_parameter(const std::string &name) const
{
    for (const parameter &p : parameters)
        if (p.name == name)
            return &p;
    return nullptr;
}

namespace
{

// The server's working state around the record that tests get to see. The queue is a private copy
// of the script taken when the session opens. inform_answered gates the sending of RPCs, and
// rpc_pending marks that the last entry of rec.rpcs still waits for its response.
struct session_state {
    session_record rec;
    std::deque<std::string> queue; /* scripted RPCs not yet sent */
    int requests = 0;              /* CPE requests seen in this session */
    bool inform_answered = false;
    bool rpc_pending = false;
    bool cookie_sent = false;
    std::string cookie_value;
    int holds = 0;          /* messages of this session that carried HoldRequests */
    bool held_last = false; /* the last answer carried HoldRequests */
};

// Belongs to one serve thread and lives on its stack. One connection may pass through several
// sessions, and a session may span several connections, so authentication and nonce counts are
// kept here and not in the session.
struct connection {
    int id = 0;        /* 1-based count of every connection the ACS accepted */
    bool drip = false; /* the next answer goes out one byte at a time */
    int fd = -1;
    int session = -1; /* index into impl::sessions */
    bool authenticated = false;
    std::map<std::string, uint32_t> nc_seen;
};

enum class after { keep, close, stall };

// What handle decided under the lock and serve carries out without it. With send false nothing is
// written, and "then" says whether to close or stall. close_after takes effect only once the bytes
// are out.
struct verdict {
    bool send = false;
    std::string wire;
    after then = after::keep;
    bool close_after = false; /* close once the answer is out (close_each) */
    int delay_ms = 0;         /* wait this long before answering */
};

/* xsd:dateTime values without fraction or zone get ".000Z", as an ACS
 * written in JavaScript sends them. */
std::string with_ms_datetimes(std::string body)
{
    const std::string mark = "xsd:dateTime\">";
    for (size_t pos = body.find(mark); pos != std::string::npos; pos = body.find(mark, pos)) {
        pos += mark.size();
        size_t end = body.find('<', pos);
        // Nineteen characters is the length of YYYY-MM-DDThh:mm:ss. A value that already has a
        // zone or a fraction is longer and stays as it is.
        if (end != std::string::npos && end - pos == 19)
            body.insert(end, ".000Z");
    }
    return body;
}

// done is shared with the thread, which sets it as its last step, so the accept loop can join
// finished threads without waiting for running ones.
struct worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

const char GARBAGE[] = "GARBAGE \x01\x02\x03 }{ this is not an HTTP response\r\n\r\n\x7f\xfe\xff";

std::string method_line(const http_message &m)
{
    return m.start_line.substr(0, m.start_line.find(' '));
}

std::string target_path(const http_message &m)
{
    size_t a = m.start_line.find(' ');
    size_t b = m.start_line.find(' ', a + 1);
    std::string t = m.start_line.substr(a + 1, b - a - 1);
    return t.substr(0, t.find('?'));
}

// Keeps the query string, unlike target_path: the uri of a Digest answer is compared with the
// whole request target, while the path check must ignore the query.
std::string request_target(const http_message &m)
{
    size_t a = m.start_line.find(' ');
    size_t b = m.start_line.find(' ', a + 1);
    return m.start_line.substr(a + 1, b - a - 1);
}

/* Cookie header values as name -> value (RFC 6265 and RFC 2965 forms). */
std::map<std::string, std::string> cookies_of(const http_message &m)
{
    std::map<std::string, std::string> out;
    for (const header &h : m.headers) {
        if (!iequals(h.name, "Cookie"))
            continue;
        size_t i = 0;
        // Using <= lets the loop end by itself: the last part sets e to the size, and i then
        // becomes size + 1. An empty value makes one harmless pass.
        while (i <= h.value.size()) {
            size_t e = h.value.find_first_of(";,", i);
            if (e == std::string::npos)
                e = h.value.size();
            std::string part = trim(h.value.substr(i, e - i));
            size_t eq = part.find('=');
            // Names starting with '$' are attributes of the older cookie form. From $Version="1";
            // session="abc"; $Path="/" only session with the value abc is kept.
            if (eq != std::string::npos && part[0] != '$') {
                std::string v = part.substr(eq + 1);
                if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
                    v = v.substr(1, v.size() - 2);
                out[part.substr(0, eq)] = v;
            }
            i = e + 1;
        }
    }
    return out;
}

// Hides a value in the trace if its name ends in "Password", with that exact case. An empty value
// is shown as empty, so a reader can tell that none was set.
std::string mask_secrets_value(const parameter &p)
{
    const std::string suffix = "Password";
    bool secret = p.name.size() >= suffix.size() &&
                  p.name.compare(p.name.size() - suffix.size(), suffix.size(), suffix) == 0;
    return secret && !p.value.empty() ? "***" : p.value;
}

std::string mask_wire(const http_message &m, bool is_request)
{
    http_message c = m;
    for (header &h : c.headers)
        if (iequals(h.name, "Authorization")) {
            // Keeps the scheme and its blank, so the transcript still shows "Digest ***" or "Basic
            // ***". A value without a blank is replaced whole.
            size_t sp = h.value.find(' ');
            h.value = (sp == std::string::npos ? std::string() : h.value.substr(0, sp + 1)) + "***";
        }
    (void)is_request;
    c.body = mask_secrets(c.body);
    return wire_form(c);
}

/* The names an RPC element carries, for a one-line trace. */
std::string brief_args(const std::string &element)
{
    std::string out;
    for (const char *tag : {"<string>", "<Name>", "<ParameterPath>", "<ObjectName>", "<URL>"}) {
        size_t pos = 0;
        while ((pos = element.find(tag, pos)) != std::string::npos) {
            pos += strlen(tag);
            size_t end = element.find('<', pos);
            if (end == std::string::npos)
                break;
            out += (out.empty() ? "" : ", ") + element.substr(pos, end - pos);
        }
    }
    // Cuts to 117 characters and adds three dots, so the result stays within 120.
    if (out.size() > 120)
        out = out.substr(0, 117) + "...";
    return out;
}

} // namespace

struct acs::impl {
    options opt;
    int listen_fd = -1;
    int port = -1;
    std::atomic<bool> stopping{false};
    std::atomic<int> connections{0};
    std::thread acceptor;
    std::chrono::steady_clock::time_point t0;
    std::string error;

    mutable std::mutex mu;
    std::condition_variable cv;
    std::list<worker> workers;
    std::set<int> open_fds;
    // Keyed by session number, with 0 as the script for sessions that have none of their own.
    std::map<int, std::vector<std::string>> scripts;
    // Session number, then the kind and the request number at which it strikes. A multimap,
    // because one session may have several plans.
    std::multimap<int, std::pair<misbehaviour, int>> plans;
    std::vector<cpe_fault> faults;
    std::function<void(int)> inform_hook;
    int informs = 0;
    // A deque, so references to older sessions stay valid when a new one is appended while a
    // handler still works with them.
    std::deque<session_state> sessions;
    nonce_table nonces;
    std::string opaque;
    std::string provision_password;

    double now_s() const
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    std::string own_url() const
    {
        std::string host = opt.bind_address.empty() ? std::string("127.0.0.1") : opt.bind_address;
        // An IPv6 address contains colons and must stand in brackets in a URL, or the port could
        // not be told from it.
        if (host.find(':') != std::string::npos)
            host = "[" + host + "]";
        return "http://" + host + ":" + std::to_string(port) +
               (opt.path.empty() ? "/acs" : opt.path);
    }

    void accept_loop();
    bool send_wire(int fd, const std::string &wire);
    void serve(int fd, std::shared_ptr<std::atomic<bool>> done);
    verdict handle(connection &c, http_message &req, bool has_body, const soap_in &soap);
    session_state &select_session(connection &c, const http_message &req, bool inform);
    session_state &new_session();
    void end_connection(connection &c, const std::string &reason);
    http_message response(session_state &s, int code, const char *reason, const std::string &body,
                          const char *type = "text/xml; charset=\"utf-8\"");
    verdict answer(session_state &s, exchange &x, http_message resp, const std::string &acs_method);
    verdict next_rpc_or_204(session_state &s, exchange &x);
    verdict end_session(session_state &s, exchange &x);
    verdict after_end(session_state &s, exchange &x);
    void queue_inform_provision(session_state &s, const soap_in &soap);
    void trace(session_state &s, const std::string &line);
    void transcript(session_state &s, const char *dir, const http_message &m, bool is_request,
                    int conn);
};

session_state &acs::impl::new_session()
{
    sessions.emplace_back();
    session_state &s = sessions.back();
    // Taken after the append, so the first session is number 1 and number - 1 is its index.
    s.rec.number = static_cast<int>(sessions.size());
    auto it = scripts.find(s.rec.number);
    if (it == scripts.end())
        it = scripts.find(0);
    // Copies the script, so a later set_script changes only sessions that have not been opened
    // yet.
    if (it != scripts.end())
        s.queue.assign(it->second.begin(), it->second.end());
    s.cookie_value = random_hex(8);
    return s;
}

session_state &acs::impl::select_session(connection &c, const http_message &req, bool inform)
{
    // A connection stays with its session until an Inform arrives after one was already answered.
    // An Inform repeated after a 401 or a fault finds inform_answered still false and so continues
    // the same session.
    if (c.session >= 0) {
        session_state &cur = sessions[static_cast<size_t>(c.session)];
        /* A second Inform on the same connection opens a new session. */
        if (!(inform && cur.inform_answered))
            return cur;
    } else if (!inform && opt.set_cookie) {
        /* A CPE that reconnects mid-session presents the session cookie. */
        auto ck = cookies_of(req);
        auto it = ck.find(opt.cookie_name);
        if (it != ck.end())
            for (size_t i = 0; i < sessions.size(); i++) {
                session_state &s = sessions[i];
                // Only a cookie that was really sent can match. The session is then continued on
                // this connection, and its connection count goes up.
                if (s.cookie_sent && s.cookie_value == it->second) {
                    c.session = static_cast<int>(i);
                    s.rec.connections++;
                    /* A session the ACS has ended stays ended: what comes
                     * for it now is counted against it. */
                    if (!s.rec.completed) {
                        // The close of the earlier connection had marked the session as ended. It
                        // goes on here, so the mark and its reason are taken back, and a later end
                        // can set its own.
                        s.rec.ended = false;
                        s.rec.end_reason.clear();
                    }
                    return s;
                }
            }
    }
    // Reached by an Inform on a fresh connection, by a second Inform after an answered one, and by
    // any other request that no cookie ties to a session.
    session_state &s = new_session();
    c.session = static_cast<int>(sessions.size() - 1);
    s.rec.connections = 1;
    return s;
}

void acs::impl::trace(session_state &s, const std::string &line)
{
    if (opt.echo) {
        printf("[session %d] %s\n", s.rec.number, line.c_str());
        fflush(stdout);
    }
}

void acs::impl::transcript(session_state &s, const char *dir, const http_message &m,
                           bool is_request, int conn)
{
    std::string text = mask_wire(m, is_request);
    char head[160];
    snprintf(head, sizeof head, "=== %s  (session %d, connection %d, t=%.3fs)\n", dir, s.rec.number,
             conn, m.at_s);
    if (opt.echo_messages) {
        fputs(head, stdout);
        fwrite(text.data(), 1, text.size(), stdout);
        fputs(text.empty() || text.back() == '\n' ? "\n" : "\n\n", stdout);
        fflush(stdout);
    }
    if (!opt.log_dir.empty()) {
        char name[32];
        snprintf(name, sizeof name, "/session-%03d.log", s.rec.number);
        // Opened for appending at each message, so nothing stays open between messages and all
        // connections of a session write to one log. The caller holds the lock, which keeps
        // messages from mixing.
        std::ofstream f(opt.log_dir + name, std::ios::app | std::ios::binary);
        f << head << text << (text.empty() || text.back() == '\n' ? "\n" : "\n\n");
    }
}

http_message acs::impl::response(session_state &s, int code, const char *reason,
                                 const std::string &body, const char *type)
{
    http_message r;
    // With empty_reason the blank after the code remains, so the line ends in "200 ".
    r.start_line = "HTTP/1.1 " + std::to_string(code) + " " + (opt.empty_reason ? "" : reason);
    r.headers.push_back({"Server", "acs_sim/1.0"});
    // The cookie goes out once per session and here only with a 200, so a 401 before the Inform is
    // accepted does not carry it. The redirect case adds it by hand for that reason.
    if (code == 200 && opt.set_cookie && !s.cookie_sent) {
        r.headers.push_back({"Set-Cookie", opt.cookie_name + "=" + s.cookie_value +
                                               (opt.bare_cookie ? "" : "; Path=/")});
        s.rec.cookie = opt.cookie_name + "=" + s.cookie_value;
        s.cookie_sent = true;
        for (const std::string &line : opt.extra_cookie_headers) {
            size_t colon = line.find(':');
            if (colon != std::string::npos)
                r.headers.push_back({trim(line.substr(0, colon)), trim(line.substr(colon + 1))});
        }
    }
    if (opt.close_each)
        r.headers.push_back({"Connection", "close"});
    // A 204 has no body, so it gets neither a type nor a length. An empty body with another code
    // is sent with Content-Length 0 even if chunking is on, and answer relies on that.
    if (code != 204) {
        r.headers.push_back({"Content-Type", type});
        if (opt.chunked_responses && !body.empty())
            r.headers.push_back({"Transfer-Encoding", "chunked"});
        else
            r.headers.push_back({"Content-Length", std::to_string(body.size())});
    }
    r.body = body;
    return r;
}

verdict acs::impl::answer(session_state &s, exchange &x, http_message resp,
                          const std::string &acs_method)
{
    resp.at_s = now_s();
    verdict v;
    v.send = true;
    const std::string *te = resp.find("Transfer-Encoding");
    if (te && !resp.body.empty()) {
        /* Chunks of at most 700 bytes, the first with an extension, and a
         * trailer: all of chunked coding a client must read. */
        http_message head = resp;
        head.body.clear();
        v.wire = wire_form(head);
        // Each chunk is its size in hex, the data and a line end. A body of 1500 bytes goes out as
        // 700, 700 and 100, with the size lines "2bc;acs=sim", "2bc" and "64", followed by the
        // zero chunk and the trailer. The recorded response keeps the plain body.
        for (size_t at = 0; at < resp.body.size(); at += 700) {
            size_t n = std::min<size_t>(700, resp.body.size() - at);
            char size[32];
            snprintf(size, sizeof size, at ? "%zx\r\n" : "%zx;acs=sim\r\n", n);
            v.wire += size + resp.body.substr(at, n) + "\r\n";
        }
        v.wire += "0\r\nX-Acs-Trailer: done\r\n\r\n";
    } else {
        v.wire = wire_form(resp);
    }
    // Everything up to and including the blank line, taken from the bytes that go out.
    resp.raw_head = v.wire.substr(0, v.wire.find("\r\n\r\n") + 4);
    v.close_after = opt.close_each;
    x.answered = true;
    x.response = resp;
    x.acs_method = acs_method;
    // Skips the nine characters of "HTTP/1.1 ", so the trace starts with the status code.
    std::string what = resp.start_line.substr(9);
    if (!acs_method.empty())
        what += " " + acs_method;
    trace(s, "ACS -> CPE: " + what);
    transcript(s, "ACS -> CPE", resp, false, x.connection);
    return v;
}

// Decides what follows an empty POST or an RPC result. With an answered Inform and a filled queue
// it sends the next RPC; with an empty queue it ends the session, unless held requests must be let
// through first. Before the Inform is answered it gives a plain 204 and leaves the session open.
verdict acs::impl::next_rpc_or_204(session_state &s, exchange &x)
{
    if (s.inform_answered && !s.queue.empty()) {
        std::string body = s.queue.front();
        s.queue.pop_front();
        if (opt.ms_datetimes)
            body = with_ms_datetimes(body);
        rpc_result r;
        well_formed(body, &r.request_method);
        r.request_body = body;
        s.rec.rpcs.push_back(r);
        s.rpc_pending = true;
        // Built after the record was appended, so numbering starts at 1: the second RPC of session
        // 3 gets the ID "acs-3-2".
        std::string id =
            "acs-" + std::to_string(s.rec.number) + "-" + std::to_string(s.rec.rpcs.size());
        std::string args = brief_args(body);
        // The first hold_requests_messages messages of a session carry the flag. The
        // InformResponse draws on the same counter, so with a limit of 1 it uses up the only hold
        // and no RPC is held.
        bool hold = s.holds < opt.hold_requests_messages;
        s.holds += hold ? 1 : 0;
        s.held_last = hold;
        return answer(s, x, response(s, 200, "OK", envelope(id, body, hold)),
                      r.request_method + (args.empty() ? "" : " (" + args + ")") +
                          (hold ? " [HoldRequests]" : ""));
    }
    /* After holding the CPE's requests, the ACS's empty answer lets them
     * come: only an empty POST sent while nothing was held ends the
     * session. */
    bool held = s.holds > 0 && (!x.cpe_method.empty() || s.held_last);
    // Cleared after held was computed, so the next empty POST can end the session. With one hold
    // on the InformResponse and no script, the first empty POST gets a 204 that keeps the session
    // open, and the second gets the one that completes it.
    s.held_last = false;
    if (s.inform_answered && !held)
        return end_session(s, x);
    return answer(s, x, response(s, 204, "No Content", ""), "");
}

/* Nothing left for the CPE: the 204 ends the session, whatever it answers
 * (an empty POST or the response to the last RPC). */
verdict acs::impl::end_session(session_state &s, exchange &x)
{
    http_message r = response(s, 204, "No Content", "");
    if (opt.close_at_end && !opt.close_each)
        r.headers.push_back({"Connection", "close"});
    verdict v = answer(s, x, r, "");
    v.close_after = v.close_after || opt.close_at_end;
    v.delay_ms = opt.late_answer_ms;
    // The session counts as completed before the 204 has left, since serve sends it after the lock
    // is released and after any delay. A test woken from wait_sessions may therefore run ahead of
    // the last bytes on the wire.
    s.rec.completed = true;
    s.rec.ended = true;
    s.rec.end_reason = "completed";
    trace(s, "session completed");
    cv.notify_all();
    return v;
}

/* A request for a session the ACS has already ended. */
verdict acs::impl::after_end(session_state &s, exchange &x)
{
    if (opt.refuse_after_end) {
        http_message r = response(s, 400, "Bad Request", "Invalid session", "text/plain");
        if (!opt.close_each)
            r.headers.push_back({"Connection", "close"});
        verdict v = answer(s, x, r, "");
        v.close_after = true;
        return v;
    }
    return answer(s, x, response(s, 204, "No Content", ""), "");
}

void acs::impl::queue_inform_provision(session_state &s, const soap_in &soap)
{
    std::string root = "InternetGatewayDevice.";
    // One reported name that begins with "Device." is enough to choose that data model.
    // "InternetGatewayDevice.X" does not match, because the test looks at the start of the name
    // only.
    for (const parameter &p : soap.values)
        if (p.name.rfind("Device.", 0) == 0)
            root = "Device.";
    const std::string ms = root + "ManagementServer.";
    struct value {
        const char *name, *type;
        std::string text;
    };
    // The table must keep five rows as long as the array size written into the XML below says
    // five.
    const value values[] = {
        {"ConnectionRequestUsername", "xsd:string",
         soap.oui + "-" + soap.product_class + "-" + soap.serial_number},
        {"ConnectionRequestPassword", "xsd:string", provision_password},
        {"PeriodicInformEnable", "xsd:boolean", "true"},
        {"PeriodicInformInterval", "xsd:unsignedInt", std::to_string(opt.provision_interval)},
        {"PeriodicInformTime", "xsd:dateTime", opt.provision_time},
    };
    std::string body = "<cwmp:SetParameterValues><ParameterList "
                       "SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[5]\">";
    for (const value &v : values)
        body += "<ParameterValueStruct><Name>" + ms + v.name + "</Name><Value xsi:type=\"" +
                v.type + "\">" + xml_escape(v.text) + "</Value></ParameterValueStruct>";
    body += "</ParameterList><ParameterKey></ParameterKey></cwmp:SetParameterValues>";
    // Put at the front, so these settings reach the CPE before the scripted RPCs. They take the
    // same way out as those, including the dateTime rewriting and the RPC record.
    s.queue.push_front(body);
}

// Handles one request and must be called with mu held. The order matters: the exchange is recorded
// first, then misbehaviour, authentication, method and path are looked at, and only then the SOAP
// content. Early returns therefore still leave a record of the request.
verdict acs::impl::handle(connection &c, http_message &req, bool has_body, const soap_in &soap)
{
    bool inform = has_body && soap.error.empty() && soap.method == "Inform";
    session_state &s = select_session(c, req, inform);
    // Counts each request of the session, those answered with 401 included. A misbehaviour planned
    // for request 2 can thus strike the Inform repeated with credentials.
    s.requests++;
    if (s.rec.completed && !inform) {
        s.rec.requests_after_end++;
        trace(s, "request after the end of the session");
    }
    s.rec.exchanges.push_back({});
    // The reference stays valid because no further exchange is appended during this call.
    exchange &x = s.rec.exchanges.back();
    // The session's own connection count, not the server-wide c.id: a session that came back once
    // by cookie records 2 here.
    x.connection = s.rec.connections;
    x.request = req;
    x.cpe_method = has_body ? (soap.error.empty() ? soap.method : "(unreadable)") : "";
    {
        std::string what = method_line(req) + " " + request_target(req);
        if (!has_body)
            what += " (empty)";
        else
            what += " " + x.cpe_method;
        if (inform && !soap.events.empty()) {
            what += " [";
            for (size_t i = 0; i < soap.events.size(); i++)
                what += (i ? ", " : "") + soap.events[i].code;
            what += "]";
        }
        if (has_body && soap.method == "Fault")
            what += " " + std::to_string(soap.fault_code) + " " + soap.fault_string;
        trace(s, "CPE -> ACS: " + what);
        /* What a response carries, so a reader of the trace sees the answer. */
        const size_t shown = 20;
        // Lists at most 20 values, with passwords masked. The values of an Inform are left out of
        // the trace.
        for (size_t i = 0; i < soap.values.size() && i < shown && !inform; i++)
            trace(s, "    " + soap.values[i].name + " = " + mask_secrets_value(soap.values[i]));
        if (!inform && soap.values.size() > shown)
            trace(s, "    ... " + std::to_string(soap.values.size() - shown) + " more");
        if (!soap.names.empty() && soap.values.empty()) {
            std::string list;
            for (const std::string &n : soap.names)
                list += (list.empty() ? "" : ", ") + n;
            trace(s, "    " + list);
        }
        transcript(s, "CPE -> ACS", req, true, x.connection);
    }

    /* Deliberate misbehaviour first: it is what the test asked for. */
    misbehaviour kind = misbehaviour::none;
    for (auto it = plans.begin(); it != plans.end(); ++it) {
        // The first plan that fits wins, and the map is ordered by session, so a plan for session
        // 0 goes before one for this session at the same request number.
        if ((it->first == s.rec.number || it->first == 0) && it->second.second == s.requests) {
            kind = it->second.first;
            // A plan for one session is used up, while one for session 0 stays and strikes in each
            // session. Leaving the loop right after the erase is required, because the iterator is
            // no longer valid.
            if (it->first != 0)
                plans.erase(it);
            break;
        }
    }
    verdict v;
    switch (kind) {
    case misbehaviour::close_early:
        trace(s, "ACS: closing the connection without an answer (on purpose)");
        s.rec.ended = true;
        s.rec.end_reason = "closed early on purpose";
        cv.notify_all();
        v.then = after::close;
        return v;
    // Sets the reason but not ended, because the connection is still open. end_connection marks
    // the end once serve leaves its stall loop, and it keeps this reason.
    case misbehaviour::stall:
        trace(s, "ACS: stalling, no answer (on purpose)");
        s.rec.end_reason = "stalled on purpose";
        v.then = after::stall;
        return v;
    case misbehaviour::garbage: {
        http_message g;
        g.start_line = "(garbage)";
        g.body = GARBAGE;
        g.at_s = now_s();
        x.answered = true;
        x.response = g;
        trace(s, "ACS -> CPE: garbage bytes (on purpose)");
        transcript(s, "ACS -> CPE", g, false, x.connection);
        v.send = true;
        v.wire = GARBAGE;
        return v;
    }
    case misbehaviour::redirect: {
        bool found = opt.redirect_status == 302;
        http_message r = response(s, found ? 302 : 307, found ? "Found" : "Temporary Redirect", "");
        r.headers.insert(r.headers.begin() + 1,
                         {"Location", opt.redirect_to.empty() ? own_url() : opt.redirect_to});
        // response adds the cookie only to a 200, so it is set here to let a CPE that follows the
        // redirect on a new connection bring it along.
        if (opt.set_cookie && !s.cookie_sent) {
            r.headers.insert(r.headers.begin() + 1,
                             {"Set-Cookie", opt.cookie_name + "=" + s.cookie_value +
                                                (opt.bare_cookie ? "" : "; Path=/")});
            s.rec.cookie = opt.cookie_name + "=" + s.cookie_value;
            s.cookie_sent = true;
        }
        return answer(s, x, r, "");
    }
    case misbehaviour::oversized: {
        std::string head = "<cwmp:GetParameterValues><ParameterNames "
                           "SOAP-ENC:arrayType=\"xsd:string[1]\"><string>";
        std::string tail = "</string></ParameterNames></cwmp:GetParameterValues>";
        std::string env = envelope("acs-oversized", head + tail);
        // The envelope is first built without filler to learn its size, and the rest is made up
        // with 'A'. With 400 bytes of envelope and a target of 1000, 600 are added; a target below
        // the envelope's own size adds nothing.
        size_t fill = opt.oversize_bytes > env.size() ? opt.oversize_bytes - env.size() : 0;
        env = envelope("acs-oversized", head + std::string(fill, 'A') + tail);
        return answer(s, x, response(s, 200, "OK", env), "(oversized)");
    }
    case misbehaviour::unavailable: {
        http_message r = response(s, 503, "Service Unavailable", "Try again later\n", "text/plain");
        r.headers.insert(r.headers.begin() + 1, {"Retry-After", "1"});
        return answer(s, x, r, "");
    }
    // Only the way of sending changes, so the request is handled as usual, and serve clears the
    // flag when it sends the answer.
    case misbehaviour::drip:
        trace(s, "ACS: the answer drips, one byte at a time (on purpose)");
        c.drip = true;
        break;
    case misbehaviour::no_id:
    case misbehaviour::other_id:
    case misbehaviour::none:
        break;
    }
    /* The cwmp:ID the answer to a request of the CPE carries. */
    const std::string answer_id = kind == misbehaviour::no_id      ? ""
                                  : kind == misbehaviour::other_id ? soap.id + "-other"
                                                                   : soap.id;

    if (opt.auth != auth_mode::none) {
        const std::string *authz = req.find("Authorization");
        auth_verdict av = auth_verdict::ok;
        /* The connection stays authenticated (an empty POST carries no
         * credentials), yet credentials it does carry must be right. */
        if (!c.authenticated || authz) {
            if (opt.auth == auth_mode::basic) {
                av = check_basic(authz, opt.user, opt.password);
            } else {
                // Filled by position, so this list must follow the field order of digest_check.
                // The later fields are set by name below.
                digest_check dc{authz,
                                method_line(req),
                                request_target(req),
                                opt.user,
                                opt.password,
                                opt.realm,
                                opaque,
                                opt.nonce_lifetime_s,
                                &c.nc_seen,
                                c.id,
                                opt.nonce_per_connection};
                dc.qop = opt.digest_qop;
                dc.algorithm = opt.digest_algorithm;
                dc.body = &req.body;
                av = check_digest(dc, nonces);
            }
        }
        if (av != auth_verdict::ok) {
            // Wrong credentials also take back an earlier success on this connection, so the next
            // request must authenticate again. A missing header is the normal first step and is
            // not counted as a failure.
            c.authenticated = false;
            if (av != auth_verdict::missing)
                s.rec.auth_failures++;
            http_message r = response(s, 401, "Unauthorized", "");
            std::string challenge =
                opt.auth == auth_mode::basic
                    ? "Basic realm=\"" + opt.realm + "\""
                    : digest_challenge(
                          opt.realm, opaque, av == auth_verdict::stale, nonces, c.id,
                          digest_offer{opt.digest_qop, opt.digest_algorithm, opt.digest_blanks});
            r.headers.insert(r.headers.begin() + 1, {"WWW-Authenticate", challenge});
            return answer(s, x, r, "");
        }
        c.authenticated = true;
        s.rec.authenticated = true;
    }

    if (method_line(req) != "POST") {
        http_message r = response(s, 405, "Method Not Allowed", "");
        r.headers.push_back({"Allow", "POST"});
        return answer(s, x, r, "");
    }
    if (!opt.path.empty() && target_path(req) != opt.path)
        return answer(s, x, response(s, 404, "Not Found", ""), "");

    // Placed after authentication and the path check, so a late request gets those errors first.
    // An Inform is let through.
    if (s.rec.completed && !inform)
        return after_end(s, x);
    if (!has_body)
        return next_rpc_or_204(s, x);
    if (!soap.error.empty()) {
        return answer(s, x, response(s, 400, "Bad Request", soap.error + "\n", "text/plain"), "");
    }

    const std::string &m = soap.method;
    bool is_response =
        m == "Fault" || (m.size() > 8 && m.compare(m.size() - 8, 8, "Response") == 0);
    if (is_response) {
        // A result is stored only while an RPC is open, and it belongs to the last one, since
        // there is just one at a time. An unexpected response changes no record but still moves
        // the session on.
        if (s.rpc_pending && !s.rec.rpcs.empty()) {
            rpc_result &r = s.rec.rpcs.back();
            r.answered = true;
            r.response_method = m;
            r.fault_code = soap.fault_code;
            r.fault_string = soap.fault_string;
            r.values = soap.values;
            r.names = soap.names;
            r.envelope = req.body;
            s.rpc_pending = false;
        }
        return next_rpc_or_204(s, x);
    }

    /* A request of the CPE. */
    s.rec.cpe_requests.push_back(m);
    // The device data are recorded before the faults are looked at, so a test can see what an
    // Inform contained even if it was refused.
    if (m == "Inform") {
        s.rec.inform_seen = true;
        s.rec.manufacturer = soap.manufacturer;
        s.rec.oui = soap.oui;
        s.rec.product_class = soap.product_class;
        s.rec.serial_number = soap.serial_number;
        s.rec.events = soap.events;
        s.rec.max_envelopes = soap.max_envelopes;
        s.rec.current_time = soap.current_time;
        s.rec.retry_count = soap.retry_count;
        s.rec.parameters = soap.values;
        s.rec.cwmp_namespace = soap.method_ns;
    }
    for (cpe_fault &f : faults) {
        // Zero remaining means used up, a positive count goes down by one, and a negative one
        // stays. An Inform answered with a fault leaves inform_answered false, so no RPC is sent
        // on the strength of it.
        if ((f.session == 0 || f.session == s.rec.number) && f.method == m && f.times != 0) {
            if (f.times > 0)
                f.times--;
            // Code 0 stands for an empty 204 in place of a SOAP fault.
            if (f.code == 0)
                return answer(s, x, response(s, 204, "No Content", ""), "(empty, on purpose)");
            return answer(s, x,
                          response(s, opt.faults_with_500 ? 500 : 200,
                                   opt.faults_with_500 ? "Internal Server Error" : "OK",
                                   envelope(soap.id, cwmp_fault(f.code, f.fault_string))),
                          "Fault " + std::to_string(f.code));
        }
    }
    std::string body;
    if (m == "Inform") {
        s.inform_answered = true;
        if (opt.inform_provision && s.rec.number == 1)
            queue_inform_provision(s, soap);
        body = "<cwmp:InformResponse>\n<MaxEnvelopes>" + std::to_string(opt.max_envelopes) +
               "</MaxEnvelopes>\n</cwmp:InformResponse>";
    } else if (m == "TransferComplete" || m == "AutonomousTransferComplete" ||
               m == "RequestDownload" || m == "Kicked") {
        body = "<cwmp:" + m + "Response/>";
        if (m == "Kicked")
            body = "<cwmp:KickedResponse><NextURL></NextURL></cwmp:KickedResponse>";
    } else if (m == "GetRPCMethods") {
        body =
            "<cwmp:GetRPCMethodsResponse>\n<MethodList SOAP-ENC:arrayType=\"xsd:string[3]\">"
            "<string>Inform</string><string>GetRPCMethods</string><string>TransferComplete</string>"
            "</MethodList>\n</cwmp:GetRPCMethodsResponse>";
    } else {
        return answer(s, x,
                      response(s, opt.faults_with_500 ? 500 : 200,
                               opt.faults_with_500 ? "Internal Server Error" : "OK",
                               envelope(soap.id, cwmp_fault(8000, "Method not supported"))),
                      "Fault 8000");
    }
    // Skips the six characters of "<cwmp:" and reads up to the end of the name: in
    // "<cwmp:InformResponse>" the '>' is at 20, so 14 characters remain.
    std::string name = body.substr(6, body.find_first_of(">/ \n") - 6);
    bool hold = m == "Inform" && s.holds < opt.hold_requests_messages;
    s.holds += hold ? 1 : 0;
    s.held_last = hold;
    if (kind == misbehaviour::no_id || kind == misbehaviour::other_id)
        trace(s, kind == misbehaviour::no_id
                     ? "ACS -> CPE: answer without cwmp:ID (on purpose)"
                     : "ACS -> CPE: answer with another cwmp:ID (on purpose)");
    return answer(s, x, response(s, 200, "OK", envelope(answer_id, body, hold)),
                  name + (hold ? " [HoldRequests]" : ""));
}

// Marks the connection's current session as ended unless that was done before. A reason already
// set, such as the one for a stall, wins over the general one passed in. Waiters are woken in
// either case.
void acs::impl::end_connection(connection &c, const std::string &reason)
{
    std::lock_guard<std::mutex> lock(mu);
    if (c.session < 0)
        return;
    session_state &s = sessions[static_cast<size_t>(c.session)];
    if (!s.rec.ended) {
        s.rec.ended = true;
        if (s.rec.end_reason.empty())
            s.rec.end_reason = reason;
        trace(s, "connection ended: " + s.rec.end_reason);
    }
    cv.notify_all();
}

// The whole life of one connection, run on its own thread. It reads and writes without the lock
// and takes it only around handle and the bookkeeping, so a slow or stalled CPE does not block
// other connections.
void acs::impl::serve(int fd, std::shared_ptr<std::atomic<bool>> done)
{
    connection c;
    c.id = ++connections;
    c.fd = fd;
    std::string pending;
    std::string reason = "connection closed by CPE";
    for (;;) {
        http_message req;
        read_status st =
            read_message(fd, pending, true, req, opt.max_request_bytes, opt.idle_timeout_ms);
        if (st != read_status::ok) {
            // Looked at first, because stop() shuts the socket down and the failed read would
            // otherwise be blamed on the CPE.
            if (stopping)
                reason = "ACS stopped";
            else if (st == read_status::timeout)
                reason = "idle time-out";
            else if (st == read_status::too_large) {
                send_all(fd, "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\nConnection: "
                             "close\r\n\r\n");
                reason = "request too large";
            } else if (st == read_status::bad) {
                send_all(
                    fd,
                    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                reason = "malformed HTTP request";
            }
            break;
        }
        req.at_s = now_s();
        bool has_body = !trim(req.body).empty();
        soap_in soap;
        if (has_body)
            parse_soap(req.body, soap);
        if (has_body && soap.error.empty() && soap.method == "Inform") {
            std::function<void(int)> hook;
            int n;
            {
                std::lock_guard<std::mutex> lock(mu);
                n = ++informs;
                // The hook is copied under the lock but called outside it, so it may call back
                // into the ACS, for example to set a script. It runs before the session is chosen,
                // and an Inform that will be answered with 401 counts as well. It must not call
                // stop(), which would wait for this very thread.
                hook = inform_hook;
            }
            if (hook)
                hook(n);
        }
        verdict v;
        {
            std::lock_guard<std::mutex> lock(mu);
            v = handle(c, req, has_body, soap);
        }
        if (v.delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(v.delay_ms));
        if (v.send && opt.interim_continue) {
            /* An interim answer on its own, a moment before the final one,
             * as a server that thinks before it answers sends it. */
            if (!send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (v.send && c.drip) {
            c.drip = false;
            bool sent = true;
            for (size_t at = 0; sent && at < v.wire.size(); at++) {
                // The pause comes between bytes, not before the first one. stopping is read for
                // each byte, so a long answer at a slow pace does not hold up stop() for its whole
                // length.
                if (at)
                    std::this_thread::sleep_for(std::chrono::milliseconds(opt.drip_pause_ms));
                sent = !stopping && send_all(fd, v.wire.substr(at, 1));
            }
            if (!sent)
                break;
        } else if (v.send && !send_wire(fd, v.wire))
            break;
        if (v.close_after) {
            reason = "closed after the answer (Connection: close)";
            break;
        }
        if (v.then == after::close) {
            reason = "closed early on purpose";
            break;
        }
        if (v.then == after::stall) {
            /* Read and drop whatever comes until the peer or stop() ends it. */
            auto until =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(opt.idle_timeout_ms);
            char sink[4096];
            while (!stopping && std::chrono::steady_clock::now() < until) {
                // Waits in steps of 100 ms, so both stop() and the deadline are noticed soon even
                // if the CPE sends nothing.
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 100) > 0 && recv(fd, sink, sizeof sink, 0) <= 0)
                    break;
            }
            reason = "stalled on purpose";
            break;
        }
        const std::string *conn = req.find("Connection");
        // HTTP/1.1 keeps the connection unless told to close, while HTTP/1.0 closes it unless
        // keep-alive was asked for.
        bool http10 = req.start_line.size() >= 8 &&
                      req.start_line.compare(req.start_line.size() - 8, 8, "HTTP/1.0") == 0;
        if ((conn && lower(*conn).find("close") != std::string::npos) ||
            (http10 && !(conn && lower(*conn).find("keep-alive") != std::string::npos)))
            break;
    }
    // The flag belongs to this thread, which serves just this connection. It is counted before
    // end_connection, so a test that waits for the session's end finds the reset in the record.
    if (last_read_reset) {
        std::lock_guard<std::mutex> lock(mu);
        if (c.session >= 0)
            sessions[static_cast<size_t>(c.session)].rec.resets++;
    }
    end_connection(c, reason);
    {
        // The descriptor is closed and taken from the set under one lock. If that were split,
        // stop() could shut down a number the system had already given to another socket.
        std::lock_guard<std::mutex> lock(mu);
        open_fds.erase(fd);
        close(fd);
    }
    // Must stay the last step. The accept loop joins threads marked done while it holds mu, so a
    // thread that still needed the lock after this would block both.
    done->store(true);
}

/* An answer as a slow network or a proxy delivers it: in pieces. */
bool acs::impl::send_wire(int fd, const std::string &wire)
{
    // Zero sends the answer in one go. Otherwise 2500 bytes with split_bytes 1000 go out as 1000,
    // 1000 and 500, with a pause before the second and third piece.
    if (opt.split_bytes == 0)
        return send_all(fd, wire);
    for (size_t at = 0; at < wire.size(); at += opt.split_bytes) {
        if (at)
            std::this_thread::sleep_for(std::chrono::milliseconds(opt.split_pause_ms));
        if (!send_all(fd, wire.substr(at, opt.split_bytes)))
            return false;
    }
    return true;
}

// Works on a copy and overrides only the fields named here, so port, credentials, path and the
// rest stay as the caller set them. Apply it before further changes, or it overwrites those to the
// same fields.
options genieacs_like(options base)
{
    base.nonce_per_connection = true;
    base.set_cookie = true;
    base.bare_cookie = true;
    base.cookie_name = "session";
    base.chunked_responses = true;
    base.faults_with_500 = true;
    base.ms_datetimes = true;
    base.inform_provision = true;
    base.close_at_end = true;
    base.refuse_after_end = true;
    return base;
}

void acs::impl::accept_loop()
{
    while (!stopping) {
        // The time-out makes the loop look at stopping about every 100 ms, as stop() does not wake
        // it by other means.
        pollfd p{listen_fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> lock(mu);
        // Joins the threads of closed connections as new ones arrive, so the list does not grow
        // with each connection of a long run.
        for (auto it = workers.begin(); it != workers.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
        if (stopping) {
            close(fd);
            break;
        }
        // Registered before the thread starts, so the set holds the descriptor by the time serve
        // erases it.
        open_fds.insert(fd);
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers.push_back({std::thread(&impl::serve, this, fd, done), done});
    }
}

acs::acs() : p_(std::make_unique<impl>()) {}

acs::~acs()
{
    stop();
}

// Returns the bound port, or -1 with the text in last_error. Port 0 lets the system choose a free
// one, and without a bind address only IPv4 loopback is served. After stop() it can be called
// again; the sessions recorded so far remain and numbering goes on.
int acs::start(const options &opt)
{
    if (p_->listen_fd >= 0) {
        p_->error = "already started";
        return -1;
    }
    if (opt.auth != auth_mode::none && opt.user.empty()) {
        p_->error = "authentication needs a user name";
        return -1;
    }
    p_->opt = opt;
    p_->opaque = random_hex(8);
    p_->provision_password =
        opt.provision_password.empty() ? random_hex(8) : opt.provision_password;
    p_->stopping = false;
    p_->t0 = std::chrono::steady_clock::now();
    sockaddr_in a{};
    sockaddr_in6 a6{};
    a.sin_family = AF_INET;
    a.sin_port = htons(opt.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(opt.port);
    /* An IPv6 address: the ACS of an IPv6 network. */
    bool v6 = false;
    if (!opt.bind_address.empty() &&
        inet_pton(AF_INET, opt.bind_address.c_str(), &a.sin_addr) != 1) {
        v6 = inet_pton(AF_INET6, opt.bind_address.c_str(), &a6.sin6_addr) == 1;
        if (!v6) {
            p_->error = "bad bind address";
            return -1;
        }
    }
    sockaddr *sa = v6 ? reinterpret_cast<sockaddr *>(&a6) : reinterpret_cast<sockaddr *>(&a);
    socklen_t len = v6 ? sizeof a6 : sizeof a;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        p_->error = strerror(errno);
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (v6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // getsockname writes the real address back through sa into a or a6, which is how the chosen
    // port becomes known below.
    if (bind(fd, sa, len) < 0 || listen(fd, 16) < 0 || getsockname(fd, sa, &len) < 0) {
        p_->error = strerror(errno);
        close(fd);
        return -1;
    }
    p_->listen_fd = fd;
    p_->port = ntohs(v6 ? a6.sin6_port : a.sin_port);
    // Comes last, because the threads read the options, port and start time without the lock. All
    // of these must be set before the first thread runs.
    p_->acceptor = std::thread(&impl::accept_loop, p_.get());
    return p_->port;
}

// The order is essential. The acceptor is joined first, so no connection can be added afterwards;
// then the open sockets are shut down, which ends reads in progress; then the connection threads
// are joined. Without a running server it does nothing, so the destructor may call it again.
void acs::stop()
{
    if (p_->listen_fd < 0)
        return;
    p_->stopping = true;
    if (p_->acceptor.joinable())
        p_->acceptor.join();
    close(p_->listen_fd);
    p_->listen_fd = -1;
    std::list<worker> workers;
    {
        std::lock_guard<std::mutex> lock(p_->mu);
        for (int fd : p_->open_fds)
            shutdown(fd, SHUT_RDWR);
        // The list is moved out so that the joins happen without the lock, which each connection
        // thread needs to finish its bookkeeping.
        workers.swap(p_->workers);
    }
    for (worker &w : workers)
        w.thread.join();
}

int acs::port() const
{
    return p_->port;
}

std::string acs::url() const
{
    return p_->own_url();
}

std::string acs::last_error() const
{
    return p_->error;
}

// Replaces the list for that session, with 0 meaning sessions without their own. Shorthand lines
// are turned into XML first; text that is not recognised is stored unchanged and reported nowhere.
// Sessions already open keep the copy they took.
void acs::set_script(int session, std::vector<std::string> rpcs)
{
    for (std::string &r : rpcs) {
        std::string t = trim(r);
        if (!t.empty() && t[0] != '<') {
            std::string element = rpc_from_line(t);
            if (!element.empty())
                r = element;
        }
    }
    std::lock_guard<std::mutex> lock(p_->mu);
    p_->scripts[session] = std::move(rpcs);
}

void acs::set_misbehaviour(int session, misbehaviour kind, int at_request)
{
    std::lock_guard<std::mutex> lock(p_->mu);
    p_->plans.insert({session, {kind, at_request}});
}

void acs::add_cpe_fault(const cpe_fault &f)
{
    std::lock_guard<std::mutex> lock(p_->mu);
    p_->faults.push_back(f);
}

void acs::set_inform_hook(std::function<void(int)> hook)
{
    std::lock_guard<std::mutex> lock(p_->mu);
    p_->inform_hook = std::move(hook);
}

// Counts all sessions since the object was made, not just new ones, so a test waiting for a second
// session asks for 2. Returns false if the time runs out first. Without completed_only, sessions
// that were cut off count too, and such a session can stop counting if its CPE returns with the
// cookie.
bool acs::wait_sessions(size_t n, std::chrono::milliseconds timeout, bool completed_only)
{
    std::unique_lock<std::mutex> lock(p_->mu);
    return p_->cv.wait_for(lock, timeout, [&] {
        size_t count = 0;
        for (const session_state &s : p_->sessions)
            if (completed_only ? s.rec.completed : s.rec.ended)
                count++;
        return count >= n;
    });
}

// Returns copies made under the lock, so a test can read them while connections go on; later
// exchanges do not appear in them.
std::vector<session_record> acs::sessions() const
{
    std::lock_guard<std::mutex> lock(p_->mu);
    std::vector<session_record> out;
    for (const session_state &s : p_->sessions)
        out.push_back(s.rec);
    return out;
}

// Read from an atomic without the lock. It counts connections, including those that never led to a
// session.
int acs::connection_count() const
{
    return p_->connections.load();
}

std::string acs::provision_password() const
{
    std::lock_guard<std::mutex> lock(p_->mu);
    return p_->provision_password;
}

size_t acs::session_count() const
{
    std::lock_guard<std::mutex> lock(p_->mu);
    return p_->sessions.size();
}

} // namespace acs_sim
