// keymint: writes, in the current directory, the symmetric key file and the
// Autokey host key, sign key, identity files and self-signed certificate.
// Messages go to standard error, exports to standard output; every failure
// ends the program with status 255 (through lib_exit).
#pragma once

#include <ctime>
#include <string>

#include <openssl/types.h>

#include "ntp_types.h"
#include "ossl_keys.h"

// --- program state
constexpr int MAXHOSTNAME = 512;  // hostbuf
constexpr int MAXFILENAME = 256;  // file and link names, with the final NUL
constexpr int MVMAX = 100;        // entries of a key list, the end mark included
constexpr u_int32 JAN_1970_SECONDS = 2208988800U;  // NTP seconds of the Unix epoch
constexpr int MIN_MODULUS = 512;  // smallest RSA key and DSA modulus the library generates

extern char hostbuf[MAXHOSTNAME];      // the system host name
extern std::string hostname;           // owner of the host files and links
extern std::string groupname;          // owner of the group files
extern const char *passwd1;            // password of the key files (default hostbuf)
extern const char *passwd2;            // export password; none by default
extern int modulus;                    // bits of host and sign keys (512)
extern int modulus2;                   // bits of identity parameters (512)
extern long lifetime;                  // certificate lifetime in days (365)
extern const EVP_CIPHER *cipher;       // cipher of private key files
extern std::string certname;           // common name of the certificate
extern int nkeys;                      // MV key count
extern time_t epoch;                   // Unix seconds at start
extern u_int32 fstamp;                 // stamp of the files written: NTP seconds, or the last file read
extern char filename[MAXFILENAME];     // the file being written

// Tests: every global back to its state before a run, the counters of cb
// included.
void keymint_reset(void);

// --- files
// One file being written: the header is in, the body goes to stream().
// close() gives it its final name (replacing any file of that name whole)
// and makes its link; a file never closed leaves nothing behind.
class ntpkey_file {
public:
    ntpkey_file(std::string name, std::string link, std::string kind, std::string tmpname,
                FILE *fp);
    ntpkey_file(ntpkey_file &&other) noexcept;
    ntpkey_file &operator=(ntpkey_file &&) = delete;
    ~ntpkey_file();
    FILE *stream(void) const { return fp_; }
    const std::string &name(void) const { return name_; }
    // A write that fails: "Write <name>: <reason>" and status 255. A link
    // that cannot be made is reported with the kind; the run goes on.
    void close(void);

private:
    std::string name_, link_, kind_, tmpname_;
    FILE *fp_;
};

// The two header lines of every key file and export: its name and the
// local date of the run.
void write_header(FILE *fp, const char *name);
// Starts "ntpkey_<file>_<owner>.<fstamp>" (in filename) with its header,
// to be linked as "ntpkey_<ulink>_<hostname>", mode 0600 whatever the
// umask. A file that cannot be created ends the program with status 255.
ntpkey_file fheader(const char *file, const char *ulink, const char *owner);
// Formats a file or link name into a buffer of MAXFILENAME; a name that
// does not fit ends the program with status 255 (it is never cut).
void ntpkey_name(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Reads a key file: none when it is not there (or is a dangling link), or
// with a message when its first line holds no file stamp; a file that holds
// no key it can read ends the program with status 255. Stores the stamp in
// *estamp and returns the first key. With a list (MVMAX entries) every key
// read goes into it, the end mark (null) after the last; the list then owns
// them all, the first key included (the returned pointer is list[0]).
EVP_PKEY *readkey(const char *cp, const char *passwd, u_int32 *estamp, EVP_PKEY **evpars);
// Replaces the link name in fname by the name it points to, cut to
// bufsiz - 1 characters; a name that is not a link becomes "".
void followlink(char *fname, int bufsiz);
// Progress of the library's generators: one line per report, each type
// with its own counter.
void cb(int n1, int n2, const char *chr);

// --- generators (standard error: progress and failures)
// Octets from the library's random generator; a generator that fails ends
// the run with status 255.
void random_bytes(unsigned char *buf, int len);
// The library's generators with progress through cb (text) and a newline
// after it; none after the failure message ("DSA generate parameters
// fails", "RSA generate keys fails" and the library's text). DSA
// parameters have a q of 160 bits and come from a 20-octet seed drawn here
// (from 2048 bits from the library's own); RSA keys have exponent 3.
ossl_pkey dsa_params(int bits, const char *text);
ossl_pkey rsa_params(int bits, const char *text);
// Writes the key into its file (encrypted with cipher and passwd1) and
// completes the file; false after the message when the key cannot be
// written (the file is then left out).
bool write_key(ntpkey_file &file, EVP_PKEY *pkey);
// The same for a file that holds more keys: the key only.
bool append_key(ntpkey_file &file, EVP_PKEY *pkey);
int gen_md5(const char *id);             // the symmetric key file; 1
EVP_PKEY *gen_rsa(const char *id);       // "sign": RSAsign, else RSAhost
EVP_PKEY *gen_dsa(const char *id);       // DSAsign
// "RSA" -> gen_rsa, "DSA" -> gen_dsa (exact names); none for no type, and
// for another type after "Invalid <id> key type <type>".
EVP_PKEY *genkey(const char *type, const char *id);
// Whether genkey takes the type, with its message when it does not.
bool genkey_type_valid(const char *type, const char *id);
// The self-signed certificate; 1 on success, 0 after its message.
int x509(EVP_PKEY *pkey, const EVP_MD *md, const char *gqpub, const char *exten,
         const char *name);

// --- the program
// The main flow; returns the exit status of a run that succeeds.
int keymint_main(int argc, char **argv);
// Step 5 of it: when the library's random generator says it is not
// seeded, seed it from the library's seed file and the time of the run.
void keymint_random_seed(void);
// Tests: what keymint_random_seed asks (RAND_status by default).
extern int (*keymint_rand_status)(void);
