// The identity schemes are not built yet: each generator and export says
// so in one line and fails, which ends the run with status 255.
#include "keymint_ident.h"

#include <cstdio>

namespace {

const char *scheme_name(ident_scheme scheme)
{
    switch (scheme) {
    case ident_scheme::iff:
        return "IFF";
    case ident_scheme::gq:
        return "GQ";
    case ident_scheme::mv:
        return "MV";
    }
    return "identity";
}

void not_available(ident_scheme scheme, const char *what)
{
    std::fprintf(stderr, "%s %s are not available in this build\n", scheme_name(scheme), what);
}

} // namespace

EVP_PKEY *gen_iffkey(const char *id)
{
    (void)id;
    not_available(ident_scheme::iff, "parameters");
    return nullptr;
}

EVP_PKEY *gen_gqkey(const char *id)
{
    (void)id;
    not_available(ident_scheme::gq, "parameters");
    return nullptr;
}

EVP_PKEY *gen_mvkey(const char *id, EVP_PKEY **evpars)
{
    (void)id;
    evpars[0] = nullptr;
    not_available(ident_scheme::mv, "parameters");
    return nullptr;
}

bool write_ident_params(ident_scheme scheme, EVP_PKEY *key)
{
    (void)key;
    not_available(scheme, "parameter exports");
    return false;
}

bool write_ident_keys(ident_scheme scheme, EVP_PKEY *key)
{
    (void)key;
    not_available(scheme, "key exports");
    return false;
}
