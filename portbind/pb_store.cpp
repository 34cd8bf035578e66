/*
 * pb_store: portbind's typed access to the configuration store.
 *
 * Integers are four bytes in the host's order and MACs six bytes; a record
 * of any other length does not count and leaves the caller's preset value.
 * Every text read is bounded by the caller's buffer and always terminated.
 */
#include "portbind.h"
#include "tavel.h"

#include <cstring>

bool st_int(int h, unsigned int id, int *v, int flag)
{
    unsigned char buf[8];
    if (read_tavel(h, id, buf, sizeof(buf), flag) != 4)
        return false;
    memcpy(v, buf, 4);
    return true;
}

void st_put_int(int h, unsigned int id, int v, int flag)
{
    write_tavel(h, id, &v, 4, flag);
}

int st_mac_raw(int h, unsigned int id, unsigned char *m, int flag)
{
    return read_tavel(h, id, m, 6, flag);
}

bool st_mac(int h, unsigned int id, unsigned char *m, int flag)
{
    unsigned char buf[6];
    if (read_tavel(h, id, buf, 6, flag) != 6)
        return false;
    memcpy(m, buf, 6);
    return true;
}

void st_put_mac(int h, unsigned int id, const unsigned char *m)
{
    write_tavel(h, id, m, 6, 0);
}

void st_put_text(int h, unsigned int id, const char *s)
{
    write_tavel(h, id, s, static_cast<int>(strlen(s) + 1), 0);
}

int st_text(int h, unsigned int id, char *buf, size_t size, int flag)
{
    memset(buf, 0, size);
    int n = read_tavel(h, id, buf, static_cast<int>(size - 1), flag);
    buf[size - 1] = '\0';
    return n;
}
