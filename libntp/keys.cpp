// The symmetric key table: records from blocks on a free list, a hash by key
// id, a list of all keys in insertion order, and a one-entry cache of the
// last key found usable. The cache is cleared wherever the key it names, or
// the secret it points to, is freed or replaced.
#include "keys.h"

#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>

#include "alloc.h"
#include "cmn_assert.h"
#include "logging.h"

// Trailer at the end of each allocation block.
struct symkey_alloc {
    // Blocks are chained newest first so that free_auth_mem can walk and free them all.
    symkey_alloc *link;  // next (older) block
    void *mem;           // the block itself
};
static_assert(sizeof(symkey_alloc) == 16, "block trailer is 16 octets");

// A null key_hash means that the table does not exist yet; need_table tests for exactly that.
symkey **key_hash = nullptr;
u_short authhashbuckets = 64;
u_short authhashmask = 63;
symkey key_listhead;
symkey *authfreekeys = nullptr;
int authnumfreekeys = 0;
symkey_alloc *authallocs = nullptr;
u_long authnumkeys = 0;

// cache_secret borrows the pointer held by the key record and is no copy, so the cache has to be
// cleared before that secret is freed.
keyid_t cache_keyid = 0;
int cache_type = 0;
u_short cache_flags = 0;
u_char *cache_secret = nullptr;
u_short cache_secretsize = 0;

u_long authkeylookups, authkeynotfound, authkeyuncached, authnokey, authkeyexpired,
    authencryptions, authdecryptions;

static void cache_clear(void)
{
    cache_keyid = 0;
    cache_type = 0;
    cache_flags = 0;
    cache_secret = nullptr;
    cache_secretsize = 0;
}

// An empty list is the sentinel pointing at itself, so linking and unlinking need no null tests.
static void list_init(void)
{
    key_listhead.list_next = &key_listhead;
    key_listhead.list_prev = &key_listhead;
}

// Programs that never called init_auth (the query programs) get the empty
// table on first use.
static inline void need_table(void)
{
    if (key_hash == nullptr)
        init_auth();
}

// The wipe uses secret_len, so a caller must change the length only after this call.
static void secret_free(symkey *sk)
{
    if (sk->secret != nullptr) {
        OPENSSL_cleanse(sk->secret, sk->secret_len);
        std::free(sk->secret);
    }
    sk->secret = nullptr;
}

// With len 0 the source is not read, so key may then be null. The caller owns the copy.
static u_char *secret_copy(const u_char *key, size_t len)
{
    u_char *copy = static_cast<u_char *>(emalloc(len));
    if (len > 0)
        std::memcpy(copy, key, len);
    return copy;
}

// The bucket is stored even when the id is missing, so a caller can hand it straight to
// allocsymkey. It points into key_hash and becomes stale once auth_resize_hashtable runs.
static symkey *find_key(keyid_t id, symkey ***pbucket)
{
    symkey **bucket = &key_hash[KEYHASH(id)];
    if (pbucket != nullptr)
        *pbucket = bucket;
    for (symkey *sk = *bucket; sk != nullptr; sk = sk->hash_link)
        if (sk->keyid == id)
            return sk;
    return nullptr;
}

void init_auth(void)
{
    // init_auth can run many times, through need_table or keys_reset, but the exit handler must be
    // registered once.
    static bool registered = false;
    if (!registered) {
        registered = true;
        std::atexit(free_auth_mem);
    }
    if (key_hash != nullptr)
        free_auth_mem();  // a second start gives an empty table, too
    key_hash = static_cast<symkey **>(
        ereallocz(nullptr, authhashbuckets * sizeof(key_hash[0]), 0, TRUE));
    list_init();
}

void free_auth_mem(void)
{
    if (key_hash != nullptr) {
        // The null test covers a list head that list_init has not set up. Going through freesymkey
        // wipes each secret and brings authnumkeys down.
        while (key_listhead.list_next != &key_listhead && key_listhead.list_next != nullptr) {
            symkey *sk = key_listhead.list_next;
            freesymkey(sk, &key_hash[KEYHASH(sk->keyid)]);
        }
    }
    std::free(key_hash);
    key_hash = nullptr;
    // The records live inside these blocks, so this comes after the keys are freed. The trailer
    // lies in the block too, so link is read before the block goes.
    for (symkey_alloc *a = authallocs; a != nullptr;) {
        symkey_alloc *next = a->link;
        std::free(a->mem);
        a = next;
    }
    authallocs = nullptr;
    authfreekeys = nullptr;
    authnumfreekeys = 0;
    cache_clear();
}

// The keys are freed first, while authhashmask still matches the buckets they hang in; setting the
// mask earlier could send freesymkey to the wrong chain.
void keys_reset(void)
{
    free_auth_mem();
    authnumkeys = 0;
    authhashbuckets = 64;
    authhashmask = 63;
    authkeylookups = authkeynotfound = authkeyuncached = authnokey = authkeyexpired = 0;
    authencryptions = authdecryptions = 0;
    init_auth();
}

void auth_moremem(int keycount)
{
    // allocsymkey passes -1 and so gets 16 records.
    size_t count = keycount < 1 ? 16 : static_cast<size_t>(keycount);
    size_t keys_octets = count * sizeof(symkey);
    void *mem = ereallocz(nullptr, keys_octets + sizeof(symkey_alloc), 0, TRUE);
    symkey *sk = static_cast<symkey *>(mem);
    // Each record is pushed on the front of the free list, so the last one of the block is handed
    // out first.
    for (size_t i = 0; i < count; i++) {
        sk[i].list_next = authfreekeys;
        authfreekeys = &sk[i];
    }
    authnumfreekeys += static_cast<int>(count);
    // The size of symkey is a multiple of its pointer alignment, so the trailer behind the last
    // record is aligned as well.
    symkey_alloc *trailer = reinterpret_cast<symkey_alloc *>(static_cast<char *>(mem) + keys_octets);
    trailer->mem = mem;
    trailer->link = authallocs;
    authallocs = trailer;
}

void auth_prealloc_symkeys(int keycount)
{
    need_table();
    // keycount is a total, not an addition: with 10 keys in use and 20 free records, a request for
    // 100 allocates 70 more.
    long allocated = static_cast<long>(authnumkeys) + authnumfreekeys;
    long additional = keycount - allocated;
    if (additional > 0)
        auth_moremem(static_cast<int>(additional));
    auth_resize_hashtable();
}

// Sizes the hash for all records, used or free, and then rebuilds every chain from the list of
// keys. Between the clamps this gives 2 to 4 records per bucket. For 1000 records log2total is 9,
// hashbits 8 and the table has 256 buckets.
void auth_resize_hashtable(void)
{
    need_table();
    u_long total = authnumkeys + static_cast<u_long>(authnumfreekeys);
    // bits = floor(log2(total / 4)) + 1, clamped to 4..15; exact in integers.
    int hashbits = 4;
    if (total >= 4) {
        int log2total = 63 - __builtin_clzl(total);
        hashbits = log2total - 2 + 1;
    }
    if (hashbits < 4)
        hashbits = 4;
    // 1 << 15 still fits the u_short bucket count, while 1 << 16 would turn into 0.
    if (hashbits > 15)
        hashbits = 15;
    authhashbuckets = static_cast<u_short>(1u << hashbits);
    authhashmask = static_cast<u_short>(authhashbuckets - 1);
    size_t newalloc = authhashbuckets * sizeof(key_hash[0]);
    key_hash = static_cast<symkey **>(ereallocz(key_hash, newalloc, 0, FALSE));
    // The old chains were built with another mask, so all heads are dropped; the loop below
    // rewrites each hash_link.
    std::memset(key_hash, 0, newalloc);
    for (symkey *sk = key_listhead.list_next; sk != &key_listhead; sk = sk->list_next) {
        symkey **bucket = &key_hash[KEYHASH(sk->keyid)];
        sk->hash_link = *bucket;
        *bucket = sk;
    }
}

// The bucket must be the one for id, and the caller must already know that id is absent, because
// duplicates are not looked for.
void allocsymkey(symkey **bucket, keyid_t id, u_short flags, u_short type, u_long lifetime,
                 u_short secretsize, u_char *secret)
{
    // Adding a block leaves key_hash alone, so the caller's bucket stays valid.
    if (authnumfreekeys < 1)
        auth_moremem(-1);
    symkey *sk = authfreekeys;
    INSIST(sk != 0L);
    authfreekeys = sk->list_next;
    authnumfreekeys--;

    sk->keyid = id;
    sk->flags = flags;
    sk->digest_type = type;
    sk->secret_len = secretsize;
    sk->secret = secret;
    sk->lifetime = lifetime;

    sk->hash_link = *bucket;
    *bucket = sk;
    // Linking just before the sentinel puts the key at the tail, which keeps insertion order.
    sk->list_next = &key_listhead;
    sk->list_prev = key_listhead.list_prev;
    key_listhead.list_prev->list_next = sk;
    key_listhead.list_prev = sk;
    authnumkeys++;
}

// The bucket must be the chain that holds sk. The record goes back to the free list, and its
// memory is released only by free_auth_mem.
void freesymkey(symkey *sk, symkey **bucket)
{
    // This has to run while keyid and secret are still intact, since both are compared with the
    // cache.
    if (cache_keyid == sk->keyid || (cache_secret != nullptr && cache_secret == sk->secret))
        cache_clear();
    secret_free(sk);

    symkey *unlinked = nullptr;
    // Walking the links rather than the records lets the first key of a chain be removed like any
    // other.
    for (symkey **pp = bucket; *pp != nullptr; pp = &(*pp)->hash_link) {
        if (*pp == sk) {
            unlinked = sk;
            *pp = sk->hash_link;
            break;
        }
    }
    INSIST(sk == unlinked);

    sk->list_prev->list_next = sk->list_next;
    sk->list_next->list_prev = sk->list_prev;

    sk->lifetime = 0;
    sk->keyid = 0;
    sk->digest_type = 0;
    sk->secret_len = 0;
    sk->flags = 0;
    sk->hash_link = nullptr;
    sk->list_prev = nullptr;
    // Free records are chained through list_next, so a loop over the keys must fetch its successor
    // before calling this.
    sk->list_next = authfreekeys;
    authfreekeys = sk;
    authnumfreekeys++;
    authnumkeys--;
}

bool auth_havekey(keyid_t id)
{
    if (id == 0 || id == cache_keyid)
        return true;
    need_table();
    return find_key(id, nullptr) != nullptr;
}

// A missing id and a key without a type both count in authkeynotfound, an untrusted key with a
// type in authnokey. Id 0 succeeds without loading the cache, so callers must handle it
// themselves.
bool authhavekey(keyid_t id)
{
    authkeylookups++;
    if (id == 0 || id == cache_keyid)
        return true;
    need_table();
    authkeyuncached++;
    for (symkey *sk = key_hash[KEYHASH(id)]; sk != nullptr; sk = sk->hash_link) {
        if (sk->keyid != id)
            continue;
        if (sk->digest_type == 0)
            break;  // known, but without a secret yet
        if (sk->flags & KEY_TRUSTED) {
            cache_keyid = sk->keyid;
            cache_type = sk->digest_type;
            cache_flags = sk->flags;
            cache_secret = sk->secret;
            cache_secretsize = sk->secret_len;
            return true;
        }
        authnokey++;
        return false;
    }
    authkeynotfound++;
    return false;
}

// Unlike authhavekey, this accepts a trusted key that has no secret yet. Missing and untrusted
// keys count alike as not found.
bool authistrusted(keyid_t id)
{
    if (id == 0)
        return false;
    if (id == cache_keyid)
        return (cache_flags & KEY_TRUSTED) != 0;
    need_table();
    authkeyuncached++;
    symkey *sk = find_key(id, nullptr);
    if (sk == nullptr || !(sk->flags & KEY_TRUSTED)) {
        authkeynotfound++;
        return false;
    }
    return true;
}

void authtrust(keyid_t id, u_long trust)
{
    need_table();
    symkey **bucket;
    symkey *sk = find_key(id, &bucket);
    if (trust == 0 && sk == nullptr)
        return;
    // Needed even when trust is granted, because the cache holds its own copy of the flags.
    if (cache_keyid == id)
        cache_clear();
    // At current_time 1000 a trust of 60 gives 1060, while a trust of 1 gives 0, no expiry.
    u_long lifetime = trust > 1 ? current_time + trust : 0;
    if (sk != nullptr) {
        if (trust > 0) {
            sk->flags |= KEY_TRUSTED;
            sk->lifetime = lifetime;
        } else {
            freesymkey(sk, bucket);
        }
        return;
    }
    // With type 0 authhavekey refuses this key until MD5auth_setkey supplies a type and secret.
    allocsymkey(bucket, id, KEY_TRUSTED, 0, lifetime, 0, nullptr);
}

void MD5auth_setkey(keyid_t keyno, int keytype, const u_char *key, int len)
{
    // Type and length are both stored in u_short fields, which these limits protect.
    REQUIRE(keytype <= 65535);
    REQUIRE(len < 4 * 1024);
    if (len < 0)
        len = 0;
    need_table();
    size_t secretlen = static_cast<size_t>(len);
    symkey **bucket;
    symkey *sk = find_key(keyno, &bucket);
    if (sk != nullptr) {
        // Must come before secret_free, or the cache would point to freed memory.
        if (cache_keyid == keyno || (cache_secret != nullptr && cache_secret == sk->secret))
            cache_clear();
        secret_free(sk);
        sk->digest_type = static_cast<u_short>(keytype);
        sk->secret_len = static_cast<u_short>(secretlen);
        sk->secret = secret_copy(key, secretlen);
    } else {
        allocsymkey(bucket, keyno, 0, static_cast<u_short>(keytype), 0,
                    static_cast<u_short>(secretlen), secret_copy(key, secretlen));
    }
    if (debug >= 4)
        mprintf("auth_setkey: key %d type %d len %d \n", static_cast<int>(keyno), keytype,
                static_cast<int>(secretlen));
}

// Trusted keys lose their secret but keep their record and flag, so a key that the file names
// again is trusted at once. Their expiry time is dropped.
void auth_delkeys(void)
{
    need_table();
    // The trusted branch calls secret_free directly, without the cache test that freesymkey makes.
    cache_clear();
    symkey *next;
    for (symkey *sk = key_listhead.list_next; sk != &key_listhead; sk = next) {
        next = sk->list_next;
        if (sk->keyid > NTP_MAXKEY)
            continue;  // Autokey session keys stay
        if (sk->flags & KEY_TRUSTED) {
            secret_free(sk);
            sk->secret_len = 0;
            sk->digest_type = 0;
            sk->lifetime = 0;
        } else {
            freesymkey(sk, &key_hash[KEYHASH(sk->keyid)]);
        }
    }
}

void auth_agekeys(void)
{
    need_table();
    symkey *next;
    for (symkey *sk = key_listhead.list_next; sk != &key_listhead; sk = next) {
        next = sk->list_next;
        // A key with lifetime 1060 survives at 1060 and goes at 1061. Lookups do not compare
        // lifetime, so expiry takes effect only here.
        if (sk->lifetime > 0 && sk->lifetime < current_time) {
            freesymkey(sk, &key_hash[KEYHASH(sk->keyid)]);
            authkeyexpired++;
        }
    }
    if (debug >= 1)
        mprintf("auth_agekeys: at %lu keys %lu expired %lu\n", current_time, authnumkeys,
                authkeyexpired);
}

bool authusekey(keyid_t keyno, int keytype, const u_char *str)
{
    size_t len = std::strlen(reinterpret_cast<const char *>(str));
    // The upper bound keeps the length within what MD5auth_setkey requires.
    if (len == 0 || len >= 4 * 1024)
        return false;
    MD5auth_setkey(keyno, keytype, str, static_cast<int>(len));
    return true;
}
