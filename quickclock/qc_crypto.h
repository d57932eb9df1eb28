// quickclock's own reader of the symmetric key file, and the MACs it sends
// and checks. Unlike the daemon's key table (keys.h) it takes any int key
// id, leaves the digest name unchecked until a MAC is made, and keeps the
// entries in file order.
#pragma once

#include <cstddef>

#include "ntp_types.h"

#define QC_MAX_KEYLEN 64     // key octets of one entry
#define QC_MAX_DIGEST 20     // the longest digest a MAC may carry
#define QC_KEYLINE_MAX 199   // characters of a key file line that are read

struct key_entry {
    key_entry *next;
    int key_id;
    int key_len;              // octets of key_seq in use
    char typen[10];           // digest name, at most 9 characters
    char key_seq[QC_MAX_KEYLEN];  // a text key keeps its terminating NUL
};

extern key_entry *key_ptr;    // the entries in file order
extern int key_cnt;

// Reads the key file into the list (replacing it); the number of keys, or
// -1 when the file cannot be opened. *keys gets the list head.
int auth_init(const char *keyfile, key_entry **keys);
// The first entry with key_id; *d_key is left alone when there is none.
void get_key(int key_id, key_entry **d_key);
// digest(key || data) into digest (room for QC_MAX_DIGEST octets); its
// length, or 0 for a data length that is not a multiple of 4, a key over
// 64 octets or a digest type the library refuses (unknown, or over 20
// octets). mac_size is not consulted.
int make_mac(const void *pkt_data, int pktlen, int mac_size, const key_entry *cmp_key,
             void *digest);
// TRUE when the mac_size octets behind the key id that follows the first
// pkt_size octets of pkt_data are the key's digest of those octets: the
// MAC must be exactly as long as the key's digest.
int auth_md5(const void *pkt_data, int pkt_size, int mac_size, const key_entry *cmp_key);
// The value of a hexadecimal digit, -1 for any other character.
int hex_val(unsigned char x);

// Tests: forget every key.
void qc_crypto_reset(void);
