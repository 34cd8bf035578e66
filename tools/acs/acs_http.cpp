/*
 * HTTP/1.1 message framing for the test ACS (RFC 7230 rules: header section
 * ended by an empty line, body framed by chunked coding or Content-Length,
 * else empty for requests and read to the close for responses).
 *
 * Pure functions over a caller-owned socket and pending buffer; no globals.
 */
#include "acs_http.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace acs_sim::detail
{

// Turns a socket's byte stream into http_message values and back. read_message gathers a head
// through fill, has parse_head split it, then chooses the body's framing, with need and
// read_chunked fetching what is still to come. Bytes of a following message stay in pending, so a
// connection must pass the same buffer to each call. String, URL and connect helpers complete the
// set. The flag below tells a reset from an ordinary close, which share one result; fill only ever
// sets it, so it can stem from an earlier read on the thread.
thread_local bool last_read_reset = false;

namespace
{

/* Waits for bytes and appends them; ok, closed (EOF), timeout or error. */
read_status fill(int fd, std::string &pending, int idle_ms)
{
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        // The wait starts afresh on each call, so idle_ms limits the silence between reads, not
        // the time for a whole message.
        r = poll(&p, 1, idle_ms);
    } while (r < 0 && errno == EINTR);
    if (r == 0)
        return read_status::timeout;
    if (r < 0)
        return read_status::error;
    char chunk[16384];
    ssize_t n;
    do {
        n = recv(fd, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n == 0)
        return read_status::closed;
    if (n < 0) {
        // A reset counts as the peer's close, so callers need only one case for a lost connection;
        // the flag keeps the difference.
        if (errno == ECONNRESET)
            last_read_reset = true;
        return errno == ECONNRESET ? read_status::closed : read_status::error;
    }
    // One read may bring up to 16384 bytes, which can run past the current message into the next.
    pending.append(chunk, static_cast<size_t>(n));
    return read_status::ok;
}

/* Ensures pending holds at least want bytes. */
read_status need(int fd, std::string &pending, size_t want, size_t max_bytes, int idle_ms)
{
    while (pending.size() < want) {
        // The limit is tested only while bytes are lacking, and before waiting for them, so an
        // oversized announced length fails at once instead of filling memory.
        if (want > max_bytes)
            return read_status::too_large;
        read_status s = fill(fd, pending, idle_ms);
        if (s == read_status::closed)
            return read_status::bad; /* cut inside a message */
        if (s != read_status::ok)
            return s;
    }
    return read_status::ok;
}

/* Position after the line ending at or after from, or npos. */
size_t line_end(const std::string &s, size_t from, size_t &content_end)
{
    size_t lf = s.find('\n', from);
    if (lf == std::string::npos)
        return lf;
    // Both CRLF and a bare LF end a line. For "Host: a\r\n" from 0, the LF is at 8, the content
    // ends at 7 and the result is 9. The lf > from test keeps the look back from reaching before
    // the line.
    content_end = (lf > from && s[lf - 1] == '\r') ? lf - 1 : lf;
    return lf + 1;
}

bool parse_head(const std::string &head, bool request, http_message &m)
{
    size_t pos = 0, end = 0;
    size_t next = line_end(head, pos, end);
    if (next == std::string::npos)
        return false;
    m.start_line = head.substr(pos, end - pos);
    if (request) {
        /* method SP request-target SP HTTP-version */
        size_t a = m.start_line.find(' ');
        // Passes npos on when there is no first space, because npos + 1 would wrap to 0 and search
        // from the start. The check below also refuses an empty method or an empty target.
        size_t b = a == std::string::npos ? a : m.start_line.find(' ', a + 1);
        if (a == 0 || b == std::string::npos || b == a + 1 ||
            m.start_line.compare(b + 1, 5, "HTTP/") != 0)
            return false;
    } else if (m.start_line.compare(0, 5, "HTTP/") != 0 || m.start_line.size() < 12) {
        // "HTTP/1.1 200" has 12 characters, the shortest status line accepted; status_of then
        // reads the code at offset 9.
        return false;
    }
    pos = next;
    while (pos < head.size()) {
        next = line_end(head, pos, end);
        if (next == std::string::npos)
            return false;
        std::string line = head.substr(pos, end - pos);
        pos = next;
        if (line.empty())
            break;
        // Folding needs an earlier header to join. Without one, an indented first line goes on to
        // the colon and name checks.
        if ((line[0] == ' ' || line[0] == '\t') && !m.headers.empty()) {
            m.headers.back().value += " " + trim(line); /* obsolete line folding */
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
            return false;
        std::string name = line.substr(0, colon);
        // A blank inside the name or before the colon, as in "Host : a", makes the whole head
        // invalid.
        if (name.find_first_of(" \t") != std::string::npos)
            return false;
        // Duplicates are kept in order of arrival; read_message needs them to compare repeated
        // Content-Length values.
        m.headers.push_back({name, trim(line.substr(colon + 1))});
    }
    return true;
}

// Gives 0 for a line too short to hold a code, which falls in none of the classes without a body.
int status_of(const http_message &m)
{
    if (m.start_line.size() < 12)
        return 0;
    return atoi(m.start_line.c_str() + 9);
}

read_status read_chunked(int fd, std::string &pending, size_t off, http_message &m,
                         size_t max_bytes, int idle_ms, size_t &consumed)
{
    for (;;) {
        size_t end = 0, next;
        // Asking for one byte more than is held makes need read at least once; the search then
        // repeats from the same offset until the line is complete.
        while ((next = line_end(pending, off, end)) == std::string::npos) {
            read_status s = need(fd, pending, pending.size() + 1, max_bytes, idle_ms);
            if (s != read_status::ok)
                return s;
        }
        std::string size_line = pending.substr(off, end - off);
        size_t semi = size_line.find(';');
        // Chunk extensions are dropped: "1a;name=x" leaves "1a", a chunk of 26 bytes.
        if (semi != std::string::npos)
            size_line.resize(semi);
        size_line = trim(size_line);
        // Eight hex digits at most keep stoul from overflowing, and the digit check rules out the
        // sign or "0x" prefix it would otherwise accept.
        if (size_line.empty() || size_line.size() > 8 ||
            size_line.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return read_status::bad;
        size_t size = std::stoul(size_line, nullptr, 16);
        off = next;
        if (size == 0) {
            /* trailer section up to the empty line */
            for (;;) {
                while ((next = line_end(pending, off, end)) == std::string::npos) {
                    read_status s = need(fd, pending, pending.size() + 1, max_bytes, idle_ms);
                    if (s != read_status::ok)
                        return s;
                }
                // Trailer lines are read past but not added to the headers; a line with no content
                // ends the message.
                bool empty = end == off;
                off = next;
                if (empty)
                    break;
            }
            // Nothing has been cut from pending yet, as off counts from its start; the caller
            // erases up to here, head included.
            consumed = off;
            return read_status::ok;
        }
        // Checked against the decoded total before the data is awaited, so many small chunks can't
        // exceed the limit together.
        if (m.body.size() + size > max_bytes)
            return read_status::too_large;
        // Asks for two bytes beyond the data, which keeps both line-ending tests below inside the
        // buffer. The limit is raised by off + 2 because pending still holds the head and the
        // earlier chunks.
        read_status s = need(fd, pending, off + size + 2, max_bytes + off + 2, idle_ms);
        if (s != read_status::ok)
            return s;
        m.body.append(pending, off, size);
        off += size;
        if (pending[off] == '\r')
            off++;
        if (pending[off] != '\n')
            return read_status::bad;
        off++;
    }
}

} // namespace

bool iequals(const std::string &a, const std::string &b)
{
    // Sizes are compared first, so a mere prefix such as "Content" never equals "Content-Length".
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

std::string lower(std::string s)
{
    // The cast matters: tolower is undefined for the negative values a plain char can have.
    for (char &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string &s)
{
    // Text made only of blanks gives "", which also avoids calling substr with npos.
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos)
        return "";
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

read_status read_message(int fd, std::string &pending, bool request, http_message &m,
                         size_t max_bytes, int idle_ms)
{
    m = http_message{};
    /* Tolerate empty lines between messages (RFC 7230 3.5). */
    size_t head_end;
    for (;;) {
        // Runs again after each fill, so blank lines alone leave pending empty and a close after
        // them counts as closed, not as a cut message.
        while (!pending.empty() && (pending[0] == '\r' || pending[0] == '\n'))
            pending.erase(0, 1);
        size_t crlf = pending.find("\r\n\r\n");
        size_t lflf = pending.find("\n\n");
        // Takes whichever blank line comes first, as the other pattern may belong to the body.
        // With the LF pair at 14 and the CRLF pair at 17, 19 <= 14 fails and the head ends at 16.
        if (crlf != std::string::npos && (lflf == std::string::npos || crlf + 2 <= lflf)) {
            head_end = crlf + 4;
            break;
        }
        if (lflf != std::string::npos) {
            head_end = lflf + 2;
            break;
        }
        // Bounds a head that never ends; this limit is separate from max_bytes, which applies to
        // the body.
        if (pending.size() > 65536)
            return read_status::too_large;
        read_status s = fill(fd, pending, idle_ms);
        if (s == read_status::closed)
            return pending.empty() ? read_status::closed : read_status::bad;
        if (s != read_status::ok)
            return s;
    }
    m.raw_head = pending.substr(0, head_end);
    if (!parse_head(m.raw_head, request, m))
        return read_status::bad;

    const std::string *te = m.find("Transfer-Encoding");
    const std::string *cl = m.find("Content-Length");
    const std::string *expect = m.find("Expect");
    /* curl waits a second for this before it sends a larger body (RFC 7231 5.1.1). */
    if (request && expect && iequals(*expect, "100-continue") && (te || cl) &&
        pending.size() == head_end && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
        return read_status::error;
    int status = request ? 0 : status_of(m);
    // These statuses never carry a body, so any length header is ignored. Without this, such a
    // response would wait for bytes that don't come.
    bool no_body = !request && (status / 100 == 1 || status == 204 || status == 304);
    if (no_body) {
        pending.erase(0, head_end);
        return read_status::ok;
    }
    // Chunked coding is tested first and so wins over a Content-Length in the same message.
    if (te && lower(*te).find("chunked") != std::string::npos) {
        size_t consumed = 0;
        read_status s = read_chunked(fd, pending, head_end, m, max_bytes, idle_ms, consumed);
        if (s != read_status::ok)
            return s;
        pending.erase(0, consumed);
        return read_status::ok;
    }
    if (cl) {
        // Only digits are let through, so stoul meets no sign or blank, and 12 of them fit a
        // 64-bit length.
        if (cl->empty() || cl->size() > 12 ||
            cl->find_first_not_of("0123456789") != std::string::npos)
            return read_status::bad;
        for (const header &h : m.headers)
            if (iequals(h.name, "Content-Length") && h.value != *cl)
                return read_status::bad; /* conflicting lengths: refuse, never guess */
        size_t len = std::stoul(*cl);
        if (len > max_bytes)
            return read_status::too_large;
        // want counts from the start of pending, so the head's length is added to the limit too,
        // leaving max_bytes for the body alone.
        read_status s = need(fd, pending, head_end + len, max_bytes + head_end, idle_ms);
        if (s != read_status::ok)
            return s;
        m.body = pending.substr(head_end, len);
        // Removes exactly this message, so a pipelined request behind it becomes the start of the
        // next call.
        pending.erase(0, head_end + len);
        return read_status::ok;
    }
    pending.erase(0, head_end);
    if (request)
        return read_status::ok;
    /* A response without framing ends at the close. */
    for (;;) {
        // Nothing announces the length here, so the limit is checked against what has piled up
        // before each read.
        if (pending.size() > max_bytes)
            return read_status::too_large;
        read_status s = fill(fd, pending, idle_ms);
        if (s == read_status::closed)
            break;
        if (s != read_status::ok)
            return s;
    }
    // The head is already erased, so the buffer is the body. The connection has ended, hence
    // nothing is kept for a next message.
    m.body.swap(pending);
    pending.clear();
    return read_status::ok;
}

std::string wire_form(const http_message &m)
{
    // Rebuilt from the parsed fields, so it can differ from raw_head: line ends become CRLF,
    // values are trimmed, folded lines are joined and a chunked body appears decoded.
    std::string out = m.start_line + "\r\n";
    for (const header &h : m.headers)
        out += h.name + ": " + h.value + "\r\n";
    out += "\r\n";
    out += m.body;
    return out;
}

bool send_all(int fd, const std::string &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the process. send may take only part, so off moves on by what was
        // accepted.
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Reads name=value pairs such as realm="a, b", nc=00000001, giving realm the value a, b and nc the
// value 00000001. Names are stored in lower case, and a repeated name keeps its last value.
std::map<std::string, std::string> parse_auth_params(const std::string &s)
{
    std::map<std::string, std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ','))
            i++;
        size_t eq = s.find('=', i);
        if (eq == std::string::npos)
            break;
        std::string name = lower(trim(s.substr(i, eq - i)));
        i = eq + 1;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            i++;
        std::string value;
        if (i < s.size() && s[i] == '"') {
            i++;
            while (i < s.size() && s[i] != '"') {
                // A backslash in a quoted value is dropped and the next character taken literally,
                // so an escaped quote doesn't end the value.
                if (s[i] == '\\' && i + 1 < s.size())
                    i++;
                value += s[i++];
            }
            // With an unclosed quote this steps one past the end, which the i < s.size() tests
            // tolerate.
            i++; /* closing quote */
        } else {
            size_t end = s.find(',', i);
            if (end == std::string::npos)
                end = s.size();
            value = trim(s.substr(i, end - i));
            i = end;
        }
        if (!name.empty())
            out[name] = value;
    }
    return out;
}

bool split_url(const std::string &url, std::string &host, int &port, std::string &path)
{
    const std::string scheme = "http://";
    if (url.compare(0, scheme.size(), scheme) != 0)
        return false;
    std::string rest = url.substr(scheme.size());
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    path = slash == std::string::npos ? "/" : rest.substr(slash);
    size_t colon = authority.rfind(':');
    port = 80;
    if (colon != std::string::npos) {
        std::string p = authority.substr(colon + 1);
        // Five digits at most keep stoi in range; values such as 99999 or 0 fail the range test at
        // the end.
        if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
            return false;
        port = std::stoi(p);
        authority.resize(colon);
    }
    host = authority;
    return !host.empty() && port > 0 && port < 65536;
}

int connect_to(const std::string &host, int port, int timeout_ms)
{
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res)
        return -1;
    // Non-blocking so that connect returns at once and poll can limit the wait to timeout_ms. Only
    // the first IPv4 address found is tried.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        freeaddrinfo(res);
        return -1;
    }
    int r = connect(fd, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    if (r < 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        // A failed connect also makes the socket writable, so SO_ERROR must be read to tell
        // success from refusal.
        if (poll(&p, 1, timeout_ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
            err == 0)
            r = 0;
    }
    if (r < 0) {
        close(fd);
        return -1;
    }
    // Back to blocking mode, because send_all would take a full send buffer on a non-blocking
    // socket for a failure.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

} // namespace acs_sim::detail

namespace acs_sim
{

const std::string *http_message::find(const std::string &name) const
{
    // The first match wins. The pointer leads into headers, so it holds only while the message
    // lives and its header list stays unchanged.
    for (const header &h : headers)
        if (detail::iequals(h.name, name))
            return &h.value;
    return nullptr;
}

} // namespace acs_sim
