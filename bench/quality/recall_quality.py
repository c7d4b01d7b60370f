#!/usr/bin/env python3
"""Recall quality of tamrid against two baselines on the same local models.

Starts tamri-models and tamrid (SQLite store in a temporary directory, Redis when redis-server is
installed) from a release build, commits every memory of memories.tsv through the API, waits until
distillation has stored their facts, then asks every query of queries.tsv three ways:

  cosine         cosine of tamri-models embeddings over the raw memory texts
  cosine+rerank  the cosine top 50 reordered by one /v1/rerank call (the rest keep cosine order)
  service        POST /api/v1/recall (limit 10, default diversity)

A recall result counts for the memory whose episode it was distilled from. Reported per split
(en, zh, mixed, cross) and overall: recall@1, recall@5, recall@10 and MRR over the first 10.

  bench/quality/recall_quality.py [--build build/bench-rel] [--json out.json] [--show-misses] [--keep]
                                  [--diversity X]
"""

import argparse
import collections
import json
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
KEY = "quality-key"
NS = "quality"
PAD_NS = "quality-pad"
RERANK_POOL = 50
CUTOFF = 10


def read_tsv(name, width):
    rows = []
    with open(os.path.join(HERE, name), encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            parts = line.split("\t")
            if len(parts) != width:
                sys.exit(f"{name}: expected {width} tab-separated fields: {line!r}")
            rows.append(parts)
    return rows


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, what):
    deadline = time.time() + 30
    while time.time() < deadline:
        if proc.poll() is not None:
            sys.exit(f"{what} exited with status {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.1)
    sys.exit(f"{what} did not listen on {port}")


class Client:
    def __init__(self, base):
        self.base = base
        self.n = 0

    def post(self, path, body, headers=None):
        req = urllib.request.Request(self.base + path, data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json", **(headers or {})})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return r.status, json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode(errors="replace")

    def api(self, path, body=None):
        # A new agent id per request keeps the per-agent rate limiter out of the measurement.
        self.n += 1
        headers = {"X-API-Key": KEY, "X-Agent-ID": f"quality-{self.n}"}
        return self.post(path, body if body is not None else {}, headers)


def cosine_rank(qv, vecs):
    scores = [sum(a * b for a, b in zip(qv, v)) for v in vecs]
    return sorted(range(len(vecs)), key=lambda i: -scores[i])


def metrics(ranks):
    n = len(ranks)
    if n == 0:
        return {}
    hit = lambda k: sum(1 for r in ranks if r is not None and r <= k) / n
    mrr = sum(1.0 / r for r in ranks if r is not None and r <= CUTOFF) / n
    return {"n": n, "r@1": hit(1), "r@5": hit(5), "r@10": hit(10), "mrr": mrr}


def first_rank(labels, expected):
    for i, label in enumerate(labels[:CUTOFF]):
        if label == expected:
            return i + 1
    return None


def start_services(args, work):
    bindir = os.path.join(ROOT, args.build, "bin")
    for b in ("tamrid", "tamri-models"):
        if not os.access(os.path.join(bindir, b), os.X_OK):
            sys.exit(f"missing {bindir}/{b} (build the release tree first, see bench/README.md)")
    procs = []
    mport, port = free_port(), free_port()
    log = lambda name: open(os.path.join(work, name), "w")
    models = subprocess.Popen([os.path.join(bindir, "tamri-models"), "--host", "127.0.0.1",
                               "--port", str(mport)], stdout=log("models.log"), stderr=subprocess.STDOUT)
    procs.append(models)
    wait_port(mport, models, "tamri-models")
    m = f"http://127.0.0.1:{mport}/v1"
    env = {"PATH": os.environ.get("PATH", ""), "PORT": str(port), "API_KEY": KEY,
           "STORAGE_BACKEND": "sqlite", "SQLITE_PATH": os.path.join(work, "tamri.db"),
           "GRAPH_PATH": os.path.join(work, "graph.db"), "VLLM_ENDPOINT": m + "/embeddings",
           "RERANK_ENDPOINT": m + "/rerank", "LLM_ENDPOINT": m + "/chat/completions",
           "LLM_API_ENDPOINT": m + "/chat/completions",
           "TAMRI_IPC_SOCKET": os.path.join(work, "ipc.sock"),
           "LANCEDB_SOCKET": os.path.join(work, "ipc.sock"),
           "OBSIDIAN_VAULT": os.path.join(work, "vault")}
    if shutil.which("redis-server"):
        rport = free_port()
        redis = subprocess.Popen(["redis-server", "--port", str(rport), "--bind", "127.0.0.1",
                                  "--save", "", "--appendonly", "no"], stdout=log("redis.log"),
                                 stderr=subprocess.STDOUT)
        procs.append(redis)
        wait_port(rport, redis, "redis-server")
        env["REDIS_ADDR"] = f"127.0.0.1:{rport}"
    tamrid = subprocess.Popen([os.path.join(bindir, "tamrid")], cwd=work, env=env,
                              stdout=log("tamrid.out"), stderr=log("tamrid.err"))
    procs.append(tamrid)
    wait_port(port, tamrid, "tamrid")
    return procs, f"http://127.0.0.1:{port}", f"http://127.0.0.1:{mport}"


def commit_all(api, memories):
    episode_label = {}
    merged_label = {}
    for mid, _, text in memories:
        status, body = api.api("/api/v1/commit", {"agent_id": "quality", "namespace": NS,
                                                  "content": text, "category": "general"})
        if status not in (200, 201) or not isinstance(body, dict):
            sys.exit(f"commit of {mid} failed: {status} {body}")
        episode_label[body["episode_id"]] = mid
        if body.get("memory_id"):
            merged_label[body["memory_id"]] = mid
    return episode_label, merged_label


def wait_distilled(api, db_path):
    """Waits until no committed episode waits for the engine and no memory arrived for 2 s. A
    partial batch waits in the engine's queue for more episodes; filler commits in another
    namespace complete it."""
    deadline = time.time() + 600
    pad = 0
    last_count, last_change = -1, time.time()
    while time.time() < deadline:
        _, status = api.api("/api/v1/distill/status")
        queued = status.get("queue_len", 0) if isinstance(status, dict) else 0
        if queued:
            pad += 1
            api.api("/api/v1/commit", {"agent_id": "quality-pad", "namespace": PAD_NS,
                                       "content": f"filler note number {pad} about nothing in particular"})
        with sqlite3.connect(db_path, timeout=5) as db:
            waiting = db.execute(
                "SELECT count(*) FROM episodes WHERE namespace=? AND distill_status='queued'",
                (NS,)).fetchone()[0]
            count = db.execute("SELECT count(*) FROM memories WHERE namespace=?",
                               (NS,)).fetchone()[0]
        if count != last_count:
            last_count, last_change = count, time.time()
        if count and not waiting and not queued and time.time() - last_change > 2:
            return count
        time.sleep(0.2)
    sys.exit("distillation did not finish within 600 s")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/bench-rel")
    ap.add_argument("--json", help="write the figures to this file")
    ap.add_argument("--diversity", type=float,
                    help="diversity of the service's recalls (default: the service's own; the "
                         "service reads 0 as its default, so pass 1e-9 for relevance only)")
    ap.add_argument("--keep", action="store_true",
                    help="keep the working directory (database, logs) and print its path")
    ap.add_argument("--show-misses", action="store_true",
                    help="print the queries the service misses in its top 5")
    args = ap.parse_args()

    memories = read_tsv("memories.tsv", 3)
    queries = read_tsv("queries.tsv", 3)
    ids = {m[0] for m in memories}
    for split, mid, q in queries:
        if mid not in ids:
            sys.exit(f"query {q!r} expects unknown memory {mid}")

    work = tempfile.mkdtemp(prefix="tamri-quality-")
    procs = []
    try:
        procs, url, murl = start_services(args, work)
        api = Client(url)
        models = Client(murl)

        t0 = time.time()
        episode_label, merged_label = commit_all(api, memories)
        stored = wait_distilled(api, os.path.join(work, "tamri.db"))
        print(f"{len(memories)} memories committed, {stored} memories stored after distillation "
              f"({time.time() - t0:.1f} s); {len(queries)} queries")

        # Which committed memory each stored memory came from (in any namespace: facts about
        # shared matter, such as servers and ports, are stored in "shared").
        label_of = dict(merged_label)
        with sqlite3.connect(os.path.join(work, "tamri.db"), timeout=5) as db:
            for mem_id, derived in db.execute("SELECT id, derived_from FROM memories"):
                if derived in episode_label:
                    label_of[mem_id] = episode_label[derived]

        texts = [m[2] for m in memories]
        labels = [m[0] for m in memories]
        _, emb = models.post("/v1/embeddings", {"input": texts})
        vecs = [d["embedding"] for d in emb["data"]]
        _, qemb = models.post("/v1/embeddings", {"input": [q[2] for q in queries]})
        qvecs = [d["embedding"] for d in qemb["data"]]

        ranks = collections.defaultdict(lambda: collections.defaultdict(list))
        per_query = []
        misses = []
        for (split, expected, q), qv in zip(queries, qvecs):
            order = cosine_rank(qv, vecs)
            pool = order[:RERANK_POOL]
            _, rr = models.post("/v1/rerank", {"query": q, "documents": [texts[i] for i in pool]})
            reranked = [pool[r["index"]] for r in rr["results"]] + order[RERANK_POOL:]
            ask = {"query": q, "namespace": NS, "limit": 10, "agent_id": "quality"}
            if args.diversity is not None:
                ask["diversity"] = args.diversity
            status, body = api.api("/api/v1/recall", ask)
            if status != 200:
                sys.exit(f"recall failed: {status} {body}")
            got = [label_of.get(r["id"], "?") for r in (body.get("results") or [])]
            found = {
                "cosine": first_rank([labels[i] for i in order], expected),
                "cosine+rerank": first_rank([labels[i] for i in reranked], expected),
                "service": first_rank(got, expected),
            }
            per_query.append({"split": split, "expected": expected, "query": q, "ranks": found,
                              "service_top": got})
            for method, r in found.items():
                ranks[method][split].append(r)
                ranks[method]["all"].append(r)
            if args.show_misses and (found["service"] is None or found["service"] > 5):
                misses.append((split, expected, q, found, [r["content"][:60]
                                                          for r in (body.get("results") or [])[:3]]))

        figures = {m: {s: metrics(v) for s, v in per.items()} for m, per in ranks.items()}
        splits = ["en", "zh", "mixed", "cross", "all"]
        print(f"{'method':<14} {'split':<6} {'n':>4} {'R@1':>6} {'R@5':>6} {'R@10':>6} {'MRR':>6}")
        for method in ("cosine", "cosine+rerank", "service"):
            for s in splits:
                f = figures[method].get(s)
                if f:
                    print(f"{method:<14} {s:<6} {f['n']:>4} {f['r@1']:>6.3f} {f['r@5']:>6.3f} "
                          f"{f['r@10']:>6.3f} {f['mrr']:>6.3f}")
        for split, expected, q, found, top in misses:
            print(f"miss [{split}] {expected} {q!r} ranks {found} top {top}")
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"figures": figures, "queries": per_query}, f, indent=1,
                          ensure_ascii=False)
    finally:
        for p in reversed(procs):
            p.terminate()
        for p in reversed(procs):
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        if args.keep:
            print(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
