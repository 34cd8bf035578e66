/*
 * Connection request client of the test ACS: an HTTP GET to the CPE's
 * ConnectionRequestURL, answering a Basic or Digest challenge (RFC 2617) on
 * the same connection when the CPE keeps it open, on a new one otherwise.
 *
 * The socket is owned by the function and closed on every path.
 */
#include "acs_auth.h"
#include "acs_http.h"
#include "acs_sim.h"

#include <unistd.h>

namespace acs_sim
{

using namespace detail;

int send_connection_request(const std::string &url, const std::string &user,
                            const std::string &password, std::chrono::milliseconds timeout)
{
    std::string host, path;
    int port = 0;
    if (!split_url(url, host, port, path))
        return -1;
    int ms = static_cast<int>(timeout.count());
    std::string authorization;
    int fd = -1;
    int status = -1;
    std::string pending;
    bool reused = false;
    for (int attempt = 0; attempt < 2; attempt++) {
        reused = fd >= 0;
        if (fd < 0) {
            fd = connect_to(host, port, ms);
            pending.clear();
            if (fd < 0)
                return -1;
        }
        std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" +
                          std::to_string(port) + "\r\nUser-Agent: acs_sim/1.0\r\n";
        if (!authorization.empty())
            req += "Authorization: " + authorization + "\r\n";
        req += "Content-Length: 0\r\n\r\n";
        http_message resp;
        if (!send_all(fd, req) ||
            read_message(fd, pending, false, resp, 1 << 20, ms) != read_status::ok) {
            status = -1;
            if (!reused)
                break;
            /* The CPE closed the kept connection after its challenge. */
            close(fd);
            fd = -1;
            reused = false;
            attempt--;
            continue;
        }
        status = resp.start_line.size() >= 12 ? atoi(resp.start_line.c_str() + 9) : -1;
        const std::string *challenge = resp.find("WWW-Authenticate");
        if (status != 401 || !challenge || attempt == 1)
            break;
        authorization = answer_challenge(*challenge, "GET", path, user, password, 1);
        if (authorization.empty())
            break;
        const std::string *conn = resp.find("Connection");
        if (conn && lower(*conn).find("close") != std::string::npos) {
            close(fd);
            fd = -1;
        }
    }
    if (fd >= 0)
        close(fd);
    return status;
}

} // namespace acs_sim
