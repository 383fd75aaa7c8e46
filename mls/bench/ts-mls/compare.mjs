// The MLS operations of mls_bench beside the same operations of ts-mls (a general MLS library in
// TypeScript) on the same algorithms (X-Wing, HKDF-SHA256, ChaCha20-Poly1305, SHA-256, Ed25519),
// in turns: each operation of each round runs mls_bench once and ts-mls once, so the load of the
// moment weighs on both, and the ratio of a row is the median of its rounds' ratios.
//
//   node compare.mjs MLS_BENCH [ROUNDS]
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { cpus, loadavg } from "node:os";
import * as mls from "ts-mls";

const bench = process.argv[2];
const rounds = Number(process.argv[3] ?? 5);
if (!bench) {
  console.error("usage: node compare.mjs MLS_BENCH [ROUNDS]");
  process.exit(2);
}
const target = 20;
const version = JSON.parse(
  readFileSync(new URL("node_modules/ts-mls/package.json", import.meta.url), "utf8"),
).version;

// ts-mls names its suites; its built-in X-Wing suites hash with SHA-512, so it is told the
// algorithms of this library's suite.
const cs = await mls.getCiphersuiteImpl({
  hash: "SHA-256",
  hpke: { kem: "X-Wing", aead: "CHACHA20POLY1305", kdf: "HKDF-SHA256" },
  signature: "Ed25519",
  name: "MLS_256_XWING_CHACHA20POLY1305_SHA512_Ed25519",
});
const text = (s) => new TextEncoder().encode(s);
const keyPackage = (i) =>
  mls.generateKeyPackage(
    { credentialType: "basic", identity: text(`member-${i}`) },
    mls.defaultCapabilities(),
    mls.defaultLifetime,
    [],
    cs,
  );
const process1 = async (state, message) => {
  const r = await mls.processPrivateMessage(state, message.privateMessage, mls.emptyPskIndex, cs);
  return r.newState;
};
const commit = (state, proposals) =>
  mls.createCommit({ state, cipherSuite: cs }, { extraProposals: proposals, ratchetTreeExtension: true });
const add = (kp) => ({ proposalType: "add", add: { keyPackage: kp.publicPackage } });

// A group of `size` seen by its creator and its second member, grown as mls_bench grows it: each
// newcomer commits an update right after joining.
const groups = new Map();
async function groupOf(size) {
  if (groups.has(size)) return groups.get(size);
  const creator = await keyPackage(0);
  let alice = await mls.createGroup(text(`bench-${size}`), creator.publicPackage, creator.privatePackage, [], cs);
  let bob;
  for (let i = 1; i < size; ++i) {
    const kp = await keyPackage(i);
    const c = await commit(alice, [add(kp)]);
    if (bob) bob = await process1(bob, c.commit);
    alice = c.newState;
    let joined = await mls.joinGroup(c.welcome, kp.publicPackage, kp.privatePackage, mls.emptyPskIndex, cs);
    const u = await commit(joined, []);
    alice = await process1(alice, u.commit);
    if (bob) bob = await process1(bob, u.commit);
    joined = u.newState;
    if (i === 1) bob = joined;
  }
  const g = { alice, bob };
  groups.set(size, g);
  return g;
}

// Microseconds a call of `run`, `prepare` (untimed) making each call's input; at least `ms` in all.
async function timed(prepare, run, ms = 300) {
  await run(await prepare());
  let spent = 0n;
  let n = 0;
  const began = process.hrtime.bigint();
  while (n < 3 || (spent < BigInt(ms) * 1000000n && process.hrtime.bigint() - began < 20n * BigInt(ms) * 1000000n)) {
    const input = await prepare();
    const t = process.hrtime.bigint();
    await run(input);
    spent += process.hrtime.bigint() - t;
    ++n;
  }
  return Number(spent) / 1000 / n;
}

const kib = new Uint8Array(1024).fill(0x61);

// Each row: what it times, the mls_bench benchmark, and the same work in ts-mls.
const rows = [
  {
    name: "key package made",
    ours: "BM_KeyPackageCreate",
    ts: () => timed(async () => 0, () => keyPackage(1)),
  },
  {
    // This library's creation makes the creator's leaf (its HPKE key and signature); ts-mls is
    // given a key package, so the same two are made beside its creation.
    name: "group created, with the creator's leaf key",
    ours: "BM_GroupCreate",
    ts: async () => {
      const kp = await keyPackage(0);
      const signer = await cs.signature.keygen();
      const tbs = mls.encodeMlsMessage({ keyPackage: kp.publicPackage, wireformat: "mls_key_package", version: "mls10" });
      return timed(
        async () => 0,
        async () => {
          await cs.hpke.generateKeyPair();
          await cs.signature.sign(signer.signKey, tbs);
          await mls.createGroup(text("bench-create"), kp.publicPackage, kp.privatePackage, [], cs);
        },
      );
    },
  },
  ...[2, 10, 100].flatMap((n) => [
    {
      // A commit of adds alone needs no update path; ts-mls leaves it out, and so does this row.
      name: `add one, the whole commit and Welcome (${n})`,
      ours: `BM_CommitAddOneWithoutPath/${n}`,
      ts: async () => {
        const g = await groupOf(n);
        const kp = await keyPackage(9999);
        return timed(async () => 0, () => commit(g.alice, [add(kp)]));
      },
    },
    {
      name: `that add processed by a member (${n})`,
      ours: `BM_ProcessCommitAddOneWithoutPath/${n}`,
      ts: async () => {
        const g = await groupOf(n);
        const c = await commit(g.alice, [add(await keyPackage(9999))]);
        return timed(async () => 0, () => process1(g.bob, c.commit));
      },
    },
    {
      name: `joined from its Welcome (${n})`,
      ours: `BM_JoinFromWelcome/${n}`,
      ts: async () => {
        const g = await groupOf(n);
        const kp = await keyPackage(9999);
        const c = await commit(g.alice, [add(kp)]);
        return timed(
          async () => 0,
          () => mls.joinGroup(c.welcome, kp.publicPackage, kp.privatePackage, mls.emptyPskIndex, cs),
        );
      },
    },
    {
      name: `update commit (${n})`,
      ours: `BM_CommitUpdate/${n}`,
      ts: async () => {
        const g = await groupOf(n);
        return timed(async () => 0, () => commit(g.alice, []));
      },
    },
    {
      name: `update commit processed (${n})`,
      ours: `BM_ProcessCommitUpdate/${n}`,
      ts: async () => {
        const g = await groupOf(n);
        const c = await commit(g.alice, []);
        return timed(async () => 0, () => process1(g.bob, c.commit));
      },
    },
  ]),
  {
    name: "the removed member's processing of its removal (2)",
    ours: "BM_ProcessOwnRemoval/2",
    ts: async () => {
      const g = await groupOf(2);
      const c = await commit(g.alice, [{ proposalType: "remove", remove: { removed: 1 } }]);
      return timed(async () => 0, () => process1(g.bob, c.commit));
    },
  },
  {
    name: "1 KiB encrypted",
    ours: "BM_Encrypt1KiB",
    ts: async () => {
      let { alice } = await groupOf(2);
      return timed(
        async () => 0,
        async () => {
          alice = (await mls.createApplicationMessage(alice, kib, cs)).newState;
        },
      );
    },
  },
  {
    name: "1 KiB decrypted",
    ours: "BM_Decrypt1KiB",
    ts: async () => {
      let { alice, bob } = await groupOf(2);
      return timed(
        async () => {
          const m = await mls.createApplicationMessage(alice, kib, cs);
          alice = m.newState;
          return m.privateMessage;
        },
        async (pm) => {
          bob = (await mls.processPrivateMessage(bob, pm, mls.emptyPskIndex, cs)).newState;
        },
      );
    },
  },
  {
    // The floor under the two rows above, beside the same two operations of ts-mls's library.
    name: "Ed25519 signature and its check, 1 KiB content",
    ours: "BM_Ed25519SignVerify1KiB",
    ts: async () => {
      const key = await cs.signature.keygen();
      const content = new Uint8Array(1024 + 150).fill(0x61);
      return timed(
        async () => 0,
        async () => {
          const signature = await cs.signature.sign(key.signKey, content);
          if (!(await cs.signature.verify(key.publicKey, content, signature))) throw new Error("verify failed");
        },
      );
    },
  },
];

// Microseconds of one mls_bench benchmark, by its own real-time mean.
function ours(name) {
  const r = spawnSync(
    bench,
    [`--benchmark_filter=^${name}$`, "--benchmark_format=json", "--benchmark_min_time=0.3"],
    { encoding: "utf8", maxBuffer: 1 << 24 },
  );
  if (r.status !== 0) throw new Error(`${name}: mls_bench failed: ${r.stderr}`);
  const found = JSON.parse(r.stdout).benchmarks.find((b) => b.name === name || b.run_name === name);
  if (!found || found.error_occurred) throw new Error(`${name}: no figure from mls_bench`);
  const scale = { ns: 1e-3, us: 1, ms: 1e3, s: 1e6 }[found.time_unit];
  return found.real_time * scale;
}

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const loads = [];
const results = rows.map(() => ({ ours: [], ts: [] }));
for (let round = 0; round < rounds; ++round) {
  loads.push(loadavg()[0]);
  for (const [i, row] of rows.entries()) {
    results[i].ours.push(ours(row.ours));
    results[i].ts.push(await row.ts());
  }
}
loads.push(loadavg()[0]);

const us = (x) => (x >= 1000 ? `${(x / 1000).toFixed(2)} ms` : `${x.toFixed(1)} us`);
console.log(
  `\nts-mls ${version} beside mls_bench, ${rounds} rounds in turns, ` +
    `load ${Math.min(...loads).toFixed(1)}-${Math.max(...loads).toFixed(1)} on ${cpus().length} processors`,
);
console.log(`${"operation".padEnd(56)} ${"ours".padStart(10)} ${"ts-mls".padStart(10)} ${"ratio".padStart(7)}  rounds' ratios (target ${target}x)`);
let short = 0;
for (const [i, row] of rows.entries()) {
  const ratios = results[i].ours.map((o, r) => results[i].ts[r] / o);
  const ratio = median(ratios);
  if (ratio < target) ++short;
  console.log(
    `${row.name.padEnd(56)} ${us(median(results[i].ours)).padStart(10)} ${us(median(results[i].ts)).padStart(10)} ` +
      `${(ratio.toFixed(1) + "x").padStart(7)}  ${ratios.map((r) => r.toFixed(1)).join(" ")}${ratio < target ? "  below" : ""}`,
  );
}
console.log(`${short} of ${rows.length} below ${target}x`);
