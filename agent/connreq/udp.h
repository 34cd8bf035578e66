/*
 * udp: checks UDP connection requests (TR-111): a datagram holding
 * "GET /?ts=..&id=..&un=..&cn=..&sig=.. HTTP/1.1", signed with HMAC-SHA1
 * under the connection request password. A genuine, new request raises
 * "6 CONNECTION REQUEST" and posts SEM_INFORM; nothing is ever answered.
 *
 * Replay state: the timestamp and message ID of the last accepted request.
 * It is kept in the file udp_replay.conf beside stun.conf as well as in
 * memory, so a datagram captured before a restart is still refused after
 * it. The state belongs to the STUN thread, the only caller.
 */
#ifndef ORVANE_UDP_H
#define ORVANE_UDP_H

#include <cstddef>

#define UDP_FIRST_LINE_MAX 400
#define UDP_TARGET_MAX 200
/* Longest value of each request key; a longer value refuses the request.
 * id takes any 32-bit unsigned number and un any configured user name. */
#define UDP_TS_MAX 19
#define UDP_ID_MAX 10
#define UDP_UN_MAX 255
#define UDP_CN_MAX 49
#define UDP_SIG_MAX 40

extern char time_stamp[UDP_TS_MAX + 1];
extern long long udp_last_msg_id;

/* 0 accepted (event raised), -1 refused (logged). */
int check_udp_request(const char *text);

/* First line of text (to CR or LF) into out, at most size - 1 characters;
 * returns its length. */
int get_http_header(char *out, size_t size, const char *text);
/* Request target of a GET line into target (UDP_TARGET_MAX bytes); 0 / -1. */
int check_http_header(const char *line, char *target);
/* Cuts ts, id, un, cn and sig out of the target; 0, or -1 when a key is
 * missing, out of order or its value too long. Out buffers hold the
 * maximum widths above plus one. */
int paser_oui_path(const char *target, char *ts, char *id, char *un, char *cn, char *sig);
/* 0 when sig is the digest in hexadecimal (upper or lower case), -1
 * otherwise. */
int check_sig_digest(const unsigned char digest[20], const char *sig);

/* Path of the replay state file: the configuration directory's
 * "udp_replay.conf". */
const char *udp_replay_path();
/* Loads the replay state from its file (absent: nothing accepted yet). */
void load_udp_replay_state();

#endif
