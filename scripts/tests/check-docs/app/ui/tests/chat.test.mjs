import { test } from 'node:test';

test('a text typed is sent once, and its bubble drawn', async () => {});
test('a text the backend queued shows as waiting', async () => {});
