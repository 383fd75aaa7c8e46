// A command that takes several sends is one kept change, whichever of its sends meets a fault: each
// command below, through development hosts (one per device, a real process each) against the
// loopback test server, has each of its signed sends (counted from the server's log of sends, the
// acting device's own; a sealed send that fails goes signed) met by each fault: the connection cut
// before the server has it, its answer lost, its answer lost after the server served it, a 503, and
// the device killed (SIGKILL) while the server holds the request or after it served it, then
// started again. Each row is left alone, or the same command is asked again at once. Within 10 s
// every device holds exactly one result with its title and kind, the people it brings in are in it
// (an invitee in every default channel) and read the next post there, and no answer was a failure.
// A row whose command made fewer sends than the one counted without a fault (a message that went
// sealed this time) has no such send to meet the fault: it is checked as left alone, says so, and
// the row is run again with a new change until its send comes. The rows of each send run in a
// world of their own: a fresh test server and devices that hold only what those rows made.
//
//   ZOLT_DEVHOST=build/app/shell/zolt_devhost ZOLT_KEPT_COMMAND=start_conversation \
//     ZOLT_KEPT_FAULT=503,kill_held node --test devhost-kept.test.mjs
//
// ZOLT_KEPT_COMMAND names one command of the table and ZOLT_KEPT_FAULT some of its faults (by their
// keys), so CTest runs the commands side by side, a test server and devices of their own each;
// without them the whole table runs here, one command after another.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { children, devhost, hostEnv, startHost, startServer } from './devhost-hosts.mjs';

const HOLD_MS = 1500;   // how long the server holds the request of a kill row
const WITHIN_MS = 10000; // every device holds the result this soon after the faults clear
const TRIES = 6;         // rows asked for a send the command made only some of the times
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// The sends the table counts and faults: the signed ones (a sealed send that fails goes signed).
const SIGNED = '/v1/send';

const FAULTS = [
  { key: 'cut', name: 'cut before', rule: { action: 'cut' } },
  { key: 'cut_body', name: 'answer lost', rule: { action: 'cut_body' } },
  { key: 'cut_served', name: 'answer lost after serving', rule: { action: 'cut_served' } },
  { key: '503', name: '503', rule: { action: 'status', status: 503, error: 'busy' } },
  { key: 'kill_held', name: 'SIGKILL before the answer', rule: { action: 'delay', delay_ms: HOLD_MS }, kill: true },
  { key: 'kill_served', name: 'SIGKILL after the answer', rule: { action: 'delay_reply', delay_ms: HOLD_MS }, kill: true },
];
const MODES = ['left alone', 'asked again'];

// One world: the test server and a development host per person, each signed in.
class World {
  constructor() {
    this.scratch = mkdtempSync(join(tmpdir(), 'zolt-kept-'));
    this.hosts = {};
  }
  async open(people) {
    this.server = await startServer();
    this.serverProc = children.at(-1);
    // One after another: a host is known by the last program started.
    for (const who of people) await this.join(who);
  }
  admin(method, path, body) {
    return fetch(this.server.admin + path, {
      method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
    }).then(async (r) => {
      assert.ok(r.ok, `${method} ${path}: ${r.status}`);
      return r.json();
    });
  }
  async start(who) {
    const env = hostEnv(this.server, join(this.scratch, who));
    const { url, proc } = await startHost(env);
    this.hosts[who] = { ...this.hosts[who], url, proc };
  }
  // A person of the home (made when new), on a device of their own, signed in.
  async join(who) {
    if (!['alice', 'bob', 'carol'].includes(who))
      await this.admin('POST', '/accounts', { home: 'zolt.test', username: who, password: who + '-password' });
    await this.start(who);
    await this.ok(who, 'sign_in', { home: 'zolt.test', username: who, password: who + '-password', label: 'Desk' });
    this.hosts[who].device = (await this.ok(who, 'status')).device;
    this.hosts[who].id = `${who}@zolt.test`;
  }
  async call(who, command, args = {}) {
    const r = await fetch(this.hosts[who].url + '/invoke', {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ command, args }),
    });
    const a = await r.json();
    return a.ok ? { value: a.value } : { error: a.error, code: a.code };
  }
  async ok(who, command, args) {
    const r = await this.call(who, command, args);
    assert.equal(r.error, undefined, `${who} ${command}: ${r.error}`);
    return r.value;
  }
  // Killed, and started again over the same data folder.
  async kill(who) {
    const { proc } = this.hosts[who];
    const ended = new Promise((r) => proc.once('exit', r));
    proc.kill('SIGKILL');
    await ended;
  }
  async stop(who) {
    const { proc } = this.hosts[who];
    const ended = new Promise((r) => proc.once('exit', r));
    proc.kill('SIGTERM');
    await ended;
    delete this.hosts[who];
  }
  async sendsAfter(n) {
    return (await this.admin('GET', `/sends?after=${n}`)).sends;
  }
  async sendCount() {
    return (await this.admin('GET', '/sends')).sends.length;
  }
  // The signed sends of `who`'s device among these (a sealed send that fails goes signed after it).
  sentBy(who, sends) {
    const device = this.hosts[who].device;
    return sends.filter((s) => s.path === SIGNED && s.device === device);
  }
  // Until `who` has sent nothing for a while, so the send a rule counts is the row's own.
  async quietOf(who) {
    for (let i = 0; i < 100; i++) {
      const n = await this.sendCount();
      await sleep(400);
      if (this.sentBy(who, await this.sendsAfter(n)).length === 0) return;
    }
    assert.fail(`${who} never went quiet`);
  }
  async close() {
    const procs = [...Object.values(this.hosts).map((h) => h.proc), this.serverProc].filter((p) => p && p.exitCode === null && p.signalCode === null);
    const ended = procs.map((p) => new Promise((r) => p.once('exit', r)));
    for (const p of procs) p.kill('SIGTERM');
    await Promise.all(ended);
    rmSync(this.scratch, { recursive: true, force: true });
  }
}

const one = (list, pred) => list.filter(pred).length === 1;
const GUESTS = ['guest0', 'guest1', 'guest2', 'guest3', 'guest4', 'guest5'];
const membersOf = (c) => [...(c.members || [])].sort();

// Whether `who` reads `text` in `conversation`.
async function reads(w, who, conversation, text) {
  const r = await w.call(who, 'messages', { conversation });
  return Array.isArray(r.value) && r.value.some((m) => m.body === text);
}

// What each command does in the table: `world` once, `prepare` for each row (what the row adds to),
// `args` of the row, `result` the id the row made (from its answer or the devices), `check` the
// devices' state (a reason while it is not yet right), and `post`: where the next post goes and who
// must read it.
const COMMANDS = {
  start_conversation: {
    people: ['alice', 'bob', 'carol'],
    args: (w, row) => ({ accounts: ['bob@zolt.test', 'carol@zolt.test'], title: `Plans ${row.n}` }),
    answered: (value) => (typeof value === 'string' ? value : null),
    async check(w, row) {
      for (const who of ['alice', 'bob', 'carol']) {
        const list = (await w.call(who, 'conversations')).value || [];
        const named = list.filter((c) => c.title === row.args.title);
        if (named.length !== 1) return `${who} holds ${named.length} conversations named ${row.args.title}`;
        if (named[0].kind !== 'group') return `${who}'s is a ${named[0].kind}`;
        if (membersOf(named[0]).join() !== 'alice@zolt.test,bob@zolt.test,carol@zolt.test') return `${who}'s members ${membersOf(named[0])}`;
        if (row.id && named[0].id !== row.id) return `${who} holds ${named[0].id}, the answer was ${row.id}`;
        row.id = named[0].id;
      }
      return null;
    },
    post: (w, row) => ({ conversation: row.id, readers: ['bob', 'carol'] }),
  },
  channel_create: {
    people: ['alice', 'bob', 'carol'],
    args: (w, row) => ({ accounts: ['bob@zolt.test', 'carol@zolt.test'], name: `launch-${row.n}`, topic: 'the day' }),
    answered: (value) => (typeof value === 'string' ? value : null),
    async check(w, row) {
      for (const who of ['alice', 'bob', 'carol']) {
        const list = (await w.call(who, 'conversations')).value || [];
        const named = list.filter((c) => c.title === row.args.name || (row.id && c.id === row.id));
        if (named.length !== 1) return `${who} holds ${named.length} conversations for #${row.args.name}: ${JSON.stringify(named.map((c) => [c.title, c.kind]))}`;
        const c = named[0];
        if (c.title !== row.args.name || c.kind !== 'channel' || c.topic !== 'the day') return `${who}'s is ${c.kind} "${c.title}" "${c.topic}"`;
        if (membersOf(c).length !== 3) return `${who}'s members ${membersOf(c)}`;
        if (row.id && c.id !== row.id) return `${who} holds ${c.id}, the answer was ${row.id}`;
        row.id = c.id;
      }
      return null;
    },
    post: (w, row) => ({ conversation: row.id, readers: ['bob', 'carol'] }),
  },
  add_members: {
    people: ['alice', 'bob', 'carol'],
    async prepare(w, row) {
      row.conversation = await w.ok('alice', 'start_conversation', { accounts: ['bob@zolt.test'], title: `Pair ${row.n}` });
      const deadline = Date.now() + 30000;
      while (!(await w.ok('bob', 'conversations')).some((c) => c.id === row.conversation && c.title === `Pair ${row.n}`)) {
        assert.ok(Date.now() < deadline, 'bob never got the conversation to add to');
        await sleep(100);
      }
    },
    args: (w, row) => ({ conversation: row.conversation, accounts: ['carol@zolt.test'] }),
    answered: () => null,
    async check(w, row) {
      row.id = row.conversation;
      for (const who of ['alice', 'bob', 'carol']) {
        const list = (await w.call(who, 'conversations')).value || [];
        const named = list.filter((c) => c.title === `Pair ${row.n}`);
        if (named.length !== 1) return `${who} holds ${named.length} conversations named Pair ${row.n}`;
        if (named[0].id !== row.conversation) return `${who}'s is another conversation`;
        if (membersOf(named[0]).join() !== 'alice@zolt.test,bob@zolt.test,carol@zolt.test') return `${who}'s members ${membersOf(named[0])}`;
      }
      return null;
    },
    post: (w, row) => ({ conversation: row.conversation, readers: ['bob', 'carol'] }),
  },
  team_create: {
    people: ['alice', 'bob'],
    args: (w, row) => ({ name: `Ops ${row.n}`, topic: 'the plan', accounts: ['bob@zolt.test'] }),
    answered: (value) => (value && typeof value.id === 'string' ? value.id : null),
    async check(w, row) {
      for (const who of ['alice', 'bob']) {
        const teams = (await w.call(who, 'teams')).value || [];
        const named = teams.filter((t) => t.name === row.args.name);
        if (named.length !== 1) return `${who} holds ${named.length} workspaces named ${row.args.name}`;
        const t = named[0];
        if (row.id && t.id !== row.id) return `${who} holds ${t.id}, the answer was ${row.id}`;
        row.id = t.id;
        if (t.topic !== 'the plan') return `${who}'s topic "${t.topic}"`;
        if (!(t.members || []).includes('bob@zolt.test')) return `${who}'s members ${t.members}`;
        if (t.waiting) return `${who}'s workspace still waits: ${t.waiting}`;
        const general = (t.channels || []).filter((c) => c.name === 'general');
        if (general.length !== 1 || !general[0].joined || general[0].members !== 2) return `${who}'s general: ${JSON.stringify(general)}`;
        row.general = general[0].id;
        const convs = (await w.call(who, 'conversations')).value || [];
        if (!one(convs, (c) => c.id === t.id && c.kind === 'team' && c.title === row.args.name)) return `${who}'s workspace conversation`;
        if (!one(convs, (c) => c.team === t.id && c.kind === 'channel' && c.title === 'general')) return `${who}'s general conversation`;
      }
      return null;
    },
    post: (w, row) => ({ conversation: row.general, readers: ['bob'] }),
  },
  team_channel_create: {
    people: ['alice', 'bob', 'carol'],
    async world(w) {
      const t = await w.ok('alice', 'team_create', { name: 'Works', topic: '', accounts: ['bob@zolt.test', 'carol@zolt.test'] });
      w.team = t.id;
      await settle(w, async () => {
        for (const who of ['bob', 'carol']) {
          const team = (await w.call(who, 'team', { team: w.team })).value;
          const g = team && (team.channels || []).find((c) => c.name === 'general');
          if (!g || !g.joined) return `${who} is not in general yet`;
        }
        return null;
      }, 30000);
    },
    args: (w, row) => ({ team: w.team, name: `news-${row.n}`, topic: 'what is new', public: false, accounts: ['bob@zolt.test', 'carol@zolt.test'] }),
    answered: (value) => (typeof value === 'string' ? value : null),
    async check(w, row) {
      for (const who of ['alice', 'bob', 'carol']) {
        const team = (await w.call(who, 'team', { team: w.team })).value;
        const named = ((team && team.channels) || []).filter((c) => c.name === row.args.name);
        if (named.length !== 1) return `${who} lists ${named.length} channels #${row.args.name}`;
        const c = named[0];
        if (row.id && c.id !== row.id) return `${who} lists ${c.id}, the answer was ${row.id}`;
        row.id = c.id;
        if (!c.joined || c.members !== 3 || c.topic !== 'what is new') return `${who}'s #${row.args.name}: ${JSON.stringify(c)}`;
        const convs = (await w.call(who, 'conversations')).value || [];
        const held = convs.filter((x) => x.title === row.args.name || x.id === row.id);
        if (held.length !== 1 || held[0].kind !== 'channel' || held[0].team !== w.team) return `${who} holds ${JSON.stringify(held.map((x) => [x.title, x.kind]))}`;
      }
      const waiting = (await w.call('alice', 'conversation_waiting', { conversation: row.id })).value;
      if (waiting) return `alice's channel still waits: ${waiting}`;
      return null;
    },
    post: (w, row) => ({ conversation: row.id, readers: ['bob', 'carol'] }),
  },
  team_invite: {
    people: ['alice', 'bob', ...GUESTS],
    // A newcomer for each row: a workspace every few rows, into which each guest is invited once.
    async prepare(w, row) {
      if (!w.team || row.n % GUESTS.length === 0) {
        w.teamName = `Crew ${row.n}`;
        const t = await w.ok('alice', 'team_create', { name: w.teamName, topic: '', accounts: ['bob@zolt.test'] });
        w.team = t.id;
        w.general = t.channels.find((c) => c.name === 'general').id;
        const reason = await settle(w, async () => {
          const team = (await w.call('bob', 'team', { team: w.team })).value;
          const g = team && (team.channels || []).find((c) => c.name === 'general');
          return g && g.joined ? null : 'bob is not in general yet';
        }, 30000);
        assert.equal(reason, null);
      }
      row.invitee = GUESTS[row.n % GUESTS.length];
    },
    args: (w, row) => ({ team: w.team, accounts: [`${row.invitee}@zolt.test`] }),
    answered: () => null,
    async check(w, row) {
      const invitee = `${row.invitee}@zolt.test`;
      for (const who of ['alice', 'bob', row.invitee]) {
        const teams = (await w.call(who, 'teams')).value || [];
        const held = teams.filter((t) => t.id === w.team);
        if (held.length !== 1 || teams.filter((t) => t.name === w.teamName).length !== 1) return `${who} holds ${held.length} of the workspace`;
        const t = held[0];
        if (!(t.members || []).includes(invitee)) return `${who}'s members lack ${invitee}`;
        const g = (t.channels || []).find((c) => c.id === w.general);
        if (!g) return `${who} lists no general`;
        if (who === row.invitee && !g.joined) return `${who} is not in general`;
      }
      const team = (await w.call('alice', 'team', { team: w.team })).value;
      if (team.waiting) return `alice's workspace still waits: ${team.waiting}`;
      const convs = (await w.call(row.invitee, 'conversations')).value || [];
      if (!one(convs, (c) => c.id === w.general && c.kind === 'channel' && c.title === 'general')) return `${row.invitee} holds no general conversation`;
      if (!one(convs, (c) => c.id === w.team && c.kind === 'team' && c.title === w.teamName)) return `${row.invitee} holds no workspace conversation`;
      row.id = w.team;
      return null;
    },
    post: (w, row) => ({ conversation: w.general, readers: [row.invitee, 'bob'] }),
  },
};

// Until `check` answers no reason, or the time is up: the last reason, or null.
async function settle(w, check, within = WITHIN_MS) {
  const deadline = Date.now() + within;
  for (;;) {
    const reason = await check();
    if (reason === null) return null;
    if (Date.now() > deadline) return reason;
    await sleep(250);
  }
}

// Alice's sends since the `first`th of the log, as a row's failure names them: the path, a commit
// riding on it, how many it went to, the fault it met.
async function sendsSince(w, first) {
  const whose = (d) => Object.keys(w.hosts).find((who) => w.hosts[who].device === d) || '?';
  return w.sentBy('alice', await w.sendsAfter(first))
    .map((s) => `${s.commit ? 'commit' : 'message'}>${s.to.map(whose).join('+')}${s.fault ? ' ' + s.fault : ''}${s.served ? '' : ' unserved'}`)
    .join(', ');
}

// One row: the fault set for the `k`th send of alice's device, the command asked (and asked again),
// then the devices checked. The reason it fails, or null.
async function runRow(w, command, spec, row, fault, mode) {
  if (spec.prepare) await spec.prepare(w, row);
  row.args = spec.args(w, row);
  await w.quietOf('alice');
  const first = await w.sendCount();
  if (fault)
    await w.admin('POST', '/faults', {
      path: SIGNED, method: 'POST', sender: w.hosts.alice.device, skip: row.k, count: 1, ...fault.rule,
    });
  const answers = [];
  const askCommand = async (asking = w.call('alice', command, row.args)) => {
    const a = await asking;
    if (a === null) return;
    answers.push(a);
    const id = a.error === undefined ? spec.answered(a.value) : null;
    if (id) {
      if (row.id && row.id !== id) answers.push({ error: `asked again, another result: ${id} after ${row.id}` });
      row.id = id;
    }
  };
  if (fault && fault.kill) {
    // The command runs until the server holds its send; the device dies then, and starts again.
    const asked = w.call('alice', command, row.args).catch(() => null);
    const taken = await settle(w, async () => ((await w.admin('GET', '/faults')).faults.length === 0 ? null : 'held'), 20000);
    if (taken !== null) {
      await w.admin('DELETE', '/faults');
      row.unreached = true;
      await askCommand(asked);
      if (!answers.length) return 'the command ended without an answer';
    } else {
      await w.kill('alice');
      await sleep(HOLD_MS + 300);
      await w.start('alice');
      const status = await w.ok('alice', 'status');
      if (!status.signed_in) return `alice is not signed in after the restart: ${JSON.stringify(status)}`;
    }
  } else {
    await askCommand();
    // The command made fewer sends this time (a message that went sealed, with no signed one
    // after it): the row has no such send to meet the fault, and checks the rest all the same.
    if (fault && (await w.admin('GET', '/faults')).faults.length) row.unreached = true;
    await w.admin('DELETE', '/faults');
  }
  // Asked again: the same change, whose first answer the fault took or left under way. A row whose
  // send never came had no fault: its command was answered as done, and asking again would be a
  // new request.
  if (mode === 'asked again' && !row.unreached) await askCommand();
  const failed = answers.filter((a) => a.error !== undefined);
  if (failed.length) return `answered a failure: ${failed.map((a) => a.error).join('; ')} (sends: ${await sendsSince(w, first)})`;
  let reason = await settle(w, () => spec.check(w, row));
  if (reason !== null) return `${reason} (sends: ${await sendsSince(w, first)})`;
  row.sends = w.sentBy('alice', await w.sendsAfter(first)).length;
  row.list = await sendsSince(w, first);
  const { conversation, readers } = spec.post(w, row);
  const text = `after ${command} row ${row.n}`;
  const sent = await w.call('alice', 'send_text', { conversation, text });
  // Queued is kept: right after a lost answer the device waits for the server's next answer
  // before it sends again, and the readers below must still get it.
  if (sent.error !== undefined && !sent.error.startsWith('queued: ')) return `the next post: ${sent.error}`;
  reason = await settle(w, async () => {
    for (const who of readers) if (!(await reads(w, who, conversation, text))) return `${who} never read the next post`;
    return null;
  });
  if (row.unreached) row.sent = await sendsSince(w, first);
  return reason;
}

const only = process.env.ZOLT_KEPT_COMMAND;
const onlyFault = process.env.ZOLT_KEPT_FAULT;
const worlds = [];
after(async () => {
  for (const w of worlds) await w.close();
});

for (const [command, spec] of Object.entries(COMMANDS)) {
  if (only && only !== command) continue;
  const faults = FAULTS.filter((f) => !onlyFault || onlyFault.split(',').includes(f.key));
  test(`${command}: every send meets ${faults.map((f) => f.name).join(', ')}; one result everywhere`, { timeout: 1800000 }, async () => {
    assert.ok(devhost, 'ZOLT_DEVHOST names the development host');
    // A world of its own for each send's rows: each row's command meets devices that hold the
    // same few results as in the run without a fault, not every earlier row's (what a device
    // does for a change grows with all it holds).
    const fresh = async () => {
      const w = new World();
      worlds.push(w);
      await w.open(spec.people);
      if (spec.world) await spec.world(w);
      return w;
    };
    let w = await fresh();
    let n = 0;
    // The command once without a fault: its sends counted, and the devices as the table expects.
    const clean = { n: n++, k: 0 };
    const baseline = await runRow(w, command, spec, clean, null, 'left alone');
    assert.equal(baseline, null, `without a fault: ${baseline}`);
    if (spec.finish) await spec.finish(w, clean);
    const sends = clean.sends;
    process.stdout.write(`# ${command}: ${sends} sends (${clean.list})\n`);
    assert.ok(sends >= 1, 'the command sent nothing');
    const failures = [];
    for (let k = 0; k < sends; k++) {
      if (k > 0) {
        await w.close();
        w = await fresh();
      }
      for (const fault of faults)
        for (const mode of MODES) {
          const name = `${command}, send ${k + 1} of ${sends}, ${fault.name}, ${mode}`;
          // A row whose command made fewer sends this time is asked again, as a new change, until
          // the send comes, so every send of the table meets the fault.
          for (let tries = 1; ; tries++) {
            const row = { n: n++, k };
            let reason;
            try {
              reason = await runRow(w, command, spec, row, fault, mode);
            } catch (e) {
              reason = String(e && e.message || e);
            }
            if (spec.finish) await spec.finish(w, row).catch(() => {});
            if (reason === null && row.unreached) {
              process.stdout.write(`# no such send this time (${row.sent}): ${name}\n`);
              if (tries < TRIES) continue;
              // The last send of the run without a fault that never comes again (a send the
              // command makes only when another device's work crosses it, as a commit sent again
              // after a race) is said, not failed; any earlier send must come.
              if (k === sends - 1) {
                process.stdout.write(`# the command's last send came only in the run without a fault: ${name}\n`);
                break;
              }
              reason = `the send never came in ${TRIES} tries`;
            }
            if (reason !== null) failures.push(`${name}: ${reason}`);
            process.stdout.write(`# ${reason === null ? 'ok' : 'FAILED'}: ${name}${reason === null ? '' : ': ' + reason}\n`);
            break;
          }
        }
    }
    assert.deepEqual(failures, []);
  });
}
