// quickclock's key file reader and MACs (see qc_crypto.h).
#include "qc_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "alloc.h"
#include "keys.h"
#include "keys_digest.h"
#include "logging.h"

// A singly linked list in file order, owned here. Pointers from auth_init and get_key point into
// it, so they dangle once auth_init loads another file or qc_crypto_reset runs.
key_entry *key_ptr = nullptr;
int key_cnt = 0;

namespace {

void free_keys(key_entry *k) {
    while (k != nullptr) {
        // The link is read first, since it goes with the freed entry.
        key_entry *next = k->next;
        free(k);
        k = next;
    }
}

// One line of the file, at most QC_KEYLINE_MAX characters: the rest of a
// longer line is read and dropped. False at end of file.
bool read_key_line(FILE *f, char *line, size_t room) {
    if (fgets(line, static_cast<int>(room), f) == nullptr)
        return false;
    size_t len = strlen(line);
    // No newline before end of file means the buffer filled up. Without the drain, the tail would
    // be parsed as a key line of its own.
    if (len > 0 && line[len - 1] != '\n' && !feof(f)) {
        int c;
        while ((c = fgetc(f)) != EOF && c != '\n')
            ;
    }
    return true;
}

// "%d %9s %128s", except that a key id beyond an int scans nothing
// (scanf's "%d" would wrap it). The number of items scanned.
int scan_key_line(const char *line, int *keyno, char *keytype, char *keystring) {
    const char *p = line;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    char *end = nullptr;
    // strtol sets errno only on failure, so an older ERANGE would otherwise reject a valid id.
    errno = 0;
    long v = strtol(p, &end, 10);
    if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return 0;
    *keyno = static_cast<int>(v);
    int more = sscanf(end, " %9s %128s", keytype, keystring);
    // sscanf gives EOF when nothing follows the number, and this counts as zero: "5" yields 1, "5
    // MD5 abc" yields 3.
    return 1 + (more < 0 ? 0 : more);
}

} // namespace

int hex_val(unsigned char x) {
    if (x >= '0' && x <= '9')
        return x - '0';
    if (x >= 'a' && x <= 'f')
        return x - 'a' + 10;
    if (x >= 'A' && x <= 'F')
        return x - 'A' + 10;
    return -1;
}

int auth_init(const char *keyfile, key_entry **keys) {
    FILE *keyf = fopen(keyfile, "r");
    if (keyf == nullptr) {
        if (debug >= 1)
            printf("quickclock auth_init: Couldn't open key file %s for reading!\n", keyfile);
        return -1;
    }
    // The old list goes only after the open succeeded, so an unreadable file leaves the previous
    // keys in use.
    free_keys(key_ptr);
    key_ptr = nullptr;
    key_cnt = 0;
    // tail addresses the link to fill next, so the first entry needs no special case and file
    // order is kept.
    key_entry *head = nullptr, **tail = &head;
    char kbuf[QC_KEYLINE_MAX + 1];
    for (int line_cnt = 0; read_key_line(keyf, kbuf, sizeof(kbuf)); line_cnt++) {
        // A '#' cuts the line wherever it stands, even inside a key; a line with only a comment
        // then scans 0 items and is skipped.
        char *hash = strchr(kbuf, '#');
        if (hash != nullptr)
            *hash = '\0';
        int keyno = 0;
        char keytype[10] = "";
        char keystring[129] = "";
        int scan_cnt = scan_key_line(kbuf, &keyno, keytype, keystring);
        bool good = scan_cnt == 3;
        key_entry *act = nullptr;
        if (good) {
            act = static_cast<key_entry *>(emalloc_zero(sizeof(*act)));
            act->key_id = keyno;
            strcpy(act->typen, keytype);
            size_t len = strlen(keystring);
            // Up to QC_MAX_DIGEST characters are the key itself, byte for byte; a longer string is
            // hexadecimal and must have an even length.
            if (len <= QC_MAX_DIGEST) {
                act->key_len = static_cast<int>(len);
                memcpy(act->key_seq, keystring, len + 1);
            } else if (len % 2 != 0) {
                good = false;
            } else {
                for (size_t j = 0; j < len && good; j += 2) {
                    int hi = hex_val(static_cast<unsigned char>(keystring[j]));
                    int lo = hex_val(static_cast<unsigned char>(keystring[j + 1]));
                    if (hi < 0 || lo < 0)
                        good = false;
                    else
                        act->key_seq[j / 2] = static_cast<char>((hi << 4) | lo);
                }
                act->key_len = static_cast<int>(len / 2);
            }
        }
        if (good) {
            *tail = act;
            tail = &act->next;
            key_cnt++;
        } else {
            // act is still null when the line did not scan, which free accepts.
            free(act);
            msyslog(LOG_DEBUG, "auth_init: scanf %d items, skipping line %d.", scan_cnt, line_cnt);
        }
    }
    fclose(keyf);
    key_ptr = head;
    *keys = key_ptr;
    return key_cnt;
}

// The first entry in file order wins among duplicate ids. Without a match *d_key keeps its value,
// so the caller sets it beforehand.
void get_key(int key_id, key_entry **d_key) {
    if (key_cnt == 0)
        return;
    for (key_entry *k = key_ptr; k != nullptr; k = k->next) {
        if (k->key_id == key_id) {
            *d_key = k;
            return;
        }
    }
}

// Digests the key followed by the packet and returns the digest's length, or 0 on failure with
// digest untouched. The caller provides room for QC_MAX_DIGEST octets.
int make_mac(const void *pkt_data, int pktlen, int mac_size, const key_entry *cmp_key,
             void *digest) {
    (void)mac_size;
    if (cmp_key->key_len > QC_MAX_KEYLEN || cmp_key->key_len < 0 || pktlen < 0 || pktlen % 4 != 0)
        return 0;
    INIT_SSL();
    size_t digest_len = 0;
    int nid = keytype_from_text(cmp_key->typen, &digest_len);
    if (nid == 0)
        return 0;
    unsigned size = 0;
    const EVP_MD *md = keys_digest(nid, &size);
    if (md == nullptr || size > QC_MAX_DIGEST)
        return 0;
    // The deleter releases the context on each return below.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                &EVP_MD_CTX_free);
    if (!ctx)
        return 0;
    // Lets digests outside the FIPS set, such as MD5, be used; it has to precede the init call.
    EVP_MD_CTX_set_flags(ctx.get(), EVP_MD_CTX_FLAG_NON_FIPS_ALLOW);
    unsigned len = 0;
    unsigned char out[EVP_MAX_MD_SIZE];
    if (!EVP_DigestInit_ex(ctx.get(), md, nullptr) ||
        !EVP_DigestUpdate(ctx.get(), cmp_key->key_seq, static_cast<size_t>(cmp_key->key_len)) ||
        !EVP_DigestUpdate(ctx.get(), pkt_data, static_cast<size_t>(pktlen)) ||
        !EVP_DigestFinal_ex(ctx.get(), out, &len) || len > QC_MAX_DIGEST)
        return 0;
    memcpy(digest, out, len);
    return static_cast<int>(len);
}

int auth_md5(const void *pkt_data, int pkt_size, int mac_size, const key_entry *cmp_key) {
    if (mac_size <= 0 || mac_size > QC_MAX_DIGEST)
        return FALSE;
    unsigned char digest[QC_MAX_DIGEST];
    int len = make_mac(pkt_data, pkt_size, QC_MAX_DIGEST, cmp_key, digest);
    // A MAC of another length than the key's digest fails here, before any octet is compared.
    if (len == 0 || len != mac_size)
        return FALSE;
    // The MAC follows a 4-octet key id after the packet: with pkt_size 48 it starts at octet 52.
    // The caller's buffer must hold pkt_size + 4 + mac_size octets.
    const unsigned char *mac = static_cast<const unsigned char *>(pkt_data) + pkt_size + 4;
    // CRYPTO_memcmp takes the same time wherever the octets differ, unlike memcmp.
    return CRYPTO_memcmp(digest, mac, static_cast<size_t>(len)) == 0;
}

void qc_crypto_reset(void) {
    free_keys(key_ptr);
    key_ptr = nullptr;
    key_cnt = 0;
}
