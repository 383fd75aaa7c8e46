// The command catalogue as the development host wrote it at build time (`zolt_devhost --catalogue
// FILE`; CTest names the file in ZOLT_CATALOGUE), and the fake backend's script over it.
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const built = join(here, '..', '..', '..', 'build', 'app', 'shell', 'catalogue.json');
const file = process.env.ZOLT_CATALOGUE || (existsSync(built) ? built : null);
if (!file) throw new Error('ZOLT_CATALOGUE names the command catalogue that zolt_devhost --catalogue FILE writes');

export const catalogue = JSON.parse(readFileSync(file, 'utf8'));
export const fakeSource = readFileSync(join(here, 'fake-backend.js'), 'utf8');

// The fake backend over `seed`, to be put into a page before its scripts run.
export function fakeBackend(seed) {
  return fakeSource.replace('__SEED__', () => JSON.stringify(seed)).replace('__CATALOGUE__', () => JSON.stringify(catalogue));
}
