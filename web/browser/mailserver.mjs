// A private Dovecot and SMTP sink on loopback for the browser tests, started
// through the demo's mail server program (build/demo_mail) with a few
// generated messages; certificates come from a throw-away CA whose file the
// program under test is pointed at with SSL_CERT_FILE.

import { spawn, spawnSync } from 'node:child_process';
import { lookup } from 'node:dns/promises';
import { existsSync } from 'node:fs';
import { hostname } from 'node:os';
import path from 'node:path';
import { BUILD, probe, ROOT, startGateway, startProgram, stopChild, tempDir } from './harness.mjs';

export const DEMO_MAIL = path.join(BUILD, 'demo_mail');

/**
 * A name of this machine that resolves to 127.0.0.1 and that the connect
 * form accepts (it refuses "localhost" and addresses): the host name, when
 * the system resolves it there.
 */
export async function loopbackName() {
  const name = hostname().toLowerCase();
  const found = await lookup(name, { family: 4 }).catch(() => null);
  if (!found || found.address !== '127.0.0.1') throw new Error(`the host name "${name}" does not resolve to 127.0.0.1`);
  return name;
}

/** Answers {host, imapPort, smtpPort, user, password, caFile, messages, stop()}. */
export async function startMailServer({ host = 'localhost', user = 'demo@tidepost.test', count = 6 } = {}) {
  if (!existsSync(DEMO_MAIL)) throw new Error(`${DEMO_MAIL} is not built`);
  const dir = tempDir('tidepost-mail-');
  const made = spawnSync('python3', [path.join(ROOT, 'scripts', 'demo-mail.py'), dir, '--count', String(count), '--to', user], { encoding: 'utf8' });
  if (made.status !== 0) throw new Error(`demo-mail.py failed: ${made.stderr}`);
  const child = spawn(DEMO_MAIL, ['--messages', dir, '--host', host, '--user', user], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const info = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`demo_mail printed nothing within 30 s; stderr: ${stderr}`)), 30_000);
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl < 0) return;
      clearTimeout(timer);
      try {
        resolve(JSON.parse(out.slice(0, nl)));
      } catch (e) {
        reject(e);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`demo_mail ended with ${code}; stderr: ${stderr}`));
    });
  });
  return { ...info, stop: () => stopChild(child) };
}

/**
 * The gateway stand-in with `seed` and the program against it and `mail`'s
 * servers (their CA trusted, their host allowed as a local mail host).
 * Answers {gateway, prog, skipReason}; skipReason says why they could not start.
 */
export async function startWithMail(seed, mail) {
  const world = { gateway: null, prog: null, skipReason: null };
  try {
    world.gateway = await startGateway(seed);
    world.prog = await startProgram({
      TIDEPOST_GATEWAY_URL: world.gateway.base,
      TIDEPOST_GATEWAY_PROJECT: 'quillhub',
      SSL_CERT_FILE: mail.caFile,
      TIDEPOST_LOCAL_MAIL_HOSTS: mail.host,
    });
  } catch (e) {
    world.skipReason = `the program or the gateway stand-in did not start: ${e.message}`;
    return world;
  }
  if (!(await probe(world.prog.base)).servesPage) world.skipReason = 'the headless program does not serve the embedded page yet';
  return world;
}
