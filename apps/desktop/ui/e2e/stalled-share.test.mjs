// A share that is slow to answer or stops answering, in Chromium against the real zephlin, in
// English and in Chinese. A folder on it typed or dropped for a new project, and a project on
// it, say within a few seconds that Zephlin waits for the share, and go on by themselves when
// it answers (here after 8 s); a share that does not answer is told so while the wait goes
// on, and once the user stopped waiting or went elsewhere (another project opened, the
// settings, another drag) its late answer asks and opens nothing: the foot of the window says
// that the share answered, and the user stays where they went. A share whose top folder
// answers while everything in it waits is told the same way, and so is one that stops
// answering once its folders were listed.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, openPage, settled, startZephlin, waitFor } from './harness.mjs';
import { writeLargeJpeg } from './media.mjs';
import { dataDir, project, projectsFile, shot } from './seeded.mjs';
import { mountStalledShare } from './stalled.mjs';

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

const TEXTS = {
  'en-US': {
    question: 'Where is the project folder?',
    slow: (share) => `The share ${share} is slow to answer. Zephlin is waiting for it…`,
    silent: (share) => `The share ${share} does not answer. Zephlin keeps waiting for it.`,
    stalled: (share) => `The share ${share} does not answer. Try again once it answers.`,
    card: (share) => `The share ${share} has not answered yet`,
    answered: (share) => `The share ${share} has answered.`,
    unit: (n) => (n === 1 ? 'photo to analyze' : 'photos to analyze'),
    stop: 'Stop waiting',
    back: 'All projects',
    oneFolder: '1 folder',
    unreachable: 'Folder not reachable: drive unplugged or share offline?',
  },
  'zh-CN': {
    question: '项目文件夹在哪里？',
    slow: (share) => `共享 ${share} 响应很慢，泽林正在等它…`,
    silent: (share) => `共享 ${share} 没有响应。泽林还在等它。`,
    stalled: (share) => `共享 ${share} 没有响应。等它恢复后再试。`,
    card: (share) => `共享 ${share} 还没有响应`,
    answered: (share) => `共享 ${share} 已经响应了。`,
    unit: () => '张照片待分析',
    stop: '不再等待',
    back: '全部项目',
    oneFolder: '1 个文件夹',
    unreachable: '文件夹无法访问：硬盘已拔出或共享已离线？',
  },
};

// How long the share of a slow case takes to answer, from the user's step.
const SLOW_SHARE_MS = 8000;

// The page's dialogs, answered in order (a text to type, or null to dismiss), each kept with
// its type, its message and when it opened.
function answering(page) {
  const asked = [];
  const answers = [];
  page.on('dialog', (d) => {
    asked.push({ type: d.type(), message: d.message(), at: Date.now() });
    const a = answers.length ? answers.shift() : null;
    return a === null ? d.dismiss() : d.accept(String(a));
  });
  return { asked, answers };
}

// The project of a folder on this machine that the user goes on to; it holds one photo.
const LOCAL = 'Down the road';

// A program with a share mounted in its home whose photos are real ones, a folder of one
// photo on this machine (`local`), and the page in the locale; null (the test skipped) where
// no FUSE file system can be mounted. `projects` makes the projects from the share's path and
// the local folder's.
async function withShare(ctx, locale, { projects } = {}) {
  const z = await startZephlin();
  const photo = join(z.home, 'photo.jpg');
  writeLargeJpeg(photo, 640, 480);
  const local = join(z.home, 'Local');
  mkdirSync(local);
  copyFileSync(photo, join(local, 'IMG_9.jpg'));
  const share = await mountStalledShare(join(z.home, 'Share'), 900, photo);
  if (share.why) {
    await z.stop();
    ctx.skip(share.why);
    return null;
  }
  if (projects) {
    mkdirSync(dataDir(z.home), { recursive: true });
    writeFileSync(projectsFile(z.home), JSON.stringify({ projects: projects(share.path, local), activeId: null }));
  }
  // The window's host turns a drop into the "drag-*" events; here they reach the page over
  // its own WebSocket, as they would from the host. The calls and answers on it are kept.
  let socket;
  const sent = [];
  const received = [];
  const keep = (into, m) => {
    try {
      into.push(JSON.parse(String(m)));
    } catch {
      /* not a call */
    }
  };
  const t = await openPage(browser, z.url, {
    locale,
    prepare: (context) =>
      context.routeWebSocket(/\/ws$/, (ws) => {
        const server = ws.connectToServer();
        ws.onMessage((m) => (keep(sent, m), server.send(m)));
        server.onMessage((m) => (keep(received, m), ws.send(m)));
        socket = ws;
      }),
  });
  await t.page.waitForSelector('[data-testid=sidebar]');
  await waitFor(() => socket, "the page's socket");
  const event = (name, payload) => socket.send(JSON.stringify({ event: name, payload }));
  return {
    z,
    share,
    local,
    ...t,
    sent,
    received,
    event,
    close: async () => {
      await t.context.close();
      share.release();
      await share.stop();
      await z.stop();
    },
  };
}

// Once the answer to the page's `cmd` call on the share (whose arguments `match`) has reached
// the page, and the page has drawn what it made of it.
async function answerReached(s, cmd, match = () => true) {
  const call = await waitFor(() => s.sent.find((m) => m.cmd === cmd && match(m.args ?? {})), `the ${cmd} call`);
  await waitFor(() => s.received.some((m) => m.id === call.id), `the answer to ${cmd}`);
  await settled(s.page);
}

// The line that says Zephlin waits for the share: its text once it reads `text`, and how long
// after `from` it came (a busy machine makes that only longer).
async function waitLine(page, text, from) {
  const line = page.locator('[data-testid=share-wait]');
  await line.locator('span', { hasText: text }).waitFor();
  return { line, after: Date.now() - from };
}

// A photo dropped on the window, by default one inside the share; it stands for its folder,
// whose lookup the share holds. Answers when it was dropped.
async function dropOn({ page, share, event }, photo = join(share.path, 'Trip', 'Shoot', 'IMG_1.jpg')) {
  event('drag-enter', { paths: [], position: { x: 300, y: 300 } });
  await page.waitForSelector('[data-testid=drop-overlay]');
  const from = Date.now();
  event('drag-drop', { paths: [photo], position: { x: 300, y: 300 } });
  return from;
}

// The folder typed for a new project; answers when it was asked for.
async function typeFolder({ page }, { asked, answers }, ...typed) {
  answers.push(...typed);
  await page.click('[data-testid=culling] button.primary');
  await waitFor(() => asked.length === 1, 'the question');
  return asked[0].at;
}

// The share answers `ms` after `from`.
async function answerAt(share, from, ms = SLOW_SHARE_MS) {
  await new Promise((r) => setTimeout(r, Math.max(0, from + ms - Date.now())));
  share.release();
}

// The home's card of the project named `name`.
const cardOf = (page, name) => page.locator('[data-testid=project-card]', { hasText: name });

// The ready screen shows `n` photos to analyse, in the words that go with the number.
async function readyWith(page, say, n) {
  await page.locator('[data-testid=open-project][data-phase=ready]').waitFor();
  const count = page.locator('[data-testid=ready-count]');
  await waitFor(async () => (await count.textContent()) === String(n), `the count of ${n}`);
  assert.equal(await page.locator('[data-testid=ready-count] + div').textContent(), say.unit(n));
}

// The ready screen of the local project, with its one photo.
async function atLocal(page, say) {
  await readyWith(page, say, 1);
  assert.equal(await page.locator('.ready-name').inputValue(), LOCAL);
}

// What the user goes on to while the share is slow: each does it and answers the check that
// the user is still there, back at the home after it.
const MOVES = {
  'another project opened': async ({ page, say }) => {
    await cardOf(page, LOCAL).locator('.card-cover').click();
    await atLocal(page, say);
    return async () => {
      await atLocal(page, say);
      await page.locator('button.link', { hasText: say.back }).click();
    };
  },
  'the settings': async ({ page }) => {
    await page.click('[data-nav=settings]');
    await page.locator('[data-testid=settings]').waitFor();
    return async () => {
      assert.ok(await page.locator('[data-testid=settings]').isVisible(), 'the settings left');
      await page.click('[data-nav=culling]');
    };
  },
  'another drag': async ({ page, event }) => {
    event('drag-enter', { paths: [], position: { x: 300, y: 300 } });
    await page.waitForSelector('[data-testid=drop-overlay]');
    event('drag-leave', {});
    return async () => assert.equal(await page.locator('[data-testid=open-project]').count(), 0);
  },
};

describe('a share that is slow to answer', { concurrency: 4 }, () => {
  it('waits for a typed folder on a slow share and opens it once the share answers (en-US)', async (ctx) => {
    const say = TEXTS['en-US'];
    const s = await withShare(ctx, 'en-US');
    if (!s) return;
    const { page, share } = s;
    const dialogs = answering(page);
    const { asked } = dialogs;
    try {
      const from = await typeFolder(s, dialogs, '~/Share/Trip/Shoot');
      // Told while the share still holds the look: it answers only after this.
      const { line } = await waitLine(page, say.slow(share.path), from);
      assert.ok(share.held() >= 1, 'the look never reached the share');
      assert.equal(await line.locator('button').textContent(), say.stop);
      await shot(page, 'share-wait-typed-en-US');

      // No retry pressed: the share's answer opens the new project and its probe goes on.
      await answerAt(share, from);
      await page.locator('[data-testid=open-project][data-phase=ready]').waitFor();
      await line.waitFor({ state: 'detached' });
      await readyWith(page, say, 3);
      assert.equal(asked.length, 1, JSON.stringify(asked.slice(1)));
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  it('tells a typed folder on a share that does not answer, asks again once the user stops waiting, and asks nothing later (zh-CN)', async (ctx) => {
    const say = TEXTS['zh-CN'];
    const s = await withShare(ctx, 'zh-CN');
    if (!s) return;
    const { page, share } = s;
    const dialogs = answering(page);
    const { asked } = dialogs;
    try {
      const from = await typeFolder(s, dialogs, '~/Share/Trip/Shoot', null);
      await waitLine(page, say.slow(share.path), from);
      // A while later it is told not to answer, and the wait goes on.
      const { line, after } = await waitLine(page, say.silent(share.path), from);
      assert.ok(after >= 9000, `told as not answering after only ${after} ms`);
      assert.equal(await line.getAttribute('data-silent'), 'true');
      await shot(page, 'share-wait-typed-zh-CN');

      await line.locator('button').click();
      await waitFor(() => asked.length === 2, 'the question again, with the reason');
      assert.deepEqual(
        asked.map(({ type, message }) => [type, message]),
        [
          ['prompt', say.question],
          ['prompt', `${say.stalled(share.path)}\n\n${say.question}`],
        ],
      );
      await line.waitFor({ state: 'detached' });

      // The share answers after all: the foot says so, and the look's answer asks and opens nothing.
      share.release();
      await page.locator('[data-testid=share-answered]', { hasText: say.answered(share.path) }).waitFor();
      assert.equal(asked.length, 2, JSON.stringify(asked.slice(2)));
      assert.equal(await page.locator('[data-testid=open-project]').count(), 0);
      assert.equal(await page.locator('[data-testid=project-card]').count(), 0);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  it('waits for a folder dropped from a slow share and opens it once the share answers (zh-CN)', async (ctx) => {
    const say = TEXTS['zh-CN'];
    const s = await withShare(ctx, 'zh-CN');
    if (!s) return;
    const { page, share } = s;
    try {
      const from = await dropOn(s);
      // Told while the share still holds the look: it answers only after this.
      const { line } = await waitLine(page, say.slow(share.path), from);
      assert.ok(share.held() >= 1, 'the look never reached the share');
      await shot(page, 'share-wait-drop-zh-CN');

      await answerAt(share, from);
      await page.locator('[data-testid=open-project][data-phase=ready]').waitFor();
      await line.waitFor({ state: 'detached' });
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  // A typed folder and a drop on the slow share, left for something else: the wait line goes
  // at once, and the share's answer opens and asks nothing where the user went.
  const local = (_, dir) => [project('pl', LOCAL, { folders: [dir], count: 1 })];
  const roads = {
    typed: async (s) => {
      const dialogs = answering(s.page);
      return { from: await typeFolder(s, dialogs, '~/Share/Trip/Shoot'), asked: dialogs.asked };
    },
    dropped: async (s) => ({ from: await dropOn(s), asked: [] }),
  };
  const cases = [
    ['typed', 'another project opened', 'en-US'],
    ['typed', 'the settings', 'zh-CN'],
    ['typed', 'another drag', 'en-US'],
    ['dropped', 'another project opened', 'zh-CN'],
    ['dropped', 'the settings', 'en-US'],
    ['dropped', 'another drag', 'zh-CN'],
  ];
  for (const [road, move, locale] of cases) {
    it(`opens nothing of a ${road} folder on a slow share once the user went on to ${move} (${locale})`, async (ctx) => {
      const say = TEXTS[locale];
      const s = await withShare(ctx, locale, { projects: local });
      if (!s) return;
      const { page, share } = s;
      try {
        await cardOf(page, LOCAL).waitFor();
        const { from, asked } = await roads[road](s);
        const { line } = await waitLine(page, say.slow(share.path), from);
        const stillThere = await MOVES[move]({ ...s, say });
        await line.waitFor({ state: 'detached' });
        if (road === 'dropped' && move === 'another project opened') await shot(page, `share-moved-on-${locale}`);

        share.release();
        const answered = page.locator('[data-testid=share-answered]');
        await answered.waitFor();
        assert.equal(await answered.locator(':scope > span').textContent(), say.answered(share.path));
        if (road === 'typed' && move === 'the settings') await shot(page, `share-answered-${locale}`);
        // The line closes with its ×, or goes once the user goes on again (here, home).
        if (road === 'dropped' || move === 'another drag') {
          await answered.locator('button').click();
          await answered.waitFor({ state: 'detached' });
        }
        await stillThere();
        // Back home: the local project alone, nothing made of the share's folder, nothing asked.
        await cardOf(page, LOCAL).waitFor();
        await answered.waitFor({ state: 'detached' });
        assert.equal(await page.locator('[data-testid=project-card]').count(), 1);
        assert.equal(asked.length, road === 'typed' ? 1 : 0, JSON.stringify(asked));
        assert.deepEqual(s.errors, []);
      } finally {
        await s.close();
      }
    });
  }

  // A project on the share: its card is marked not reachable while the share does not answer,
  // not "No photos yet", and no longer once it answers.
  const onShare = (share, dir) => [project('pa', 'On the share', { folders: [join(share, 'Trip', 'Shoot')], count: 0 }), project('pl', LOCAL, { folders: [dir], count: 1 })];

  it('waits in a project for its slow share and goes on once the share answers (en-US)', async (ctx) => {
    const say = TEXTS['en-US'];
    const s = await withShare(ctx, 'en-US', { projects: onShare });
    if (!s) return;
    const { page, share } = s;
    try {
      const card = cardOf(page, 'On the share');
      await card.locator('[data-testid=card-unreachable]').waitFor();
      assert.equal(await card.locator('[data-testid=card-unreachable]').textContent(), say.unreachable);
      assert.equal(await card.locator('.card-cover').textContent(), '');

      const from = Date.now();
      await card.locator('.card-cover').click();
      // Told while the share still holds the look: it answers only after this.
      const { line } = await waitLine(page, say.slow(share.path), from);
      assert.equal(await page.locator('[data-testid=phase-probing] [data-testid=share-wait]').count(), 1);
      await shot(page, 'share-wait-project-en-US');

      await answerAt(share, from);
      await page.locator('[data-testid=open-project][data-phase=ready]').waitFor();
      await line.waitFor({ state: 'detached' });
      assert.equal(await page.locator('[data-testid=error-line]').count(), 0);
      await page.locator('button.link', { hasText: say.back }).click();
      await waitFor(async () => (await card.locator('[data-testid=card-unreachable]').count()) === 0, 'the card reachable again');
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  it('tells in a project that its share does not answer, and drops its late answer once the user stops waiting (zh-CN)', async (ctx) => {
    const say = TEXTS['zh-CN'];
    const s = await withShare(ctx, 'zh-CN', { projects: onShare });
    if (!s) return;
    const { page, share } = s;
    try {
      const card = cardOf(page, 'On the share');
      await card.locator('[data-testid=card-unreachable]').waitFor();
      const from = Date.now();
      await card.locator('.card-cover').click();
      await waitLine(page, say.slow(share.path), from);
      const { line } = await waitLine(page, say.silent(share.path), from);
      await shot(page, 'share-wait-project-zh-CN');

      await line.locator('button').click();
      const error = page.locator('[data-testid=error-line]');
      await error.waitFor();
      assert.equal(await error.locator('span').textContent(), say.stalled(share.path));

      // The share answers after all: the probe's answer is dropped.
      share.release();
      await answerReached(s, 'probe_folder');
      assert.equal(await page.locator('[data-testid=open-project]').getAttribute('data-phase'), 'idle');
      assert.equal(await error.locator('span').textContent(), say.stalled(share.path));
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  // A project's probe on the slow share, left for another project (from the home or by a
  // drop) or for the settings: its answer takes the user nowhere. Left for the settings, the
  // project is still the one open: its workspace goes on, and is there to come back to.
  const probeMoves = {
    'another project opened': async ({ page, say }) => {
      await page.locator('button.link', { hasText: say.back }).click();
      return MOVES['another project opened']({ page, say });
    },
    'a drop of a folder on this machine': async (s) => {
      await dropOn(s, join(s.local, 'IMG_9.jpg'));
      await atLocal(s.page, s.say);
      return () => atLocal(s.page, s.say);
    },
    'the settings': async ({ page, say }) => {
      await MOVES['the settings']({ page });
      return async () => {
        assert.ok(await page.locator('[data-testid=settings]').isVisible(), 'the settings left');
        await page.click('[data-nav=culling]');
        await readyWith(page, say, 3);
      };
    },
  };
  for (const [move, locale] of [
    ['another project opened', 'zh-CN'],
    ['a drop of a folder on this machine', 'en-US'],
    ['the settings', 'en-US'],
  ]) {
    it(`takes the user nowhere once they went on from a project on a slow share to ${move} (${locale})`, async (ctx) => {
      const say = TEXTS[locale];
      const s = await withShare(ctx, locale, { projects: onShare });
      if (!s) return;
      const { page, share } = s;
      try {
        const from = Date.now();
        await cardOf(page, 'On the share').locator('.card-cover').click();
        const { line } = await waitLine(page, say.slow(share.path), from);
        const stillThere = await probeMoves[move]({ ...s, say });
        await line.waitFor({ state: 'hidden' });

        share.release();
        await answerReached(s, 'probe_folder', (a) => a.dirs?.[0]?.startsWith(share.path));
        await stillThere();
        assert.deepEqual(s.errors, []);
      } finally {
        await s.close();
      }
    });
  }

  for (const locale of ['en-US', 'zh-CN']) {
    it(`tells a new project whose share answers its top folder while everything in it waits, on its card too (${locale})`, async (ctx) => {
      const say = TEXTS[locale];
      const s = await withShare(ctx, locale);
      if (!s) return;
      const { page, share } = s;
      try {
        // The top folder and its listing answer at once; each photo in it waits.
        const from = await typeFolder(s, answering(page), '~/Share/Photos');
        await page.locator('[data-testid=phase-probing]').waitFor();
        await waitLine(page, say.slow(share.path), from);
        const { line } = await waitLine(page, say.silent(share.path), from);
        assert.ok(share.held() >= 1, 'the probe never reached the photos');

        // Its card says what it waits for, not that it has no photos.
        await page.locator('button.link', { hasText: say.back }).click();
        const card = page.locator('[data-testid=project-card]').first();
        await card.waitFor();
        assert.equal(await card.locator('.card-cover').textContent(), say.card(share.path));
        assert.equal(await card.locator('.card-facts').textContent(), say.oneFolder);
        // The path breaks only after a "/": each folder's name keeps to one line.
        const pieces = await card.locator('.path-text > span').evaluateAll((list) => list.map((p) => [p.textContent, p.getClientRects().length]));
        assert.deepEqual(pieces.map(([text]) => text).join(''), share.path);
        assert.deepEqual(pieces.filter(([, lines]) => lines !== 1), []);
        await shot(page, `share-wait-card-${locale}`);
        await card.locator('.card-cover').click();
        await line.waitFor();
        assert.deepEqual(s.errors, []);
      } finally {
        await s.close();
      }
    });
  }

  it('tells a project whose share stops answering once its folders were listed, with the way to stop (en-US)', async (ctx) => {
    const say = TEXTS['en-US'];
    const s = await withShare(ctx, 'en-US', { projects: (share) => [project('pa', 'Listed', { folders: [join(share, 'Listed', 'Shoot')], count: 0 })] });
    if (!s) return;
    const { page, share } = s;
    try {
      await cardOf(page, 'Listed').locator('.card-cover').click();
      // The listing answers and tells of its progress; then reading the photos waits.
      const progress = await waitFor(() => s.received.find((m) => m.event === 'probe-progress'), 'the probe telling of its progress');
      assert.deepEqual(progress.payload, { done: 0, total: 3 });
      const from = Date.now();
      const { line } = await waitLine(page, say.slow(share.path), from);
      assert.ok(share.held() >= 1, 'no read of a photo was held');
      await line.locator('button').click();
      const error = page.locator('[data-testid=error-line]');
      await error.waitFor();
      assert.equal(await error.locator('span').textContent(), say.stalled(share.path));
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });
});
