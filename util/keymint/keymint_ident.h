// keymint's identity schemes (IFF, GQ, MV): the generators of their
// parameter and key files and the exports to standard output. The main
// flow calls nothing else of them.
//
// The values live in the members of ordinary DSA and RSA keys:
//   IFF (DSA): p, q, g; priv = b (0 < b < q); pub = v = g^(q - b) mod p;
//   GQ (RSA):  n; e = b; rsa-factor1 = u; rsa-factor2 = v = (u^-1)^b mod n;
//              d and the three CRT members 1;
//   MV (DSA):  trusted authority {p, q, g, priv A, pub b}, server
//              {p, q, g = gbar, priv ghat, pub G}, clients
//              {p, q = 1, g = 1, priv xbar_j, pub xhat_j}.
// DSA-structured files and exports use the traditional PEM form, which
// keeps pub as it is (a PKCS#8 round trip replaces it by g^priv mod p).
#pragma once

#include <openssl/types.h>

enum class ident_scheme { iff, gq, mv };

// What the options ask of the generators, checked before any file is
// written: IFF and GQ need MIN_MODULUS bits, MV a key count of 1 to
// MV_MAXKEYS with primes of at least MV_MINBITS bits. False after the
// message.
constexpr int MV_MAXKEYS = 97;  // the key list: authority, server, clients, end mark
constexpr int MV_MINBITS = 16;
bool ident_options_valid(bool iff, bool gq, bool mv);

// Each writes its file through fheader and returns the key it made, or
// none after its message (a failed library call or a self-test that says
// "no"; nothing is written then).
EVP_PKEY *gen_iffkey(const char *id);
EVP_PKEY *gen_gqkey(const char *id);
// nkeys client keys on modulus2 / nkeys bit primes, linked as "<id>ta".
// Fills the key list (MVMAX entries, end mark after the last) and returns
// its first key, the trusted authority's; the list owns every key.
EVP_PKEY *gen_mvkey(const char *id, EVP_PKEY **evpars);

// The exports of one scheme to standard output, each after the two header
// lines of a key file: its parameters (-e: IFF with priv 1, GQ with u and
// v 1, both on a copy; MV the client key given) in the clear, or its keys
// (-q: the key given, whole) encrypted with cipher and passwd2. Standard
// output is flushed after each. False after a message.
bool write_ident_params(ident_scheme scheme, EVP_PKEY *key);
bool write_ident_keys(ident_scheme scheme, EVP_PKEY *key);
