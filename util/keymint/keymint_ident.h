// keymint's identity schemes (IFF, GQ, MV): the generators of their
// parameter and key files and the exports to standard output. The main
// flow calls nothing else of them.
#pragma once

#include <openssl/types.h>

enum class ident_scheme { iff, gq, mv };

// Each writes its file through fheader and returns the key it made, or
// none after its message.
EVP_PKEY *gen_iffkey(const char *id);
EVP_PKEY *gen_gqkey(const char *id);
// Fills the key list (MVMAX entries, end mark after the last) and returns
// its first key, the trusted authority's.
EVP_PKEY *gen_mvkey(const char *id, EVP_PKEY **evpars);

// The exports of one scheme to standard output: its parameters (-e) or its
// keys encrypted with passwd2 (-q). False after a message.
bool write_ident_params(ident_scheme scheme, EVP_PKEY *key);
bool write_ident_keys(ident_scheme scheme, EVP_PKEY *key);
