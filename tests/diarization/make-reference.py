#!/usr/bin/python3
"""Reference values for the diarization clustering tests.

Linkage, flat clusters and the assignment come from SciPy; the PLDA
transform, VBx and the clustering pass are a plain NumPy transcription of
their equations, sharing no code with the library. Inputs are drawn from fixed
seeds and written next to the expected results as one JSON file.

    make-reference.py <gen-plda-tables.py> <output.json>
"""
import importlib.util
import json
import math
import os
import sys

import numpy as np
import scipy.cluster.hierarchy as sch
import scipy.linalg
import scipy.optimize
import scipy.spatial.distance as ssd


def load_tables(path):
    spec = importlib.util.spec_from_file_location("plda_tables", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.make_tables()


def flat(a):
    return [float(v) for v in np.asarray(a, dtype=np.float64).ravel()]


# ---------------------------------------------------------------- linkage


def pdist_cases(rng):
    cases = []
    for n, d in [(2, 3), (17, 1), (40, 16), (64, 257)]:
        X = rng.standard_normal((n, d)) * rng.uniform(0.1, 10.0)
        cases.append({"n": n, "d": d, "X": flat(X), "out": flat(ssd.pdist(X))})
    return cases


def linkage_cases(rng):
    cases = []
    shapes = [(2, 2), (3, 2), (30, 5), (120, 8)]
    for n, d in shapes:
        X = rng.standard_normal((n, d))
        dist = ssd.pdist(X)
        cases.append({"n": n, "dist": flat(dist), "Z": flat(sch.linkage(dist, "centroid"))})
    # Length-normalised embeddings around a few speaker directions, as the
    # clustering pass sees them.
    centers = rng.standard_normal((6, 64))
    X = centers[rng.integers(0, 6, 150)] + 0.6 * rng.standard_normal((150, 64))
    X /= np.linalg.norm(X, axis=1, keepdims=True)
    dist = ssd.pdist(X)
    cases.append({"n": 150, "dist": flat(dist), "Z": flat(sch.linkage(dist, "centroid"))})
    return cases


def exhaustive_centroid_linkage(dist, n):
    """Centroid linkage by a full closest-pair scan at every merge, exactly as
    written: first pair in (lower slot, higher slot) order wins a tie, the
    merged cluster lives in the higher slot."""
    D = np.array(dist, dtype=np.float64)
    slot = list(range(n))
    size = [1] * n
    Z = np.zeros((n - 1, 4))

    def pos(i, j):
        i, j = min(i, j), max(i, j)
        return n * i - i * (i + 1) // 2 + (j - i - 1)

    for r in range(n - 1):
        best, a, b = math.inf, -1, -1
        for i in range(n - 1):
            if slot[i] < 0:
                continue
            for j in range(i + 1, n):
                if slot[j] >= 0 and D[pos(i, j)] < best:
                    best, a, b = D[pos(i, j)], i, j
        na, nb = size[a], size[b]
        Z[r] = [min(slot[a], slot[b]), max(slot[a], slot[b]), best, na + nb]
        slot[a], slot[b], size[b] = -1, n + r, na + nb
        for k in range(n):
            if slot[k] < 0 or k == b:
                continue
            dka, dkb = D[pos(k, a)], D[pos(k, b)]
            q = na * dka * dka + nb * dkb * dkb - na * nb * best * best / (na + nb)
            D[pos(k, b)] = math.sqrt(q / (na + nb)) if q >= 0 else 0.0
    return Z


def tie_cases(rng):
    """Points on small integer grids: many equal distances, so the tie-breaks
    decide the tree. The reference is the exhaustive scan above."""
    cases = []
    for n, d, span in [(12, 1, 5), (40, 2, 4), (60, 3, 3)]:
        X = rng.integers(0, span, (n, d)).astype(np.float64)
        dist = ssd.pdist(X)
        cases.append({"n": n, "dist": flat(dist), "Z": flat(exhaustive_centroid_linkage(dist, n))})
    return cases


def fcluster_cases(rng, linkage):
    cases = []
    for case in linkage:
        n = case["n"]
        Z = np.array(case["Z"]).reshape(n - 1, 4)
        heights = np.sort(Z[:, 2])
        thresholds = [0.0, float(np.median(heights)), float(heights[-1]) + 1.0, 0.6]
        if n > 4:
            thresholds.append(float(0.5 * (heights[n // 3] + heights[n // 3 + 1])))
        for t in thresholds:
            labels = sch.fcluster(Z, t, criterion="distance")
            cases.append({"n": n, "Z": case["Z"], "t": t, "labels": [int(v) for v in labels]})
    return cases


def assignment_cases(rng):
    cases = []
    for rows, cols in [(1, 1), (1, 5), (3, 3), (2, 3), (6, 6), (5, 9), (12, 12), (20, 31)]:
        cost = rng.uniform(-3.0, 7.0, (rows, cols))
        r, c = scipy.optimize.linear_sum_assignment(cost)
        col_of_row = [-1] * rows
        for i, j in zip(r, c):
            col_of_row[int(i)] = int(j)
        cases.append({"cost": [flat(row) for row in cost], "col_of_row": col_of_row,
                      "total": float(cost[r, c].sum())})
    return cases


# ---------------------------------------------------------------- PLDA


def plda_setup(mean1, mean2, lda, mu, tr, psi, lda_dim, row0=None):
    """Returns (mean1, mean2, lda, mu, tr_out, psi_out) in float64."""
    n = tr.shape[0]
    W = np.linalg.inv(tr.T @ tr)
    M = tr.T / np.maximum(psi, 1e-12)[None, :]
    B = np.linalg.inv(M @ tr)
    lam, E = scipy.linalg.eigh(B, W)
    if row0 is not None:
        for i in range(n):
            if E[0, i] * row0[i] < 0:
                E[:, i] = -E[:, i]
    kept = max(0, min(lda_dim, n))
    psi_out = lam[::-1][:kept].copy()
    tr_out = E[:, ::-1].T.copy()
    return (np.asarray(mean1, np.float64), np.asarray(mean2, np.float64), np.asarray(lda, np.float64),
            np.asarray(mu, np.float64), tr_out, psi_out)


def l2_rows(Y):
    norms = np.sqrt((Y * Y).sum(axis=1))
    out = Y.copy()
    big = norms > 1e-12
    out[big] = Y[big] / norms[big, None]
    return out


def xvec_tf(model, X):
    mean1, mean2, lda = model[0], model[1], model[2]
    Y = l2_rows(X - mean1[None, :]) * math.sqrt(lda.shape[0])
    Z = Y @ lda
    Z = l2_rows(Z - mean2[None, :]) * math.sqrt(lda.shape[1])
    return Z


def plda_tf(model, X, lda_dim):
    mu, tr = model[3], model[4]
    Z = (X - mu[None, :]) @ tr.T
    return Z[:, :lda_dim] if Z.shape[1] > lda_dim else Z


def builtin_model(tables):
    return plda_setup(tables["xvec_mean1"], tables["xvec_mean2"], tables["xvec_lda"], tables["plda_mu"],
                      tables["plda_tr"].reshape(128, 128), tables["plda_psi"], 128, tables["row0"])


def plda_cases(rng, tables):
    model = builtin_model(tables)
    X = rng.standard_normal((12, 256))
    X[3] = tables["xvec_mean1"]  # a row equal to the mean: zero norm after centring
    xv = xvec_tf(model, X)
    builtin = {"X": flat(X), "xvec": flat(xv), "fea": flat(plda_tf(model, xv, 128)),
               "psi": flat(model[5]), "tr": flat(model[4])}

    # A small model that is not the built-in one: eigenvector signs are the
    # solver's own, so the test compares them up to sign.
    n, rows = 6, 10
    lda = np.linalg.qr(rng.standard_normal((rows, n)))[0].astype(np.float32)
    mean1 = 0.1 * rng.standard_normal(rows)
    mean2 = (0.1 * rng.standard_normal(n)).astype(np.float32)
    mu = 0.1 * rng.standard_normal(n)
    tr = rng.standard_normal((n, n)) + 2.0 * np.eye(n)
    psi = np.array([9.0, 5.0, 3.0, 1.5, 0.7, 0.2])
    lda_dim = 4
    small = plda_setup(mean1, mean2, lda, mu, tr, psi, lda_dim)
    Xs = rng.standard_normal((7, rows))
    xs = xvec_tf(small, Xs)
    other = {"n": n, "rows": rows, "lda_dim": lda_dim, "mean1": flat(mean1), "mean2": flat(mean2),
             "lda": flat(lda), "mu": flat(mu), "tr_in": flat(tr), "psi_in": flat(psi), "X": flat(Xs),
             "xvec": flat(xs), "fea": flat(plda_tf(small, xs, lda_dim)), "psi": flat(small[5]),
             "tr": flat(small[4])}
    return {"builtin": builtin, "other": other}


# ---------------------------------------------------------------- VBx


def softmax_rows(X):
    m = X.max(axis=1, keepdims=True)
    e = np.exp(X - m)
    return e / np.maximum(e.sum(axis=1, keepdims=True), 1e-300)


def vbx(ahc_init, fea, Phi, Fa, Fb, max_iters, init_smoothing, epsilon):
    N, D = fea.shape
    K = max(0, int(max(ahc_init)) if len(ahc_init) else 0) + 1
    Q = np.zeros((N, K))
    Q[np.arange(N), ahc_init] = 1.0
    gamma = softmax_rows(init_smoothing * Q) if init_smoothing >= 0 else Q
    pi = np.full(K, 1.0 / K)
    G = -0.5 * ((fea ** 2).sum(axis=1) + D * 1.8378770664093453)
    rho = fea * np.sqrt(Phi)[None, :]
    ratio = Fa / Fb
    previous, delta, ran = 0.0, 0.0, max(max_iters, 0)
    gammas, pis = [], []
    for ii in range(max(max_iters, 0)):
        Nk = gamma.sum(axis=0)
        invL = 1.0 / (1.0 + ratio * Nk[:, None] * Phi[None, :])
        alpha = ratio * invL * (gamma.T @ rho)
        c = 0.5 * ((invL + alpha ** 2) * Phi[None, :]).sum(axis=1)
        logp = Fa * (rho @ alpha.T - c[None, :] + G[:, None])
        x = logp + np.log(pi + 1e-8)[None, :]
        m = x.max(axis=1)
        L = m + np.log(np.maximum(np.exp(x - m[:, None]).sum(axis=1), 1e-300))
        gamma = np.exp(x - L[:, None])
        pi = gamma.sum(axis=0)
        pi = pi / pi.sum()
        gammas.append(gamma.copy())
        pis.append(pi.copy())
        elbo = L.sum() + 0.5 * Fb * (np.log(invL) - invL - alpha ** 2 + 1.0).sum()
        if ii > 0:
            delta = elbo - previous
        previous = elbo
        if epsilon >= 0 and ii > 0 and delta < epsilon:
            ran = ii + 1
            break
    return gamma, pi, ran, delta, gammas, pis


def vbx_cases(rng):
    cases = []

    def add(N, D, K, Fa, Fb, max_iters, smoothing, epsilon, spread=1.0):
        centers = 3.0 * rng.standard_normal((K, D))
        truth = rng.integers(0, K, N)
        fea = centers[truth] + spread * rng.standard_normal((N, D))
        ahc = np.array([(t + (1 if rng.uniform() < 0.15 else 0)) % K for t in truth])
        ahc = np.unique(ahc, return_inverse=True)[1]
        Phi = np.sort(rng.uniform(0.2, 8.0, D))[::-1].copy()
        gamma, pi, ran, delta, gammas, pis = vbx(ahc, fea, Phi, Fa, Fb, max_iters, smoothing, epsilon)
        cases.append({"ahc_init": [int(v) for v in ahc], "N": N, "D": D, "fea": flat(fea), "Phi": flat(Phi),
                      "Fa": Fa, "Fb": Fb, "max_iters": max_iters, "init_smoothing": smoothing,
                      "epsilon": epsilon, "K": int(gamma.shape[1]), "gamma": flat(gamma), "pi": flat(pi),
                      "iterations": ran, "last_elbo_delta": delta,
                      "history_first_gamma": flat(gammas[0]) if gammas else [],
                      "history_first_pi": flat(pis[0]) if pis else []})

    add(80, 12, 4, 0.07, 0.8, 20, 7.0, 1e-4)      # the pipeline's settings
    add(50, 8, 3, 0.3, 0.5, 10, -1.0, 1e-4)       # one-hot start
    add(40, 6, 5, 0.07, 0.8, 6, 7.0, -1.0)        # never stops early
    add(30, 5, 1, 0.07, 0.8, 5, 7.0, 1e-4)        # one cluster
    add(25, 4, 3, 0.07, 0.8, 0, 7.0, 1e-4)        # no iteration
    add(200, 128, 7, 0.07, 0.8, 20, 7.0, 1e-4, spread=2.0)
    return cases


# ---------------------------------------------------------------- clustering pass


def clustering_pass(model, C, F, S, D, emb, seg, threshold=0.6, Fa=0.07, Fb=0.8, max_iters=20,
                    smoothing=7.0, min_active_ratio=0.2):
    emb3 = emb.reshape(C, S, D).astype(np.float64)
    seg3 = seg.reshape(C, F, S).astype(np.float64)
    hard = np.zeros(C * S, dtype=np.int64)
    chunk_idx, speaker_idx = [], []
    for c in range(C):
        totals = seg3[c].sum(axis=1)
        for s in range(S):
            clean = seg3[c, totals == 1.0, s].sum()
            if clean >= min_active_ratio * F and not np.isnan(emb3[c, s]).any():
                chunk_idx.append(c)
                speaker_idx.append(s)
    T = len(chunk_idx)
    if T < 2:
        return hard, {"T": T}
    train = emb3[chunk_idx, speaker_idx]
    normed = l2_rows(train)
    labels = sch.fcluster(sch.linkage(ssd.pdist(normed), "centroid"), threshold, criterion="distance")
    ahc = np.unique(labels, return_inverse=True)[1]
    fea = plda_tf(model, xvec_tf(model, train), 128)
    Phi = model[5][:fea.shape[1]]
    gamma, pi, ran, delta, _, _ = vbx(ahc, fea, Phi, Fa, Fb, max_iters, smoothing, 1e-4)
    kept = [k for k in range(len(pi)) if pi[k] > 1e-7]
    w = gamma[:, kept]
    centroids = (w.T @ train) / w.sum(axis=0)[:, None]
    allv = emb3.reshape(C * S, D)
    dots = allv @ centroids.T
    norms = np.maximum(np.sqrt((allv ** 2).sum(axis=1)), 1e-12)
    cnorms = np.maximum(np.sqrt((centroids ** 2).sum(axis=1)), 1e-12)
    soft = 2.0 - (1.0 - dots / (norms[:, None] * cnorms[None, :]))
    finite = np.isfinite(soft)
    r = soft[finite].min() if finite.any() else 0.0
    inactive = seg3.sum(axis=1).reshape(C * S) == 0.0
    soft[inactive, :] = r - 1.0
    soft[~np.isfinite(soft)] = r
    K = len(kept)
    n = max(S, K)
    for c in range(C):
        block = soft[c * S:(c + 1) * S]
        mx = block.max()
        cost = np.full((n, n), mx + 1.0)
        cost[:S, :K] = mx - block
        rows, cols = scipy.optimize.linear_sum_assignment(cost)
        for i, j in zip(rows, cols):
            if i < S:
                hard[c * S + i] = j if j < K else -2
    hard[inactive] = -2
    return hard, {"T": T, "K": K, "iterations": ran, "delta": delta}


def pass_case(rng, model, C, F, S, speakers, noise, nan_pairs=(), overlap_only=(), silent=()):
    D = 256
    centers = rng.standard_normal((speakers, D))
    emb = np.zeros((C, S, D), np.float32)
    seg = np.zeros((C, F, S), np.float32)
    for c in range(C):
        who = rng.choice(speakers, size=min(S, speakers), replace=False)
        for s in range(S):
            emb[c, s] = centers[who[s % len(who)]] + noise * rng.standard_normal(D)
            lo = (s * F) // S
            hi = ((s + 1) * F) // S
            seg[c, lo:hi, s] = 1.0
        # Some frames with two speakers at once.
        f = int(rng.integers(0, F))
        seg[c, f, :] = 0.0
        seg[c, f, :2] = 1.0
    for c, s in silent:
        seg[c, :, s] = 0.0
    for c, s in overlap_only:
        # Active in every frame, but never alone.
        seg[c, :, s] = 1.0
        seg[c, :, (s + 1) % S] = 1.0
    for c, s in nan_pairs:
        emb[c, s, 5] = np.nan
    hard, info = clustering_pass(model, C, F, S, D, emb.ravel(), seg.ravel())
    out = {"C": C, "F": F, "S": S, "D": D, "embeddings": [None if math.isnan(v) else v for v in flat(emb)],
           "segmentations": flat(seg), "hard_clusters": [int(v) for v in hard]}
    out.update({k: (float(v) if isinstance(v, float) else int(v)) for k, v in info.items()})
    return out


def pass_cases(rng, tables):
    model = builtin_model(tables)
    return [
        pass_case(rng, model, 24, 30, 3, 4, 0.35, nan_pairs=[(2, 1)], overlap_only=[(5, 0)], silent=[(7, 2)]),
        pass_case(rng, model, 20, 24, 3, 2, 0.3, silent=[(1, 0), (4, 2)]),   # more local speakers than clusters
        pass_case(rng, model, 16, 40, 2, 6, 0.4),
    ]


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make-reference.py <gen-plda-tables.py> <output.json>")
    tables = load_tables(sys.argv[1])
    rng = np.random.default_rng(7)
    linkage = linkage_cases(rng)
    reference = {
        "pdist": pdist_cases(rng),
        "linkage": linkage,
        "linkage_ties": tie_cases(rng),
        "fcluster": fcluster_cases(rng, linkage),
        "assignment": assignment_cases(rng),
        "plda": plda_cases(rng, tables),
        "vbx": vbx_cases(rng),
        "pass": pass_cases(rng, tables),
    }
    tmp = sys.argv[2] + ".tmp"
    with open(tmp, "w") as out:
        json.dump(reference, out, allow_nan=False)
    os.replace(tmp, sys.argv[2])


if __name__ == "__main__":
    main()
