// The message search and the page's exports of the archive browser through qv-dev serve in
// Chromium: a query with a filter lists hits and choosing one opens the conversation at it; the
// CSV and plain-text transcripts written through save_text_file equal the transcripts the page's
// own export functions give for the same messages, byte for byte; the verified export, stamped by
// a local time-stamping authority, verifies with `openssl ts -verify`; an export of every
// conversation whose titles run past the file system's 255 bytes writes all its files, twice.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { createRequire } from "node:module";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { location } from "./fixtures.mjs";
import { launch, openApp, startServe } from "./harness.mjs";
import { screenChecks } from "./screen_checks.mjs";

const require = createRequire(new URL("../../web/package.json", import.meta.url));
const { rolldown } = require("rolldown");

let serve;
let chromium;
let expects;
let exportModel;
let tsa;

function openssl(...args) {
  const r = spawnSync("openssl", args, { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`openssl ${args.join(" ")}: ${r.stderr}`);
  return r.stdout;
}

// A CA and a signer with the critical timeStamping usage, `openssl ts -reply` answering each query
// over loopback HTTP.
async function startTsa() {
  const dir = mkdtempSync(join(tmpdir(), "qv-tsa-"));
  const d = (name) => join(dir, name);
  openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d("ca.key"), "-out", d("ca.pem"), "-subj", "/CN=Quillvault Test Root", "-days", "2");
  openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", d("tsa.key"), "-out", d("tsa.csr"), "-subj", "/CN=Quillvault Test TSA");
  writeFileSync(d("tsa.ext"), "extendedKeyUsage = critical,timeStamping\nkeyUsage = digitalSignature\n");
  openssl("x509", "-req", "-in", d("tsa.csr"), "-CA", d("ca.pem"), "-CAkey", d("ca.key"), "-CAcreateserial", "-out", d("tsa.pem"), "-days", "2", "-extfile", d("tsa.ext"));
  writeFileSync(d("serial"), "01\n");
  writeFileSync(
    d("tsa.cnf"),
    `[ tsa ]\ndefault_tsa = tsa_config\n[ tsa_config ]\ndir = ${dir}\nserial = $dir/serial\ncrypto_device = builtin\n` +
      "signer_cert = $dir/tsa.pem\ncerts = $dir/ca.pem\nsigner_key = $dir/tsa.key\nsigner_digest = sha256\n" +
      "default_policy = 1.2.3.4.1\ndigests = sha256\naccuracy = secs:1\nordering = yes\ntsa_name = no\n" +
      "ess_cert_id_chain = no\ness_cert_id_alg = sha256\n",
  );
  let n = 0;
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const q = d(`q${++n}.tsq`);
      writeFileSync(q, Buffer.concat(chunks));
      const r = spawnSync("openssl", ["ts", "-reply", "-config", d("tsa.cnf"), "-queryfile", q, "-out", `${q}.tsr`]);
      res.writeHead(r.status === 0 ? 200 : 500, { "Content-Type": "application/timestamp-reply" });
      res.end(r.status === 0 ? readFileSync(`${q}.tsr`) : "");
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/tsr`,
    ca: d("ca.pem"),
    close: () => {
      server.close();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A second device whose two group chats are titled by 200 Japanese characters (600 bytes), the
// same for their first 100: the named one renamed, the unnamed one given a name. sms.db is edited
// with its triggers set aside, as they call functions only the device has.
const LONG = "LONGDEV";
const japanese = (n) => "日本語の長いグループ名".repeat(20).slice(0, n);
const LONG_TITLES = [japanese(200), japanese(100) + "別の終わり".repeat(20)];
const RETITLE = `
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
triggers = db.execute("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'chat'").fetchall()
for name, _ in triggers:
    db.execute('DROP TRIGGER "%s"' % name)
for guid, title in zip(sys.argv[2::2], sys.argv[3::2]):
    db.execute("UPDATE chat SET display_name = ? WHERE guid = ?", (title, guid))
for _, sql in triggers:
    db.execute(sql)
db.commit()
db.close()
`;
function retitleGroups(loc) {
  const e = loc.expects[LONG];
  const named = e.chats.find((c) => c.display_name === "Family 👪");
  const unnamed = e.chats.find((c) => c.is_group && !c.display_name);
  const sms = join(loc.root, LONG, e.files.sms_db.stored_path);
  const r = spawnSync("python3", ["-c", RETITLE, sms, named.guid, LONG_TITLES[0], unnamed.guid, LONG_TITLES[1]], { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`retitling the groups: ${r.stderr}`);
}

before(async () => {
  tsa = await startTsa();
  // qv-dev serve inherits the environment: its verified exports are stamped by the local one.
  process.env.QUILLVAULT_TSA_URL = tsa.url;
  process.env.QUILLVAULT_TSA_NAME = "Quillvault Test TSA";
  serve = await startServe((sandbox) => {
    const loc = location(sandbox);
    loc.backup("PLAINDEV", "--scenario", "modern");
    loc.backup(LONG, "--scenario", "modern");
    retitleGroups(loc);
    expects = loc.expects;
  });
  chromium = await launch();
  // The transcript functions as one script for the page, so the expected files are made with the
  // browser's own locale and time zone.
  const bundle = await rolldown({ input: new URL("../../web/src/screens/exports/exportModel.ts", import.meta.url).pathname });
  const { output } = await bundle.generate({ format: "iife", name: "__qvExportModel" });
  exportModel = `var process = { env: { NODE_ENV: "production" } };\n${output[0].code}\nwindow.__qvExportModel = __qvExportModel;`;
});
after(async () => {
  await chromium?.close();
  await serve?.stop();
  tsa?.close();
});

// Queues the answers of the next dialogs in qv-dev serve's shell.
const answerDialogs = (page, answers) =>
  page.evaluate(
    (a) => fetch("/__qv/dialog-answers", { method: "POST", body: JSON.stringify(a) }).then((r) => r.ok || Promise.reject(r.status)),
    answers,
  );

// Waits until `cmd` has answered once more than `before` times and a message dialog came after it.
const answeredThenMessage = (page, cmd, before) =>
  page.waitForFunction(
    ([c, n]) => {
      const a = window.__answered;
      return a.filter((x) => x === c).length === n + 1 && a.indexOf("plugin:dialog|message", a.lastIndexOf(c)) > 0;
    },
    [cmd, before],
    { timeout: 60000 },
  );
const answeredCount = (page, cmd) => page.evaluate((c) => window.__answered.filter((x) => x === c).length, cmd);

// Opens the app on a backup (PLAINDEV by default) with every answered command name recorded in
// window.__answered, and the text of every message dialog in window.__messages.
async function openBrowser(udid = "PLAINDEV") {
  const { context, page } = await openApp(chromium.browser, serve);
  await context.addInitScript(() => {
    window.__answered = [];
    window.__messages = [];
    const handler = window.webkit.messageHandlers.qv;
    const post = handler.postMessage;
    handler.postMessage = async (m) => {
      const value = await post(m);
      if (m.cmd === "plugin:dialog|message") window.__messages.push(m.args.message);
      window.__answered.push(m.cmd);
      return value;
    };
  });
  await page.goto(serve.url);
  await page.locator(`[data-backup-id="${udid}"]`).click();
  await page.locator("[role=option]").first().waitFor();
  return { context, page };
}

const conversation = (participants) =>
  expects.PLAINDEV.conversations.find((c) => JSON.stringify(c.participants) === JSON.stringify(participants)).representative;
const revealed = (page) => page.locator('.qv-messages[data-revealed="true"]').waitFor({ timeout: 15000 });

describe("search", () => {
  test("a query lists its hits, 'This conversation only' narrows them, and a hit opens its message", async () => {
    const { context, page } = await openBrowser();
    const family = expects.PLAINDEV.conversations.find((c) => c.display_name === "Family 👪").representative;
    await page.locator(`[data-chat-id="${family}"]`).click();
    await revealed(page);

    await page.getByRole("searchbox", { name: "Search conversations and messages" }).fill("GREAT");
    const hits = page.locator(".qv-hits .qv-hit");
    // "{title} · {snippet}" of every hit row.
    const hitTexts = () =>
      hits.evaluateAll((rows) => rows.map((r) => `${r.querySelector(".qv-hit-title").textContent} · ${r.querySelector(".qv-hit-text").textContent}`));
    // Anna's "Great 😀 see you there" and my "Sounds great" in the group; reactions quoting it
    // are no hits.
    await page.locator(".qv-hits").getByText("Messages", { exact: true }).waitFor();
    await page.waitForFunction(() => document.querySelectorAll(".qv-hits .qv-hit").length === 2);
    const both = await hitTexts();
    assert.deepEqual(both.sort(), ["Anna Berg · Great 😀 see you there", "You in Family 👪 · Sounds great"]);
    assert.deepEqual((await page.locator(".qv-hits .qv-hit-text b").allInnerTexts()).sort(), ["Great", "great"]);
    // The group's preview matches too: its row stays listed under "Chats".
    await page.getByText("Chats", { exact: true }).waitFor();
    // Headings read as written, not in capitals.
    assert.deepEqual(await page.locator(".qv-chatlist .qv-section-heading").allInnerTexts(), ["Chats", "Messages"]);

    // The filter: only the selected conversation's hit; the filter button shows a filter is set.
    await page.getByRole("button", { name: "Search filters" }).click();
    await page.getByLabel("This conversation only").check();
    await page.waitForFunction(() => document.querySelectorAll(".qv-hits .qv-hit").length === 1);
    assert.deepEqual(await hitTexts(), ["You in Family 👪 · Sounds great"]);
    assert.match(await page.getByRole("button", { name: "Search filters" }).getAttribute("class"), /qv-search-filtered/);
    const screens = screenChecks(page);
    await screens.check("the search panel with its filters");
    await page.getByLabel("This conversation only").uncheck();
    await page.waitForFunction(() => document.querySelectorAll(".qv-hits .qv-hit").length === 2);

    // Choosing Anna's hit opens her conversation with that message in view and the query bold.
    await hits.filter({ hasText: "Anna Berg" }).click();
    // Her row is not listed while the query does not match it; the pane shows her conversation.
    await page.locator(".qv-pane-title", { hasText: "Anna Berg" }).waitFor();
    await revealed(page);
    const target = page.locator('.qv-messages [data-message-id="3"]');
    await target.locator("b", { hasText: "Great" }).waitFor();
    const inView = await target.evaluate((el) => {
      const area = el.closest(".qv-messages").getBoundingClientRect();
      const r = el.getBoundingClientRect();
      return r.top >= area.top && r.bottom <= area.bottom;
    });
    assert.ok(inView, "the hit's message is scrolled into view");
    await screens.check("a search hit's message");
    screens.assertClean();
    await context.close();
  });
});

describe("exports", () => {
  test("CSV and plain text of the open conversation are the transcripts, byte for byte", async () => {
    const { context, page } = await openBrowser();
    const anna = conversation(["+15551234567"]);
    await page.locator(`[data-chat-id="${anna}"]`).click();
    await revealed(page);
    await page.evaluate(exportModel);
    const expected = await page.evaluate(async (chatId) => {
      const ask = async (cmd, args) => {
        const envelope = await window.webkit.messageHandlers.qv.postMessage({ cmd, args });
        if (!envelope.ok) throw new Error(`${cmd}: ${JSON.stringify(envelope.error)}`);
        return envelope.value;
      };
      const all = await ask("list_messages", { udid: "PLAINDEV", chatId });
      const contacts = await ask("list_contacts", { udid: "PLAINDEV" });
      const shown = all.filter((m) => !m.is_deleted);
      const M = window.__qvExportModel;
      return {
        csv: M.csvTranscript(shown, contacts),
        txt: M.textTranscript(shown, contacts) + M.omittedNote(all.length - shown.length),
        hidden: all.length - shown.length,
      };
    }, anna);
    // The fixture's conversation has deleted messages, so the text ends in the omitted note.
    assert.ok(expected.hidden > 0);

    for (const [kind, item] of [
      ["csv", "CSV…"],
      ["txt", "Plain text…"],
    ]) {
      const path = join(serve.sandbox, `Anna.${kind}`);
      // The save dialog's answer, then the message dialog's.
      await answerDialogs(page, [path, null]);
      const saves = await answeredCount(page, "save_text_file");
      await page.getByRole("button", { name: "Export ▾" }).click();
      await page.getByRole("menuitem", { name: item }).click();
      await answeredThenMessage(page, "save_text_file", saves);
      const written = readFileSync(path);
      assert.ok(written.equals(Buffer.from(expected[kind], "utf8")), `${kind}:\n${written.toString("utf8")}\n---- expected:\n${expected[kind]}`);
    }
    const screens = screenChecks(page);
    await page.getByRole("button", { name: "Export ▾" }).click();
    await page.getByRole("menu", { name: "Export conversation" }).waitFor();
    await screens.check("the Export menu");
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Export all conversations…" }).click();
    const exportAll = page.getByRole("dialog", { name: "Export all conversations" });
    await exportAll.waitFor();
    await screens.check("the export-all dialog");
    await exportAll.getByRole("button", { name: "Cancel" }).click();
    screens.assertClean();
    await context.close();
  });

  test("export of all conversations writes every file when titles run past 255 bytes, and again over them", async () => {
    const { context, page } = await openBrowser(LONG);
    // The conversations that have a live message each make one file.
    const withLive = await page.evaluate(async (udid) => {
      const ask = async (cmd, args) => {
        const envelope = await window.webkit.messageHandlers.qv.postMessage({ cmd, args });
        if (!envelope.ok) throw new Error(`${cmd}: ${JSON.stringify(envelope.error)}`);
        return envelope.value;
      };
      let n = 0;
      for (const c of await ask("list_chats", { udid })) {
        if ((await ask("list_messages", { udid, chatId: c.id })).some((m) => !m.is_deleted)) n++;
      }
      return n;
    }, LONG);
    const folder = join(serve.sandbox, "export-all-long");
    mkdirSync(folder);
    for (const round of ["into an empty folder", "over the files of the first"]) {
      await page.getByRole("button", { name: "Export all conversations…" }).click();
      const dialog = page.getByRole("dialog", { name: "Export all conversations" });
      await dialog.getByRole("radio", { name: "CSV" }).check();
      await answerDialogs(page, [folder, null]);
      const told = await page.evaluate(() => window.__messages.length);
      await dialog.getByRole("button", { name: "Choose folder…" }).click();
      await page.waitForFunction((n) => window.__messages.length > n, told, { timeout: 60000 });
      const said = await page.evaluate(() => window.__messages.at(-1));
      assert.equal(said, `Exported ${withLive} conversations to a folder of CSV files.`, round);
      const names = readdirSync(folder);
      assert.equal(names.length, withLive, `${round}: ${names.join(" | ")}`);
      for (const name of names) assert.ok(Buffer.byteLength(name, "utf8") <= 255, `${round}: ${name}`);
      // Both titles begin with the same 100 characters: cut alike, then kept apart by the counter.
      assert.ok(names.includes(`${japanese(83)}.csv`) && names.includes(`${japanese(82)} (2).csv`), names.join(" | "));
    }
    await context.close();
  });

  test("the verified export is stamped and verifies with openssl ts -verify", async () => {
    const { context, page } = await openBrowser();
    await page.locator(`[data-chat-id="${conversation(["+15551234567"])}"]`).click();
    await revealed(page);
    const zip = join(serve.sandbox, "Anna - Verified Export.zip");
    await answerDialogs(page, [zip, null]);
    await page.getByRole("button", { name: "Export ▾" }).click();
    await page.getByRole("menuitem", { name: "Verified export (.zip)…" }).click();
    await answeredThenMessage(page, "create_verified_export", 0);
    const out = mkdtempSync(join(tmpdir(), "qv-verified-"));
    const unzip = spawnSync("unzip", ["-q", zip, "-d", out], { encoding: "utf8" });
    assert.equal(unzip.status, 0, unzip.stderr);
    const verified = spawnSync(
      "openssl",
      ["ts", "-verify", "-in", join(out, "manifest.json.tsr"), "-data", join(out, "manifest.json"), "-CAfile", tsa.ca],
      { encoding: "utf8" },
    );
    assert.equal(verified.status, 0, verified.stderr);
    assert.match(verified.stdout, /Verification: OK/);
    rmSync(out, { recursive: true, force: true });
    await context.close();
  });
});
