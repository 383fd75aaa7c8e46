// The dispatcher's answers that the page tests' fake backend is held to (answers.mjs), asked of a
// real development host again: alice and bob on two hosts over the loopback test server, with its
// fault switch standing for a server that refuses sends.
//
//   ZOLT_DEVHOST=build/app/shell/zolt_devhost node --test devhost-answers.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { hostCommands, hostPage, signInHosts, startHost, startRun, stopAll, withBob } from './devhost-hosts.mjs';
import { answers, differences, PNG } from './answers.mjs';

const pages = {};
let browser;
let server;
let scratch;
const { call, ok, until } = hostCommands(pages);

const admin = (path, body, method = 'POST') => fetch(server.admin + path, {
  method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
}).then((r) => assert.equal(r.status, 200));

const f = {};

before(async () => {
  ({ scratch, server, browser } = await startRun('answers'));
  await signInHosts({ scratch, server }, pages, ['alice', 'bob'], async (who, env) => {
    pages[who] = await hostPage(browser, (await startHost(env)).url);
  });
  [f.chat] = await withBob(pages, 'answers');
  const staged = await ok('bob', 'attachment_stage_bytes', { name: 'report.bin', mime: '', data: PNG });
  const sent = await ok('bob', 'attachment_send', { conversation: f.chat, token: staged.token, tag: 'up-bob' });
  f.received = (await until('alice', 'messages', { conversation: f.chat }, (l) => l.some((m) => m.id === sent.id), 'bob\'s file arrives'))
    .find((m) => m.id === sent.id);
  f.text = await ok('alice', 'send_message', { conversation: f.chat, text: 'react to me', replyTo: null });
  f.invoke = async (command, args) => {
    const r = await call('alice', command, args);
    if ('error' in r) throw r.error;
    return r.value;
  };
  f.gif = async () => (await ok('alice', 'gif_search', { q: 'waving cat' })).results[0];
  f.offline = async (on) => {
    await admin('/faults', undefined, 'DELETE');
    if (!on) return;
    for (const path of ['/v1/sealed/send', '/v1/send']) await admin('/faults', { path, count: 1000, status: 503, error: 'busy' });
    await admin('/faults', { path: '/v1/blobs', prefix: true, count: 1000, status: 503, error: 'busy' });
  };
});

after(() => stopAll(browser));

test('the dispatcher gives the answers the fake backend is held to', async () => {
  let offline = false;
  const wrong = [];
  try {
    for (const a of answers) {
      if (!!a.offline !== offline) await f.offline(offline = !!a.offline);
      const r = await call('alice', a.command, await a.args(f));
      const what = `${a.command} (${a.case})`;
      if ('error' in a) {
        if (r.error !== a.error || r.code !== a.code) wrong.push(`${what}: ${JSON.stringify(r)}, not the failure ${JSON.stringify([a.code, a.error])}`);
      } else if ('error' in r) {
        wrong.push(`${what}: failed with ${JSON.stringify(r.error)}`);
      } else {
        wrong.push(...differences(a.value, r.value, what));
      }
    }
  } finally {
    await f.offline(false);
  }
  assert.deepEqual(wrong, []);
});
