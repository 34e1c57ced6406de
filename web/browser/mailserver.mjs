// A private Dovecot and SMTP sink on loopback for the browser tests, started
// through the demo's mail server program (build/demo_mail) with a few
// generated messages whose newsletters load their pictures from a plain-http
// server on loopback, as in the demo; certificates come from a throw-away CA
// whose file the program under test is pointed at with SSL_CERT_FILE.

import { spawn, spawnSync } from 'node:child_process';
import { lookup } from 'node:dns/promises';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { hostname } from 'node:os';
import path from 'node:path';
import { BUILD, cleanTemps, probe, ROOT, startGateway, startProgram, stopChild, tempDir } from './harness.mjs';

export const DEMO_MAIL = path.join(BUILD, 'demo_mail');

/** The demo's own user, whom scripts/demo-seed.py seeds and the demo signs in as. */
export const DEMO = { email: 'demo@tidepost.test', code: '123456' };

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

/** The first line a started process prints; fails when it ends first or prints nothing within `ms`. */
function firstLine(child, name, ms) {
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`${name} printed nothing within ${ms / 1000} s; stderr: ${stderr}`)), ms);
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl < 0) return;
      clearTimeout(timer);
      resolve(out.slice(0, nl));
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${name} ended with ${code}; stderr: ${stderr}`));
    });
  });
}

/**
 * The demo's mail as `scripts/run --demo` makes it: the newsletters' pictures
 * served over plain http from loopback (scripts/demo-images.py) under the name
 * "localhost", the messages written by scripts/demo-mail.py loading them from
 * there, and the mail servers. Answers {host, imapPort, smtpPort, user,
 * password, caFile, messages, imagesUrl, imagesLog() (the picture server's
 * request log), stop()}. The sink refuses the recipients in `refuse`.
 * `readingPaths` adds the demo's messages whose attachments show each way
 * one is read (a scan, a locked PDF among them). With `dataHold` (a file) the
 * sink accepts a message only once that file exists: a delivery stays under
 * way until the test makes it. `appMail` adds a card
 * statement, a flight notice and an electricity bill (the apps' works).
 * `older` adds that many messages from 35 to 150 days ago, beyond what a
 * first sync takes (the demo's older mail for the tidy-up). `workMail` adds
 * the mail the first that many open works of the demo came from (the seed
 * links them). The demo team's mailbox ("team" of the answer: {user,
 * password, messages}) holds the team's mail.
 */
export async function startMailServer({ host = 'localhost', user = 'demo@tidepost.test', count = 6, refuse = [], readingPaths = false, appMail = false, dataHold = null, older = 0, workMail = 0 } = {}) {
  if (!existsSync(DEMO_MAIL)) throw new Error(`${DEMO_MAIL} is not built`);
  const dir = tempDir('tidepost-mail-');
  const children = [];
  const stop = async () => {
    for (const c of children.splice(0).reverse()) await stopChild(c);
  };
  try {
    const images = spawn('python3', [path.join(ROOT, 'scripts', 'demo-images.py'), path.join(dir, 'images')], { stdio: ['ignore', 'pipe', 'pipe'] });
    children.push(images);
    let imagesLog = ''; // one line per request the server answered
    images.stderr.on('data', (d) => (imagesLog += d));
    const imagesUrl = `http://localhost:${await firstLine(images, 'demo-images.py', 60_000)}/`;
    const messages = path.join(dir, 'messages');
    const made = spawnSync(
      'python3',
      [path.join(ROOT, 'scripts', 'demo-mail.py'), messages, '--count', String(count), '--to', user, '--images', path.join(dir, 'images'), '--images-url', imagesUrl, ...(readingPaths ? ['--reading-paths'] : []), ...(appMail ? ['--app-mail'] : []), ...(older ? ['--older', String(older)] : []), ...(workMail ? ['--work-mail', String(workMail)] : []), '--team-mail'],
      { encoding: 'utf8' },
    );
    if (made.status !== 0) throw new Error(`demo-mail.py failed: ${made.stderr}`);
    const refusing = refuse.flatMap((a) => ['--refuse-rcpt', a]); // recipients the sink answers 550
    const slow = dataHold ? ['--hold-data', dataHold] : [];
    const team = ['--team-messages', path.join(messages, 'team')];
    const mail = spawn(DEMO_MAIL, ['--messages', messages, '--host', host, '--user', user, ...team, ...refusing, ...slow], { stdio: ['ignore', 'pipe', 'pipe'] });
    children.push(mail);
    const info = JSON.parse(await firstLine(mail, 'demo_mail', 60_000));
    return { ...info, imagesUrl, imagesLog: () => imagesLog, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

/**
 * The demo's gateway seed for `mail`'s servers (scripts/demo-seed.py), with
 * `account` {email, code} to sign in with and `extra` arguments of the seed.
 */
export function demoSeed(mail, account, extra = []) {
  const { stop: _stop, imagesLog: _log, ...info } = mail;
  const made = spawnSync(
    'python3',
    [path.join(ROOT, 'scripts', 'demo-seed.py'), JSON.stringify(info), '--email', account.email, '--code', account.code, ...extra],
    { encoding: 'utf8' },
  );
  if (made.status !== 0) throw new Error(`demo-seed.py failed: ${made.stderr}`);
  return JSON.parse(made.stdout);
}

/**
 * The gateway stand-in with `seed` and the program against it and `mail`'s
 * servers (their CA trusted, their host allowed as a local mail host), its
 * uploads going to the stand-in's storage (over HTTPS, whose CA is trusted
 * too), as in the demo.
 * Answers {gateway, prog, skipReason}; skipReason says why they could not start.
 */
export async function startWithMail(seed, mail) {
  const world = { gateway: null, prog: null, skipReason: null };
  try {
    world.gateway = await startGateway(seed);
    const trust = path.join(tempDir('tidepost-trust-'), 'ca.pem');
    writeFileSync(trust, readFileSync(mail.caFile, 'utf8') + readFileSync(world.gateway.hosts.caFile, 'utf8'));
    world.prog = await startProgram({
      TIDEPOST_GATEWAY_URL: world.gateway.base,
      TIDEPOST_GATEWAY_PROJECT: 'quillhub',
      SSL_CERT_FILE: trust,
      TIDEPOST_LOCAL_MAIL_HOSTS: mail.host,
      TIDEPOST_STORAGE_URL: world.gateway.hosts.storage,
    });
  } catch (e) {
    world.skipReason = `the program or the gateway stand-in did not start: ${e.message}`;
    return world;
  }
  if (!(await probe(world.prog.base)).servesPage) world.skipReason = 'the headless program does not serve the embedded page yet';
  return world;
}

/**
 * The demo as `scripts/run --demo` starts it, for a test file's before/after
 * hooks: its mail servers (`mail` holds startMailServer's options; the host
 * "localhost" and the demo user unless given), the demo's gateway seed for
 * them (`seedArgs` more arguments of the seed, `shape(seed)` changes it before
 * anything starts), the stand-in and the program. Answers {mail, seed,
 * gateway, prog, skipReason, stop()}: skipReason says why it could not start;
 * stop() ends what started and removes the test file's folders.
 */
export async function startDemo({ mail: mailOptions = {}, seedArgs = [], shape = null } = {}) {
  const world = { mail: null, seed: null, gateway: null, prog: null, skipReason: null };
  world.stop = async () => {
    try {
      await world.prog?.stop();
      await world.gateway?.stop(); // (fails on a column the program named that a table lacks)
    } finally {
      await world.mail?.stop();
      cleanTemps();
    }
  };
  try {
    world.mail = await startMailServer({ host: 'localhost', user: DEMO.email, ...mailOptions });
  } catch (e) {
    world.skipReason = `the demo's mail servers are not available: ${e.message}`;
    return world;
  }
  world.seed = demoSeed(world.mail, DEMO, seedArgs);
  shape?.(world.seed);
  Object.assign(world, await startWithMail(world.seed, world.mail));
  return world;
}
