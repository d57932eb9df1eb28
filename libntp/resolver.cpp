// Asynchronous name resolver: requests and answers over the worker child,
// retries with back-off and the per-context DNS time slots.
#include "resolver.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <resolv.h>
#include <syslog.h>
#include <vector>

#include "alloc.h"
#include "calendar.h"
#include "cmn_assert.h"
#include "host_layout.h"
#include "logging.h"
#include "socktoa.h"

// Carries name lookups to a worker and their answers back as flat messages with fixed offsets.
// getaddrinfo_sometime() and getnameinfo_sometime() build and queue a request; the blocking_
// functions wait for its time slot, call the library and queue an answer. The completion functions
// then either queue the same request again after a longer interval or call the user's callback and
// free the request. An index in the request selects the parent's context, which holds the next
// time slot, and the worker's context, which holds the marks that cancel waits.
static_assert(sizeof(struct addrinfo) == 48, "hints field holds one addrinfo");
// Both sides compute address positions from this size, so it has to agree between the code that
// writes an answer and the code that reads it.
static_assert(sizeof(sockaddr_u) == 32, "one address slot per record");

// Parent-side table, indexed by the dns_ctx value of a request. Unused entries are null.
dnschild_ctx **dnschild_contexts;
size_t dnschild_contexts_alloc;
// Worker-side table under the same indices, filled when a request first names an index.
dnsworker_ctx **dnsworker_contexts;
size_t dnsworker_contexts_alloc;
// Set by the first EAI_AGAIN; from then on should_retry_dns() takes "no such name" as final.
int resolver_again_seen;

// UINT_MAX means that no shared context has been reserved yet.
static u_int gai_shared_ctx = UINT_MAX; // context of the shared worker

static int real_res_init(void)
{
    return res_init();
}

// The values are positional, so their order must match the members of resolver_seams.
static constexpr resolver_seams default_resolver_seams = {
    getaddrinfo, freeaddrinfo, getnameinfo, real_res_init};
// Lookups go through this changeable copy, so a replacement takes effect at the next call.
resolver_seams resolver_seam = default_resolver_seams;

void reset_resolver_seams(void)
{
    resolver_seam = default_resolver_seams;
}

// ---- body layouts (host order, fixed offsets)

namespace gai_req {
// The hints take octets 32 to 79. The texts are the node and then the service, each with its
// terminating zero: "ntp" and "123" sit at 120 and 124. Callback and context are pointers of the
// parent, which the worker does not read.
constexpr size_t octets = 0, dns_ctx = 8, scheduled = 16, earliest = 24, hints = 32,
                 retry = 80, callback = 88, context = 96, nodesize = 104,
                 servsize = 112, texts = 120;
}
namespace gai_resp {
// After the fixed part come all records, then all address slots, then the names. With two results
// the records start at 24, the slots at 120 and the names at 184.
constexpr size_t octets = 0, error = 8, retry = 12, gai_errno = 16, ai_count = 20,
                 records = 24;
}
namespace gni_req {
// The address is a fixed slot at the end, so these requests all have the same length.
constexpr size_t octets = 0, dns_ctx = 8, scheduled = 16, earliest = 24, retry = 32,
                 hostoctets = 40, servoctets = 48, flags = 56, callback = 64,
                 context = 72, socknaddr = 80;
}
namespace gni_resp {
// The host text starts at 40 and the service text follows its terminating zero directly; both
// lengths count that zero.
constexpr size_t octets = 0, error = 8, gni_errno = 12, retry = 16, hostoctets = 24,
                 servoctets = 32, texts = 40;
}
constexpr size_t AI_RECORD = sizeof(struct addrinfo);
constexpr size_t AI_ADDR_SLOT = sizeof(sockaddr_u);
// Keeps header and body together below 16 KiB.
constexpr size_t MAX_RESP_BODY = 16 * 1024 - 1 - BLOCKING_PIPE_HEADER_SIZE;

// ---- contexts

// A new parent-side context in the first empty entry; the table grows by 20.
static u_int reserve_dnschild_ctx(void)
{
    // A linear search for a null entry; it relies on the entries added by growth being zeroed.
    for (size_t i = 0; i < dnschild_contexts_alloc; i++)
        if (dnschild_contexts[i] == nullptr) {
            dnschild_contexts[i] = static_cast<dnschild_ctx *>(
                ereallocz(nullptr, sizeof(dnschild_ctx), 0, TRUE));
            return static_cast<u_int>(i);
        }
    size_t prev = dnschild_contexts_alloc;
    size_t want = prev + 20;
    dnschild_contexts = static_cast<dnschild_ctx **>(
        ereallocz(dnschild_contexts, want * sizeof(*dnschild_contexts),
                  prev * sizeof(*dnschild_contexts), TRUE));
    dnschild_contexts_alloc = want;
    // The first new entry is the one at the old size: the first call returns 0, and with 20
    // entries in use the next call grows the table to 40 and returns 20.
    dnschild_contexts[prev] =
        static_cast<dnschild_ctx *>(ereallocz(nullptr, sizeof(dnschild_ctx), 0, TRUE));
    return static_cast<u_int>(prev);
}

static u_int get_dnschild_ctx(void)
{
    // With a worker per query each lookup gets its own time slot. Otherwise all lookups share one
    // context, so the back-off of one name also delays the others.
    if (worker_per_query)
        return reserve_dnschild_ctx();
    if (gai_shared_ctx == UINT_MAX)
        gai_shared_ctx = reserve_dnschild_ctx();
    return gai_shared_ctx;
}

// Worker side: the context of an index, made at first use; the table grows
// to the next multiple of 4 above the index.
static dnsworker_ctx *get_worker_context(blocking_child *c, u_int idx)
{
    if (idx >= dnsworker_contexts_alloc) {
        // Index 5 gives (5 / 4 + 1) * 4 = 8 entries.
        size_t want = (static_cast<size_t>(idx) / 4 + 1) * 4;
        dnsworker_contexts = static_cast<dnsworker_ctx **>(
            ereallocz(dnsworker_contexts, want * sizeof(*dnsworker_contexts),
                      dnsworker_contexts_alloc * sizeof(*dnsworker_contexts), TRUE));
        dnsworker_contexts_alloc = want;
    }
    // Read only after the growth above, which may move the table.
    dnsworker_ctx *w = dnsworker_contexts[idx];
    if (w == nullptr) {
        w = static_cast<dnsworker_ctx *>(ereallocz(nullptr, sizeof(*w), 0, TRUE));
        dnsworker_contexts[idx] = w;
    }
    // Refreshed at each request, since scheduled_sleep() waits on the child stored here.
    w->c = c;
    return w;
}

// ---- worker side

static const char *htime(time_t t)
{
    return humantime(t);
}

// Waits for the request's time slot unless it was scheduled before the
// last SIGHUP or success; a SIGHUP ends the wait and reloads the resolver.
static void scheduled_sleep(time_t scheduled, time_t earliest, dnsworker_ctx *w)
{
    time_t now = worker_now();
    // The comparison is strict: a request scheduled in the very second of the mark still waits.
    if (scheduled < w->ignore_scheduled_before) {
        if (debug > 0)
            mprintf("ignoring sleep until %s scheduled at %s (before %s)\n",
                    htime(earliest), htime(scheduled), htime(w->ignore_scheduled_before));
        return;
    }
    if (now >= earliest)
        return;
    if (debug > 0)
        mprintf("sleep until %s scheduled at %s (>= %s)\n", htime(earliest),
                htime(scheduled), htime(w->ignore_scheduled_before));
    // A nonzero result means the sleep was interrupted. The duration is positive because of the
    // test above.
    if (worker_sleep(w->c, earliest - now) != 0) {
        now = worker_now();
        // Requests stamped before this moment will skip their waits as well.
        w->ignore_scheduled_before = now;
        // Keeps reload_resolv_conf(), which the callers run next, from loading the configuration a
        // second time.
        w->next_res_init = now + 60;
        resolver_seam.resinit();
        if (debug > 0)
            mprintf("sleep interrupted by daemon, ignoring sleeps scheduled before now (%s)\n",
                    htime(w->ignore_scheduled_before));
    }
}

// Re-reads the resolver configuration at most once a minute, never for the
// first lookup.
static void reload_resolv_conf(dnsworker_ctx *w)
{
    time_t now = worker_now();
    if (now < w->next_res_init)
        return;
    // Zero means the timer was never started, so this call only starts it. After a reload at 1000
    // the next one comes at 1060 or later.
    if (w->next_res_init != 0)
        resolver_seam.resinit();
    w->next_res_init = now + 60;
}

int blocking_getaddrinfo(blocking_child *c, const blocking_pipe_header *req,
                         const u_char *body)
{
    size_t bodylen = req->octets - BLOCKING_PIPE_HEADER_SIZE;
    // The lengths have to agree exactly before any text position is derived from them.
    INSIST(bodylen >= BLOCKING_GAI_REQ_SIZE);
    size_t octets = get_at<u_int64>(body, gai_req::octets);
    size_t nodesize = get_at<u_int64>(body, gai_req::nodesize);
    size_t servsize = get_at<u_int64>(body, gai_req::servsize);
    INSIST(octets == bodylen && nodesize >= 1 && servsize >= 1 &&
           BLOCKING_GAI_REQ_SIZE + nodesize + servsize == octets);
    const char *node = reinterpret_cast<const char *>(body + gai_req::texts);
    const char *service = node + nodesize;
    // With both terminating zeros in place, neither string can run past the body.
    INSIST(node[nodesize - 1] == '\0' && service[servsize - 1] == '\0');
    struct addrinfo hints;
    std::memcpy(&hints, body + gai_req::hints, sizeof(hints));
    // getaddrinfo() wants these members zero, and a pointer from the parent would mean nothing in
    // a worker process.
    hints.ai_addrlen = 0;
    hints.ai_addr = nullptr;
    hints.ai_canonname = nullptr;
    hints.ai_next = nullptr;
    int retry = get_at<int32>(body, gai_req::retry);

    dnsworker_ctx *w = get_worker_context(c, get_at<u_int32>(body, gai_req::dns_ctx));
    scheduled_sleep(get_at<int64>(body, gai_req::scheduled),
                    get_at<int64>(body, gai_req::earliest), w);
    // Comes after the sleep, so a change made during a long wait is seen by this lookup.
    reload_resolv_conf(w);

    if (debug > 1) {
        mprintf("blocking_getaddrinfo given node %s serv %s fam %d flags %x\n", node,
                service, hints.ai_family, hints.ai_flags);
        fflush(stdout);
    }
    struct addrinfo *res = nullptr;
    errno = 0;
    // A size of 1 is the empty string that stands for "no service" in the request; the library
    // gets null for it.
    int error = resolver_seam.getaddrinfo(node, servsize > 1 ? service : nullptr, &hints,
                                          &res);
    // errno has a meaning only with EAI_SYSTEM. It is saved at once, before later calls can
    // overwrite it.
    int gai_errno = error == EAI_SYSTEM ? errno : 0;

    // Records that fit one answer; a longer list is cut there.
    size_t count = 0, names = 0;
    if (error == 0) {
        size_t used = BLOCKING_GAI_RESP_SIZE;
        for (const struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
            size_t n = ai->ai_canonname ? strlen(ai->ai_canonname) + 1 : 0;
            // A result without a name costs 80 octets, 48 for the record and 32 for the address.
            // count stops at the first result that does not fit, and the copy loop below uses the
            // same count.
            if (used + AI_RECORD + AI_ADDR_SLOT + n > MAX_RESP_BODY)
                break;
            used += AI_RECORD + AI_ADDR_SLOT + n;
            names += n;
            count++;
        }
        // A larger interval shows that the request failed before and was rescheduled. Now that
        // names resolve again, requests scheduled earlier need not sit out their back-off.
        if (retry > INITIAL_DNS_RETRY) {
            w->ignore_scheduled_before = worker_now();
            if (debug > 0)
                mprintf("DNS success after retry, ignoring sleeps scheduled before now (%s)\n",
                        htime(w->ignore_scheduled_before));
        }
    }

    // After an error count and names are both zero, so the answer is the fixed part alone.
    size_t resp_octets = BLOCKING_GAI_RESP_SIZE + count * (AI_RECORD + AI_ADDR_SLOT) + names;
    // One block holds room for the pipe header followed by the body, so the body can be written in
    // place.
    auto *msg = static_cast<u_char *>(
        ereallocz(nullptr, BLOCKING_PIPE_HEADER_SIZE + resp_octets, 0, TRUE));
    u_char *out = msg + BLOCKING_PIPE_HEADER_SIZE;
    put_at<u_int64>(out, gai_resp::octets, resp_octets);
    put_at<int32>(out, gai_resp::error, error);
    put_at<int32>(out, gai_resp::retry, retry);
    put_at<int32>(out, gai_resp::gai_errno, gai_errno);
    put_at<u_int32>(out, gai_resp::ai_count, static_cast<u_int32>(count));

    // Three cursors for the three areas; the layout must match the one
    // getaddrinfo_sometime_complete() computes.
    u_char *prec = out + gai_resp::records;
    u_char *paddr = prec + count * AI_RECORD;
    u_char *pnames = paddr + count * AI_ADDR_SLOT;
    size_t namepos = 0;
    const struct addrinfo *ai = res;
    for (size_t i = 0; i < count; i++, ai = ai->ai_next) {
        // Works on a copy, because the library's own list must keep its pointers for
        // freeaddrinfo().
        struct addrinfo rec = *ai;
        rec.ai_next = nullptr;
        rec.ai_addr = nullptr;
        if (ai->ai_canonname != nullptr) {
            size_t n = strlen(ai->ai_canonname) + 1;
            std::memcpy(pnames + namepos, ai->ai_canonname, n);
            // The pointer member carries an offset into the names area. The first name has offset
            // 0, which is why a missing name is marked by -1 and not by null.
            rec.ai_canonname = reinterpret_cast<char *>(static_cast<intptr_t>(namepos));
            namepos += n;
        } else {
            rec.ai_canonname = reinterpret_cast<char *>(static_cast<intptr_t>(-1));
        }
        // A zero length tells the parent that the record has no address.
        if (ai->ai_addr == nullptr)
            rec.ai_addrlen = 0;
        INSIST(rec.ai_addrlen <= AI_ADDR_SLOT);
        if (rec.ai_addrlen > 0)
            std::memcpy(paddr + i * AI_ADDR_SLOT, ai->ai_addr, rec.ai_addrlen);
        std::memcpy(prec + i * AI_RECORD, &rec, AI_RECORD);
    }
    // The end of the last name must be the size announced above; a mismatch means the two loops
    // counted differently.
    INSIST(static_cast<size_t>(pnames + namepos - out) == resp_octets);
    // Released only after the copying; after a failed lookup res is normally still null.
    if (res != nullptr)
        resolver_seam.freeaddrinfo(res);

    if (queue_blocking_response(c, msg, BLOCKING_PIPE_HEADER_SIZE + resp_octets, req)) {
        msyslog(LOG_ERR, "blocking_getaddrinfo can not queue response");
        return -1;
    }
    return 0;
}

int blocking_getnameinfo(blocking_child *c, const blocking_pipe_header *req,
                         const u_char *body)
{
    size_t bodylen = req->octets - BLOCKING_PIPE_HEADER_SIZE;
    // Nothing in the request varies in length, so only one size is valid.
    INSIST(bodylen == BLOCKING_GNI_REQ_SIZE &&
           get_at<u_int64>(body, gni_req::octets) == BLOCKING_GNI_REQ_SIZE);
    size_t hostoctets = get_at<u_int64>(body, gni_req::hostoctets);
    size_t servoctets = get_at<u_int64>(body, gni_req::servoctets);
    // The same limit as in getnameinfo_sometime(); it also bounds the two buffers below and the
    // answer.
    INSIST(hostoctets > 0 && hostoctets + servoctets < 1024);
    int flags = get_at<int32>(body, gni_req::flags);
    int retry = get_at<int32>(body, gni_req::retry);
    sockaddr_u addr;
    std::memcpy(&addr, body + gni_req::socknaddr, sizeof(addr));

    dnsworker_ctx *w = get_worker_context(c, get_at<u_int32>(body, gni_req::dns_ctx));
    scheduled_sleep(get_at<int64>(body, gni_req::scheduled),
                    get_at<int64>(body, gni_req::earliest), w);
    reload_resolv_conf(w);

    if (debug > 1) {
        mprintf("blocking_getnameinfo given addr %s flags 0x%x hostlen %lu servlen %lu\n",
                socktoa(&addr), flags, static_cast<unsigned long>(hostoctets),
                static_cast<unsigned long>(servoctets));
        fflush(stdout);
    }
    // serv has at least one element, so its data pointer is valid even for the copy of zero octets
    // at the end.
    std::vector<char> host(hostoctets), serv(servoctets > 0 ? servoctets : 1);
    errno = 0;
    int error = resolver_seam.getnameinfo(
        &addr.sa, IS_IPV4(&addr) ? 16 : 32, host.data(), static_cast<socklen_t>(hostoctets),
        servoctets > 0 ? serv.data() : nullptr, static_cast<socklen_t>(servoctets), flags);
    int gni_errno = error == EAI_SYSTEM ? errno : 0;
    size_t hlen = 0, slen = 0;
    if (error == 0) {
        // The length includes the terminating zero: "a.b" gives 4. The search stops one short of
        // the buffer, so there is room to write the zero even if the text fills it.
        hlen = strnlen(host.data(), hostoctets - 1) + 1;
        host[hlen - 1] = '\0';
        if (servoctets > 0) {
            slen = strnlen(serv.data(), servoctets - 1) + 1;
            serv[slen - 1] = '\0';
        }
        // As for getaddrinfo: success after a back-off cancels waits that were scheduled earlier.
        if (retry > INITIAL_DNS_RETRY) {
            w->ignore_scheduled_before = worker_now();
            if (debug > 0)
                mprintf("DNS success after retrying, ignoring sleeps scheduled before now (%s)\n",
                        htime(w->ignore_scheduled_before));
        }
    }

    // hlen and slen are still zero after an error, so no text is sent.
    size_t resp_octets = BLOCKING_GNI_RESP_SIZE + hlen + slen;
    auto *msg = static_cast<u_char *>(
        ereallocz(nullptr, BLOCKING_PIPE_HEADER_SIZE + resp_octets, 0, TRUE));
    u_char *out = msg + BLOCKING_PIPE_HEADER_SIZE;
    put_at<u_int64>(out, gni_resp::octets, resp_octets);
    put_at<int32>(out, gni_resp::error, error);
    put_at<int32>(out, gni_resp::gni_errno, gni_errno);
    put_at<int32>(out, gni_resp::retry, retry);
    put_at<u_int64>(out, gni_resp::hostoctets, hlen);
    put_at<u_int64>(out, gni_resp::servoctets, slen);
    std::memcpy(out + gni_resp::texts, host.data(), hlen);
    // With no service requested slen is zero and nothing is copied.
    std::memcpy(out + gni_resp::texts + hlen, serv.data(), slen);

    if (queue_blocking_response(c, msg, BLOCKING_PIPE_HEADER_SIZE + resp_octets, req)) {
        msyslog(LOG_ERR, "blocking_getnameinfo unable to queue response");
        return -1;
    }
    return 0;
}

// ---- parent side

// Error answers for requests whose worker was lost twice.
static size_t gai_lost_answer(const void *req, size_t reqsize, void *resp, size_t cap)
{
    INSIST(reqsize >= BLOCKING_GAI_REQ_SIZE && cap >= BLOCKING_GAI_RESP_SIZE);
    auto *out = static_cast<u_char *>(resp);
    // Zeroing also sets the result count to 0, so no records are expected after the fixed part.
    std::memset(out, 0, BLOCKING_GAI_RESP_SIZE);
    put_at<u_int64>(out, gai_resp::octets, BLOCKING_GAI_RESP_SIZE);
    put_at<int32>(out, gai_resp::error, EAI_SYSTEM);
    // The interval is echoed as the worker would do it.
    put_at<int32>(out, gai_resp::retry,
                  get_at<int32>(static_cast<const u_char *>(req), gai_req::retry));
    put_at<int32>(out, gai_resp::gai_errno, ECHILD);
    return BLOCKING_GAI_RESP_SIZE;
}

// The getnameinfo counterpart; zeroed text lengths make the completion function pass null for host
// and service.
static size_t gni_lost_answer(const void *req, size_t reqsize, void *resp, size_t cap)
{
    INSIST(reqsize >= BLOCKING_GNI_REQ_SIZE && cap >= BLOCKING_GNI_RESP_SIZE);
    auto *out = static_cast<u_char *>(resp);
    std::memset(out, 0, BLOCKING_GNI_RESP_SIZE);
    put_at<u_int64>(out, gni_resp::octets, BLOCKING_GNI_RESP_SIZE);
    put_at<int32>(out, gni_resp::error, EAI_SYSTEM);
    put_at<int32>(out, gni_resp::gni_errno, ECHILD);
    put_at<int32>(out, gni_resp::retry,
                  get_at<int32>(static_cast<const u_char *>(req), gni_req::retry));
    return BLOCKING_GNI_RESP_SIZE;
}

// Runs before a request is queued, so an answer can be made up even for the first one. Repeating
// it sets the same two functions again.
static void register_lost_answers(void)
{
    set_blocking_lost_answer(BLOCKING_GETADDRINFO, gai_lost_answer);
    set_blocking_lost_answer(BLOCKING_GETNAMEINFO, gni_lost_answer);
}

static void getnameinfo_sometime_complete(blocking_work_req rtype, void *context,
                                          size_t respsize, void *resp);

// Returns 0 once the request is queued and -1 with errno set to EFAULT when it is not. After -1
// the callback is not called. A retry of zero or less asks for a single attempt.
int getaddrinfo_sometime(const char *node, const char *service,
                         const struct addrinfo *hints, int retry,
                         gai_sometime_callback callback, void *context)
{
    REQUIRE(node != nullptr);
    // The hints travel as raw octets, so they must not hold pointers.
    if (hints != nullptr)
        REQUIRE(0 == hints->ai_addrlen && nullptr == hints->ai_addr &&
                nullptr == hints->ai_canonname && nullptr == hints->ai_next);
    // A null service is sent as an empty string, and the callback later receives that empty
    // string, not null.
    if (service == nullptr)
        service = "";
    size_t nodesize = strlen(node) + 1;
    size_t servsize = strlen(service) + 1;
    size_t octets = BLOCKING_GAI_REQ_SIZE + nodesize + servsize;
    // Host names come from configuration text: a request that would not
    // fit the channel is refused like a failed queueing.
    if (octets + BLOCKING_PIPE_HEADER_SIZE >= 4 * 1024) {
        msyslog(LOG_ERR, "unable to queue getaddrinfo request");
        errno = EFAULT;
        return -1;
    }
    register_lost_answers();

    u_int ctx_idx = get_dnschild_ctx();
    // Fetched after get_dnschild_ctx(), which may have moved the table.
    dnschild_ctx *ctx = dnschild_contexts[ctx_idx];
    time_t now = worker_now();
    auto *req = static_cast<u_char *>(ereallocz(nullptr, octets, 0, TRUE));
    put_at<u_int64>(req, gai_req::octets, octets);
    put_at<u_int32>(req, gai_req::dns_ctx, ctx_idx);
    put_at<int64>(req, gai_req::scheduled, now);
    // The later of now and the context's slot: at time 100 with a slot at 130 the request waits
    // until 130, while a slot in the past lets it run at once.
    time_t earliest = std::max(now, ctx->next_dns_timeslot);
    put_at<int64>(req, gai_req::earliest, earliest);
    ctx->next_dns_timeslot = earliest;
    // Without hints the zeroed field asks for any address family with no flags.
    if (hints != nullptr)
        std::memcpy(req + gai_req::hints, hints, sizeof(*hints));
    put_at<int32>(req, gai_req::retry, retry);
    // These pointers return to this process through the kept request and not through the answer.
    put_at<gai_sometime_callback>(req, gai_req::callback, callback);
    put_at<void *>(req, gai_req::context, context);
    put_at<u_int64>(req, gai_req::nodesize, nodesize);
    put_at<u_int64>(req, gai_req::servsize, servsize);
    std::memcpy(req + gai_req::texts, node, nodesize);
    std::memcpy(req + gai_req::texts + nodesize, service, servsize);

    // req is both the message and the completion context. Once queued it belongs to
    // getaddrinfo_sometime_complete(), and only a failure is cleaned up here.
    if (queue_blocking_request(BLOCKING_GETADDRINFO, req, octets,
                               getaddrinfo_sometime_complete, req) != 0) {
        free(req);
        msyslog(LOG_ERR, "unable to queue getaddrinfo request");
        errno = EFAULT;
        return -1;
    }
    return 0;
}

// Works like getaddrinfo_sometime(), but the caller cannot choose the interval: retries always
// start at INITIAL_DNS_RETRY.
int getnameinfo_sometime(sockaddr_u *psau, size_t hostoctets, size_t servoctets,
                         int flags, gni_sometime_callback callback, void *context)
{
    REQUIRE(psau != nullptr);
    // The worker insists on the same limits, so a bad size is caught here in the caller.
    REQUIRE(hostoctets > 0 && hostoctets + servoctets < 1024);
    register_lost_answers();

    u_int ctx_idx = get_dnschild_ctx();
    dnschild_ctx *ctx = dnschild_contexts[ctx_idx];
    time_t now = worker_now();
    auto *req = static_cast<u_char *>(ereallocz(nullptr, BLOCKING_GNI_REQ_SIZE, 0, TRUE));
    put_at<u_int64>(req, gni_req::octets, BLOCKING_GNI_REQ_SIZE);
    put_at<u_int32>(req, gni_req::dns_ctx, ctx_idx);
    put_at<int64>(req, gni_req::scheduled, now);
    time_t earliest = std::max(now, ctx->next_dns_timeslot);
    put_at<int64>(req, gni_req::earliest, earliest);
    ctx->next_dns_timeslot = earliest;
    put_at<int32>(req, gni_req::retry, INITIAL_DNS_RETRY);
    put_at<u_int64>(req, gni_req::hostoctets, hostoctets);
    put_at<u_int64>(req, gni_req::servoctets, servoctets);
    put_at<int32>(req, gni_req::flags, flags);
    put_at<gni_sometime_callback>(req, gni_req::callback, callback);
    put_at<void *>(req, gni_req::context, context);
    // An IPv4 address fills only half of the slot; the rest stays zero.
    std::memcpy(req + gni_req::socknaddr, psau, IS_IPV4(psau) ? 16 : 32);

    if (queue_blocking_request(BLOCKING_GETNAMEINFO, req, BLOCKING_GNI_REQ_SIZE,
                               getnameinfo_sometime_complete, req) != 0) {
        free(req);
        msyslog(LOG_ERR, "unable to queue getnameinfo request");
        errno = EFAULT;
        return -1;
    }
    return 0;
}

// Decides by error code alone whether another try makes sense; res_errno is used only in the debug
// text. It does not look at the interval, so callers test that first.
int should_retry_dns(int rescode, int res_errno)
{
    int again;
    switch (rescode) {
    case EAI_AGAIN:
        again = TRUE;
        // Has an effect beyond this request, because the flag applies to all later lookups.
        resolver_again_seen = TRUE;
        break;
    case EAI_FAIL:
        again = TRUE;
        break;
    case EAI_NONAME:
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
    // Compiled only where the two codes differ, since equal case labels would not compile.
    case EAI_NODATA:
#endif
        // "No such name" is retried until some lookup has returned EAI_AGAIN. Within this code
        // only reset_resolver() clears the flag.
        again = !resolver_again_seen;
        break;
    case EAI_SYSTEM:
        again = TRUE;
        if (debug > 0)
            mprintf("intres: EAI_SYSTEM errno %d (%s) means try again, right?\n",
                    res_errno, strerror(res_errno));
        break;
    // Other errors, such as an unsupported family or bad flags, would come back the same on
    // another try.
    default:
        again = FALSE;
        break;
    }
    if (debug > 1)
        mprintf("intres: resolver returned: %s (%d), %sretrying\n", gai_strerror(rescode),
                rescode, again ? "" : "not ");
    return again;
}

// Pushes the context's time slot at least one interval ahead and doubles
// the interval (at most 64 s); returns the new earliest time.
static time_t reschedule(u_int ctx_idx, int *retry, time_t now)
{
    dnschild_ctx *ctx = dnschild_contexts[ctx_idx];
    // Uses the interval before it is doubled. With an interval of 2, now 1000 and a slot at 990,
    // the slot becomes 1002 and the interval 4; a slot already at 1010 stays there.
    ctx->next_dns_timeslot = std::max(ctx->next_dns_timeslot, now + *retry);
    *retry = std::min(2 * *retry, MAX_DNS_RETRY);
    return ctx->next_dns_timeslot;
}

// Receives the answer on the parent side and owns the request block. It ends in one of two ways:
// the request is queued again and the callback waits, or the callback runs once and the block is
// freed.
void getaddrinfo_sometime_complete(blocking_work_req rtype, void *context,
                                   size_t respsize, void *resp)
{
    INSIST(BLOCKING_GETADDRINFO == rtype);
    auto *req = static_cast<u_char *>(context);
    auto *in = static_cast<const u_char *>(resp);
    // The fixed part must be present, and the length noted in the body must be the length
    // received.
    INSIST(respsize >= BLOCKING_GAI_RESP_SIZE &&
           get_at<u_int64>(in, gai_resp::octets) == respsize);
    int error = get_at<int32>(in, gai_resp::error);
    int gai_errno = get_at<int32>(in, gai_resp::gai_errno);
    int answer_retry = get_at<int32>(in, gai_resp::retry);
    size_t count = get_at<u_int32>(in, gai_resp::ai_count);
    // The context, names, hints and callback come from the kept request; the answer supplies only
    // the results.
    u_int ctx_idx = get_at<u_int32>(req, gai_req::dns_ctx);
    const char *node = reinterpret_cast<const char *>(req + gai_req::texts);
    const char *service = node + get_at<u_int64>(req, gai_req::nodesize);
    struct addrinfo hints;
    std::memcpy(&hints, req + gai_req::hints, sizeof(hints));
    auto callback = get_at<gai_sometime_callback>(req, gai_req::callback);
    void *cb_context = get_at<void *>(req, gai_req::context);

    if (error != 0) {
        int retry = get_at<int32>(req, gai_req::retry);
        // An interval of zero or less skips the retry, and the error goes straight to the
        // callback.
        if (retry > 0 && should_retry_dns(error, gai_errno)) {
            // Logs only the first retry, while the interval still has its initial value, so a long
            // outage does not fill the log.
            if (retry == INITIAL_DNS_RETRY && (ntp_syslogmask & NLOG_SYSINFO)) {
                const char *fam = hints.ai_family == AF_INET6 ? " (AAAA)"
                                  : hints.ai_family == AF_INET ? " (A)"
                                                               : "";
                if (error == EAI_SYSTEM) {
                    // %m prints the text of errno, so the worker's value is put there first.
                    errno = gai_errno;
                    msyslog(LOG_INFO, "retrying DNS %s%s: EAI_SYSTEM %d: %m", node, fam,
                            gai_errno);
                } else {
                    msyslog(LOG_INFO, "retrying DNS %s%s: %s (%d)", node, fam,
                            gai_strerror(error), error);
                }
            }
            time_t now = worker_now();
            // The stamp has to be renewed. With the old one the request could lie before the
            // worker's ignore mark and skip its back-off.
            put_at<int64>(req, gai_req::scheduled, now);
            // reschedule() also doubles retry, so the new interval is stored after this call.
            put_at<int64>(req, gai_req::earliest, reschedule(ctx_idx, &retry, now));
            put_at<int32>(req, gai_req::retry, retry);
            // On success the block stays in use, so it is neither freed nor reported. If queueing
            // fails, control falls through and the callback gets the original error.
            if (queue_blocking_request(BLOCKING_GETADDRINFO, req,
                                       get_at<u_int64>(req, gai_req::octets),
                                       getaddrinfo_sometime_complete, req) == 0)
                return;
            msyslog(LOG_ERR, "unable to retry hostname %s", node);
        }
    }

    // The parent's half of what the worker does after a late success: the slot moves back to now,
    // and new requests start without delay.
    if (error == 0 && answer_retry > INITIAL_DNS_RETRY) {
        dnschild_contexts[ctx_idx]->next_dns_timeslot = worker_now();
        if (debug > 0)
            mprintf("DNS success after retry, %u next_dns_timeslot reset (%s)\n", ctx_idx,
                    htime(dnschild_contexts[ctx_idx]->next_dns_timeslot));
    }

    // Rebuild the list: records, their address slots, then the names.
    INSIST(respsize >= BLOCKING_GAI_RESP_SIZE + count * (AI_RECORD + AI_ADDR_SLOT));
    const u_char *prec = in + gai_resp::records;
    const u_char *paddr = prec + count * AI_RECORD;
    const u_char *pnames = paddr + count * AI_ADDR_SLOT;
    // What remains after the slots is the names area.
    size_t names_len = respsize - static_cast<size_t>(pnames - in);
    INSIST(paddr + count * AI_ADDR_SLOT == pnames);
    // Both vectors get their full size at once: the records point into them, and growing later
    // would invalidate those pointers.
    std::vector<struct addrinfo> recs(count);
    std::vector<sockaddr_u> addrs(count);
    for (size_t i = 0; i < count; i++) {
        std::memcpy(&recs[i], prec + i * AI_RECORD, AI_RECORD);
        std::memcpy(&addrs[i], paddr + i * AI_ADDR_SLOT, AI_ADDR_SLOT);
        intptr_t pos = reinterpret_cast<intptr_t>(recs[i].ai_canonname);
        // Reverses the worker's encoding, in which a negative offset means no name.
        if (pos < 0) {
            recs[i].ai_canonname = nullptr;
        } else {
            // The offset must fall in the names area and the string must end there, or a reader
            // would run past the answer.
            INSIST(static_cast<size_t>(pos) < names_len &&
                   memchr(pnames + pos, '\0', names_len - pos) != nullptr);
            recs[i].ai_canonname =
                const_cast<char *>(reinterpret_cast<const char *>(pnames + pos));
        }
        recs[i].ai_addr = recs[i].ai_addrlen > 0 ? &addrs[i].sa : nullptr;
        // The links are rebuilt here, because the worker sent them as null.
        recs[i].ai_next = i + 1 < count ? &recs[i + 1] : nullptr;
    }

    (*callback)(error, gai_errno, cb_context, node, service, &hints,
                count > 0 ? recs.data() : nullptr);
    // Only now may the request go, since node and service point into it. The result list lives in
    // local vectors and in the answer, so a callback that wants to keep it has to copy it.
    free(req);
}

// The getnameinfo counterpart of getaddrinfo_sometime_complete(), with the same ownership of the
// request and the same two outcomes.
static void getnameinfo_sometime_complete(blocking_work_req rtype, void *context,
                                          size_t respsize, void *resp)
{
    INSIST(BLOCKING_GETNAMEINFO == rtype);
    auto *req = static_cast<u_char *>(context);
    auto *in = static_cast<const u_char *>(resp);
    INSIST(respsize >= BLOCKING_GNI_RESP_SIZE &&
           get_at<u_int64>(in, gni_resp::octets) == respsize);
    int error = get_at<int32>(in, gni_resp::error);
    int gni_errno = get_at<int32>(in, gni_resp::gni_errno);
    int answer_retry = get_at<int32>(in, gni_resp::retry);
    size_t hlen = get_at<u_int64>(in, gni_resp::hostoctets);
    size_t slen = get_at<u_int64>(in, gni_resp::servoctets);
    // The sum must match exactly, which places both texts inside the answer.
    INSIST(BLOCKING_GNI_RESP_SIZE + hlen + slen == respsize);
    u_int ctx_idx = get_at<u_int32>(req, gni_req::dns_ctx);
    sockaddr_u addr;
    std::memcpy(&addr, req + gni_req::socknaddr, sizeof(addr));
    int flags = get_at<int32>(req, gni_req::flags);
    auto callback = get_at<gni_sometime_callback>(req, gni_req::callback);
    void *cb_context = get_at<void *>(req, gni_req::context);

    if (error != 0) {
        int retry = get_at<int32>(req, gni_req::retry);
        if (retry > 0 && should_retry_dns(error, gni_errno)) {
            time_t now = worker_now();
            // A fresh stamp, as in the getaddrinfo case, so that the new back-off is observed.
            put_at<int64>(req, gni_req::scheduled, now);
            put_at<int64>(req, gni_req::earliest, reschedule(ctx_idx, &retry, now));
            put_at<int32>(req, gni_req::retry, retry);
            // Success keeps the request alive for the next answer; failure reports the lookup's
            // own error below.
            if (queue_blocking_request(BLOCKING_GETNAMEINFO, req, BLOCKING_GNI_REQ_SIZE,
                                       getnameinfo_sometime_complete, req) == 0)
                return;
            msyslog(LOG_ERR, "unable to retry reverse lookup of %s", socktoa(&addr));
        }
    }
    if (error == 0 && answer_retry > INITIAL_DNS_RETRY) {
        dnschild_contexts[ctx_idx]->next_dns_timeslot = worker_now();
        if (debug > 0)
            mprintf("DNS success after retry, %u next_dns_timeslot reset (%s)\n", ctx_idx,
                    htime(dnschild_contexts[ctx_idx]->next_dns_timeslot));
    }
    const char *texts = reinterpret_cast<const char *>(in + gni_resp::texts);
    // A zero length means the lookup failed, and the callback then gets null for both texts.
    const char *host = hlen != 0 ? texts : nullptr;
    // Also null when the caller asked for no service text.
    const char *serv = hlen != 0 && slen != 0 ? texts + hlen : nullptr;
    (*callback)(error, gni_errno, &addr, flags, host, serv, cb_context);
    free(req);
}

// Copies the whole list into one block of records, address slots and names, so a single free() of
// the result releases everything. An empty list gives null.
struct addrinfo *copy_addrinfo_list_impl(const struct addrinfo *src)
{
    // A first pass measures, a second copies. Two entries, one of them named "a", need 2 * 80 + 2
    // = 162 octets.
    size_t count = 0, names = 0;
    for (const struct addrinfo *ai = src; ai != nullptr; ai = ai->ai_next) {
        count++;
        if (ai->ai_canonname != nullptr)
            names += strlen(ai->ai_canonname) + 1;
    }
    if (count == 0)
        return nullptr;
    size_t octets = count * (AI_RECORD + AI_ADDR_SLOT) + names;
    auto *block = static_cast<u_char *>(ereallocz(nullptr, octets, 0, TRUE));
    auto *dst = reinterpret_cast<struct addrinfo *>(block);
    u_char *paddr = block + count * AI_RECORD;
    char *pname = reinterpret_cast<char *>(paddr + count * AI_ADDR_SLOT);
    size_t i = 0;
    for (const struct addrinfo *ai = src; ai != nullptr; ai = ai->ai_next, i++) {
        // Copies all members, so null address and name pointers stay null; the others are
        // redirected into the block below.
        dst[i] = *ai;
        if (ai->ai_addr != nullptr) {
            // A longer address would spill into the next slot.
            INSIST(ai->ai_addrlen <= AI_ADDR_SLOT);
            std::memcpy(paddr + i * AI_ADDR_SLOT, ai->ai_addr, ai->ai_addrlen);
            dst[i].ai_addr = reinterpret_cast<struct sockaddr *>(paddr + i * AI_ADDR_SLOT);
        }
        if (ai->ai_canonname != nullptr) {
            size_t n = strlen(ai->ai_canonname) + 1;
            std::memcpy(pname, ai->ai_canonname, n);
            dst[i].ai_canonname = pname;
            pname += n;
        }
        // Replaces the copied link, which still points into the source list.
        dst[i].ai_next = i + 1 < count ? &dst[i + 1] : nullptr;
    }
    return dst;
}

// Drops all contexts on both sides. No request may be in flight, because its completion could
// index a table that is gone.
void reset_resolver(void)
{
    for (size_t i = 0; i < dnschild_contexts_alloc; i++)
        free(dnschild_contexts[i]);
    free(dnschild_contexts);
    dnschild_contexts = nullptr;
    dnschild_contexts_alloc = 0;
    for (size_t i = 0; i < dnsworker_contexts_alloc; i++)
        free(dnsworker_contexts[i]);
    free(dnsworker_contexts);
    dnsworker_contexts = nullptr;
    dnsworker_contexts_alloc = 0;
    resolver_again_seen = 0;
    // The old index refers to a freed table; the next shared lookup reserves a new context.
    gai_shared_ctx = UINT_MAX;
}
