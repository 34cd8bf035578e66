/*
 * acs_sim: a test auto-configuration server (ACS) that speaks CWMP 1.0
 * (SOAP 1.1 over HTTP/1.1) on the loopback interface.
 *
 * It is the peer that the CPE agent's integration tests and the demo run
 * against. It accepts TCP connections on 127.0.0.1, reads HTTP/1.1 requests
 * (Content-Length or chunked bodies, keep-alive), optionally demands Basic or
 * Digest authentication, answers the Inform with an InformResponse, then hands
 * out a scripted list of RPC requests, one per CPE POST, and ends a session
 * with an empty 204 once nothing is left (answering an empty POST or the
 * response to the last RPC). On
 * request it misbehaves on purpose (closes early, stalls, sends garbage, a 307
 * or an oversized message) in a chosen session.
 *
 * Ownership and locking: an acs_sim object owns its listening socket, the
 * accept thread and one thread per connection; stop() (or the destructor)
 * closes them all and joins every thread. Scripts, misbehaviour plans and the
 * session records live behind one mutex inside the object; every public
 * function may be called from any thread, and sessions() returns copies.
 */
#ifndef ACS_SIM_H
#define ACS_SIM_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace acs_sim
{

enum class auth_mode { none, basic, digest };

/* Deliberate faults, chosen per session and per request of that session. */
enum class misbehaviour {
    none,
    close_early, /* read the request, close without answering */
    stall,       /* read the request, never answer (connection stays open) */
    garbage,     /* answer with bytes that are no HTTP response */
    redirect,    /* answer options::redirect_status with a Location (options::redirect_to) */
    oversized,   /* answer 200 with a SOAP envelope of options::oversize_bytes */
    unavailable, /* answer 503 Service Unavailable (an overloaded ACS or its proxy) */
    no_id,       /* answer the CPE's request (the Inform...) without a cwmp:ID header */
    other_id,    /* answer the CPE's request with a cwmp:ID other than its own */
    drip,        /* answer as usual, one byte every options::drip_pause_ms (a slow peer) */
};

struct options {
    uint16_t port = 0; /* 0: an ephemeral port, reported by start() */
    std::string path;  /* request path the ACS serves; empty: any path */
    auth_mode auth = auth_mode::none;
    std::string user;
    std::string password;
    std::string realm = "acs_sim";
    int nonce_lifetime_s = 0; /* 0: a Digest nonce never expires */
    bool set_cookie = false;  /* Set-Cookie on a session's first answer */
    std::string cookie_name = "ACSSESSIONID";
    std::vector<std::string> extra_cookie_headers; /* e.g. "Set-Cookie2: a=1; Version=1" */
    int max_envelopes = 1;                         /* MaxEnvelopes of the InformResponse */
    bool chunked_responses = false; /* chunked bodies (several chunks, an extension, a trailer) */
    /* Habits of ACSs as deployed (see genieacs_like() for one preset):   */
    bool nonce_per_connection =
        false;                     /* a Digest nonce is good only on the connection that got it */
    bool bare_cookie = false;      /* "Set-Cookie: name=value", no attributes */
    bool faults_with_500 = false;  /* SOAP Faults go out with HTTP status 500 (SOAP 1.1) */
    int drip_pause_ms = 1000;      /* the drip misbehaviour: the pause between bytes */
    size_t split_bytes = 0;        /* >0: every answer written in pieces of this size... */
    int split_pause_ms = 5;        /* ...with this pause between them */
    bool ms_datetimes = false;     /* xsd:dateTime values of scripted RPCs get ".000Z" added */
    bool close_each = false;       /* "Connection: close" on every answer, then close */
    bool close_at_end = false;     /* "Connection: close" on the 204 that ends a session */
    bool refuse_after_end = false; /* "400 Invalid session" to a request of an ended session */
    int late_answer_ms = 0;        /* the 204 that ends a session goes out this much later */
    /* The inform provision of a default installation: the first RPC of the
     * first session sets ConnectionRequestUsername (the Inform's
     * OUI-ProductClass-SerialNumber), ConnectionRequestPassword (random, or
     * provision_password), PeriodicInformEnable, PeriodicInformInterval and
     * PeriodicInformTime in one SetParameterValues. */
    bool inform_provision = false;
    /* The Digest challenge: the one qop offered ("auth" or "auth-int",
     * then checked over the request's body), the algorithm ("MD5" or
     * "MD5-sess", written unquoted), blanks around every "=" (RFC 7235
     * allows them). */
    std::string digest_qop = "auth";
    std::string digest_algorithm = "MD5";
    bool digest_blanks = false;
    /* Status lines with an empty reason phrase ("HTTP/1.1 200 "). */
    bool empty_reason = false;
    int provision_interval = 300;
    std::string provision_time = "1970-01-01T04:26:45.939Z";
    std::string provision_password;      /* empty: random, see acs::provision_password() */
    size_t oversize_bytes = 300000;      /* body size of the oversized answer */
    size_t max_request_bytes = 4u << 20; /* larger requests get 413 and a close */
    int idle_timeout_ms = 120000;        /* a connection silent this long is closed */
    std::string log_dir;                 /* when set, one transcript file per session */
    bool echo = false;                   /* print a one-line trace per message to stdout */
    bool echo_messages = false;          /* print every full message to stdout (secrets masked) */
    std::string bind_address; /* IPv4 or IPv6 address to listen on; empty: 127.0.0.1. Tests give
                                 the address of a network namespace they made, or "::1". */
    /* The redirect misbehaviour: its status (302 or 307) and Location
     * (empty: the ACS's own URL). The answer sets the session cookie when
     * set_cookie is on and none was sent yet, as a balancing proxy does. */
    int redirect_status = 307;
    std::string redirect_to;
    /* HoldRequests header (value "true") on the first hold_requests_messages
     * envelopes of each session (the InformResponse, then scripted RPCs):
     * the CPE must keep its own requests back meanwhile. In such a session
     * the empty answer to the CPE's last response, or to its empty POST
     * while held, lets the held requests come; the empty answer to an empty
     * POST sent while nothing was held ends it. */
    int hold_requests_messages = 0;
    /* An interim "100 Continue" answer before every final answer. */
    bool interim_continue = false;
};

/* The habits of a widely used open-source ACS in its default settings:
 * nonce bound to the connection, cookie without attributes, chunked bodies,
 * faults with status 500, dateTimes with milliseconds, the inform
 * provision, a session ended by a 204 with "Connection: close" and a request
 * after that end refused with "400 Invalid session". */
options genieacs_like(options base = options());

struct header {
    std::string name;
    std::string value;
};

/* One HTTP message as it went over the wire (body de-chunked). */
struct http_message {
    std::string start_line;
    std::vector<header> headers;
    std::string body;
    std::string raw_head; /* the header section byte for byte, blank line included */
    double at_s = 0;      /* seconds since start() */

    /* First header of that name (case-insensitive), or nullptr. */
    const std::string *find(const std::string &name) const;
};

struct exchange {
    int connection = 0; /* 1-based count of the TCP connections of this session */
    http_message request;
    bool answered = false;
    http_message response;  /* valid when answered */
    std::string cpe_method; /* SOAP method the CPE sent ("" for an empty body) */
    std::string acs_method; /* SOAP method the ACS answered with ("" for none) */
};

struct event {
    std::string code;
    std::string command_key;
};

struct parameter {
    std::string name;
    std::string type; /* the xsi:type attribute, e.g. "xsd:string" */
    std::string value;
};

/* A scripted ACS request and what the CPE answered to it. */
struct rpc_result {
    std::string request_method; /* local name, e.g. "GetParameterValues" */
    std::string request_body;   /* the method element as sent */
    bool answered = false;
    std::string response_method; /* e.g. "GetParameterValuesResponse" or "Fault" */
    int fault_code = 0;          /* cwmp FaultCode when response_method is "Fault" */
    std::string fault_string;
    std::vector<parameter> values;  /* ParameterValueStruct entries of the answer */
    std::vector<std::string> names; /* MethodList strings / ParameterInfoStruct names */
    std::string envelope;           /* the whole response body */
};

struct session_record {
    int number = 0;      /* 1-based, in order of start */
    int connections = 0; /* TCP connections that carried it */
    bool inform_seen = false;
    bool authenticated = false;
    int auth_failures = 0;      /* requests refused with a 401 */
    int resets = 0;             /* connections the CPE ended with a TCP reset */
    bool completed = false;     /* the ACS, with nothing left, ended it with a 204 */
    int requests_after_end = 0; /* requests that still came for it after that 204 */
    bool ended = false;         /* completed, or its connection is gone */
    std::string end_reason;
    /* From the Inform */
    std::string manufacturer, oui, product_class, serial_number;
    std::vector<event> events;
    int max_envelopes = -1;
    std::string current_time;
    int retry_count = -1;
    std::vector<parameter> parameters;
    std::string cwmp_namespace; /* namespace URI of the Inform element */
    std::string cookie;         /* "name=value" the ACS set, empty when none */
    std::vector<exchange> exchanges;
    std::vector<rpc_result> rpcs;
    std::vector<std::string> cpe_requests; /* CPE-initiated methods, Inform included */

    bool has_event(const std::string &code) const;
    const parameter *find_parameter(const std::string &name) const;
};

/* A SOAP fault the ACS returns for a CPE request (e.g. TransferComplete). */
struct cpe_fault {
    int session = 0;    /* 0: any session */
    std::string method; /* CPE method it answers, e.g. "TransferComplete" */
    int code = 8005;    /* 0: an empty 204 instead of any answer (a broken ACS) */
    std::string fault_string = "Retry request";
    int times = 1; /* how many such requests get it; -1: all */
};

class acs
{
  public:
    acs();
    ~acs();
    acs(const acs &) = delete;
    acs &operator=(const acs &) = delete;

    /* Listens on 127.0.0.1; returns the port, or -1 (errno-style cause in last_error()). */
    int start(const options &opt);
    void stop();
    int port() const;
    std::string url() const; /* "http://127.0.0.1:PORT" + path ("/acs" when any path) */
    std::string last_error() const;

    /* RPC bodies (method element text, or the shorthand of rpc_from_line) for a
     * session number; session 0 is the default for sessions without their own. */
    void set_script(int session, std::vector<std::string> rpcs);
    void set_misbehaviour(int session, misbehaviour kind, int at_request = 1);
    void add_cpe_fault(const cpe_fault &f);
    /* Runs hook(n) when the n-th Inform (1-based, counted over all sessions)
     * has arrived, before it is answered: what the hook does happens while
     * the CPE waits for its InformResponse. It runs on the connection's
     * thread without the ACS's lock, so it may call this object. */
    void set_inform_hook(std::function<void(int)> hook);

    /* True once at least n sessions have ended (completed_only: completed). */
    bool wait_sessions(size_t n, std::chrono::milliseconds timeout, bool completed_only = false);
    std::vector<session_record> sessions() const;
    size_t session_count() const;
    /* TCP connections accepted since start(). */
    int connection_count() const;
    /* The ConnectionRequestPassword the inform provision sets. */
    std::string provision_password() const;

    struct impl;

  private:
    std::unique_ptr<impl> p_;
};

/* Turns a script line into a method element: a text beginning with "<" is
 * taken as is; otherwise the first word names the method and the rest its
 * arguments (see README.md). Empty on an unknown shorthand. */
std::string rpc_from_line(const std::string &line);

/* Script file: blocks separated by lines "---"; see README.md. */
struct script {
    std::vector<std::pair<int, std::string>> rpcs; /* session (0: default), method element */
    std::vector<std::pair<int, std::pair<misbehaviour, int>>> misbehaviours;
    std::vector<cpe_fault> faults;
};
/* Parses script text; false with a message naming the line on error. */
bool parse_script(const std::string &text, script &out, std::string &error);
bool load_script(const std::string &path, script &out, std::string &error);
void apply_script(acs &a, const script &s);
misbehaviour misbehaviour_from_name(const std::string &name, bool &ok);

/* Sends a connection request: GET on the URL, answering a Basic or Digest
 * challenge with the credentials. Returns the final HTTP status code, or -1
 * when no HTTP answer came within timeout. */
int send_connection_request(const std::string &url, const std::string &user,
                            const std::string &password,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

} // namespace acs_sim

#endif
