// Generic singly linked first-in first-out queue.
//
// Any record type T whose first field is `T *link` can be queued. The
// header holds `phead`, the first element (null when empty), and `pptail`,
// the address of the link field that points to the last element: &phead
// for a one-element queue, otherwise the link field of the element before
// the last; null when empty.
//
// Every operation checks the queue's consistency before and after; a broken
// queue is a broken contract (REQUIRE, reported with source "recvbuff").
// Append and take-head check in constant time (check_gen_fifo_ends); the
// unlink, which walks the queue anyway, and explicit callers of
// check_gen_fifo_consistency walk it from the head.
// The operations neither allocate nor log, so they may run inside a signal
// handler on a queue the main line has blocked that signal for.
#pragma once

#include <cstddef>
#include <type_traits>

template <typename T>
struct gen_fifo {
    T *phead = nullptr;   // first element
    T **pptail = nullptr; // link field that points to the last element
};

// Reports a failed queue check and aborts (defined in recvbuf.cpp).
[[noreturn]] void gen_fifo_require_failed(int line, const char *cond);

// Checks both invariants of the queue header with REQUIRE.
template <typename T>
inline void check_gen_fifo_consistency(const gen_fifo<T> *pf)
{
    static_assert(std::is_same_v<decltype(std::declval<T &>().link), T *>,
                  "gen_fifo elements begin with a link to their own type");
    if (!((nullptr == pf->phead && nullptr == pf->pptail) ||
          (nullptr != pf->phead && nullptr != pf->pptail)))
        gen_fifo_require_failed(__LINE__,
            "(0L == pf->phead && 0L == pf->pptail) || "
            "(0L != pf->phead && 0L != pf->pptail)");

    T *const *pptail = &pf->phead;
    if (pf->phead != nullptr)
        while ((*pptail)->link != nullptr)
            pptail = &(*pptail)->link;
    if (!(nullptr == pf->pptail || pptail == pf->pptail))
        gen_fifo_require_failed(__LINE__, "0L == pf->pptail || pptail == pf->pptail");
}

// The same two invariants, checked at the header and the tail alone: both
// fields null or both set, and pptail holding an element whose link is null
// (the last one). Constant time, so that the operations below, which run on
// the full-buffer queue inside the SIGIO handler once per datagram, do not
// walk the queue: a walk per operation made a long queue quadratic to fill
// and to empty. The failed conditions read as those of the full check.
template <typename T>
inline void check_gen_fifo_ends(const gen_fifo<T> *pf)
{
    if (!((nullptr == pf->phead && nullptr == pf->pptail) ||
          (nullptr != pf->phead && nullptr != pf->pptail)))
        gen_fifo_require_failed(__LINE__,
            "(0L == pf->phead && 0L == pf->pptail) || "
            "(0L != pf->phead && 0L != pf->pptail)");
    if (!(nullptr == pf->pptail || (nullptr != *pf->pptail && nullptr == (*pf->pptail)->link)))
        gen_fifo_require_failed(__LINE__, "0L == pf->pptail || pptail == pf->pptail");
}

// True when the queue holds no element.
template <typename T>
inline bool gen_fifo_empty(const gen_fifo<T> *pf)
{
    return pf->phead == nullptr;
}

// Appends an element at the tail; its link is cleared.
template <typename T>
inline void gen_fifo_append(gen_fifo<T> *pf, T *elem)
{
    check_gen_fifo_ends(pf);
    elem->link = nullptr;
    if (pf->phead == nullptr) {
        pf->phead = elem;
        pf->pptail = &pf->phead;
    } else {
        T *last = *pf->pptail;
        last->link = elem;
        pf->pptail = &last->link;
    }
    check_gen_fifo_ends(pf);
}

// Takes the first element off the queue (null when empty); its link is
// cleared.
template <typename T>
inline T *gen_fifo_take_head(gen_fifo<T> *pf)
{
    check_gen_fifo_ends(pf);
    T *elem = pf->phead;
    if (elem != nullptr) {
        pf->phead = elem->link;
        if (pf->phead == nullptr)
            pf->pptail = nullptr;
        else if (pf->pptail == &elem->link)
            pf->pptail = &pf->phead;
        elem->link = nullptr;
    }
    check_gen_fifo_ends(pf);
    return elem;
}

// Unlinks a given element wherever it stands; returns it, or null when it
// is not in the queue (the queue is then unchanged). Its link is cleared.
template <typename T>
inline T *gen_fifo_unlink(gen_fifo<T> *pf, T *elem)
{
    check_gen_fifo_consistency(pf);
    T **pp = &pf->phead;
    while (*pp != nullptr && *pp != elem)
        pp = &(*pp)->link;
    if (*pp == nullptr) {
        check_gen_fifo_consistency(pf);
        return nullptr;
    }
    *pp = elem->link;
    elem->link = nullptr;
    if (pf->phead == nullptr) {
        pf->pptail = nullptr;
    } else {
        T **pptail = &pf->phead;
        while ((*pptail)->link != nullptr)
            pptail = &(*pptail)->link;
        pf->pptail = pptail;
    }
    check_gen_fifo_consistency(pf);
    return elem;
}
