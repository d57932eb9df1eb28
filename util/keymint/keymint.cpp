// keymint's state, its files (writing, reading, links) and the main flow.
#include "keymint.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "keymint-opts.h"
#include "version.h"

#include "exit_hook.h"
#include "keymint_ident.h"
#include "keys.h"
#include "logging.h"
#include "ntp_libopts.h"
#include "ntp_random.h"
#include "systime.h"

// Makes a host's NTP keys and certificate, loading files already there through their links and
// publishing new ones under stamped names. keymint_main fills the shared state with defaults, lets
// the options override it, and then settles the random generator and the cipher and digest names.
// Next come the host key, the sign key, the identity keys and finally the certificate, which needs
// results of the earlier steps. Loading a key also replaces fstamp, so a file written afterwards
// carries the stamp of the key last loaded. Fatal errors leave through lib_exit(255) instead of
// returning.
const char *Version = TEMPOD_VERSION_TEXT("keymint");

extern "C" void keymint_debug_level(tOptions *pOpts, tOptDesc *pOD)
{
    (void)pOpts;
    (void)pOD;
    // Each call adds one level; keymint_main copies the total into debug once the options are
    // processed.
    OPT_VALUE_SET_DEBUG_LEVEL++;
}

extern "C" void keymint_print_version(tOptions *pOpts, tOptDesc *pOD)
{
    ntpOptionPrintVersion(pOpts, pOD);
}

// --- program state
char hostbuf[MAXHOSTNAME];
// Owner part of the host and sign key links, and of each link fheader makes. It starts as the
// system's name and a subject option may replace it.
std::string hostname;
std::string groupname;
// Borrowed, never freed here: it points into hostbuf or at an option argument, which must outlive
// every key read.
const char *passwd1;
// Null means that no identity keys are exported.
const char *passwd2;
int modulus = 512;
int modulus2 = 512;
long lifetime = 365;
const EVP_CIPHER *cipher;
std::string certname;
int nkeys;
time_t epoch;
// NTP seconds in 32 bits, used as the suffix of new file names. A successful key read overwrites
// it through read_linked.
u_int32 fstamp;
char filename[MAXFILENAME];
// Called through a pointer so that another status check can be put in its place; only a result of
// 1 counts as seeded.
int (*keymint_rand_status)(void) = RAND_status;

namespace {

// cb's counters, one per report type, for the whole run
unsigned long cb_count[4];

// The extended key usage of the certificate ("trustRoot", "private").
const char *exten;

} // namespace

// Brings back the start values for another run in one process. keymint_main does not call this
// itself, and values it sets only under some option, such as exten or nkeys, would otherwise carry
// over.
void keymint_reset(void)
{
    hostbuf[0] = '\0';
    hostname.clear();
    groupname.clear();
    passwd1 = nullptr;
    passwd2 = nullptr;
    modulus = 512;
    modulus2 = 512;
    lifetime = 365;
    cipher = nullptr;
    certname.clear();
    nkeys = 0;
    epoch = 0;
    fstamp = 0;
    filename[0] = '\0';
    keymint_rand_status = RAND_status;
    // Without this the progress counts of cb would continue from the previous run.
    for (auto &c : cb_count)
        c = 0;
    exten = nullptr;
}

// --- files

void ntpkey_name(char *buf, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int len = std::vsnprintf(buf, MAXFILENAME, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the whole name needs without its terminating zero, so a result
    // equal to MAXFILENAME is already one too long.
    if (len < 0 || len >= MAXFILENAME) {
        std::fprintf(stderr, "File name too long (%d characters, at most %d): %.40s...\n", len,
                     MAXFILENAME - 1, buf);
        lib_exit(255);
    }
}

// Takes over the open stream and the temporary file. Until close() has run, the destructor closes
// the first and deletes the second.
ntpkey_file::ntpkey_file(std::string name, std::string link, std::string kind,
                         std::string tmpname, FILE *fp)
    : name_(std::move(name)), link_(std::move(link)), kind_(std::move(kind)),
      tmpname_(std::move(tmpname)), fp_(fp)
{
}

ntpkey_file::ntpkey_file(ntpkey_file &&other) noexcept
    : name_(std::move(other.name_)), link_(std::move(other.link_)),
      kind_(std::move(other.kind_)), tmpname_(std::move(other.tmpname_)), fp_(other.fp_)
{
    // A moved-from string has no guaranteed content, so tmpname_ is cleared explicitly. Otherwise
    // the old object could delete the file or close the stream that the new one now owns.
    other.fp_ = nullptr;
    other.tmpname_.clear();
}

// Cleans up a file that was never closed properly: the temporary goes away and nothing appears
// under the final name.
ntpkey_file::~ntpkey_file()
{
    if (fp_ != nullptr)
        std::fclose(fp_);
    if (!tmpname_.empty())
        unlink(tmpname_.c_str());
}

void ntpkey_file::close(void)
{
    // The order matters: fsync covers only data that fflush has already handed to the kernel.
    // errno is saved right after, before fclose can change it.
    bool ok = std::fflush(fp_) == 0 && !std::ferror(fp_) && fsync(fileno(fp_)) == 0;
    int err = errno;
    // fclose stands first in the condition so that the stream is released even after an earlier
    // failure, whose error is then the one kept.
    if (std::fclose(fp_) != 0 && ok) {
        ok = false;
        err = errno;
    }
    fp_ = nullptr;
    // Both names are in the same directory, so the rename swaps in the complete file in one step
    // and readers see either the old content or the new.
    if (ok && std::rename(tmpname_.c_str(), name_.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmpname_.c_str());
        tmpname_.clear();
        std::fprintf(stderr, "Write %s: %s\n", name_.c_str(), std::strerror(err));
        lib_exit(255);
    }
    // The temporary name no longer exists after the rename; clearing it keeps the destructor from
    // unlinking it.
    tmpname_.clear();

    // The link replaces an older one only now that its file is complete.
    std::remove(link_.c_str());
    // A failed link is only reported: the key file itself is complete and the run goes on. The
    // target is a bare file name, so it resolves in the link's own directory.
    if (symlink(name_.c_str(), link_.c_str()) < 0)
        std::fprintf(stderr, "%s: %s\n", kind_.c_str(), std::strerror(errno));
}

// Opens a new file for the caller, who writes the body and then calls close() to publish it. The
// file name uses owner and fstamp, the link always uses hostname. With file "K", ulink "host",
// owner and hostname "a" and stamp 3900000000, the link ntpkey_host_a will point to
// ntpkey_K_a.3900000000.
ntpkey_file fheader(const char *file, const char *ulink, const char *owner)
{
    ntpkey_name(filename, "ntpkey_%s_%s.%u", file, owner, fstamp);
    char linkname[MAXFILENAME];
    ntpkey_name(linkname, "ntpkey_%s_%s", ulink, hostname.c_str());

    // A temporary name in the same directory (created exclusively, mode
    // 0600), renamed over the final name by close().
    std::string tmpname = ".ntpkey_tmp_XXXXXX";
    // mkstemp replaces the X characters in place, so tmpname holds the real name from here on.
    int fd = mkstemp(tmpname.data());
    FILE *fp = nullptr;
    if (fd >= 0 && fchmod(fd, S_IRUSR | S_IWUSR) == 0)
        fp = fdopen(fd, "w");
    // One test covers a failure of mkstemp, fchmod or fdopen; fd tells whether there is a file to
    // remove. errno is saved first because the cleanup calls may change it.
    if (fp == nullptr) {
        int err = errno;
        if (fd >= 0) {
            ::close(fd);
            unlink(tmpname.c_str());
        }
        std::fprintf(stderr, "Write %s: %s\n", filename, std::strerror(err));
        lib_exit(255);
    }
    // From here out owns the stream; fp stays usable only as an alias for writing the header.
    ntpkey_file out(filename, linkname, file, tmpname, fp);

    std::fprintf(stderr, "Generating new %s file and link\n", ulink);
    std::fprintf(stderr, "%s->%s\n", linkname, filename);
    // This first line is where readkey later finds the file stamp, so it must precede the key
    // data.
    write_header(fp, filename);
    return out;
}

void write_header(FILE *fp, const char *name)
{
    // ctime's text already ends in a newline, and so does the substitute. The header is therefore
    // the name line, the date line and an empty line.
    const char *date = std::ctime(&epoch);
    std::fprintf(fp, "# %s\n# %s\n", name, date != nullptr ? date : "(no date)\n");
}

namespace {

// The file stamp after the last '.' of a first line: an unsigned 32-bit
// decimal number and nothing else.
bool parse_stamp(const char *text, u_int32 *stamp)
{
    if (*text == '\0')
        return false;
    unsigned long long value = 0;
    for (const char *cp = text; *cp != '\0'; cp++) {
        if (*cp < '0' || *cp > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(*cp - '0');
        // Checking after every digit keeps value below 2^36, so the 64-bit sum cannot overflow:
        // 4294967295 is accepted, 4294967296 refused.
        if (value > 0xffffffffULL)
            return false;
    }
    *stamp = static_cast<u_int32>(value);
    return true;
}

struct file_closer {
    void operator()(FILE *fp) const { std::fclose(fp); }
};

} // namespace

// Returns the first key of a file. A file that cannot be opened or has no valid stamp gives null,
// while one with a good stamp but no readable key ends the run. With evpars, which needs MVMAX
// slots, the list owns the keys and the result is an alias; without it the caller owns the result.
// *estamp changes only on success.
EVP_PKEY *readkey(const char *cp, const char *passwd, u_int32 *estamp, EVP_PKEY **evpars)
{
    std::unique_ptr<FILE, file_closer> fp(std::fopen(cp, "r"));
    if (!fp)
        return nullptr;

    // The first line names the file; a longer line is cut here, and the
    // PEM reader skips its rest like any other text outside a PEM block.
    char line[MAXFILENAME];
    if (std::fgets(line, sizeof line, fp.get()) == nullptr) {
        std::fprintf(stderr, "Empty key file %s\n", cp);
        return nullptr;
    }
    line[std::strcspn(line, "\r\n")] = '\0';
    // The last dot is taken because host names may contain dots: "# ntpkey_K_a.b.3900000000"
    // yields "3900000000".
    const char *dot = std::strrchr(line, '.');
    if (dot == nullptr) {
        std::fprintf(stderr, "No filestamp found in %s\n", cp);
        return nullptr;
    }
    u_int32 gstamp;
    if (!parse_stamp(dot + 1, &gstamp)) {
        std::fprintf(stderr, "Invalid filestamp found in %s\n", cp);
        return nullptr;
    }

    // Reads on from where fgets stopped in the same stream.
    ossl_key_reader reader(fp.get(), passwd);
    EVP_PKEY *first = nullptr;
    std::vector<ossl_pkey> extra;  // read without a list: counted, then freed
    // One slot of the list is held back for the terminating null.
    int limit = evpars != nullptr ? MVMAX - 1 : MVMAX;
    for (int i = 0; i < limit; i++) {
        ossl_pkey key = reader.next();
        if (!key)
            break;
        if (evpars != nullptr) {
            evpars[i] = key.release();
            // Written after each key, so the list is terminated wherever reading stops.
            evpars[i + 1] = nullptr;
            if (first == nullptr)
                first = evpars[i];
        } else if (first == nullptr) {
            first = key.release();
        } else {
            extra.push_back(std::move(key));
        }
    }
    if (first == nullptr) {
        std::fprintf(stderr, "Corrupt file %s or wrong password\n%s\n", cp,
                     reader.error().c_str());
        lib_exit(255);
    }
    *estamp = gstamp;
    return first;
}

// Replaces a link's name by its target, following one level only. If readlink fails, as it does
// for a name that is not a link, fname becomes empty.
void followlink(char *fname, int bufsiz)
{
    if (bufsiz <= 0)
        return;
    std::vector<char> target(static_cast<size_t>(bufsiz));
    // readlink adds no terminating zero, so one octet is reserved for it; a longer target is cut.
    ssize_t len = readlink(fname, target.data(), static_cast<size_t>(bufsiz) - 1);
    if (len < 0) {
        fname[0] = '\0';
        return;
    }
    std::memcpy(fname, target.data(), static_cast<size_t>(len));
    fname[len] = '\0';
}

// Progress report: n1 selects both the column and the counter, and the closing carriage return
// lets the next report overwrite the line. Other values of n1 are ignored, since they would index
// outside both arrays.
void cb(int n1, int n2, const char *chr)
{
    static const char *const forms[4] = {
        "%s %d %d %lu\r",
        "%s\t\t%d %d %lu\r",
        "%s\t\t\t\t%d %d %lu\r",
        "%s\t\t\t\t\t\t%d %d %lu\r",
    };
    if (n1 < 0 || n1 > 3)
        return;
    cb_count[n1]++;
    std::fprintf(stderr, forms[n1], chr, n1, n2, cb_count[n1]);
}

// --- the main flow

namespace {

[[noreturn]] void fail(void) { lib_exit(255); }

// Names become parts of file and link names: no path separators.
void check_name(const std::string &name)
{
    if (name.find('/') != std::string::npos) {
        std::fprintf(stderr, "Host and group names must not contain '/': %s\n", name.c_str());
        fail();
    }
}

// Reads the key file behind the link "ntpkey_<link kind>_<owner>" and
// reports it ("<report> <file name>"); none when there is none. With a
// list, the list owns every key read (the first one is returned).
EVP_PKEY *read_linked(const char *ulink, const char *owner, const char *report,
                      EVP_PKEY **list)
{
    char name[MAXFILENAME];
    ntpkey_name(name, "ntpkey_%s_%s", ulink, owner);
    // Passing fstamp here ties later files to this key: after reading a file stamped 3900000000,
    // new names end in .3900000000. A missing file leaves the stamp of the run.
    EVP_PKEY *key = readkey(name, passwd1, &fstamp, list);
    if (key != nullptr) {
        followlink(name, sizeof name);
        std::fprintf(stderr, "%s %s\n", report, name);
    }
    return key;
}

// Without a list readkey hands over ownership, so the result can go straight into an owning
// pointer.
ossl_pkey read_linked_key(const char *ulink, const char *owner, const char *report)
{
    return ossl_pkey(read_linked(ulink, owner, report, nullptr));
}

// A group file: its link carries the host name (fheader links every file
// so), and a link named after the group is tried next.
EVP_PKEY *read_group_file(const char *ulink, const char *report, EVP_PKEY **list)
{
    EVP_PKEY *key = read_linked(ulink, hostname.c_str(), report, list);
    // With equal names a second lookup would only repeat the first.
    if (key == nullptr && groupname != hostname)
        key = read_linked(ulink, groupname.c_str(), report, list);
    return key;
}

// An identity key of the group: generated when asked for (a generator that
// fails ends the run), else the existing file.
ossl_pkey group_key(bool generate, EVP_PKEY *(*gen)(const char *), const char *id,
                    const char *report)
{
    if (generate) {
        ossl_pkey key(gen(id));
        if (!key)
            fail();
        return key;
    }
    // May be null; the caller then skips this scheme.
    return ossl_pkey(read_group_file(id, report, nullptr));
}

// Step 7: the scheme, the extended key usage and the common name of the
// certificate this host already has.
void take_existing_certificate(const char **scheme)
{
    char name[MAXFILENAME];
    ntpkey_name(name, "ntpkey_cert_%s", hostname.c_str());
    std::unique_ptr<FILE, file_closer> fp(std::fopen(name, "r"));
    // With no certificate, the scheme, exten and certname stay as the options left them.
    if (!fp)
        return;
    ossl_x509 cert = ossl_read_cert(fp.get(), nullptr);
    if (!cert)
        return;
    if (!HAVE_OPT(CERTIFICATE)) {
        // The name comes from the library's object table, so *scheme remains valid after cert is
        // freed.
        const char *sn = OBJ_nid2sn(X509_get_signature_nid(cert.get()));
        if (sn != nullptr)
            *scheme = sn;
    }
    // An explicit choice of usage returns before the subject is read too, so certname also keeps
    // its value from step 4.
    if (HAVE_OPT(PVT_CERT) || HAVE_OPT(TRUSTED_CERT))
        return;
    for (int i = 0; i < X509_get_ext_count(cert.get()); i++) {
        X509_EXTENSION *ext = X509_get_ext(cert.get(), i);
        if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_ext_key_usage)
            continue;
        std::unique_ptr<BIO, ossl_deleter<BIO_free_all>> bio(BIO_new(BIO_s_mem()));
        if (!bio || X509V3_EXT_print(bio.get(), ext, 0, 0) <= 0)
            continue;
        // Starts empty, so that a failed read matches neither usage below.
        char text[256] = "";
        BIO_gets(bio.get(), text, sizeof text);
        text[std::strcspn(text, "\r\n")] = '\0';
        // Translates the library's printed form into the word that is later passed to x509.
        if (std::strcmp(text, "Trust Root") == 0)
            exten = "trustRoot";
        else if (std::strcmp(text, "Private") == 0)
            exten = "private";
    }
    char subject[MAXFILENAME];
    if (X509_NAME_oneline(X509_get_subject_name(cert.get()), subject, sizeof subject) != nullptr) {
        // Everything after the first "CN=" is taken: "/CN=a@b" gives "a@b", which replaces the
        // name composed in step 4.
        const char *cn = std::strstr(subject, "CN=");
        if (cn != nullptr)
            certname = cn + 3;
    }
    // Drops errors left by the probing above, so that a later failure does not report them.
    ERR_clear_error();
}

// The group key of the certificate: GQ's public key v in hexadecimal.
std::string gq_group_key(const EVP_PKEY *gq)
{
    std::string text;
    // A missing v leaves the text empty, which keymint_main turns into a null group key for x509.
    ossl_bn v = ossl_get_bn(gq, OSSL_PKEY_PARAM_RSA_FACTOR2);
    char *hex = v ? BN_bn2hex(v.get()) : nullptr;
    if (hex != nullptr)
        text = hex;
    OPENSSL_free(hex);
    return text;
}

// The exports of one scheme that the options ask for.
void export_identity(ident_scheme scheme, EVP_PKEY *params, EVP_PKEY *keys)
{
    // Parameters depend on an option, keys on an export password, so either, both or neither may
    // be written. A null key skips its export; a failed write ends the run.
    if (HAVE_OPT(ID_KEY) && params != nullptr && !write_ident_params(scheme, params))
        fail();
    if (passwd2 != nullptr && keys != nullptr && !write_ident_keys(scheme, keys))
        fail();
}

// Owns the MV keys. Unused slots stay null, which EVP_PKEY_free accepts.
struct key_list {
    EVP_PKEY *keys[MVMAX] = {};
    ~key_list()
    {
        for (EVP_PKEY *k : keys)
            EVP_PKEY_free(k);
    }
};

} // namespace

void keymint_random_seed(void)
{
    // A generator that is already seeded needs no seed file, so a missing one matters only past
    // this point.
    if (keymint_rand_status() == 1)
        return;
    char pathbuf[PATH_MAX];
    const char *randfile = RAND_file_name(pathbuf, sizeof pathbuf);
    if (randfile == nullptr) {
        std::fprintf(stderr, "RAND_file_name %s\n", ossl_error_text().c_str());
        fail();
    }
    // -1 reads the whole file; the result is the number of bytes read.
    int temp = RAND_load_file(randfile, -1);
    if (temp <= 0) {
        std::fprintf(stderr, "RAND_load_file %s not found or empty\n", randfile);
        fail();
    }
    std::fprintf(stderr, "Random seed file %s %u bytes\n", randfile, static_cast<unsigned>(temp));
    long long stamp = epoch;
    RAND_add(&stamp, sizeof stamp, 4.0);
}

// Returns 0 on success. The steps are ordered by need: names before links, the seed before any
// key, and the keys before the certificate.
int keymint_main(int argc, char **argv)
{
    // 1. the library, the names, the time of the run
    ssl_check_version();
    if (gethostname(hostbuf, sizeof hostbuf) != 0)
        hostbuf[0] = '\0';
    // gethostname may leave a truncated name without its terminating zero.
    hostbuf[sizeof hostbuf - 1] = '\0';
    hostname = hostbuf;
    groupname = hostbuf;
    // Keeps pointing at the system's name even when a subject option changes hostname later.
    passwd1 = hostbuf;
    passwd2 = nullptr;
    struct timespec now;
    get_ostime(&now);
    ntp_srandom(static_cast<unsigned long>(now.tv_sec + now.tv_nsec / 1000));
    epoch = now.tv_sec;
    // The sum is formed in 64 bits and cut to 32, matching NTP seconds, which wrap around in 2036.
    fstamp = static_cast<u_int32>(static_cast<unsigned long long>(epoch) + JAN_1970_SECONDS);

    // 2. options
    ntpOptionProcess(&keymintOptions, argc, argv, env_operands::ignored);
    if (OpenSSL_version_num() == static_cast<unsigned long>(OPENSSL_VERSION_NUMBER))
        std::fprintf(stderr, "Using OpenSSL version %s\n", OpenSSL_version(OPENSSL_VERSION));
    else
        std::fprintf(stderr, "Built against OpenSSL %s, using version %s\n", OPENSSL_VERSION_TEXT,
                     OpenSSL_version(OPENSSL_VERSION));

    // 3. apply them
    debug = static_cast<int>(OPT_VALUE_SET_DEBUG_LEVEL);
    if (HAVE_OPT(IMBITS))
        modulus2 = static_cast<int>(OPT_VALUE_IMBITS);
    const char *scheme = HAVE_OPT(CERTIFICATE) ? OPT_ARG(CERTIFICATE) : nullptr;
    const char *ciphername = HAVE_OPT(CIPHER) ? OPT_ARG(CIPHER) : nullptr;
    bool group_given = false;
    if (HAVE_OPT(IDENT)) {
        groupname = OPT_ARG(IDENT);
        group_given = true;
    }
    if (HAVE_OPT(LIFETIME))
        lifetime = OPT_VALUE_LIFETIME;
    if (HAVE_OPT(MODULUS))
        modulus = static_cast<int>(OPT_VALUE_MODULUS);
    if (HAVE_OPT(PVT_CERT))
        exten = "private";
    // Tested after the private option, so trustRoot wins when both are given.
    if (HAVE_OPT(TRUSTED_CERT))
        exten = "trustRoot";
    if (HAVE_OPT(PASSWORD))
        passwd1 = OPT_ARG(PASSWORD);
    if (HAVE_OPT(EXPORT_PASSWD))
        passwd2 = OPT_ARG(EXPORT_PASSWD);
    if (HAVE_OPT(SUBJECT_NAME)) {
        std::string subject = OPT_ARG(SUBJECT_NAME);
        size_t at = subject.find('@');
        // "a@g" sets host a and group g; "@g" sets only the group; "a@" sets only the host.
        if (at != std::string::npos) {
            if (at + 1 < subject.size()) {
                groupname = subject.substr(at + 1);
                group_given = true;
            }
            subject.resize(at);
        }
        if (!subject.empty())
            hostname = subject;
    }
    if (HAVE_OPT(MV_PARAMS))
        nkeys = static_cast<int>(OPT_VALUE_MV_PARAMS);
    // Replaces the count from MV_PARAMS when both are given.
    if (HAVE_OPT(MV_KEYS))
        nkeys = static_cast<int>(OPT_VALUE_MV_KEYS);
    // Checked only now, when options can no longer change either name.
    check_name(hostname);
    check_name(groupname);

    // 4. the certificate's name
    certname = group_given ? hostname + "@" + groupname : hostname;

    // 5. the random generator
    INIT_SSL();
    keymint_random_seed();

    // 6. the symmetric key file alone
    if (HAVE_OPT(MD5KEY)) {
        // Returns before any certificate or public key file is touched.
        gen_md5("md5");
        return 0;
    }

    // 7.-8. what the certificate is made with; every name is checked here,
    // before any file is written
    take_existing_certificate(&scheme);
    if (scheme == nullptr)
        scheme = "RSA-MD5";
    if (ciphername == nullptr)
        ciphername = "des-ede3-cbc";
    cipher = EVP_get_cipherbyname(ciphername);
    if (cipher == nullptr) {
        std::fprintf(stderr, "Unknown cipher %s\n", ciphername);
        fail();
    }
    const EVP_MD *ectx = ossl_digest_by_name(scheme);
    if (ectx == nullptr) {
        std::fprintf(stderr, "Invalid digest/signature combination %s\n", scheme);
        fail();
    }
    if (HAVE_OPT(SIGN_KEY) && !genkey_type_valid(OPT_ARG(SIGN_KEY), "sign"))
        fail();
    if (!ident_options_valid(HAVE_OPT(IFFKEY), HAVE_OPT(GQ_PARAMS), HAVE_OPT(MV_PARAMS)))
        fail();

    // 9.
    std::fprintf(stderr, "Using host %s group %s\n", hostname.c_str(), groupname.c_str());

    // 10. host key: made when asked for or when there is none
    ossl_pkey pkey_host;
    // When a new key is asked for, the existing one is not read, so the test below sees null and
    // generates.
    if (!HAVE_OPT(HOST_KEY))
        pkey_host = read_linked_key("host", hostname.c_str(), "Using host key");
    if (!pkey_host)
        pkey_host.reset(gen_rsa("host"));
    if (!pkey_host) {
        std::fprintf(stderr, "Generating host key fails\n");
        fail();
    }

    // 11. sign key: made when asked for, else the existing one, else the host key
    ossl_pkey pkey_sign;
    if (HAVE_OPT(SIGN_KEY)) {
        pkey_sign.reset(genkey(OPT_ARG(SIGN_KEY), "sign"));
        if (!pkey_sign)
            fail();
    } else {
        pkey_sign = read_linked_key("sign", hostname.c_str(), "Using sign key");
    }
    // Borrowed: both owners live until the function returns, so sign stays valid for x509.
    EVP_PKEY *sign = pkey_sign ? pkey_sign.get() : pkey_host.get();
    if (!pkey_sign)
        std::fprintf(stderr, "Using host key as sign key\n");

    // 12. GQ
    std::string grpkey;
    ossl_pkey pkey_gqkey = group_key(HAVE_OPT(GQ_PARAMS), gen_gqkey, "gqkey",
                                     "Using GQ parameters");
    if (pkey_gqkey) {
        grpkey = gq_group_key(pkey_gqkey.get());
        // One key serves as both parameters and keys here, unlike MV, which keeps them in separate
        // slots.
        export_identity(ident_scheme::gq, pkey_gqkey.get(), pkey_gqkey.get());
    }

    // 13. IFF
    ossl_pkey pkey_iffkey =
        group_key(HAVE_OPT(IFFKEY), gen_iffkey, "iffkey", "Using IFF keys");
    if (pkey_iffkey)
        export_identity(ident_scheme::iff, pkey_iffkey.get(), pkey_iffkey.get());

    // 14. MV: the trusted authority, the server key, the client keys
    key_list mv;
    // Only tested, never freed here: the keys belong to mv.
    EVP_PKEY *pkey_mvkey = nullptr;
    if (HAVE_OPT(MV_PARAMS)) {
        pkey_mvkey = gen_mvkey("mv", mv.keys);
        if (pkey_mvkey == nullptr)
            fail();
    } else {
        pkey_mvkey = read_group_file("mvta", "Using MV keys", mv.keys);
    }
    // Slot 1 holds the server key and slot 2 the first client key. A file with only two keys
    // leaves slot 2 null, and export_identity then skips the parameters.
    if (pkey_mvkey != nullptr && mv.keys[1] != nullptr)
        export_identity(ident_scheme::mv, mv.keys[2], mv.keys[1]);

    // 15. the certificate
    if (!x509(sign, ectx, grpkey.empty() ? nullptr : grpkey.c_str(), exten, certname.c_str()))
        fail();
    return 0;
}
