/*
 * trf_state: the transfer state record; see trf_state.h for its layout.
 * Every step loads, changes and saves under one lock, so the session
 * thread and start-up never interleave their changes.
 */
#include "transfer/trf_state.h"

#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/soapgen.h"
#include "transfer/dl_conf.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <tavel.h>
#include <unistd.h>

// Turns the list of pending transfers and finished outcomes into one checksummed record and back,
// and changes it in load, modify, save rounds. A load reads the store item and decodes it; with no
// item it falls back to the earlier layout, and damaged bytes become failed outcomes. The public
// steps take state_lock once and then call the helpers ending in _locked, which expect it to be
// held. Nothing is cached between calls, so the stored record is the only shared state and a
// change counts only once save_locked has returned 0.
static const char LOG_UNIT[] = "trf_state";

namespace
{

// Not recursive: a function that holds it must call load_locked and save_locked, since
// trf_state_load or trf_state_save would lock it again.
std::mutex state_lock;

const unsigned char MAGIC[4] = {'T', 'R', 'S', 'T'};
const size_t HEADER_LEN = 16;
/* A pending entry of version 1 (phase, attempts, record) and of version 2
 * (phase, attempts, kind, due time in two words, record). */
const size_t PENDING_V1_LEN = 8 + sizeof(TR_download);
// Five 32-bit words precede the download record here, against two in version 1. With a 1656-byte
// record that makes 1676 and 1664 bytes.
const size_t PENDING_LEN = 20 + sizeof(TR_download);
const size_t OUTCOME_LEN = 4 + sizeof(TR_tran_comp);
/* Large enough for the fullest state, so a read never cuts a record. */
const size_t MAX_RECORD =
    HEADER_LEN + 8 + TRF_MAX_PENDING * PENDING_LEN + TRF_MAX_OUTCOMES * OUTCOME_LEN;

// Bitwise CRC-32 in its reflected form. The mask 0u - (c & 1u) is all ones when the low bit is set
// and zero otherwise, so the polynomial is applied without a branch.
uint32_t crc32(const unsigned char *p, size_t n)
{
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
}

void put32(std::vector<unsigned char> &out, uint32_t v)
{
    out.push_back(static_cast<unsigned char>(v >> 24));
    out.push_back(static_cast<unsigned char>(v >> 16));
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

uint32_t get32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Copies the struct as it lies in memory, then overwrites the three integers in big-endian order.
// The work is done on a copy, so the caller's outcome keeps its native values.
void pack_tc(const TR_tran_comp *tc, unsigned char *out)
{
    TR_tran_comp be;
    memcpy(&be, tc, sizeof(be));
    unsigned char *b = reinterpret_cast<unsigned char *>(&be);
    auto set = [b](size_t off, uint32_t v) {
        b[off] = static_cast<unsigned char>(v >> 24);
        b[off + 1] = static_cast<unsigned char>(v >> 16);
        b[off + 2] = static_cast<unsigned char>(v >> 8);
        b[off + 3] = static_cast<unsigned char>(v);
    };
    set(offsetof(TR_tran_comp, fault_code), static_cast<uint32_t>(tc->fault_code));
    set(offsetof(TR_tran_comp, start_time), tc->start_time);
    set(offsetof(TR_tran_comp, complete_time), tc->complete_time);
    memcpy(out, &be, sizeof(be));
}

void unpack_tc(const unsigned char *in, TR_tran_comp *tc)
{
    memcpy(tc, in, sizeof(*tc));
    tc->fault_code = static_cast<int32_t>(get32(in + offsetof(TR_tran_comp, fault_code)));
    tc->start_time = get32(in + offsetof(TR_tran_comp, start_time));
    tc->complete_time = get32(in + offsetof(TR_tran_comp, complete_time));
    // The stored bytes may fill a text field to its end, so the last byte is forced to NUL before
    // the field is used as a string.
    tc->command_key[sizeof(tc->command_key) - 1] = '\0';
    tc->fault_string[sizeof(tc->fault_string) - 1] = '\0';
}

/* A CommandKey read from bytes that may be damaged: up to the first NUL,
 * printable characters only, or empty. */
void salvage_key(const unsigned char *p, size_t avail, char key[TRF_KEY_LEN])
{
    memset(key, 0, TRF_KEY_LEN);
    size_t n = 0;
    // Stopping at TRF_KEY_LEN - 1 keeps the last zero of the memset as terminator, even when the
    // bytes hold no NUL.
    while (n < avail && n < TRF_KEY_LEN - 1 && p[n] != '\0')
        n++;
    // One unprintable byte rejects the whole key, since a shortened key would name a different
    // transfer.
    for (size_t i = 0; i < n; i++)
        if (p[i] < 0x20 || p[i] > 0x7e)
            return;
    memcpy(key, p, n);
}

// A kind read from damaged bytes can be any number; whatever is not an upload is reported as a
// download. Both times are 0 because they are not known.
void add_failed(trf_state *st, const char *key, uint32_t kind)
{
    trf_outcome o = {};
    o.kind = kind == TRF_KIND_UPLOAD ? TRF_KIND_UPLOAD : TRF_KIND_DOWNLOAD;
    trf_failed_outcome(key, 9002, 0, 0, &o.tc);
    st->outcomes.push_back(o);
}

/* The length of a pending entry in a record of that version; an unknown
 * version is read as the current one. */
size_t pending_len(uint32_t version)
{
    return version == 1 ? PENDING_V1_LEN : PENDING_LEN;
}

/* Whatever CommandKeys a damaged record still shows, each a failed
 * outcome; one without a key when none can be read. */
void recover(const unsigned char *p, size_t n, trf_state *st)
{
    // Decoding may have pushed entries before it met the damage. They are dropped here, or a
    // transfer could be both pending and reported failed.
    st->pending.clear();
    st->outcomes.clear();
    char key[TRF_KEY_LEN];
    size_t entry = pending_len(n >= 8 ? get32(p + 4) : TRF_STATE_VERSION);
    // The bytes ahead of the CommandKey in an entry: 8 in version 1, 20 in version 2.
    size_t head = entry - sizeof(TR_download);
    size_t at = HEADER_LEN;
    uint32_t np = n >= at + 4 ? get32(p + at) : 0;
    at += 4;
    // The count comes from damaged bytes, so the loop is also bounded by the room in the record
    // and by the bytes present. A last entry that is cut short still gives up the part of its key
    // that is there.
    for (uint32_t i = 0; i < np && i < TRF_MAX_PENDING && at + head < n; i++) {
        salvage_key(p + at + head, n - at - head, key);
        // Only the longer head has a kind, as its third word; version 1 entries are downloads.
        uint32_t kind = head > 8 && at + 12 <= n ? get32(p + at + 8) : TRF_KIND_DOWNLOAD;
        add_failed(st, key, kind);
        at += entry;
    }
    // The outcomes start where the pending entries end. With a pending count above the maximum
    // that place is unknown, so none are looked for.
    uint32_t no = np <= TRF_MAX_PENDING && n >= at + 4 ? get32(p + at) : 0;
    at += 4;
    for (uint32_t i = 0; i < no && i < TRF_MAX_OUTCOMES && at + 4 < n; i++) {
        salvage_key(p + at + 4, n - at - 4, key);
        add_failed(st, key, get32(p + at));
        at += OUTCOME_LEN;
    }
    // Even an unreadable record yields one outcome, so the damage itself gets reported.
    if (st->outcomes.empty())
        add_failed(st, "", TRF_KIND_DOWNLOAD);
}

/* The agent's earlier layout, read while no record exists. */
trf_load_result load_legacy(trf_state *st)
{
    char text[8];
    if (flag_text_dl_conf(text, sizeof(text)) != 0)
        return TRF_LOAD_FAILED;
    // An empty flag or "-1" means that no transfer is stored, which leaves the state empty and is
    // no error.
    if (text[0] == '\0' || strcmp(text, "-1") == 0)
        return TRF_LOAD_OK;
    int flag = flag_dl_conf(dl_conf_path);
    if (flag == DL_FLAG_DOWNLOAD) {
        // Zeroed first, so the entry starts with no attempts counted and is due at once.
        trf_pending p = {};
        if (peek_dl_conf(dl_conf_path, &p.args) == 0) {
            p.phase = TRF_WAITING;
            p.kind = TRF_KIND_DOWNLOAD;
            st->pending.push_back(p);
            return TRF_LOAD_OK;
        }
    } else if (flag == DL_FLAG_TRANSFER) {
        trf_outcome o = {};
        o.kind = TRF_KIND_DOWNLOAD;
        if (peek_dl_conf(dl_conf_path, &o.tc) == 0) {
            st->outcomes.push_back(o);
            return TRF_LOAD_OK;
        }
    }
    /* A flag over a record of the other kind (a power cut between the
     * items), or a flag that means nothing: the key is the record's start
     * in both kinds. */
    unsigned char raw[TRF_KEY_LEN] = {};
    int h = open_tavel(0, 0);
    if (h < 0)
        return TRF_LOAD_FAILED;
    // One byte less than the buffer is read, which leaves its final zero in place.
    int got = read_tavel(h, DL_CONF_RECORD_ITEM, raw, TRF_KEY_LEN - 1, 0);
    close_tavel(h);
    char key[TRF_KEY_LEN];
    salvage_key(raw, got > 0 ? static_cast<size_t>(got) : 0, key);
    LOG(MOD_DLCONF, 1, "The stored transfer state is damaged; reported as failed\n");
    add_failed(st, key, TRF_KIND_DOWNLOAD);
    return TRF_LOAD_RECOVERED;
}

trf_load_result load_locked(trf_state *st)
{
    st->pending.clear();
    st->outcomes.clear();
    int h = open_tavel(0, 0);
    if (h < 0)
        return TRF_LOAD_FAILED;
    std::vector<unsigned char> buf(MAX_RECORD + 1);
    /* A record that can't be read for a moment is no empty one: read again,
     * then give up rather than let a caller store a state without what it
     * held. */
    int n = -1, err = ENOENT;
    for (int attempt = 0; attempt < 3; attempt++) {
        if (attempt > 0)
            usleep(50000);
        n = read_tavel(h, TRF_STATE_ITEM, buf.data(), static_cast<int>(buf.size()), 0);
        err = errno;
        if (n >= 0 || err == ENOENT)
            break;
    }
    close_tavel(h);
    if (n < 0 && err != ENOENT) {
        LOG(MOD_DLCONF, 1, "The transfer state can't be read: %s\n", strerror(err));
        return TRF_LOAD_FAILED;
    }
    if (n < 0)
        return load_legacy(st);
    int bad = trf_state_decode(buf.data(), static_cast<size_t>(n), st);
    explicit_bzero(buf.data(), buf.size());
    if (bad != 0) {
        LOG(MOD_DLCONF, 1, "The stored transfer state is damaged; reported as failed\n");
        return TRF_LOAD_RECOVERED;
    }
    return TRF_LOAD_OK;
}

int save_locked(const trf_state *st)
{
    std::vector<unsigned char> rec = trf_state_encode(st);
    int h = open_tavel(0, 0);
    if (h < 0)
        return -1;
    int rc = write_tavel(h, TRF_STATE_ITEM, rec.data(), static_cast<int>(rec.size()), 0);
    close_tavel(h);
    explicit_bzero(rec.data(), rec.size());
    if (rc != 0) {
        LOG(MOD_DLCONF, 1, "The transfer state could not be stored\n");
        return -1;
    }
    /* The earlier layout is not read while the record exists; retired so a
     * later downgrade does not take an old state up again. */
    char text[8];
    if (flag_text_dl_conf(text, sizeof(text)) == 0 && text[0] != '\0' && strcmp(text, "-1") != 0)
        clear_dl_conf(dl_conf_path);
    return 0;
}

// Compares the argument struct byte for byte and takes the first match, so equal requests are told
// apart only by their order. The pointer leads into st->pending and is valid only until that
// vector changes.
trf_pending *find_pending(trf_state *st, const TR_download *args)
{
    for (trf_pending &p : st->pending)
        if (memcmp(&p.args, args, sizeof(*args)) == 0)
            return &p;
    return nullptr;
}

} // namespace

std::vector<unsigned char> trf_state_encode(const trf_state *st)
{
    std::vector<unsigned char> out(MAGIC, MAGIC + 4);
    /* Sized at once: a vector that grows leaves copies of the passwords in
     * the blocks it gives up. */
    out.reserve(HEADER_LEN + 8 + st->pending.size() * PENDING_LEN +
                st->outcomes.size() * OUTCOME_LEN);
    put32(out, TRF_STATE_VERSION);
    put32(out, 0); /* length and CRC, filled in below */
    put32(out, 0);
    size_t np = st->pending.size() < TRF_MAX_PENDING ? st->pending.size() : TRF_MAX_PENDING;
    put32(out, static_cast<uint32_t>(np));
    for (size_t i = 0; i < np; i++) {
        const trf_pending &p = st->pending[i];
        put32(out, p.phase);
        put32(out, p.attempts);
        put32(out, p.kind == TRF_KIND_UPLOAD ? TRF_KIND_UPLOAD : TRF_KIND_DOWNLOAD);
        put32(out, static_cast<uint32_t>(p.due_ms >> 32));
        put32(out, static_cast<uint32_t>(p.due_ms));
        unsigned char packed[sizeof(TR_download)];
        dl_record_pack(&p.args, packed);
        out.insert(out.end(), packed, packed + sizeof(packed));
        explicit_bzero(packed, sizeof(packed));
    }
    size_t no = st->outcomes.size();
    size_t first = no > TRF_MAX_OUTCOMES ? no - TRF_MAX_OUTCOMES : 0;
    put32(out, static_cast<uint32_t>(no - first));
    for (size_t i = first; i < no; i++) {
        put32(out, st->outcomes[i].kind);
        unsigned char packed[sizeof(TR_tran_comp)];
        pack_tc(&st->outcomes[i].tc, packed);
        out.insert(out.end(), packed, packed + sizeof(packed));
    }
    uint32_t len = static_cast<uint32_t>(out.size());
    uint32_t crc = crc32(out.data() + HEADER_LEN, out.size() - HEADER_LEN);
    for (int k = 0; k < 4; k++) {
        out[8 + static_cast<size_t>(k)] = static_cast<unsigned char>(len >> (24 - 8 * k));
        out[12 + static_cast<size_t>(k)] = static_cast<unsigned char>(crc >> (24 - 8 * k));
    }
    return out;
}

int trf_state_decode(const unsigned char *p, size_t n, trf_state *st)
{
    st->pending.clear();
    st->outcomes.clear();
    uint32_t version = n >= 8 ? get32(p + 4) : 0;
    bool whole = n >= HEADER_LEN + 8 && memcmp(p, MAGIC, 4) == 0 &&
                 (version == 1 || version == TRF_STATE_VERSION) && get32(p + 8) == n &&
                 get32(p + 12) == crc32(p + HEADER_LEN, n - HEADER_LEN);
    size_t entry = pending_len(version);
    size_t at = HEADER_LEN;
    uint32_t np = whole ? get32(p + at) : 0;
    at += 4;
    whole = whole && np <= TRF_MAX_PENDING && at + np * entry + 4 <= n;
    for (uint32_t i = 0; whole && i < np; i++) {
        trf_pending e = {};
        e.phase = get32(p + at);
        e.attempts = get32(p + at + 4);
        e.kind = TRF_KIND_DOWNLOAD;
        if (version != 1) {
            e.kind = get32(p + at + 8) == TRF_KIND_UPLOAD ? TRF_KIND_UPLOAD : TRF_KIND_DOWNLOAD;
            e.due_ms = static_cast<uint64_t>(get32(p + at + 12)) << 32 | get32(p + at + 16);
        }
        dl_record_unpack(p + at + entry - sizeof(TR_download), &e.args);
        st->pending.push_back(e);
        explicit_bzero(&e.args, sizeof(e.args));
        at += entry;
    }
    uint32_t no = whole ? get32(p + at) : 0;
    at += 4;
    whole = whole && no <= TRF_MAX_OUTCOMES && at + no * OUTCOME_LEN == n;
    for (uint32_t i = 0; whole && i < no; i++) {
        trf_outcome o = {};
        uint32_t kind = get32(p + at);
        o.kind = kind == TRF_KIND_UPLOAD || kind == TRF_KIND_TRIAL ? kind : TRF_KIND_DOWNLOAD;
        unpack_tc(p + at + 4, &o.tc);
        st->outcomes.push_back(o);
        at += OUTCOME_LEN;
    }
    if (whole)
        return 0;
    recover(p, n, st);
    return 1;
}

trf_load_result trf_state_load(trf_state *st)
{
    std::lock_guard<std::mutex> g(state_lock);
    return load_locked(st);
}

int trf_state_save(const trf_state *st)
{
    std::lock_guard<std::mutex> g(state_lock);
    return save_locked(st);
}

/* Only the thread that ran the transfer reports it. */
static thread_local std::string fault_detail;

void trf_note_fault_detail(const char *text)
{
    fault_detail.clear();
    /* The server's words go to the ACS: printable ASCII only. */
    for (const char *p = text; p && *p && fault_detail.size() < 200; p++)
        fault_detail += *p >= 0x20 && *p < 0x7f ? *p : ' ';
}

void trf_add_fault_detail(char *fault_string, size_t size)
{
    if (fault_detail.empty())
        return;
    size_t n = strlen(fault_string);
    if (n + 3 < size)
        snprintf(fault_string + n, size - n, ": %s", fault_detail.c_str());
    fault_detail.clear();
}

void trf_failed_outcome(const char *command_key, int code, uint32_t start, uint32_t complete,
                        TR_tran_comp *tc)
{
    memset(tc, 0, sizeof(*tc));
    snprintf(tc->command_key, sizeof(tc->command_key), "%s", command_key ? command_key : "");
    tc->fault_code = code;
    if (get_fault_string(code, tc->fault_string) != 0)
        snprintf(tc->fault_string, sizeof(tc->fault_string), "%s", "Internal error");
    if (code != 0)
        trf_add_fault_detail(tc->fault_string, sizeof(tc->fault_string));
    tc->start_time = start;
    tc->complete_time = complete;
}

int trf_add_pending(const TR_download *args, uint32_t attempts)
{
    std::lock_guard<std::mutex> g(state_lock);
    trf_state st;
    // Only a failed load stops the change. After a recovery it goes on, and the save stores the
    // recovered outcomes together with the new entry.
    if (load_locked(&st) == TRF_LOAD_FAILED)
        return -1;
    if (st.pending.size() >= TRF_MAX_PENDING) {
        LOG(MOD_DLCONF, 1, "No room for another pending download\n");
        return -1;
    }
    trf_pending p = {};
    p.phase = TRF_WAITING;
    p.attempts = attempts;
    p.kind = TRF_KIND_DOWNLOAD;
    p.args = *args;
    st.pending.push_back(p);
    return save_locked(&st);
}

int trf_queue(const trf_pending *p, size_t others)
{
    std::lock_guard<std::mutex> g(state_lock);
    trf_state st;
    if (load_locked(&st) == TRF_LOAD_FAILED)
        return -1;
    // With 5 pending and 3 waiting elsewhere the sum is 8, so a further transfer is refused.
    if (st.pending.size() + others >= TRF_MAX_QUEUED) {
        LOG(MOD_DLCONF, 1, "The transfer queue is full\n");
        return TRF_QUEUE_FULL;
    }
    st.pending.push_back(*p);
    return save_locked(&st);
}

// A damaged state counts as 0, because recovery leaves only outcomes.
int trf_pending_count()
{
    trf_state st;
    if (trf_state_load(&st) == TRF_LOAD_FAILED)
        return -1;
    return static_cast<int>(st.pending.size());
}

int trf_set_phase(const TR_download *args, trf_phase phase)
{
    std::lock_guard<std::mutex> g(state_lock);
    trf_state st;
    if (load_locked(&st) == TRF_LOAD_FAILED)
        return -1;
    trf_pending *p = find_pending(&st, args);
    // Nothing matched, so nothing is written and the caller gets a failure.
    if (!p)
        return -1;
    p->phase = phase;
    return save_locked(&st);
}

int trf_count_attempt(const TR_download *args, uint32_t *attempts)
{
    std::lock_guard<std::mutex> g(state_lock);
    trf_state st;
    if (load_locked(&st) == TRF_LOAD_FAILED)
        return -1;
    trf_pending *p = find_pending(&st, args);
    if (!p)
        return -1;
    p->attempts++;
    // The caller's counter is set only once the new count is stored, so it never runs ahead of the
    // record.
    if (save_locked(&st) != 0)
        return -1;
    *attempts = p->attempts;
    return 0;
}

int trf_finish(const TR_download *args, trf_kind kind, const TR_tran_comp *tc)
{
    std::lock_guard<std::mutex> g(state_lock);
    trf_state st;
    if (load_locked(&st) == TRF_LOAD_FAILED)
        return -1;
    if (args) {
        // Removes the first match only, and leaves the loop at once because erase invalidates the
        // iterator. Finding none is no error: the outcome is still appended.
        for (auto it = st.pending.begin(); it != st.pending.end(); ++it) {
            if (memcmp(&it->args, args, sizeof(*args)) == 0) {
                st.pending.erase(it);
                break;
            }
        }
    }
    trf_outcome o = {};
    o.kind = kind;
    o.tc = *tc;
    st.outcomes.push_back(o);
    // Removal and outcome go out in one write, so the transfer is never missing from both lists
    // nor present in both.
    return save_locked(&st);
}

static bool is_firmware(const TR_download &args)
{
    return !strcmp(args.file_type, "1 Firmware Upgrade Image") || !strcmp(args.file_type, "1");
}

int trf_settle_trials(int trial_state)
{
    static const char FELL_BACK[] = "Download failure: the new image did not start; the "
                                    "device fell back to the previous image";
    std::lock_guard<std::mutex> g(state_lock);
    trf_state st;
    if (load_locked(&st) == TRF_LOAD_FAILED)
        return -1;
    bool changed = false;
    /* Cut after its slot was switched: the boot loader knows how it went. */
    for (auto it = st.pending.begin(); trial_state != 0 && it != st.pending.end();) {
        if (it->phase != TRF_INSTALLING || it->kind != TRF_KIND_DOWNLOAD ||
            !is_firmware(it->args)) {
            ++it;
            continue;
        }
        trf_outcome o = {};
        o.kind = TRF_KIND_TRIAL;
        uint32_t now = static_cast<uint32_t>(time(nullptr));
        trf_failed_outcome(it->args.command_key, 0, now, now, &o.tc);
        o.tc.fault_string[0] = '\0';
        st.outcomes.push_back(o);
        it = st.pending.erase(it);
        changed = true;
    }
    bool held = false;
    for (trf_outcome &o : st.outcomes) {
        if (o.kind != TRF_KIND_TRIAL)
            continue;
        if (trial_state == 1) {
            held = true;
            continue;
        }
        o.kind = TRF_KIND_DOWNLOAD;
        if (trial_state == 2) {
            o.tc.fault_code = 9010;
            snprintf(o.tc.fault_string, sizeof(o.tc.fault_string), "%s", FELL_BACK);
        } else {
            o.tc.fault_code = 0;
            o.tc.fault_string[0] = '\0';
        }
        changed = true;
    }
    if (changed && save_locked(&st) != 0)
        return -1;
    return held ? 1 : 0;
}

int trf_pop_outcome(const trf_outcome *done)
{
    std::lock_guard<std::mutex> g(state_lock);
    trf_state st;
    if (load_locked(&st) == TRF_LOAD_FAILED)
        return -1;
    for (auto it = st.outcomes.begin(); it != st.outcomes.end(); ++it) {
        if (it->kind == done->kind && memcmp(&it->tc, &done->tc, sizeof(done->tc)) == 0) {
            st.outcomes.erase(it);
            return save_locked(&st);
        }
    }
    // An outcome that is already gone counts as success and causes no write, so acknowledging it
    // twice does no harm.
    return 0;
}
