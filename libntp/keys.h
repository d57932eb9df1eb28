// Symmetric keys: the key table, the key file, the MACs that NTP, mode 6 and
// mode 7 messages carry, the digest library's start and digest names, the
// password prompt of the query programs and the IPv6 reference id.
//
// A key is usable for a MAC only when it has a digest type, a secret and the
// trusted flag. Key ids 1..65535 come from key files and typed passwords;
// larger ids are Autokey session keys. Single-threaded; no locks.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "ntp_types.h"
#include "sockaddr.h"

// --- key table
#define KEY_TRUSTED 0x001       // symkey.flags: the key may be used
#define NTP_MAXKEY 65535        // highest key id of a key file

struct symkey {
    symkey *hash_link;  // next key in the same hash bucket
    symkey *list_prev;  // neighbours in the list of all keys
    symkey *list_next;
    u_char *secret;     // owned, or none
    u_long lifetime;    // current_time at which the key expires; 0 never
    keyid_t keyid;
    u_short digest_type;  // digest id (4 MD5); 0 = no secret yet
    u_short secret_len;
    u_short flags;        // KEY_TRUSTED
};

struct symkey_alloc;  // trailer of an allocation block (internal)

extern symkey **key_hash;        // authhashbuckets bucket heads
extern u_short authhashbuckets;  // 64 at start
extern u_short authhashmask;     // authhashbuckets - 1
#define KEYHASH(keyid) ((keyid) & authhashmask)
extern symkey key_listhead;      // sentinel of the list of all keys, insertion order
extern symkey *authfreekeys;     // free records
extern int authnumfreekeys;
extern symkey_alloc *authallocs; // allocation blocks, newest first
extern u_long authnumkeys;       // keys in the table

// One-entry cache of the last key found usable (cache_keyid 0: empty).
extern keyid_t cache_keyid;
extern int cache_type;
extern u_short cache_flags;
extern u_char *cache_secret;
extern u_short cache_secretsize;

// Counters, read by the management servers, cleared by reset_auth_stats.
extern u_long authkeylookups, authkeynotfound, authkeyuncached, authnokey, authkeyexpired,
    authencryptions, authdecryptions;

// Seconds counter of the program: 0 until a program advances it (the
// daemon's one-second timer does). Key lifetimes are counted in it.
extern u_long current_time;

void init_auth(void);              // empty table; free_auth_mem runs at exit
void free_auth_mem(void);          // every key, the hash and all blocks
void auth_prealloc_symkeys(int n); // room for n keys, then resize the hash
void auth_moremem(int n);          // one zeroed block of n (< 1: 16) records
void auth_resize_hashtable(void);  // 16..32768 buckets for the records allocated
void allocsymkey(symkey **bucket, keyid_t id, u_short flags, u_short type, u_long lifetime,
                 u_short secretsize, u_char *secret);  // takes ownership of secret
void freesymkey(symkey *sk, symkey **bucket);          // clears the secret

bool auth_havekey(keyid_t id);     // id 0, cached, or in the table; no counters
bool authhavekey(keyid_t id);      // usable (typed and trusted); loads the cache
bool authistrusted(keyid_t id);    // marked trusted
// 0 removes the key; 1 trusts it without expiry; n >= 2 trusts it until
// current_time + n. A missing id (trust > 0) gets a trusted key without secret.
void authtrust(keyid_t id, u_long trust);
// Store a copy of len (< 4096) octets as the key's secret; a new key is
// untrusted, an existing one keeps trust and lifetime.
void MD5auth_setkey(keyid_t keyno, int keytype, const u_char *key, int len);
void auth_delkeys(void);           // before a key file is (re)read
void auth_agekeys(void);           // remove keys whose lifetime has passed
// The query programs' typed password as the key's secret: false for an
// empty text or one of 4096 octets or more.
bool authusekey(keyid_t keyno, int keytype, const u_char *str);

// Tests: free everything, back to 64 buckets, counters and the cache cleared.
void keys_reset(void);

// --- MACs: at the 4-aligned offset length the key id in network order,
// then digest(secret || first length octets). MD5 20 octets, SHA1 24.
size_t authencrypt(keyid_t keyno, void *pkt, size_t length);   // MAC length; 0 no key; 4 id 0
bool authdecrypt(keyid_t keyno, const void *pkt, size_t length, size_t size);
// The key must be the one authhavekey just loaded (cache_secretsize octets).
size_t MD5authencrypt(int type, const u_char *key, void *pkt, size_t length);
bool MD5authdecrypt(int type, const u_char *key, const void *pkt, size_t length, size_t size);
// IPv4: the address (network order); IPv6: first 4 octets of MD5(address).
u_int32 addr2refid(const sockaddr_u *addr);

// --- key file
// Read the key file into the table (after auth_delkeys); false, table
// untouched, when it cannot be opened.
bool authreadkeys(const char *file);

// --- digest names and the digest library
extern int ssl_init_done;
void ssl_init(void);
#define INIT_SSL()                     \
    do {                               \
        if (!ssl_init_done) ssl_init(); \
    } while (0)
void atexit_ssl_cleanup(void);
void ssl_check_version(void);
// Digest id for a name in any case (unknown names starting with "m": MD5),
// 0 when unknown or unusable; with pdigest_len, digests over 20 octets are
// refused (0) and the length is stored.
int keytype_from_text(const char *text, size_t *pdigest_len);
const char *keytype_name(int type);     // "(unknown key type)" when unknown
// Prompt "<name> Password: " on the terminal, read without echo; the text
// (in a static buffer the next call overwrites), empty when none.
char *getpass_keytype(int type);

// Tests: where ssl_check_version reads the run-time version number
// (OpenSSL_version_num by default; NULL restores it). Returns the old one.
typedef unsigned long (*ssl_version_fn)(void);
ssl_version_fn set_ssl_version_source(ssl_version_fn fn);
