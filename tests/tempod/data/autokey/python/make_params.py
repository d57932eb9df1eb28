"""Identity parameters computed in Python alone (pow, modular inverse, a
Miller-Rabin test), independent of OpenSSL and of keymint: the values the
daemon's round-trip tests build keys from through the key layer.

  IFF: a 512-bit p with a 160-bit q, g of order q, b, v = g^(q - b) mod p
  GQ:  n of two 256-bit primes, b, u, v = (u^-1)^b mod n
  MV:  4 keys on 64-bit primes (256 bits): p = 2q + 1, the server's
       gbar, ghat, G and the clients' xbar, xhat; client 4 is revoked

The values are fixed by the seed; params.txt holds them as "name hex"
lines. Run it from anywhere: /usr/bin/python3 make_params.py
"""
import math
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))
rng = random.Random(20270101)


def is_prime(n, rounds=40):
    if n < 2:
        return False
    for sp in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
        if n % sp == 0:
            return n == sp
    d, s = n - 1, 0
    while d % 2 == 0:
        d, s = d // 2, s + 1
    for _ in range(rounds):
        a = rng.randrange(2, n - 1)
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def prime(bits):
    while True:
        c = rng.getrandbits(bits) | (1 << (bits - 1)) | 1
        if is_prime(c):
            return c


def iff():
    q = prime(160)
    while True:
        k = rng.getrandbits(512 - 160) | (1 << (512 - 161))
        p = k * q + 1
        if p.bit_length() == 512 and is_prime(p):
            break
    while True:
        g = pow(rng.randrange(2, p - 1), (p - 1) // q, p)
        if g != 1:
            break
    b = rng.randrange(1, q)
    v = pow(g, q - b, p)
    assert pow(g, b, p) * v % p == 1
    return {"iff_p": p, "iff_q": q, "iff_g": g, "iff_b": b, "iff_v": v}


def gq():
    n = prime(256) * prime(256)
    b = rng.randrange(2, n)
    while True:
        u = rng.randrange(2, n)
        if math.gcd(u, n) == 1:
            break
    v = pow(pow(u, -1, n), b, n)
    assert pow(u, b, n) * v % n == 1
    return {"gq_n": n, "gq_b": b, "gq_u": u, "gq_v": v}


def mv(nkeys=4, bits=64):
    s = []
    while len(s) < nkeys:
        c = prime(bits)
        if c not in s:
            s.append(c)
    while True:
        q = math.prod(s)
        p = 2 * q + 1
        if is_prime(p):
            break
        s[rng.randrange(nkeys)] = prime(bits)
    while True:
        g = rng.randrange(2, p - 1)
        if math.gcd(g, p - 1) == 1 and pow(g, q, p) == 1:
            break
    while True:
        x = [rng.randrange(2, q) for _ in range(nkeys)]
        if all(math.gcd(xj, q) == 1 for xj in x):
            break
    # coefficients of (t - x_1) .. (t - x_n) mod q, a[n] = 1
    a = [1]
    for xj in x:
        a = [((a[i - 1] if i > 0 else 0) - xj * (a[i] if i < len(a) else 0)) % q
             for i in range(len(a) + 1)]
    a[-1] = 1
    gi = [pow(g, ai, p) for ai in a]
    for xj in x:
        assert math.prod(pow(gi[i], pow(xj, i, q), p) for i in range(nkeys + 1)) % p == 1
    A = 1
    for xj in x:
        for i in range(nkeys):
            A = A * pow(gi[i], pow(xj, i, q), p) % p
    while True:
        b = rng.randrange(2, q)
        if math.gcd(b, q) == 1:
            break
    binv = pow(b, -1, q)
    xn = [pow(xj, nkeys, q) for xj in x]
    xbar = [binv * (sum(xn) - xn[j]) % q for j in range(nkeys)]
    xhat = [xn[j] * (q // s[j] + 1) % q for j in range(nkeys)]
    sq = q // s[-1]
    gbar, ghat, G = pow(A, sq, p), pow(g, sq, p), pow(g, sq * b % q, p)
    for j in range(nkeys):
        ok = pow(ghat, xhat[j], p) * pow(G, xbar[j], p) * gbar % p == 1
        assert ok == (j < nkeys - 1)
    out = {"mv_p": p, "mv_q": q, "mv_gbar": gbar, "mv_ghat": ghat, "mv_G": G}
    for j in range(nkeys):
        out[f"mv_xbar{j + 1}"] = xbar[j]
        out[f"mv_xhat{j + 1}"] = xhat[j]
    return out


def main():
    values = {}
    for part in (iff(), gq(), mv()):
        values.update(part)
    with open(os.path.join(HERE, "params.txt"), "w") as f:
        for name, value in values.items():
            f.write(f"{name} {value:x}\n")


if __name__ == "__main__":
    main()
